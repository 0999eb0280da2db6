"""Quantize a float linear layer into the packed trellis format.

The layer y = x @ weight.T becomes

    y = su * T_m(wscale * (W1 + inv_resid_scale2 * W2) @ T_n(sv * x))

with random sign vectors su, sv, block-diagonal normalised Hadamard
transforms T_m, T_n (power-of-two blocks tiling each width) and W1, W2 the
weights decoded from the packed trellis tiles, which is what the fused linear
operators of tesk._C_cpu compute. The rotation spreads every weight over its
block, so the rotated matrix is close to Gaussian whatever the layer; a
global scale then brings it to the range the code is best at, and the
encoder of tesk._C_quant finds each tile's trellis path.

Example:
    q = quantize_linear(linear.weight, bits=2)
    y = q(x)                       # ~ x @ linear.weight.T
    print(q.rel_error)             # ||W - W_hat|| / ||W||
"""
import dataclasses
import math
import sys
from typing import Optional

import torch
from tqdm import tqdm

from . import _C_cpu, _C_quant

# RMS of the scaled targets that minimises the squared error on i.i.d.
# Gaussian tiles, per bits per weight (measured over 256 tiles; the optimum
# is flat within a few percent).
TARGET_RMS = {1: 1.41, 2: 1.235, 3: 1.163, 4: 1.124}

# Runs this long (in tiles, ~10 s on two cores) show a progress bar.
_PROGRESS_MIN_TILES = 4096
# Groups per encoder call: enough to keep every thread busy between updates.
_GROUPS_PER_CALL = 64


def hadamard_blocks(n, max_block=None):
    """Power-of-two block lengths tiling n, largest first (n = 384 -> [256, 128]),
    none wider than max_block (a power of two) when given."""
    blocks = [1 << b for b in range(n.bit_length() - 1, -1, -1) if n >> b & 1]
    if max_block is None:
        return blocks
    if isinstance(max_block, bool) or not isinstance(max_block, int) or max_block < 1 \
            or max_block & (max_block - 1):
        raise ValueError(f"max_block must be a positive power of two, got {max_block!r}")
    return [min(bs, max_block) for bs in blocks for _ in range(max(1, bs // max_block))]


def blocks_meta(n, max_block=None):
    """int32 (nblocks, 4) block description {offset, bs, log_bs, 0} tiling width n,
    blocks no wider than max_block when given."""
    rows, offset = [], 0
    for bs in hadamard_blocks(n, max_block):
        rows.append([offset, bs, bs.bit_length() - 1, 0])
        offset += bs
    return torch.tensor(rows, dtype=torch.int32).reshape(-1, 4)


def _fht_both_sides(a, meta_m, meta_n):
    """T_m @ a @ T_n for a float32 (m, n) matrix (both transforms are symmetric)."""
    a = _C_cpu.tesk_blockdiag_fht_cpu(a.contiguous(), meta_n)
    return _C_cpu.tesk_blockdiag_fht_cpu(a.t().contiguous(), meta_m).t().contiguous()


def encode_trellis(targets, bits, progress=None):
    """Trellis-code a float32 (m, k) matrix of targets, in code units.

    Returns (packed, tile_sq_err): the int16 packed tensor
    [(m/16)*(k/16), 16*bits] and the float64 (m/16, k/16) squared error of
    every tile's path. progress: True/False, or None to show a bar only for
    long runs on a terminal.
    """
    if not (isinstance(targets, torch.Tensor) and targets.dim() == 2 and targets.shape[0] > 0
            and targets.shape[1] > 0 and targets.shape[0] % 32 == 0 and targets.shape[1] % 64 == 0):
        # One call on the whole input, so that the operator names what is wrong.
        return _C_quant.tesk_quant_encode_trellis_3inst_cpu(targets, bits)
    m, k = targets.shape
    if progress is None:
        progress = (m // 16) * (k // 16) >= _PROGRESS_MIN_TILES and sys.stderr.isatty()
    rows_per_call = 32 * max(1, _GROUPS_PER_CALL // (k // 32))
    packed, errs = [], []
    with tqdm(total=(m // 16) * (k // 16), unit="tile", disable=not progress,
              desc=f"trellis {bits}-bit") as bar:
        for r0 in range(0, m, rows_per_call):
            band = targets[r0:r0 + rows_per_call]
            p, e = _C_quant.tesk_quant_encode_trellis_3inst_cpu(band, bits)
            packed.append(p)
            errs.append(e)
            bar.update(e.numel())
    return torch.cat(packed), torch.cat(errs)


def _scale_for(a, bits):
    """Scale that brings a's RMS to the best target RMS for `bits`."""
    rms = math.sqrt(a.double().square_().mean().item())
    return rms / TARGET_RMS[bits] if rms > 0 else 1.0


def _decode(packed, m, k):
    return _C_cpu.tesk_decompress_trellis_3inst_cpu(packed, m, k, allow_r1=True).float()


@dataclasses.dataclass
class QuantizedLinear:
    """A trellis-quantized linear layer and the arguments of the fused operators."""

    packed: torch.Tensor
    sv: torch.Tensor
    su: torch.Tensor
    meta_n: torch.Tensor
    meta_m: torch.Tensor
    wscale: float
    in_features: int
    out_features: int
    bits: int
    sq_error: float  # ||weight - W_hat||_F^2, W_hat the layer the operator computes
    rel_error: float  # sqrt(sq_error) / ||weight||_F
    packed2: Optional[torch.Tensor] = None
    inv_resid_scale2: float = 0.0
    bits2: Optional[int] = None

    def __call__(self, x):
        """The fused operator on activation rows x (B, in_features): ~ x @ weight.T."""
        n, m = self.in_features, self.out_features
        if self.packed2 is None:
            return _C_cpu.tesk_fused_linear_trellis_3inst_cpu(
                x, self.sv, self.su, self.packed, self.meta_n, self.meta_m, self.wscale, n, m, n, m)
        return _C_cpu.tesk_fused_linear_trellis_3inst_rvq2_cpu(
            x, self.sv, self.su, self.packed, self.packed2, self.meta_n, self.meta_m, self.wscale,
            self.inv_resid_scale2, n, m, n, m)


def _check_bits(name, value, allowed, why):
    if isinstance(value, bool) or not isinstance(value, int) or value not in allowed:
        raise ValueError(f"{name} must be {why}, got {value!r}")


def quantize_linear(weight, bits, seed=0, bits2=None, progress=None, max_block=None):
    """Quantize a float (out_features, in_features) weight to `bits` per weight.

    bits: 2, 3 or 4 (the fused operator decodes its first stage with R >= 2).
    bits2: 1 to 4 to add a residual second stage, None for one stage.
    seed: seeds the sign vectors. progress: as for encode_trellis.
    max_block: no Hadamard block wider than this (a power of two), e.g. so that
    a layer split across ranks keeps its transforms local to one shard.
    Returns a QuantizedLinear whose fields are the fused operator's arguments.
    """
    if not isinstance(weight, torch.Tensor):
        raise TypeError(f"weight must be a torch.Tensor, got {type(weight).__name__}")
    if not weight.is_floating_point():
        raise TypeError(f"weight must be a floating-point tensor, got {weight.dtype}")
    if weight.dim() != 2:
        raise ValueError(f"weight must be 2-D (out_features, in_features), got shape {tuple(weight.shape)}")
    _check_bits("bits", bits, (2, 3, 4), "2, 3 or 4 (the fused operator decodes stage 1 with R >= 2)")
    if bits2 is not None:
        _check_bits("bits2", bits2, (1, 2, 3, 4), "1, 2, 3, 4 or None")
    m, n = weight.shape
    if m == 0 or n == 0 or m % 32 or n % 64:
        raise ValueError("the CPU trellis kernels need out_features % 32 == 0 and in_features % 64 == 0"
                         f" (both positive), got weight of shape ({m}, {n})")
    w = weight.detach().to("cpu", torch.float32).contiguous()
    if not torch.isfinite(w).all():
        raise ValueError("weight must be finite")

    gen = torch.Generator().manual_seed(seed)
    su = torch.randint(0, 2, (m,), generator=gen).float() * 2 - 1
    sv = torch.randint(0, 2, (n,), generator=gen).float() * 2 - 1
    meta_m, meta_n = blocks_meta(m, max_block), blocks_meta(n, max_block)
    rotated = _fht_both_sides(w * su[:, None] * sv[None, :], meta_m, meta_n)

    wscale = _scale_for(rotated, bits)
    packed, _ = encode_trellis(rotated / wscale, bits, progress)
    # The operators apply wscale rounded to float32.
    approx = _decode(packed, m, n) * torch.tensor(wscale, dtype=torch.float32).item()
    packed2, inv_rs2 = None, 0.0
    if bits2 is not None:
        resid = rotated - approx
        scale2 = _scale_for(resid, bits2)
        packed2, _ = encode_trellis(resid / scale2, bits2, progress)
        inv_rs2 = scale2 / wscale
        approx += _decode(packed2, m, n) * scale2
        del resid
    # Full-size temporaries are dropped as soon as they are used: the peak
    # stays a few copies of the layer.
    del rotated
    w_hat = _fht_both_sides(approx, meta_m, meta_n)
    del approx
    w_hat.mul_(su[:, None]).mul_(sv[None, :])
    sq_error = w_hat.sub_(w).double().square_().sum().item()
    norm2 = w.double().square_().sum().item()
    return QuantizedLinear(
        packed=packed, sv=sv, su=su, meta_n=meta_n, meta_m=meta_m, wscale=wscale,
        in_features=n, out_features=m, bits=bits, sq_error=sq_error,
        rel_error=math.sqrt(sq_error / norm2) if norm2 > 0 else 0.0,
        packed2=packed2, inv_resid_scale2=inv_rs2, bits2=bits2)

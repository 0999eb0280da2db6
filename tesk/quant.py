"""Quantize a float linear layer into the packed trellis format.

The layer y = x @ weight.T becomes

    y = su * T_m(wscale * (W1 + inv_resid_scale2 * W2) @ T_n(sv * x))

with random sign vectors su, sv, block-diagonal normalised Hadamard
transforms T_m, T_n (power-of-two blocks tiling each width) and W1, W2 the
weights decoded from the packed trellis paths, which is what the fused linear
operators of tesk._C_cpu compute. The rotation spreads every weight over its
block, so the rotated matrix is close to Gaussian whatever the layer; a
global scale then brings it to the range the code is best at, and the
encoder of tesk._C_quant finds each unit's trellis path.

Two codes (CODES) differ in their value of a state and in their unit of 256
weights: "3inst" codes 16x16 tiles, "bytesum" segments of 256 consecutive
inputs of one output row. The encoder scores a state by the code's value in
encoder units (bytesum: value / 128, exact), and wscale carries the factor
back, so that a weight is wscale * value as the kernels decode it.

Given the second moment H = E[x x^T] of the layer's inputs, the rounding
minimises the output error tr((W - W_hat) H (W - W_hat)^T) instead of the
weight error: the columns are quantized one part at a time (a stripe of 16
columns of tiles, or 32 columns of a stripe of 256-column segments; both
stages of a part before the next), each part's error fed forward to the
columns not yet kept through the block-LDL factor of the rotated, damped H.
The search is the same, only its targets change; after each part of a
segment the next part and the columns just past it are searched again,
continuing the states already kept and joining those after them, so that
the error of its first columns reaches its later ones.

Example:
    q = quantize_linear(linear.weight, bits=2)
    y = q(x)                       # ~ x @ linear.weight.T
    print(q.rel_error)             # ||W - W_hat|| / ||W||

    acc = HessianAccumulator(linear.in_features)
    handle = linear.register_forward_pre_hook(acc.hook)
    for batch in calibration_batches:
        model(batch)
    handle.remove()
    q = quantize_linear(linear.weight, bits=2, hessian=acc.hessian())
    print(q.rel_out_error)         # output error relative to tr(W H W^T)
"""
import dataclasses
import math
import sys
import time
from typing import Optional

import torch
from tqdm import tqdm

from . import _C_cpu, _C_quant
from .ops import CODES


# RMS of the scaled targets that minimises the squared error on i.i.d.
# Gaussian tiles, per bits per weight (measured over 256 tiles; the optimum
# is flat within a few percent).
TARGET_RMS = {1: 1.41, 2: 1.235, 3: 1.163, 4: 1.124}


# Runs this long (in tiles, ~10 s on two cores) show a progress bar.
_PROGRESS_MIN_TILES = 4096
# Groups per encoder call: enough to keep every thread busy between updates.
_GROUPS_PER_CALL = 64
# Width of the column blocks whose feedback reaches the later columns in one
# product (fewer passes over them); a block holds one stripe at least.
_FEEDBACK_BLOCK = 128
# Columns past a part that its search codes again (units one row high): the
# choices in the part hardly depend on targets further on, which the next
# parts' searches see.
_LOOKAHEAD = 64
# Weights above 2^64 are scaled down by a power of two before the float32
# rotation, which then cannot overflow.
_MAX_EXPONENT = 64

# Where trellis step t of a tile sits in the tile's row-major 16x16 layout.
_STEP_POS = torch.tensor([(((t >> 3) >> 2) + 8 * (((t & 7) >> 1) & 1)) * 16
                          + 2 * ((t >> 3) & 3) + (t & 1) + 8 * ((t & 7) >> 2) for t in range(256)])


@dataclasses.dataclass(frozen=True)
class _Code:
    id: int
    unit: str  # what the encoder's unit of 256 weights is called
    unit_rows: int
    unit_cols: int  # also the width of a calibration stripe
    k_multiple: int  # in_features must be a multiple (out_features: of 32)
    target_rms: dict  # as TARGET_RMS, in the code's encoder units
    step_pos: torch.Tensor  # where step t sits in its unit, row-major
    # Columns whose errors feed forward at once under calibration: a stripe,
    # or for units one row high (step t in column t) a part of it, the next
    # part and _LOOKAHEAD columns past it coded again after every part.
    part_cols: int


_CODES = {
    "3inst": _Code(0, "tile", 16, 16, 64, TARGET_RMS, _STEP_POS, 16),
    # Measured on 4096 x 4096 Gaussian matrices over a grid of 0.01 (R = 1:
    # 1024 x 1024, 0.06); the optimum is flat within a few tenths of a percent.
    # Parts of 32 columns: on all-MiniLM-L6-v2's layers the output error of
    # 16 is the same at twice the passes, that of 64 10 % higher, of 8 higher too.
    "bytesum": _Code(1, "segment", 1, 256, 256, {1: 1.32, 2: 1.14, 3: 1.08, 4: 1.04},
                     torch.arange(256), 32),
}
_code_values = {}  # code name -> the encoder's values of every state


SEED_LIMIT = 2 ** 32  # the generator of the sign vectors keeps 32 bits of its seed


def check_seed(seed):
    """Raise ValueError unless `seed` is an int in [0, 2**32): a checkpoint
    records it, and larger seeds would give the signs of smaller ones."""
    if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < SEED_LIMIT:
        raise ValueError(f"seed must be an integer from 0 to 2**32 - 1, got {seed!r}")


def _check_max_block(max_block):
    if max_block is None:
        return
    if isinstance(max_block, bool) or not isinstance(max_block, int) or max_block < 1 \
            or max_block & (max_block - 1):
        raise ValueError(f"max_block must be a power of two or None, got {max_block!r}")


def hadamard_blocks(n, max_block=None):
    """Power-of-two block lengths tiling n, largest first, none wider than
    max_block (n = 384 -> [256, 128]; with max_block = 128 -> [128, 128, 128])."""
    _check_max_block(max_block)
    blocks = []
    for b in range(n.bit_length() - 1, -1, -1):
        if n >> b & 1:
            bs = 1 << b if max_block is None else min(1 << b, max_block)
            blocks += [bs] * ((1 << b) // bs)
    return blocks


def blocks_meta(n, max_block=None):
    """int32 (nblocks, 4) block description {offset, bs, log_bs, 0} tiling
    width n with blocks no wider than max_block."""
    rows, offset = [], 0
    for bs in hadamard_blocks(n, max_block):
        rows.append([offset, bs, bs.bit_length() - 1, 0])
        offset += bs
    return torch.tensor(rows, dtype=torch.int32).reshape(-1, 4)


def _fht_both_sides(a, meta_m, meta_n):
    """T_m @ a @ T_n for a float32 (m, n) matrix (both transforms are symmetric)."""
    a = _C_cpu.tesk_blockdiag_fht_cpu(a.contiguous(), meta_n)
    return _C_cpu.tesk_blockdiag_fht_cpu(a.t().contiguous(), meta_m).t().contiguous()


def _hadamard64(x, meta, across=False):
    """x @ U along the last dimension of a float64 (rows, n) tensor (across:
    U @ x, across its rows), U the unnormalised Sylvester-Hadamard matrix of
    each block (entries +-1, so integer data stays exact). A row (column)
    comes out the same whatever other rows (columns) go with it."""
    return _C_quant.tesk_quant_hadamard64_cpu(x, meta, across)


def _block_norms(meta):
    """1/sqrt(block length) for every index: the normalisation of T = U / sqrt(bs)."""
    return torch.cat([torch.full((bs,), bs ** -0.5, dtype=torch.float64) for _, bs, _, _ in meta.tolist()])


def _rotate64(a, meta_rows, meta_cols):
    """T_rows @ a @ T_cols in float64. Entry (i, j) is scaled once by
    1/sqrt(bs_i * bs_j), which is exact within equal-length blocks."""
    a = _hadamard64(_hadamard64(a, meta_cols), meta_rows, across=True)
    scale = _block_norms(meta_rows)[:, None] * _block_norms(meta_cols)[None, :]
    return a * scale


def _code(code):
    """The record of a code name; ValueError for any other value."""
    if not isinstance(code, str) or code not in _CODES:
        raise ValueError(f"code must be one of {', '.join(map(repr, CODES))}, got {code!r}")
    return _CODES[code]


def code_id(code):
    """The kernels' number of a code name (its index in CODES); ValueError for any other value."""
    return _code(code).id


def code_multiples(code):
    """(out_features, in_features) multiples the kernels of `code` take."""
    return 32, _code(code).k_multiple


def padded_widths(in_features, out_features, code="3inst"):
    """(in, out) widths a layer of `code` is padded to."""
    rows, cols = code_multiples(code)
    return _round_up(in_features, cols), _round_up(out_features, rows)


def _round_up(n, multiple):
    return -(-n // multiple) * multiple


AUTO = "auto"  # a choice of code per layer, not a code


def check_code(code):
    """Raise ValueError unless `code` is one of CODES or "auto"."""
    if not isinstance(code, str) or code not in (*CODES, AUTO):
        raise ValueError(f"code must be one of {', '.join(map(repr, (*CODES, AUTO)))}, got {code!r}")


def resolve_code(code, in_features, out_features, bits=None, calibrated=False):
    """The code a layer of these widths is made in from float weights: `code`
    itself if it is one of CODES; for "auto", "bytesum" (its products
    generate about twice as fast) when its padded widths are no larger than
    those of "3inst", which it costs no storage, else "3inst"; and "3inst"
    as well for a layer rounded for its output error (`calibrated`) at
    fewer than 4 `bits`. There 3inst's error feedback, which passes between
    the independent 16-column tiles, leaves the lower output error:
    bytesum's runs inside each row's 256-column path, and left 7-34 % more
    output error in GPT-2's layers at 2 bits, and higher perplexity on
    GPT-2 and SmolLM2 at 2 and 3 bits."""
    check_code(code)
    if code != AUTO:
        return code
    if calibrated and bits is not None and bits < 4:
        return "3inst"
    fast, small = (padded_widths(in_features, out_features, c) for c in ("bytesum", "3inst"))
    return "bytesum" if all(f <= s for f, s in zip(fast, small)) else "3inst"


def rounded_for_output(hessian=None, parts=None):
    """Whether a layer is made by calibrated rounding: given a hessian, or
    assembled from rows (EncodedRows) rounded for one."""
    if hessian is not None:
        return True
    return isinstance(parts, (list, tuple)) and bool(parts) and isinstance(parts[0], EncodedRows) and \
        parts[0].out_errors is not None


def encode_trellis(targets, bits, progress=None, code="3inst"):
    """Trellis-code a float32 (m, k) matrix of targets, in code units.

    Returns (packed, unit_sq_err): the int16 packed tensor
    [(m/16)*(k/16), 16*bits] and the float64 squared error of every unit's
    path, (m/16, k/16) tiles for "3inst", (m, k/256) segments for "bytesum".
    progress: True/False, or None to show a bar only for long runs on a
    terminal. code: one of CODES.
    """
    packed, err, _ = _encode_matrix(targets, bits, progress, _code(code))
    return packed, err


def _encode_matrix(targets, bits, progress, c):
    """encode_trellis, and the float32 (m, k) values of the chosen states."""
    if not (isinstance(targets, torch.Tensor) and targets.dim() == 2 and targets.shape[0] > 0
            and targets.shape[1] > 0 and targets.shape[0] % 32 == 0 and targets.shape[1] % c.k_multiple == 0):
        # One call on the whole input, so that the operator names what is wrong.
        return _C_quant.tesk_quant_encode_trellis_cpu(targets, bits, c.id)
    m, k = targets.shape
    rows_per_call = 32 * max(1, _GROUPS_PER_CALL // (k // 32))
    packed, errs, values = [], [], []
    with _progress_bar(progress, (m // 16) * (k // 16), bits, c.unit) as bar:
        for r0 in range(0, m, rows_per_call):
            band = targets[r0:r0 + rows_per_call]
            p, e, v = _C_quant.tesk_quant_encode_trellis_cpu(band, bits, c.id)
            packed.append(p)
            errs.append(e)
            values.append(v)
            bar.update(e.numel())
    return torch.cat(packed), torch.cat(errs), torch.cat(values)


def _progress_bar(progress, units, bits, unit="tile"):
    if progress is None:
        progress = units >= _PROGRESS_MIN_TILES and sys.stderr.isatty()
    return tqdm(total=units, unit=unit, disable=not progress, desc=f"trellis {bits}-bit")


def _encode_units(units, bits, c):
    """Paths (int32 (T, 256), step order) and their values (float32, in the
    units' layout) of a batch of float32 (T, unit_rows, unit_cols) units of
    targets."""
    if c.id not in _code_values:
        _code_values[c.id] = _C_quant.tesk_quant_code_values_cpu(c.id)
    paths, _ = _C_quant.tesk_quant_encode_tiles_cpu(units, bits, c.id)
    values = torch.empty(paths.shape[0], 256)
    values[:, c.step_pos] = _code_values[c.id][paths.long()]
    return paths, values.view(units.shape)


def _code_rest(targets, bits, previous, c, paths, offset):
    """Code columns offset.. of a stripe (float32 targets (m, stripe -
    offset)) into its paths (int32 (m / unit_rows, 256), step order, updated
    in place); returns the values of the chosen states there (float32, the
    targets' shape). offset 0 codes whole units; offset > 0 (units one row
    high) keeps each row's states before offset, and codes the next part
    and _LOOKAHEAD columns after it again as the best path that continues
    those states and joins the row's states after them (or its wrap bits,
    closing the segment): each row's path stays whole. A row whose targets
    equal those of its last pass (`previous`, ending in the same columns)
    keeps its path as that pass left it. The values table is loaded:
    offset 0 comes first."""
    m, width = targets.shape
    if offset == 0:
        p, q = _encode_units(targets.contiguous().view(m // c.unit_rows, c.unit_rows, width), bits, c)
        paths.copy_(p)
        return q.view(m, width)
    rows = torch.nonzero((targets != previous[:, -width:]).any(1)).squeeze(1)
    if rows.numel():
        groups = (1 << (16 - bits)) - 1
        window = min(width, c.part_cols + _LOOKAHEAD)
        after = paths[rows, (offset + window) % paths.shape[1]]
        rest, _ = _C_quant.tesk_quant_encode_between_cpu(
            targets[rows, :window].contiguous(), bits, c.id, (paths[rows, offset - 1] & groups).contiguous(),
            (after >> bits).contiguous())
        paths[rows, offset:offset + window] = rest
    return _code_values[c.id][paths[:, offset:].long()]


def _encode_with_feedback(rotated, wscale, factor, bits, bar, second, c, band):
    """Encode the float32 (m, n) matrix rotated / wscale one stripe of
    c.unit_cols columns at a time, in order, each stripe one part of
    c.part_cols columns after another. Before a part is encoded, the errors
    e_i = targets_i - Q_i of the parts i before it are added to its targets
    and the rest of its stripe's through the block-unit-upper factor B of H'
    = B D B^T (part x part blocks): targets_j + sum_i e_i B_ij; the part
    (with the columns past it that _code_rest codes again) is then coded
    and the part's choices kept. second = (bits2, scale2): each part's residual after the
    first stage, divided by scale2, is encoded by a second stage before the
    part's error (of both stages) is fed forward. Rows are independent: the
    products with B run on bands of `band` rows (the same products whatever
    else is encoded with them), every other step on all rows at once, so
    that each search has every row's units to share among the threads.
    Returns (packed, decoded values in code units) of each stage."""
    m, n = rotated.shape
    stripe, part = c.unit_cols, c.part_cols
    bands = [slice(r, min(m, r + band)) for r in range(0, m, band)]
    t64 = (rotated / wscale).double()
    wscale32 = _float32(wscale)
    feedback = torch.zeros(m, n, dtype=torch.float64)
    stages = [(bits, 1.0)] + ([second] if second is not None else [])
    paths = [torch.empty(m // c.unit_rows, n // stripe, 256, dtype=torch.int32) for _ in stages]
    decoded = [torch.empty(m, n) for _ in stages]
    block = max(_FEEDBACK_BLOCK, stripe)
    for b0 in range(0, n, block):
        b1 = min(n, b0 + block)
        errors = torch.empty(m, b1 - b0, dtype=torch.float64)
        for j0 in range(b0, b1, stripe):
            j1 = j0 + stripe
            last = [None] * len(stages)  # each stage's targets of its last pass over the stripe
            for p0 in range(j0, j1, part):
                p1 = p0 + part
                # The second stage's targets as without feedback when there is none.
                resid = rotated[:, p0:j1] + (feedback[:, p0:j1] * wscale).float() if second else None
                approx = torch.zeros(m, part, dtype=torch.float64)
                for s, (stage_bits, scale) in enumerate(stages):
                    targets = (t64[:, p0:j1] + feedback[:, p0:j1]).float() if s == 0 else resid / scale
                    q = _code_rest(targets, stage_bits, last[s], c, paths[s][:, j0 // stripe], p0 - j0)
                    last[s] = targets
                    decoded[s][:, p0:j1] = q
                    if s + 1 < len(stages):
                        resid = resid - q * wscale32
                    approx += q[:, :part].double() * (scale / wscale if s else 1.0)
                e = t64[:, p0:p1] - approx
                errors[:, p0 - b0:p1 - b0] = e
                if p1 < b1:
                    for r in bands:
                        feedback[r, p1:b1] += e[r] @ factor[p0:p1, p1:b1]
            bar.update(m * stripe // 256)
        if b1 < n:
            for r in bands:
                feedback[r, b1:] += errors[r] @ factor[b0:b1, b1:]
    return [(_C_quant.tesk_quant_pack_paths_cpu(p, b, c.id), q) for p, (b, _), q in zip(paths, stages, decoded)]


def _rotated_hessian(hessian, sv, meta_n):
    """The hessian in the rotated basis: T_n diag(sv) H diag(sv) T_n."""
    return _rotate64(hessian * sv.double()[:, None] * sv.double()[None, :], meta_n, meta_n)


def _feedback_factor(rotated, damp, part):
    """Block-unit-upper B (part x part blocks) with H' = B D B^T, D block
    diagonal, for H' the damped rotated hessian `rotated` (_rotated_hessian)
    + damp * mean(diag) * I. None when H carries no information (zero
    diagonal): every rounding then has zero output error."""
    rotated = rotated.clone()
    n = rotated.shape[0]
    mean_diag = rotated.diagonal().mean().item()
    if mean_diag <= 0:
        return None
    rotated.diagonal().add_(damp * mean_diag)
    # The Cholesky factor of the index-reversed matrix, reversed: H' = U U^T, U upper.
    lower, info = torch.linalg.cholesky_ex(torch.flip(rotated, (0, 1)))
    if info.item() != 0:
        raise ValueError(f"hessian is not positive semi-definite (Cholesky failed at damp = {damp}); "
                         "it must be E[x x^T] of the layer's inputs")
    upper = torch.flip(lower, (0, 1))
    nb = n // part
    cols = upper.reshape(n, nb, part).permute(1, 0, 2)           # (nb, n, part) column parts
    diag = cols.reshape(nb, nb, part, part)[torch.arange(nb), torch.arange(nb)]
    # B's column part j = U's column part j times the inverse of U's diagonal block j.
    factor = torch.linalg.solve_triangular(diag, cols, upper=True, left=False)
    return factor.permute(1, 0, 2).reshape(n, n)


def _scale_for(a, bits, c):
    """Scale that brings a's RMS to the code's best target RMS for `bits` (0 for zeros)."""
    rms = math.sqrt(a.double().square_().mean().item())
    return rms / c.target_rms[bits]


def _float32(x):
    return torch.tensor(x, dtype=torch.float32).item()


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
    packed2: Optional[torch.Tensor] = None  # None also when stage 1 is exact
    inv_resid_scale2: float = 0.0
    bits2: Optional[int] = None
    out_error: Optional[float] = None  # tr((weight - W_hat) H (weight - W_hat)^T), given H
    rel_out_error: Optional[float] = None  # sqrt(out_error / tr(weight H weight^T))
    code: str = "3inst"  # the trellis code of both stages, one of CODES

    def __call__(self, x):
        """The fused operator on activation rows x (B, in_features): ~ x @ weight.T."""
        n, m = self.in_features, self.out_features
        if self.code != "3inst":
            return torch.ops.tesk.fused_linear(
                x, self.sv, self.su, self.packed, self.meta_n, self.meta_m, self.wscale,
                packed2=self.packed2, inv_resid_scale2=self.inv_resid_scale2, code=_CODES[self.code].id)
        if self.packed2 is None:
            return _C_cpu.tesk_fused_linear_trellis_3inst_cpu(
                x, self.sv, self.su, self.packed, self.meta_n, self.meta_m, self.wscale, n, m, n, m)
        return _C_cpu.tesk_fused_linear_trellis_3inst_rvq2_cpu(
            x, self.sv, self.su, self.packed, self.packed2, self.meta_n, self.meta_m, self.wscale,
            self.inv_resid_scale2, n, m, n, m)


def _check_bits(name, value, allowed, why):
    if isinstance(value, bool) or not isinstance(value, int) or value not in allowed:
        raise ValueError(f"{name} must be {why}, got {value!r}")


def _checked_hessian(hessian, n):
    if not isinstance(hessian, torch.Tensor):
        raise TypeError(f"hessian must be a torch.Tensor, got {type(hessian).__name__}")
    if hessian.is_meta:
        raise ValueError("hessian must hold data, got a meta tensor")
    if not hessian.is_floating_point() or hessian.dim() != 2 or tuple(hessian.shape) != (n, n):
        raise ValueError(f"hessian must be a floating-point (in_features, in_features) = ({n}, {n}) "
                         f"tensor, got {hessian.dtype} of shape {tuple(hessian.shape)}")
    h = hessian.detach().to("cpu", torch.float64)
    if not torch.isfinite(h).all():
        raise ValueError("hessian must be finite")
    return (h + h.t()) / 2


# Rows of a layer's share of the encoding (quantize_rows): the calibrated
# rounding runs its feedback, and the errors are summed, on bands of this
# many rows whatever the share, so that a share's rows come out as the whole
# layer's do.
ROW_BAND = 128


@dataclasses.dataclass
class EncodedRows:
    """Rows r0:r1 of a layer's rotated matrix, encoded (quantize_rows): the
    packed words of their units, the layer's scale (encoder units) and the
    power of two taken out of the weight before the rotation, and the
    float64 terms of the layer's errors, one per row: the squared error,
    the squared norm of the weight's row and, given a hessian, the output
    error and the row's output norm (else None)."""

    rows: tuple
    packed: torch.Tensor
    wscale: float
    shift: int
    sq_errors: torch.Tensor
    norms2: torch.Tensor
    out_errors: Optional[torch.Tensor] = None
    out_norms2: Optional[torch.Tensor] = None


@dataclasses.dataclass
class _Prepared:
    """A checked weight, rotated and scaled, ready to be encoded."""

    c: _Code
    w64: torch.Tensor
    h: Optional[torch.Tensor]
    h_rot: Optional[torch.Tensor]  # h in the rotated basis (_rotated_hessian), undamped
    su: torch.Tensor
    sv: torch.Tensor
    meta_m: torch.Tensor
    meta_n: torch.Tensor
    rotated: torch.Tensor
    factor: Optional[torch.Tensor]
    wscale: float  # in encoder units, before the shift
    shift: int
    value_scale: float


def _checked_args(weight, bits, seed, bits2, damp, max_block, code, calibrated):
    """The _Code of quantize_linear's arguments (`calibrated`: rounded for the
    output error), all but the weight's values checked."""
    if not isinstance(weight, torch.Tensor):
        raise TypeError(f"weight must be a torch.Tensor, got {type(weight).__name__}")
    if not weight.is_floating_point():
        raise TypeError(f"weight must be a floating-point tensor, got {weight.dtype}")
    if weight.is_meta:
        raise ValueError("weight must hold data, got a meta tensor")
    if weight.dim() != 2:
        raise ValueError(f"weight must be 2-D (out_features, in_features), got shape {tuple(weight.shape)}")
    _check_bits("bits", bits, (2, 3, 4), "2, 3 or 4 (the fused operator decodes stage 1 with R >= 2)")
    if bits2 is not None:
        _check_bits("bits2", bits2, (1, 2, 3, 4), "1, 2, 3, 4 or None")
    m, n = weight.shape
    c = _CODES[resolve_code(code, n, m, bits, calibrated)]
    check_seed(seed)
    _check_max_block(max_block)
    if isinstance(damp, bool) or not isinstance(damp, (int, float)) or not math.isfinite(damp) or damp < 0:
        raise ValueError(f"damp must be a finite number >= 0, got {damp!r}")
    if m == 0 or n == 0 or m % 32 or n % c.k_multiple:
        raise ValueError(f"the CPU trellis kernels need out_features % 32 == 0 and in_features % {c.k_multiple}"
                         f" == 0 (both positive), got weight of shape ({m}, {n})")
    return c


def _signs(seed, m, n):
    """The sign vectors (su, sv) of a layer of m outputs and n inputs."""
    gen = torch.Generator().manual_seed(seed)
    su = torch.randint(0, 2, (m,), generator=gen).float() * 2 - 1
    sv = torch.randint(0, 2, (n,), generator=gen).float() * 2 - 1
    return su, sv


def _prepare(weight, bits, seed, bits2, hessian, damp, max_block, code):
    """Check every argument of quantize_linear and rotate the weight."""
    c = _checked_args(weight, bits, seed, bits2, damp, max_block, code, hessian is not None)
    m, n = weight.shape
    w64 = weight.detach().to("cpu", torch.float64)
    if not torch.isfinite(w64).all():
        raise ValueError("weight must be finite")
    h = _checked_hessian(hessian, n) if hessian is not None else None

    shift = max(0, math.frexp(w64.abs().max().item())[1] - _MAX_EXPONENT)
    w = (w64 * 2.0 ** -shift).float() if shift else w64.float()
    su, sv = _signs(seed, m, n)
    meta_m, meta_n = blocks_meta(m, max_block), blocks_meta(n, max_block)
    rotated = _fht_both_sides(w * su[:, None] * sv[None, :], meta_m, meta_n)
    del w
    h_rot = _rotated_hessian(h, sv, meta_n) if h is not None else None
    factor = _feedback_factor(h_rot, damp, c.part_cols) if h is not None else None

    # wscale in encoder units; the layer's (kernel units) is value_scale times it.
    value_scale = _C_quant.tesk_quant_code_value_scale(c.id)
    wscale = _scale_for(rotated, bits, c)
    if math.isinf(_float32(wscale * 2.0 ** shift * value_scale)):
        raise ValueError("weight too large: its scale does not fit float32")
    return _Prepared(c, w64, h, h_rot, su, sv, meta_m, meta_n, rotated, factor, wscale, shift, value_scale)


def _rotated_rows(p, rows):
    """Rows r0:r1 of T_m diag(su) W diag(sv) T_n in float64, W the weight as
    given: T_m on the blocks holding them (it mixes rows within a block
    only), then T_n on the rows kept."""
    r0, r1 = rows
    blocks = [(o, bs) for o, bs, _, _ in p.meta_m.tolist() if o < r1 and o + bs > r0]
    lo, hi = blocks[0][0], blocks[-1][0] + blocks[-1][1]
    meta = torch.tensor([[o - lo, bs, bs.bit_length() - 1, 0] for o, bs in blocks], dtype=torch.int32)
    a = p.w64[lo:hi] * p.su.double()[lo:hi, None] * p.sv.double()[None, :]
    a = _hadamard64(a, meta, across=True)[r0 - lo:r1 - lo].contiguous()
    a = _hadamard64(a, p.meta_n)
    return a.mul_(_block_norms(p.meta_m)[r0:r1, None] * _block_norms(p.meta_n)[None, :])


def _row_errors(p, rows, q1, q2, wscale, inv_rs2):
    """The error terms of EncodedRows for rows r0:r1 of the layer whose
    stages' values (code units, rows r0:r1) are q1 and q2 (None: no second
    stage; q1 None: a layer of zeros), wscale in kernel units. The error is
    measured in the rotated basis (the transforms are orthogonal), against
    the weight as given rotated in float64, so that nothing lost in the
    conversion to float32 hides; the output error through the rotated,
    undamped hessian. Band by band (ROW_BAND rows) in both cases."""
    r0, r1 = rows
    ref = None if q1 is None else _rotated_rows(p, rows)
    # The operator multiplies the kernels' values, q / value_scale.
    s1 = _float32(wscale) / p.value_scale
    s2 = _float32(wscale * inv_rs2) / p.value_scale
    terms = [[], [], [], []]
    for b0 in range(r0, r1, ROW_BAND):
        b1 = min(r1, b0 + ROW_BAND)
        w = p.w64[b0:b1]
        norm = w.square().sum(1)
        err = None
        if q1 is not None:
            err = q1[b0 - r0:b1 - r0].double() * s1
            if q2 is not None:
                err += q2[b0 - r0:b1 - r0].double() * s2
            err -= ref[b0 - r0:b1 - r0]
        terms[0].append(norm if err is None else err.square().sum(1))
        terms[1].append(norm)
        if p.h is not None:
            out_norm = (w @ p.h).mul_(w).sum(1)
            terms[2].append(out_norm if err is None else (err @ p.h_rot).mul_(err).sum(1))
            terms[3].append(out_norm)
    return tuple(torch.cat(t) if t else None for t in terms)


def _encode_rows(p, bits, rows, progress, second=None):
    """[(packed, values)] of each stage for rows r0:r1 of p.rotated: one
    call on them without feedback (units are independent), else the
    feedback encoder on all of them, its products on bands of ROW_BAND rows
    (rows are independent, and a band is computed alike in a share or in
    the whole)."""
    r0, r1 = rows
    m, n = r1 - r0, p.rotated.shape[1]
    if p.factor is None:
        packed, _, q = _encode_matrix(p.rotated[r0:r1] / p.wscale, bits, progress, p.c)
        return [(packed, q)]
    with _progress_bar(progress, (m // 16) * (n // 16) * (1 + (second is not None)), bits, p.c.unit) as bar:
        return _encode_with_feedback(p.rotated[r0:r1], p.wscale, p.factor, bits, bar, second, p.c, ROW_BAND)


def _check_rows(rows, m):
    if not (isinstance(rows, tuple) and len(rows) == 2 and all(isinstance(r, int) for r in rows)
            and 0 <= rows[0] < rows[1] <= m and rows[0] % ROW_BAND == 0
            and (rows[1] % ROW_BAND == 0 or rows[1] == m)):
        raise ValueError(f"rows must be (r0, r1) with 0 <= r0 < r1 <= out_features = {m}, both multiples of "
                         f"{ROW_BAND} (r1 may be out_features), got {rows!r}")


def quantize_rows(weight, bits, rows, seed=0, progress=None, *, hessian=None, damp=0.01, max_block=None,
                  code="auto"):
    """Encode rows r0:r1 of the rotated weight: a share of quantize_linear's
    work (one stage), which quantize_linear(..., parts=...) assembles into
    the same layer as its own encoding, bit for bit, errors too (each share
    measures its rows'). The arguments are quantize_linear's; rows = (r0,
    r1), multiples of ROW_BAND (r1 may be out_features). Returns an
    EncodedRows."""
    p = _prepare(weight, bits, seed, None, hessian, damp, max_block, code)
    _check_rows(rows, weight.shape[0])
    r0, r1 = rows
    n = weight.shape[1]
    q = None
    if p.wscale == 0:
        packed = torch.zeros((r1 - r0) // 16 * (n // 16), 16 * bits, dtype=torch.int16)
    else:
        (packed, q), = _encode_rows(p, bits, rows, progress)
    p.rotated = None
    errors = _row_errors(p, rows, q, None, p.wscale * 2.0 ** p.shift * p.value_scale, 0.0)
    return EncodedRows(rows, packed, p.wscale, p.shift, *errors)


def _assembled(parts, m, n, bits):
    """The packed words of the EncodedRows covering rows 0:m in order, checked to be of one encoding."""
    if not isinstance(parts, (list, tuple)) or not parts or not all(isinstance(q, EncodedRows) for q in parts):
        raise ValueError("parts must be a non-empty list of EncodedRows (quantize_rows)")
    stop = 0
    for q in parts:
        count = q.rows[1] - q.rows[0]
        terms = (q.sq_errors, q.norms2) + ((q.out_errors, q.out_norms2) if q.out_errors is not None else ())
        if q.rows[0] != stop or tuple(q.packed.shape) != (count // 16 * (n // 16), 16 * bits) or \
                any(tuple(t.shape) != (count,) for t in terms):
            raise ValueError(f"parts must cover rows 0 to {m} in order, each of its rows' shapes at {bits} "
                             f"bits; got rows {[q.rows for q in parts]}")
        stop = q.rows[1]
    if stop != m:
        raise ValueError(f"parts must cover rows 0 to {m} in order, each of its rows' shapes at {bits} "
                         f"bits; got rows {[q.rows for q in parts]}")
    first = parts[0]
    if any((q.wscale, q.shift, q.out_errors is None) != (first.wscale, first.shift, first.out_errors is None)
           for q in parts):
        raise ValueError("parts must be of one encoding of the layer (their scales or hessians differ)")
    return torch.cat([q.packed for q in parts])


def _quantized(c, m, n, bits, bits2, packed, packed2, su, sv, meta_m, meta_n, wscale, inv_rs2, rows):
    """The QuantizedLinear of these fields; `rows` the error terms of its
    rows in order (EncodedRows' four, None without a hessian), summed
    exactly (math.fsum) so that any cut of the rows gives the same sums."""
    def total(k):
        got = [r[k] for r in rows]
        return None if got[0] is None else math.fsum(torch.cat(got).tolist())
    sq_error, norm2, out_error, out_norm2 = (total(k) for k in range(4))
    rel_out_error = None
    if out_error is not None:
        rel_out_error = math.sqrt(out_error / out_norm2) if out_norm2 > 0 else 0.0
    return QuantizedLinear(
        packed=packed, sv=sv, su=su, meta_n=meta_n, meta_m=meta_m, wscale=wscale,
        in_features=n, out_features=m, bits=bits, sq_error=sq_error,
        rel_error=math.sqrt(sq_error / norm2) if norm2 > 0 else 0.0,
        packed2=packed2, inv_resid_scale2=inv_rs2, bits2=bits2,
        out_error=out_error, rel_out_error=rel_out_error, code=CODES[c.id])


def quantize_linear(weight, bits, seed=0, bits2=None, progress=None, *, hessian=None, damp=0.01,
                    max_block=None, code="auto", parts=None):
    """Quantize a float (out_features, in_features) weight to `bits` per weight.

    bits: 2, 3 or 4 (the fused operator decodes its first stage with R >= 2).
    bits2: 1 to 4 to add a residual second stage, None for one stage.
    seed: seeds the sign vectors (0 to 2**32 - 1). progress: as for encode_trellis.
    hessian: the (in_features, in_features) second moment E[x x^T] of the
      layer's inputs (see HessianAccumulator) to minimise the output error
      instead of the weight error; None for the weight error, whose results
      it leaves unchanged. With H = c * I the packed words are the same as
      without it.
    damp: added to the rotated H as damp * mean(diag H) * I.
    max_block: the widest Hadamard block of both transforms (a power of
      two), e.g. so that a sharded layer's transform stays within a shard.
    code: the trellis code of both stages, one of CODES ("bytesum" needs
      in_features % 256 == 0), or "auto": "bytesum" if in_features is a
      multiple of 256 and the layer is not rounded for a hessian at fewer
      than 4 bits, else "3inst" (see resolve_code).
    parts: the EncodedRows of quantize_rows (same arguments) covering every
      row in order, encoded elsewhere (other processes): the layer is made
      of them, their scale and their errors, without reading the weight's
      values again (one stage; no hessian needed).
    Returns a QuantizedLinear whose fields are the fused operator's arguments.
    """
    if parts is not None:
        if bits2 is not None:
            raise ValueError("parts are of one stage: bits2 must be None")
        c = _checked_args(weight, bits, seed, None, damp, max_block, code, rounded_for_output(parts=parts))
        m, n = weight.shape
        packed = _assembled(parts, m, n, bits)
        su, sv = _signs(seed, m, n)
        wscale = parts[0].wscale * 2.0 ** parts[0].shift * _C_quant.tesk_quant_code_value_scale(c.id)
        return _quantized(c, m, n, bits, None, packed, None, su, sv, blocks_meta(m, max_block),
                          blocks_meta(n, max_block), wscale, 0.0,
                          [(q.sq_errors, q.norms2, q.out_errors, q.out_norms2) for q in parts])
    p = _prepare(weight, bits, seed, bits2, hessian, damp, max_block, code)
    m, n = weight.shape
    wscale, rotated, factor = p.wscale, p.rotated, p.factor
    packed2 = q2 = None
    inv_rs2 = 0.0
    if wscale == 0:
        # A layer of zeros (also after the conversion to float32) stays zero.
        packed = torch.zeros((m // 16) * (n // 16), 16 * bits, dtype=torch.int16)
        q1 = None
    else:
        scale2 = 0.0
        if factor is None or bits2 is not None:
            packed, _, q1 = _encode_matrix(rotated / wscale, bits, progress, p.c)
            if bits2 is not None:
                # The operators apply wscale rounded to float32.
                resid = rotated - q1 * _float32(wscale)
                scale2 = _scale_for(resid, bits2, p.c)
                if factor is None and scale2 > 0:
                    packed2, _, q2 = _encode_matrix(resid / scale2, bits2, progress, p.c)
                del resid
        if factor is not None:
            # Both stages again, stripe by stripe; the second keeps the scale
            # of the plain rounding.
            second = (bits2, scale2) if scale2 > 0 else None
            stages = _encode_rows(p, bits, (0, m), progress, second)
            packed, q1 = stages[0]
            if second is not None:
                packed2, q2 = stages[1]
        if packed2 is not None:
            inv_rs2 = scale2 / wscale
    del rotated
    p.rotated = None
    wscale *= 2.0 ** p.shift * p.value_scale
    rows = _row_errors(p, (0, m), q1, q2, wscale, inv_rs2)
    return _quantized(p.c, m, n, bits, bits2, packed, packed2, p.su, p.sv, p.meta_m, p.meta_n, wscale, inv_rs2,
                      [rows])


def encode_rate(bits, code="auto", seconds=0.2):
    """Units per second the encoder codes at `bits` with torch's threads,
    measured on Gaussian targets for about `seconds`: the rate of this
    machine, however busy, for an estimate of a long run. Both codes encode
    at about the same rate, so "auto" times the first."""
    check_code(code)
    c = _code(CODES[0] if code == AUTO else code)
    rows = 32 * torch.get_num_threads()
    targets = torch.randn(rows, 512, generator=torch.Generator().manual_seed(0)) * c.target_rms[bits]
    done, start = 0, time.perf_counter()
    while True:
        _C_quant.tesk_quant_encode_trellis_cpu(targets, bits, c.id)
        done += rows * 2
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return done / elapsed


# Narrowest column block of input_gram's products.
_GRAM_BLOCK = 128
# Rows whose largest magnitude lies outside 2^-_GRAM_RANGE .. 2^_GRAM_RANGE
# are scaled by a power of two first: float32 products of many rows then
# neither overflow nor lose the small entries.
_GRAM_RANGE = 40
_GRAM_BAND = 128


def _product32(a, b):
    """a @ b.T of float32 row-major matrices. oneDNN's product, where torch
    has it, runs at about three times the BLAS one on some x86 machines; the
    same shapes always take the same path, so a gram is the same wherever
    it is computed."""
    if _linear32 is not None:
        return _linear32(a, b, None, "none", [], "")
    return a @ b.t()


def _onednn_linear():
    try:
        if torch.backends.mkldnn.is_available():
            return torch.ops.mkldnn._linear_pointwise
    except (AttributeError, RuntimeError):
        pass
    return None


_linear32 = _onednn_linear()


def linear32(x, weight, bias=None):
    """F.linear(x, weight, bias), by oneDNN's product for float32 CPU tensors
    without gradients where torch has it (about three times the BLAS one on
    some x86 machines), else by F.linear itself. The path depends only on
    dtypes, devices and whether gradients are on, so that a product of the
    same inputs gives the same bits wherever it runs."""
    if (_linear32 is None or torch.is_grad_enabled() or x.dtype != torch.float32 or weight.dtype != torch.float32
            or x.device.type != "cpu" or weight.device.type != "cpu"
            or (bias is not None and (bias.dtype != torch.float32 or bias.device.type != "cpu"))):
        return torch.nn.functional.linear(x, weight, bias)
    return _linear32(x, weight, bias, "none", [], "")


def input_gram(x, in_features):
    """(X^T X, rows) of the rows X (rows, in_features) of x (*, in_features),
    in float64 from float32 products: each block of a quarter of the columns
    (at least _GRAM_BLOCK) times the columns from it on, the blocks below
    the diagonal their mirror, 5/8 of the whole product's work. An entry
    errs from the exact sum over the rows by at most gamma(rows) times the
    same sum of magnitudes, gamma(k) = k u / (1 - k u), u = 2^-24 (float64
    inputs: their rounding to float32 besides); far below what the damping
    of H moves. Both calibrations (whole-model and block passes) take H from
    here, so that they agree bit for bit."""
    if not isinstance(x, torch.Tensor) or x.dim() == 0 or x.shape[-1] != in_features:
        shape = tuple(x.shape) if isinstance(x, torch.Tensor) else type(x).__name__
        raise ValueError(f"x must be a tensor of shape (*, {in_features}), got {shape}")
    if x.is_meta:
        raise ValueError("x must hold data, got a meta tensor")
    rows = x.detach().reshape(-1, in_features).to("cpu")
    n, count = in_features, rows.shape[0]
    if count == 0:
        return torch.zeros(n, n, dtype=torch.float64), 0
    # NaN propagates through the extremes, so one reduction checks and scales.
    low, high = torch.aminmax(rows)
    top = max(-low.item(), high.item())
    if not math.isfinite(top):
        raise ValueError("x must be finite")
    shift = 0
    if top > 0 and not 2.0 ** -_GRAM_RANGE <= top <= 2.0 ** _GRAM_RANGE:
        shift = math.frexp(top)[1]
        rows = rows.double() * 2.0 ** -shift
    # The products take X^T row-major; copied in bands of rows, which runs
    # at about twice the speed of one transposing copy.
    columns = torch.empty(n, count)
    for r0 in range(0, count, _GRAM_BAND):
        columns[:, r0:r0 + _GRAM_BAND] = rows[r0:r0 + _GRAM_BAND].t()
    step = max(_GRAM_BLOCK, -(-n // 4))
    gram = torch.empty(n, n, dtype=torch.float64)
    for i0 in range(0, n, step):
        i1 = min(n, i0 + step)
        block = _product32(columns[i0:i1], columns[i0:])
        gram[i0:i1, i0:] = block
        gram[i1:, i0:i1] = block[:, i1 - i0:].t()
    if shift:
        gram *= 4.0 ** shift
    return gram, count


class HessianAccumulator:
    """The second moment H = E[x x^T] of a linear layer's inputs, in float64.

    Feed it every input row the layer sees, directly (add) or as a forward
    pre-hook (hook); hessian() is the mean of x x^T over the rows so far.
    One accumulator holds one (in_features, in_features) matrix: accumulate
    one layer at a time to keep memory at one layer's H.
    """

    def __init__(self, in_features):
        if isinstance(in_features, bool) or not isinstance(in_features, int) or in_features < 1:
            raise ValueError(f"in_features must be a positive int, got {in_features!r}")
        self.in_features = in_features
        self.count = 0
        self._sum = torch.zeros(in_features, in_features, dtype=torch.float64)

    def add(self, x):
        """Accumulate the rows of x (*, in_features)."""
        self.add_gram(*input_gram(x, self.in_features))

    def add_gram(self, gram, rows):
        """Accumulate input_gram's (gram, rows) of some input: layers that
        take the same input tensor compute it once."""
        self._sum += gram
        self.count += rows

    def hook(self, module, args):
        """Forward pre-hook: module.register_forward_pre_hook(acc.hook)."""
        self.add(args[0])

    def hessian(self):
        """float64 (in_features, in_features) mean of x x^T over the rows added."""
        if self.count == 0:
            raise ValueError("no inputs accumulated")
        return self._sum / self.count

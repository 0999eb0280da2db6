"""Would one Hadamard block across a whole width quantize better than the
power-of-two blocks that tile it? A measurement, in float64, on real weights.

Widths like 576 (SmolLM2's hidden size) are cut into power-of-two blocks
(512 + 64), and a small block spreads an outlier over few weights. A width
p * 2^j with p in {12, 20, 28, 36} is one block of the Kronecker product of
a Paley Hadamard matrix of order p with a Sylvester one (576 = 36 * 16,
1536 = 12 * 128, 384 = 12 * 32, 192 = 12 * 16). For every linear layer
this prints, with the same sign vectors for both transforms:

- the incoherence of the rotated weight, max |entry| * sqrt(numel) / its
  Frobenius norm (about 4.5 to 5.5 for a Gaussian matrix of these sizes);
- the relative squared error of trellis-coding the rotated weight at 2 and
  3 bits (tesk.quant.encode_trellis on the scaled target, as quantize_linear
  rounds it for the weight error; the rotations are orthogonal, so it is the
  weight's error too), and how much lower the whole-width block's is;
  an i.i.d. Gaussian matrix's error is the floor no rotation goes below.

    python bench/incoherence.py smollm2 --layers 0,10,20,29
    python bench/incoherence.py minilm

Models come from the Hugging Face hub (HuggingFaceTB/SmolLM2-135M-Instruct,
sentence-transformers/all-MiniLM-L6-v2). --layers picks the decoder or
encoder blocks whose layers are also quantized (the incoherence is printed
for every layer); the tied output embedding is left out.
"""
import argparse
import math

import numpy as np
import torch

from tesk import quant

ORDERS = {12: ("I", 11), 20: ("I", 19), 28: ("II", 13), 36: ("II", 17)}
BITS = (2, 3)


def _legendre(a, q):
    a %= q
    return 0 if a == 0 else 1 if pow(a, (q - 1) // 2, q) == 1 else -1


def paley(p):
    """A symmetric Hadamard matrix of order p in ORDERS (float64, entries +-1).

    Order q + 1, q = 3 mod 4: the first Paley construction with its columns
    permuted by i -> -i mod q and the first one negated, which makes it
    symmetric. Order 2 (q + 1), q = 1 mod 4: the second construction, which
    is symmetric as built."""
    kind, q = ORDERS[p]
    if kind == "I":
        h = torch.empty(p, p, dtype=torch.float64)
        h[0, 0], h[0, 1:], h[1:, 0] = -1, 1, 1
        h[1:, 1:] = torch.tensor([[(1.0 if (i + j) % q == 0 else 0.0) - _legendre(i + j, q)
                                   for j in range(q)] for i in range(q)])
        return h
    c = torch.zeros(q + 1, q + 1, dtype=torch.float64)
    c[0, 1:], c[1:, 0] = 1, 1
    c[1:, 1:] = torch.tensor([[float(_legendre(j - i, q)) for j in range(q)] for i in range(q)])
    zero = torch.tensor([[1.0, -1.0], [-1.0, -1.0]], dtype=torch.float64)
    one = torch.tensor([[1.0, 1.0], [1.0, -1.0]], dtype=torch.float64)
    return torch.cat([torch.cat([zero if v == 0 else v * one for v in row.tolist()], 1) for row in c], 0)


def whole_width(n):
    """The normalised (n, n) Kronecker Paley x Sylvester matrix, or None
    when n is not p * 2^j for p in 1 or ORDERS."""
    for p in (1, *ORDERS):
        if n % p == 0 and (n // p) & (n // p - 1) == 0:
            h = paley(p) if p > 1 else torch.ones(1, 1, dtype=torch.float64)
            sylvester = torch.ones(1, 1, dtype=torch.float64)
            while sylvester.shape[0] < n // p:
                sylvester = torch.cat([torch.cat([sylvester, sylvester], 1), torch.cat([sylvester, -sylvester], 1)])
            return torch.kron(h, sylvester) / math.sqrt(n)
    return None


def blocks(n):
    """The normalised (n, n) block-diagonal transform of today's blocks."""
    meta = quant.blocks_meta(n)
    return quant._hadamard64(torch.eye(n, dtype=torch.float64), meta) * quant._block_norms(meta)[None, :]


def incoherence(r):
    return (r.abs().max() * math.sqrt(r.numel()) / r.norm()).item()


def coded_error(r, bits):
    """||r - Q(r)||^2 / ||r||^2 for the trellis rounding of r."""
    scale = math.sqrt(r.square().mean().item()) / quant.TARGET_RMS[bits]
    _, err = quant.encode_trellis((r / scale).float().contiguous(), bits, progress=False)
    return err.sum().item() * scale * scale / r.square().sum().item()


def weights(model_name):
    if model_name == "smollm2":
        from transformers import AutoModelForCausalLM
        model = AutoModelForCausalLM.from_pretrained("HuggingFaceTB/SmolLM2-135M-Instruct", dtype=torch.float32)
    else:
        from transformers import AutoModel
        model = AutoModel.from_pretrained("sentence-transformers/all-MiniLM-L6-v2")
    return [(fqn, m.weight.detach().double()) for fqn, m in model.named_modules()
            if isinstance(m, torch.nn.Linear) and fqn != "lm_head"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", choices=("smollm2", "minilm"))
    parser.add_argument("--layers", help="comma-separated block indices to quantize (default: all)")
    args = parser.parse_args(argv)
    picked = None if args.layers is None else set(args.layers.split(","))
    transforms = {}
    print(f"{'layer':42s} {'shape':>12s} {'mu blocks':>9s} {'mu whole':>8s}"
          + "".join(f" {f'{b}b blocks':>9s} {f'{b}b whole':>9s} {'gain %':>6s}" for b in BITS))
    totals = {b: [0.0, 0.0, 0.0] for b in BITS}  # sum of norm^2 * error per transform, sum of norm^2
    mus = []
    for fqn, w in weights(args.model):
        m, n = w.shape
        for width in (m, n):
            if width not in transforms:
                transforms[width] = (blocks(width), whole_width(width))
        if transforms[m][1] is None or transforms[n][1] is None:
            continue
        gen = torch.Generator().manual_seed(0)
        su = torch.randint(0, 2, (m,), generator=gen).double() * 2 - 1
        sv = torch.randint(0, 2, (n,), generator=gen).double() * 2 - 1
        signed = w * su[:, None] * sv[None, :]
        r_blocks = transforms[m][0] @ signed @ transforms[n][0]
        r_whole = transforms[m][1] @ signed @ transforms[n][1]
        mus.append((incoherence(r_blocks), incoherence(r_whole)))
        line = f"{fqn:42s} {str((m, n)):>12s} {mus[-1][0]:9.2f} {mus[-1][1]:8.2f}"
        block = fqn.split(".")[2] if fqn.count(".") >= 2 else None  # model.layers.N... / encoder.layer.N...
        if picked is None or block in picked:
            norm2 = w.square().sum().item()
            for b in BITS:
                e_blocks, e_whole = coded_error(r_blocks, b), coded_error(r_whole, b)
                totals[b][0] += norm2 * e_blocks
                totals[b][1] += norm2 * e_whole
                totals[b][2] += norm2
                line += f" {e_blocks:9.5f} {e_whole:9.5f} {100 * (1 - e_whole / e_blocks):6.2f}"
        print(line, flush=True)
    mu = np.array(mus)
    print(f"incoherence over {len(mus)} layers: mean {mu[:, 0].mean():.3f} (blocks) vs {mu[:, 1].mean():.3f} "
          f"(whole width), max {mu[:, 0].max():.2f} vs {mu[:, 1].max():.2f}")
    gaussian = torch.randn(1536, 576, generator=torch.Generator().manual_seed(0), dtype=torch.float64)
    for b in BITS:
        e_blocks, e_whole, norm2 = totals[b]
        if norm2:
            print(f"{b} bits: relative squared weight error {e_blocks / norm2:.5f} (blocks) vs {e_whole / norm2:.5f} "
                  f"(whole width): {100 * (1 - e_whole / e_blocks):.2f} % lower; Gaussian floor "
                  f"{coded_error(gaussian, b):.5f}")


if __name__ == "__main__":
    main()

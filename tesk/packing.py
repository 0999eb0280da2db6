"""Exact operations on packed trellis matrices.

A packed matrix stores its 32 x 32 groups (four 16 x 16 tiles) row block by
row block, each group a contiguous run of 4 * 16 * R words, and every tile's
bit stream wraps within the tile. Any block of whole groups can therefore be
cut out and re-laid as a packed matrix of its own, with no re-encoding.
"""
import torch


def slice_packed(packed, m, k, rows=None, cols=None):
    """The packed tensor of rows [r0, r1) and columns [c0, c1) of an (m, k)
    packed matrix: decompressing it equals slicing the decompressed matrix.

    rows, cols: (start, stop) pairs, multiples of 32 (rows) and 64 (columns)
    so that the slice is itself a matrix the kernels take; None means all.
    """
    if not isinstance(packed, torch.Tensor) or packed.dim() != 2 or packed.shape[1] % 16 \
            or not 1 <= packed.shape[1] // 16 <= 4:
        raise ValueError("packed must be a 2-D [(m/16)*(k/16), 16*R] tensor with R in 1..4")
    if m <= 0 or k <= 0 or m % 32 or k % 64 or packed.shape[0] != (m // 16) * (k // 16):
        raise ValueError(f"packed of shape {tuple(packed.shape)} is not an (m, k) = ({m}, {k}) "
                         "packed matrix (m % 32 == 0, k % 64 == 0)")
    r0, r1 = (0, m) if rows is None else rows
    c0, c1 = (0, k) if cols is None else cols
    if not (0 <= r0 < r1 <= m and r0 % 32 == 0 and r1 % 32 == 0):
        raise ValueError(f"rows must be (r0, r1) with 0 <= r0 < r1 <= {m}, multiples of 32; got {rows}")
    if not (0 <= c0 < c1 <= k and c0 % 64 == 0 and c1 % 64 == 0):
        raise ValueError(f"cols must be (c0, c1) with 0 <= c0 < c1 <= {k}, multiples of 64; got {cols}")
    words = packed.shape[1]
    groups = packed.reshape(m // 32, k // 32, 4 * words)
    return groups[r0 // 32:r1 // 32, c0 // 32:c1 // 32].reshape(-1, words).contiguous()

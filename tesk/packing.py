"""Exact operations on packed trellis matrices.

A "3inst" matrix stores its 32 x 32 groups (four 16 x 16 tiles) row block by
row block, each group a contiguous run of 4 * 16 * R words, and every tile's
bit stream wraps within the tile; a "bytesum" matrix stores blocks of 16
rows by 256 columns (16 segments) the same way, each a run of 16 * 16 * R
words, every segment's stream wrapping within it. Any block of whole groups
can therefore be cut out and re-laid as a packed matrix of its own, with no
re-encoding.
"""
import torch

from .quant import code_multiples

# (rows, columns) of the contiguous groups of each code's layout.
_GROUPS = {"3inst": (32, 32), "bytesum": (16, 256)}


def slice_packed(packed, m, k, rows=None, cols=None, code="3inst"):
    """The packed tensor of rows [r0, r1) and columns [c0, c1) of an (m, k)
    packed matrix of `code`: decompressing it equals slicing the decompressed
    matrix.

    rows, cols: (start, stop) pairs, multiples of 32 (rows) and of the code's
    column multiple (64 for "3inst", 256 for "bytesum") so that the slice is
    itself a matrix the kernels take; None means all.
    """
    row_multiple, col_multiple = code_multiples(code)
    if not isinstance(packed, torch.Tensor) or packed.dim() != 2 or packed.shape[1] % 16 \
            or not 1 <= packed.shape[1] // 16 <= 4:
        raise ValueError("packed must be a 2-D [(m/16)*(k/16), 16*R] tensor with R in 1..4")
    if m <= 0 or k <= 0 or m % row_multiple or k % col_multiple or packed.shape[0] != (m // 16) * (k // 16):
        raise ValueError(f"packed of shape {tuple(packed.shape)} is not an (m, k) = ({m}, {k}) "
                         f"packed matrix (m % {row_multiple} == 0, k % {col_multiple} == 0)")
    r0, r1 = (0, m) if rows is None else rows
    c0, c1 = (0, k) if cols is None else cols
    if not (0 <= r0 < r1 <= m and r0 % 32 == 0 and r1 % 32 == 0):
        raise ValueError(f"rows must be (r0, r1) with 0 <= r0 < r1 <= {m}, multiples of 32; got {rows}")
    if not (0 <= c0 < c1 <= k and c0 % col_multiple == 0 and c1 % col_multiple == 0):
        raise ValueError(f"cols must be (c0, c1) with 0 <= c0 < c1 <= {k}, multiples of {col_multiple}; "
                         f"got {cols}")
    words = packed.shape[1]
    gr, gc = _GROUPS[code]
    groups = packed.reshape(m // gr, k // gc, (gr // 16) * (gc // 16) * words)
    return groups[r0 // gr:r1 // gr, c0 // gc:c1 // gc].reshape(-1, words).contiguous()

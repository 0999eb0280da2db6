"""Independent numpy reference of the packed trellis format and its code.

Built from the format's definition, bit by bit: a lane's 2*R words form one
little-endian 32*R-bit value whose four 8*R-bit chunks (slot 0 lowest) belong
to the four tiles of a 32x32 group; a tile's bit stream is its 32 chunks in
lane order, each most significant bit first, read cyclically; state t is the
16-bit window starting at bit R*t; state t = 8*l + j sits at the row and
column of lane l, step j of the warp fragment layout.
"""
import numpy as np

MUL, ADD, MASK, XOR = 0x05517C72, 0x03D45AA4, 0x8FFF8FFF, 0x3B603B60


def code_values_bits():
    """fp16 bit patterns of the 3inst code for all 65536 states."""
    s = np.arange(65536, dtype=np.uint64)
    h = (s * MUL + ADD) & 0xFFFFFFFF
    r = (h & MASK) ^ XOR
    lo = (r & 0xFFFF).astype(np.uint16).view(np.float16).astype(np.float32)
    hi = (r >> 16).astype(np.uint16).view(np.float16).astype(np.float32)
    return (lo + hi).astype(np.float16).view(np.uint16)


CODE_BITS = code_values_bits()
CODE_F32 = CODE_BITS.view(np.float16).astype(np.float32)


def states_of(packed, m, k, R):
    """(m, k) array of the trellis state that sits at each weight position."""
    words = np.ascontiguousarray(np.asarray(packed)).view(np.uint16)
    G = (m // 32) * (k // 32)
    lanes = words.reshape(G, 32, 2 * R)
    # bits[g, l, b] = bit b (LSB first) of the lane's little-endian value.
    bits = ((lanes[..., :, None] >> np.arange(16, dtype=np.uint16)) & 1).reshape(G, 32, 32 * R)
    chunks = bits.reshape(G, 32, 4, 8 * R)[..., ::-1]  # each chunk MSB first
    stream = chunks.transpose(0, 2, 1, 3).reshape(G, 4, 256 * R)  # per slot, lanes in order
    t = np.arange(256)
    idx = (R * t[:, None] + np.arange(16)[None, :]) % (256 * R)
    window = stream[:, :, idx]  # (G, 4, 256, 16)
    st = (window.astype(np.int64) << np.arange(15, -1, -1)).sum(-1)  # (G, 4, 256)

    out = np.empty((m, k), dtype=np.int64)
    gp, gn = np.divmod(np.arange(G), k // 32)
    slot = np.arange(4)
    lane, step = np.divmod(t, 8)
    row = (32 * gp[:, None, None] + 16 * (slot[None, :, None] & 1)
           + (lane >> 2)[None, None, :] + 8 * ((step >> 1) & 1)[None, None, :])
    col = (32 * gn[:, None, None] + 16 * (slot[None, :, None] >> 1)
           + 2 * (lane & 3)[None, None, :] + (step & 1)[None, None, :] + 8 * (step >> 2)[None, None, :])
    out[row, col] = st
    return out


def decode_bits(packed, m, k, R):
    """Dense (m, k) fp16 bit patterns of a packed matrix."""
    return CODE_BITS[states_of(packed, m, k, R)]


def decode_f64(packed, m, k, R):
    return CODE_BITS[states_of(packed, m, k, R)].view(np.float16).astype(np.float64)


def random_packed(rng, m, k, R):
    """Uniformly random packed words as the int16 tensor layout expects."""
    n = (m // 16) * (k // 16)
    return rng.integers(0, 1 << 16, size=(n, 16 * R), dtype=np.uint16).view(np.int16)


def first_difference(a, b):
    """Index tuple of the first differing element, or None."""
    diff = np.argwhere(np.asarray(a) != np.asarray(b))
    return None if diff.size == 0 else tuple(int(i) for i in diff[0])


def hadamard(n):
    """Sylvester-Hadamard matrix of order n (a power of two), natural order."""
    H = np.ones((1, 1))
    while H.shape[0] < n:
        H = np.block([[H, H], [H, -H]])
    return H


def blockdiag_ref(X, blocks):
    """float64 block-diagonal normalised Walsh-Hadamard transform of the rows
    of X; blocks are (offset, length) pairs applied in order."""
    Y = np.array(X, dtype=np.float64)
    for off, bs in blocks:
        Y[:, off:off + bs] = Y[:, off:off + bs] @ hadamard(bs).T / np.sqrt(bs)
    return Y


# ---- the bytesum code and its row-segment layout ----------------------------
#
# Built from the code's definition: the value of a 16-bit state s is the sum
# of the four bytes of (34038481 s + 76625530) mod 2^32, minus 510. Block
# (g, c) of the packed matrix, read as little-endian uint32 words from word
# 128 R (g (k/256) + c), holds in word 16 j + i dword j of row 16 g + i's
# cyclic stream of 256 R bits (each dword most significant bit first); state
# t of that segment is the 16-bit window starting at stream bit R t, and its
# weight sits at row 16 g + i, column 256 c + t.

BYTESUM_MUL, BYTESUM_ADD = 34038481, 76625530


def bytesum_value(s):
    """value(s) for integer states (numpy arrays or ints), as int64."""
    x = (np.asarray(s, dtype=np.uint64) * BYTESUM_MUL + BYTESUM_ADD) & 0xFFFFFFFF
    return sum(((x >> (8 * i)) & 0xFF).astype(np.int64) for i in range(4)) - 510


def bytesum_states(packed, m, k, R):
    """(m, k) array of the state at each weight position of a bytesum matrix."""
    words = np.ascontiguousarray(np.asarray(packed)).view("<u4").reshape(m // 16, k // 256,
                                                                         8 * R, 16)
    bits = (words[..., None] >> np.arange(31, -1, -1, dtype=np.uint32)) & 1  # (g, c, j, i, 32)
    stream = bits.transpose(0, 1, 3, 2, 4).reshape(m // 16, k // 256, 16, 256 * R)
    idx = (R * np.arange(256)[:, None] + np.arange(16)[None, :]) % (256 * R)
    st = (stream[..., idx].astype(np.int64) << np.arange(15, -1, -1)).sum(-1)  # (g, c, i, t)
    return st.transpose(0, 2, 1, 3).reshape(m, k)


def bytesum_decode_f64(packed, m, k, R):
    return bytesum_value(bytesum_states(packed, m, k, R)).astype(np.float64)

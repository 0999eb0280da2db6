"""The 512-bit tiers (avx512, avx512fp16): decompression and products.

Decoded weights are integer-exact work, so they must equal the scalar tier
and the numpy reference bit for bit. The two 512-bit tiers run the same
fused multiply-add chains and differ only in how they decode a state, so
their products must be bit-identical to each other (and to the AVX2 tier's,
which keeps the same per-column-class partial sums); against a float64
product they agree within a bound derived from k and the magnitudes.
"""
import functools

import numpy as np
import pytest
import torch

from conftest import AVAILABLE, C, VARIANTS, using
from reference import CODE_BITS, decode_bits, first_difference, random_packed, states_of

ZMM_TIERS = ("avx512", "avx512fp16")
# k = 64: one warp works; 2112 and 4160: a partial 2048-column stretch; 288
# rows: nine blocks, which two threads cannot split evenly.
SHAPES = [(32, 64), (288, 64), (256, 2112), (64, 4160)]
RS = (1, 2, 3, 4)
U = 2.0 ** -24  # unit roundoff of fp32


@pytest.fixture(params=ZMM_TIERS)
def zmm_tier(request):
    """Each 512-bit tier; one this CPU or build lacks is skipped, visibly."""
    if request.param not in AVAILABLE:
        pytest.skip(f"tier {request.param} unavailable on this CPU/build")
    return request.param


def need(*tiers):
    missing = [t for t in tiers if t not in AVAILABLE]
    if missing:
        pytest.skip(f"tier {', '.join(missing)} unavailable on this CPU/build")


@functools.lru_cache(maxsize=None)
def case(R, m, k):
    """(seed, packed tensor, reference fp16 bits) of one random matrix."""
    seed = [R, m, k]
    packed = random_packed(np.random.default_rng(seed), m, k, R)
    return seed, torch.from_numpy(packed), decode_bits(packed, m, k, R)


def decompress_bits(tier, variant, packed, m, k):
    with using(tier, variant):
        W = C.tesk_decompress_trellis_3inst_cpu(packed, m, k, allow_r1=True)
    return W.view(torch.int16).numpy().view(np.uint16)


def matvec(x, packed, m, k, R, wscale=1.0):
    # R = 1 packs only a second stage, which runs in accumulate mode: start
    # from zeros.
    if R == 1:
        return C.tesk_decode_matvec_trellis_3inst_cpu(x, packed, m, k, wscale, torch.zeros(m), True)
    return C.tesk_decode_matvec_trellis_3inst_cpu(x, packed, m, k, wscale)


def matmul(x, packed, m, k, R, wscale=1.0):
    if R == 1:
        out = torch.zeros(x.shape[0], m)
        return C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, m, k, wscale, out, True)
    return C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, m, k, wscale)


def f32_bits(t):
    return np.ascontiguousarray(t.numpy() if isinstance(t, torch.Tensor) else t).view(np.uint32)


def assert_same_bits(got, want, what):
    pos = first_difference(f32_bits(got), f32_bits(want))
    assert pos is None, (f"{what}: first difference at {pos}: got {np.asarray(got)[pos]!r}, "
                         f"want {np.asarray(want)[pos]!r}")


def activations(seed, rows, k):
    return torch.from_numpy(np.random.default_rng(seed).standard_normal((rows, k), dtype=np.float32))


# ---- decompression


@pytest.mark.parametrize("m,k", SHAPES)
@pytest.mark.parametrize("R", RS)
def test_decompress_matches_scalar_and_reference(zmm_tier, variant, R, m, k):
    seed, packed, ref = case(R, m, k)
    got = decompress_bits(zmm_tier, variant, packed, m, k)
    scalar = decompress_bits("scalar", "auto", packed, m, k)
    for name, want in (("reference", ref), ("scalar tier", scalar)):
        pos = first_difference(got, want)
        assert pos is None, (f"tier={zmm_tier} variant={variant} R={R} shape=({m}, {k}) seed={seed}: "
                             f"differs from the {name} at {pos}: got {got[pos]:#06x}, "
                             f"want {want[pos]:#06x}")


# ---- every state


def encode_tile_streams(streams, m, k, R):
    """Packed int16 words of an m x k matrix from its tiles' bit streams.

    streams[tr, tc] is the 256*R-bit stream (0/1 values) of the tile at tile
    row tr, tile column tc: lane l's chunk is bits 8*R*l .. 8*R*l + 8*R - 1,
    most significant bit first. The four tiles of group (p, n) sit in slots
    submi + 2*subki; lane l of a group is the little-endian 32*R-bit value of
    its 2*R words, holding the chunks of slots 0..3 from its low end up.
    """
    P, N = m // 32, k // 32
    chunks = streams.reshape(m // 16, k // 16, 32, 8 * R)[..., ::-1]  # LSB first
    group = chunks.reshape(P, 2, N, 2, 32, 8 * R)  # [p, submi, n, subki, lane, bit]
    lane_bits = group.transpose(0, 2, 4, 3, 1, 5).reshape(P * N, 32, 32 * R)  # slot = submi + 2*subki
    words = (lane_bits.reshape(P * N, 32, 2 * R, 16).astype(np.uint32)
             << np.arange(16, dtype=np.uint32)).sum(-1).astype(np.uint16)
    return words.reshape((m // 16) * (k // 16), 16 * R).view(np.int16)


@functools.lru_cache(maxsize=None)
def all_states_matrix():
    """R = 4 matrix in which every 16-bit value is a state.

    With R = 4, state 4*i of a tile is the stream's 16-bit word i, so a tile
    whose stream is 64 chosen words has those words as states; 1024 tiles
    carry all 65536 values (in a shuffled order).
    """
    m, k, R = 256, 1024, 4
    values = np.random.default_rng(65536).permutation(65536).astype(np.uint16)
    bits = (values[:, None] >> np.arange(15, -1, -1, dtype=np.uint16)) & 1  # MSB first
    streams = bits.reshape(m // 16, k // 16, 256 * R)
    packed = encode_tile_streams(streams, m, k, R)
    return torch.from_numpy(packed), states_of(packed, m, k, R), m, k


def test_every_state_is_reached():
    # Read back through the reference: checks the encoder above.
    _, states, _, _ = all_states_matrix()
    assert np.unique(states).size == 65536


def test_every_state_decodes_to_the_table(tier, variant):
    """Decompression and products decode all 65536 states, the nine +0 ones
    included, to exactly the table's value."""
    packed, states, m, k = all_states_matrix()
    table = C.tesk_trellis_3inst_lut_cpu().view(torch.int16).numpy().view(np.uint16)
    want = table[states]
    assert np.array_equal(want, CODE_BITS[states])
    assert np.unique(states[want == 0]).size == 9, "the nine states that decode to +0"

    got = decompress_bits(tier, variant, packed, m, k)
    pos = first_difference(got, want)
    assert pos is None, (f"tier={tier} variant={variant}: decompression of state {states[pos]:#06x} "
                         f"at {pos}: got {got[pos]:#06x}, want {want[pos]:#06x}")

    # Unit activation vectors: y = column c exactly (every other product is
    # an exact zero), eight columns per call.
    want_f32 = want.view(np.float16).astype(np.float32)
    eye = torch.eye(k)
    with using(tier, variant):
        for c0 in range(0, k, 8):
            y = C.tesk_decode_matmul_trellis_3inst_cpu(eye[c0:c0 + 8].contiguous(), packed, m, k)
            cols = np.ascontiguousarray(want_f32[:, c0:c0 + 8].T)
            pos = first_difference(f32_bits(y), cols.view(np.uint32))
            if pos is not None:
                b, r = pos
                pytest.fail(f"tier={tier} variant={variant}: product with the unit vector of column "
                            f"{c0 + b}, row {r} (state {states[r, c0 + b]:#06x}): "
                            f"got {y[b, r].item()!r}, want {cols[b, r]!r}")


# ---- products


@pytest.mark.parametrize("m,k", SHAPES)
@pytest.mark.parametrize("R", RS)
def test_products_identical_across_512bit_tiers(R, m, k):
    need(*ZMM_TIERS)
    seed, packed, _ = case(R, m, k)
    x = activations(seed, 5, k)
    results = {}
    for tier in ZMM_TIERS:
        for variant in VARIANTS:
            with using(tier, variant):
                results[tier, variant] = (matvec(x[0], packed, m, k, R, 0.625),
                                          matmul(x, packed, m, k, R, 0.625))
    base_key = ("avx512", "arith")
    for key, (yv, ym) in results.items():
        what = f"{key} vs {base_key}, R={R} shape=({m}, {k}) seed={seed}"
        assert_same_bits(yv, results[base_key][0], "matvec " + what)
        assert_same_bits(ym, results[base_key][1], "matmul " + what)


@pytest.mark.parametrize("m,k", [(64, 64), (256, 2112), (64, 4160)])
@pytest.mark.parametrize("R", (2, 4))
def test_products_identical_to_avx2(zmm_tier, R, m, k):
    need("avx2")
    seed, packed, _ = case(R, m, k)
    x = activations(seed, 3, k)
    with using("avx2"):
        want = matvec(x[0], packed, m, k, R, 1.5), matmul(x, packed, m, k, R, 1.5)
    with using(zmm_tier):
        got = matvec(x[0], packed, m, k, R, 1.5), matmul(x, packed, m, k, R, 1.5)
    what = f"{zmm_tier} vs avx2, R={R} shape=({m}, {k}) seed={seed}"
    assert_same_bits(got[0], want[0], "matvec " + what)
    assert_same_bits(got[1], want[1], "matmul " + what)


@pytest.mark.parametrize("B", (1, 3, 8))
@pytest.mark.parametrize("m,k", [(32, 64), (256, 2112), (64, 4160)])
@pytest.mark.parametrize("R", RS)
def test_matmul_rows_equal_matvec(zmm_tier, variant, R, m, k, B):
    seed, packed, _ = case(R, m, k)
    x = activations([*seed, B], B, k)
    with using(zmm_tier, variant):
        y = matmul(x, packed, m, k, R, 0.375)
        rows = [matvec(x[b], packed, m, k, R, 0.375) for b in range(B)]
    for b in range(B):
        assert_same_bits(y[b], rows[b], f"tier={zmm_tier} variant={variant} R={R} shape=({m}, {k}) "
                                        f"B={B} seed={seed}: matmul row {b} vs matvec")


@pytest.mark.parametrize("m,k", SHAPES)
@pytest.mark.parametrize("R", RS)
def test_products_near_float64(zmm_tier, R, m, k):
    seed, packed, ref = case(R, m, k)
    x = activations(seed, 8, k)
    W = ref.view(np.float16).astype(np.float64)
    wscale = 0.8125
    with using(zmm_tier):
        got = np.stack([matvec(x[0], packed, m, k, R, wscale).numpy(),
                        *matmul(x, packed, m, k, R, wscale).numpy()])
    xs = np.concatenate([x[:1].numpy(), x.numpy()]).astype(np.float64)
    want = wscale * (xs @ W.T)
    # Each row is four fp32 chains of k/4 fused multiply-adds, two additions
    # and one scaling: at most k + 1 roundings on any path, so
    # |error| <= gamma(k + 1) * |wscale| * sum_i |w_i x_i| with
    # gamma(n) = n*u / (1 - n*u), u = 2^-24 (the float64 reference's own
    # error is ~1e-9 of that).
    n = k + 1
    bound = n * U / (1 - n * U) * abs(wscale) * (np.abs(xs) @ np.abs(W).T)
    err = np.abs(got - want)
    bad = np.argwhere(err > bound)
    assert bad.size == 0, (f"tier={zmm_tier} R={R} shape=({m}, {k}) seed={seed}: row {tuple(bad[0])} "
                           f"got {got[tuple(bad[0])]!r}, float64 {want[tuple(bad[0])]!r}, "
                           f"bound {bound[tuple(bad[0])]!r}")


def test_threads_give_identical_products(zmm_tier):
    seed, packed, _ = case(3, 288, 2112)
    x = activations(seed, 4, 2112)
    out = {}
    with using(zmm_tier):
        for n in (1, 2):
            torch.set_num_threads(n)
            out[n] = matvec(x[0], packed, 288, 2112, 3), matmul(x, packed, 288, 2112, 3)
    what = f"tier={zmm_tier} R=3 shape=(288, 2112) seed={seed}: 2 threads vs 1"
    assert_same_bits(out[2][0], out[1][0], "matvec " + what)
    assert_same_bits(out[2][1], out[1][1], "matmul " + what)


def test_accumulate_adds_and_overwrite_ignores_nan(zmm_tier):
    seed, packed, _ = case(2, 64, 2112)
    m, k = 64, 2112
    x = activations(seed, 2, k)
    prior = activations([*seed, 1], 2, m)
    with using(zmm_tier):
        plain = (C.tesk_decode_matvec_trellis_3inst_cpu(x[0], packed, m, k, 0.5),
                 C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, m, k, 0.5))
        nan_v, nan_m = torch.full((m,), float("nan")), torch.full((2, m), float("nan"))
        over = (C.tesk_decode_matvec_trellis_3inst_cpu(x[0], packed, m, k, 0.5, nan_v, False),
                C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, m, k, 0.5, nan_m, False))
        acc = (C.tesk_decode_matvec_trellis_3inst_cpu(x[0], packed, m, k, 0.5, prior[0].clone(), True),
               C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, m, k, 0.5, prior.clone(), True))
    what = f"tier={zmm_tier} R=2 shape=({m}, {k}) seed={seed}"
    assert over[0].data_ptr() == nan_v.data_ptr() and over[1].data_ptr() == nan_m.data_ptr()
    assert_same_bits(over[0], plain[0], "matvec into a NaN out " + what)
    assert_same_bits(over[1], plain[1], "matmul into a NaN out " + what)
    assert_same_bits(acc[0], prior[0] + plain[0], "matvec accumulate " + what)
    assert_same_bits(acc[1], prior + plain[1], "matmul accumulate " + what)

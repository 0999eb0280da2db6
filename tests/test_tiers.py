"""Vector tiers against the scalar tier, the numpy reference and each other.

Decoded weights are exact fp16 values, so every tier reproduces them bit for
bit. The vector tiers share one order of fused multiply-adds and one
reduction, so their products agree bit for bit with each other, across
decode variants, batch sizes and thread counts; against a float64 product
they agree within a rounding bound derived from k.

Every test runs once per non-scalar tier; a tier this CPU or build lacks is
skipped, visibly. Operators take R = 1 only in accumulate mode, so the R = 1
products below accumulate onto zeros.
"""
import functools

import numpy as np
import pytest
import torch

from conftest import AVAILABLE, C, TIER_NAMES, VARIANTS, using
from reference import decode_bits, decode_f64, first_difference, random_packed

VECTOR_TIERS = [t for t in TIER_NAMES if t != "scalar"]

# (m, k): the smallest shape; partial 2048-column stretches (k = 2112, 4160:
# warp 0 makes two extra visits); 8 blocks with k = 320 (five warps only).
SHAPES = [(32, 64), (64, 2112), (96, 4160), (256, 320)]
RS = [1, 2, 3, 4]
WSCALE = 0.37  # not a power of two: the scaling rounds


@functools.lru_cache(maxsize=None)
def case(m, k, R):
    """(seed, packed int16 tensor, activations (8, k) fp32) of one shape."""
    seed = 1_000_003 * R + 1009 * m + k
    rng = np.random.default_rng(seed)
    packed = torch.from_numpy(random_packed(rng, m, k, R))
    x = torch.from_numpy(rng.standard_normal((8, k), dtype=np.float32))
    return seed, packed, x


@functools.lru_cache(maxsize=None)
def reference_bits(m, k, R):
    return decode_bits(case(m, k, R)[1].numpy(), m, k, R)


@functools.lru_cache(maxsize=None)
def reference_f64(m, k, R):
    return decode_f64(case(m, k, R)[1].numpy(), m, k, R)


def decompress(packed, m, k):
    W = C.tesk_decompress_trellis_3inst_cpu(packed, m, k, allow_r1=True)
    return W.view(torch.int16).numpy().view(np.uint16)


def matvec(x, packed, m, k, R):
    """wscale * W @ x; R = 1 goes through accumulate mode onto zeros."""
    if R == 1:
        return C.tesk_decode_matvec_trellis_3inst_cpu(x, packed, m, k, WSCALE,
                                                      out=torch.zeros(m), accum=True)
    return C.tesk_decode_matvec_trellis_3inst_cpu(x, packed, m, k, WSCALE)


def matmul(x, packed, m, k, R):
    if R == 1:
        out = torch.zeros(x.shape[0], m)
        return C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, m, k, WSCALE, out=out, accum=True)
    return C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, m, k, WSCALE)


def bits(y):
    return y.numpy().view(np.uint32)


def assert_identical(got, expected, what, **where):
    """Bit-for-bit equality; the message names the case and the first difference."""
    pos = first_difference(got, expected)
    ctx = " ".join(f"{key}={val}" for key, val in where.items())
    assert pos is None, (f"{what}: {ctx}: first difference at {pos}: "
                         f"got {got[pos]:#x}, expected {expected[pos]:#x}")


# ---- decompression --------------------------------------------------------

@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_decompress_matches_scalar_and_reference(vector_tier, variant, m, k, R):
    seed, packed, _ = case(m, k, R)
    with using("scalar"):
        scalar = decompress(packed, m, k)
    with using(vector_tier, variant):
        got = decompress(packed, m, k)
    where = dict(seed=seed, shape=(m, k), R=R, tier=vector_tier, variant=variant)
    assert_identical(got, scalar, "decompression vs scalar tier", **where)
    assert_identical(got, reference_bits(m, k, R), "decompression vs reference", **where)


# ---- products -------------------------------------------------------------

@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_unit_activations_pick_weights_exactly(vector_tier, m, k, R):
    # With x the unit vector of column c every other product is a zero, so the
    # output is exactly fl(wscale * W[:, c]) whatever the summation order: a
    # weight multiplied with the wrong activation or summed into the wrong
    # row shows as a wrong value. Within their 16-column tiles the columns
    # below are 0, 3, 12, 15, 5, 10, 6, 15: all four column pairs (2c, 2c+1)
    # and both 8-column halves, in both tiles of a group, both groups of a
    # pair and the last group (the partial stretch when k = 2112 or 4160).
    seed, packed, _ = case(m, k, R)
    cols = [0, 3, 12, 15, 21, 42, k - 10, k - 1]
    x = torch.zeros(len(cols), k)
    for b, c in enumerate(cols):
        x[b, c] = 1.0
    W32 = reference_bits(m, k, R).view(np.float16).astype(np.float32)
    expected = (W32[:, cols].T * np.float32(WSCALE)).astype(np.float32)
    with using(vector_tier):
        got = matmul(x, packed, m, k, R).numpy()
    pos = first_difference(got, expected)
    assert pos is None, (f"seed={seed} shape=({m}, {k}) R={R} tier={vector_tier}: unit column "
                         f"{cols[pos[0]]}, row {pos[1]}: got {float(got[pos])!r}, "
                         f"expected {float(expected[pos])!r}")


@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_products_within_rounding_bound_of_float64(vector_tier, m, k, R):
    # Each output is wscale * sum_c w_c x_c with exact fp16 weights and fp32
    # activations. A row's value is four lane partial sums, each a chain of
    # k/4 fused multiply-adds (one rounding per step), joined by two
    # additions and scaled once: at most n = k/4 + 3 roundings on any term's
    # path. The classic bound for such a sum is
    #   |y - y_exact| <= gamma_n * |wscale| * sum_c |w_c| |x_c|,
    #   gamma_n = n u / (1 - n u), u = 2^-24 (fp32 unit roundoff).
    # The float64 reference errs by about k * 2^-53 relative, far below that.
    seed, packed, x = case(m, k, R)
    x = x[:3].contiguous()
    W = reference_f64(m, k, R)
    x64 = x.double().numpy()
    exact = WSCALE * (x64 @ W.T)
    n = k // 4 + 3
    u = 2.0 ** -24
    bound = (n * u / (1 - n * u)) * abs(WSCALE) * (np.abs(x64) @ np.abs(W).T)
    with using(vector_tier):
        results = {"matmul": matmul(x, packed, m, k, R).double().numpy(),
                   "matvec": np.stack([matvec(x[b], packed, m, k, R).double().numpy()
                                       for b in range(3)])}
    for op, got in results.items():
        bad = np.argwhere(np.abs(got - exact) > bound)
        pos = tuple(int(i) for i in bad[0]) if bad.size else None
        assert pos is None, (
            f"{op} seed={seed} shape=({m}, {k}) R={R} tier={vector_tier}: first element outside "
            f"the bound at (batch, row) {pos}: got {got[pos]}, float64 {exact[pos]}, "
            f"bound {bound[pos]}")


@pytest.mark.parametrize("B", [1, 3, 8])
@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_matmul_rows_equal_matvec(vector_tier, m, k, R, B):
    seed, packed, x = case(m, k, R)
    x = x[:B].contiguous()
    with using(vector_tier):
        Y = matmul(x, packed, m, k, R)
        rows = [matvec(x[b], packed, m, k, R) for b in range(B)]
    for b in range(B):
        assert_identical(bits(Y[b]), bits(rows[b]), f"matmul row {b} vs matvec", seed=seed,
                         shape=(m, k), R=R, B=B, tier=vector_tier)


@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_decode_variants_give_identical_products(vector_tier, m, k, R):
    seed, packed, x = case(m, k, R)
    results = {}
    for v in VARIANTS:
        with using(vector_tier, v):
            results[v] = (bits(matvec(x[0], packed, m, k, R)), bits(matmul(x, packed, m, k, R)))
    for v in VARIANTS[1:]:
        for i, op in enumerate(("matvec", "matmul")):
            assert_identical(results[v][i], results[VARIANTS[0]][i], f"{op} {v} vs {VARIANTS[0]}",
                             seed=seed, shape=(m, k), R=R, tier=vector_tier)


@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_vector_tiers_give_identical_products(m, k, R):
    tiers = [t for t in VECTOR_TIERS if t in AVAILABLE]
    if len(tiers) < 2:
        pytest.skip(f"needs two vector tiers, this CPU/build has: {', '.join(tiers) or 'none'}")
    seed, packed, x = case(m, k, R)
    results = {}
    for t in tiers:
        with using(t):
            results[t] = (bits(matvec(x[0], packed, m, k, R)),
                          bits(matmul(x[:5].contiguous(), packed, m, k, R)))
    for t in tiers[1:]:
        for i, op in enumerate(("matvec", "matmul")):
            assert_identical(results[t][i], results[tiers[0]][i], f"{op} {t} vs {tiers[0]}",
                             seed=seed, shape=(m, k), R=R)


@pytest.mark.parametrize("op", ["matvec", "matmul"])
@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", [(64, 2112), (256, 320)])
def test_accumulate_adds_to_out(vector_tier, m, k, R, op):
    # accum: out = out + wscale * (W @ x), one fp32 addition per element.
    seed, packed, x = case(m, k, R)
    x = x[0] if op == "matvec" else x[:3].contiguous()
    shape = (m,) if op == "matvec" else (3, m)
    fn = getattr(C, f"tesk_decode_{op}_trellis_3inst_cpu")
    y0 = torch.from_numpy(np.random.default_rng(seed + 7).standard_normal(shape, dtype=np.float32))
    out = y0.clone()
    with using(vector_tier):
        stage = fn(x, packed, m, k, WSCALE, out=torch.zeros(shape), accum=True)
        got = fn(x, packed, m, k, WSCALE, out=out, accum=True)
        plain = fn(x, packed, m, k, WSCALE) if R > 1 else stage
    assert got is out
    where = dict(seed=seed, shape=(m, k), R=R, tier=vector_tier)
    assert_identical(bits(got), bits(y0 + stage), f"{op} accum onto out vs out + stage", **where)
    # 0 + v turns a -0 stage value into +0, so compare values, not bits.
    pos = first_difference(stage.numpy(), plain.numpy())
    assert pos is None, (f"{op} accum onto zeros vs plain product: {where}: "
                         f"first difference at {pos}")


@pytest.mark.parametrize("op", ["matvec", "matmul"])
@pytest.mark.parametrize("m,k", [(32, 64), (96, 2112), (256, 320)])
def test_two_threads_write_every_row_once(vector_tier, m, k, op):
    # One block for two threads (one worker has nothing), three blocks over
    # two threads, several blocks per thread. NaN in out shows a row left
    # unwritten; accumulating shows a row written twice (out + 2v) or not at
    # all (out).
    R = 2
    seed, packed, x = case(m, k, R)
    x = x[0] if op == "matvec" else x[:3].contiguous()
    shape = (m,) if op == "matvec" else (3, m)
    fn = getattr(C, f"tesk_decode_{op}_trellis_3inst_cpu")
    y0 = torch.from_numpy(np.random.default_rng(seed + 11).standard_normal(shape, dtype=np.float32))
    results = {}
    with using(vector_tier):
        for threads in (1, 2):
            torch.set_num_threads(threads)
            plain = fn(x, packed, m, k, WSCALE, out=torch.full(shape, float("nan")))
            summed = fn(x, packed, m, k, WSCALE, out=y0.clone(), accum=True)
            results[threads] = (plain, summed)
    where = dict(seed=seed, shape=(m, k), R=R, tier=vector_tier)
    for threads, (plain, summed) in results.items():
        nan = np.argwhere(np.isnan(plain.numpy()))
        assert nan.size == 0, f"{op} with {threads} threads left NaN at {tuple(nan[0])}: {where}"
        assert_identical(bits(summed), bits(y0 + plain), f"{op} accum with {threads} threads",
                         **where)
    for i, what in enumerate(("plain", "accum")):
        assert_identical(bits(results[2][i]), bits(results[1][i]),
                         f"{op} {what}: two threads vs one", **where)

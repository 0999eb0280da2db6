"""Decode-matvec and decode-matmul operators: values, summation order,
accumulate mode, the caller's `out`, threads and messages."""
import numpy as np
import pytest
import torch

from conftest import C, using
from reference import CODE_F32, decode_f64, random_packed, states_of

EPS32 = np.finfo(np.float32).eps


def matvec(x, packed, m, k, wscale=1.0, out=None, accum=False):
    return C.tesk_decode_matvec_trellis_3inst_cpu(x, packed, m, k, wscale, out, accum)


def matmul(x, packed, m, k, wscale=1.0, out=None, accum=False):
    return C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, m, k, wscale, out, accum)


def tolerance(W, X, wscale, k):
    """fp32 summation of k products: each partial sum picks up at most one
    rounding of relative size eps/2 per addition, so |error| <= k*eps*sum|w*x|
    (a safe multiple of the classic bound), scaled by |wscale|."""
    return k * EPS32 * abs(wscale) * (np.abs(W) @ np.abs(X).T).T + 1e-30


def walk_columns(k):
    """Group columns in the order every kernel visits them within a block."""
    tiles_k = k // 16
    k_per_block, warp_rem = 2 * (k // 2048), (tiles_k % 128) // 4
    for w in range(32):
        for ki in range(k_per_block + (2 if w < warp_rem else 0)):
            yield 2 * (w + 32 * (ki >> 1)) + (ki & 1)


def scalar_order_model(W32, x32, wscale):
    """float32 model of the scalar kernels' order: per row, one sum; lane
    contributions ((w0*x0 + w1*x1) + w8*x8) + w9*x9 arrive group by group in
    walk order, column half 0 before 1, four column pairs in order."""
    m, k = W32.shape
    acc = np.zeros(m, np.float32)
    for n in walk_columns(k):
        for half in range(2):
            for q in range(4):
                c = 32 * n + 16 * half + 2 * q
                lane = W32[:, c] * x32[c] + W32[:, c + 1] * x32[c + 1]
                lane = lane + W32[:, c + 8] * x32[c + 8]
                lane = lane + W32[:, c + 9] * x32[c + 9]
                acc = acc + lane
    return acc * np.float32(wscale)


SHAPES = [(32, 64), (64, 2112), (96, 4160), (320, 256), (256, 128)]


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("m,k", SHAPES)
def test_products_match_float64_reference(tier, m, k, R):
    seed = 31 * R + m + k
    rng = np.random.default_rng(seed)
    packed = random_packed(rng, m, k, R)
    X = rng.standard_normal((8, k)).astype(np.float32)
    wscale = 0.37
    W = decode_f64(packed, m, k, R)
    ref = wscale * X.astype(np.float64) @ W.T
    tol = tolerance(W, X, wscale, k)
    accum = R == 1  # one bit per weight is a second stage: accumulate mode only
    p = torch.from_numpy(packed)
    with using(tier):
        y = matvec(torch.from_numpy(X[0]), p, m, k, wscale,
                   torch.zeros(m) if accum else None, accum).numpy()
        Y = matmul(torch.from_numpy(X), p, m, k, wscale,
                   torch.zeros(8, m) if accum else None, accum).numpy()
    for name, got, want, t in (("matvec", y, ref[0], tol[0]), ("matmul", Y, ref, tol)):
        bad = np.argwhere(np.abs(got - want) > t)
        assert bad.size == 0, (f"{name} seed {seed}, shape ({m}, {k}), R {R}, tier {tier}: "
                               f"first bad element {tuple(bad[0])}")


@pytest.mark.parametrize("m,k,R", [(32, 64, 2), (64, 2112, 3), (96, 4160, 4)])
def test_scalar_kernels_follow_the_documented_order(m, k, R):
    seed = m + k + R
    rng = np.random.default_rng(seed)
    packed = random_packed(rng, m, k, R)
    X = rng.standard_normal((8, k)).astype(np.float32)
    W32 = CODE_F32[states_of(packed, m, k, R)]
    p = torch.from_numpy(packed)
    with using("scalar"):
        Y = matmul(torch.from_numpy(X), p, m, k, 0.1).numpy()
        for b in range(8):
            want = scalar_order_model(W32, X[b], 0.1)
            y = matvec(torch.from_numpy(X[b]), p, m, k, 0.1).numpy()
            for name, got in (("matvec", y), ("matmul", Y[b])):
                bad = np.argwhere(got != want)
                assert bad.size == 0, f"{name} seed {seed}, R {R}, row {b}: first diff {bad[0]}"


def test_scalar_accumulate_adds_the_documented_sum():
    rng = np.random.default_rng(5)
    m, k = 64, 256
    packed = random_packed(rng, m, k, 1)
    x = rng.standard_normal(k).astype(np.float32)
    start = rng.standard_normal(m).astype(np.float32)
    want = start + scalar_order_model(CODE_F32[states_of(packed, m, k, 1)], x, 0.25)
    out = torch.from_numpy(start.copy())
    with using("scalar"):
        matvec(torch.from_numpy(x), torch.from_numpy(packed), m, k, 0.25, out, True)
    assert np.array_equal(out.numpy(), want)


@pytest.mark.parametrize("m,k,R", [(32, 64, 2), (320, 2112, 3), (64, 4160, 4)])
def test_matmul_rows_equal_matvec(tier, m, k, R):
    rng = np.random.default_rng(m * k + R)
    p = torch.from_numpy(random_packed(rng, m, k, R))
    X = torch.from_numpy(rng.standard_normal((8, k)).astype(np.float32))
    with using(tier):
        for B in (1, 3, 8):
            Y = matmul(X[:B], p, m, k, 0.5)
            for b in range(B):
                assert torch.equal(Y[b], matvec(X[b], p, m, k, 0.5)), f"tier {tier}, B {B}, row {b}"


def test_one_and_two_threads_agree(tier):
    rng = np.random.default_rng(11)
    m, k = 320, 2112  # 10 blocks: uneven chunks on two threads
    p = torch.from_numpy(random_packed(rng, m, k, 2))
    X = torch.from_numpy(rng.standard_normal((5, k)).astype(np.float32))
    results = []
    with using(tier):
        for n in (1, 2):
            torch.set_num_threads(n)
            results.append((matvec(X[0], p, m, k), matmul(X, p, m, k)))
    assert torch.equal(results[0][0], results[1][0]) and torch.equal(results[0][1], results[1][1])


def test_accumulate_and_out(tier):
    rng = np.random.default_rng(2)
    m, k = 64, 128
    p = torch.from_numpy(random_packed(rng, m, k, 3))
    x = torch.from_numpy(rng.standard_normal(k).astype(np.float32))
    X = torch.from_numpy(rng.standard_normal((4, k)).astype(np.float32))
    with using(tier):
        single = matvec(x, p, m, k, 0.1)
        out = torch.full((1, m), float("nan"))  # overwritten, and a (1, m) out is accepted
        assert matvec(x, p, m, k, 0.1, out) is out and out.shape == (1, m)
        matvec(x, p, m, k, 0.1, out, True)
        matvec(x, p, m, k, 0.1, out, True)
        torch.testing.assert_close(out[0], 3 * single, rtol=1e-5, atol=1e-5)
        double = torch.empty(m)
        matvec(x, p, m, k, 0.1, double)
        matvec(x, p, m, k, 0.1, double, True)
        assert torch.equal(double, single + single)  # v + v is exact

        single_mm = matmul(X, p, m, k)
        out_mm = torch.zeros(4, m)
        assert matmul(X, p, m, k, 1.0, out_mm, True) is out_mm
        assert torch.equal(out_mm, single_mm)


def test_wscale_is_applied_as_the_nearest_float():
    rng = np.random.default_rng(4)
    m, k = 32, 64
    packed = random_packed(rng, m, k, 2)
    unit = torch.zeros(k)
    unit[5] = 1.0
    with using("scalar"):
        y = matvec(unit, torch.from_numpy(packed), m, k, 0.1).numpy()
    want = CODE_F32[states_of(packed, m, k, 2)][:, 5] * np.float32(0.1)
    assert np.array_equal(y, want)


def good_args(B=None):
    m, k = 32, 64
    p = torch.zeros(8, 32, dtype=torch.int16)
    x = torch.zeros(k) if B is None else torch.zeros(B, k)
    return x, p, m, k


MATVEC_ERRORS = [
    (dict(x=torch.zeros(64, dtype=torch.float64)), "x must be a CPU fp32 tensor"),
    (dict(x=torch.zeros(63)), "x must have k elements, got 63"),
    (dict(accum=True, p=torch.zeros(8, 5, dtype=torch.int16)),
     "accumulate mode needs the caller's `out` (stage 1 is the initializer)"),
    (dict(p=torch.zeros(8, 32, dtype=torch.int32)), "trellis_packed must be int16"),
    (dict(p=torch.zeros(8, 32, dtype=torch.float32)), "trellis_packed must be int16"),
    (dict(p=torch.zeros(8, 16, dtype=torch.int16)), "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
    (dict(p=torch.zeros(8, 40, dtype=torch.int16)), "trellis_packed columns must be a multiple of 16"),
    (dict(m=48), "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (48, 64)"),
    (dict(p=torch.zeros(16, 32, dtype=torch.int16)), "trellis_packed rows 16 != (m/16)*(k/16)"),
    (dict(out=torch.zeros(33)), "out must be a contiguous CPU (m,) fp32 tensor"),
    (dict(out=torch.zeros(32, dtype=torch.float64)), "out must be a contiguous CPU (m,) fp32 tensor"),
    (dict(out=torch.zeros(64)[::2]), "out must be a contiguous CPU (m,) fp32 tensor"),
]


MATMUL_ERRORS = [
    (dict(x=torch.zeros(2, 64, dtype=torch.float16)), "x must be a CPU fp32 tensor"),
    (dict(x=torch.zeros(64)), "x must be (B, k)"),
    (dict(x=torch.zeros(2, 63)), "x must be (B, k)"),
    (dict(x=torch.zeros(9, 64), accum=True),
     "fused CPU GEMM handles B <= 8 (got 9); larger batches take the dense-transient path"),
    (dict(accum=True, p=torch.zeros(3, dtype=torch.int16)),
     "accumulate mode needs the caller's `out` (stage 1 is the initializer)"),
    (dict(p=torch.zeros(8, 32, dtype=torch.int64)), "trellis_packed must be int16"),
    (dict(p=torch.zeros(8, 96, dtype=torch.int16)), "trellis CPU kernel supports R (bits/weight) 2-4, got 6"),
    (dict(k=32, x=torch.zeros(2, 32)), "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (32, 32)"),
    (dict(p=torch.zeros(4, 32, dtype=torch.int16)), "trellis_packed rows 4 != (m/16)*(k/16)"),
    (dict(out=torch.zeros(2, 33)), "out must be a contiguous CPU (B, m) fp32 tensor"),
    (dict(out=torch.zeros(32, 2).t()), "out must be a contiguous CPU (B, m) fp32 tensor"),
]


@pytest.mark.parametrize("op,B,change,message",
                         [(matvec, None, *case) for case in MATVEC_ERRORS] +
                         [(matmul, 2, *case) for case in MATMUL_ERRORS])
def test_product_messages(op, B, change, message):
    x, p, m, k = good_args(B)
    args = dict(x=x, p=p, m=m, k=k, out=None, accum=False) | change
    out_before = None if args["out"] is None else args["out"].clone()
    with pytest.raises(RuntimeError) as err:
        op(args["x"], args["p"], args["m"], args["k"], 1.0, args["out"], args["accum"])
    assert message in str(err.value)
    if out_before is not None:
        assert torch.equal(args["out"], out_before), "a refused out was written"


def test_activation_shapes_accepted_by_matvec():
    x, p, m, k = good_args()
    base = matvec(x, p, m, k)
    for shaped in (x.view(1, k), x.view(k, 1)):
        assert torch.equal(matvec(shaped, p, m, k), base)

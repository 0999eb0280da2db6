"""Block-diagonal Hadamard transforms and the fused linear layer."""
import numpy as np
import pytest
import torch

from conftest import C, run_with_env, using
from reference import blockdiag_ref, decode_f64, first_difference, random_packed

EPS32 = np.finfo(np.float32).eps


def meta_of(blocks):
    rows = [[off, bs, int(np.log2(bs)) if bs > 0 else 0, 0] for off, bs in blocks]
    return torch.tensor(rows, dtype=torch.int32).reshape(-1, 4)


def pow2_blocks(n, largest):
    """Powers of two no larger than `largest` that tile a row of n."""
    blocks, off = [], 0
    while off < n:
        bs = min(largest, 1 << ((n - off).bit_length() - 1))
        blocks.append((off, bs))
        off += bs
    return blocks


def fht(x, blocks):
    return C.tesk_blockdiag_fht_cpu(torch.tensor(x, dtype=torch.float32), meta_of(blocks))


@pytest.mark.parametrize("row,blocks,want", [
    ([1, 0], [(0, 2)], [0.70710677, 0.70710677]),
    ([1, 0, 0, 0], [(0, 4)], [0.5, 0.5, 0.5, 0.5]),
    ([1, 1, 1, 1], [(0, 4)], [2, 0, 0, 0]),
    ([3], [(0, 1)], [3]),
    ([1, 2, 3, 4, 5, 6], [(0, 4)], [5, -1, -2, 0, 5, 6]),
    ([1, 1, 1, 1, 2, 0, 0, 0], [(0, 4), (4, 4)], [2, 0, 0, 0, 1, 1, 1, 1]),
    ([1, 1, 1, 1], [(0, 2), (0, 2)], [1, 1, 1, 1]),  # a block listed twice runs twice
])
def test_transform_examples(row, blocks, want):
    got = fht([row], blocks)
    assert torch.equal(got[0], torch.tensor(want, dtype=torch.float32)), got


def test_transform_is_its_own_inverse_and_matches_reference():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((5, 96)).astype(np.float32)
    blocks = [(0, 64), (64, 32)]
    once = fht(X, blocks)
    np.testing.assert_allclose(once.numpy(), blockdiag_ref(X, blocks), rtol=0, atol=64 * EPS32 * 8)
    twice = C.tesk_blockdiag_fht_cpu(once, meta_of(blocks))
    np.testing.assert_allclose(twice.numpy(), X, rtol=0, atol=1e-5)
    whole = fht(X[:, :64], [(0, 64)])
    halves = fht(X[:, :64], [(0, 32), (32, 32)])
    assert not torch.equal(whole, halves)


def test_transform_leaves_input_alone_and_ignores_log_bs():
    x = torch.arange(8, dtype=torch.float32).reshape(1, 8)
    before = x.clone()
    meta = meta_of([(0, 8)])
    wrong_log = meta.clone()
    wrong_log[:, 2:] = 7
    out = C.tesk_blockdiag_fht_cpu(x, meta)
    assert torch.equal(x, before) and out.data_ptr() != x.data_ptr()
    assert torch.equal(out, C.tesk_blockdiag_fht_cpu(x, wrong_log))
    assert torch.equal(C.tesk_blockdiag_fht_cpu(x, meta_of([])), x)
    assert C.tesk_blockdiag_fht_cpu(torch.zeros(0, 8), meta).shape == (0, 8)


def butterflies_f32(X, blocks):
    """The transform as float32 arithmetic does it: butterfly stages of
    distance 1, 2, 4, ... (a + b, a - b), then division by the float32
    square root of the block length. Every tier must give these bits."""
    Y = np.array(X, dtype=np.float32)
    for off, bs in blocks:
        v = Y[:, off:off + bs]
        h = 1
        while h < bs:
            w = v.reshape(v.shape[0], -1, 2, h)
            a, b = w[:, :, 0, :].copy(), w[:, :, 1, :].copy()
            w[:, :, 0, :], w[:, :, 1, :] = a + b, a - b
            h *= 2
        Y[:, off:off + bs] = v / np.float32(np.sqrt(bs))
    return Y


# Rows long enough for several passes across vectors; blocks at offsets no
# vector width divides; blocks narrower than a vector; gaps and repeats.
TRANSFORM_CASES = [
    (3, 4096, [(0, 4096)]),
    (2, 2048 + 1024 + 8, [(0, 2048), (2048, 1024), (3072, 8)]),
    (5, 255, [(0, 1), (1, 2), (3, 4), (7, 8), (15, 16), (31, 32), (63, 64), (127, 128)]),
    (4, 200, [(8, 128), (136, 64)]),
    (2, 96, [(0, 64), (0, 64), (64, 32)]),
]


@pytest.mark.parametrize("rows,n,blocks", TRANSFORM_CASES)
def test_transform_equals_float32_butterflies_on_every_tier(tier, rows, n, blocks):
    seed = [rows, n]
    X = np.random.default_rng(seed).standard_normal((rows, n)).astype(np.float32)
    with using(tier):
        got = fht(X, blocks).numpy()
    want = butterflies_f32(X, blocks)
    pos = first_difference(got.view(np.uint32), want.view(np.uint32))
    assert pos is None, (f"tier {tier} seed {seed} n {n}: first difference at {pos}: "
                         f"got {got[pos]!r}, want {want[pos]!r}")
    # float32 rounding of the exact transform: one rounding per stage and
    # the division, each relative to the largest magnitude a block reaches.
    exact = blockdiag_ref(X, blocks)
    depth = sum(int(np.log2(bs)) + 1 for _, bs in blocks)
    assert np.abs(got - exact).max() <= depth * EPS32 * np.abs(X).max() * np.sqrt(n)


def test_transform_rows_split_over_threads(tier):
    """Enough rows for the transform to split them over two threads."""
    X = np.random.default_rng(7).standard_normal((301, 256)).astype(np.float32)
    blocks = [(0, 128), (128, 64), (192, 64)]
    got = {}
    with using(tier):
        for threads in (1, 2):
            torch.set_num_threads(threads)
            got[threads] = fht(X, blocks).numpy()
    want = butterflies_f32(X, blocks)
    for threads, y in got.items():
        pos = first_difference(y.view(np.uint32), want.view(np.uint32))
        assert pos is None, f"tier {tier}, {threads} threads: first difference at {pos}"


META_MSG = "meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}"


@pytest.mark.parametrize("x,meta,message", [
    (torch.zeros(2, 8, dtype=torch.float64), meta_of([(0, 8)]), "x must be a CPU fp32 tensor"),
    (torch.zeros(8), meta_of([(0, 8)]), "x must be (rows, n)"),
    (torch.zeros(2, 8), meta_of([(0, 8)]).long(), META_MSG),
    (torch.zeros(2, 8), meta_of([(0, 8)])[:, :3], META_MSG),
    (torch.zeros(2, 8), meta_of([(0, 8)])[0], META_MSG),
    (torch.zeros(2, 8), meta_of([(4, 8)]),
     "meta: meta block 0 (offset 4, bs 8) must be a power-of-two block inside a row of 8 elements"),
    (torch.zeros(2, 8), meta_of([(0, 4), (-4, 4)]),
     "meta: meta block 1 (offset -4, bs 4) must be a power-of-two block inside a row of 8 elements"),
    (torch.zeros(2, 8), meta_of([(0, 6)]),
     "meta: meta block 0 (offset 0, bs 6) must be a power-of-two block inside a row of 8 elements"),
    (torch.zeros(2, 8), meta_of([(0, 0)]),
     "meta: meta block 0 (offset 0, bs 0) must be a power-of-two block inside a row of 8 elements"),
    (torch.zeros(2, 8), torch.tensor([[0, 2**31 - 1, 0, 0]], dtype=torch.int32),
     "meta: meta block 0 (offset 0, bs 2147483647) must be a power-of-two block inside a row of 8 elements"),
])
def test_transform_messages(x, meta, message):
    with pytest.raises(RuntimeError) as err:
        C.tesk_blockdiag_fht_cpu(x, meta)
    assert message in str(err.value)


class Layer:
    """A random quantized layer and its float64 formula."""

    def __init__(self, seed, m, k, R1, R2=None, n_block=64, m_block=32):
        rng = np.random.default_rng(seed)
        self.m, self.k, self.seed = m, k, seed
        self.p1 = random_packed(rng, m, k, R1)
        self.p2 = None if R2 is None else random_packed(rng, m, k, R2)
        self.sv = rng.choice([-1.0, 1.0], k).astype(np.float32)
        self.su = rng.choice([-1.0, 1.0], m).astype(np.float32)
        self.bn, self.bm = pow2_blocks(k, n_block), pow2_blocks(m, m_block)
        self.wscale, self.inv_rs2 = 0.05, (0.0 if R2 is None else 0.125)
        W = decode_f64(self.p1, m, k, R1)
        if R2 is not None:
            W = W + self.inv_rs2 * decode_f64(self.p2, m, k, R2)
        self.W = W

    def reference(self, x):
        xr = blockdiag_ref(np.asarray(x, np.float64) * self.sv, self.bn)
        return self.su * blockdiag_ref(self.wscale * xr @ self.W.T, self.bm), xr

    def tolerance(self, xr):
        # k fp32 roundings of the sum of |w||x| per output, spread by the
        # orthonormal output transform over at most sqrt(block) entries.
        worst = (np.abs(self.W) @ np.abs(xr).T).max()
        return 8 * self.k * EPS32 * self.wscale * worst * np.sqrt(max(b for _, b in self.bm))

    def __call__(self, x):
        args = dict(sv=torch.from_numpy(self.sv), su=torch.from_numpy(self.su),
                    trellis_packed=torch.from_numpy(self.p1), blocks_n_meta=meta_of(self.bn),
                    blocks_m_meta=meta_of(self.bm), wscale=self.wscale, in_features=self.k,
                    out_features=self.m, n_pad=self.k, m_pad=self.m)
        if self.p2 is None:
            return C.tesk_fused_linear_trellis_3inst_cpu(x, **args)
        return C.tesk_fused_linear_trellis_3inst_rvq2_cpu(
            x, trellis_packed2=torch.from_numpy(self.p2), inv_resid_scale2=self.inv_rs2, **args)


@pytest.mark.parametrize("B", [1, 8, 9, 33])
@pytest.mark.parametrize("stages", [(2, None), (3, 1), (4, 2)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16, torch.float64])
def test_fused_linear_matches_layer_formula(tier, B, stages, dtype):
    layer = Layer(B + stages[0], 96, 192, *stages)
    rng = np.random.default_rng(B)
    x = torch.from_numpy(rng.standard_normal((B, 192))).to(dtype)
    with using(tier):
        y = layer(x)
    assert y.dtype == torch.float32 and y.shape == (B, 96) and y.is_contiguous()
    ref, xr = layer.reference(x.double().numpy())
    err = np.abs(y.numpy() - ref).max()
    assert err <= layer.tolerance(xr), f"seed {layer.seed}, B {B}, tier {tier}, error {err}"


@pytest.mark.parametrize("blocks_n,blocks_m", [
    ([(0, 64), (64, 64)], [(0, 32), (32, 32)]),  # the blocks tile the rows: sv, su fold in
    ([(16, 64), (16, 64)], [(0, 16), (48, 16)]),  # gaps and a repeat
])
@pytest.mark.parametrize("B", [1, 3])
def test_fused_linear_equals_its_steps(tier, blocks_n, blocks_m, B):
    """The layer computes su * T_m(matmul(T_n(x * sv))) with the same float32
    operations as the separate operators, whatever sv and su hold."""
    k, m = 128, 64
    rng = np.random.default_rng(B)
    p = torch.from_numpy(random_packed(rng, m, k, 2))
    x = torch.from_numpy(rng.standard_normal((B, k)).astype(np.float32))
    sv = torch.from_numpy(rng.uniform(0.5, 1.5, k).astype(np.float32))
    su = torch.from_numpy(rng.uniform(-1.5, 1.5, m).astype(np.float32))
    meta_n, meta_m = meta_of(blocks_n), meta_of(blocks_m)
    with using(tier):
        y = C.tesk_fused_linear_trellis_3inst_cpu(x, sv, su, p, meta_n, meta_m, 0.3, k, m, k, m)
        xr = C.tesk_blockdiag_fht_cpu(x * sv, meta_n)
        if B == 1:
            z = C.tesk_decode_matvec_trellis_3inst_cpu(xr[0], p, m, k, 0.3).view(1, m)
        else:
            z = C.tesk_decode_matmul_trellis_3inst_cpu(xr, p, m, k, 0.3)
        want = C.tesk_blockdiag_fht_cpu(z, meta_m) * su
    pos = first_difference(y.numpy().view(np.uint32), want.numpy().view(np.uint32))
    assert pos is None, f"tier {tier} B {B} blocks {blocks_n} {blocks_m}: first difference at {pos}"


@pytest.mark.parametrize("B", [3, 40])
def test_fused_linear_leaves_inputs_alone(B):
    """A contiguous float32 x is read where it is (the others are copied
    first): neither way writes it, and both give the same bits."""
    layer = Layer(1, 64, 128, 2, 1)
    x = torch.randn(B, 128)
    before = x.clone()
    sv, su = torch.from_numpy(layer.sv).clone(), torch.from_numpy(layer.su).clone()
    y = layer(x)
    assert torch.equal(x, before)
    assert torch.equal(sv, torch.from_numpy(layer.sv)) and torch.equal(su, torch.from_numpy(layer.su))
    strided = torch.empty(B, 256)[:, ::2]
    strided.copy_(x)
    assert torch.equal(layer(strided), y)


def fused_call(change=None, rvq=False):
    k, m = 128, 64
    args = dict(x=torch.zeros(2, k), sv=torch.ones(k), su=torch.ones(m),
                trellis_packed=torch.zeros(32, 32, dtype=torch.int16),
                blocks_n_meta=meta_of([(0, 128)]), blocks_m_meta=meta_of([(0, 64)]), wscale=1.0,
                in_features=k, out_features=m, n_pad=k, m_pad=m)
    if rvq:
        args |= dict(trellis_packed2=torch.zeros(32, 16, dtype=torch.int16), inv_resid_scale2=0.5)
    args |= change or {}
    if rvq:
        return C.tesk_fused_linear_trellis_3inst_rvq2_cpu(**args)
    return C.tesk_fused_linear_trellis_3inst_cpu(**args)


EMPTY = torch.zeros(0, dtype=torch.int16)


@pytest.mark.parametrize("rvq,change,message", [
    (False, dict(x=torch.zeros(128)), "x must be a CPU (B, in) tensor"),
    (False, dict(x=torch.zeros(1, 2, 128)), "x must be a CPU (B, in) tensor"),
    (False, dict(n_pad=192), "trellis layers are unpadded; got n_pad 192 != in 128 or m_pad 64 != out 64"),
    (False, dict(m_pad=96), "trellis layers are unpadded; got n_pad 128 != in 128 or m_pad 96 != out 64"),
    (False, dict(sv=torch.ones(129)), "sv/su size mismatch"),
    (False, dict(su=torch.ones(32)), "sv/su size mismatch"),
    (True, dict(inv_resid_scale2=0.0),
     "trellis RVQ stage 2 is half-configured: packed2 is present but inv_resid_scale2 = 0. "
     "Refusing rather than silently decoding stage 1 only."),
    (True, dict(inv_resid_scale2=-0.0),
     "trellis RVQ stage 2 is half-configured: packed2 is present but inv_resid_scale2 = -0. "),
    (True, dict(trellis_packed2=EMPTY, inv_resid_scale2=0.5),
     "trellis RVQ stage 2 is half-configured: packed2 is absent but inv_resid_scale2 = 0.5. "),
    (True, dict(trellis_packed2=EMPTY, inv_resid_scale2=float("nan")),
     "packed2 is absent but inv_resid_scale2 = nan. "),
    (False, dict(x=torch.zeros(2, 1)), "x must have in_features = 128 columns, got 1"),
    (False, dict(blocks_n_meta=meta_of([(0, 128)]).long()),
     "blocks_n_meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}"),
    (False, dict(blocks_n_meta=meta_of([(0, 64), (64, 128)])),
     "blocks_n_meta: meta block 1 (offset 64, bs 128) must be a power-of-two block inside a row of 128 elements"),
    (False, dict(blocks_m_meta=meta_of([(0, 48)])),
     "blocks_m_meta: meta block 0 (offset 0, bs 48) must be a power-of-two block inside a row of 64 elements"),
    (False, dict(trellis_packed=torch.zeros(32, 16, dtype=torch.int16)),
     "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
    (False, dict(x=torch.zeros(9, 128), trellis_packed=torch.zeros(32, 16, dtype=torch.int16)),
     "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
    (False, dict(x=torch.zeros(9, 128), trellis_packed=torch.zeros(32, 32, dtype=torch.int32)),
     "trellis_packed must be int16"),
    (False, dict(trellis_packed=torch.zeros(32, 32, dtype=torch.int32)), "trellis_packed must be int16"),
])
def test_fused_linear_messages(rvq, change, message):
    with pytest.raises(RuntimeError) as err:
        fused_call(change, rvq)
    assert message in str(err.value)


def test_second_stage_edge_cases():
    one_stage = fused_call()
    empty = fused_call(dict(trellis_packed2=EMPTY, inv_resid_scale2=0.0), rvq=True)
    assert torch.equal(one_stage, empty)
    x = torch.ones(2, 128)
    for B in (1, 2, 9):  # matvec, matmul and panel paths
        y = fused_call(dict(x=x[:1].expand(B, 128).contiguous(), inv_resid_scale2=float("nan")), rvq=True)
        assert torch.isnan(y).all()


PATH_SCRIPT = r"""
import sys, torch, tesk
C = tesk._C_cpu
torch.manual_seed(0)
k, m = 128, 64
p = torch.randint(-2**15, 2**15, (32, 32), dtype=torch.int16)
sv, su = torch.ones(k), torch.ones(m)
meta_n = torch.tensor([[0, 128, 7, 0]], dtype=torch.int32)
meta_m = torch.tensor([[0, 64, 6, 0]], dtype=torch.int32)
W = C.tesk_decompress_trellis_3inst_cpu(p, m, k).double()
def kernel_path(x):
    xr = C.tesk_blockdiag_fht_cpu(x, meta_n)
    y = C.tesk_decode_matmul_trellis_3inst_cpu(xr, p, m, k, 0.3) if x.shape[0] > 1 else \
        C.tesk_decode_matvec_trellis_3inst_cpu(xr[0], p, m, k, 0.3).view(1, m)
    return C.tesk_blockdiag_fht_cpu(y, meta_m)
def near_dense(x, y):
    xr = C.tesk_blockdiag_fht_cpu(x, meta_n).double()
    want = C.tesk_blockdiag_fht_cpu((0.3 * xr @ W.t()).float(), meta_m).double()
    tol = 4 * k * 2.0**-23 * 0.3 * (xr.abs() @ W.abs().t()).max() * 8
    return bool(((y.double() - want).abs() <= tol).all())
out = []
for B in (1, 2, 8, 9, 16, 17, 300):
    x = torch.randn(B, k)
    try:
        y = C.tesk_fused_linear_trellis_3inst_cpu(x, sv, su, p, meta_n, meta_m, 0.3, k, m, k, m)
    except RuntimeError as e:
        out.append(f"{B}:{e}")
        continue
    if B <= 8 and torch.equal(y, kernel_path(x)):
        path = "kernel"
    else:
        path = "panel" if near_dense(x, y) else "?"
    out.append(f"{B}:{path}")
print(" ".join(out))
"""


# Batches above the ceiling (clamped at the kernels' 8 rows) multiply weight
# panels; every batch size is served whatever the variable says.
@pytest.mark.parametrize("env,paths", [
    (None, "1:kernel 2:kernel 8:kernel 9:panel 16:panel 17:panel 300:panel"),
    ("1", "1:kernel 2:panel 8:panel 9:panel 16:panel 17:panel 300:panel"),
    ("16", "1:kernel 2:kernel 8:kernel 9:panel 16:panel 17:panel 300:panel"),
    ("abc", "1:kernel 2:panel 8:panel 9:panel 16:panel 17:panel 300:panel"),
    ("", "1:kernel 2:panel 8:panel 9:panel 16:panel 17:panel 300:panel"),
    (" 8xyz", "1:kernel 2:kernel 8:kernel 9:panel 16:panel 17:panel 300:panel"),
])
def test_batch_ceiling_from_environment(env, paths):
    assert run_with_env(PATH_SCRIPT, "TESK_TRELLIS_CPU_BATCH_MAX", env).strip() == paths

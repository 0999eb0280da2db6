"""The bytesum code (code 1) through every operator.

Decoded weights are integers, so every tier reproduces the numpy model of
the code's definition (tests/reference.py) bit for bit. The vector tiers,
the 512-bit ones with and without VNNI, share one order of fused
multiply-adds per output row (two partial sums, even and odd columns), so
their products agree bit for bit; the scalar tier multiplies and adds
separately, and every tier stays within a rounding bound of float64.
"""
import functools
import re

import numpy as np
import pytest
import torch

import reference as ref
import tesk
from conftest import AVAILABLE, C, run_with_env, using
from test_linear import EPS32, Layer, meta_of, pow2_blocks
from test_moe import make_layer, make_routing, reference_moe

ops = torch.ops.tesk
BYTESUM = tesk.CODES.index("bytesum")
RS = [1, 2, 3, 4]
# One block; three segments of one row group; several row groups and blocks.
SHAPES = [(32, 256), (32, 768), (96, 512), (64, 1280)]
# The most batch rows the matmul kernels take; larger batches take panels.
BATCH_MAX = 16
WSCALE = 0.37  # not a power of two: the scaling rounds

# (tier, VNNI mode): the 512-bit tiers run both of their byte-sum paths.
CONFIGS = [("scalar", None), ("avx2", None), ("avx512", "on"), ("avx512", "off"),
           ("avx512fp16", "on"), ("avx512fp16", "off")]
VECTOR_CONFIGS = CONFIGS[1:]
HAS_VNNI = "avx512_vnni" in open("/proc/cpuinfo").read() and "avx512vbmi" in open(
    "/proc/cpuinfo").read()


def config_id(c):
    return c[0] if c[1] is None else f"{c[0]}-vnni-{c[1]}"


def available(config):
    tier, vnni = config
    return tier in AVAILABLE and (vnni != "on" or HAS_VNNI)


def require(config):
    if not available(config):
        pytest.skip(f"{config_id(config)} unavailable on this CPU/build")


class configured:
    """Runs a block on one tier and VNNI mode, restoring both."""

    def __init__(self, config):
        self.tier, self.vnni = config
        self.inner = using(self.tier)

    def __enter__(self):
        self.inner.__enter__()
        if self.vnni is not None:
            C.tesk_cpu_set_vnni(self.vnni)

    def __exit__(self, *exc):
        C.tesk_cpu_set_vnni("auto")
        return self.inner.__exit__(*exc)


@pytest.fixture(params=CONFIGS, ids=config_id)
def config(request):
    require(request.param)
    return request.param


@pytest.fixture(params=VECTOR_CONFIGS, ids=config_id)
def vector_config(request):
    require(request.param)
    return request.param


@functools.lru_cache(maxsize=None)
def case(m, k, R):
    """(seed, packed int16 tensor, activations (BATCH_MAX, k) fp32) of one shape."""
    seed = 2_000_003 * R + 1009 * m + k
    rng = np.random.default_rng(seed)
    packed = torch.from_numpy(ref.random_packed(rng, m, k, R))
    x = torch.from_numpy(rng.standard_normal((BATCH_MAX, k), dtype=np.float32))
    return seed, packed, x


@functools.lru_cache(maxsize=None)
def model(m, k, R):
    return ref.bytesum_decode_f64(case(m, k, R)[1].numpy(), m, k, R)


def decompress(packed, m, k):
    return ops.decompress(packed, m, k, True, code=BYTESUM)


def matvec(x, packed, m, k, R, wscale=WSCALE):
    """wscale * W @ x; R = 1 goes through accumulate mode onto zeros."""
    if R == 1:
        out = torch.zeros(m)
        ops.decode_matvec.out(x, packed, m, k, wscale, True, code=BYTESUM, out=out)
        return out
    return ops.decode_matvec(x, packed, m, k, wscale, code=BYTESUM)


def matmul(x, packed, m, k, R, wscale=WSCALE):
    if R == 1:
        out = torch.zeros(x.shape[0], m)
        ops.decode_matmul.out(x, packed, m, k, wscale, True, code=BYTESUM, out=out)
        return out
    return ops.decode_matmul(x, packed, m, k, wscale, code=BYTESUM)


def bits(y):
    return y.numpy().view(np.uint32)


def assert_identical(got, expected, what):
    pos = ref.first_difference(got, expected)
    assert pos is None, f"{what}: first difference at {pos}: got {got[pos]!r}, expected {expected[pos]!r}"


def test_codes_are_named_by_their_numbers():
    assert tesk.CODES == ("3inst", "bytesum")


# ---- the code and its layout ------------------------------------------------

def value(s):
    """value(s) straight from the definition, in Python integers."""
    x = (34038481 * s + 76625530) % 2**32
    return sum((x >> (8 * i)) & 0xFF for i in range(4)) - 510


def one_bit_matrix(m, k, R, g, c, j, i, bit):
    """Packed words whose only set bit is bit `bit` of dword j of row 16g+i's
    stream in segment c (block (g, c), word 16j + i), as little-endian uint32."""
    words = np.zeros((m // 16) * (k // 16) * 8 * R, dtype=np.uint32)
    words[128 * R * (g * (k // 256) + c) + 16 * j + i] = np.uint32(1 << bit)
    return torch.from_numpy(words.view(np.int16).reshape(-1, 16 * R).copy())


def one_bit_states(m, k, R, g, c, j, i, bit):
    """The states of one_bit_matrix from the definition: stream bit b =
    32j + 31 - bit is bit 15 - (b - R t) mod 256R of every window t holding it."""
    states = np.zeros((m, k), dtype=np.int64)
    b = 32 * j + 31 - bit
    for t in range(256):
        pos = (b - R * t) % (256 * R)
        if pos < 16:
            states[16 * g + i, 256 * c + t] = 1 << (15 - pos)
    return states


# m, k, R, block (g, c), dword j, lane i, bit: the worked example (R = 2,
# word 0 = 0x80000000: state 0x8000 at t = 0 and, through the wrap,
# 0x0002 ... 0x2000 at t = 249 .. 255); later row groups, segments, dwords,
# lanes and bits, with and without the wrap.
ONE_BIT_CASES = [
    (32, 256, 2, 0, 0, 0, 0, 31),
    (64, 512, 2, 1, 1, 3, 5, 31),
    (96, 768, 3, 2, 2, 23, 15, 0),
    (32, 512, 1, 1, 1, 7, 9, 4),
    (64, 256, 4, 3, 0, 17, 12, 19),
    (32, 256, 4, 0, 0, 31, 3, 13),
]


def test_worked_example():
    states = one_bit_states(32, 256, 2, 0, 0, 0, 0, 31)
    assert states[0, 0] == 0x8000
    assert list(states[0, 249:]) == [0x0002, 0x0008, 0x0020, 0x0080, 0x0200, 0x0800, 0x2000]
    assert np.count_nonzero(states) == 8


@pytest.mark.parametrize("m,k,R,g,c,j,i,bit", ONE_BIT_CASES)
def test_one_bit_lands_where_the_layout_says(config, m, k, R, g, c, j, i, bit):
    packed = one_bit_matrix(m, k, R, g, c, j, i, bit)
    states = one_bit_states(m, k, R, g, c, j, i, bit)
    assert np.array_equal(ref.bytesum_states(packed.numpy(), m, k, R), states)
    want = np.vectorize(value)(states)
    with configured(config):
        got = decompress(packed, m, k).double().numpy()
    pos = ref.first_difference(got, want)
    assert pos is None, f"{config_id(config)}: first difference at {pos}: {got[pos]} vs {want[pos]}"


def test_model_values_from_the_definition():
    s = np.arange(65536)
    v = ref.bytesum_value(s)
    assert [int(a) for a in v[[0, 1, 0x8000, 0xFFFF, 12345]]] == [
        value(t) for t in (0, 1, 0x8000, 0xFFFF, 12345)]
    assert v.min() >= -510 and v.max() <= 510


@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_decompress_matches_model(config, m, k, R):
    seed, packed, _ = case(m, k, R)
    with configured(config):
        W = decompress(packed, m, k)
    assert W.dtype == torch.float16 and W.shape == (m, k)
    got = W.double().numpy()
    pos = ref.first_difference(got, model(m, k, R))
    assert pos is None, (f"seed={seed} shape=({m}, {k}) R={R} {config_id(config)}: first "
                         f"difference at {pos}: {got[pos]} vs {model(m, k, R)[pos]}")


# ---- products ---------------------------------------------------------------

@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_unit_activations_pick_weights_exactly(config, m, k, R):
    # With x the unit vector of column c every other product is a zero, so y
    # is exactly fl(wscale * W[:, c]) in any summation order: a weight met
    # with the wrong activation or summed into the wrong row shows. Columns:
    # both parities, both ends of a round of 32 and of a segment, the last.
    seed, packed, _ = case(m, k, R)
    cols = [0, 1, 31, 32, 255, 256 % k, k - 2, k - 1]
    x = torch.zeros(len(cols), k)
    for b, c in enumerate(cols):
        x[b, c] = 1.0
    expected = (model(m, k, R)[:, cols].T.astype(np.float32) * np.float32(WSCALE))
    with configured(config):
        got = matmul(x, packed, m, k, R).numpy()
    pos = ref.first_difference(got, expected)
    assert pos is None, (f"seed={seed} shape=({m}, {k}) R={R} {config_id(config)}: unit column "
                         f"{cols[pos[0]]}, row {pos[1]}: got {got[pos]!r}, expected {expected[pos]!r}")


@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_products_within_rounding_bound_of_float64(config, m, k, R):
    # A row is two chains of k/2 steps joined by one addition and scaled
    # once: n = k/2 + 2 roundings on any term's path with fused
    # multiply-adds, k + 2 with the scalar tier's multiply and add. The
    # classic bound: |y - exact| <= gamma_n |wscale| sum |w| |x|.
    seed, packed, x = case(m, k, R)
    W = model(m, k, R)
    x64 = x.double().numpy()
    exact = WSCALE * (x64 @ W.T)
    n = (k + 2) if config[0] == "scalar" else (k // 2 + 2)
    u = 2.0 ** -24
    bound = (n * u / (1 - n * u)) * WSCALE * (np.abs(x64) @ np.abs(W).T)
    with configured(config):
        results = {f"matmul B={B}": (matmul(x[:B].contiguous(), packed, m, k, R), slice(0, B))
                   for B in range(1, BATCH_MAX + 1)}
        results["matvec"] = (torch.stack([matvec(x[b], packed, m, k, R) for b in range(3)]),
                             slice(0, 3))
    for op, (got, rows) in results.items():
        err = np.abs(got.double().numpy() - exact[rows])
        bad = np.argwhere(err > bound[rows])
        pos = tuple(int(i) for i in bad[0]) if bad.size else None
        assert pos is None, (f"{op} seed={seed} shape=({m}, {k}) R={R} {config_id(config)}: "
                             f"(batch, row) {pos}: error {err[pos]}, bound {bound[rows][pos]}")


@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_matmul_rows_equal_matvec(config, m, k, R):
    seed, packed, x = case(m, k, R)
    with configured(config):
        # Every batch size: each has a kernel (or a split into parts) of its own.
        Y = {B: matmul(x[:B].contiguous(), packed, m, k, R) for B in range(1, BATCH_MAX + 1)}
        rows = [matvec(x[b], packed, m, k, R) for b in range(BATCH_MAX)]
    for B, y in Y.items():
        for b in range(B):
            assert_identical(bits(y[b]), bits(rows[b]), f"seed={seed} shape=({m}, {k}) R={R} "
                             f"{config_id(config)}: matmul B={B} row {b} vs matvec")


@pytest.mark.parametrize("R", RS)
@pytest.mark.parametrize("m,k", SHAPES)
def test_vector_tiers_give_identical_products(m, k, R):
    configs = [c for c in VECTOR_CONFIGS if available(c)]
    if len(configs) < 2:
        pytest.skip(f"needs two vector paths, this CPU/build has: {configs}")
    seed, packed, x = case(m, k, R)
    # One group of rows, two, and the batch split into parts.
    ops_ = {"matvec": lambda: matvec(x[0], packed, m, k, R)}
    ops_.update({f"matmul B={B}": functools.partial(matmul, x[:B].contiguous(), packed, m, k, R)
                 for B in (5, 9, BATCH_MAX)})
    results = {}
    for c in configs:
        with configured(c):
            results[c] = {op: bits(fn()) for op, fn in ops_.items()}
    first = configs[0]
    for c in configs[1:]:
        for op in ops_:
            assert_identical(results[c][op], results[first][op],
                             f"seed={seed} shape=({m}, {k}) R={R}: {op} {config_id(c)} vs "
                             f"{config_id(first)}")


@pytest.mark.parametrize("op", ["matvec", "matmul"])
def test_accumulate_adds_to_out(config, op):
    m, k, R = 96, 512, 3
    seed, packed, x = case(m, k, R)
    x = x[0] if op == "matvec" else x[:3].contiguous()
    shape = (m,) if op == "matvec" else (3, m)
    fn = getattr(ops, f"decode_{op}")
    y0 = torch.from_numpy(np.random.default_rng(seed).standard_normal(shape, dtype=np.float32))
    out = y0.clone()
    with configured(config):
        plain = fn(x, packed, m, k, WSCALE, code=BYTESUM)
        fn.out(x, packed, m, k, WSCALE, True, code=BYTESUM, out=out)
    assert_identical(bits(out), bits(y0 + plain), f"{op} {config_id(config)}: accum vs out + plain")


@pytest.mark.parametrize("op", ["matvec", "matmul"])
@pytest.mark.parametrize("m,k", [(32, 256), (96, 512), (256, 768)])
def test_two_threads_write_every_row_once(config, m, k, op):
    # One block for two threads, three blocks, several per thread: NaN shows
    # a row left unwritten, accumulating shows one written twice.
    R = 2
    seed, packed, x = case(m, k, R)
    x = x[0] if op == "matvec" else x[:3].contiguous()
    shape = (m,) if op == "matvec" else (3, m)
    fn = getattr(ops, f"decode_{op}").out
    y0 = torch.from_numpy(np.random.default_rng(seed).standard_normal(shape, dtype=np.float32))
    results = {}
    with configured(config):
        for threads in (1, 2):
            torch.set_num_threads(threads)
            plain = torch.full(shape, float("nan"))
            fn(x, packed, m, k, WSCALE, code=BYTESUM, out=plain)
            summed = y0.clone()
            fn(x, packed, m, k, WSCALE, True, code=BYTESUM, out=summed)
            results[threads] = (plain, summed)
    for threads, (plain, summed) in results.items():
        assert not torch.isnan(plain).any(), f"{op} {threads} threads left a row unwritten"
        assert_identical(bits(summed), bits(y0 + plain), f"{op} accum, {threads} threads")
    for i in range(2):
        assert_identical(bits(results[2][i]), bits(results[1][i]), f"{op}: two threads vs one")


# ---- the fused layer and the large-batch path -------------------------------

class BytesumLayer(Layer):
    """test_linear's random layer, its packed words read as bytesum."""

    def __init__(self, seed, m, k, R1, R2=None, **blocks):
        super().__init__(seed, m, k, R1, R2, **blocks)
        self.W = ref.bytesum_decode_f64(self.p1, m, k, R1)
        if R2 is not None:
            self.W = self.W + self.inv_rs2 * ref.bytesum_decode_f64(self.p2, m, k, R2)

    def __call__(self, x):
        p2 = None if self.p2 is None else torch.from_numpy(self.p2)
        return ops.fused_linear(x, torch.from_numpy(self.sv), torch.from_numpy(self.su),
                                torch.from_numpy(self.p1), meta_of(self.bn), meta_of(self.bm),
                                self.wscale, packed2=p2, inv_resid_scale2=self.inv_rs2,
                                code=BYTESUM)


# B = 1 to 16 take the decode kernels (9 to 16 the batch in parts); 17 and
# above the panels of decoded weights (at 33 with the input transform in the
# panels, at 300 in the whole matrix too).
@pytest.mark.parametrize("B", [1, 5, 8, 9, 12, 16, 17, 33, 300])
@pytest.mark.parametrize("stages", [(2, None), (3, 1), (4, 2)])
def test_fused_linear_matches_layer_formula(config, B, stages):
    layer = BytesumLayer(B + stages[0], 96, 512, *stages)
    x = torch.from_numpy(np.random.default_rng(B).standard_normal((B, 512))).float()
    with configured(config):
        y = layer(x)
    assert y.dtype == torch.float32 and y.shape == (B, 96)
    want, xr = layer.reference(x.double().numpy())
    err = np.abs(y.numpy() - want).max()
    assert err <= layer.tolerance(xr), f"seed {layer.seed} B {B} {config_id(config)}: error {err}"


# 9 row blocks: shares of 5 and 4 on two threads, 3 each on three.
@pytest.mark.parametrize("B", [9, 12, 16])
def test_batch_in_parts_identical_over_threads(config, B):
    layer = BytesumLayer(7, 288, 768, 3, 1)
    x = torch.from_numpy(np.random.default_rng(B).standard_normal((B, 768))).float()
    results = {}
    with configured(config):
        for threads in (1, 2, 3):
            torch.set_num_threads(threads)
            results[threads] = layer(x)
    for threads in (2, 3):
        assert_identical(bits(results[threads]), bits(results[1]),
                         f"B {B} {config_id(config)}: {threads} threads vs one")


# Which path a fused layer takes at each batch: "kernel" when it equals the
# layer through decode_matmul bit for bit.
PATH_SCRIPT = r"""
import torch, tesk
ops = torch.ops.tesk
code = tesk.CODES.index("bytesum")
torch.manual_seed(0)
m, k = 64, 256
p = torch.randint(-2**15, 2**15, ((m // 16) * (k // 16), 32), dtype=torch.int16)
meta_n = torch.tensor([[0, 256, 8, 0]], dtype=torch.int32)
meta_m = torch.tensor([[0, 64, 6, 0]], dtype=torch.int32)
out = []
for B in (8, 12, 16, 17):
    x = torch.randn(B, k)
    y = ops.fused_linear(x, torch.ones(k), torch.ones(m), p, meta_n, meta_m, 0.3, code=code)
    kernel = B <= 16 and torch.equal(y, ops.blockdiag_fht(ops.decode_matmul(
        ops.blockdiag_fht(x, meta_n), p, m, k, 0.3, code=code), meta_m))
    out.append(f"{B}:{'kernel' if kernel else 'panel'}")
print(" ".join(out))
"""


# The configured ceiling only lowers the code's limit of 16 rows.
@pytest.mark.parametrize("env,paths", [
    (None, "8:kernel 12:kernel 16:kernel 17:panel"),
    ("8", "8:kernel 12:panel 16:panel 17:panel"),
    ("12", "8:kernel 12:kernel 16:panel 17:panel"),
    ("40", "8:kernel 12:kernel 16:kernel 17:panel"),
])
def test_batch_ceiling_from_environment(env, paths):
    assert run_with_env(PATH_SCRIPT, "TESK_TRELLIS_CPU_BATCH_MAX", env).strip() == paths


@pytest.mark.parametrize("gemm", ["tesk", "blas", "bf16"])
@pytest.mark.parametrize("B", [17, 40, 300, 512])
def test_large_batches_identical_on_every_tier_and_thread_count(B, gemm):
    """Either fp32 GEMM, or bf16 activations on bf16 panels (this library's
    bf16 GEMM): the same bits on 1, 2, 3 and 8 threads and every tier."""
    if gemm == "tesk" and "avx2" not in AVAILABLE:
        pytest.skip("the tesk GEMM needs AVX2 and FMA")
    if gemm == "bf16" and "avx512_bf16" not in open("/proc/cpuinfo").read().split():
        pytest.skip("the bf16 GEMM of its own needs AVX512-BF16")
    layer = BytesumLayer(7, 288, 768, 3, 1)
    x = torch.from_numpy(np.random.default_rng(B).standard_normal((B, 768))).float()
    if gemm == "bf16":
        x = x.bfloat16()
    results = {}
    C.tesk_cpu_set_fp32_gemm("auto" if gemm == "bf16" else gemm)
    C.tesk_cpu_set_bf16_panels("on")
    try:
        for threads in (1, 2, 3, 8):
            torch.set_num_threads(threads)
            for c in CONFIGS:
                if available(c):
                    with configured(c):
                        results[config_id(c), threads] = layer(x).float()
    finally:
        C.tesk_cpu_set_fp32_gemm("auto")
        C.tesk_cpu_set_bf16_panels("auto")
    (first, y0), *rest = results.items()
    for key, y in rest:
        pos = ref.first_difference(y0.numpy(), y.numpy())
        assert pos is None, f"B {B} {gemm}: {first} and {key} differ first at {pos}"
    want, xr = layer.reference(x.double().numpy())
    err = np.abs(y0.numpy() - want).max()
    tol = 0.02 * np.abs(want).max() if gemm == "bf16" else layer.tolerance(xr)
    assert err <= tol, f"B {B} {gemm}: error {err}"


@pytest.mark.parametrize("B", [9, 64])
def test_bf16_panels(B):
    # bf16 panels round each weight (up to 9 significant bits) and each
    # activation to bf16: a relative error of 2^-8 on each, summed.
    layer = BytesumLayer(11, 96, 512, 2, 1)
    x = torch.from_numpy(np.random.default_rng(B).standard_normal((B, 512))).to(torch.bfloat16)
    C.tesk_cpu_set_bf16_panels("on")
    try:
        y = layer(x)
    finally:
        C.tesk_cpu_set_bf16_panels("auto")
    assert y.dtype == torch.bfloat16
    want, xr = layer.reference(x.double().numpy())
    worst = (np.abs(layer.W) @ np.abs(xr).T).max()
    tol = 4 * 2.0 ** -8 * layer.wscale * worst * np.sqrt(32)
    err = np.abs(y.double().numpy() - want).max()
    assert err <= tol, f"B {B}: error {err}, tolerance {tol}"


def test_fused_linear_backward_decodes_with_the_code():
    layer = BytesumLayer(13, 64, 256, 2)
    x = torch.randn(3, 256, dtype=torch.float64).float().requires_grad_()
    layer(x).sum().backward()
    # d(sum y)/dx = sv * T_n(wscale * W^T T_m(su)), in float64.
    g = ref.blockdiag_ref(layer.su[None, :].astype(np.float64), layer.bm)
    want = ref.blockdiag_ref(layer.wscale * g @ layer.W, layer.bn) * layer.sv
    err = np.abs(x.grad.double().numpy() - want).max()
    assert err <= 256 * EPS32 * layer.wscale * np.abs(layer.W).sum(0).max(), err


# ---- the mixture-of-experts operator ----------------------------------------

def moe(layer, x, ids, wts, activation):
    L = layer
    return ops.fused_moe(x, ids, wts, L["w13_trellis_packed"], L["w13_SU"], L["w13_SV"],
                         L["w13_Wscale"], L["w2_trellis_packed"], L["w2_SU"], L["w2_SV"],
                         L["w2_Wscale"], L["blocks_n_w13_meta"], L["blocks_m_w13_meta"],
                         L["blocks_n_w2_meta"], L["blocks_m_w2_meta"], L["hidden_size"],
                         L["intermediate_size"], activation, code=BYTESUM)


# seed, E, hidden, inter, top_k, T (5 tokens: experts of a few rows; 20 over
# 3 experts: more than 8 rows each, the batch in parts; 20 over 2: 20 rows,
# the panels), R13, R2, activation
MOE_CASES = [(1, 3, 256, 256, 2, 5, 2, 3, 0), (2, 3, 512, 256, 2, 20, 4, 2, 1),
             (4, 2, 256, 256, 2, 20, 3, 2, 2)]


@pytest.mark.parametrize("case", MOE_CASES, ids=lambda c: "seed%d-E%d-h%d-i%d-k%d-T%d-R%d/%d-act%d" % c)
def test_moe_matches_reference(config, case):
    seed, E, hidden, inter, top_k, T, R13, R2, activation = case
    layer = make_layer(seed, E, hidden, inter, R13, R2)
    x, ids, wts = make_routing(seed, T, hidden, top_k, E)
    with configured(config):
        got = moe(layer, x, ids, wts, activation)
    want, tol = reference_moe(layer, x, ids, wts, activation, decode=ref.bytesum_decode_f64)
    bad = ~(np.abs(got.double().numpy() - want) <= tol)
    pos = tuple(int(i) for i in np.argwhere(bad)[0]) if bad.any() else None
    assert pos is None, f"{config_id(config)}: first difference at {pos}"


def test_moe_one_and_two_threads_identical():
    layer = make_layer(3, 4, 256, 256, 3, 2)
    x, ids, wts = make_routing(3, 12, 256, 2, 4)
    results = []
    for threads in (1, 2):
        torch.set_num_threads(threads)
        results.append(moe(layer, x, ids, wts, 2))
    assert_identical(results[1].numpy(), results[0].numpy(), "MoE two threads vs one")


# ---- messages ---------------------------------------------------------------

def refused(call, message):
    with pytest.raises(RuntimeError) as err:
        call()
    assert str(err.value) == message


def calls(code, m=32, k=256):
    """Each operator once on an m x k matrix of the code."""
    p = torch.zeros((m // 16) * (k // 16), 32, dtype=torch.int16)
    x = torch.zeros(k)
    layer = make_layer(0, 2, 256, 256)
    xm, ids, wts = make_routing(0, 3, 256, 1, 2)
    moe_args = [xm, ids, wts] + [layer[n] for n in (
        "w13_trellis_packed", "w13_SU", "w13_SV", "w13_Wscale", "w2_trellis_packed", "w2_SU",
        "w2_SV", "w2_Wscale", "blocks_n_w13_meta", "blocks_m_w13_meta", "blocks_n_w2_meta",
        "blocks_m_w2_meta", "hidden_size", "intermediate_size")]
    return {
        "decompress": lambda: ops.decompress(p, m, k, code=code),
        "decode_matvec": lambda: ops.decode_matvec(x, p, m, k, code=code),
        "decode_matvec.out": lambda: ops.decode_matvec.out(x, p, m, k, code=code,
                                                           out=torch.zeros(m)),
        "decode_matmul": lambda: ops.decode_matmul(x[None], p, m, k, code=code),
        "decode_matmul.out": lambda: ops.decode_matmul.out(x[None], p, m, k, code=code,
                                                           out=torch.zeros(1, m)),
        "fused_linear": lambda: ops.fused_linear(
            x[None], torch.ones(k), torch.ones(m), p, meta_of(pow2_blocks(k, 256)),
            meta_of(pow2_blocks(m, 32)), 1.0, code=code),
        "fused_moe": lambda: ops.fused_moe(*moe_args, code=code),
    }


@pytest.mark.parametrize("code", [-1, 2, 1 << 40])
@pytest.mark.parametrize("op", list(calls(0)))
def test_bad_code_refused(op, code):
    refused(calls(code)[op], f"code must be 0 (3inst) or 1 (bytesum), got {code}")


@pytest.mark.parametrize("m,k", [(32, 320), (48, 256), (32, 64), (0, 256)])
@pytest.mark.parametrize("op", [o for o in calls(0) if o != "fused_moe"])
def test_shapes_the_code_cannot_take(op, m, k):
    refused(calls(BYTESUM, m, k)[op], "m must be a positive multiple of 32 and k a positive "
            f"multiple of 256 for code bytesum, got m={m}, k={k}")


def test_moe_shape_the_code_cannot_take():
    layer = make_layer(0, 2, 128, 256)
    x, ids, wts = make_routing(0, 3, 128, 1, 2)
    refused(lambda: moe(layer, x, ids, wts, 0), "m must be a positive multiple of 32 and k a "
            "positive multiple of 256 for code bytesum, got m=512, k=128")


# The code's own limit: 3inst's kernels take 8 rows, bytesum's 16; a batch
# of the limit runs, one more row is refused (the fused layer sends it to
# the panels).
@pytest.mark.parametrize("code,limit", [(0, 8), (BYTESUM, BATCH_MAX)])
def test_matmul_batch_limit(code, limit):
    m, k = 32, 256
    p = torch.zeros((m // 16) * (k // 16), 32, dtype=torch.int16)
    assert ops.decode_matmul(torch.zeros(limit, k), p, m, k, code=code).shape == (limit, m)
    refused(lambda: ops.decode_matmul(torch.zeros(limit + 1, k), p, m, k, code=code),
            f"fused CPU GEMM handles B <= {limit} (got {limit + 1}); larger batches take the "
            "dense-transient path")


def test_three_inst_shapes_and_message_unchanged():
    # k = 320 is a 3inst shape; k = 96 is none.
    assert C.tesk_trellis_cpu_kernel_supported(32, 320)
    ops.decode_matvec(torch.zeros(320), torch.zeros(40, 32, dtype=torch.int16), 32, 320)
    refused(lambda: ops.decode_matvec(torch.zeros(96), torch.zeros(12, 32, dtype=torch.int16),
                                      32, 96),
            "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (32, 96)")


def test_vnni_modes():
    with pytest.raises(RuntimeError, match=re.escape("unknown VNNI mode: fast (want auto|on|off)")):
        C.tesk_cpu_set_vnni("fast")
    C.tesk_cpu_set_vnni("off")
    assert not C.tesk_cpu_vnni()
    try:
        if HAS_VNNI:
            C.tesk_cpu_set_vnni("on")
            assert C.tesk_cpu_vnni()
        else:
            with pytest.raises(RuntimeError,
                               match="VNNI byte sums need AVX512-VNNI and AVX512-VBMI"):
                C.tesk_cpu_set_vnni("on")
    finally:
        C.tesk_cpu_set_vnni("auto")
    assert C.tesk_cpu_vnni() == HAS_VNNI


# ---- fake kernels and autograd ----------------------------------------------

def _opcheck_cases():
    rng = np.random.default_rng(17)
    m, k = 64, 512
    p = torch.from_numpy(ref.random_packed(rng, m, k, 3))
    x = torch.randn(k)
    kw = {"code": BYTESUM}
    layer = make_layer(5, E=2, hidden=256, inter=256)
    xm, ids, wts = make_routing(5, T=4, hidden=256, top_k=2, E=2)
    return [
        ("decompress", ops.decompress.default, (p, m, k), kw),
        ("decode_matvec", ops.decode_matvec.default, (x, p, m, k, 0.5), kw),
        ("decode_matvec.out", ops.decode_matvec.out, (x, p, m, k, 0.5),
         {"accum": True, "out": torch.randn(m), **kw}),
        ("decode_matmul", ops.decode_matmul.default, (torch.randn(3, k), p, m, k), kw),
        ("decode_matmul.out", ops.decode_matmul.out, (torch.randn(3, k), p, m, k, 2.0),
         {"out": torch.empty(3, m), **kw}),
        ("fused_linear", ops.fused_linear.default,
         (torch.randn(2, k, requires_grad=True), torch.ones(k), -torch.ones(m), p,
          meta_of([(0, 256), (256, 256)]), meta_of([(0, 64)]), 0.1), kw),
        ("fused_moe", ops.fused_moe.default, (xm, ids, wts) + tuple(layer[n] for n in (
            "w13_trellis_packed", "w13_SU", "w13_SV", "w13_Wscale", "w2_trellis_packed", "w2_SU",
            "w2_SV", "w2_Wscale", "blocks_n_w13_meta", "blocks_m_w13_meta", "blocks_n_w2_meta",
            "blocks_m_w2_meta", "hidden_size", "intermediate_size")), kw),
    ]


OPCHECK_CASES = _opcheck_cases()


@pytest.mark.heavy
@pytest.mark.parametrize("name,op,args,kwargs", OPCHECK_CASES, ids=[c[0] for c in OPCHECK_CASES])
def test_opcheck(name, op, args, kwargs):
    torch.library.opcheck(op, args, kwargs)

"""Large batches: the fused linear layer above the decode kernels' 8 rows
multiplies panels of decoded weights (fp32, or bf16 for bf16 activations)."""
import numpy as np
import pytest
import torch

import reference as ref
from conftest import AVAILABLE, C, using
from test_linear import Layer, meta_of

EPS32 = float(np.finfo(np.float32).eps)
U_BF16 = 2.0 ** -9  # unit roundoff of bfloat16 (8 significant bits)
ops = torch.ops.tesk
CPU_FLAGS = open("/proc/cpuinfo").read().split()
# The two GEMMs of fp32 panels and whole matrices: this library's (AVX2 and
# FMA) and the tensor library's BLAS.
GEMMS = [pytest.param("tesk", marks=pytest.mark.skipif(
             not {"avx2", "fma"} <= set(CPU_FLAGS), reason="the tesk GEMM needs AVX2 and FMA")),
         "blas"]


@pytest.fixture(params=GEMMS)
def fp32_gemm(request):
    """Each GEMM in turn for one test (auto again afterwards)."""
    C.tesk_cpu_set_fp32_gemm(request.param)
    yield request.param
    C.tesk_cpu_set_fp32_gemm("auto")


def rows(seed, B, k, dtype=torch.float32):
    return torch.from_numpy(np.random.default_rng(seed).standard_normal((B, k))).to(dtype)


def assert_same_everywhere_and_close(layer, x, what):
    """The layer's result on x is the same bits on 1, 2, 3 and 8 threads and
    every tier, and within the fp32 tolerance of the float64 formula."""
    results = {}
    for threads in (1, 2, 3, 8):
        torch.set_num_threads(threads)
        for tier in AVAILABLE:
            with using(tier):
                results[tier, threads] = layer(x)
    (first, y0), *rest = results.items()
    for key, y in rest:
        pos = ref.first_difference(y0.numpy(), y.numpy())
        assert pos is None, f"{what}: {first} and {key} differ first at {pos}"
    want, xr = layer.reference(x.double().numpy())
    err = np.abs(y0.numpy() - want).max()
    assert err <= layer.tolerance(xr), f"{what}: error {err}"


# seed, m, k, stage bits: several panels, a partial 2048-column stretch (k =
# 2112), a block count no panel height divides, and a one-bit second stage.
SHAPES = [(1, 96, 192, (2, None)), (2, 320, 2112, (3, 1)), (3, 224, 128, (4, 2))]


@pytest.mark.parametrize("B", [9, 12, 16, 17, 33, 512])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "seed%d-%dx%d-R%s/%s" % (*s[:3], *s[3]))
def test_large_batches_match_the_layer_formula(B, shape, fp32_gemm):
    seed, m, k, stages = shape
    layer = Layer(seed, m, k, *stages)
    x = rows(seed + B, B, k)
    y = layer(x)
    assert y.dtype == torch.float32 and y.shape == (B, m) and y.is_contiguous()
    want, xr = layer.reference(x.double().numpy())
    err = np.abs(y.numpy() - want).max()
    assert err <= layer.tolerance(xr), f"seed {seed} {m}x{k} B {B}: error {err}"


@pytest.mark.parametrize("B,k", [(9, 2112), (64, 2112), (300, 2112), (600, 2112), (300, 256)])
def test_large_batches_identical_on_every_tier_and_thread_count(B, k, fp32_gemm):
    """The panels decode bit-identical fp32 weights on every tier (at B = 64
    a panel is three of the nine blocks by all 2112 columns; at B = 300 the
    panels take the input transform, a slice of 2048 columns and one of 64;
    at B = 600 the whole matrix takes the input transform and the rows of
    the result the output transform; with 256 columns the whole matrix
    takes both transforms, its GEMM split into chunks of rows, and on eight
    threads into parts of columns too; eight threads also cut the panels
    into fewer row blocks), and every panel or chunk product runs on one
    thread, so neither the tier nor the thread count changes a bit."""
    assert_same_everywhere_and_close(Layer(5, 288, k, 3, 1), rows(5, B, k), f"B {B}")


@pytest.mark.parametrize("stages", [(2, None), (3, 1)], ids=["one-stage", "two-stage"])
@pytest.mark.parametrize("B", [9, 12, 16, 17, 33, 512])
def test_panels_identical_over_threads_tiers_and_panel_shapes(B, stages, fp32_gemm):
    """512 x 2112 weights (over the whole-matrix budget, so always panels).
    This library's GEMM cuts the rows into tiles of nearly equal height (9
    and 12: one tile, 16: two of 8, 17: 8 and 9, 33: three of 11, 512: 37 of
    13 or 14) and the
    depth into slices of 1024 (2112 leaves one of 64); its panels follow the
    thread count (eight row blocks by 1024 columns on one thread where a
    core has 2 MiB of L2, by 512 where it has 1 MiB; one block by all 2112
    on three) and the threads claim them in any order; the
    512-bit tiers run its AVX-512 kernel, the others its AVX2 kernel. At
    B = 512 the panels also take the input transform. None of it may change
    a bit, for either GEMM."""
    assert_same_everywhere_and_close(Layer(40 + B, 512, 2112, *stages), rows(40 + B, B, 2112),
                                     f"B {B} stages {stages}")


@pytest.mark.parametrize("m_block", [16, 32, 256])
def test_whole_matrix_takes_both_transforms_and_the_bias(m_block, fp32_gemm):
    """With 600 rows through 256 x 128 weights both transforms and the bias
    go into the whole decoded matrix. For this library's GEMM the output
    transform runs on stripes of 32 outputs: blocks of 256 cross eight
    stripes, blocks of 32 stay inside one, blocks of 16 (which no stripe
    holds whole) keep the BLAS's layout. Each gives the formula plus the
    bias, the same on every tier and thread count."""
    layer = Layer(90 + m_block, 256, 128, 3, 1, m_block=m_block)
    x = rows(90, 600, 128)
    bias = torch.from_numpy(np.random.default_rng(m_block).standard_normal(256)).float()
    args = (torch.from_numpy(layer.sv), torch.from_numpy(layer.su),
            torch.from_numpy(layer.p1), meta_of(layer.bn), meta_of(layer.bm), layer.wscale)
    kwargs = dict(packed2=torch.from_numpy(layer.p2), inv_resid_scale2=layer.inv_rs2, bias=bias)
    results = {}
    for threads in (1, 3):
        torch.set_num_threads(threads)
        for tier in AVAILABLE:
            with using(tier):
                results[tier, threads] = ops.fused_linear(x, *args, **kwargs)
    (first, y0), *rest = results.items()
    for key, y in rest:
        pos = ref.first_difference(y0.numpy(), y.numpy())
        assert pos is None, f"blocks of {m_block}: {first} and {key} differ first at {pos}"
    want, xr = layer.reference(x.double().numpy())
    err = np.abs(y0.numpy() - bias.numpy() - want).max()
    assert err <= layer.tolerance(xr), f"blocks of {m_block}: error {err}"


def test_fp32_gemm_modes():
    fast = {"avx2", "fma"} <= set(CPU_FLAGS)
    try:
        assert C.tesk_cpu_fp32_gemm() == ("tesk" if fast else "blas")  # auto
        for mode in ("blas", "tesk", "auto"):
            if mode == "tesk" and not {"avx2", "fma"} <= set(CPU_FLAGS):
                with pytest.raises(RuntimeError, match=r"^the tesk GEMM needs AVX2 and FMA$"):
                    C.tesk_cpu_set_fp32_gemm(mode)
                continue
            C.tesk_cpu_set_fp32_gemm(mode)
            assert C.tesk_cpu_fp32_gemm() == {"auto": "tesk" if fast else "blas"}.get(mode, mode)
        with pytest.raises(RuntimeError,
                           match=r"^unknown fp32 GEMM: mkl \(want auto\|tesk\|blas\)$"):
            C.tesk_cpu_set_fp32_gemm("mkl")
    finally:
        C.tesk_cpu_set_fp32_gemm("auto")


@pytest.mark.parametrize("B", [16, 300])
@pytest.mark.parametrize("blocks_n", [
    [(0, 64), (64, 64), (128, 64)],  # tiling: at B = 300 the panels transform
    [(64, 64), (0, 64)],  # not in offset order, the rows transform
    [(0, 64), (128, 64)],  # a gap: the rows transform
])
def test_input_transform_in_rows_or_panels(B, blocks_n):
    """Whether the input transform goes into x or into the decoded panels,
    the layer computes its formula (blocks that do not tile the inputs in
    order, whose transforms may not commute, always go into x)."""
    layer = Layer(70 + B, 96, 192, 3, 2)
    layer.bn = blocks_n
    x = rows(70 + B, B, 192)
    want, xr = layer.reference(x.double().numpy())
    err = np.abs(layer(x).numpy() - want).max()
    assert err <= layer.tolerance(xr), f"B {B} blocks {blocks_n}: error {err}"


@pytest.fixture
def bf16_panels():
    """Set the bf16 panel mode for one test (auto again afterwards)."""
    yield C.tesk_cpu_set_bf16_panels
    C.tesk_cpu_set_bf16_panels("auto")


@pytest.mark.parametrize("B", [9, 64])
@pytest.mark.parametrize("stages", [(2, None), (3, 1)])
def test_bf16_activations_stay_within_the_bf16_bound(B, stages, bf16_panels):
    """bf16 rounds the transformed activations and the panel weights (2^-9
    relative each) and the GEMM result (2^-9), then the output (2^-9); the
    products accumulate in fp32. Per output the difference from the fp32 path
    is at most u |y| + sqrt(bs) * wscale * max over rows of ((2u + u^2 + 2k
    eps32) (|W| |xr|) + u |z|), z = W xr, the output transform (blocks of bs)
    spreading one row's error over at most sqrt(bs) times its size. (Forced
    on: by default only CPUs with native bf16 products take this path.)"""
    bf16_panels("on")
    m, k = 128, 256
    layer = Layer(60 + B, m, k, *stages)
    x = rows(60 + B, B, k, torch.bfloat16)
    kwargs = {}
    if layer.p2 is not None:
        kwargs = dict(packed2=torch.from_numpy(layer.p2), inv_resid_scale2=layer.inv_rs2)
    args = (torch.from_numpy(layer.sv), torch.from_numpy(layer.su),
            torch.from_numpy(layer.p1), meta_of(layer.bn), meta_of(layer.bm), layer.wscale)
    y16 = ops.fused_linear(x, *args, **kwargs)
    y32 = ops.fused_linear(x.float(), *args, **kwargs)
    assert y16.dtype == torch.bfloat16 and y16.shape == (B, m)
    _, xr = layer.reference(x.double().numpy())
    z = xr @ layer.W.T
    mag = np.abs(xr) @ np.abs(layer.W).T
    u = U_BF16
    row_err = ((2 * u + u * u + 2 * k * EPS32) * mag + u * np.abs(z)).max(axis=1, keepdims=True)
    bs = max(b for _, b in layer.bm)
    bound = u * np.abs(y32.double().numpy()) + np.sqrt(bs) * layer.wscale * row_err
    diff = np.abs(y16.double().numpy() - y32.double().numpy())
    assert np.all(diff <= bound), f"B {B}: worst ratio {np.max(diff / bound):.3f}"
    # The bound is not vacuous: bf16 really differs from fp32, by far less than y.
    assert diff.max() > 0 and diff.max() < 0.05 * np.abs(y32.double().numpy()).max()


NATIVE_BF16 = "avx512_bf16" in CPU_FLAGS


def bf16_pair_products(a, w):
    """a (B, k) @ w (m, k)^T as the AVX512-BF16 dot product sums it, both
    operands bf16 values in float32: for each pair of inputs (c, c + 1) in
    order, the product of c + 1 then that of c (each exact) added to a
    float32 sum, rounded at each addition."""
    y = np.zeros((a.shape[0], w.shape[0]), np.float32)
    for c in range(0, a.shape[1], 2):
        y = y + a[:, None, c + 1] * w[None, :, c + 1]
        y = y + a[:, None, c] * w[None, :, c]
    return y


@pytest.mark.parametrize("stages", [(2, None), (3, 1)])
def test_bf16_panels_round_and_multiply_as_documented(stages, bf16_panels):
    """With bf16 panels, 64 outputs by 128 inputs are two panels of 32 rows,
    each a product of the bf16 activations with its fp32 weights (stage by
    stage, a multiply then an add) rounded to bf16. Rebuilt here from the
    decoded fp16 weights with the tensor library's own rounding, and
    multiplied as the CPU's GEMM does (AVX512-BF16: the pairs' products in
    order, an fp32 result; elsewhere the tensor library's product, a bf16
    result), the result must match bit for bit: a rounding of the panels
    that differs from it in any weight (towards zero, say) changes some
    output."""
    bf16_panels("on")
    m, k, B = 64, 128, 9
    layer = Layer(91, m, k, *stages)
    x = rows(91, B, k, torch.bfloat16)
    kwargs = {}
    if layer.p2 is not None:
        kwargs = dict(packed2=torch.from_numpy(layer.p2), inv_resid_scale2=layer.inv_rs2)
    args = (torch.from_numpy(layer.sv), torch.from_numpy(layer.su), torch.from_numpy(layer.p1),
            meta_of(layer.bn), meta_of(layer.bm), layer.wscale)
    got = ops.fused_linear(x, *args, **kwargs)

    ws = np.float32(layer.wscale)
    W = C.tesk_decompress_trellis_3inst_cpu(torch.from_numpy(layer.p1), m, k).float() * ws
    if layer.p2 is not None:
        W2 = C.tesk_decompress_trellis_3inst_cpu(torch.from_numpy(layer.p2), m, k, True).float()
        W = W + W2 * (ws * np.float32(layer.inv_rs2))
    xr = C.tesk_blockdiag_fht_cpu(x.float() * torch.from_numpy(layer.sv), meta_of(layer.bn))
    a = xr.bfloat16()

    def result(y):
        return (C.tesk_blockdiag_fht_cpu(y.float(), meta_of(layer.bm)) *
                torch.from_numpy(layer.su)).bfloat16()

    if NATIVE_BF16:
        a32, w32 = a.float().numpy(), W.bfloat16().float().numpy()
        want = result(torch.from_numpy(bf16_pair_products(a32, w32)))
    else:
        y = torch.empty(B, m, dtype=torch.bfloat16)
        for r0 in range(0, m, 32):
            torch.mm(a, W[r0:r0 + 32].t().contiguous().bfloat16(), out=y[:, r0:r0 + 32])
        want = result(y)
    pos = ref.first_difference(got.view(torch.int16).numpy(), want.view(torch.int16).numpy())
    assert pos is None, f"stages {stages}: first difference at {pos}: {got[pos]} vs {want[pos]}"


@pytest.mark.skipif(not NATIVE_BF16, reason="the bf16 GEMM of its own needs AVX512-BF16")
@pytest.mark.parametrize("stages", [(2, None), (3, 1)], ids=["one-stage", "two-stage"])
@pytest.mark.parametrize("B", [9, 16, 33, 512])
def test_bf16_panels_identical_over_threads_and_tiers(B, stages, bf16_panels):
    """The bf16 GEMM's panels follow the thread count (as the fp32 GEMM's:
    512 x 2112 weights, eight row blocks by 512 or 1024 columns on one
    thread, one block by all 2112 on three), its rows are cut into tiles
    of nearly equal height and its pairs of inputs into passes of 1024, and
    the threads claim the panels in any order: no bit may change, on any
    tier."""
    bf16_panels("on")
    layer = Layer(60 + B, 512, 2112, *stages)
    x = rows(60 + B, B, 2112, torch.bfloat16)
    kwargs = {}
    if layer.p2 is not None:
        kwargs = dict(packed2=torch.from_numpy(layer.p2), inv_resid_scale2=layer.inv_rs2)
    args = (torch.from_numpy(layer.sv), torch.from_numpy(layer.su), torch.from_numpy(layer.p1),
            meta_of(layer.bn), meta_of(layer.bm), layer.wscale)
    results = {}
    for threads in (1, 2, 3, 8):
        torch.set_num_threads(threads)
        for tier in AVAILABLE:
            with using(tier):
                results[tier, threads] = ops.fused_linear(x, *args, **kwargs)
    assert all(y.dtype == torch.bfloat16 for y in results.values())
    (first, y0), *rest = results.items()
    for key, y in rest:
        pos = ref.first_difference(y0.view(torch.int16).numpy(), y.view(torch.int16).numpy())
        assert pos is None, f"B {B} stages {stages}: {first} and {key} differ first at {pos}"
    want, _ = layer.reference(x.double().numpy())
    err = np.abs(y0.double().numpy() - want).max()
    assert err <= 0.05 * np.abs(want).max(), f"B {B} stages {stages}: error {err}"


@pytest.mark.parametrize("B,mode", [(8, "on"), (8, "off"), (40, "off")])
def test_bf16_activations_in_fp32_round_once(B, mode, bf16_panels):
    """At most 8 rows run the fp32 decode kernels whatever the input dtype,
    and without bf16 panels (CPUs without native bf16 products, by default)
    so do larger batches: the result is the fp32 path's, rounded once."""
    bf16_panels(mode)
    layer = Layer(70, 64, 128, 2)
    x = rows(70, B, 128, torch.bfloat16)
    args = (torch.from_numpy(layer.sv), torch.from_numpy(layer.su),
            torch.from_numpy(layer.p1), meta_of(layer.bn), meta_of(layer.bm), layer.wscale)
    assert torch.equal(ops.fused_linear(x, *args), ops.fused_linear(x.float(), *args).bfloat16())


@pytest.mark.skipif(not NATIVE_BF16,
                    reason="by default only CPUs with native bf16 products take bf16 panels")
@pytest.mark.parametrize("B", [9, 40])
def test_bf16_panels_by_default_from_9_rows(B, bf16_panels):
    """By default every batch of bf16 rows above the decode kernels' 8 takes
    the bf16 panels on CPUs with native bf16 products: the result is the
    forced mode's, bit for bit, and not the fp32 panels'."""
    layer = Layer(75, 64, 128, 2)
    x = rows(75, B, 128, torch.bfloat16)
    args = (torch.from_numpy(layer.sv), torch.from_numpy(layer.su),
            torch.from_numpy(layer.p1), meta_of(layer.bn), meta_of(layer.bm), layer.wscale)
    got = ops.fused_linear(x, *args)
    bf16_panels("on")
    assert torch.equal(got, ops.fused_linear(x, *args)), f"B {B}: not the bf16 panels' result"
    bf16_panels("off")
    assert not torch.equal(got, ops.fused_linear(x, *args)), f"B {B}: the modes agree"


def test_bf16_panel_modes(bf16_panels):
    native = "avx512_bf16" in open("/proc/cpuinfo").read().split()
    assert C.tesk_cpu_bf16_panels() == native  # auto: native bf16 products only
    for mode, on in (("on", True), ("off", False), ("auto", native)):
        bf16_panels(mode)
        assert C.tesk_cpu_bf16_panels() is on
    with pytest.raises(RuntimeError, match=r"^unknown bf16 panel mode: fast \(want auto\|on\|off\)$"):
        bf16_panels("fast")


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_large_batches_under_and_after_inference_mode(dtype, threads):
    """Under torch.inference_mode the result is an inference tensor that the
    worker threads (outside that mode) fill; and the per-thread panel scratch
    outlives the call that made it, so a later call outside the mode must
    not write into an inference tensor either."""
    layer = Layer(80, 320, 128, 2)  # 40 rows: four panels of 96 rows or fewer
    x = rows(80, 40, 128, dtype)
    args = (torch.from_numpy(layer.sv), torch.from_numpy(layer.su),
            torch.from_numpy(layer.p1), meta_of(layer.bn), meta_of(layer.bm), layer.wscale)
    torch.set_num_threads(threads)
    with torch.inference_mode():
        first = ops.fused_linear(x, *args)
    with torch.no_grad():
        assert torch.equal(ops.fused_linear(x, *args), first)
    assert torch.equal(ops.fused_linear(x, *args), first)

"""Property-based fuzzing of every operator: whatever a caller passes, the
module answers with a clear error or a correct result, and a failed call
leaves the caller's tensors as they were.

TESK_FUZZ_EXAMPLES sets the number of examples per operator (default 150).
"""
import os

import numpy as np
import pytest
import torch
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

from conftest import AVAILABLE, C, FUZZ_CALLS, TIER_NAMES, using
from reference import blockdiag_ref, decode_bits, decode_f64
from test_moe import make_layer, make_routing, reference_moe

EXAMPLES = int(os.environ.get("TESK_FUZZ_EXAMPLES", "150"))
FUZZ = settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
                suppress_health_check=list(HealthCheck))
EPS32 = np.finfo(np.float32).eps

# Sizes around every boundary the checks draw: zero, negatives, non-multiples,
# the smallest valid shape, and sizes whose tile count wraps in 64 bits.
SIZES = st.sampled_from([-32, 0, 16, 32, 48, 64, 96, 128, 2**62])
DTYPES = st.sampled_from([torch.int16, torch.int32, torch.float32, torch.float16, torch.uint8,
                          torch.float64, torch.bfloat16, torch.int64])
SCALES = st.sampled_from([1.0, 0.0, -0.0, 0.37, -2.5, 1e-30, 1e30, float("inf"), float("nan")])


def snapshot(*tensors):
    return [t.detach().clone() for t in tensors if isinstance(t, torch.Tensor)]


def same(a, b):
    """Equal, NaNs in the same places; complex values part by part."""
    if a.is_complex():
        a, b = torch.view_as_real(a), torch.view_as_real(b)
    return torch.equal(a, b) or (a.is_floating_point() and torch.equal(a.isnan(), b.isnan())
                                 and torch.equal(a.nan_to_num(), b.nan_to_num()))


def unchanged(before, *tensors):
    after = [t.detach() for t in tensors if isinstance(t, torch.Tensor)]
    return all(same(a, b) for a, b in zip(before, after))


def call(name, fn, *tensors):
    """Run fn; on failure require a RuntimeError and untouched inputs."""
    FUZZ_CALLS[name] += 1
    before = snapshot(*tensors)
    try:
        result = fn()
        FUZZ_CALLS[name + " (results)"] += 1
        return result, before
    except (RuntimeError, ValueError, TypeError, IndexError) as err:
        assert unchanged(before, *tensors), f"{name}: a failed call changed a caller's tensor ({err})"
        return None, before


@st.composite
def packed_tensors(draw, valid_shape=None):
    """Packed words of a random dtype, rank and column count, maybe a view."""
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    if valid_shape is not None and draw(st.booleans()):
        m, k, R = valid_shape
        rows, cols, dtype, dims = (m // 16) * (k // 16), 16 * R, torch.int16, 2
    else:
        rows = draw(st.sampled_from([0, 1, 8, 9, 16, 32]))
        cols = draw(st.sampled_from([0, 8, 16, 24, 32, 48, 64, 72, 80, 96]))
        dtype = draw(st.sampled_from([torch.int16, torch.int16, torch.int32, torch.float32]))
        dims = draw(st.sampled_from([2, 2, 2, 1, 3]))
    words = rng.integers(-2**15, 2**15, size=rows * cols, dtype=np.int64)
    t = torch.from_numpy(words).to(dtype)
    t = t.reshape(rows, cols) if dims == 2 else t.reshape(1, rows, cols) if dims == 3 else t
    if dims == 2 and draw(st.booleans()):
        t = t.t().contiguous().t()  # same values, transposed storage
    return t


@st.composite
def valid_shapes(draw):
    return (draw(st.sampled_from([32, 64, 96])), draw(st.sampled_from([64, 128, 192])),
            draw(st.integers(1, 4)))


def close(got, want, tol):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    same_special = (np.isnan(got) & np.isnan(want)) | (np.isinf(want) & (got == want))
    with np.errstate(invalid="ignore"):
        return bool(np.all(same_special | (np.abs(got - want) <= tol)))


def product_reference(packed, m, k, X, wscale, start):
    """float32-scaled float64 products of the reference-decoded matrix, and a
    tolerance of k roundings of the magnitudes."""
    R = packed.shape[1] // 16
    W = decode_f64(packed.contiguous().numpy(), m, k, R)
    ws = float(np.float32(wscale))
    with np.errstate(all="ignore"):
        want = ws * (X.astype(np.float64) @ W.T)
        tol = k * EPS32 * abs(ws) * (np.abs(X.astype(np.float64)) @ np.abs(W).T) + 1e-30
        if start is not None:
            want = want + start
            tol = tol + EPS32 * np.abs(want)
    return want, np.nan_to_num(tol, nan=np.inf)


def activations(rng, shape, special):
    x = rng.standard_normal(shape).astype(np.float32)
    if special and x.size:
        x.flat[rng.integers(x.size)] = special
    return x


@st.composite
def decompress_cases(draw):
    """A valid call with at most one thing wrong: packed words, m or k."""
    m, k, R = draw(valid_shapes())
    packed = draw(packed_tensors(valid_shape=(m, k, R)))
    fault = draw(st.sampled_from(["none", "none", "m", "k"]))
    if fault != "none":
        wrong = draw(SIZES)
        m, k = (wrong, k) if fault == "m" else (m, wrong)
    return packed, m, k, draw(st.booleans()), draw(st.sampled_from(TIER_NAMES)), \
        draw(st.sampled_from(["auto", "arith", "lut"]))


@given(case=decompress_cases())
@FUZZ
def test_fuzz_decompress(case):
    packed, m, k, allow_r1, tier, variant = case
    with using(tier if tier in AVAILABLE else "scalar", variant):
        W, _ = call("decompress", lambda: C.tesk_decompress_trellis_3inst_cpu(packed, m, k, allow_r1),
                    packed)
    if W is not None:
        R = packed.shape[1] // 16
        assert W.shape == (m, k) and W.dtype == torch.float16
        ref = decode_bits(packed.contiguous().numpy(), m, k, R)
        assert np.array_equal(W.numpy().view(np.uint16), ref)


@st.composite
def product_cases(draw, batched):
    """A valid product call (random scale, out, accumulate mode, special
    activations, views) with at most one argument wrong."""
    m, k, R = draw(valid_shapes())
    packed = draw(packed_tensors(valid_shape=(m, k, R)))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    special = draw(st.sampled_from([None, None, None, np.nan, np.inf, -np.inf]))
    B = draw(st.sampled_from([1, 2, 5, 8])) if batched else 1
    xshape = (B, k) if batched else draw(st.sampled_from([(k,), (1, k), (k, 1)]))
    x = torch.from_numpy(activations(rng, xshape, special))
    if batched and B > 1 and draw(st.booleans()):
        x = x.t().contiguous().t()
    oshape = (B, m) if batched else draw(st.sampled_from([(m,), (1, m)]))
    out = torch.from_numpy(rng.standard_normal(oshape).astype(np.float32)) if draw(st.booleans()) else None
    accum = out is not None and draw(st.booleans())
    fault = draw(st.sampled_from(["none"] * 4 + ["m", "k", "x_dtype", "x_shape", "batch", "out_short",
                                                 "out_dtype", "out_strided", "accum_no_out",
                                                 "out_overlaps_x", "out_grad", "out_transposed"]))
    if fault in ("m", "k"):
        wrong = draw(SIZES)
        m, k = (wrong, k) if fault == "m" else (m, wrong)
    elif fault == "x_dtype":
        x = x.to(draw(st.sampled_from([torch.float64, torch.float16, torch.int32])))
    elif fault == "x_shape":
        x = torch.zeros(draw(st.sampled_from([(k + 1,), (B, k - 1), (B, k, 1), ()])))
    elif fault == "batch" and batched:
        x = torch.zeros(draw(st.sampled_from([0, 9, 64])), k)
    elif fault == "out_short":
        out = torch.zeros(max(B * m - 1, 0))
    elif fault == "out_dtype":
        out = torch.zeros(B * m, dtype=torch.float64)
    elif fault == "out_strided":
        out = torch.zeros(2 * B * m)[::2]
    elif fault == "accum_no_out":
        out, accum = None, True
    elif fault == "out_overlaps_x":  # x and out are two windows of one buffer
        buf = torch.from_numpy(activations(rng, x.numel() + B * m, special))
        shift = draw(st.sampled_from([0, 1, x.numel() // 2]))
        x, out = buf[:x.numel()].view(x.shape), buf[shift:shift + B * m].view(oshape)
    elif fault == "out_grad":
        out = torch.zeros(oshape, requires_grad=True)
    elif fault == "out_transposed" and batched:
        out = torch.zeros(m, B)
    return packed, x, m, k, draw(SCALES), out, accum, \
        draw(st.sampled_from(TIER_NAMES)), draw(st.sampled_from(["auto", "arith", "lut"]))


@pytest.mark.parametrize("batched", [False, True], ids=["matvec", "matmul"])
def test_fuzz_products(batched):
    name = "decode-matmul" if batched else "decode-matvec"
    op = C.tesk_decode_matmul_trellis_3inst_cpu if batched else C.tesk_decode_matvec_trellis_3inst_cpu

    @given(case=product_cases(batched))
    @FUZZ
    def run(case):
        packed, x, m, k, wscale, out, accum, tier, variant = case
        start = None if out is None else out.detach().clone().numpy().astype(np.float64)
        with using(tier if tier in AVAILABLE else "scalar", variant):
            y, _ = call(name, lambda: op(x, packed, m, k, wscale, out, accum), packed, x, out)
        if y is None:
            return
        assert out is None or y is out
        X = x.numpy().reshape(-1, k)
        want, tol = product_reference(packed, m, k, X, wscale,
                                      start.reshape(X.shape[0], m) if accum else None)
        got = y.numpy().reshape(X.shape[0], m)
        assert close(got, want, tol), f"{name}: m {m}, k {k}, wscale {wscale}, accum {accum}"

    run()


@given(seed=st.integers(0, 2**32 - 1), rows=st.sampled_from([0, 1, 3]),
       n=st.sampled_from([0, 1, 6, 8, 16, 16, 16]), dtype=st.sampled_from([torch.float32] * 6 + [torch.float64]),
       xdims=st.sampled_from([2] * 6 + [1, 3]),
       blocks=st.lists(st.tuples(st.sampled_from([0, 0, 0, 2, 4, 8, -4, 15]),
                                 st.sampled_from([1, 2, 4, 8, 8, 16, 0, 3, 2**30])), max_size=3),
       meta_dtype=st.sampled_from([torch.int32] * 6 + [torch.int64]), meta_cols=st.sampled_from([4] * 6 + [3]))
@FUZZ
def test_fuzz_blockdiag(seed, rows, n, dtype, xdims, blocks, meta_dtype, meta_cols):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, n))
    x = torch.from_numpy(X).to(dtype)
    x = x.reshape(-1) if xdims == 1 else x.reshape(1, rows, n) if xdims == 3 else x
    meta = torch.tensor([[o, b, 0, 0][:meta_cols] for o, b in blocks], dtype=meta_dtype)
    meta = meta.reshape(len(blocks), meta_cols)
    y, _ = call("blockdiag-fht", lambda: C.tesk_blockdiag_fht_cpu(x, meta), x, meta)
    if y is not None:
        assert all(o >= 0 and b >= 1 and b & (b - 1) == 0 and o + b <= n for o, b in blocks)
        want = blockdiag_ref(X.astype(np.float32), blocks)
        assert close(y.numpy(), want, 64 * EPS32 * (np.abs(want).max(initial=0) + 1) * len(blocks))


@st.composite
def layer_cases(draw):
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    k, m = draw(st.sampled_from([64, 128])), draw(st.sampled_from([32, 64]))
    R1 = draw(st.sampled_from([2, 3, 4, 2, 3, 4, 1]))
    R2 = draw(st.sampled_from([None, 1, 2, 4]))
    B = draw(st.sampled_from([1, 2, 8, 9, 1, 2, 9, 0]))
    words = lambda R: torch.from_numpy(  # noqa: E731
        rng.integers(-2**15, 2**15, ((m // 16) * (k // 16), 16 * R), dtype=np.int64).astype(np.int16))
    args = dict(x=torch.from_numpy(activations(rng, (B, k), draw(st.sampled_from([None, np.nan])))),
                sv=torch.from_numpy(rng.choice([-1.0, 1.0], k)), su=torch.from_numpy(rng.choice([-1.0, 1.0], m)),
                trellis_packed=words(R1),
                blocks_n_meta=torch.tensor([[0, k, 0, 0]], dtype=torch.int32),
                blocks_m_meta=torch.tensor([[0, m // 2, 0, 0], [m // 2, m // 2, 0, 0]], dtype=torch.int32),
                wscale=draw(SCALES), in_features=k, out_features=m, n_pad=k, m_pad=m)
    mutation = draw(st.sampled_from(["none"] * 6 + ["x1d", "xwidth", "xdtype", "sv", "su", "pad",
                                                     "meta_n", "meta_m", "meta_dtype", "packed_dtype",
                                                     "complex", "meta_device"]))
    if mutation == "x1d":
        args["x"] = args["x"].reshape(-1)
    elif mutation == "xwidth":
        args["x"] = torch.ones(max(B, 1), 1)
    elif mutation == "xdtype":
        args["x"] = args["x"].to(draw(st.sampled_from([torch.float16, torch.bfloat16, torch.float64])))
    elif mutation in ("sv", "su"):
        args[mutation] = torch.ones(args[mutation].numel() + draw(st.sampled_from([-1, 1])))
    elif mutation == "pad":
        args["n_pad"] += 64
    elif mutation in ("meta_n", "meta_m"):
        args[f"blocks_{mutation[-1]}_meta"] = torch.tensor(
            [[draw(st.integers(-8, 200)), draw(st.sampled_from([0, 3, 64, 256])), 0, 0]], dtype=torch.int32)
    elif mutation == "meta_dtype":
        args["blocks_n_meta"] = args["blocks_n_meta"].long()
    elif mutation == "packed_dtype":
        args["trellis_packed"] = args["trellis_packed"].to(torch.int32)
    elif mutation == "complex":
        name = draw(st.sampled_from(["x", "sv", "su"]))
        args[name] = args[name].to(torch.complex64)
    elif mutation == "meta_device":
        name = draw(st.sampled_from(["x", "sv", "su", "trellis_packed", "blocks_n_meta", "blocks_m_meta"]))
        args[name] = args[name].to("meta")
    inv_rs2 = 0.0 if R2 is None else draw(st.sampled_from([0.125, 0.125, -2.0, float("nan"), 0.0]))
    packed2 = None if R2 is None else words(R2)
    return args, packed2, inv_rs2, draw(st.sampled_from(TIER_NAMES))


def layer_reference(args, packed2, inv_rs2):
    k, m = args["in_features"], args["out_features"]
    W = decode_f64(args["trellis_packed"].numpy(), m, k, args["trellis_packed"].shape[1] // 16)
    if packed2 is not None:
        W = W + inv_rs2 * decode_f64(packed2.numpy(), m, k, packed2.shape[1] // 16)
    blocks = {side: [(o, b) for o, b, _, _ in args[f"blocks_{side}_meta"].tolist()] for side in "nm"}
    x = args["x"].double().numpy() * args["sv"].numpy()
    xr = blockdiag_ref(x, blocks["n"])
    ws = float(np.float32(args["wscale"]))
    with np.errstate(all="ignore"):
        y = blockdiag_ref(ws * xr @ W.T, blocks["m"]) * args["su"].numpy()
        tol = 8 * k * EPS32 * abs(ws) * (np.abs(xr) @ np.abs(W).T).max(initial=0) * np.sqrt(m) + 1e-30
    return y, np.nan_to_num(tol, nan=np.inf)


@given(case=layer_cases())
@FUZZ
def test_fuzz_fused_linear(case):
    args, packed2, inv_rs2, tier = case
    tensors = [v for v in list(args.values()) + [packed2]
               if isinstance(v, torch.Tensor) and v.device.type == "cpu"]
    with using(tier if tier in AVAILABLE else "scalar"):
        if packed2 is None and inv_rs2 == 0.0:
            y, _ = call("fused-linear", lambda: C.tesk_fused_linear_trellis_3inst_cpu(**args), *tensors)
        else:
            p2 = torch.zeros(0, dtype=torch.int16) if packed2 is None else packed2
            y, _ = call("fused-linear-rvq2", lambda: C.tesk_fused_linear_trellis_3inst_rvq2_cpu(
                trellis_packed2=p2, inv_resid_scale2=inv_rs2, **args), *tensors)
    if y is not None:
        want, tol = layer_reference(args, packed2, inv_rs2)
        note(f"shapes {[(k, tuple(v.shape), v.dtype) for k, v in args.items() if isinstance(v, torch.Tensor)]}, "
             f"wscale {args['wscale']}, packed2 {None if packed2 is None else tuple(packed2.shape)}, "
             f"inv_rs2 {inv_rs2}, tier {tier}, tol {tol}")
        assert close(y.numpy(), want, tol)


@given(text=st.text(max_size=12) | st.sampled_from(list(TIER_NAMES) + ["auto", "lut", "arith"]),
       m=st.integers(-2**63, 2**63 - 1), k=st.integers(-2**63, 2**63 - 1))
@FUZZ
def test_fuzz_small_operators(text, m, k):
    FUZZ_CALLS["kernel-supported"] += 1
    assert C.tesk_trellis_cpu_kernel_supported(m, k) == (m > 0 and k > 0 and m % 32 == 0 and k % 64 == 0)
    FUZZ_CALLS["isa-available"] += 1
    assert C.tesk_cpu_isa_available(text) == (text in AVAILABLE)
    previous = C.tesk_cpu_active_isa()
    FUZZ_CALLS["set-isa"] += 1
    try:
        C.tesk_cpu_set_isa(text)
        assert text in AVAILABLE or text == "auto"
    except RuntimeError:
        assert C.tesk_cpu_active_isa() == previous
    finally:
        C.tesk_cpu_set_isa(previous)
    FUZZ_CALLS["set-decode-variant"] += 1
    try:
        C.tesk_cpu_set_decode_variant(text)
        assert text in ("auto", "arith", "lut")
    except RuntimeError as err:
        assert str(err) == f"unknown decode variant: {text} (want auto|arith|lut)".split("\0")[0]
    finally:
        C.tesk_cpu_set_decode_variant("auto")


@st.composite
def moe_cases(draw):
    """A valid MoE call (random sizes, routing, activation, threads) with at
    most one argument wrong."""
    seed = draw(st.integers(0, 2**16))
    E, hidden, inter = draw(st.integers(1, 3)), draw(st.sampled_from([64, 128])), 64
    layer = make_layer(seed, E, hidden, inter, draw(st.integers(2, 4)), draw(st.integers(2, 4)))
    T, top_k = draw(st.sampled_from([0, 1, 3, 9])), draw(st.sampled_from([0, 1, 2, 3]))
    x, ids, wts = make_routing(seed, T, hidden, top_k, E)
    args = dict(layer, x=x, topk_ids=ids, topk_weights=wts, activation_type=draw(st.integers(0, 2)))
    fault = draw(st.sampled_from(["none"] * 8 + [
        "x_dtype", "x_width", "x_1d", "ids_int32", "ids_float", "ids_range", "weights_shape",
        "w13_out", "activation", "tiles", "packed_dtype", "packed_rank", "packed_R1", "meta_block",
        "meta_dtype", "sv_size", "su_device", "wscale_count", "su_width", "su_narrow", "x_complex"]))
    if fault == "x_dtype":
        args["x"] = x.to(draw(st.sampled_from([torch.float16, torch.bfloat16, torch.float64])))
    elif fault == "x_width":
        args["x"] = x[:, :-1]
    elif fault == "x_1d":
        args["x"] = x.reshape(-1)
    elif fault == "ids_int32":
        args["topk_ids"] = ids.int()
    elif fault == "ids_float":
        args["topk_ids"] = ids.float()
    elif fault == "ids_range" and ids.numel():
        args["topk_ids"] = ids.clone()
        args["topk_ids"].view(-1)[0] = draw(st.sampled_from([-2**63, -5, E, 2**62]))
    elif fault == "weights_shape":
        args["topk_weights"] = torch.ones(T, top_k + 1)
    elif fault == "w13_out":
        args["w13_out_features"] = 2 * inter + draw(st.sampled_from([-32, 1, 64]))
    elif fault == "activation":
        args["activation_type"] = draw(st.sampled_from([-1, 3, 2**40]))
    elif fault == "tiles":
        name = draw(st.sampled_from(["w13_trellis_packed", "w2_trellis_packed"]))
        args[name] = args[name][:, :draw(st.sampled_from([-1, 1]))]
    elif fault == "packed_dtype":
        args["w2_trellis_packed"] = args["w2_trellis_packed"].int()
    elif fault == "packed_rank":
        args["w13_trellis_packed"] = args["w13_trellis_packed"][0]
    elif fault == "packed_R1":
        args["w13_trellis_packed"] = args["w13_trellis_packed"][:, :, :16].contiguous()
    elif fault == "meta_block":
        name = draw(st.sampled_from(["blocks_n_w13_meta", "blocks_m_w13_meta", "blocks_n_w2_meta",
                                     "blocks_m_w2_meta"]))
        args[name] = torch.tensor([[draw(st.sampled_from([-1, 0, 32])),
                                    draw(st.sampled_from([0, 3, 64, 2**30])), 0, 0]], dtype=torch.int32)
    elif fault == "meta_dtype":
        args["blocks_m_w2_meta"] = args["blocks_m_w2_meta"].long()
    elif fault == "sv_size":
        args["w2_SV"] = torch.ones(inter + 1)
    elif fault == "su_device":
        args["w13_SU"] = args["w13_SU"].to("meta")
    elif fault == "wscale_count":
        args["w2_Wscale"] = torch.ones(E + 1)
    elif fault == "su_width":
        args["w2_SU"] = torch.ones(E, hidden + 1)
    elif fault == "su_narrow":
        name = draw(st.sampled_from(["w13_SU", "w2_SU"]))
        args[name] = args[name][:, :1] if draw(st.booleans()) else args[name][:, 0]
    elif fault == "x_complex":
        args["x"] = x.to(torch.complex64)
    return args, draw(st.sampled_from([1, 2])), draw(st.sampled_from(TIER_NAMES))


@given(case=moe_cases())
@FUZZ
def test_fuzz_moe(case):
    args, nthreads, tier = case
    torch.set_num_threads(nthreads)
    tensors = [v for v in args.values() if isinstance(v, torch.Tensor) and v.device.type == "cpu"]
    with using(tier if tier in AVAILABLE else "scalar"):
        y, _ = call("fused-moe", lambda: C.tesk_fused_moe_trellis_3inst_cpu(**args), *tensors)
    if y is not None:
        layer = {k: v for k, v in args.items() if k not in ("x", "topk_ids", "topk_weights",
                                                            "activation_type")}
        want, tol = reference_moe(layer, args["x"], args["topk_ids"], args["topk_weights"],
                                  args["activation_type"])
        assert close(y.numpy(), want, tol)

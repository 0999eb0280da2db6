"""Inputs at the edges of every operator, one table per kind of fault: an
`out` that shares memory with an input or has the wrong shape, tensors
without CPU memory, element types the operators do not compute in, MoE sign
vectors narrower than the outputs, inputs that require grad, empty batches
and sizes near the int64 limit. A refused call names the argument, and
leaves every caller tensor as it was."""
import numpy as np
import pytest
import torch

import reference as ref
from conftest import C
from tesk.quant import blocks_meta
from test_moe import make_layer, make_routing, reference_moe

ops = torch.ops.tesk
M, K = 64, 64  # square, so that x itself can be passed as the matvec out


def packed_words(m=M, k=K, R=2, seed=0):
    return torch.from_numpy(ref.random_packed(np.random.default_rng(seed), m, k, R))


def storage_bytes(t):
    """Every byte of the memory behind t, also outside t's own view."""
    return torch.empty(0, dtype=torch.uint8).set_(t.untyped_storage()).clone()


def refused(call, message, tensors):
    """call() must raise message exactly and leave the memory of every CPU
    tensor of `tensors` (a name -> tensor dict) bit for bit as it was."""
    cpu = {n: t for n, t in tensors.items() if isinstance(t, torch.Tensor) and t.device.type == "cpu"}
    before = {n: storage_bytes(t) for n, t in cpu.items()}
    with pytest.raises(RuntimeError) as err:
        call()
    assert str(err.value) == message
    for name, t in cpu.items():
        assert torch.equal(storage_bytes(t), before[name]), f"a refused call wrote into {name}"


def product(op, x, packed, out, accum, m=M, k=K):
    """A decode product through one of its four entry points."""
    if op == "matvec":
        return lambda: C.tesk_decode_matvec_trellis_3inst_cpu(x, packed, m, k, 0.5, out, accum)
    if op == "matmul":
        return lambda: C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, m, k, 0.5, out, accum)
    overload = ops.decode_matvec.out if op == "ops.matvec" else ops.decode_matmul.out
    return lambda: overload(x, packed, m, k, 0.5, accum, out=out)


PRODUCT_OPS = ["matvec", "matmul", "ops.matvec", "ops.matmul"]


def activations(op, B=2):
    return torch.randn(K) if "matvec" in op else torch.randn(B, K)


# ------------------------------------------------------------ out overlaps an input

def overlap_case(kind, op):
    """(x, packed, out) with out sharing memory with x or with the packed words."""
    packed = packed_words()
    batched = "matmul" in op
    rows = (2,) if batched else ()
    if kind == "out is x":
        x = activations(op)
        return x, packed, x
    if kind == "out overlaps x":
        buf = torch.randn(3 * K * (2 if batched else 1))
        x = buf[:K * (2 if batched else 1)].view(*rows, K)
        start = K // 2 * (2 if batched else 1)
        return x, packed, buf[start:start + M * (2 if batched else 1)].view(*rows, M)
    # A float view of the packed words: writing it would overwrite the weights.
    return activations(op), packed, packed.view(torch.float32).reshape(-1)[:M * (2 if batched else 1)].view(*rows, M)


@pytest.mark.parametrize("accum", [False, True])
@pytest.mark.parametrize("op", PRODUCT_OPS)
@pytest.mark.parametrize("kind,name", [("out is x", "x"), ("out overlaps x", "x"),
                                       ("out is in the packed words", "trellis_packed")])
def test_out_sharing_memory_with_an_input_is_refused(kind, name, op, accum):
    x, packed, out = overlap_case(kind, op)
    refused(product(op, x, packed, out, accum), f"out must not share memory with {name}",
            dict(x=x, packed=packed, out=out))


def test_out_next_to_an_input_is_accepted():
    """Adjacent, not overlapping: one buffer holds x and then out."""
    packed = packed_words()
    buf = torch.randn(2 * K)
    x, out = buf[:K], buf[K:]
    want = C.tesk_decode_matvec_trellis_3inst_cpu(x.clone(), packed, M, K)
    assert C.tesk_decode_matvec_trellis_3inst_cpu(x, packed, M, K, 1.0, out) is out
    assert torch.equal(out, want)


# ------------------------------------------------------------ out of the wrong shape, or requiring grad

GRAD_MSG = "out must not require grad: it is written in place and the operator has no backward"
MATMUL_OUT_MSG = "out must be a contiguous CPU (B, m) fp32 tensor"


def needs_grad_leaf(shape):
    return torch.zeros(shape, requires_grad=True)


def needs_grad_nonleaf(shape):
    return torch.zeros(shape, requires_grad=True) * 2


@pytest.mark.parametrize("accum", [False, True])
@pytest.mark.parametrize("op,make_out,message", [
    (op, make, msg) for op in ("matmul", "ops.matmul") for make, msg in (
        (lambda: torch.zeros(M, 2), MATMUL_OUT_MSG),  # (m, B): would receive (B, m) rows
        (lambda: torch.zeros(2 * M), MATMUL_OUT_MSG),
        (lambda: torch.zeros(1, 2, M), MATMUL_OUT_MSG),
        (lambda: needs_grad_leaf((2, M)), GRAD_MSG),
        (lambda: needs_grad_nonleaf((2, M)), GRAD_MSG))
] + [(op, make, GRAD_MSG) for op in ("matvec", "ops.matvec")
     for make in (lambda: needs_grad_leaf(M), lambda: needs_grad_nonleaf(M))])
def test_out_of_the_wrong_shape_or_requiring_grad_is_refused(op, make_out, message, accum):
    x, packed, out = activations(op), packed_words(), make_out()
    refused(product(op, x, packed, out, accum), message, dict(x=x, packed=packed, out=out))


# ------------------------------------------------------------ tensors without CPU memory

META_MSG = "{} must be CPU int32 (nblocks, 4) {{offset, bs, log_bs, pad}}"


def linear_args(B=2, rvq=False):
    rng = np.random.default_rng(1)
    sign = lambda n: torch.from_numpy(rng.choice([-1.0, 1.0], n).astype(np.float32))  # noqa: E731
    args = dict(x=torch.randn(B, K), sv=sign(K), su=sign(M), trellis_packed=packed_words(seed=2),
                blocks_n_meta=blocks_meta(K), blocks_m_meta=blocks_meta(M, 32), wscale=0.25,
                in_features=K, out_features=M, n_pad=K, m_pad=M)
    if rvq:
        args |= dict(trellis_packed2=packed_words(R=1, seed=3), inv_resid_scale2=0.5)
    return args


def linear(args):
    if "trellis_packed2" in args:
        return lambda: C.tesk_fused_linear_trellis_3inst_rvq2_cpu(**args)
    return lambda: C.tesk_fused_linear_trellis_3inst_cpu(**args)


def pybind_call(op, **change):
    """(call, tensors) of a valid pybind call with some arguments replaced."""
    if op in ("fused_linear", "fused_linear_rvq2"):
        args = linear_args(B=change.pop("B", 2), rvq=op == "fused_linear_rvq2") | change
        return linear(args), args
    args = dict(x=torch.randn(K) if op == "matvec" else torch.randn(2, K),
                trellis_packed=packed_words(), out=None, meta=blocks_meta(K)) | change
    if op == "decompress":
        return lambda: C.tesk_decompress_trellis_3inst_cpu(args["trellis_packed"], M, K), args
    if op == "blockdiag":
        return lambda: C.tesk_blockdiag_fht_cpu(args["x"], args["meta"]), args
    return product(op, args["x"], args["trellis_packed"], args["out"], False), args


def off_cpu(op, name):
    """The valid argument `name` of op moved to the meta device (no memory)."""
    _, args = pybind_call(op)
    if name == "out":
        return torch.zeros((M,) if op == "matvec" else (2, M), device="meta")
    return args[name].to("meta")


@pytest.mark.parametrize("B", [1, 9])
@pytest.mark.parametrize("op,name,message", [
    ("decompress", "trellis_packed", "trellis_packed must be a CPU tensor"),
    ("matvec", "x", "x must be a CPU fp32 tensor"),
    ("matvec", "trellis_packed", "trellis_packed must be a CPU tensor"),
    ("matvec", "out", "out must be a contiguous CPU (m,) fp32 tensor"),
    ("matmul", "x", "x must be a CPU fp32 tensor"),
    ("matmul", "trellis_packed", "trellis_packed must be a CPU tensor"),
    ("matmul", "out", MATMUL_OUT_MSG),
    ("blockdiag", "x", "x must be a CPU fp32 tensor"),
    ("blockdiag", "meta", META_MSG.format("meta")),
    ("fused_linear", "x", "x must be a CPU (B, in) tensor"),
    ("fused_linear", "sv", "sv must be a CPU tensor"),
    ("fused_linear", "su", "su must be a CPU tensor"),  # once silently ignored
    ("fused_linear", "trellis_packed", "trellis_packed must be a CPU tensor"),
    ("fused_linear", "blocks_n_meta", META_MSG.format("blocks_n_meta")),
    ("fused_linear", "blocks_m_meta", META_MSG.format("blocks_m_meta")),
    ("fused_linear_rvq2", "trellis_packed2", "trellis_packed2 must be a CPU tensor"),
    ("fused_linear_rvq2", "su", "su must be a CPU tensor"),
])
def test_tensors_without_cpu_memory_are_refused(op, name, message, B):
    """Every tensor argument (the MoE operator's are in test_moe.py); the
    fused layers for a batch on either side of the batch ceiling."""
    if B != 1 and not op.startswith("fused"):
        pytest.skip("the batch only changes the fused layers' path")
    change = {name: off_cpu(op, name)} | ({"B": B} if op.startswith("fused") else {})
    call, args = pybind_call(op, **change)
    refused(call, message, args)


def ops_fused_linear_args():
    a = linear_args(rvq=True)
    return dict(x=a["x"], sv=a["sv"], su=a["su"], packed=a["trellis_packed"], meta_n=a["blocks_n_meta"],
                meta_m=a["blocks_m_meta"], wscale=0.25, packed2=a["trellis_packed2"], inv_resid_scale2=0.5)


def ops_moe_args():
    layer = make_layer(5, E=2, hidden=64, inter=64)
    x, ids, wts = make_routing(5, T=3, hidden=64, top_k=2, E=2)
    L = layer
    return dict(x=x, topk_ids=ids.clamp(0, 1), topk_weights=wts, w13_packed=L["w13_trellis_packed"],
                w13_su=L["w13_SU"], w13_sv=L["w13_SV"], w13_wscale=L["w13_Wscale"],
                w2_packed=L["w2_trellis_packed"], w2_su=L["w2_SU"], w2_sv=L["w2_SV"],
                w2_wscale=L["w2_Wscale"], meta_n_w13=L["blocks_n_w13_meta"],
                meta_m_w13=L["blocks_m_w13_meta"], meta_n_w2=L["blocks_n_w2_meta"],
                meta_m_w2=L["blocks_m_w2_meta"], hidden_size=64, intermediate_size=64)


OPS_CASES = {
    "decode_matvec": (lambda: dict(x=torch.randn(K), packed=packed_words(), m=M, k=K),
                      {"x": "x", "packed": "trellis_packed"}),
    "decode_matmul": (lambda: dict(x=torch.randn(2, K), packed=packed_words(), m=M, k=K),
                      {"x": "x", "packed": "trellis_packed"}),
    "decode_matvec.out": (lambda: dict(x=torch.randn(K), packed=packed_words(), m=M, k=K,
                                       out=torch.zeros(M)),
                          {"x": "x", "packed": "trellis_packed", "out": "out"}),
    "decode_matmul.out": (lambda: dict(x=torch.randn(2, K), packed=packed_words(), m=M, k=K,
                                       out=torch.zeros(2, M)),
                          {"x": "x", "packed": "trellis_packed", "out": "out"}),
    "blockdiag_fht": (lambda: dict(x=torch.randn(2, K), meta=blocks_meta(K)), {"x": "x", "meta": "meta"}),
    "fused_linear": (ops_fused_linear_args,
                     {"x": "x", "sv": "sv", "su": "su", "packed": "trellis_packed",
                      "meta_n": "blocks_n_meta", "meta_m": "blocks_m_meta", "packed2": "trellis_packed2"}),
    "fused_moe": (ops_moe_args,
                  {"x": "x", "topk_ids": "topk_ids", "topk_weights": "topk_weights",
                   "w13_packed": "w13_trellis_packed", "w13_su": "w13_SU", "w13_sv": "w13_SV",
                   "w13_wscale": "w13_Wscale", "w2_packed": "w2_trellis_packed", "w2_su": "w2_SU",
                   "w2_sv": "w2_SV", "w2_wscale": "w2_Wscale", "meta_n_w13": "blocks_n_w13_meta",
                   "meta_m_w13": "blocks_m_w13_meta", "meta_n_w2": "blocks_n_w2_meta",
                   "meta_m_w2": "blocks_m_w2_meta"}),
}


def op_of(name):
    base, _, overload = name.partition(".")
    return getattr(getattr(ops, base), overload or "default")


@pytest.mark.parametrize("op_name,arg", [(op, arg) for op, (_, names) in OPS_CASES.items() for arg in names])
def test_ops_with_one_tensor_on_the_meta_device_are_refused(op_name, arg):
    """One meta tensor sends a torch.ops call to the fake kernel, which once
    returned uninitialised memory (or wrote nothing into out)."""
    make, names = OPS_CASES[op_name]
    args = make()
    args[arg] = args[arg].to("meta")
    refused(lambda: op_of(op_name)(**args), f"{names[arg]} must be a CPU tensor", args)


def test_ops_on_the_meta_device_alone_still_infer_shapes():
    args = {k: v.to("meta") if isinstance(v, torch.Tensor) else v for k, v in ops_fused_linear_args().items()}
    y = ops.fused_linear(**args)
    assert y.device.type == "meta" and y.shape == (2, M)


# ------------------------------------------------------------ element types the operators do not compute in

def complex_of(t):
    return t.to(torch.complex64)


@pytest.mark.parametrize("op,name,make,message", [
    ("fused_linear", "x", complex_of, "x must be a floating-point tensor, got ComplexFloat"),
    ("fused_linear", "x", lambda t: t.to(torch.int32), "x must be a floating-point tensor, got Int"),
    ("fused_linear", "x", lambda t: t > 0, "x must be a floating-point tensor, got Bool"),
    ("fused_linear", "sv", complex_of, "sv must be a floating-point tensor, got ComplexFloat"),
    ("fused_linear", "su", lambda t: t.to(torch.complex128), "su must be a floating-point tensor, got ComplexDouble"),
    ("fused_linear", "su", lambda t: t.to(torch.int8), "su must be a floating-point tensor, got Char"),
    ("fused_linear_rvq2", "x", complex_of, "x must be a floating-point tensor, got ComplexFloat"),
    ("fused_linear_rvq2", "sv", complex_of, "sv must be a floating-point tensor, got ComplexFloat"),
])
def test_linear_dtypes_not_computed_in_are_refused(op, name, make, message):
    call, args = pybind_call(op)
    args[name] = make(args[name])
    refused(linear(args), message, args)


def test_ops_linear_refuses_a_complex_sign_vector():
    args = ops_fused_linear_args()
    args["su"] = complex_of(args["su"])
    refused(lambda: ops.fused_linear(**args), "su must be a floating-point tensor, got ComplexFloat", args)


def moe_args():
    layer = make_layer(7, 2, 64, 64)
    x, ids, wts = make_routing(7, 3, 64, 2, 2)
    return dict(layer, x=x, topk_ids=ids.clamp(0, 1), topk_weights=wts, activation_type=0)


def moe(args):
    return lambda: C.tesk_fused_moe_trellis_3inst_cpu(**args)


@pytest.mark.parametrize("name,make,message", [
    ("x", complex_of, "x must be a floating-point tensor, got ComplexFloat"),
    ("x", lambda t: t.to(torch.int64), "x must be a floating-point tensor, got Long"),
    ("topk_ids", lambda t: t.float(), "topk_ids must be an integer tensor, got Float"),
    ("topk_ids", lambda t: t > 0, "topk_ids must be an integer tensor, got Bool"),
    ("topk_weights", complex_of, "topk_weights must be a floating-point tensor, got ComplexFloat"),
] + [(name, complex_of, f"{name} must be a floating-point tensor, got ComplexFloat")
     for name in ("w13_SU", "w13_SV", "w13_Wscale", "w2_SU", "w2_SV", "w2_Wscale")])
def test_moe_dtypes_not_computed_in_are_refused(name, make, message):
    args = moe_args()
    args[name] = make(args[name])
    refused(moe(args), message, args)


# ------------------------------------------------------------ MoE sign vectors narrower than the outputs

@pytest.mark.parametrize("name,shape,message", [
    ("w13_SU", (2,), "w13_SU must be (experts, w13_out_features) = (2, 128), got [2]"),
    ("w13_SU", (2, 1), "w13_SU must be (experts, w13_out_features) = (2, 128), got [2, 1]"),
    ("w13_SU", (2, 64), "w13_SU must be (experts, w13_out_features) = (2, 128), got [2, 64]"),
    ("w13_SU", (2, 1, 128), "w13_SU must be (experts, w13_out_features) = (2, 128), got [2, 1, 128]"),
    ("w2_SU", (2, 1), "w2_SU must be (experts, hidden_size) = (2, 64), got [2, 1]"),
    ("w2_SU", (2,), "w2_SU must be (experts, hidden_size) = (2, 64), got [2]"),
    ("w2_SU", (), "per-expert tensors disagree on the number of experts"),
])
def test_moe_sign_vectors_must_cover_every_output(name, shape, message):
    args = moe_args()
    args[name] = torch.ones(shape)
    refused(moe(args), message, args)


# ------------------------------------------------------------ inputs that require grad

def grad_cases():
    """(name, make) pairs: make(requires_grad) returns a pybind call's thunk."""
    def fused(B, rvq):
        def make(rg):
            args = linear_args(B, rvq)
            for n in ("x", "sv", "su"):
                args[n].requires_grad_(rg)
            return linear(args)
        return make

    def blockdiag(rg):
        x = torch.randn(3, K, generator=torch.Generator().manual_seed(0)).requires_grad_(rg)
        return lambda: C.tesk_blockdiag_fht_cpu(x, blocks_meta(K, 16))

    def moe_grad(rg):
        args = moe_args()
        for n in ("x", "topk_weights", "w13_SU", "w2_SV", "w2_Wscale"):
            args[n].requires_grad_(rg)
        return moe(args)

    def products(op):
        def make(rg):
            x = activations(op).requires_grad_(rg)
            return product(op, x, packed_words(), None, False)
        return make

    return ([(f"fused B={B} {'rvq2' if rvq else '1-stage'}", fused(B, rvq))
             for B in (1, 8, 9) for rvq in (False, True)]
            + [("blockdiag", blockdiag), ("moe", moe_grad), ("matvec", products("matvec")),
               ("matmul", products("matmul"))])


@pytest.mark.parametrize("name,make", grad_cases(), ids=[c[0] for c in grad_cases()])
def test_pybind_results_carry_no_graph(name, make):
    """The pybind operators have no backward: whatever requires grad, the
    result is the same numbers with no graph (once, the transform's graph
    was a copy's and the dense path's left out both transforms)."""
    torch.manual_seed(0)
    plain = make(False)()
    torch.manual_seed(0)
    y = make(True)()
    assert not y.requires_grad and y.grad_fn is None
    assert torch.equal(y, plain)


# ------------------------------------------------------------ empty batches

@pytest.mark.parametrize("rvq", [False, True])
def test_fused_linear_of_no_rows(rvq):
    args = linear_args(B=0, rvq=rvq)
    y = linear(args)()
    assert y.shape == (0, M) and y.dtype == torch.float32


@pytest.mark.parametrize("shape", [(0, K), (2, 0, K)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_ops_fused_linear_of_no_rows(shape, dtype):
    args = ops_fused_linear_args()
    x = torch.zeros(shape, dtype=dtype, requires_grad=dtype == torch.float32)
    args["x"] = x
    y = ops.fused_linear(**args)
    assert y.shape == (*shape[:-1], M) and y.dtype == dtype
    if x.requires_grad:
        y.sum().backward()
        assert x.grad.shape == x.shape


def test_decode_matmul_of_no_rows():
    packed = packed_words()
    x = torch.zeros(0, K)
    y = C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, M, K)
    assert y.shape == (0, M) and y.dtype == torch.float32
    out = torch.zeros(0, M)
    assert C.tesk_decode_matmul_trellis_3inst_cpu(x, packed, M, K, 1.0, out, True) is out
    assert ops.decode_matmul(x, packed, M, K).shape == (0, M)


@pytest.mark.parametrize("op,change,message", [
    ("fused_linear", dict(trellis_packed=torch.zeros(16, 32, dtype=torch.int32)), "trellis_packed must be int16"),
    ("fused_linear", dict(trellis_packed=torch.zeros(8, 32, dtype=torch.int16)), "trellis_packed rows 8 != (m/16)*(k/16)"),
    ("fused_linear_rvq2", dict(trellis_packed2=torch.zeros(16, 96, dtype=torch.int16)),
     "trellis CPU kernel supports R (bits/weight) 1-4, got 6"),
    ("fused_linear", dict(blocks_m_meta=torch.tensor([[0, 128, 7, 0]], dtype=torch.int32)),
     "blocks_m_meta: meta block 0 (offset 0, bs 128) must be a power-of-two block inside a row of "
     "64 elements"),
])
def test_an_empty_batch_still_checks_the_layer(op, change, message):
    call, args = pybind_call(op, B=0, **change)
    refused(call, message, args)


# ------------------------------------------------------------ sizes near the int64 limit

def test_moe_twice_intermediate_is_not_wrapped():
    """2 * 2**62 wraps to -2**63 in 64 bits; the layer must not pass as gated."""
    args = moe_args() | dict(intermediate_size=2**62, w13_out_features=-2**63)
    refused(moe(args), "this entry is gated-only: w13_out must be 2*intermediate, got "
            "-9223372036854775808 vs 4611686018427387904", args)


def test_moe_tile_count_is_not_wrapped():
    """Sizes of tensors without memory (expanded or empty) can be near the
    limit: their tile count must not wrap."""
    hidden, inter = 2**62, 2**61
    args = dict(
        x=torch.zeros(0, hidden), topk_ids=torch.zeros(0, 1, dtype=torch.long),
        topk_weights=torch.zeros(0, 1), w13_trellis_packed=torch.zeros(0, 8, 32, dtype=torch.int16),
        w13_SU=torch.zeros(0, 2 * inter), w13_SV=torch.ones(1).expand(hidden), w13_Wscale=torch.zeros(0),
        w2_trellis_packed=torch.zeros(0, 8, 32, dtype=torch.int16), w2_SU=torch.zeros(0, hidden),
        w2_SV=torch.ones(1).expand(inter), w2_Wscale=torch.zeros(0), hidden_size=hidden,
        intermediate_size=inter, w13_out_features=2 * inter, blocks_n_w13_meta=blocks_meta(64),
        blocks_m_w13_meta=blocks_meta(64), blocks_n_w2_meta=blocks_meta(64),
        blocks_m_w2_meta=blocks_meta(64), activation_type=0)
    refused(moe(args), f"w13_trellis_packed must hold ({2 * inter}/16)*({hidden}/16) tiles per expert, got 8",
            args)


def test_bits_are_bounded_before_they_are_narrowed():
    """A column count of 16 * (2**32 + 2) once narrowed to R = 2."""
    packed = torch.zeros(0, 16 * (2**32 + 2), dtype=torch.int16)
    refused(lambda: C.tesk_decompress_trellis_3inst_cpu(packed, M, K),
            "trellis CPU kernel supports R (bits/weight) 2-4, got 4294967298", dict(packed=packed))

"""torch.ops.tesk: registration, fake kernels, autograd, compile and export,
the interpreter lock, and the TrellisLinear module."""
import sys
import threading
import time

import numpy as np
import pytest
import torch
from torch import nn

import reference as ref
import tesk
from tesk.nn import TrellisLinear
from tesk.quant import blocks_meta
from conftest import using
from test_moe import make_layer, make_routing

ops = torch.ops.tesk


def signs(rng, n):
    return torch.from_numpy(rng.choice([-1.0, 1.0], size=n).astype(np.float32))


def fused_args(seed, m, n, R=2, R2=None):
    """Positional and keyword arguments of tesk::fused_linear for a random layer."""
    rng = np.random.default_rng(seed)
    args = (signs(rng, n), signs(rng, m), torch.from_numpy(ref.random_packed(rng, m, n, R)),
            blocks_meta(n), blocks_meta(m), 0.03)
    kwargs = {}
    if R2 is not None:
        kwargs = dict(packed2=torch.from_numpy(ref.random_packed(rng, m, n, R2)),
                      inv_resid_scale2=0.25)
    return args, kwargs


def dense_f64(args, kwargs, m, n):
    """The layer's effective (m, n) weight in float64: su T_m wscale (W1 + s W2) T_n sv."""
    sv, su, packed, meta_n, meta_m, wscale = args
    w = ref.decode_f64(packed.numpy(), m, n, packed.shape[1] // 16)
    if kwargs:
        p2 = kwargs["packed2"].numpy()
        w = w + kwargs["inv_resid_scale2"] * ref.decode_f64(p2, m, n, p2.shape[1] // 16)
    w = float(np.float32(wscale)) * w
    blocks = lambda meta: [(o, b) for o, b, _, _ in meta.tolist()]  # noqa: E731
    w = ref.blockdiag_ref(w.T, blocks(meta_m)).T  # T_m from the left
    w = ref.blockdiag_ref(w, blocks(meta_n))  # T_n from the right
    return su.double().numpy()[:, None] * w * sv.double().numpy()[None, :]


# ------------------------------------------------------------------ opcheck

def _opcheck_cases():
    rng = np.random.default_rng(7)
    cases = []
    for R, (m, k) in ((2, (32, 64)), (3, (64, 128)), (4, (96, 192))):
        p = torch.from_numpy(ref.random_packed(rng, m, k, R))
        cases.append(("decompress", ops.decompress.default, (p, m, k), {}))
        x = torch.randn(k)
        cases.append(("decode_matvec", ops.decode_matvec.default, (x, p, m, k, 0.5), {}))
        cases.append(("decode_matvec.out", ops.decode_matvec.out, (x, p, m, k, 0.5),
                      {"accum": True, "out": torch.randn(m)}))
        for B in (2, 8):
            xb = torch.randn(B, k)
            cases.append(("decode_matmul", ops.decode_matmul.default, (xb, p, m, k), {}))
            cases.append(("decode_matmul.out", ops.decode_matmul.out, (xb, p, m, k, 2.0),
                          {"out": torch.empty(B, m)}))
    cases.append(("blockdiag_fht", ops.blockdiag_fht.default, (torch.randn(3, 96), blocks_meta(96)), {}))
    for seed, (m, n), R2, B, dtype in ((0, (64, 128), None, (1,), torch.float32),
                                       (1, (32, 64), 1, (5,), torch.float32),
                                       (2, (64, 64), None, (2, 11), torch.float32),
                                       (3, (32, 128), 2, (3,), torch.bfloat16)):
        args, kwargs = fused_args(seed, m, n, R2=R2)
        x = torch.randn(*B, n, dtype=dtype, requires_grad=dtype == torch.float32)
        cases.append(("fused_linear", ops.fused_linear.default, (x, *args), kwargs))
    args, _ = fused_args(4, 64, 64)
    cases.append(("fused_linear+bias", ops.fused_linear.default,
                  (torch.randn(300, 64, requires_grad=True), *args),
                  {"bias": torch.randn(64, requires_grad=True)}))
    layer = make_layer(5, E=3, hidden=64, inter=64)
    x, ids, wts = make_routing(5, T=4, hidden=64, top_k=2, E=3)
    cases.append(("fused_moe", ops.fused_moe.default, moe_args(layer, x, ids, wts), {}))
    return cases


def moe_args(layer, x, ids, wts, activation=0):
    L = layer
    return (x, ids, wts, L["w13_trellis_packed"], L["w13_SU"], L["w13_SV"], L["w13_Wscale"],
            L["w2_trellis_packed"], L["w2_SU"], L["w2_SV"], L["w2_Wscale"],
            L["blocks_n_w13_meta"], L["blocks_m_w13_meta"], L["blocks_n_w2_meta"],
            L["blocks_m_w2_meta"], L["hidden_size"], L["intermediate_size"], activation)


OPCHECK_CASES = _opcheck_cases()


@pytest.mark.heavy
@pytest.mark.parametrize("name,op,args,kwargs", OPCHECK_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(OPCHECK_CASES)])
def test_opcheck(name, op, args, kwargs):
    torch.library.opcheck(op, args, kwargs)


def test_every_op_is_registered_with_its_schema():
    names = {s.name for s in torch._C._jit_get_all_schemas() if s.name.startswith("tesk::")}
    assert names == {"tesk::decompress", "tesk::decode_matvec", "tesk::decode_matmul",
                     "tesk::blockdiag_fht", "tesk::fused_linear", "tesk::fused_moe"}
    assert "Tensor(a!) out" in str(ops.decode_matmul.out._schema)


def test_ops_match_the_pybind_functions():
    C = tesk._C_cpu
    rng = np.random.default_rng(3)
    m, n = 64, 128
    args, kwargs = fused_args(3, m, n, R2=2)
    sv, su, packed, meta_n, meta_m, wscale = args
    x = torch.randn(12, n)
    want = C.tesk_fused_linear_trellis_3inst_rvq2_cpu(x, sv, su, packed, kwargs["packed2"], meta_n,
                                                     meta_m, wscale, 0.25, n, m, n, m)
    assert torch.equal(ops.fused_linear(x, *args, **kwargs), want)
    assert torch.equal(ops.decompress(packed, m, n), C.tesk_decompress_trellis_3inst_cpu(packed, m, n))
    xv = torch.from_numpy(rng.standard_normal(n).astype(np.float32))
    assert torch.equal(ops.decode_matvec(xv, packed, m, n, 0.5),
                       C.tesk_decode_matvec_trellis_3inst_cpu(xv, packed, m, n, 0.5))


def test_ops_share_the_pybind_checks():
    p = torch.zeros(8, 32, dtype=torch.int16)
    with pytest.raises(RuntimeError, match=r"CPU trellis kernel needs m % 32 == 0 and k % 64 == 0"):
        ops.decompress(p, 16, 64)
    with pytest.raises(RuntimeError, match="x must be float32, bfloat16 or float16, got Double"):
        args, _ = fused_args(0, 32, 64)
        ops.fused_linear(torch.zeros(2, 64, dtype=torch.float64), *args)


# ------------------------------------------------------------------ autograd

@pytest.mark.parametrize("R2", [None, 1])
@pytest.mark.parametrize("B,bias", [(1, False), (5, True), (33, False), (300, True)])
def test_fused_linear_backward_matches_dense_float64(B, bias, R2):
    """With a bias (at B = 300 the GEMM starts from it) the layer adds it
    and its gradient is the sum of dy over the rows."""
    m, n = 64, 128
    args, kwargs = fused_args(10 + B, m, n, R2=R2)
    w = dense_f64(args, kwargs, m, n)
    x = torch.randn(B, n, requires_grad=True)
    b = torch.randn(m, requires_grad=True) if bias else None
    y = ops.fused_linear(x, *args, **kwargs, bias=b)
    want_y = x.detach().double().numpy() @ w.T + (b.detach().double().numpy() if bias else 0)
    np.testing.assert_allclose(y.detach().double().numpy(), want_y,
                               rtol=0, atol=1e-4 * np.abs(w).max() * n ** 0.5)
    dy = torch.randn(B, m)
    y.backward(dy)
    want = dy.double().numpy() @ w
    tol = 8 * np.finfo(np.float32).eps * np.abs(dy.numpy()).sum(1, keepdims=True) * np.abs(w).max() * n
    assert np.all(np.abs(x.grad.double().numpy() - want) <= tol)
    if bias:
        np.testing.assert_allclose(b.grad.numpy(), dy.sum(0).numpy(), rtol=1e-6, atol=1e-5)


@pytest.mark.parametrize("bias,message", [
    (torch.zeros(63), "bias must have out_features = 64 elements, got shape [63]"),
    (torch.zeros(1, 64), "bias must have out_features = 64 elements, got shape [1, 64]"),
    (torch.zeros(64, dtype=torch.int32), "bias must be a floating-point tensor, got Int"),
])
def test_fused_linear_refuses_a_bad_bias(bias, message):
    args, _ = fused_args(0, 64, 128)
    with pytest.raises(RuntimeError) as err:
        ops.fused_linear(torch.zeros(300, 128), *args, bias=bias)
    assert message in str(err.value)


def test_gradcheck_of_the_block_transform():
    x = torch.randn(3, 32, dtype=torch.float32, requires_grad=True)
    meta = blocks_meta(32, 8)
    y = ops.blockdiag_fht(x, meta)
    dy = torch.randn_like(y)
    (gx,) = torch.autograd.grad(y, x, dy)
    assert torch.allclose(gx, ops.blockdiag_fht(dy, meta))


@pytest.mark.parametrize("name", ["fused_moe", "decode_matvec", "decode_matmul"])
def test_ops_without_backward_refuse_a_gradient(name):
    rng = np.random.default_rng(0)
    p = torch.from_numpy(ref.random_packed(rng, 32, 64, 2))
    if name == "fused_moe":
        layer = make_layer(1, E=2, hidden=64, inter=64)
        x, ids, wts = make_routing(1, T=3, hidden=64, top_k=2, E=2)
        y = ops.fused_moe(*moe_args(layer, x.requires_grad_(), ids, wts))
    elif name == "decode_matvec":
        y = ops.decode_matvec(torch.randn(64, requires_grad=True), p, 32, 64)
    else:
        y = ops.decode_matmul(torch.randn(3, 64, requires_grad=True), p, 32, 64)
    with pytest.raises(RuntimeError, match=f"tesk.{name} has no backward; "):
        y.sum().backward()


# ------------------------------------------------------------------ module

def small_model(seed=0):
    torch.manual_seed(seed)
    dense = nn.Sequential(nn.Linear(128, 96), nn.GELU(), nn.Linear(96, 70, bias=False))
    model = nn.Sequential(TrellisLinear.from_float(dense[0], bits=4),
                          nn.GELU(), TrellisLinear.from_float(dense[2], bits=3, bits2=2))
    return dense, model


def test_trellis_linear_tracks_the_float_layer_and_pads_invisibly():
    dense, model = small_model()
    layer = model[2]
    assert (layer.in_features, layer.out_features, layer.n_pad, layer.m_pad) == (96, 70, 128, 96)
    assert repr(layer) == "TrellisLinear(in_features=96, out_features=70, bits=3+2, bias=False)"
    x = torch.randn(4, 7, 128)  # 3-D input
    y = model(x)
    assert y.shape == (4, 7, 70) and y.dtype == torch.float32
    want = dense(x)
    rel = ((y - want).norm() / want.norm()).item()
    assert rel < 0.1, rel
    # The layer's reported error is that of the weights it computes with.
    w_eff = layer(torch.eye(96)).t()
    w = dense[2].weight.detach()
    assert abs((w_eff - w).norm().item() / w.norm().item() - layer.rel_error) < 1e-5


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_trellis_linear_keeps_the_input_dtype(dtype):
    _, model = small_model()
    x = torch.randn(5, 128)
    y32 = model(x)
    y = model.to(dtype)(x.to(dtype))
    assert y.dtype == dtype
    assert torch.allclose(y.float(), y32, rtol=0.05, atol=0.05 * y32.abs().max().item())


def test_trellis_linear_state_dict_round_trip_is_exact():
    _, model = small_model()
    state = model.state_dict()
    assert {k for k in state if k.startswith("2.")} == {
        "2.packed", "2.packed2", "2.sv", "2.su", "2.meta_n", "2.meta_m", "2._extra_state"}
    with torch.device("meta"):
        fresh = nn.Sequential(TrellisLinear(128, 96, 4), nn.GELU(),
                              TrellisLinear(96, 70, 3, bits2=2, bias=False))
    fresh.load_state_dict(state, assign=True)
    x = torch.randn(9, 128)
    assert torch.equal(fresh(x), model(x))
    assert fresh[2].wscale == model[2].wscale and fresh[2].inv_resid_scale2 == model[2].inv_resid_scale2


def test_trellis_linear_refuses_a_wrong_width():
    _, model = small_model()
    with pytest.raises(ValueError, match=r"in_features = 128\), got \(3, 127\)"):
        model(torch.randn(3, 127))


def test_trellis_linear_gradient_flows_to_inputs_and_bias():
    dense, model = small_model()
    x = torch.randn(6, 128, requires_grad=True)
    model(x).square().sum().backward()
    xd = x.detach().clone().requires_grad_()
    dense(xd).square().sum().backward()
    cos = torch.nn.functional.cosine_similarity(x.grad.flatten(), xd.grad.flatten(), dim=0)
    assert cos > 0.95 and model[0].bias.grad is not None


# ------------------------------------------------------------------ compile and export

@pytest.mark.heavy
def test_compile_fullgraph_with_dynamic_batch():
    _, model = small_model()
    compiled = torch.compile(model, fullgraph=True, dynamic=True)
    with torch.no_grad():
        for B in (1, 3, 17):
            x = torch.randn(B, 128)
            # Inductor generates its own GELU: equal up to fp32 rounding.
            torch.testing.assert_close(compiled(x), model(x), rtol=1e-5, atol=1e-6)


@pytest.mark.heavy
def test_export_produces_tesk_nodes_and_runs():
    _, model = small_model()
    batch = torch.export.Dim("batch", min=1)
    ep = torch.export.export(model, (torch.randn(4, 128),), dynamic_shapes=({0: batch},))
    targets = [str(node.target) for node in ep.graph.nodes if node.op == "call_function"]
    assert targets.count("tesk.fused_linear.default") == 2, targets
    x = torch.randn(13, 128)
    assert torch.equal(ep.module()(x), model(x))


# ------------------------------------------------------------------ interpreter lock

def _ticks_inside_call(call):
    """Timestamps a second Python thread records while `call` runs, keeping
    only those in the middle 80 % of the call: none when the call holds the
    interpreter lock throughout."""
    ticks, done = [], threading.Event()

    def spin():
        while not done.is_set():
            ticks.append(time.perf_counter())

    # A short switch interval: once the call returns, the waiting thread
    # takes the lock for at most that long before t1 is read, so its ticks
    # stay out of the middle of the window.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    t = threading.Thread(target=spin)
    try:
        t.start()
        time.sleep(0.01)
        t0 = time.perf_counter()
        call()
        t1 = time.perf_counter()
    finally:
        done.set()
        t.join()
        sys.setswitchinterval(interval)
    lo, hi = t0 + 0.1 * (t1 - t0), t1 - 0.1 * (t1 - t0)
    return sum(lo < s < hi for s in ticks), t1 - t0


@pytest.mark.heavy  # timing-based: sanitizer slowdown makes it meaningless
def test_dispatcher_calls_release_the_interpreter_lock():
    torch.set_num_threads(1)
    m, n = 2048, 4096
    args, _ = fused_args(0, m, n)
    sv, su, packed, meta_n, meta_m, wscale = args
    x = torch.randn(8, n)
    C = tesk._C_cpu
    with using("scalar"):  # one long call
        released, seconds = _ticks_inside_call(lambda: ops.fused_linear(x, *args))
        # The pybind entry keeps the lock for the whole call: at most a
        # stray interpreter switch lets the other thread in.
        held, _ = _ticks_inside_call(lambda: C.tesk_fused_linear_trellis_3inst_cpu(
            x, sv, su, packed, meta_n, meta_m, wscale, n, m, n, m))
    assert released > 100 and released > 10 * held, (released, held, seconds)


def test_profiler_names_the_operator():
    _, model = small_model()
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as prof:
        model(torch.randn(2, 128))
    names = {e.key for e in prof.key_averages()}
    assert "tesk::fused_linear" in names, sorted(names)

"""Fused mixture-of-experts operator against a float64 numpy model of the layer.

The model decodes every expert's weights with tests/reference.py and applies
sign vectors, block Hadamard transforms, the gated activation and the
weighted sum of each token's routed experts in float64.
"""
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

import reference as ref
import tesk
from conftest import using

C = tesk._C_cpu
EPS32 = float(np.finfo(np.float32).eps)
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------- layer model

def block_meta(n, rng):
    """int32 (nblocks, 4) tiling a row of n with power-of-two blocks, some split."""
    rows, off = [], 0
    while off < n:
        bs = 1 << ((n - off).bit_length() - 1)
        if bs >= 32 and rng.random() < 0.5:
            bs //= 2
        rows.append((off, bs, bs.bit_length() - 1, 0))
        off += bs
    return torch.tensor(rows, dtype=torch.int32)


def make_layer(seed, E, hidden, inter, R13=2, R2=2):
    """Keyword arguments of the operator for a random layer (routing excluded)."""
    rng = np.random.default_rng(seed)

    def signs(*shape):
        return torch.from_numpy(rng.choice([-1.0, 1.0], size=shape).astype(np.float32))

    def scales(k):
        return torch.from_numpy((rng.uniform(0.5, 1.5, E) / np.sqrt(k)).astype(np.float32))

    w13 = np.stack([ref.random_packed(rng, 2 * inter, hidden, R13) for _ in range(E)])
    w2 = np.stack([ref.random_packed(rng, hidden, inter, R2) for _ in range(E)])
    return dict(
        w13_trellis_packed=torch.from_numpy(w13), w13_SU=signs(E, 2 * inter),
        w13_SV=signs(hidden), w13_Wscale=scales(hidden),
        w2_trellis_packed=torch.from_numpy(w2), w2_SU=signs(E, hidden), w2_SV=signs(inter),
        w2_Wscale=scales(inter), hidden_size=hidden, intermediate_size=inter,
        w13_out_features=2 * inter, blocks_n_w13_meta=block_meta(hidden, rng),
        blocks_m_w13_meta=block_meta(2 * inter, rng), blocks_n_w2_meta=block_meta(inter, rng),
        blocks_m_w2_meta=block_meta(hidden, rng))


def make_routing(seed, T, hidden, top_k, E):
    """x, ids and weights; ids include -1 and ids >= E, and one token lists an
    expert twice when top_k allows it."""
    rng = np.random.default_rng(seed + 1000)
    x = torch.from_numpy(rng.standard_normal((T, hidden)).astype(np.float32))
    ids = rng.integers(0, E, size=(T, top_k))
    if T >= 3 and top_k >= 1:
        ids[0, 0], ids[1, -1] = -1, E
    if T >= 1 and top_k >= 2:
        ids[-1, :2] = rng.integers(0, E)
    wts = torch.from_numpy(rng.uniform(0.1, 1.0, size=(T, top_k)).astype(np.float32))
    return x, torch.from_numpy(ids), wts


def run(layer, x, ids, wts, activation):
    return C.tesk_fused_moe_trellis_3inst_cpu(x=x, topk_ids=ids, topk_weights=wts,
                                              activation_type=activation, **layer)


def block_transform(v, meta):
    return ref.blockdiag_ref(v, [(off, bs) for off, bs, _, _ in meta.tolist()])


def activation_f64(gate, code):
    if code == 0:
        return gate / (1.0 + np.exp(-gate))
    if code == 1:
        return 0.5 * gate * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (gate + 0.044715 * gate**3)))
    return np.maximum(gate, 0.0) ** 2


def reference_moe(layer, x, ids, wts, activation, decode=ref.decode_f64):
    """(out, tol): the float64 layer output, and per element the float32 error
    allowed, k*eps times the magnitude of what each token sums (k = hidden +
    inter, the reduction lengths the two projections chain). decode(packed,
    m, k, R) gives an expert's float64 weights in the layer's code."""
    hidden, inter = layer["hidden_size"], layer["intermediate_size"]
    w13, w2 = layer["w13_trellis_packed"], layer["w2_trellis_packed"]
    R13, R2 = w13.shape[2] // 16, w2.shape[2] // 16
    f64 = lambda t: t.double().numpy()  # noqa: E731
    xs, ids, wts = f64(x.float()), ids.long().numpy(), f64(wts)
    T, E = xs.shape[0], w13.shape[0]
    out = np.zeros((T, hidden))
    mag = np.zeros(T)
    for e in range(E):
        t_idx, j_idx = np.nonzero(ids == e)
        if t_idx.size == 0:
            continue
        W13 = decode(w13[e].numpy(), 2 * inter, hidden, R13)
        W2 = decode(w2[e].numpy(), hidden, inter, R2)
        u = block_transform(xs[t_idx] * f64(layer["w13_SV"]), layer["blocks_n_w13_meta"])
        h = float(layer["w13_Wscale"][e]) * u @ W13.T
        h = block_transform(h, layer["blocks_m_w13_meta"]) * f64(layer["w13_SU"][e])
        a = activation_f64(h[:, :inter], activation) * h[:, inter:]
        u2 = block_transform(a * f64(layer["w2_SV"]), layer["blocks_n_w2_meta"])
        z = float(layer["w2_Wscale"][e]) * u2 @ W2.T
        z = block_transform(z, layer["blocks_m_w2_meta"]) * f64(layer["w2_SU"][e])
        w = wts[t_idx, j_idx][:, None]
        np.add.at(out, t_idx, w * z)
        np.add.at(mag, t_idx, np.abs(w[:, 0]) * np.abs(z).max(axis=1))
    tol = 4.0 * EPS32 * (hidden + inter) * np.broadcast_to(mag[:, None], out.shape)
    return out, tol + 1e-30


def assert_matches(got, want, tol, what):
    assert got.dtype == torch.float32 and tuple(got.shape) == want.shape, (
        f"{what}: got {got.dtype} {tuple(got.shape)}, want float32 {want.shape}")
    g = got.double().numpy()
    bad = ~(np.abs(g - want) <= tol)
    if bad.any():
        pos = tuple(int(i) for i in np.argwhere(bad)[0])
        pytest.fail(f"{what}: first difference at (token, column) {pos}: got {g[pos]!r}, "
                    f"want {want[pos]!r}, tol {tol[pos]:.3g}")


def assert_identical(a, b, what):
    pos = ref.first_difference(a.numpy(), b.numpy())
    assert pos is None, f"{what}: first difference at {pos}: {a[pos].item()!r} vs {b[pos].item()!r}"


# ------------------------------------------------------------ numeric checks

# seed, E, hidden, inter, top_k, T, R13, R2, activation
LAYERS = [
    (1, 4, 64, 64, 1, 5, 2, 2, 0),
    (2, 3, 128, 64, 2, 7, 3, 2, 1),
    (3, 5, 192, 128, 3, 6, 4, 3, 2),
    (4, 2, 256, 256, 2, 12, 2, 4, 0),
    (5, 6, 64, 192, 3, 4, 3, 3, 1),
    (6, 8, 256, 64, 2, 9, 4, 2, 2),
    (7, 1, 128, 128, 3, 3, 2, 2, 1),
]


@pytest.mark.parametrize("case", LAYERS, ids=lambda c: "seed%d-E%d-h%d-i%d-k%d-T%d-R%d/%d-act%d" % c)
def test_layer_matches_reference(tier, case):
    seed, E, hidden, inter, top_k, T, R13, R2, activation = case
    layer = make_layer(seed, E, hidden, inter, R13, R2)
    x, ids, wts = make_routing(seed, T, hidden, top_k, E)
    with using(tier):
        got = run(layer, x, ids, wts, activation)
    want, tol = reference_moe(layer, x, ids, wts, activation)
    assert_matches(got, want, tol, f"tier {tier} seed {seed} E={E} hidden={hidden} inter={inter} "
                                   f"top_k={top_k} T={T} R13={R13} R2={R2} act={activation}")


@pytest.mark.parametrize("n", [1, 2, 8, 9, 16, 300])
def test_rows_per_expert(tier, n):
    """n rows for one expert: matvec (1), matmul kernel (2..8), weight panels above 8."""
    seed, E, hidden, inter = 11, 3, 128, 64
    layer = make_layer(seed, E, hidden, inter, 3, 2)
    x, _, _ = make_routing(seed, n, hidden, 1, E)
    ids = torch.full((n, 1), 1)
    wts = torch.full((n, 1), 0.75)
    with using(tier):
        got = run(layer, x, ids, wts, 0)
    want, tol = reference_moe(layer, x, ids, wts, 0)
    assert_matches(got, want, tol, f"tier {tier} seed {seed} hidden={hidden} inter={inter} n={n}")


@pytest.mark.parametrize("T", [1, 5, 12, 150])
@pytest.mark.parametrize("spread", ["one-expert", "all-experts"])
def test_one_and_two_threads_identical(tier, spread, T):
    """One used expert runs serially with block-parallel kernels (or panels,
    above 8 rows) on two threads; two or more run expert-parallel, each on one
    thread. Both must equal the one-thread result, also under inference mode
    (which the worker threads do not inherit)."""
    seed, E, hidden, inter = 21, 4, 128, 128
    layer = make_layer(seed, E, hidden, inter, 2, 3)
    x, ids, wts = make_routing(seed, T, hidden, 2, E)
    if spread == "one-expert":
        ids[:, 0], ids[:, 1] = 2, -1
    else:
        ids = torch.arange(2 * T).reshape(T, 2) % E
    results = {}
    with using(tier):
        for threads in (1, 2):
            torch.set_num_threads(threads)
            results[threads] = run(layer, x, ids, wts, 1)
            with torch.inference_mode():
                results[threads, "inference"] = run(layer, x, ids, wts, 1)
    what = f"tier {tier} seed {seed} {spread} T={T}"
    for key in (2, (1, "inference"), (2, "inference")):
        assert_identical(results[1], results[key], f"{what}: 1 thread vs {key}")
    want, tol = reference_moe(layer, x, ids, wts, 1)
    assert_matches(results[2], want, tol, what)


@pytest.mark.parametrize("loads", [
    [200] + [1] * 15,  # one expert over every thread's share: it runs alone, on all threads
    [90, 70] + [3] * 6 + [0] * 4 + [1] * 4,  # two such experts, then small ones claimed
    [0, 40, 0, 9, 8, 1],  # panels (40, 9), decode kernels (8) and a vector (1) claimed
    [0, 40, 0, 9, 8, 1] + [1] * 30,  # the same, claimed among many on eight threads too
    [9, 12, 16, 0, 11, 14, 2],  # experts of 9 to 16 rows, each on panels of its own
])
def test_uneven_expert_loads_identical_over_threads(tier, loads):
    """Experts with very different row counts: those with more than one
    thread's share of the rows run one after another across the threads,
    the rest are claimed largest first, each by one thread, unless there are
    fewer than two a thread (they then run one after another too). Which
    thread runs what depends on the thread count and on timing; no bit may."""
    seed, E, hidden, inter = 31, len(loads), 128, 64
    layer = make_layer(seed, E, hidden, inter, 3, 2)
    T = sum(loads)
    x, _, wts = make_routing(seed, T, hidden, 1, E)
    ids = torch.from_numpy(np.random.default_rng(seed).permutation(np.repeat(np.arange(E), loads)))
    ids = ids.reshape(T, 1)
    results = {}
    with using(tier):
        for threads in (1, 2, 3, 8):
            torch.set_num_threads(threads)
            results[threads] = run(layer, x, ids, wts, 0)
    for threads in (2, 3, 8):
        assert_identical(results[1], results[threads], f"tier {tier} loads {loads}: 1 vs {threads} threads")
    want, tol = reference_moe(layer, x, ids, wts, 0)
    assert_matches(results[1], want, tol, f"tier {tier} loads {loads}")


@pytest.mark.parametrize("T,top_k", [(0, 2), (3, 0)])
def test_empty_routing_gives_zeros(tier, T, top_k):
    layer = make_layer(31, 2, 64, 64)
    x = torch.randn(T, 64, generator=torch.Generator().manual_seed(31))
    with using(tier):
        got = run(layer, x, torch.zeros(T, top_k, dtype=torch.long), torch.ones(T, top_k), 2)
    assert got.dtype == torch.float32 and tuple(got.shape) == (T, 64)
    assert torch.count_nonzero(got) == 0


@pytest.mark.parametrize("hidden,inter", [(64, 64), (96, 64), (64, 96)])
def test_no_valid_id_runs_no_expert(tier, hidden, inter):
    """Only ids < 0 or >= E: zeros, and sizes no kernel accepts go unreported."""
    layer = make_layer(32, 3, hidden, inter)
    x = torch.randn(4, hidden, generator=torch.Generator().manual_seed(32))
    ids = torch.tensor([[-1, 3], [4, -2], [3, 3], [-1, -1]])
    with using(tier):
        got = run(layer, x, ids, torch.ones(4, 2), 0)
    assert got.dtype == torch.float32 and tuple(got.shape) == (4, hidden)
    assert torch.count_nonzero(got) == 0


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")], ids=["nan", "inf", "-inf"])
def test_skipped_slots_never_read_their_weight(tier, bad):
    """A slot whose id is outside [0, E) contributes nothing, whatever its
    weight; a used slot's non-finite weight still reaches its token."""
    seed, E, hidden, inter = 33, 3, 64, 128
    layer = make_layer(seed, E, hidden, inter)
    x, ids, wts = make_routing(seed, 5, hidden, 3, E)
    ids[0, 0], ids[1, 2], ids[2, 1], ids[3, :] = -1, E, E + 7, torch.tensor([-5, 1, E])
    skipped = (ids < 0) | (ids >= E)
    wts[skipped] = bad
    want, tol = reference_moe(layer, x, ids, wts, 0)
    with using(tier):
        got = run(layer, x, ids, wts, 0)
        assert_matches(got, want, tol, f"tier {tier} seed {seed} skipped weights {bad}")
        args = {k: v for k, v in layer.items() if k != "w13_out_features"}
        via_op = torch.ops.tesk.fused_moe(
            x, ids, wts, args.pop("w13_trellis_packed"), args.pop("w13_SU"), args.pop("w13_SV"),
            args.pop("w13_Wscale"), args.pop("w2_trellis_packed"), args.pop("w2_SU"), args.pop("w2_SV"),
            args.pop("w2_Wscale"), args.pop("blocks_n_w13_meta"), args.pop("blocks_m_w13_meta"),
            args.pop("blocks_n_w2_meta"), args.pop("blocks_m_w2_meta"), hidden, inter, 0)
        assert_identical(via_op, got, f"tier {tier}: torch.ops.tesk.fused_moe vs pybind")
        used = wts.clone()
        used[4, 0] = bad  # slot 0 of token 4 is routed to an expert
        poisoned = run(layer, x, ids, used, 0)
    assert not torch.isfinite(poisoned[4]).any() and torch.isfinite(poisoned[:4]).all()


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64])
def test_x_dtypes_convert_to_float32(tier, dtype):
    seed = 41
    layer = make_layer(seed, 3, 64, 128)
    x, ids, wts = make_routing(seed, 6, 64, 2, 3)
    x = x.to(dtype)
    with using(tier):
        got = run(layer, x, ids, wts, 0)
        want = run(layer, x.float(), ids, wts, 0)
    assert got.dtype == torch.float32
    assert_identical(got, want, f"tier {tier} seed {seed} x {dtype} vs float32")


def test_int32_ids_match_int64(tier):
    seed = 42
    layer = make_layer(seed, 4, 64, 64)
    x, ids, wts = make_routing(seed, 6, 64, 2, 4)
    with using(tier):
        got = run(layer, x, ids.int(), wts, 2)
        want = run(layer, x, ids.long(), wts, 2)
    assert_identical(got, want, f"tier {tier} seed {seed} int32 vs int64 ids")


def test_noncontiguous_packed_matches_contiguous(tier):
    seed = 43
    layer = make_layer(seed, 3, 128, 64)
    x, ids, wts = make_routing(seed, 5, 128, 2, 3)
    strided = dict(layer)
    for name in ("w13_trellis_packed", "w2_trellis_packed"):
        strided[name] = layer[name].transpose(1, 2).contiguous().transpose(1, 2)
        assert not strided[name].is_contiguous()
    with using(tier):
        got = run(strided, x, ids, wts, 1)
        want = run(layer, x, ids, wts, 1)
    assert_identical(got, want, f"tier {tier} seed {seed} strided vs contiguous packed")


BATCH_SCRIPT = """
import sys, torch
import test_moe
test_moe.C.tesk_cpu_set_isa(sys.argv[1])
torch.save(test_moe.batch_range_outputs(), sys.argv[2])
"""


def batch_range_outputs():
    """Outputs for 9..16 rows on one expert of a fixed layer."""
    layer = make_layer(51, 2, 64, 64, 2, 2)
    outs = []
    for n in range(9, 17):
        x, _, _ = make_routing(51, n, 64, 1, 2)
        outs.append(run(layer, x, torch.zeros(n, 1, dtype=torch.long), torch.ones(n, 1), 0))
    return outs


def test_batch_ceiling_above_8_keeps_large_batches_on_panels(tier, tmp_path):
    """A ceiling of 16 must not hand 9..16 rows to the 8-row matmul kernel:
    the results equal the panel path's under the default ceiling, bit for bit."""
    path = tmp_path / "out.pt"
    root = os.path.dirname(os.path.dirname(os.path.abspath(tesk.__file__)))
    env = dict(os.environ, TESK_TRELLIS_CPU_BATCH_MAX="16",
               PYTHONPATH=os.pathsep.join([TESTS_DIR, root, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", BATCH_SCRIPT, tier, str(path)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, (
        f"tier {tier}: subprocess with ceiling 16 exited {proc.returncode}:\n{proc.stderr[-3000:]}")
    got = torch.load(path)
    with using(tier):
        want = batch_range_outputs()
    layer = make_layer(51, 2, 64, 64, 2, 2)
    for n, g, w in zip(range(9, 17), got, want):
        assert_identical(g, w, f"tier {tier} seed 51 n={n} ceiling 16 vs default")
        x, _, _ = make_routing(51, n, 64, 1, 2)
        ids = torch.zeros(n, 1, dtype=torch.long)
        r, tol = reference_moe(layer, x, ids, torch.ones(n, 1), 0)
        assert_matches(g, r, tol, f"tier {tier} seed 51 n={n} ceiling 16")


# -------------------------------------------------------------------- checks

E0, H0, I0, T0, K0 = 2, 64, 64, 3, 2  # the valid layer the faults below break


def valid_args():
    layer = make_layer(71, E0, H0, I0)
    x, ids, wts = make_routing(71, T0, H0, K0, E0)
    return dict(layer, x=x, topk_ids=ids.clamp(0, E0 - 1), topk_weights=wts, activation_type=0)


def _set(**kw):
    return lambda a: a.update({k: v(a) for k, v in kw.items()})


# One fault per check, in check order. Each fault leaves every earlier check
# passing, so applying a fault together with all later ones must still report
# its own message. (The CUDA test of x needs a CUDA build.)
PART_FAULTS = [
    ("x-width", _set(x=lambda a: a["x"][:, :-1]), "x must be (tokens, hidden)"),
    ("x-dtype", _set(x=lambda a: a["x"].to(torch.complex64)),
     "x must be a floating-point tensor, got ComplexFloat"),
    ("routing-shapes", _set(topk_weights=lambda a: torch.ones(a["topk_ids"].shape[0], K0 + 1)),
     "topk_ids and topk_weights must both be (tokens, top_k)"),
    ("routing-rows", _set(topk_ids=lambda a: torch.zeros(T0 + 1, K0, dtype=torch.long,
                                                         device=a["topk_ids"].device),
                          topk_weights=lambda a: torch.ones(T0 + 1, K0)),
     "routing rows must match tokens"),
    ("gated-only", _set(w13_out_features=lambda a: 2 * I0 + 1),
     "this entry is gated-only: w13_out must be 2*intermediate, got 129 vs 64"),
    ("activation", _set(activation_type=lambda a: 3),
     "activation must be 0 (silu), 1 (gelu-tanh) or 2 (relu^2); the *_no_mul variants have no "
     "gated fused path"),
    ("experts", _set(w2_Wscale=lambda a: torch.ones(E0 + 1)),
     "per-expert tensors disagree on the number of experts"),
    ("w13-su-width", _set(w13_SU=lambda a: a["w13_SU"][:, :1]),
     "w13_SU must be (experts, w13_out_features) = (2, 128), got [2, 1]"),
    ("w2-su-width", _set(w2_SU=lambda a: a["w2_SU"][:, 0]),
     "w2_SU must be (experts, hidden_size) = (2, 64), got [2]"),
    ("sv", _set(w13_SV=lambda a: torch.ones(H0 + 1)),
     "SV is shared across experts and sized by the shard's INPUT dim"),
    ("w13-rank", _set(w13_trellis_packed=lambda a: a["w13_trellis_packed"].unsqueeze(1)),
     "packed MoE weights must be (E, tiles, 16*R)"),
    ("w2-bits", _set(w2_trellis_packed=lambda a: a["w2_trellis_packed"][:, :, :16]),
     "trellis CPU MoE supports R (bits/weight) 2-4, got 1"),
]
# Checks of the memory the operator reads directly; they follow the above.
MEMORY_FAULTS = [
    ("ids-device", _set(topk_ids=lambda a: a["topk_ids"].to("meta")),
     "topk_ids must be a CPU tensor"),
    ("ids-dtype", _set(topk_ids=lambda a: a["topk_ids"].float()),
     "topk_ids must be an integer tensor, got Float"),
    ("w13-dtype", _set(w13_trellis_packed=lambda a: a["w13_trellis_packed"].int()),
     "w13_trellis_packed must be a CPU int16 tensor"),
    ("w13-tiles", _set(w13_trellis_packed=lambda a: a["w13_trellis_packed"][:, :-1]),
     "w13_trellis_packed must hold (128/16)*(64/16) = 32 tiles per expert, got 31"),
    ("w2-dtype", _set(w2_trellis_packed=lambda a: a["w2_trellis_packed"].int()),
     "w2_trellis_packed must be a CPU int16 tensor"),
    ("w2-tiles", _set(w2_trellis_packed=lambda a: a["w2_trellis_packed"][:, :-1]),
     "w2_trellis_packed must hold (64/16)*(64/16) = 16 tiles per expert, got 15"),
    ("n13-meta-dtype", _set(blocks_n_w13_meta=lambda a: a["blocks_n_w13_meta"].long()),
     "blocks_n_w13_meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}"),
    ("m13-meta-pow2", _set(blocks_m_w13_meta=lambda a: torch.tensor([[0, 96, 6, 0]],
                                                                     dtype=torch.int32)),
     "blocks_m_w13_meta: meta block 0 (offset 0, bs 96) must be a power-of-two block inside a "
     "row of 128 elements"),
    ("n2-meta-shape", _set(blocks_n_w2_meta=lambda a: a["blocks_n_w2_meta"][:, :3]),
     "blocks_n_w2_meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}"),
    ("m2-meta-bounds", _set(blocks_m_w2_meta=lambda a: torch.tensor(
        [[0, 32, 5, 0], [48, 32, 5, 0]], dtype=torch.int32)),
     "blocks_m_w2_meta: meta block 1 (offset 48, bs 32) must be a power-of-two block inside a "
     "row of 64 elements"),
] + [fault for name in ("topk_weights", "w13_SU", "w13_SV", "w13_Wscale", "w2_SU", "w2_SV", "w2_Wscale")
      for fault in ((f"{name}-device", _set(**{name: lambda a, name=name: a[name].to("meta")}),
                     f"{name} must be a CPU tensor"),
                    (f"{name}-dtype", _set(**{name: lambda a, name=name: a[name].to(torch.complex64)}),
                     f"{name} must be a floating-point tensor, got ComplexFloat"))]
FAULTS = PART_FAULTS + MEMORY_FAULTS


def call(args):
    return C.tesk_fused_moe_trellis_3inst_cpu(**args)


def test_valid_args_run():
    assert tuple(call(valid_args()).shape) == (T0, H0)


@pytest.mark.parametrize("with_later", [False, True], ids=["alone", "with-later-faults"])
@pytest.mark.parametrize("index", range(len(FAULTS)), ids=[f[0] for f in FAULTS])
def test_check_messages_in_order(index, with_later):
    args = valid_args()
    for _, fault, _ in (FAULTS[index:] if with_later else [FAULTS[index]])[::-1]:
        fault(args)
    with pytest.raises(RuntimeError) as err:
        call(args)
    assert str(err.value) == FAULTS[index][2]


@pytest.mark.parametrize("name", ["w13_trellis_packed", "w2_trellis_packed"])
@pytest.mark.parametrize("cols,shown", [(8, "0.5"), (16, "1"), (24, "1.5"), (40, "2.5"),
                                        (72, "4.5"), (80, "5")])
def test_bits_message_shows_columns_over_16(name, cols, shown):
    args = valid_args()
    p = args[name]
    args[name] = torch.zeros(p.shape[0], p.shape[1], cols, dtype=torch.int16)
    with pytest.raises(RuntimeError) as err:
        call(args)
    assert str(err.value) == f"trellis CPU MoE supports R (bits/weight) 2-4, got {shown}"


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("hidden,inter,shape", [(96, 64, "128, 96"), (64, 96, "64, 96"),
                                                (64, 48, "64, 48")])
def test_kernel_shape_rule_when_an_expert_runs(hidden, inter, shape, threads):
    """Reported from the first projection that cannot run, also when raised on a
    worker thread (two used experts on two threads run expert-parallel)."""
    torch.set_num_threads(threads)
    layer = make_layer(72, 2, hidden, inter)
    x = torch.randn(2, hidden, generator=torch.Generator().manual_seed(72))
    with pytest.raises(RuntimeError) as err:
        run(layer, x, torch.tensor([[0], [1]]), torch.ones(2, 1), 0)
    assert str(err.value) == f"CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got ({shape})"


@pytest.mark.parametrize("fault", MEMORY_FAULTS, ids=[f[0] for f in MEMORY_FAULTS])
def test_memory_checks_run_without_valid_ids(fault):
    """Ids, packed words and block descriptions are checked also when no pair
    selects an expert."""
    args = valid_args()
    args["topk_ids"] = torch.full((T0, K0), -1)
    fault[1](args)
    with pytest.raises(RuntimeError) as err:
        call(args)
    assert str(err.value) == fault[2]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name,message", [
    ("x", "x must be a CPU tensor"),
    ("w13_Wscale", "w13_Wscale must be a CPU tensor"),
    ("w2_SU", "w2_SU must be a CPU tensor"),
    ("w13_trellis_packed", "w13_trellis_packed must be a CPU int16 tensor"),
    ("w2_trellis_packed", "w2_trellis_packed must be a CPU int16 tensor"),
] + [(f"blocks_{side}_meta", f"blocks_{side}_meta must be CPU int32 (nblocks, 4) "
      "{offset, bs, log_bs, pad}") for side in ("n_w13", "m_w13", "n_w2", "m_w2")])
def test_tensors_without_cpu_memory_refused(name, message, threads):
    """Refused on the calling thread: with two threads the experts run on
    workers, where such a tensor once hung the call."""
    torch.set_num_threads(threads)
    args = valid_args()
    args[name] = args[name].to("meta")
    with pytest.raises(RuntimeError) as err:
        call(args)
    assert str(err.value) == message

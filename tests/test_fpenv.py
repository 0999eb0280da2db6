"""No result depends on the caller's floating-point environment.

A fresh interpreter computes every operator on every tier and decode variant
once on one thread in the default environment, then again on two threads
after changing the calling thread's rounding mode (fesetround from libm) or
setting flush-to-zero / denormals-are-zero (torch.set_flush_denormal). The
worker threads are created while the rounding mode is upward, so they carry
it too. Every result must equal the default one bit for bit, and the
caller's environment must be as it set it after each call.
"""
import json
import subprocess
import sys

import pytest

SCRIPT = r"""
import ctypes, json
import numpy as np, torch, tesk

C = tesk._C_cpu
libm = ctypes.CDLL("libm.so.6")
FE = {"nearest": 0x000, "downward": 0x400, "upward": 0x800, "towardzero": 0xC00}
TIERS = [t for t in ("scalar", "avx2", "avx512", "avx512fp16") if C.tesk_cpu_isa_available(t)]

rng = np.random.default_rng(11)
m, k = 96, 128
f32 = lambda a: torch.from_numpy(np.asarray(a, dtype=np.float32))
words = lambda *shape: torch.from_numpy(rng.integers(-2**15, 2**15, shape).astype(np.int16))
P = {R: words((m // 16) * (k // 16), 16 * R) for R in (1, 2, 3, 4)}
X = f32(rng.standard_normal((12, k)))
TINY = X * 1e-39  # denormal activations: flushing them changes the products
START = f32(rng.standard_normal((8, m)))
SV, SU = f32(rng.uniform(0.5, 1.5, k)), f32(rng.uniform(0.5, 1.5, m))
META_N = torch.tensor([[0, 64, 6, 0], [64, 32, 5, 0], [96, 32, 5, 0]], dtype=torch.int32)
META_M = torch.tensor([[0, 64, 6, 0], [64, 32, 5, 0]], dtype=torch.int32)
META_64 = torch.tensor([[0, 32, 5, 0], [32, 32, 5, 0]], dtype=torch.int32)
E, H, I = 3, 64, 64
MOE = dict(w13_trellis_packed=torch.stack([words(2 * I * H // 256, 32) for _ in range(E)]),
           w13_SU=f32(rng.uniform(0.5, 1.5, (E, 2 * I))), w13_SV=f32(rng.uniform(0.5, 1.5, H)),
           w13_Wscale=f32(rng.uniform(0.05, 0.1, E)),
           w2_trellis_packed=torch.stack([words(H * I // 256, 48) for _ in range(E)]),
           w2_SU=f32(rng.uniform(0.5, 1.5, (E, H))), w2_SV=f32(rng.uniform(0.5, 1.5, I)),
           w2_Wscale=f32(rng.uniform(0.05, 0.1, E)), hidden_size=H, intermediate_size=I,
           w13_out_features=2 * I, blocks_n_w13_meta=META_64, blocks_m_w13_meta=META_N,
           blocks_n_w2_meta=META_64, blocks_m_w2_meta=META_64)
IDS = torch.from_numpy(rng.integers(0, E, (5, 2)))
WTS = f32(rng.uniform(0.1, 1.0, (5, 2)))


def fused(B, rvq=False):
    args = (X[:B], SV, SU, P[2])
    if rvq:
        return C.tesk_fused_linear_trellis_3inst_rvq2_cpu(*args, P[1], META_N, META_M, 0.37, 0.3,
                                                          k, m, k, m)
    return C.tesk_fused_linear_trellis_3inst_cpu(*args, META_N, META_M, 0.37, k, m, k, m)


CASES = {
    "fht": lambda: C.tesk_blockdiag_fht_cpu(X, META_N),
    "matvec tiny": lambda: C.tesk_decode_matvec_trellis_3inst_cpu(TINY[0], P[2], m, k, 0.37),
    "matmul tiny": lambda: C.tesk_decode_matmul_trellis_3inst_cpu(TINY[:4], P[2], m, k, 0.37),
    "fused B1": lambda: fused(1),
    "fused B5 rvq2": lambda: fused(5, rvq=True),
    "fused B12": lambda: fused(12),
    "moe silu": lambda: C.tesk_fused_moe_trellis_3inst_cpu(X[:5, :H], IDS, WTS, activation_type=0, **MOE),
    "moe gelu": lambda: C.tesk_fused_moe_trellis_3inst_cpu(X[:5, :H], IDS, WTS, activation_type=1, **MOE),
}
for R in (1, 2, 3, 4):
    CASES[f"decompress R={R}"] = lambda R=R: C.tesk_decompress_trellis_3inst_cpu(P[R], m, k, allow_r1=True)
    CASES[f"matvec R={R}"] = lambda R=R: C.tesk_decode_matvec_trellis_3inst_cpu(
        X[0], P[R], m, k, 0.37, START[0].clone(), True)
    for B in (3, 8):
        CASES[f"matmul R={R} B={B}"] = lambda R=R, B=B: C.tesk_decode_matmul_trellis_3inst_cpu(
            X[:B], P[R], m, k, 0.37, START[:B].clone(), True)


def outputs():
    out = {}
    for tier in TIERS:
        C.tesk_cpu_set_isa(tier)
        for variant in ("arith", "lut"):
            C.tesk_cpu_set_decode_variant(variant)
            for name, fn in CASES.items():
                out[tier, variant, name] = fn()
    return out


# The worker threads start while the rounding mode is upward.
torch.set_num_threads(2)
libm.fesetround(FE["upward"])
C.tesk_decode_matvec_trellis_3inst_cpu(X[0], P[2], m, k)
libm.fesetround(FE["nearest"])

torch.set_num_threads(1)
want = outputs()
torch.set_num_threads(2)
thirds = (torch.tensor([1.0, -1.0]) / 3).tolist()  # each mode rounds one of them differently
report = {"mismatches": {t: [] for t in TIERS}, "checked": {t: 0 for t in TIERS}, "env_kept": True,
          "env_took_effect": True}
for mode in ("upward", "downward", "towardzero", "flush"):
    if mode == "flush":
        torch.set_flush_denormal(True)
        took = (torch.tensor([1e-39]) * 1.0).item() == 0.0
    else:
        libm.fesetround(FE[mode])
        took = (torch.tensor([1.0, -1.0]) / 3).tolist() != thirds
    got = outputs()
    if mode == "flush":
        report["env_kept"] &= (torch.tensor([1e-39]) * 1.0).item() == 0.0
        torch.set_flush_denormal(False)
    else:
        report["env_kept"] &= libm.fegetround() == FE[mode]
        libm.fesetround(FE["nearest"])
    report["env_took_effect"] &= took
    for key, y in got.items():
        report["checked"][key[0]] += 1
        bits = torch.int32 if y.dtype == torch.float32 else torch.int16
        if not torch.equal(y.view(bits), want[key].view(bits)):
            report["mismatches"][key[0]].append(f"{mode}: {key[1]} {key[2]}")
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def report():
    proc = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, f"subprocess exited {proc.returncode}:\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout)


def test_environment_changes_reach_the_caller_and_stay(report):
    assert report["env_took_effect"], "fesetround / set_flush_denormal had no effect on torch"
    assert report["env_kept"], "an operator changed the caller's floating-point environment"


def test_results_ignore_the_callers_environment(tier, report):
    assert report["checked"][tier] > 0
    assert not report["mismatches"][tier], f"tier {tier}: " + "; ".join(report["mismatches"][tier])

"""Benchmark table: the library's kernels beside dense PyTorch on this machine.

Rates are weights per second per core (m*k / time / threads). "hot" reuses
one matrix (it stays in cache where it fits); "streamed" cycles through
layers whose dense fp32 weights total at least 1 GiB, as token generation
reads every layer once per token.
"""
import os
import platform
import resource
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tesk  # noqa: E402
import codes  # noqa: E402
import formats  # noqa: E402
import large  # noqa: E402
import model  # noqa: E402
import moe  # noqa: E402
import quant  # noqa: E402
from common import keep_freed_blocks, median_seconds, ms, print_table, summary, threads  # noqa: E402
from peak import fma_peak_gflops, peak_share  # noqa: E402
from report import write_json  # noqa: E402

C = tesk._C_cpu
M = K = 4096
TIERS = [t for t in ("scalar", "avx2", "avx512", "avx512fp16") if C.tesk_cpu_isa_available(t)]
STREAM_LAYERS = 16  # 16 x 64 MiB of dense fp32 = 1 GiB


def random_packed(rng, m, k, R):
    n = (m // 16) * (k // 16)
    return torch.from_numpy(rng.integers(0, 1 << 16, size=(n, 16 * R), dtype=np.uint16).view(np.int16))


def reps_for(tier):
    return 3 if tier == "scalar" else 9


def rate(seconds, nthreads, m=M, k=K):
    return f"{m * k / seconds / nthreads / 1e9:.2f}"


def decompression_table(rng):
    rows = []
    for R in (2, 3, 4):
        p = random_packed(rng, M, K, R)
        for tier in TIERS:
            C.tesk_cpu_set_isa(tier)
            t = median_seconds(lambda: C.tesk_decompress_trellis_3inst_cpu(p, M, K), reps=reps_for(tier))
            rows.append([tier, R, ms(t), rate(t, 1)])
    print_table(f"decompression {M}x{K} to fp16 (one thread)",
                ["tier", "R", "ms", "G weights/s"], rows)


def dense_variants(W):
    """Dense PyTorch forms of W: name -> function of x (float32 rows)."""
    out = {"dense fp32": lambda x: x @ W.t()}
    Wb = W.to(torch.bfloat16)
    out["dense bf16"] = lambda x: x.to(torch.bfloat16) @ Wb.t()
    try:
        scale = W.abs().amax(1) / 127
        W8 = torch.round(W / scale[:, None]).to(torch.int8)
        torch._weight_int8pack_mm(torch.zeros(1, W.shape[1]), W8, scale)
        out["torch int8 w-only"] = lambda x: torch._weight_int8pack_mm(x, W8, scale)
    except (AttributeError, RuntimeError):
        pass
    try:
        group = 128
        Wg = W.reshape(W.shape[0], -1, group)
        lo, hi = Wg.amin(-1), Wg.amax(-1)
        scales = ((hi - lo) / 15).clamp(min=1e-8)
        q = torch.clamp(torch.round((Wg - lo[..., None]) / scales[..., None]), 0, 15)
        q = q.reshape(W.shape).to(torch.int32)
        zeros = lo + 8 * scales
        sz = torch.stack([scales.t(), zeros.t()], -1).contiguous()
        W4 = torch._convert_weight_to_int4pack_for_cpu(q, 2)
        torch._weight_int4pack_mm_for_cpu(torch.zeros(1, W.shape[1]), W4, group, sz)
        out["torch int4 w-only"] = lambda x: torch._weight_int4pack_mm_for_cpu(x, W4, group, sz)
    except (AttributeError, RuntimeError):
        pass
    return out


def products_table(rng):
    rows = []
    p_by_R = {R: random_packed(rng, M, K, R) for R in (2, 3, 4)}
    X = torch.randn(8, K)
    W = C.tesk_decompress_trellis_3inst_cpu(p_by_R[2], M, K).float()
    dense = dense_variants(W)
    for nthreads in (1, 2):
        with threads(nthreads):
            for B in (1, 8):
                x = X[:B]
                base = median_seconds(lambda: dense["dense fp32"](x), reps=9)
                for name, fn in dense.items():
                    t = base if name == "dense fp32" else median_seconds(lambda: fn(x), reps=9)
                    rows.append([nthreads, B, name, "-", ms(t), rate(t, nthreads), f"{t / base:.2f}"])
                for tier in TIERS:
                    C.tesk_cpu_set_isa(tier)
                    for R, p in p_by_R.items():
                        if B == 1:
                            fn = lambda: C.tesk_decode_matvec_trellis_3inst_cpu(x[0], p, M, K)  # noqa: E731
                        else:
                            fn = lambda: C.tesk_decode_matmul_trellis_3inst_cpu(x, p, M, K)  # noqa: E731
                        t = median_seconds(fn, reps=reps_for(tier))
                        rows.append([nthreads, B, tier, R, ms(t), rate(t, nthreads), f"{t / base:.2f}"])
    print_table(f"decode-matvec (B=1) and decode-matmul (B=8), {M}x{K}, hot",
                ["threads", "B", "kernel", "R", "ms", "G w/s/core", "time / dense fp32 (lower is better)"], rows)


def streamed_table(rng):
    packs = [random_packed(rng, M, K, 2) for _ in range(STREAM_LAYERS)]
    dense = [C.tesk_decompress_trellis_3inst_cpu(p, M, K).float() for p in packs]
    gib = sum(w.numel() * 4 for w in dense) / 2**30
    x = torch.randn(1, K)
    best = TIERS[-1]
    rows = []
    for nthreads in (1, 2):
        with threads(nthreads):
            t_dense = median_seconds(lambda: [x @ w.t() for w in dense], reps=5) / STREAM_LAYERS
            rows.append([nthreads, "dense fp32", ms(t_dense), rate(t_dense, nthreads), "1.00"])
            for tier in TIERS[1:] or TIERS:
                C.tesk_cpu_set_isa(tier)
                t = median_seconds(lambda: [C.tesk_decode_matvec_trellis_3inst_cpu(x[0], p, M, K)
                                            for p in packs], reps=5) / STREAM_LAYERS
                rows.append([nthreads, f"{tier} R=2", ms(t), rate(t, nthreads),
                             f"{t / t_dense:.2f}"])
    print_table(f"streamed decode-matvec, B=1: {STREAM_LAYERS} layers of {M}x{K} "
                f"({gib:.2f} GiB dense fp32), time per layer; best tier {best}",
                ["threads", "kernel", "ms/layer", "G w/s/core", "time / dense fp32 (lower is better)"], rows)


def fused_linear_table(rng):
    p = random_packed(rng, M, K, 2)
    sv, su = torch.ones(K), torch.ones(M)
    meta = torch.tensor([[0, 4096, 12, 0]], dtype=torch.int32)
    W = C.tesk_decompress_trellis_3inst_cpu(p, M, K).float()
    Wb = W.to(torch.bfloat16)
    rows = []
    for nthreads in (1, 2):
        with threads(nthreads):
            for B in (1, 8, 32):
                x = torch.randn(B, K)
                base = median_seconds(lambda: x @ W.t(), reps=9)
                tb = median_seconds(lambda: x.to(torch.bfloat16) @ Wb.t(), reps=9)
                t = median_seconds(lambda: C.tesk_fused_linear_trellis_3inst_cpu(
                    x, sv, su, p, meta, meta, 1.0, K, M, K, M), reps=9)
                rows.append([nthreads, B, ms(base), ms(tb), ms(t),
                             f"{t / base:.2f}"])
    print_table(f"fused linear layer {M}x{K}, R=2, tier {C.tesk_cpu_active_isa()}, hot",
                ["threads", "B", "dense fp32 ms", "dense bf16 ms", "fused ms",
                 "time / dense fp32 (lower is better)"], rows)


def large_batch_table(rng):
    """Fused linear layer at every batch size beside dense PyTorch, one
    thread, CPU time of the calling thread (median of 3 after a warm-up), and
    the peak memory of one large-batch call."""
    import time

    from tesk.quant import blocks_meta

    def cpu_seconds(fn):
        return median_seconds(fn, reps=3, clock=time.thread_time)

    ops = torch.ops.tesk
    rows, memory = [], []
    peak, isa = fma_peak_gflops()
    if peak is not None:
        print(f"one core's fp32 FMA peak (a register-only {isa} loop): {peak:.0f} GFLOP/s")

    def share(B, m, k, seconds):
        return "-" if peak is None else f"{100 * peak_share(2 * B * m * k, seconds, 1, peak):.0f}"

    with threads(1):
        for m, k in ((4096, 4096), (11008, 4096), (4096, 11008)):
            p = random_packed(rng, m, k, 2)
            sv, su, mn, mm = torch.ones(k), torch.ones(m), blocks_meta(k), blocks_meta(m)
            W = C.tesk_decompress_trellis_3inst_cpu(p, m, k).float()
            Wb = W.to(torch.bfloat16)
            for B in (1, 8, 16, 32, 128, 512):
                x = torch.randn(B, k)
                xb = x.to(torch.bfloat16)
                t32 = cpu_seconds(lambda: x @ W.t())
                t16 = cpu_seconds(lambda: xb @ Wb.t())
                tq = cpu_seconds(lambda: ops.fused_linear(x, sv, su, p, mn, mm, 1.0))
                tqb = cpu_seconds(lambda: ops.fused_linear(xb, sv, su, p, mn, mm, 1.0))
                rows.append([f"{m}x{k}", B, ms(t32, 1), ms(t16, 1),
                             ms(tq, 1), ms(tqb, 1), f"{tq / t32:.2f}",
                             f"{tqb / t16:.2f}", share(B, m, k, t32), share(B, m, k, tq)])
            memory.append([f"{m}x{k}", 512, f"{512 * m * 4 / 2**20:.1f}",
                           f"{512 * k * 4 / 2**20:.1f}",
                           f"{large.peak_growth_mib(m, k, 512, 1, 'float32'):.1f}"])
            del W, Wb
    print_table(f"fused linear layer, R=2, tier {C.tesk_cpu_active_isa()}, one thread, hot; "
                "CPU ms; ratios: lower is better",
                ["out x in", "B", "dense fp32", "dense bf16", "tesk fp32", "tesk bf16",
                 "tesk/dense fp32", "tesk bf16/dense bf16", "dense fp32 % of peak", "tesk fp32 % of peak"],
                rows)
    print_table("memory of one large-batch call, one thread: peak resident growth (MiB) in a fresh "
                "process after one call of 9 rows, which includes the fp32 result and the "
                "transformed fp32 copy of x",
                ["out x in", "B", "result", "copy of x", "peak growth"], memory)


def main():
    print(f"# tesk CPU benchmark: {platform.processor() or platform.machine()}, "
          f"{len(os.sched_getaffinity(0))} cores usable by this process (of {os.cpu_count()}), "
          f"torch {torch.__version__}, tiers {', '.join(TIERS)}; {keep_freed_blocks()}")
    rng = np.random.default_rng(0)
    decompression_table(rng)
    products_table(rng)
    C.tesk_cpu_set_isa("auto")
    fused_linear_table(rng)
    streamed_table(rng)
    C.tesk_cpu_set_isa("auto")
    large_batch_table(rng)
    large.main()
    codes.main()
    moe.main()
    quant.main()
    formats.main()
    model.main()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    print(f"\npeak resident memory of the benchmark process: {peak:.2f} GiB")
    summary()
    write_json()


if __name__ == "__main__":
    main()

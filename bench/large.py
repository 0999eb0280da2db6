"""Large batches on one thread, several and all: the fused layer (R=2, its
transforms, random packed words) beside dense fp32 and bf16 (torch) and
ggml's 2-bit types on the same shapes, with each row's share of the fp32
FMA peak and the targets the large-batch path is held to.

One thread is timed in CPU time of the calling thread, more in wall time;
the cases of one shape, batch and thread count are interleaved. Run alone
(`python bench/large.py [threads ...]`) it takes the thread counts given.
"""
import os
import subprocess
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tesk  # noqa: E402
import peer  # noqa: E402
from common import measure, note, print_table, record  # noqa: E402
from peak import fma_peak_gflops, peak_share  # noqa: E402
from tesk.quant import blocks_meta  # noqa: E402

SHAPES = ((4096, 4096), (11008, 4096), (4096, 11008))  # out x in
BATCHES = (8, 16, 32, 128, 512)
PEER_TYPES = peer.PAIRS[2]
# Targets: tesk fp32 / dense fp32, tesk / ggml's fastest 2-bit type, tesk
# bf16 / dense bf16, the share of peak at B=512 on all cores, the speed-up
# from one thread to six at B=512, and B=16 / B=8.
MAX_DENSE, MAX_PEER, MAX_BF16 = 1.0, 1.1, 1.3
BYTESUM = tesk.CODES.index("bytesum")
MIN_PEAK_SHARE, MIN_SPEEDUP, MAX_B16_B8 = 0.70, 5.0, 1.5


def thread_counts():
    cores = len(os.sched_getaffinity(0))
    return sorted({1, min(6, cores), cores})


def layer_args(rng, m, k):
    words = rng.integers(0, 1 << 16, size=((m // 16) * (k // 16), 32), dtype=np.uint16)
    signs = lambda n: torch.from_numpy(rng.choice([-1.0, 1.0], n).astype(np.float32))  # noqa: E731
    return (signs(k), signs(m), torch.from_numpy(words.view(np.int16)), blocks_meta(k), blocks_meta(m), 1.0)


def peer_layers(m, k):
    """ggml's 2-bit types of an m x k layer (one Gaussian band of rows,
    tiled, quantized by ggml): name -> (weight, {batch: its MUL_MAT graph})."""
    if peer.unavailable():
        return {}
    backend = peer.backend()
    out = {}
    for name in PEER_TYPES:
        weight = peer.Weight(backend, name, peer.tiled(name, m, k), m, k)
        out[name] = (weight, {})
    return out


# One large-batch call in a fresh process (whose allocator holds no freed
# memory to reuse), after a first call of another batch size has made the
# threads and their scratch: the peak resident memory above the resident
# memory just before it.
MEMORY_SCRIPT = """
import sys, numpy as np, torch, tesk
from tesk.quant import blocks_meta
m, k, B, n = map(int, sys.argv[1:5])
dtype = getattr(torch, sys.argv[5])
torch.set_num_threads(n)
rng = np.random.default_rng(0)
words = rng.integers(0, 1 << 16, size=((m // 16) * (k // 16), 32), dtype=np.uint16)
args = (torch.ones(k), torch.ones(m), torch.from_numpy(words.view(np.int16)), blocks_meta(k),
        blocks_meta(m), 1.0)
torch.ops.tesk.fused_linear(torch.randn(9, k).to(dtype), *args)
x = torch.randn(B, k).to(dtype)
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key)) / 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak (VmHWM) to the current resident size
before = status("VmRSS:")
torch.ops.tesk.fused_linear(x, *args)
print(status("VmHWM:") - before)
"""


def peak_growth_mib(m, k, B, n, dtype):
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(m), str(k), str(B), str(n), dtype],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


def memory_table(counts):
    rows = []
    for m, k in SHAPES:
        for n in counts:
            for dtype in ("float32", "bfloat16"):
                result = 512 * m * (2 if dtype == "bfloat16" else 4) / 2**20
                peak = peak_growth_mib(m, k, 512, n, dtype)
                rows.append([f"{m}x{k}", n, dtype, f"{result:.1f}", f"{peak:.1f}",
                             f"{(peak - result) / n:.1f}"])
    print_table("memory of one large-batch call, B=512: peak resident growth (MiB) in a fresh process "
                "after one call of 9 rows (which made the threads), beside the result; it includes "
                "the panels' scratch and any copy of x (fp32, and bf16 for bf16 panels) and fp32 result",
                ["out x in", "threads", "x dtype", "result", "peak growth", "beyond the result, per thread"],
                rows)


def mark(ok):
    return "" if ok else " !"


def main(counts=None):
    counts = counts or thread_counts()
    ops = torch.ops.tesk
    peak, isa = fma_peak_gflops()
    if peak is not None:
        print(f"\none core's fp32 FMA peak (a register-only {isa} loop): {peak:.0f} GFLOP/s")
    rng = np.random.default_rng(0)
    if peer.unavailable():
        note(peer.unavailable())
    rows, b512, b8 = [], {}, {}
    for m, k in SHAPES:
        args = layer_args(rng, m, k)
        W = torch.randn(m, k)
        Wb = W.to(torch.bfloat16)
        peers = peer_layers(m, k)
        for B in BATCHES:
            x = torch.randn(B, k)
            xb = x.to(torch.bfloat16)
            xn = x.numpy()
            cases = {
                "dense fp32": lambda: x @ W.t(),
                "tesk fp32": lambda: ops.fused_linear(x, *args),
                "tesk bytesum fp32": lambda: ops.fused_linear(x, *args, code=BYTESUM),
                "dense bf16": lambda: xb @ Wb.t(),
                "tesk bf16": lambda: ops.fused_linear(xb, *args),
            }
            for name, (weight, graphs) in peers.items():
                graph = graphs.setdefault(B, peer.linear_set(peer.backend(), [weight], B))
                graph.set_input(xn)
                cases[f"ggml {name}"] = graph
            for n in counts:
                clock = time.thread_time if n == 1 else time.perf_counter
                with torch.inference_mode():
                    st = measure(cases, n, rounds=3, min_run_time=0.05, clock=clock)
                for name, s in st.items():
                    record("large batch", name, n, s, shape=f"{m}x{k}", batch=B,
                           clock="thread_time" if n == 1 else "perf_counter")
                t32, tq = st["dense fp32"].median, st["tesk fp32"].median
                t16, tqb = st["dense bf16"].median, st["tesk bf16"].median
                tb = st["tesk bytesum fp32"].median
                peer_best = min((st[f"ggml {p}"].median for p in peers), default=None)
                flops = 2 * B * m * k
                share = "-" if peak is None else peak_share(flops, tq, n, peak)
                if B == 512:
                    b512[m, k, n] = (tq, share)
                if B in (8, 16):
                    b8[m, k, n, B] = tq
                    b8[m, k, n, B, BYTESUM] = tb
                checks = B != 8
                rows.append([
                    f"{m}x{k}", B, n, f"{tq * 1e3:.2f}", f"{t32 * 1e3:.2f}",
                    f"{tq / t32:.2f}" + mark(not checks or tq / t32 <= MAX_DENSE),
                    "-" if peer_best is None else f"{peer_best * 1e3:.2f}",
                    "-" if peer_best is None else f"{tq / peer_best:.2f}" + mark(not checks or tq / peer_best <= MAX_PEER),
                    f"{tqb * 1e3:.2f}", f"{t16 * 1e3:.2f}",
                    f"{tqb / t16:.2f}" + mark(not checks or tqb / t16 <= MAX_BF16),
                    "-" if peak is None else f"{100 * share:.0f}",
                    "-" if peak is None else f"{100 * peak_share(flops, t32, n, peak):.0f}",
                    f"{tb * 1e3:.2f}", f"{tb / t32:.2f}",
                    "-" if peer_best is None else f"{tb / peer_best:.2f}",
                ])
        del W, Wb, peers
    print_table("large batches, fused layer R=2 (3inst; bytesum, the code quantize_ picks for these widths, "
                "in the last columns) with its transforms: ms; one thread CPU time, more "
                "threads wall time; ratios lower is better; ! marks a missed target "
                f"(tesk/dense fp32 <= {MAX_DENSE}, tesk/ggml {'|'.join(PEER_TYPES)} fastest <= {MAX_PEER}, "
                f"bf16 <= {MAX_BF16})",
                ["out x in", "B", "threads", "tesk fp32", "dense fp32", "tesk/dense", "ggml best",
                 "tesk/ggml", "tesk bf16", "dense bf16", "bf16 ratio", "tesk % peak", "dense % peak",
                 "bytesum fp32", "bytesum/dense", "bytesum/ggml"], rows)
    summary = []
    many = max(counts)
    for m, k in SHAPES:
        cells = [f"{m}x{k}"]
        if (m, k, many) in b512 and peak is not None:
            share = b512[m, k, many][1]
            cells.append(f"{100 * share:.0f}" + mark(share >= MIN_PEAK_SHARE))
        else:
            cells.append("-")
        six = min(6, many)
        if (m, k, 1) in b512 and (m, k, six) in b512 and six > 1:
            up = b512[m, k, 1][0] / b512[m, k, six][0]
            cells.append(f"{up:.2f}" + mark(up >= MIN_SPEEDUP))
        else:
            cells.append("-")
        for code in ((), (BYTESUM,)):
            ratios = [b8[(m, k, n, 16) + code] / b8[(m, k, n, 8) + code] for n in counts]
            cells.append(" / ".join(f"{r:.2f}" + mark(r <= MAX_B16_B8) for r in ratios))
        summary.append(cells)
    print_table(f"large-batch targets: B=512 share of peak on {many} threads (>= {100 * MIN_PEAK_SHARE:.0f}), "
                f"speed-up at B=512 from 1 thread to {min(6, many)} (>= {MIN_SPEEDUP}), "
                f"B=16 / B=8 time on {', '.join(map(str, counts))} threads (<= {MAX_B16_B8})",
                ["out x in", "% peak", "speed-up", "B=16 / B=8", "bytesum B=16 / B=8"], summary)
    memory_table(sorted({1, min(6, many)}))


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or None)

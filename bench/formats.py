"""The library's 2-4 bit layers beside ggml's weight types and dense fp32:
speed of one 4096 x 4096 layer and the weight error per bit.

Speed: batch 1 cycles through enough distinct copies of each format's
layer that they total STREAM_MIB (time per layer stops growing well below
that size on the machines measured: the weights come from memory, as in
token generation), batch 512 reuses one layer. One thread is timed in CPU
time of the calling thread, several in wall time; every case of a thread
count is interleaved with the others. The thread counts are 1, 6 and all the
process may use (TESK_BENCH_THREADS="1,6" picks others); beside each B = 1
time stands the time the layer's bytes take at the streaming-read bandwidth
measured on as many threads (a sum over a 1 GiB buffer). The library's layers are
TrellisLinear modules (with their transforms) on random packed words: speed
does not depend on their values. ggml's layers are one MUL_MAT graph per
set on the same Gaussian matrix quantized by ggml itself (see peer.py).

Quality: each format's relative weight error ||W - W_hat|| / ||W|| on one
unit-variance Gaussian matrix (the library's layers quantized and read back
through the layer itself, ggml's dequantized by its type traits), beside
the distortion-rate bound: mean squared error 4^-R at R bits per weight.
"""
import dataclasses
import math
import os
import time
from typing import Callable

import numpy as np
import torch

import peer
from common import check_spread, measure, note, print_table, record
from model import packed_linear
from report import plot_quality
from tesk import CODES
from tesk.nn import TrellisLinear

M = K = 4096
STREAM_MIB = 256
QUALITY_SHAPE = (1024, 4096)
LARGE_BATCH = 512
TESK_BITS = (2, 3, 4)


BANDWIDTH_BYTES = 1 << 30


def thread_counts():
    """1, 6 and every core the process may use, or TESK_BENCH_THREADS."""
    cores = len(os.sched_getaffinity(0))
    env = os.environ.get("TESK_BENCH_THREADS")
    wanted = [int(n) for n in env.split(",")] if env else [1, 6, cores]
    return sorted({min(n, cores) for n in wanted if n > 0})


def read_bandwidth(counts):
    """Streaming-read bandwidth in bytes/s on each thread count: the median
    wall time of summing a 1 GiB buffer, far above the last-level cache."""
    buf = torch.ones(BANDWIDTH_BYTES // 4)
    out = {}
    for n in counts:
        with torch.inference_mode():
            stat = measure({"sum": lambda: buf.sum()}, n, rounds=5, min_run_time=0.5)["sum"]
        out[n] = BANDWIDTH_BYTES / stat.median
        record("bandwidth", "read", n, stat, bytes=BANDWIDTH_BYTES)
    return out


@dataclasses.dataclass
class Format:
    """A weight format: make(n) returns n distinct (M x K) layers as
    (function of the (B, K) input for every layer in turn at B = 1, function
    for the first layer at B = LARGE_BATCH); bits per weight; where the
    weights live."""

    name: str
    bits: float
    make: Callable
    placement: str = "-"
    bits_paired: int = None  # for ggml types: the library's rate they are compared with

    def copies(self):
        return max(1, math.ceil(STREAM_MIB * 2**20 / (M * K * self.bits / 8)))


def tesk_name(bits, code="3inst"):
    return f"tesk R={bits}" + ("" if code == CODES[0] else f" {code}")


def tesk_format(bits, gen, code="3inst"):
    """The library's layer at `bits` per weight in one of its codes: the rows
    of the tables are keyed by format."""
    def make(n):
        layers = [packed_linear(K, M, bits, gen, code) for _ in range(n)]
        x1, xb = torch.randn(1, K, generator=gen), torch.randn(LARGE_BATCH, K, generator=gen)
        return (lambda: [layer(x1) for layer in layers]), (lambda: layers[0](xb))

    return Format(tesk_name(bits, code), bits, make)


def dense_format(gen):
    def make(n):
        ws = [torch.randn(M, K, generator=gen) for _ in range(n)]
        x1, xb = torch.randn(1, K, generator=gen), torch.randn(LARGE_BATCH, K, generator=gen)
        return (lambda: [x1 @ w.t() for w in ws]), (lambda: xb @ ws[0].t())

    return Format("dense fp32 (torch)", 32, make)


def check_product(name, graph, x, w_hat, rows=8):
    """The first rows of the graph's first output against x @ w_hat.T in
    float64: ggml rounds the activations to 8 bits (16 for f16 and bf16)
    before its products."""
    want = x[:rows].astype(np.float64) @ w_hat.T.astype(np.float64)
    diff = np.abs(graph.output()[:rows] - want).max() / np.abs(want).max()
    assert diff < 2e-2, f"ggml {name}: product and dequantized matrix disagree, relative {diff:.3g}"


def ggml_format(backend, name, data, rng):
    pairs = {t: R for R, types in peer.PAIRS.items() for t in types}

    def make(n):
        weights = [peer.Weight(backend, name, data, M, K) for _ in range(n)]
        one = peer.linear_set(backend, weights, 1)
        large = peer.linear_set(backend, weights[:1], LARGE_BATCH)
        x1, xb = (rng.standard_normal((b, K), dtype=np.float32) for b in (1, LARGE_BATCH))
        # Both products must compute the quantized layer before their times mean anything.
        w_hat = peer.dequantize(name, data, M, K)
        for graph, x in ((one, x1), (large, xb)):
            graph(x)
            check_product(name, graph, x, w_hat)
        return one, large

    placement = peer.Weight(backend, name, data, M, K).buffer_name
    if placement != "CPU":
        placement += " (repacked)"
    return Format(f"ggml {name}", peer.bits_per_weight(name), make, placement, pairs.get(name))


def speed_section(formats):
    """Times every format at B = 1 (streamed) and B = LARGE_BATCH on one and
    several threads; returns {(format name, threads, batch): Stat}."""
    counts = thread_counts()
    bandwidth = read_bandwidth(counts)
    built = {f.name: (f.copies(), *f.make(f.copies())) for f in formats}
    stats = {}
    for n in counts:
        clock = time.thread_time if n == 1 else time.perf_counter
        for batch, which, how in ((1, 1, dict(rounds=5, min_run_time=0.2)),
                                  (LARGE_BATCH, 2, dict(rounds=5, min_run_time=0))):
            cases = {name: b[which] for name, b in built.items()}
            with torch.inference_mode():
                measured = measure(cases, n, clock=clock, **how)
            for f in formats:
                copies = built[f.name][0] if batch == 1 else 1
                stat = measured[f.name].per(copies)
                check_spread(f"{f.name}, B={batch}, {n} thread(s)", stat)
                stats[f.name, n, batch] = stat
                record("formats", f.name, n, stat, batch=batch, layers=copies, bits_per_weight=f.bits,
                       placement=f.placement, clock="thread_time" if n == 1 else "perf_counter")
    del built
    rows = []
    codes = [c for c in CODES if (tesk_name(2, c), 1, 1) in stats]
    for n in counts:
        for f in formats:
            one, large = stats[f.name, n, 1], stats[f.name, n, LARGE_BATCH]
            ratio = ["-", "-"]
            if f.bits_paired:
                ratio = [" / ".join(f"{stats[tesk_name(f.bits_paired, c), n, b].median / stats[f.name, n, b].median:.2f}"
                                    for c in codes) for b in (1, LARGE_BATCH)]
                ratio = [f"R={f.bits_paired}: {r}" for r in ratio]
            bound = M * K * f.bits / 8 / bandwidth[n]
            rows.append([n, f.name, f"{f.bits:.2f}", f.placement, one.cell(), f"{M * K / one.median / n / 1e9:.2f}",
                         f"{bound * 1e3:.3f}", f"{one.median / bound:.2f}",
                         f"{stats[f.name, 1, 1].median / one.median:.2f}", large.cell(digits=1), *ratio])
    print_table(f"one {M}x{K} layer per format: B=1 streamed ({STREAM_MIB} MiB of layers per format), "
                f"B={LARGE_BATCH} hot; ms per layer, median ±IQR/median; one thread CPU time, "
                f"more threads wall time; read bandwidth (GB/s) "
                + ", ".join(f"{n} thread(s) {bandwidth[n] / 1e9:.1f}" for n in counts),
                ["threads", "format", "bits/weight", "weights in", "B=1 ms", "B=1 G w/s/core",
                 "B=1 ms at read bandwidth", "B=1 / bandwidth time", "B=1 speed-up over 1 thread",
                 f"B={LARGE_BATCH} ms", f"tesk ({' / '.join(codes)}) / this B=1 (lower is better)",
                 f"tesk ({' / '.join(codes)}) / this B={LARGE_BATCH} (lower is better)"], rows)
    ratio_rows = []
    for R, types in peer.PAIRS.items():
        for code in codes:
            for t in types:
                if (f"ggml {t}", 1, 1) not in stats:
                    continue
                cells = []
                for b in (1, LARGE_BATCH):
                    for n in counts:
                        mine = stats[tesk_name(R, code), n, b].median
                        cells.append(f"{mine / stats[f'ggml {t}', n, b].median:.2f}")
                ratio_rows.append([f"R={R} {code}", t, *cells])
    if ratio_rows:
        print_table(f"tesk time / ggml time at the nearest bits, one {M}x{K} layer (lower is better)",
                    ["tesk", "ggml type", *(f"B={b}, {n} thread(s)" for b in (1, LARGE_BATCH) for n in counts)],
                    ratio_rows)
    return stats


def tesk_weight_error(w, bits, bits2=None, code="3inst"):
    """||W - W_hat|| / ||W|| with W_hat read back through the layer: its
    output for the identity matrix."""
    layer = TrellisLinear.from_float(_linear(w), bits, bits2, code=code)
    with torch.inference_mode():
        w_hat = layer(torch.eye(w.shape[1])).t().double()
    return ((w_hat - w.double()).norm() / w.double().norm()).item()


def _linear(w):
    linear = torch.nn.Linear(w.shape[1], w.shape[0], bias=False)
    with torch.no_grad():
        linear.weight.copy_(w)
    return linear


def quality_section(rng):
    """Relative weight error and bits per weight of every format on one
    unit-variance Gaussian matrix; prints the table, writes the plot."""
    w = rng.standard_normal(QUALITY_SHAPE, dtype=np.float32)
    wt = torch.from_numpy(w)
    points = []  # (name, bits, relative error, kind)
    for code in CODES:
        for R, R2 in ((2, None), (3, None), (4, None), (2, 2)):
            name = tesk_name(f"{R}+{R2}" if R2 else R, code)
            points.append((name, R + (R2 or 0), tesk_weight_error(wt, R, R2, code), "tesk" if code == CODES[0]
                           else f"tesk {code}"))
    if peer.ggml is not None:
        for t in peer.TYPES:
            w_hat = peer.dequantize(t, peer.quantize(t, w), *QUALITY_SHAPE)
            err = np.linalg.norm((w_hat - w).astype(np.float64)) / np.linalg.norm(w.astype(np.float64))
            points.append((f"ggml {t}", peer.bits_per_weight(t), float(err), "ggml"))
    rows = []
    for name, bits, err, _ in points:
        bound = 4.0 ** -bits
        rows.append([name, f"{bits:.2f}", f"{err:.4g}", f"{err ** 2:.4g}", f"{bound:.4g}", f"{err ** 2 / bound:.2f}"])
        record("quality", name, 0, None, bits_per_weight=bits, rel_error=err, rel_mse=err ** 2,
               bound_mse=bound)
    print_table(f"weight error per bit on one {QUALITY_SHAPE[0]}x{QUALITY_SHAPE[1]} unit-variance Gaussian "
                "matrix (lower is better)",
                ["format", "bits/weight", "||W-W_hat||/||W||", "relative MSE", "bound 4^-bits", "MSE / bound"],
                rows)
    plot_quality(points, f"weight error per bit, {QUALITY_SHAPE[0]}x{QUALITY_SHAPE[1]} Gaussian weights")


def main():
    gen = torch.Generator().manual_seed(1)
    rng = np.random.default_rng(1)
    print(f"\n# Formats: the library's layers beside ggml's types"
          f"{'' if peer.ggml is None else f' (ggml-python {peer.version()})'} and dense fp32")
    formats = [dense_format(gen)] + [tesk_format(R, gen, code) for code in CODES for R in TESK_BITS]
    missing = peer.unavailable()
    if missing:
        note(missing)
    else:
        backend = peer.backend()
        if backend.left_out:
            note(f"ggml weights stay out of the {', '.join(backend.left_out)} buffer type: a batched "
                 "product in it crashed a probe process on this machine")
        w = rng.standard_normal((M, K), dtype=np.float32)
        formats += [ggml_format(backend, t, peer.quantize(t, w), rng) for t in peer.TYPES]
        del w
    speed_section(formats)
    quality_section(rng)


if __name__ == "__main__":
    from report import write_json
    main()
    write_json()

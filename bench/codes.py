"""The decode products of both codes side by side, per tier: 4096 x 4096,
one thread, CPU time (time.thread_time), weights streamed from memory.

Each R gets distinct matrices totalling STREAM_BYTES (more than twice the
last-level cache of the machines measured so far), cycled once per pass; the
codes and tiers interleave within each pass and the table shows medians of
PASSES passes, in G weights/s. Run by hand: python bench/codes.py
"""
import gc
import statistics
import time

import numpy as np
import torch

import tesk

C = tesk._C_cpu
ops = torch.ops.tesk
M = K = 4096
STREAM_BYTES = 1000 << 20
PASSES = 5
# (tier, VNNI mode): the 512-bit tiers' bytesum kernels with and without VNNI.
CONFIGS = [("avx2", None), ("avx512", "off"), ("avx512", "on"), ("avx512fp16", "on")]


def available(tier, vnni):
    if not C.tesk_cpu_isa_available(tier):
        return False
    if vnni == "on":
        try:
            C.tesk_cpu_set_vnni("on")
        except RuntimeError:
            return False
        finally:
            C.tesk_cpu_set_vnni("auto")
    return True


def main():
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)
    xs = {B: torch.randn(B, K) for B in (1, 8)}
    configs = [c for c in CONFIGS if available(*c)]
    print(f"{'tier':20s} R  B   3inst  bytesum  (G weights/s, median of {PASSES})")
    for R in (2, 3, 4):
        n = STREAM_BYTES // (M * K * R // 8)
        mats = [torch.from_numpy(rng.integers(0, 1 << 16, size=((M // 16) * (K // 16), 16 * R),
                                              dtype=np.uint16).view(np.int16)) for _ in range(n)]
        times = {}
        for _ in range(PASSES):
            for tier, vnni in configs:
                C.tesk_cpu_set_isa(tier)
                C.tesk_cpu_set_vnni(vnni or "auto")
                for B in (1, 8):
                    for code in (0, 1):
                        t0 = time.thread_time()
                        for p in mats:
                            if B == 1:
                                ops.decode_matvec(xs[1][0], p, M, K, 1.0, code=code)
                            else:
                                ops.decode_matmul(xs[8], p, M, K, 1.0, code=code)
                        times.setdefault((tier, vnni, B, code), []).append(
                            (time.thread_time() - t0) / n)
        for tier, vnni in configs:
            name = tier if vnni is None else f"{tier}/vnni-{vnni}"
            for B in (1, 8):
                rate = [M * K / statistics.median(times[tier, vnni, B, code]) / 1e9
                        for code in (0, 1)]
                print(f"{name:20s} {R}  {B}  {rate[0]:6.2f}  {rate[1]:7.2f}", flush=True)
        del mats
        gc.collect()
    C.tesk_cpu_set_vnni("auto")
    C.tesk_cpu_set_isa("auto")


if __name__ == "__main__":
    main()

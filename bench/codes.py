"""The decode products of both codes side by side, per tier: 4096 x 4096,
one thread, CPU time (time.thread_time), weights streamed from memory.

Each R gets distinct matrices totalling STREAM_BYTES (well above the
last-level cache of the machines measured so far), cycled once per pass; the
codes, tiers and batches interleave within each pass and the table shows
medians of PASSES passes, in G weights/s (m*k / time, whatever the batch;
B=16 for bytesum only, whose kernels take up to 16 rows where 3inst's take 8).
"B=8 / B=1" is the time of a batch of 8 over that of one row; "FMA floor"
is the least that ratio can be for the tier: the B=8 product's m*k*8 fused
multiply-adds at the core's measured FMA peak (the tier's vector width),
decoding free, over the measured B=1 time. Part of `make bench`; alone:
python bench/codes.py
"""
import gc
import statistics
import time

import torch

import tesk
from common import print_table, record
from peak import fma_peak_gflops

C = tesk._C_cpu
ops = torch.ops.tesk
M = K = 4096
STREAM_BYTES = 256 << 20
PASSES = 5
BATCHES = (1, 2, 4, 8, 16)
# The most rows each code's matmul takes (3inst, bytesum).
BATCH_MAX = (8, 16)
# (tier, VNNI mode): the 512-bit tiers' bytesum kernels with and without VNNI.
CONFIGS = [("avx2", None), ("avx512", "off"), ("avx512", "on"), ("avx512fp16", "on")]
LANES = {"avx2": 8, "avx512": 16, "avx512fp16": 16}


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


def product(code, x, p):
    if x.shape[0] == 1:
        return ops.decode_matvec(x[0], p, M, K, 1.0, code=code)
    return ops.decode_matmul(x, p, M, K, 1.0, code=code)


def main():
    torch.set_num_threads(1)
    gen = torch.Generator().manual_seed(0)
    xs = {B: torch.randn(B, K, generator=gen) for B in BATCHES}
    configs = [c for c in CONFIGS if available(*c)]
    peak, isa = fma_peak_gflops()
    rows = []
    for R in (2, 3, 4):
        n = STREAM_BYTES // (M * K * R // 8)
        # Allocated by torch as a layer's words are: 4 KiB pages, where
        # numpy's large arrays would get huge pages.
        mats = [torch.randint(-2**15, 2**15, ((M // 16) * (K // 16), 16 * R), dtype=torch.int16,
                              generator=gen) for _ in range(n)]
        times = {}
        for _ in range(PASSES):
            for tier, vnni in configs:
                C.tesk_cpu_set_isa(tier)
                C.tesk_cpu_set_vnni(vnni or "auto")
                for B in BATCHES:
                    for code in (0, 1):
                        if B > BATCH_MAX[code]:
                            continue
                        t0 = time.thread_time()
                        for p in mats:
                            product(code, xs[B], p)
                        times.setdefault((tier, vnni, B, code), []).append(
                            (time.thread_time() - t0) / n)
        for tier, vnni in configs:
            name = tier if vnni is None else f"{tier}/vnni-{vnni}"
            med = {(B, code): statistics.median(times[tier, vnni, B, code])
                   for B in BATCHES for code in (0, 1) if B <= BATCH_MAX[code]}
            floor = "-"
            if peak is not None:
                # The measured peak is the widest loop's; a narrower tier gets its share.
                tier_peak = peak * min(1.0, LANES[tier] / (16 if isa == "avx512f" else 8))
                floor = f"{2 * M * K * 8 / (tier_peak * 1e9) / med[1, 1]:.2f}"
            for code in (0, 1):
                rows.append([name, R, tesk.CODES[code],
                             *(f"{M * K / med[B, code] / 1e9:.2f}" if (B, code) in med else "-"
                               for B in BATCHES),
                             f"{med[8, code] / med[1, code]:.2f}", floor if code == 1 else "-"])
                for B in (B for B in BATCHES if (B, code) in med):
                    record("codes", f"{name} R={R} {tesk.CODES[code]}", 1, None, batch=B,
                           median_s=med[B, code], weights_per_s=M * K / med[B, code])
        del mats
        gc.collect()
    C.tesk_cpu_set_vnni("auto")
    C.tesk_cpu_set_isa("auto")
    print_table(f"decode products, one {M}x{K} matrix streamed, one thread CPU time: G weights/s "
                f"(m*k / time), median of {PASSES} interleaved passes; FMA peak "
                f"{'-' if peak is None else f'{peak:.1f} GFLOP/s ({isa})'}",
                ["tier", "R", "code", *(f"B={B}" for B in BATCHES), "B=8 / B=1 time",
                 "FMA floor of B=8 / B=1"], rows)


if __name__ == "__main__":
    main()

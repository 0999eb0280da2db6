"""Trellis encoder: speed per core and distortion on Gaussian data.

Speed is measured on one thread over a small band of tiles (the machine is
shared) and extrapolated to a 4096 x 4096 layer on two cores; tiles are
independent, so the encoder scales with cores up to memory bandwidth. A
small layer (as many tiles as a 32 x 256 projection) is timed on one and two
threads: tiles, not groups of four, are the parallel unit, so both cores
stay busy. Every encoder tier the CPU has is timed too, on the CPU clock of
the one thread that runs it, for each code. The distortion is the mean
squared error per weight of i.i.d. standard Gaussian units (tiles, segments)
at the best global scale of a small grid around the quantizer's default for
the code, beside the distortion-rate bound 2^(-2R).
"""
import statistics
import time

import numpy as np
import torch

from common import median_seconds, ms, print_table, threads
from tesk import _C_quant, quant

SPEED_SHAPE = (64, 256)  # 64 tiles
SMALL_SHAPE = (32, 256)  # 32 tiles
TIER_UNITS = 16  # the scalar tier is slow
MSE_SHAPE = (128, 512)  # 256 tiles
SCALE_STEPS = (0.97, 1.0, 1.03)
BIG_TILES = (4096 // 16) * (4096 // 16)
ENCODE_TIERS = ("scalar", "avx2", "avx512")


def gaussian(shape, seed, R, code="3inst"):
    return torch.from_numpy(np.random.default_rng(seed).standard_normal(shape).astype(np.float32)
                            * target_rms(code, R))


def target_rms(code, R):
    return quant._code(code).target_rms[R]


def units_shape(code, count):
    c = quant._code(code)
    return count, c.unit_rows, c.unit_cols


def tiles_per_second(R):
    """(wall, CPU-time) tiles per second on one thread. Other work on the
    machine lowers the wall rate; the CPU-time rate is what a free core does."""
    targets = gaussian(SPEED_SHAPE, R, R)
    tiles = targets.numel() // 256
    cpu = []

    def run():
        c0 = time.process_time()
        _C_quant.tesk_quant_encode_trellis_3inst_cpu(targets, R)
        cpu.append(time.process_time() - c0)

    with threads(1):
        wall = median_seconds(run, reps=3, warmup=1)
    return tiles / wall, tiles / statistics.median(cpu[1:])


def tier_rates(R, code):
    """CPU-time units (of 256 weights) per second of one thread on every
    encoder tier this CPU has."""
    targets = gaussian(units_shape(code, TIER_UNITS), R, R, code)
    code_id = quant.code_id(code)
    active = _C_quant.tesk_quant_active_isa()
    rates = []
    try:
        for tier in ENCODE_TIERS:
            if not _C_quant.tesk_quant_isa_available(tier):
                rates.append("-")
                continue
            _C_quant.tesk_quant_set_isa(tier)
            with threads(1):
                seconds = median_seconds(
                    lambda: _C_quant.tesk_quant_encode_tiles_cpu(targets, R, code_id),
                    reps=3, warmup=1, clock=time.thread_time)
            rates.append(f"{TIER_UNITS / seconds:.0f}")
    finally:
        _C_quant.tesk_quant_set_isa(active)
    return rates


def small_layer(R):
    """Wall seconds of a small layer on one and on two threads, and the CPU
    time of the two-thread run over its wall time (2 = both cores busy)."""
    targets = gaussian(SMALL_SHAPE, 50 + R, R)
    wall = {}
    busy = []
    for n in (1, 2):
        def run():
            c0, w0 = time.process_time(), time.perf_counter()
            _C_quant.tesk_quant_encode_trellis_3inst_cpu(targets, R)
            busy.append((time.process_time() - c0) / (time.perf_counter() - w0))

        with threads(n):
            wall[n] = median_seconds(run, reps=3, warmup=1)
    return wall[1], wall[2], statistics.median(busy[-3:])


def gaussian_mse(R, code="3inst"):
    """Best mean squared error per weight over the scale grid, and its target RMS."""
    x = torch.from_numpy(np.random.default_rng(100 + R).standard_normal(MSE_SHAPE).astype(np.float32))
    best = None
    for step in SCALE_STEPS:
        rms = target_rms(code, R) * step
        _, err, _ = _C_quant.tesk_quant_encode_trellis_cpu(x * rms, R, quant.code_id(code))
        mse = err.sum().item() / rms ** 2 / x.numel()
        if best is None or mse < best[0]:
            best = (mse, rms)
    return best


def main():
    rows, small, tiers = [], [], []
    for R in (1, 2, 3, 4):
        mses = {code: gaussian_mse(R, code) for code in quant.CODES}
        for code in quant.CODES:
            tiers.append([R, code] + tier_rates(R, code) + [f"{mses[code][0]:.5f}"])
        wall_rate, cpu_rate = tiles_per_second(R)
        mse, rms = mses["3inst"]
        bound = 2.0 ** (-2 * R)
        rows.append([R, f"{wall_rate:.0f}", f"{cpu_rate:.0f}",
                     f"{BIG_TILES / (2 * wall_rate):.0f} / {BIG_TILES / (2 * cpu_rate):.0f}",
                     f"{mse:.5f}", f"{bound:.5f}", f"{mse / bound:.3f}", f"{rms:.3f}"])
        one, two, busy = small_layer(R)
        small.append([R, ms(one, 0), ms(two, 0), f"{one / two:.2f}", f"{busy:.2f}"])
    print_table(
        f"trellis encoder ({_C_quant.tesk_quant_active_isa()}): speed on 1 thread, "
        "Gaussian MSE at the best global scale",
        ["R", "tiles/s/core wall", "tiles/s/core CPU", "4096x4096 s on 2 cores (wall / CPU)",
         "Gaussian MSE", "2^(-2R)", "MSE/bound", "target rms"],
        rows)
    print_table("trellis encoder per tier and code: units of 256 weights/s, CPU time of one thread",
                ["R", "code"] + list(ENCODE_TIERS) + ["Gaussian MSE"], tiers)
    print_table(
        f"small layer ({SMALL_SHAPE[0]}x{SMALL_SHAPE[1]}, {SMALL_SHAPE[0] * SMALL_SHAPE[1] // 256} tiles) "
        "on 1 and 2 threads",
        ["R", "ms 1 thread", "ms 2 threads", "speedup", "CPU/wall at 2 threads"],
        small)


if __name__ == "__main__":
    main()

"""The fp32 peak of one core, measured: a loop of fused multiply-adds on
registers only, as wide as the CPU has them, run as machine code from an
executable page (no compiler or extension needed).

Usage:
    from peak import fma_peak_gflops, peak_share
    peak, isa = fma_peak_gflops()          # GFLOP/s of one core, e.g. (190.2, "avx512f")
    share = peak_share(2 * B * m * k, seconds, threads, peak)   # 0.71 = 71 % of peak
"""
import ctypes
import mmap
import platform
import time

# peak_loop(int64 n), System V x86-64 (n in rdi):
#     vxorps xmm0..xmm13 (zeroes the whole vector registers: no denormals)
#   1: vfmadd231ps v0, v12, v13 ... vfmadd231ps v11, v12, v13
#     dec rdi; jnz 1b; vzeroupper; ret
# twelve independent chains, enough to cover the latency of two FMA units
# (4 cycles x 2); v is zmm for AVX-512 F, ymm for AVX2 with FMA.
_XOR = ("c5f857c0c5f057c9c5e857d2c5e057dbc5d857e4c5d057edc5c857f6c5c057ff"
        "c4413857c0c4413057c9c4412857d2c4412057dbc4411857e4c4411057ed")
_LOOPS = {
    "avx512f": (16, _XOR + "62d21d48b8c562d21d48b8cd62d21d48b8d562d21d48b8dd62d21d48b8e5"
                "62d21d48b8ed62d21d48b8f562d21d48b8fd62521d48b8c562521d48b8cd"
                "62521d48b8d562521d48b8dd48ffcf75b3c5f877c3"),
    "avx2": (8, _XOR + "c4c21db8c5c4c21db8cdc4c21db8d5c4c21db8ddc4c21db8e5c4c21db8ed"
             "c4c21db8f5c4c21db8fdc4421db8c5c4421db8cdc4421db8d5c4421db8dd"
             "48ffcf75bfc5f877c3"),
}
_FMAS_PER_STEP = 12
_PAGES = []  # the executable pages made so far


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            return next((line.split(":", 1)[1].split() for line in f
                         if line.startswith("flags")), [])
    except OSError:
        return []


def _widest_loop():
    """(isa, floats per vector, machine code) of the widest loop this CPU runs, or None."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return None
    flags = set(_cpu_flags())
    for isa, need in (("avx512f", {"avx512f"}), ("avx2", {"avx2", "fma"})):
        if need <= flags:
            lanes, code = _LOOPS[isa]
            return isa, lanes, bytes.fromhex(code)
    return None


def fma_peak_gflops(seconds=0.2, repeats=5):
    """(GFLOP/s, isa) of one core: the best of `repeats` runs of the FMA loop
    on the calling thread, each about `seconds` of that thread's CPU time
    (so time the thread spends descheduled on a shared machine does not
    count). (None, None) on a CPU without AVX2 and FMA."""
    loop = _widest_loop()
    if loop is None:
        return None, None
    isa, lanes, code = loop
    # The page stays mapped for the process: the function runs from it.
    page = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    page.write(code)
    _PAGES.append(page)
    run = ctypes.CFUNCTYPE(None, ctypes.c_int64)(ctypes.addressof(ctypes.c_char.from_buffer(page)))

    def timed(n):
        t0 = time.thread_time()
        run(n)
        return time.thread_time() - t0

    n = 1 << 20
    while (spent := timed(n)) < 0.02:  # long enough to scale from
        n *= 4
    n = max(1, int(n * seconds / spent))
    best = min(timed(n) for _ in range(repeats))
    return n * _FMAS_PER_STEP * lanes * 2 / best / 1e9, isa


def peak_share(flops, seconds, threads, peak_gflops):
    """The fraction of `threads` cores' peak that `flops` in `seconds` reach."""
    return flops / seconds / threads / (peak_gflops * 1e9)


if __name__ == "__main__":
    gflops, isa = fma_peak_gflops()
    print("no AVX2/FMA: no peak measured" if gflops is None
          else f"fp32 FMA peak of one core: {gflops:.1f} GFLOP/s ({isa})")

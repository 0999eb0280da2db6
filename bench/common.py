"""Timing, table printing and the record of every figure, shared by the
benchmark sections. Every table printed is also kept for bench/results.json."""
import ctypes
import dataclasses
import statistics
import time

import numpy as np
import torch

import peer

# glibc's mallopt parameters: freed blocks up to M_MMAP_THRESHOLD bytes come
# from (and go back to) the heap, which is trimmed only beyond M_TRIM_THRESHOLD.
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
KEPT_BLOCK_BYTES = 32 << 20  # glibc's largest threshold on 64-bit systems


def keep_freed_blocks():
    """Have glibc's malloc keep freed blocks of up to 32 MiB for reuse (one
    line saying so, or why not). By default it returns a freed block of a
    few MiB to the system and the next tensor of that size faults its pages
    in again as it is first written: in a 7B-shaped block at B = 512 (8-22
    MiB activations) that cost the elementwise operations 7.5 of 7.8 ms on
    11 threads. ggml's graphs keep their results in one buffer allocated
    once; PyTorch's CPU launcher (torch.backends.xeon.run_cpu) preloads
    jemalloc or tcmalloc for the same reason. Every PyTorch row, dense and
    tesk, runs under it."""
    try:
        libc = ctypes.CDLL(None)
        ok = libc.mallopt(M_MMAP_THRESHOLD, KEPT_BLOCK_BYTES) and libc.mallopt(M_TRIM_THRESHOLD, 2**31 - 1)
    except (OSError, AttributeError) as e:
        return f"malloc: default (no glibc mallopt: {e})"
    if not ok:
        return "malloc: default (mallopt refused the thresholds)"
    return "malloc: freed blocks up to 32 MiB kept for reuse (glibc mallopt), for dense and tesk alike"


# A figure whose interquartile range exceeds this fraction of its median is
# flagged: the machine was busy while it was measured.
SPREAD_LIMIT = 0.10
MARK = "*"  # after a table cell whose spread exceeds SPREAD_LIMIT

TABLES = []  # every printed table: {"title", "headers", "rows", "notes", "flagged"}
FIGURES = []  # every measure() result: {"section", "case", "threads", ...}
WARNINGS = []  # every warning, printed together by summary()
NOTES = []  # lines printed between the tables that are not figures
_pending = []  # (median, iqr) of median_seconds() calls since the last table
_flagged = []  # (label, spread) of check_spread() calls since the last table


def _quartiles(times):
    q1, med, q3 = np.percentile(times, [25, 50, 75])
    return float(med), float(q3 - q1)


class Seconds(float):
    """A median time that keeps its spread (interquartile range / median)
    through scaling, so that the cell showing it can be marked."""

    def __new__(cls, value, spread):
        self = super().__new__(cls, value)
        self.spread = spread
        return self

    def __truediv__(self, other):
        if isinstance(other, (int, float)) and not isinstance(other, Seconds):
            return Seconds(float(self) / other, self.spread)
        return float(self) / other


def ms(t, digits=2):
    """Milliseconds of a time for a table cell, marked when its spread
    exceeds SPREAD_LIMIT."""
    mark = MARK if getattr(t, "spread", 0) > SPREAD_LIMIT else ""
    return f"{t * 1e3:.{digits}f}{mark}"


def median_seconds(fn, reps=7, warmup=1, clock=time.perf_counter):
    """Median time of fn() over reps runs, after warmup runs: wall time, or
    another clock (time.thread_time for the calling thread's CPU time), as
    Seconds. The spread is also summarised under the next printed table."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(reps):
        t0 = clock()
        fn()
        times.append(clock() - t0)
    med, iqr = _quartiles(times)
    _pending.append((med, iqr))
    return Seconds(med, iqr / med if med > 0 else 0.0)


@dataclasses.dataclass
class Stat:
    """Wall seconds of one case: median, interquartile range, every sample."""

    median: float
    iqr: float
    times: list

    @property
    def spread(self):
        return self.iqr / self.median

    def per(self, n):
        """The Stat of one of n equal parts (a layer of a stack of n)."""
        return Stat(self.median / n, self.iqr / n, [t / n for t in self.times])

    @property
    def quartiles(self):
        """(first, third) quartile of the samples."""
        q1, q3 = np.percentile(self.times, [25, 75])
        return float(q1), float(q3)

    def cell(self, scale=1e3, digits=2):
        """'median ±spread%' in units of 1/scale seconds (ms by default),
        marked when the spread exceeds SPREAD_LIMIT."""
        mark = MARK if self.spread > SPREAD_LIMIT else ""
        return f"{self.median * scale:.{digits}f} ±{100 * self.spread:.0f}%{mark}"


def measure(cases, nthreads, rounds=3, min_run_time=0.3, clock=time.perf_counter):
    """Time of each case (name -> function of no arguments) with
    nthreads library threads, after one warm-up call each. The cases are
    interleaved: every round times each of them for at least min_run_time
    (and at least one call), so a burst of load on the shared machine falls
    on all of them alike rather than on one. This is blocked_autorange of
    torch.utils.benchmark with a block of one call: every case here takes a
    millisecond or more, far above the timer's cost, and the slow ones then
    need no extra block-size estimation run. Wall time, not CPU time: with
    two threads CPU time would add up both cores; with one, clock may be
    time.thread_time, the CPU time of the calling thread, which other
    processes on a shared machine disturb less. Returns name -> Stat over
    the samples of all rounds."""
    samples = {name: [] for name in cases}
    with threads(nthreads):
        for fn in cases.values():
            fn()  # first-touch allocations and one-time setup stay out of the figures
        for _ in range(rounds):
            for name, fn in cases.items():
                spent = 0.0
                while True:
                    t0 = clock()
                    fn()
                    samples[name].append(clock() - t0)
                    spent += samples[name][-1]
                    if spent >= min_run_time:
                        break
    return {name: Stat(*_quartiles(ts), ts) for name, ts in samples.items()}


def record(section, case, nthreads, stat=None, **fields):
    """Keep one figure for the results file: a timing (stat) with its
    quartiles, or other values (fields)."""
    timing = {}
    if stat is not None:
        q1, q3 = stat.quartiles
        timing = dict(median_s=stat.median, iqr_s=stat.iqr, q1_s=q1, q3_s=q3, samples=len(stat.times))
    FIGURES.append(dict(section=section, case=case, threads=nthreads, **timing, **fields))


def warn(line):
    """Keep a warning for the summary at the end of the run."""
    WARNINGS.append(line)


def note(line):
    print(line)
    NOTES.append(line)


def check_spread(label, stat):
    """Count a figure whose spread exceeds SPREAD_LIMIT against the next
    printed table (its cell carries MARK)."""
    if stat.spread > SPREAD_LIMIT:
        _flagged.append((label, stat.spread))


def check_scaling(label, one, two):
    """Flag a several-thread figure slower than the one-thread figure of the same case."""
    if two.median > one.median:
        warn(f"{label}: took {two.median * 1e3:.2f} ms, one thread "
             f"{one.median * 1e3:.2f} ms: other cores were busy")


class threads:
    """Context manager: run a block with n library threads (torch's and the
    peer's graphs alike)."""

    def __init__(self, n):
        self.n = n

    def __enter__(self):
        self.saved = torch.get_num_threads()
        torch.set_num_threads(self.n)
        peer.set_threads(self.n)

    def __exit__(self, *exc):
        torch.set_num_threads(self.saved)
        peer.set_threads(self.saved)


def print_table(title, headers, rows):
    """Print rows (sequences of cells) under headers, columns aligned, then
    the spread of the median_seconds() figures behind them; keep the table."""
    cells = [[str(c) for c in headers]] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    print(f"\n## {title}")
    for i, r in enumerate(cells):
        print("  ".join(c.rjust(w) for c, w in zip(r, widths)))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    notes = []
    if _pending:
        spreads = [iqr / med for med, iqr in _pending]
        notes.append(f"spread (interquartile range / median) of the {len(spreads)} timings above: "
                     f"median {100 * statistics.median(spreads):.1f}%, largest {100 * max(spreads):.1f}%")
        print(notes[-1])
        noisy = sum(s > SPREAD_LIMIT for s in spreads)
        if noisy:
            _flagged.extend((f"one of the {len(spreads)} timings", s) for s in spreads if s > SPREAD_LIMIT)
        _pending.clear()
    flagged = None
    if _flagged:
        label, worst = max(_flagged, key=lambda f: f[1])
        flagged = dict(count=len(_flagged), worst=label, worst_spread=worst)
        _flagged.clear()
    TABLES.append(dict(title=title, headers=[str(c) for c in headers], rows=cells[1:], notes=notes,
                       flagged=flagged))


def summary():
    """Print, once after the last table, the flagged figures of every table
    (count and worst case) and the other warnings; the table lines join
    WARNINGS for the results file."""
    lines = []
    for t in TABLES:
        if t["flagged"]:
            f = t["flagged"]
            lines.append(f"{f['count']} figure(s) of \"{t['title'][:60]}...\" spread more than "
                         f"{100 * SPREAD_LIMIT:.0f}%, worst {100 * f['worst_spread']:.0f}% ({f['worst']})")
    for line in lines + WARNINGS:
        print(f"warning: {line}")
    WARNINGS[:0] = lines
    if WARNINGS:
        print(f"{len(WARNINGS)} warning(s): cells marked {MARK} spread more than {100 * SPREAD_LIMIT:.0f}% "
              "(the machine was busy); rerun on an idle machine for firmer figures")

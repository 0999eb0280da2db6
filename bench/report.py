"""bench/results.json, bench/results.png and bench/quality.png: the machine,
the versions and every figure of a run, the plot of time per layer against
the batch and that of the weight error against the bits per weight."""
import json
import os
import platform

import torch

import peer
import tesk
from common import FIGURES, NOTES, TABLES, WARNINGS

HERE = os.path.dirname(os.path.abspath(__file__))
JSON_PATH = os.path.join(HERE, "results.json")
PNG_PATH = os.path.join(HERE, "results.png")
QUALITY_PATH = os.path.join(HERE, "quality.png")


def cpu_info():
    """Model name and flags of the first processor in /proc/cpuinfo."""
    info = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key in ("model name", "flags") and key not in info:
                    info[key] = value.strip()
    except OSError:
        pass
    return info.get("model name", platform.processor()), info.get("flags", "").split()


def machine():
    name, flags = cpu_info()
    pages = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    C = tesk._C_cpu
    return dict(
        machine=dict(cpu=name, cores=os.cpu_count(), cores_usable=len(os.sched_getaffinity(0)),
                     memory_gib=round(pages / 2**30, 1), system=platform.platform(), python=platform.python_version()),
        cpu_flags=flags,
        torch=torch.__version__, tesk=tesk.__version__,
        ggml_python=peer.version() if peer.ggml is not None else None,
        torch_threads=torch.get_num_threads(),
        tiers=dict(available=[t for t in ("scalar", "avx2", "avx512", "avx512fp16")
                              if C.tesk_cpu_isa_available(t)],
                   auto=C.tesk_cpu_active_isa()))


def write_json(path=JSON_PATH):
    with open(path, "w") as f:
        json.dump(dict(**machine(), warnings=WARNINGS, notes=NOTES, tables=TABLES, figures=FIGURES), f, indent=1)
    print(f"wrote {os.path.relpath(path)}")


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _save(fig, ax, what, path):
    name, _ = cpu_info()
    ax.set_title(f"{what}\n{name}, torch {torch.__version__}, tesk tier {tesk._C_cpu.tesk_cpu_active_isa()}",
                 fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    print(f"wrote {os.path.relpath(path)}")


def plot_sweep(series, batches, what, path=PNG_PATH):
    """Log-log plot of milliseconds per layer against the batch, one
    labelled line per variant with its interquartile range as error bars
    (series: name -> Stat of one layer per batch)."""
    from matplotlib.ticker import FuncFormatter

    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(9, 6.5), dpi=100)
    colors = plt.cm.tab20.colors  # more lines than the default cycle has colours
    for i, (name, stats) in enumerate(series.items()):
        ms = [s.median * 1e3 for s in stats]
        q = [s.quartiles for s in stats]
        err = [[m - q1 * 1e3 for m, (q1, _) in zip(ms, q)], [q3 * 1e3 - m for m, (_, q3) in zip(ms, q)]]
        ax.errorbar(batches, ms, yerr=err, marker="o", capsize=3, label=name, color=colors[2 * i % 20 + i // 10],
                    linestyle="--" if name.startswith("dense") else ":" if name.startswith("ggml") else "-")
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(batches, [str(b) for b in batches])
    plain = FuncFormatter(lambda v, _: f"{v:g}")
    ax.yaxis.set_major_formatter(plain)
    ax.yaxis.set_minor_formatter(plain)
    ax.set_xlabel("batch size (activation rows)")
    ax.set_ylabel("ms per layer (log scale, lower is better)\nmedian, bars: interquartile range")
    _save(fig, ax, what, path)
    plt.close(fig)


def plot_quality(points, what, path=QUALITY_PATH):
    """Relative mean squared weight error against bits per weight: the
    library's rates as a line, ggml's types as labelled points, the bound
    4^-R dashed (points: (name, bits, relative error, kind))."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=100)
    tesk_points = []
    for i, kind in enumerate(sorted({kind for *_, kind in points if kind.startswith("tesk")})):
        mine = sorted((bits, err ** 2, name) for name, bits, err, k in points if k == kind)
        tesk_points += mine
        single = [p for p in mine if "+" not in p[2]]
        ax.plot([p[0] for p in single], [p[1] for p in single], marker="o", color=f"C{2 * i}",
                label=f"{kind} R = 2, 3, 4")
        for bits, mse, name in mine:
            if "+" in name:
                ax.plot([bits], [mse], marker="s", linestyle="none", color=f"C{2 * i}",
                        label=name.replace("R=", "R = "))
    # 16-bit types sit far off the scale of the others.
    peers = [(bits, err ** 2, name) for name, bits, err, kind in points if kind == "ggml" and bits <= 8]
    if peers:
        ax.plot([p[0] for p in peers], [p[1] for p in peers], marker="^", linestyle="none", color="C3",
                label="ggml types")
        for bits, mse, name in peers:
            ax.annotate(name.removeprefix("ggml "), (bits, mse), textcoords="offset points", xytext=(4, 4),
                        fontsize=8)
    span = [2, max(p[0] for p in tesk_points + peers)]
    grid = [span[0] + i * (span[1] - span[0]) / 50 for i in range(51)]
    ax.plot(grid, [4.0 ** -b for b in grid], linestyle="--", color="gray", label="bound 4^-R (Gaussian)")
    ax.set_xlim(span[0] - 0.2, span[1] + 0.4)  # room for the labels
    ax.set_yscale("log")
    ax.set_xlabel("bits per weight")
    ax.set_ylabel("relative MSE ||W - W_hat||^2 / ||W||^2 (log scale; lower is better)")
    _save(fig, ax, what, path)
    plt.close(fig)

"""bench/results.json and bench/results.png: the machine, the versions and
every figure of a run, and the plot of time per layer against the batch."""
import json
import os
import platform

import torch

import tesk
from common import FIGURES, TABLES, WARNINGS

HERE = os.path.dirname(os.path.abspath(__file__))
JSON_PATH = os.path.join(HERE, "results.json")
PNG_PATH = os.path.join(HERE, "results.png")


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
        machine=dict(cpu=name, cores=os.cpu_count(), memory_gib=round(pages / 2**30, 1),
                     system=platform.platform(), python=platform.python_version()),
        cpu_flags=flags,
        torch=torch.__version__, tesk=tesk.__version__,
        torch_threads=torch.get_num_threads(),
        tiers=dict(available=[t for t in ("scalar", "avx2", "avx512", "avx512fp16")
                              if C.tesk_cpu_isa_available(t)],
                   auto=C.tesk_cpu_active_isa()))


def write_json(path=JSON_PATH):
    with open(path, "w") as f:
        json.dump(dict(**machine(), warnings=WARNINGS, tables=TABLES, figures=FIGURES), f, indent=1)
    print(f"wrote {os.path.relpath(path)}")


def plot_sweep(series, batches, what, path=PNG_PATH):
    """Log-log plot of milliseconds per layer against the batch, one
    labelled line per variant (series: name -> milliseconds per batch)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=100)
    for name, ms in series.items():
        ax.plot(batches, ms, marker="o", linestyle="--" if name.startswith("dense") else "-", label=name)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(batches, [str(b) for b in batches])
    plain = FuncFormatter(lambda v, _: f"{v:g}")
    ax.yaxis.set_major_formatter(plain)
    ax.yaxis.set_minor_formatter(plain)
    ax.set_xlabel("batch size (activation rows)")
    ax.set_ylabel("time per layer (ms, log scale; lower is better)")
    name, _ = cpu_info()
    ax.set_title(f"{what}\n{name}, torch {torch.__version__}, tesk tier {tesk._C_cpu.tesk_cpu_active_isa()}",
                 fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    print(f"wrote {os.path.relpath(path)}")

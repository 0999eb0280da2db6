"""Two ranks of one thread each against one process of one thread, gloo
over 127.0.0.1.

Inference: a gated MLP block of 4096 -> 11008 -> 4096 at 2 bits, gate/up
column-parallel, down row-parallel (one all_reduce per block). Wall time
per call (median of interleaved repetitions): the ranks wait for each other
in the collective, which CPU time would not show. On one two-core machine
expect little gain; the bytes each rank holds and sends show how the split
scales to more machines.

Quantization: tesk.quantize_ of a 4096 x 4096 and an 11008 x 4096 layer
at 2 bits, alone on core 0 and spread over two ranks on
cores 0 and 1 (the layer of 11008 outputs split by rows), interleaved runs.
Each rank's CPU time (time.thread_time of its one thread: the encoding and
its share of the exchange) shows the balance; the pair's wall time, to the
last rank's end, the speed-up. `python bench/distributed.py quantize` runs
this part alone; QUANTIZE_REPS repeats it (medians). Every rank's packed
words must be the one rank's, bit for bit. The time each rank's thread
waited for its core (its run-queue delay) shows another process on the
same cores.
"""
import hashlib
import os
import socket
import statistics
import sys
import time

import torch
import torch.distributed as dist
import torch.multiprocessing as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from common import print_table  # noqa: E402

HIDDEN, INTER, BATCHES, REPS = 4096, 11008, (1, 8), 15


def build():
    from dist_worker import Mlp  # the multi-process tests' random-weight block
    # 11008 = 86 transform blocks of 128: each half holds 43.
    return Mlp(torch.Generator().manual_seed(0), HIDDEN, INTER, max_block=128, up_bits=(2, None))


def time_calls(block, x, barrier=None):
    times = []
    with torch.no_grad():
        block(x)
        for _ in range(REPS):
            if barrier:
                barrier()
            t0 = time.perf_counter()
            block(x)
            times.append(time.perf_counter() - t0)
    return statistics.median(times)


def rank_main(rank, world, port, queue):
    import tesk
    os.environ["MASTER_ADDR"], os.environ["MASTER_PORT"] = "127.0.0.1", str(port)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    torch.set_num_threads(1)
    block = build()
    tesk.distributed.shard_(block)
    held = sum(b.numel() * b.element_size() for b in block.buffers())
    for B in BATCHES:
        t = time_calls(block, torch.randn(B, HIDDEN), dist.barrier)
        if rank == 0:
            queue.put((B, t, held))
    dist.destroy_process_group()
    tesk.distributed.exit_rank(0)


QUANT_SHAPES = ((4096, 4096), (11008, 4096))  # (out, in)


def quantize_rank(rank, world, port, queue):
    import tesk
    os.sched_setaffinity(0, {rank})
    torch.set_num_threads(1)
    gen = torch.Generator().manual_seed(0)
    layers = torch.nn.ModuleList(torch.nn.Linear(n, m, bias=False) for m, n in QUANT_SHAPES)
    with torch.no_grad():
        for layer in layers:
            layer.weight.copy_(torch.randn(layer.weight.shape, generator=gen))
    encoded = []
    if world > 1:
        os.environ["MASTER_ADDR"], os.environ["MASTER_PORT"] = "127.0.0.1", str(port)
        dist.init_process_group("gloo", rank=rank, world_size=world)
        dist.barrier()
        check = tesk.distributed.Exchange.check

        def timed(self, error):
            # The first meeting of the ranks: this rank's share is encoded.
            encoded.append(time.perf_counter())
            return check(self, error)
        tesk.distributed.Exchange.check = timed
    w0, c0, q0 = time.perf_counter(), time.thread_time(), runqueue_wait()
    tesk.quantize_(layers, 2, progress=False)
    end = time.perf_counter()
    digest = hashlib.sha256(b"".join(layer.packed.numpy().tobytes() for layer in layers)).hexdigest()
    queue.put((rank, end - w0, time.thread_time() - c0, (encoded or [end])[0] - w0, runqueue_wait() - q0, digest))
    if world > 1:
        dist.destroy_process_group()
        tesk.distributed.exit_rank(0)


def runqueue_wait():
    """Seconds this thread has waited for a core (another process on it)."""
    with open("/proc/thread-self/schedstat") as f:
        return int(f.read().split()[1]) / 1e9


def quantize_runs(world):
    """[(rank, wall s, CPU s, wall s to its share's end, s waiting for its
    core, SHA-256 of the packed words)] of one run on `world` ranks."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    queue = mp.get_context("spawn").SimpleQueue()
    mp.start_processes(quantize_rank, args=(world, port, queue), nprocs=world, start_method="spawn")
    return sorted(queue.get() for _ in range(world))


def quantize_table():
    reps = int(os.environ.get("QUANTIZE_REPS", "1"))
    one, pair = [], []
    for _ in range(reps):
        one.append(quantize_runs(1)[0])
        pair.append(quantize_runs(2))
    tiles = sum(m * n // 256 for m, n in QUANT_SHAPES)
    alone = statistics.median(r[1] for r in one)

    def cells(runs):
        return [f"{statistics.median(r[k] for r in runs):.1f}" for k in (1, 3, 2, 4)]
    rows = [["1 rank (core 0)", 0, *cells(one), f"{tiles / alone:.0f}", "1.00"]]
    pair_wall = statistics.median(max(r[1] for r in run) for run in pair)
    for rank in (0, 1):
        rows.append([f"2 ranks (core {rank})", rank, *cells([run[rank] for run in pair]),
                     f"{tiles / pair_wall:.0f}", f"{alone / pair_wall:.2f}"])
    cpu = [statistics.median(run[rank][2] for run in pair) for rank in (0, 1)]
    print_table(f"quantize_ of 4096x4096 and 11008x4096 at 2 bits ({tiles:,} tiles), 1 thread per rank, "
                f"median of {reps}: the ranks' CPU times differ by {100 * abs(cpu[0] - cpu[1]) / min(cpu):.1f} %",
                ["run", "rank", "wall s", "wall s to its share's end", "CPU s (thread_time)",
                 "s waiting for its core", "tiles/s of the run", "speed-up (higher is better)"], rows)
    # Every rank ends with every layer, bit for bit the one rank's.
    assert all(r[5] == one[0][5] for run in pair for r in run)


def main():
    if sys.argv[1:] == ["quantize"]:
        quantize_table()
        return
    import tesk  # noqa: F401
    torch.set_num_threads(1)
    block = build()
    whole_bytes = sum(b.numel() * b.element_size() for b in block.buffers())
    single = {B: time_calls(block, torch.randn(B, HIDDEN)) for B in BATCHES}
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    queue = mp.get_context("spawn").SimpleQueue()
    mp.start_processes(rank_main, args=(2, port, queue), nprocs=2, start_method="spawn")
    rows = []
    while not queue.empty():
        B, t, held = queue.get()
        sent = B * HIDDEN * 4  # one all_reduce of the block's fp32 output per call
        rows.append([B, f"{single[B] * 1e3:.2f}", f"{t * 1e3:.2f}", f"{single[B] / t:.2f}",
                     f"{whole_bytes / 2**20:.1f}", f"{held / 2**20:.1f}", f"{sent / 1024:.1f}"])
    print_table("MLP block 4096 -> 11008 -> 4096, 2 bits: 1 process vs 2 ranks (1 thread each, "
                "gloo on 127.0.0.1, wall ms per call)",
                ["batch", "1 process ms", "2 ranks ms", "speed-up (higher is better)",
                 "MiB held (1 process)", "MiB held per rank", "KiB all_reduced per call"], rows)
    quantize_table()


if __name__ == "__main__":
    main()

"""Two ranks of one thread each against one process of one thread: a gated
MLP block of 4096 -> 11008 -> 4096 at 2 bits, gate/up column-parallel, down
row-parallel (one all_reduce per block), gloo over 127.0.0.1.

Wall time per call (median of interleaved repetitions): the ranks wait for
each other in the collective, which CPU time would not show. On one
two-core machine expect little gain; the bytes each rank holds and sends
show how the split scales to more machines.
"""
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


def main():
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


if __name__ == "__main__":
    main()

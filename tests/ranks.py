"""Processes of a test's process group on 127.0.0.1: a free port, and ranks
started and always cleaned up."""
import socket
import time

import torch.multiprocessing as mp


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_ranks(fn, args, world, seconds=240):
    """fn(rank, *args) on `world` spawned processes; fails if they take more
    than `seconds` or one of them fails, and kills any left running."""
    ctx = mp.start_processes(fn, args=args, nprocs=world, join=False, start_method="spawn")
    deadline = time.monotonic() + seconds
    try:
        while not ctx.join(timeout=2):
            assert time.monotonic() < deadline, "ranks did not finish in time"
    finally:
        for p in ctx.processes:
            if p.is_alive():
                p.kill()
            p.join()

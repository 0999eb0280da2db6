"""Rank entry points of the spread quantization tests (imported by spawned
ranks, so it imports nothing from the test suite): models, their
calibration batches, and quantize_ under a process group."""
import os

import torch
import torch.distributed as dist
from torch import nn

import tesk
from tesk.distributed import exit_rank
from tesk.nn import TrellisLinear


class Block(nn.Module):
    """Two layers on the block's input (a and c), one on a's output; a has
    rows enough to be split."""

    def __init__(self):
        super().__init__()
        self.a, self.b, self.c = nn.Linear(64, 384), nn.Linear(384, 64), nn.Linear(64, 64)

    def forward(self, x):
        return x + self.b(torch.tanh(self.a(x))) + self.c(x)


class Stack(nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(21)
        self.inp = nn.Linear(32, 64)
        self.blocks = nn.ModuleList(Block() for _ in range(2))
        self.head = nn.Linear(64, 96)

    def forward(self, x):
        x = self.inp(x)
        for block in self.blocks:
            x = block(x)
        return self.head(x)


def layers():
    """Linears of many sizes (no forward: quantized alone): one of 1024 rows
    that holds the middle of the work (split), a padded one of two stages
    (96 inputs, BITS), small ones."""
    torch.manual_seed(22)
    return nn.ModuleList([nn.Linear(1024, 96), nn.Linear(64, 1024), nn.Linear(96, 64), nn.Linear(64, 256),
                          nn.Linear(256, 64)])


BITS = {"2": (3, 2), "*": 2}


def batches(nan=False):
    gen = torch.Generator().manual_seed(23)
    out = [torch.randn(2, 12, 32, generator=gen) * torch.logspace(-1, 1, 32) for _ in range(3)]
    if nan:
        out[1][0, 3, 5] = float("nan")
    return out


def quantized(case, rank=0, distributed=False):
    """(model, report) of one case, quantized by quantize_."""
    if case == "layers":
        model = layers()
        return model, tesk.quantize_(model, BITS, seed=7, progress=False, distributed=distributed)
    model = Stack()
    sequential = case == "sequential"
    calibration = batches(nan=case == "failure" and rank == 1)
    return model, tesk.quantize_(model, 2, seed=7, progress=False, calibration=calibration, sequential=sequential,
                                 distributed=distributed)


def reports(report):
    """The report's layers, their times left out."""
    return [dict(vars(r), seconds=None) for r in report.layers]


def run(rank, world, port, case, out):
    """Rank `rank` of the spread quantize_ of `case`: saves its model's
    state, its report's lines and the rows it encoded as parts of a layer
    (or the error it raised) to out/rank<rank>.pt."""
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(port)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    torch.set_num_threads(1)
    split = []
    rows_from_float = TrellisLinear.rows_from_float

    def recording(linear, bits, rows, *args, **kwargs):
        split.append((tuple(linear.weight.shape), rows))
        return rows_from_float(linear, bits, rows, *args, **kwargs)
    TrellisLinear.rows_from_float = staticmethod(recording)
    try:
        model, report = quantized(case, rank, distributed=None)
        result = {"state": model.state_dict(), "reports": reports(report), "split": split}
    except ValueError as e:
        result = {"error": str(e)}
    finally:
        dist.destroy_process_group()
    torch.save(result, os.path.join(out, f"rank{rank}.pt"))
    exit_rank(0)

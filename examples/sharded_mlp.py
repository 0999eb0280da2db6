"""A gated MLP block quantized to 2 bits and split over the ranks of a gloo group.

    torchrun --nproc-per-node 2 examples/sharded_mlp.py

Every rank quantizes the same float layers (same seed), keeps only its slice
(gate/up column-parallel, down row-parallel: one all_reduce per block) and
checks the sharded block against the whole one.
"""
import torch
import torch.distributed as dist
from torch import nn

import tesk
from tesk.nn import TrellisLinear

HIDDEN, INTER = 512, 1024


class Mlp(nn.Module):
    def __init__(self, gate_proj, up_proj, down_proj):
        super().__init__()
        self.gate_proj, self.up_proj, self.down_proj = gate_proj, up_proj, down_proj

    def forward(self, x):
        return self.down_proj(nn.functional.silu(self.gate_proj(x)) * self.up_proj(x))


def main():
    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()
    torch.manual_seed(0)
    dense = [nn.Linear(HIDDEN, INTER, bias=False), nn.Linear(HIDDEN, INTER, bias=False),
             nn.Linear(INTER, HIDDEN)]
    # Transform blocks no wider than a shard keep each rank's part exact.
    block = Mlp(*(TrellisLinear.from_float(d, bits=2, max_block=128) for d in dense))
    x = torch.randn(4, HIDDEN)
    with torch.no_grad():
        whole = block(x)
        tesk.distributed.shard_(block)
        sharded = block(x)
    held = sum(b.numel() * b.element_size() for b in block.buffers())
    print(f"rank {rank}/{world}: holds {held / 2**20:.2f} MiB, "
          f"max |sharded - whole| = {(sharded - whole).abs().max().item():.2e}")
    dist.destroy_process_group()
    tesk.distributed.exit_rank(0)


if __name__ == "__main__":
    main()

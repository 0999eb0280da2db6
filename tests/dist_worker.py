"""Rank entry points of the multi-process tests (imported by spawned ranks,
so it imports nothing from the test suite)."""
import os

import torch
import torch.distributed as dist
from torch import nn

import tesk
from tesk.distributed import ShardedTrellisLinear, exit_rank, moe_expert_parallel, shard_
from tesk.nn import TrellisExperts, TrellisLinear
from tesk.quant import blocks_meta

HIDDEN, INTER, HEADS, MAX_BLOCK = 384, 768, 6, 64


def random_layer(gen, n_in, n_out, bits=2, bits2=None, bias=True, max_block=MAX_BLOCK):
    """A TrellisLinear with random packed words and signs."""
    layer = TrellisLinear(n_in, n_out, bits, bits2, bias=bias, max_block=max_block)
    with torch.no_grad():
        layer.packed.copy_(torch.randint(-2**15, 2**15, layer.packed.shape, generator=gen))
        if bits2 is not None:
            layer.packed2.copy_(torch.randint(-2**15, 2**15, layer.packed2.shape, generator=gen))
        layer.sv.copy_(torch.randint(0, 2, layer.sv.shape, generator=gen) * 2.0 - 1)
        layer.su.copy_(torch.randint(0, 2, layer.su.shape, generator=gen) * 2.0 - 1)
        if bias:
            layer.bias.copy_(torch.randn(n_out, generator=gen))
    layer.wscale = 0.5 / n_in ** 0.5
    layer.inv_resid_scale2 = 0.25 if bits2 is not None else 0.0
    return layer


class Mlp(nn.Module):
    def __init__(self, gen, hidden=HIDDEN, inter=INTER, max_block=MAX_BLOCK, up_bits=(3, 1)):
        super().__init__()
        self.gate_proj = random_layer(gen, hidden, inter, bias=False, max_block=max_block)
        self.up_proj = random_layer(gen, hidden, inter, *up_bits, bias=False, max_block=max_block)
        self.down_proj = random_layer(gen, inter, hidden, max_block=max_block)

    def forward(self, x):
        return self.down_proj(nn.functional.silu(self.gate_proj(x)) * self.up_proj(x))


class Attention(nn.Module):
    """Projections around per-head attention; the heads follow the q/k/v shards."""

    def __init__(self, gen):
        super().__init__()
        self.q_proj = random_layer(gen, HIDDEN, HIDDEN)
        self.k_proj = random_layer(gen, HIDDEN, HIDDEN)
        self.v_proj = random_layer(gen, HIDDEN, HIDDEN, bits=4)
        self.o_proj = random_layer(gen, HIDDEN, HIDDEN, bias=False)

    def forward(self, x):
        q, k, v = self.q_proj(x), self.k_proj(x), self.v_proj(x)
        B, T, width = q.shape
        heads = width // (HIDDEN // HEADS)
        split = lambda t: t.view(B, T, heads, -1).transpose(1, 2)  # noqa: E731
        a = nn.functional.scaled_dot_product_attention(split(q), split(k), split(v), is_causal=True)
        return self.o_proj(a.transpose(1, 2).reshape(B, T, width))


def moe_layer(gen, E=6, hidden=128, inter=64):
    def signs(*shape):
        return torch.randint(0, 2, shape, generator=gen) * 2.0 - 1

    def packed(E, m, k, R=2):
        return torch.randint(-2**15, 2**15, (E, (m // 16) * (k // 16), 16 * R), generator=gen,
                             dtype=torch.int16)

    return dict(w13_packed=packed(E, 2 * inter, hidden), w13_su=signs(E, 2 * inter),
                w13_sv=signs(hidden), w13_wscale=torch.full((E,), 0.5 / hidden ** 0.5),
                w2_packed=packed(E, hidden, inter), w2_su=signs(E, hidden), w2_sv=signs(inter),
                w2_wscale=torch.full((E,), 0.5 / inter ** 0.5), meta_n_w13=blocks_meta(hidden),
                meta_m_w13=blocks_meta(2 * inter), meta_n_w2=blocks_meta(inter),
                meta_m_w2=blocks_meta(hidden), hidden_size=hidden, intermediate_size=inter)


def random_experts(gen, E, hidden=128, inter=64):
    """TrellisExperts with random packed words and signs."""
    experts = TrellisExperts(E, hidden, inter, 2)
    with torch.no_grad():
        for key, value in experts.named_buffers():
            if key.endswith("_packed"):
                value.copy_(torch.randint(-2**15, 2**15, value.shape, generator=gen))
            elif key.endswith(("_su", "_sv")):
                value.copy_(torch.randint(0, 2, value.shape, generator=gen) * 2.0 - 1)
        experts.w13_wscale.fill_(0.5 / hidden ** 0.5)
        experts.w2_wscale.fill_(0.5 / inter ** 0.5)
    return experts


def close(got, want, what):
    # fp32 summation-order rounding of a few hundred terms
    err = (got - want).abs().max().item()
    tol = 1e-5 * max(1.0, want.abs().max().item())
    assert err <= tol, f"rank {dist.get_rank()}: {what} differs by {err} (tol {tol})"


def run(rank, world, port):
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(port)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    try:
        torch.set_num_threads(1)
        gen = torch.Generator().manual_seed(0)
        x = torch.randn(3, 5, HIDDEN, generator=gen)
        for block in (Mlp(gen), Attention(gen)):
            with torch.no_grad():
                want = block(x)
                styles = shard_(block)
                got = block(x)
            assert len(styles) in (3, 4) and {s for _, s in styles} == {"colwise", "rowwise"}, styles
            close(got, want, type(block).__name__)
        # A shard's state loads into the same shard and is refused by any other.
        mlp = Mlp(torch.Generator().manual_seed(1))
        shard_(mlp)
        states = [None] * world
        dist.all_gather_object(states, mlp.state_dict())
        mlp.load_state_dict(states[rank])
        try:
            mlp.load_state_dict(states[(rank + 1) % world])
        except ValueError as e:
            expected = (f"gate_proj: checkpoint shard is colwise rank {(rank + 1) % world} of {world}, "
                        f"this layer is colwise rank {rank} of {world}")
            assert expected in str(e), str(e)
        else:
            raise AssertionError("a shard of another rank was loaded")
        assert isinstance(mlp.down_proj, ShardedTrellisLinear)
        # Expert parallelism: this rank's experts, all tokens, one all_reduce.
        layer = moe_layer(torch.Generator().manual_seed(2))
        E = layer["w13_packed"].shape[0]
        tokens = torch.randn(9, 128, generator=gen)
        ids = torch.randint(0, E, (9, 2), generator=gen)
        wts = torch.rand(9, 2, generator=gen)
        want = torch.ops.tesk.fused_moe(tokens, ids, wts, **layer)
        per = E // world
        mine = {k: (v[rank * per:(rank + 1) * per] if k in (
            "w13_packed", "w13_su", "w13_wscale", "w2_packed", "w2_su", "w2_wscale") else v)
            for k, v in layer.items()}
        close(moe_expert_parallel(tokens, ids, wts, mine, rank * per), want, "MoE")
        # As a module: shard_ gives each rank a contiguous share (of 7 experts: uneven ones).
        experts = random_experts(torch.Generator().manual_seed(3), 7)
        holder = nn.Module()
        holder.experts = experts
        ids = torch.randint(0, 7, (9, 2), generator=gen)
        with torch.no_grad():
            want = experts(tokens, ids, wts)
            assert shard_(holder) == [("experts", "experts")]
            got = holder.experts(tokens, ids, wts)
        close(got, want, "sharded experts")
        share = (7 * rank // world, 7 * (rank + 1) // world)
        assert (holder.experts.first, holder.experts.stop, holder.experts.local.num_experts) == \
            (*share, share[1] - share[0])
    finally:
        dist.destroy_process_group()
    assert tesk  # the package is what the ranks import
    exit_rank(0)

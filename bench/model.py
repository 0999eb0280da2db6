"""Model-level figures: tokens per second through the linear and MoE layers
of a 7B-shaped decoder, with weights packed at 2, 3 and 4 bits beside the
same layers dense in fp32 and bf16.

A decoder block has the attention projections q, k, v, o (4096 x 4096) and
a gated MLP 4096 -> 11008 -> 4096; a MoE block has 8 experts (top-2) of
hidden 4096 and intermediate 1792. Attention itself is out of scope: o takes
v's output in its place; the MoE router is left out as well (random routing,
fresh for every call). Token generation runs a stack of blocks whose dense
fp32 weights exceed 1 GiB, so that every call streams them from memory as a
real model does for each token, at one, two and all the cores the process
may use; a line after the decoder table gives the second code's tokens/s
over the first's at 2 bits for each of them. Prompt processing
is compute-bound, so one block tells its time (timed on all cores only: it
is the slowest phase). Tokens per second are those of a 32-block model (the
7B depth): the batch over 32 times the measured time per block. The packed
layers take fp32 activations, the bf16 stack bf16 ones. Weights are random:
speed does not depend on their values. When ggml loads (peer.py), the same
stack runs as one ggml graph per type, every linear layer a MUL_MAT of that
type with f32 activations.

The batch sweep times one 4096 x 4096 layer at batches 1 to 512 on all
cores; bench/results.png plots it.
"""
import itertools
import os

import torch
import torch.nn.functional as F
from torch import nn

import peer
import tesk
from common import check_scaling, check_spread, keep_freed_blocks, measure, print_table, record
from report import plot_sweep, write_json
from tesk import CODES
from tesk.nn import TrellisLinear
from tesk.quant import blocks_meta

C = tesk._C_cpu
HIDDEN, INTER = 4096, 11008
MOE_INTER, EXPERTS, TOP_K = 1792, 8, 2
BLOCKS = 2  # 2 x 772 MiB of dense fp32 weights
MOE_BLOCKS = 2  # 2 x 672 MiB
PREFILL_BLOCKS = 1
MODEL_BLOCKS = 32
PROMPT = 512
GEN_BATCHES = (1, 8)
THREADS = (1, 2)
GEN_THREADS = tuple(sorted({*THREADS, len(os.sched_getaffinity(0))}))
PROMPT_THREADS = tuple(sorted({THREADS[-1], len(os.sched_getaffinity(0))}))
SWEEP_BATCHES = (1, 2, 4, 8, 16, 32, 64, 128, 256, 512)
# Up to this batch reading the weights dominates: the sweep cycles through
# this many layers (512 MiB of dense fp32, beyond any cache); above it, one.
SWEEP_STREAM_MAX, SWEEP_STREAMED = 16, 8
DENSE = {"dense fp32": torch.float32, "dense bf16": torch.bfloat16}
# name -> (bits, code); the second code at 2 bits, the rate of the peer's fastest types.
PACKED = {**{f"tesk {R}-bit": (R, "3inst") for R in (2, 3, 4)}, "tesk 2-bit bytesum": (2, "bytesum")}
PEERS = {} if peer.ggml is None else {f"ggml {t}": t for t in peer.TYPES}
VARIANTS = (*DENSE, *PACKED, *PEERS)


def signs(gen, *shape):
    return torch.randint(0, 2, shape, generator=gen).float() * 2 - 1


def random_words(gen, *shape):
    return torch.randint(-2**15, 2**15, shape, dtype=torch.int16, generator=gen)


# Decoded weights times this have about unit size, so activations stay near it.
UNIT_SCALE = {"3inst": 1 / 64, "bytesum": 1 / 64 / 128}


def packed_linear(n_in, n_out, bits, gen, code="3inst"):
    """A bias-free TrellisLinear layer with random packed weights and sign vectors."""
    layer = TrellisLinear(n_in, n_out, bits, bias=False, code=code)
    layer.packed.copy_(random_words(gen, *layer.packed.shape))
    layer.sv.copy_(signs(gen, layer.n_pad))
    layer.su.copy_(signs(gen, layer.m_pad))
    layer.wscale = UNIT_SCALE[code]
    return layer


def make_linear(variant, gen):
    """Function (n_in, n_out) -> bias-free linear layer of the variant."""
    if variant in DENSE:
        return lambda n_in, n_out: nn.Linear(n_in, n_out, bias=False, dtype=DENSE[variant])
    bits, code = PACKED[variant]
    return lambda n_in, n_out: packed_linear(n_in, n_out, bits, gen, code)


class DecoderBlock(nn.Module):
    def __init__(self, linear):
        super().__init__()
        self.q, self.k, self.v, self.o = (linear(HIDDEN, HIDDEN) for _ in range(4))
        self.gate, self.up = linear(HIDDEN, INTER), linear(HIDDEN, INTER)
        self.down = linear(INTER, HIDDEN)

    def forward(self, x):
        self.q(x)
        self.k(x)
        h = x + self.o(self.v(x))  # attention is out of scope: o takes v's output
        return h + self.down(F.silu(self.gate(h)) * self.up(h))


class GgmlDecoder:
    """DecoderBlock's weights in one ggml type; stack(batch, n) is the graph
    of the first n blocks, a function of the (batch, HIDDEN) input."""

    SHAPES = dict(q=(HIDDEN, HIDDEN), k=(HIDDEN, HIDDEN), v=(HIDDEN, HIDDEN), o=(HIDDEN, HIDDEN),
                  gate=(INTER, HIDDEN), up=(INTER, HIDDEN), down=(HIDDEN, INTER))

    def __init__(self, name, nblocks):
        backend = peer.backend()
        data = {shape: peer.tiled(name, *shape) for shape in set(self.SHAPES.values())}
        self.blocks = [{p: peer.Weight(backend, name, data[shape], *shape) for p, shape in self.SHAPES.items()}
                       for _ in range(nblocks)]
        self.mib = sum(data[shape].size for shape in self.SHAPES.values()) / 2**20

    def stack(self, batch, n):
        g = peer.ggml

        def build(ctx, x):
            outputs = []
            for b in self.blocks[:n]:
                def mm(p, t, b=b):
                    return g.ggml_mul_mat(ctx, b[p].tensor, t)

                outputs += [mm("q", x), mm("k", x)]
                h = g.ggml_add(ctx, x, mm("o", mm("v", x)))
                x = g.ggml_add(ctx, h, mm("down", g.ggml_mul(ctx, g.ggml_silu(ctx, mm("gate", h)), mm("up", h))))
            return outputs + [x]

        weights = [w for b in self.blocks[:n] for w in b.values()]
        return peer.Graph(peer.backend(), weights, HIDDEN, batch, build)

    def square_layers(self, batch, n):
        """Graph of the square projections of the blocks (up to n of them) at `batch`."""
        weights = [b[p] for b in self.blocks for p in ("q", "k", "v", "o")][:n]
        return peer.linear_set(peer.backend(), weights, batch), len(weights)


def act_dtype(variant):
    return DENSE.get(variant, torch.float32)


def weight_mib(module):
    return sum(t.numel() * t.element_size() for t in itertools.chain(module.parameters(), module.buffers())
               ) / 2**20


class PackedMoE:
    """MoE block with random packed experts: the fused operator."""

    def __init__(self, bits, code, gen):
        def packed(m, k):
            return random_words(gen, EXPERTS, (m // 16) * (k // 16), 16 * bits)

        self.args = dict(
            w13_packed=packed(2 * MOE_INTER, HIDDEN), w13_su=signs(gen, EXPERTS, 2 * MOE_INTER),
            w13_sv=signs(gen, HIDDEN), w13_wscale=torch.full((EXPERTS,), HIDDEN ** -0.5 * UNIT_SCALE[code] * 64),
            w2_packed=packed(HIDDEN, MOE_INTER), w2_su=signs(gen, EXPERTS, HIDDEN),
            w2_sv=signs(gen, MOE_INTER), w2_wscale=torch.full((EXPERTS,), MOE_INTER ** -0.5 * UNIT_SCALE[code] * 64),
            meta_n_w13=blocks_meta(HIDDEN), meta_m_w13=blocks_meta(2 * MOE_INTER),
            meta_n_w2=blocks_meta(MOE_INTER), meta_m_w2=blocks_meta(HIDDEN),
            hidden_size=HIDDEN, intermediate_size=MOE_INTER, code=CODES.index(code))
        self.mib = sum(t.numel() * t.element_size() for t in self.args.values()
                       if isinstance(t, torch.Tensor)) / 2**20

    def __call__(self, x, ids, wts):
        return torch.ops.tesk.fused_moe(x, ids, wts, **self.args)


class DenseMoE:
    """MoE block with dense experts in PyTorch: gather each expert's tokens,
    gated MLP, scatter-add weighted by the routing weights."""

    def __init__(self, dtype, gen):
        def weight(m, k):
            return (torch.randn(m, k, generator=gen) * k ** -0.5).to(dtype)

        self.w13 = [weight(2 * MOE_INTER, HIDDEN) for _ in range(EXPERTS)]
        self.w2 = [weight(HIDDEN, MOE_INTER) for _ in range(EXPERTS)]
        self.mib = sum(w.numel() * w.element_size() for w in self.w13 + self.w2) / 2**20

    def __call__(self, x, ids, wts):
        out = torch.zeros_like(x)
        flat_ids, flat_wts = ids.reshape(-1), wts.reshape(-1).to(x.dtype)
        for e in range(EXPERTS):
            pairs = (flat_ids == e).nonzero().flatten()
            if pairs.numel() == 0:
                continue
            tokens = pairs // TOP_K
            h = x.index_select(0, tokens) @ self.w13[e].t()
            z = (F.silu(h[:, :MOE_INTER]) * h[:, MOE_INTER:]) @ self.w2[e].t()
            out.index_add_(0, tokens, z * flat_wts[pairs, None])
        return out


def routings(gen, tokens, count=16):
    """count random top-2 routings (distinct experts per token) to cycle through."""
    out = []
    for _ in range(count):
        ids = torch.rand(tokens, EXPERTS, generator=gen).topk(TOP_K, dim=1).indices
        out.append((ids, torch.softmax(torch.randn(tokens, TOP_K, generator=gen), dim=1)))
    return out


def moe_stack(blocks, gen, tokens):
    """Function x -> output of the MoE stack, every block on its own routing,
    a fresh one each call (successive tokens reach different experts)."""
    per_block = [itertools.cycle(routings(gen, tokens)) for _ in blocks]

    def forward(x):
        for block, route in zip(blocks, per_block):
            ids, wts = next(route)
            x = x + block(x, ids, wts)
        return x

    return forward


def run_phases(model, variants, forward, gen_blocks, gen):
    """Time every phase, variant and thread count; returns the table rows.
    forward(variant, batch, nblocks) is the variant's stack of nblocks blocks
    as a function of the (batch, HIDDEN) input."""
    phases = [(f"generate B={b}", b, gen_blocks, GEN_THREADS, dict(rounds=5, min_run_time=0.3))
              for b in GEN_BATCHES]
    phases.append((f"prompt {PROMPT}", PROMPT, PREFILL_BLOCKS, PROMPT_THREADS, dict(rounds=3, min_run_time=0)))
    rows = []
    for phase, batch, nblocks, thread_counts, how in phases:
        cases = {}
        for variant in variants:
            fn = forward(variant, batch, nblocks)
            x = torch.randn(batch, HIDDEN, generator=gen).to(act_dtype(variant))
            cases[variant] = lambda fn=fn, x=x: fn(x)
        stats = {}
        for n in thread_counts:
            with torch.inference_mode():
                stats[n] = measure(cases, n, **how)
            for variant, stat in stats[n].items():
                label = f"{model}, {phase}, {variant}, {n} thread(s)"
                check_spread(label, stat)
                if n > 1 and 1 in stats:
                    check_scaling(label, stats[1][variant], stat)
                per_block = stat.per(nblocks)
                tok_s = batch / (per_block.median * MODEL_BLOCKS)
                record(model, variant, n, per_block, phase=phase, batch=batch, blocks_timed=nblocks,
                       tokens_per_s=tok_s)
                rows.append([phase, n, variant, per_block.cell(digits=1),
                             f"{tok_s:.2f}", f"{stats[n]['dense fp32'].median / stat.median:.2f}",
                             f"{stats[n]['dense bf16'].median / stat.median:.2f}"])
    return rows


def model_table(title, rows, mib):
    print_table(title, ["phase", "threads", "weights", "ms/block ±IQR/median",
                        f"tokens/s ({MODEL_BLOCKS} blocks)", "speed / dense fp32 (higher is better)",
                        "speed / dense bf16 (higher is better)"], rows)
    print("weights per block (MiB): " + ", ".join(f"{v} {m:.0f}" for v, m in mib.items()))


def code_ratio_line(rows, first="tesk 2-bit", second="tesk 2-bit bytesum"):
    """The second code's tokens/s over the first's at 2 bits, per generation
    phase and thread count (rows as run_phases returns them)."""
    tok = {(phase, n, variant): float(t) for phase, n, variant, _, t, *_ in rows}
    cells = [f"{phase}, {n} thread(s) {tok[phase, n, second] / tok[phase, n, first]:.2f}"
             for phase, n, variant in tok if variant == first and phase.startswith("generate")
             and (phase, n, second) in tok]
    if cells:
        print(f"{second} tokens/s / {first} tokens/s: " + ", ".join(cells))


def prompt_line(rows, peer="ggml q2_K"):
    """Each tesk variant's prompt tokens/s over the peer's, per thread count."""
    tok = {(n, variant): float(t) for phase, n, variant, _, t, *_ in rows if phase.startswith("prompt")}
    cells = [f"{variant} on {n} thread(s) {t / tok[n, peer]:.2f}" for (n, variant), t in tok.items()
             if variant.startswith("tesk") and (n, peer) in tok]
    if cells:
        print(f"prompt tokens/s / {peer} prompt tokens/s (higher is better): " + ", ".join(cells))


def decoder_section(gen):
    """Decoder figures; returns variant -> its blocks."""
    blocks, mib = {}, {}
    for variant in VARIANTS:
        if variant in PEERS:
            blocks[variant] = GgmlDecoder(PEERS[variant], BLOCKS)
            mib[variant] = blocks[variant].mib
            continue
        blocks[variant] = [DecoderBlock(make_linear(variant, gen)) for _ in range(BLOCKS)]
        mib[variant] = weight_mib(blocks[variant][0])

    def forward(v, batch, n):
        return blocks[v].stack(batch, n) if v in PEERS else nn.Sequential(*blocks[v][:n])

    rows = run_phases("decoder", VARIANTS, forward, BLOCKS, gen)
    model_table(f"7B-shaped decoder blocks (q/k/v/o {HIDDEN}x{HIDDEN}, gated MLP {HIDDEN}->{INTER}->"
                f"{HIDDEN}; attention not timed): generation through {BLOCKS} blocks "
                f"({BLOCKS * mib['dense fp32'] / 1024:.2f} GiB dense fp32), the {PROMPT}-token prompt "
                f"through {PREFILL_BLOCKS}; tier {C.tesk_cpu_active_isa()}", rows, mib)
    code_ratio_line(rows)
    prompt_line(rows)
    return blocks


def moe_section(gen):
    blocks, mib = {}, {}
    variants = (*DENSE, *PACKED)
    for variant in variants:
        if variant in DENSE:
            blocks[variant] = [DenseMoE(DENSE[variant], gen) for _ in range(MOE_BLOCKS)]
        else:
            blocks[variant] = [PackedMoE(*PACKED[variant], gen) for _ in range(MOE_BLOCKS)]
        mib[variant] = blocks[variant][0].mib
    rows = run_phases("moe", variants, lambda v, batch, n: moe_stack(blocks[v][:n], gen, batch), MOE_BLOCKS, gen)
    model_table(f"MoE blocks ({EXPERTS} experts, top-{TOP_K}, hidden {HIDDEN}, intermediate "
                f"{MOE_INTER}; router not timed): generation through {MOE_BLOCKS} blocks "
                f"({MOE_BLOCKS * mib['dense fp32'] / 1024:.2f} GiB dense fp32), the {PROMPT}-token "
                f"prompt through {PREFILL_BLOCKS}; tier {C.tesk_cpu_active_isa()}", rows, mib)


def sweep_section(blocks, gen):
    """Time per 4096 x 4096 layer at every batch of SWEEP_BATCHES on all
    threads, streamed over the square projections of the decoder stack.
    Returns variant -> milliseconds per batch."""
    nthreads = max(THREADS)
    series = {v: [] for v in VARIANTS}
    rows = []
    for batch in SWEEP_BATCHES:
        cases, counts = {}, {}
        count = SWEEP_STREAMED if batch <= SWEEP_STREAM_MAX else 1
        for variant in VARIANTS:
            x = torch.randn(batch, HIDDEN, generator=gen).to(act_dtype(variant))
            if variant in PEERS:
                graph, counts[variant] = blocks[variant].square_layers(batch, count)
                cases[variant] = lambda graph=graph, x=x: graph(x)
                continue
            layers = [p for b in blocks[variant] for p in (b.q, b.k, b.v, b.o)][:count]
            counts[variant] = len(layers)
            cases[variant] = lambda layers=layers, x=x: [layer(x) for layer in layers]
        with torch.inference_mode():
            stats = measure(cases, nthreads, rounds=3, min_run_time=0.1 if batch <= SWEEP_STREAM_MAX else 0)
        row = [batch, count]
        for variant, stat in stats.items():
            per_layer = stat.per(counts[variant])
            check_spread(f"layer sweep, B={batch}, {variant}", per_layer)
            record("layer sweep", variant, nthreads, per_layer, batch=batch, layers=counts[variant])
            series[variant].append(per_layer)
            row.append(per_layer.cell())
        rows.append(row)
    print_table(f"time per {HIDDEN}x{HIDDEN} layer against the batch, {nthreads} threads: ms, median "
                f"±IQR/median, lower is better (small batches cycle through several layers so that the "
                f"weights come from memory)", ["B", "layers", *VARIANTS], rows)
    return series


def main():
    gen = torch.Generator().manual_seed(0)
    print(f"\n# Model-level figures: linear and MoE layers only, attention not timed. Tokens/s are for "
          f"{MODEL_BLOCKS} blocks (a 7B model's depth) from the measured time per block; wall time, "
          f"median of interleaved repetitions.")
    blocks = decoder_section(gen)
    series = sweep_section(blocks, gen)
    plot_sweep(series, SWEEP_BATCHES, f"time per {HIDDEN}x{HIDDEN} linear layer against the batch, "
               f"{max(THREADS)} threads")
    del blocks
    moe_section(gen)


if __name__ == "__main__":
    print(keep_freed_blocks())
    main()
    write_json()

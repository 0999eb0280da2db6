"""Fused MoE layer on packed weights beside the same layer in dense PyTorch.

The dense layer holds every expert's projections as materialised fp32 (or
bf16) matrices with the sign vectors, transforms and scale folded in, and
runs the same routing with index-select, matmul and index-add. Experts with
more than 8 tokens take the fused layer's large-batch path.
"""
import os

import torch
import torch.nn.functional as F

import tesk
from common import keep_freed_blocks, median_seconds, ms, print_table, threads
from tesk.quant import blocks_meta

C = tesk._C_cpu
HIDDEN, INTER, TOP_K, R = 4096, 1792, 2, 2
EXPERTS = (8, 64)
TOKENS = (1, 8, 64, 256, 1024)
# One thread, six and all cores: large batches must scale with the threads.
THREADS = tuple(sorted({1, min(6, len(os.sched_getaffinity(0))), len(os.sched_getaffinity(0))}))


def make_layer(gen, E):
    def packed(m, k):
        return torch.randint(-32768, 32768, (E, (m // 16) * (k // 16), 16 * R), dtype=torch.int16,
                             generator=gen)

    def signs(*shape):
        return torch.randint(0, 2, shape, generator=gen).float() * 2 - 1

    return dict(
        w13_trellis_packed=packed(2 * INTER, HIDDEN), w13_SU=signs(E, 2 * INTER),
        w13_SV=signs(HIDDEN), w13_Wscale=torch.full((E,), HIDDEN ** -0.5),
        w2_trellis_packed=packed(HIDDEN, INTER), w2_SU=signs(E, HIDDEN), w2_SV=signs(INTER),
        w2_Wscale=torch.full((E,), INTER ** -0.5), hidden_size=HIDDEN,
        intermediate_size=INTER, w13_out_features=2 * INTER,
        blocks_n_w13_meta=blocks_meta(HIDDEN), blocks_m_w13_meta=blocks_meta(2 * INTER),
        blocks_n_w2_meta=blocks_meta(INTER), blocks_m_w2_meta=blocks_meta(HIDDEN))


def dense_matrix(layer, name, e, m, k, meta_n, meta_m):
    """diag(SU) H_m (wscale W) H_n diag(SV) as one fp32 (m, k) matrix."""
    W = C.tesk_decompress_trellis_3inst_cpu(layer[f"{name}_trellis_packed"][e], m, k).float()
    W = C.tesk_blockdiag_fht_cpu(W, layer[meta_n])  # W H_n (H symmetric)
    W = C.tesk_blockdiag_fht_cpu(W.t().contiguous(), layer[meta_m]).t()  # H_m W H_n
    return (W * float(layer[f"{name}_Wscale"][e]) * layer[f"{name}_SU"][e][:, None]
            * layer[f"{name}_SV"][None, :]).contiguous()


def dense_layer(layer, E, dtype=torch.float32):
    w13 = [dense_matrix(layer, "w13", e, 2 * INTER, HIDDEN, "blocks_n_w13_meta",
                        "blocks_m_w13_meta").to(dtype) for e in range(E)]
    w2 = [dense_matrix(layer, "w2", e, HIDDEN, INTER, "blocks_n_w2_meta", "blocks_m_w2_meta").to(dtype)
          for e in range(E)]

    def forward(x, ids, wts):
        x = x.to(dtype)
        out = torch.zeros(x.shape[0], HIDDEN, dtype=dtype)
        flat_ids, flat_wts = ids.reshape(-1), wts.reshape(-1)
        for e in range(E):
            pairs = (flat_ids == e).nonzero().flatten()
            if pairs.numel() == 0:
                continue
            tokens = pairs // TOP_K
            h = x.index_select(0, tokens) @ w13[e].t()
            z = (F.silu(h[:, :INTER]) * h[:, INTER:]) @ w2[e].t()
            out.index_add_(0, tokens, z * flat_wts[pairs, None].to(dtype))
        return out

    return forward


def main():
    C.tesk_cpu_set_isa("auto")
    gen = torch.Generator().manual_seed(0)
    rows = []
    for E in EXPERTS:
        layer = make_layer(gen, E)
        dense = {torch.float32: dense_layer(layer, E), torch.bfloat16: dense_layer(layer, E, torch.bfloat16)}
        for T in TOKENS:
            x = torch.randn(T, HIDDEN, generator=gen)
            ids = torch.rand(T, E, generator=gen).topk(TOP_K, dim=1).indices
            wts = torch.softmax(torch.randn(T, TOP_K, generator=gen), dim=1)

            def fused():
                return C.tesk_fused_moe_trellis_3inst_cpu(x=x, topk_ids=ids, topk_weights=wts,
                                                          activation_type=0, **layer)

            # Both sides must compute the same layer before their times mean anything.
            want = dense[torch.float32](x, ids, wts)
            diff = (fused() - want).abs().max() / want.abs().max()
            assert diff < 1e-4, f"fused and dense layers disagree for T={T}: relative {diff:.3g}"
            for n in THREADS:
                with threads(n):
                    t_fused = median_seconds(fused, reps=5)
                    t32 = median_seconds(lambda: dense[torch.float32](x, ids, wts), reps=5)
                    t16 = median_seconds(lambda: dense[torch.bfloat16](x, ids, wts), reps=5)
                one = t_fused if n == 1 else one
                rows.append((E, T, n, ms(t_fused), ms(t32), ms(t16),
                             f"{t_fused / t32:.2f}", f"{t_fused / t16:.2f}", f"{one / t_fused:.2f}"))
        del layer, dense
    print_table(f"Fused MoE, hidden {HIDDEN}, inter {INTER}, top_k {TOP_K}, R {R}, "
                f"tier {C.tesk_cpu_active_isa()}; wall ms; ratios are time ratios, lower is better",
                ["experts", "tokens", "threads", "tesk fp32", "dense fp32", "dense bf16",
                 "tesk/dense fp32", "tesk/dense bf16", "tesk speed-up over 1 thread"], rows)


if __name__ == "__main__":
    print(keep_freed_blocks())
    main()

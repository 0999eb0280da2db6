"""Fused MoE layer on packed weights beside the same layer in dense PyTorch.

The dense layer holds every expert's projections as materialised fp32
matrices with the sign vectors, transforms and scale folded in, and runs the
same routing with index-select, matmul and index-add.
"""
import torch
import torch.nn.functional as F

import tesk
from common import median_seconds, print_table, threads

C = tesk._C_cpu
HIDDEN, INTER, E, TOP_K, R = 2048, 1024, 8, 2, 2
TOKENS = (1, 8, 64)
THREADS = (1, 2)


def one_block(n):
    """Block description of a single transform block over the whole row."""
    return torch.tensor([[0, n, n.bit_length() - 1, 0]], dtype=torch.int32)


def make_layer(gen):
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
        blocks_n_w13_meta=one_block(HIDDEN), blocks_m_w13_meta=one_block(2 * INTER),
        blocks_n_w2_meta=one_block(INTER), blocks_m_w2_meta=one_block(HIDDEN))


def dense_matrix(layer, name, e, m, k, meta_n, meta_m):
    """diag(SU) H_m (wscale W) H_n diag(SV) as one fp32 (m, k) matrix."""
    W = C.tesk_decompress_trellis_3inst_cpu(layer[f"{name}_trellis_packed"][e], m, k).float()
    W = C.tesk_blockdiag_fht_cpu(W, layer[meta_n])  # W H_n (H symmetric)
    W = C.tesk_blockdiag_fht_cpu(W.t().contiguous(), layer[meta_m]).t()  # H_m W H_n
    return (W * float(layer[f"{name}_Wscale"][e]) * layer[f"{name}_SU"][e][:, None]
            * layer[f"{name}_SV"][None, :]).contiguous()


def dense_layer(layer):
    w13 = [dense_matrix(layer, "w13", e, 2 * INTER, HIDDEN, "blocks_n_w13_meta",
                        "blocks_m_w13_meta") for e in range(E)]
    w2 = [dense_matrix(layer, "w2", e, HIDDEN, INTER, "blocks_n_w2_meta", "blocks_m_w2_meta")
          for e in range(E)]

    def forward(x, ids, wts):
        out = torch.zeros(x.shape[0], HIDDEN)
        flat_ids, flat_wts = ids.reshape(-1), wts.reshape(-1)
        for e in range(E):
            pairs = (flat_ids == e).nonzero().flatten()
            if pairs.numel() == 0:
                continue
            tokens = pairs // TOP_K
            h = x.index_select(0, tokens) @ w13[e].t()
            z = (F.silu(h[:, :INTER]) * h[:, INTER:]) @ w2[e].t()
            out.index_add_(0, tokens, z * flat_wts[pairs, None])
        return out

    return forward


def main():
    C.tesk_cpu_set_isa("auto")
    gen = torch.Generator().manual_seed(0)
    layer = make_layer(gen)
    dense = dense_layer(layer)
    rows = []
    for T in TOKENS:
        x = torch.randn(T, HIDDEN, generator=gen)
        ids = torch.rand(T, E, generator=gen).topk(TOP_K, dim=1).indices
        wts = torch.softmax(torch.randn(T, TOP_K, generator=gen), dim=1)

        def fused():
            return C.tesk_fused_moe_trellis_3inst_cpu(x=x, topk_ids=ids, topk_weights=wts,
                                                      activation_type=0, **layer)

        def reference():
            return dense(x, ids, wts)

        # Both sides must compute the same layer before their times mean anything.
        diff = (fused() - reference()).abs().max() / reference().abs().max()
        assert diff < 1e-4, f"fused and dense layers disagree for T={T}: relative {diff:.3g}"
        for n in THREADS:
            with threads(n):
                t_fused = median_seconds(fused, reps=5)
                t_dense = median_seconds(reference, reps=5)
            rows.append((T, n, f"{t_fused * 1e3:.2f}", f"{t_dense * 1e3:.2f}",
                         f"{t_fused / t_dense:.2f}"))
    print_table(f"Fused MoE, hidden {HIDDEN}, inter {INTER}, E {E}, top_k {TOP_K}, R {R}, "
                f"tier {C.tesk_cpu_active_isa()}",
                ["tokens", "threads", "fused ms", "dense fp32 ms",
                 "fused / dense time (lower is better)"], rows)


if __name__ == "__main__":
    main()

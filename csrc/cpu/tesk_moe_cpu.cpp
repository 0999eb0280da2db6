// Fused mixture-of-experts forward pass from routing results. Pairs (token,
// slot) are grouped by expert, each used expert runs once over all of its
// rows (gated w13 projection, activation, w2 projection), the rows are
// scattered back to their pairs and the pairs of a token are summed with
// their routing weights.
#include <ATen/Parallel.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tesk_gemm_cpu.h"
#include "tesk_ops_cpu.h"
#include "tesk_trellis_cpu.h"

namespace tesk_cpu {

namespace {

// The fewest experts per thread that are claimed whole, one per thread.
constexpr int64_t kExpertsPerThread = 2;

// Bits per weight of an (E, tiles, 16*R) packed tensor.
int moe_bits(const at::Tensor& packed) {
  TORCH_CHECK(packed.dim() == 3, "packed MoE weights must be (E, tiles, 16*R)");
  const int64_t R = packed.size(2) / 16;  // bounded before it is narrowed
  TORCH_CHECK(R >= 2 && R <= 4 && packed.size(2) == 16 * R,
              "trellis CPU MoE supports R (bits/weight) 2-4, got ",
              static_cast<double>(packed.size(2)) / 16.0);
  return static_cast<int>(R);
}

// The kernels trust the packed words: every expert slice must be CPU int16
// memory of exactly (m/16)*(k/16) tiles, laid out contiguously.
at::Tensor checked_packed(const at::Tensor& packed, int64_t m, int64_t k, const char* name) {
  TORCH_CHECK(packed.is_cpu() && packed.scalar_type() == at::kShort, name,
              " must be a CPU int16 tensor");
  int64_t tiles = 0;
  TORCH_CHECK(!__builtin_mul_overflow(m / 16, k / 16, &tiles), name, " must hold (", m, "/16)*(",
              k, "/16) tiles per expert, got ", packed.size(1));
  TORCH_CHECK(packed.size(1) == tiles, name, " must hold (", m, "/16)*(", k, "/16) = ", tiles,
              " tiles per expert, got ", packed.size(1));
  return packed.contiguous();
}

// What the expert workers read is made CPU float32 here, on the calling
// thread: a worker must never dispatch on an unusual tensor (a meta tensor
// re-enters Python from the worker while this thread holds the GIL).
at::Tensor cpu_float(const at::Tensor& t, const char* name) {
  check_cpu(t, name);
  check_floating(t, name);
  return t.detach().to(at::kFloat).contiguous();
}

// Size 0 of a per-expert tensor, -1 for a tensor without dimensions.
int64_t experts_of(const at::Tensor& t) { return t.dim() > 0 ? t.size(0) : -1; }

// One projection of one expert over n rows:
// su_e * H_m(wscale * W * H_k(sv * rows_in)), result (n, m) float32.
// rows_in (contiguous float32, the caller's scratch) is transformed in place.
at::Tensor expert_bracket(at::Tensor& rows_in, const at::Tensor& sv, const at::Tensor& su_e,
                          const at::Tensor& packed_e, const at::Tensor& meta_n,
                          const at::Tensor& meta_m, float wscale, int64_t m, int64_t k, int R,
                          bool inner_parallel, int64_t code) {
  const int64_t n = rows_in.size(0);
  check_kernel_shape(m, k, code);
  transform_rows(rows_in, meta_n, sv.data_ptr<float>(), nullptr);
  const at::Tensor& xr = rows_in;
  const Kernels* kern = active(static_cast<int>(code));
  const uint16_t* pp = reinterpret_cast<const uint16_t*>(packed_e.data_ptr<int16_t>());
  const float* xp = xr.data_ptr<float>();
  at::Tensor y;
  // The matmul kernels hold the code's batch_max rows, whatever the
  // configured ceiling.
  if (n == 1 || n <= std::min(batch_max(), kern->batch_max)) {
    y = at::empty({n, m}, at::TensorOptions().dtype(at::kFloat));
    float* yp = y.data_ptr<float>();
    const auto run = [&](int64_t b, int64_t e) {
      if (n == 1) {
        kern->matvec(pp, xp, yp, m, k, R, wscale, false, b, e);
      } else {
        kern->matmul(pp, xp, yp, n, m, k, R, wscale, false, b, e);
      }
    };
    if (inner_parallel) {
      at::parallel_for(0, m / 32, 1, run);
    } else {
      run(0, m / 32);
    }
  } else {
    const PanelStage stage = {kern, pp, R, 1.0f};
    y = panel_product(xr, &stage, 1, m, k, wscale, false, inner_parallel);
  }
  transform_rows(y, meta_m, nullptr, su_e.data_ptr<float>());
  return y;
}

// Gate half first, up half second: act(gate) * up, (n, inter) float32.
at::Tensor apply_gated_activation(const at::Tensor& y, int64_t inter, int64_t activation) {
  const at::Tensor gate = y.slice(1, 0, inter);
  const at::Tensor up = y.slice(1, inter);
  at::Tensor g;
  if (activation == 0) {
    g = at::silu(gate);
  } else if (activation == 1) {
    g = at::gelu(gate, "tanh");
  } else {
    g = at::relu(gate).pow(2);
  }
  return (g * up).contiguous();
}

}  // namespace

at::Tensor fused_moe_trellis_3inst_cpu(
    at::Tensor x, at::Tensor topk_ids, at::Tensor topk_weights, at::Tensor w13_packed,
    at::Tensor w13_SU, at::Tensor w13_SV, at::Tensor w13_Wscale, at::Tensor w2_packed,
    at::Tensor w2_SU, at::Tensor w2_SV, at::Tensor w2_Wscale, int64_t hidden, int64_t inter,
    int64_t w13_out, at::Tensor meta_n_w13, at::Tensor meta_m_w13, at::Tensor meta_n_w2,
    at::Tensor meta_m_w2, int64_t activation, int64_t code) {
  // The calling thread's work, library calls included, in the default
  // environment; the expert workers set it for theirs.
  const DefaultFpEnv fp_env;
  checked_kernels(code);
  TORCH_CHECK(x.is_cpu(), "x must be a CPU tensor");
  TORCH_CHECK(x.dim() == 2 && x.size(1) == hidden, "x must be (tokens, hidden)");
  check_floating(x, "x");
  TORCH_CHECK(topk_ids.dim() == 2 && topk_weights.sizes() == topk_ids.sizes(),
              "topk_ids and topk_weights must both be (tokens, top_k)");
  TORCH_CHECK(topk_ids.size(0) == x.size(0), "routing rows must match tokens");
  // 2 * inter is formed only where it cannot overflow.
  int64_t twice_inter = 0;
  const bool overflow = __builtin_mul_overflow(inter, int64_t{2}, &twice_inter);
  TORCH_CHECK(!overflow && w13_out == twice_inter,
              "this entry is gated-only: w13_out must be 2*intermediate, got ", w13_out, " vs ",
              inter);
  TORCH_CHECK(activation >= 0 && activation <= 2,
              "activation must be 0 (silu), 1 (gelu-tanh) or 2 (relu^2); the *_no_mul variants "
              "have no gated fused path");
  const int64_t E = experts_of(w13_packed);
  TORCH_CHECK(E >= 0 && experts_of(w2_packed) == E && experts_of(w13_SU) == E &&
                  experts_of(w2_SU) == E && w13_Wscale.numel() == E && w2_Wscale.numel() == E,
              "per-expert tensors disagree on the number of experts");
  // One sign per output of every expert: a narrower SU would broadcast.
  TORCH_CHECK(w13_SU.dim() == 2 && w13_SU.size(1) == w13_out,
              "w13_SU must be (experts, w13_out_features) = (", E, ", ", w13_out, "), got ",
              w13_SU.sizes());
  TORCH_CHECK(w2_SU.dim() == 2 && w2_SU.size(1) == hidden,
              "w2_SU must be (experts, hidden_size) = (", E, ", ", hidden, "), got ",
              w2_SU.sizes());
  TORCH_CHECK(w13_SV.numel() == hidden && w2_SV.numel() == inter,
              "SV is shared across experts and sized by the shard's INPUT dim");
  // The output transforms read a full row of signs per expert.
  TORCH_CHECK(w13_SU.dim() == 2 && w13_SU.size(1) == w13_out, "w13_SU must be (E, w13_out_features)");
  TORCH_CHECK(w2_SU.dim() == 2 && w2_SU.size(1) == hidden, "w2_SU must be (E, hidden_size)");
  const int R13 = moe_bits(w13_packed);
  const int R2 = moe_bits(w2_packed);
  // Checks of the memory read directly (ids, packed words, block
  // descriptions), whatever the routing.
  check_cpu(topk_ids, "topk_ids");
  // Ids are compared, not rounded: a fractional id has no expert.
  TORCH_CHECK(at::isIntegralType(topk_ids.scalar_type(), false),
              "topk_ids must be an integer tensor, got ", topk_ids.scalar_type());
  w13_packed = checked_packed(w13_packed, w13_out, hidden, "w13_trellis_packed");
  w2_packed = checked_packed(w2_packed, hidden, inter, "w2_trellis_packed");
  const at::Tensor mn13 = checked_meta(meta_n_w13, hidden, "blocks_n_w13_meta");
  const at::Tensor mm13 = checked_meta(meta_m_w13, w13_out, "blocks_m_w13_meta");
  const at::Tensor mn2 = checked_meta(meta_n_w2, inter, "blocks_n_w2_meta");
  const at::Tensor mm2 = checked_meta(meta_m_w2, hidden, "blocks_m_w2_meta");
  const at::Tensor wts = cpu_float(topk_weights, "topk_weights");
  const at::Tensor su13 = cpu_float(w13_SU, "w13_SU");
  const at::Tensor sv13 = cpu_float(w13_SV, "w13_SV");
  const at::Tensor ws13 = cpu_float(w13_Wscale, "w13_Wscale");
  const at::Tensor su2 = cpu_float(w2_SU, "w2_SU");
  const at::Tensor sv2 = cpu_float(w2_SV, "w2_SV");
  const at::Tensor ws2 = cpu_float(w2_Wscale, "w2_Wscale");
  init_lut();

  const int64_t T = x.size(0);
  const int64_t top_k = topk_ids.size(1);
  const int64_t routings = T * top_k;
  // The kernels are not differentiable: never hand autograd a graph of their internals.
  const at::Tensor xf = x.detach().to(at::kFloat).contiguous();
  const at::Tensor ids = topk_ids.to(at::kLong).contiguous();

  // Pair numbers per expert, ascending; ids outside [0, E) contribute nothing.
  std::vector<std::vector<int64_t>> by_expert(E);
  const int64_t* idp = ids.data_ptr<int64_t>();
  for (int64_t r = 0; r < routings; ++r) {
    const int64_t e = idp[r];
    if (e >= 0 && e < E) by_expert[e].push_back(r);
  }
  at::Tensor expert_out = at::zeros({routings, hidden}, at::TensorOptions().dtype(at::kFloat));
  // The used experts, most rows first (by id among equals), each claimed
  // whole by one thread, so that the last claims are the smallest. An
  // expert with more than one thread's share of all rows would hold the
  // call on its own thread: it runs first, alone, its panels (or row
  // blocks) spread over the threads.
  std::vector<int64_t> used;
  int64_t pairs = 0;
  for (int64_t e = 0; e < E; ++e) {
    if (!by_expert[e].empty()) used.push_back(e);
    pairs += static_cast<int64_t>(by_expert[e].size());
  }
  const auto rows_of = [&](int64_t e) { return static_cast<int64_t>(by_expert[e].size()); };
  std::stable_sort(used.begin(), used.end(),
                   [&](int64_t a, int64_t b) { return rows_of(a) > rows_of(b); });
  const int64_t threads = at::get_num_threads();
  size_t alone = 0;
  while (alone < used.size() && rows_of(used[alone]) * threads > pairs) ++alone;
  // Too few experts left to share out evenly whole (8 experts on 6
  // threads take two rounds, the second a third idle): they too run one
  // after another, their panels claimed by all threads.
  if (int64_t(used.size() - alone) < kExpertsPerThread * threads) alone = used.size();

  float* outp = expert_out.data_ptr<float>();
  const auto run_expert = [&](int64_t e, bool inner_parallel) {
    const std::vector<int64_t>& rs = by_expert[e];
    const int64_t n = static_cast<int64_t>(rs.size());
    at::Tensor rows = at::empty({n, hidden}, at::TensorOptions().dtype(at::kFloat));
    at::Tensor sel = at::empty({n}, at::TensorOptions().dtype(at::kLong));
    int64_t* selp = sel.data_ptr<int64_t>();
    for (int64_t i = 0; i < n; ++i) selp[i] = rs[i] / top_k;
    at::index_select_out(rows, xf, 0, sel);
    const at::Tensor h = expert_bracket(rows, sv13, su13[e], w13_packed[e], mn13, mm13,
                                        ws13.data_ptr<float>()[e], w13_out, hidden, R13,
                                        inner_parallel, code);
    at::Tensor act = apply_gated_activation(h, inter, activation);
    const at::Tensor z = expert_bracket(act, sv2, su2[e], w2_packed[e], mn2, mm2,
                                        ws2.data_ptr<float>()[e], hidden, inter, R2,
                                        inner_parallel, code);
    const at::Tensor zc = z.contiguous();
    const float* zp = zc.data_ptr<float>();
    for (int64_t i = 0; i < n; ++i) {
      std::memcpy(outp + rs[i] * hidden, zp + i * hidden, sizeof(float) * hidden);
    }
  };
  for (size_t i = 0; i < alone; ++i) run_expert(used[i], true);
  const int64_t shared = static_cast<int64_t>(used.size() - alone);
  for_each_claimed(shared, true, [&](int64_t i) { run_expert(used[alone + i], false); });
  // A skipped pair contributes nothing: its weight is never read (a NaN
  // weight times its zero row would still poison the token).
  const at::Tensor valid = ids.ge(0).logical_and(ids.lt(E));
  const at::Tensor used_wts = wts.masked_fill(valid.logical_not(), 0.0);
  return expert_out.view({T, top_k, hidden}).mul(used_wts.unsqueeze(-1)).sum(1);
}

}  // namespace tesk_cpu

// The torch.ops.tesk library: schemas and CPU implementations, thin
// registrations over the shared front-ends. Calls through the dispatcher
// release the interpreter lock; fake kernels and autograd formulas are
// registered from Python (tesk/ops.py).
#include <torch/library.h>

#include <optional>

#include "tesk_ops_cpu.h"

namespace tesk_cpu {
namespace {

// Bits per weight come from the column count of packed, not from an argument: R = columns / 16,
// accepted from 2 to 4, or from 1 with allow_r1. For m=32, k=64, R=2 packed must be (2*4, 32) =
// (8, 32), and the result is a float16 (32, 64) matrix.
at::Tensor decompress_op(const at::Tensor& packed, int64_t m, int64_t k, bool allow_r1,
                         int64_t code) {
  return decompress_trellis_3inst_cpu(packed, m, k, allow_r1, code);
}

at::Tensor matvec_op(const at::Tensor& x, const at::Tensor& packed, int64_t m, int64_t k,
                     double wscale, int64_t code) {
  // With nullopt the front-end allocates the (m,) result. The false is accum, which also decides
  // whether one bit per weight is accepted, so an R=1 matrix is rejected here.
  return matvec_trellis_3inst_cpu(x, packed, m, k, wscale, std::nullopt, false, code);
}

// The out variants return nothing: compile and export functionalize mutable
// custom operators only when no output aliases an input.
void matvec_out_op(const at::Tensor& x, const at::Tensor& packed, int64_t m, int64_t k,
                   double wscale, bool accum, int64_t code, at::Tensor& out) {
  // The front-end writes through out's own memory, so its returned handle can be dropped. It first
  // requires a contiguous float32 out of m elements that needs no grad and overlaps neither x nor
  // packed.
  matvec_trellis_3inst_cpu(x, packed, m, k, wscale, out, accum, code);
}

at::Tensor matmul_op(const at::Tensor& x, const at::Tensor& packed, int64_t m, int64_t k,
                     double wscale, int64_t code) {
  // Takes at most 8 rows and raises an error above that; an empty batch passes the checks and
  // returns (0, m).
  return matmul_trellis_3inst_cpu(x, packed, m, k, wscale, std::nullopt, false, code);
}

void matmul_out_op(const at::Tensor& x, const at::Tensor& packed, int64_t m, int64_t k,
                   double wscale, bool accum, int64_t code, at::Tensor& out) {
  // Unlike the matvec form, out must have exactly the shape (B, m), not just the right number of
  // elements.
  matmul_trellis_3inst_cpu(x, packed, m, k, wscale, out, accum, code);
}

at::Tensor blockdiag_fht_op(const at::Tensor& x, const at::Tensor& meta) {
  // The transform runs in place on a clone, so the caller's x keeps its values.
  return blockdiag_fht_cpu(x, meta);
}

// Stricter than the front-ends, which take any floating type: float64 is refused here, before the
// computation narrows it to float32.
void check_activation_dtype(const at::Tensor& x) {
  const auto t = x.scalar_type();
  TORCH_CHECK(t == at::kFloat || t == at::kBFloat16 || t == at::kHalf,
              "x must be float32, bfloat16 or float16, got ", t);
}

// Any leading shape (*, in_features); the result has x's dtype and leading shape.
at::Tensor fused_linear_op(const at::Tensor& x, const at::Tensor& sv, const at::Tensor& su,
                           const at::Tensor& packed, const at::Tensor& meta_n,
                           const at::Tensor& meta_m, double wscale,
                           const std::optional<at::Tensor>& packed2, double inv_resid_scale2,
                           const std::optional<at::Tensor>& bias, int64_t code) {
  // A 0-dim x has no last size, and shape.back() below would act on an empty vector.
  TORCH_CHECK(x.dim() >= 1, "x must be (*, in_features)");
  check_activation_dtype(x);
  // Both widths come from the sign vectors; the packed matrices, metas, bias and x's last size are
  // then checked against them.
  const int64_t n = sv.numel();
  const int64_t m = su.numel();
  // Not reshape({-1, width}): -1 cannot be inferred for rows of width 0.
  const at::Tensor x2d = x.dim() == 1 ? x.unsqueeze(0) : x.flatten(0, -2);
  const at::Tensor y = fused_linear_impl(x2d, sv, su, packed, packed2, inv_resid_scale2, meta_n,
                                         meta_m, wscale, n, m, n, m, true, bias, code);
  // For x of (2, 3, 64) and m=32, x2d is (6, 64), y is (6, 32) and the view is (2, 3, 32). A 1-D x
  // of 64 gives (1, 32), viewed as (32).
  std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end());
  shape.back() = m;
  return y.view(shape);
}

at::Tensor fused_moe_op(const at::Tensor& x, const at::Tensor& topk_ids,
                        const at::Tensor& topk_weights, const at::Tensor& w13_packed,
                        const at::Tensor& w13_su, const at::Tensor& w13_sv,
                        const at::Tensor& w13_wscale, const at::Tensor& w2_packed,
                        const at::Tensor& w2_su, const at::Tensor& w2_sv,
                        const at::Tensor& w2_wscale, const at::Tensor& meta_n_w13,
                        const at::Tensor& meta_m_w13, const at::Tensor& meta_n_w2,
                        const at::Tensor& meta_m_w2, int64_t hidden, int64_t inter,
                        int64_t activation, int64_t code) {
  check_activation_dtype(x);
  // Must precede the call: 2 * inter is formed as an argument, before the front-end's own overflow
  // check can run.
  TORCH_CHECK(inter >= 0 && inter <= INT64_MAX / 2, "intermediate_size out of range: ", inter);
  // The first projection yields gate and up halves side by side, hence 2 * inter outputs. The sum
  // over experts is float32 and is cast back to x's dtype.
  return fused_moe_trellis_3inst_cpu(x, topk_ids, topk_weights, w13_packed, w13_su, w13_sv,
                                     w13_wscale, w2_packed, w2_su, w2_sv, w2_wscale, hidden, inter,
                                     2 * inter, meta_n_w13, meta_m_w13, meta_n_w2, meta_m_w2,
                                     activation, code)
      .to(x.scalar_type());
}

}  // namespace
}  // namespace tesk_cpu

TORCH_LIBRARY(tesk, m) {
  const std::vector<at::Tag> tags = {at::Tag::pt2_compliant_tag};
  // code: 0 3inst, 1 bytesum (tesk.CODES).
  m.def(
      "decompress(Tensor packed, SymInt m, SymInt k, bool allow_r1=False, int code=0) -> Tensor",
      tags);
  m.def(
      "decode_matvec(Tensor x, Tensor packed, SymInt m, SymInt k, float wscale=1.0, int code=0) "
      "-> Tensor",
      tags);
  // Tensor(a!) declares that out is mutated, and the empty return matches the void wrapper.
  m.def(
      "decode_matvec.out(Tensor x, Tensor packed, SymInt m, SymInt k, float wscale=1.0, "
      "bool accum=False, int code=0, *, Tensor(a!) out) -> ()",
      tags);
  m.def(
      "decode_matmul(Tensor x, Tensor packed, SymInt m, SymInt k, float wscale=1.0, int code=0) "
      "-> Tensor",
      tags);
  m.def(
      "decode_matmul.out(Tensor x, Tensor packed, SymInt m, SymInt k, float wscale=1.0, "
      "bool accum=False, int code=0, *, Tensor(a!) out) -> ()",
      tags);
  m.def("blockdiag_fht(Tensor x, Tensor meta) -> Tensor", tags);
  // packed2 and a nonzero inv_resid_scale2 must come together; one without the other is an error.
  // An empty packed2 counts as absent.
  m.def(
      "fused_linear(Tensor x, Tensor sv, Tensor su, Tensor packed, Tensor meta_n, Tensor meta_m, "
      "float wscale, Tensor? packed2=None, float inv_resid_scale2=0.0, Tensor? bias=None, "
      "int code=0) -> Tensor",
      tags);
  // activation is 0 for silu, 1 for tanh gelu, 2 for squared relu; other values are rejected.
  m.def(
      "fused_moe(Tensor x, Tensor topk_ids, Tensor topk_weights, Tensor w13_packed, "
      "Tensor w13_su, Tensor w13_sv, Tensor w13_wscale, Tensor w2_packed, Tensor w2_su, "
      "Tensor w2_sv, Tensor w2_wscale, Tensor meta_n_w13, Tensor meta_m_w13, Tensor meta_n_w2, "
      "Tensor meta_m_w2, SymInt hidden_size, SymInt intermediate_size, int activation=0, "
      "int code=0) -> Tensor",
      tags);
}

// Each name, overload suffix included, must match a schema above, and each function's parameters
// must follow that schema's order and types.
TORCH_LIBRARY_IMPL(tesk, CPU, m) {
  using namespace tesk_cpu;
  m.impl("decompress", &decompress_op);
  m.impl("decode_matvec", &matvec_op);
  m.impl("decode_matvec.out", &matvec_out_op);
  m.impl("decode_matmul", &matmul_op);
  m.impl("decode_matmul.out", &matmul_out_op);
  m.impl("blockdiag_fht", &blockdiag_fht_op);
  m.impl("fused_linear", &fused_linear_op);
  m.impl("fused_moe", &fused_moe_op);
}

// Operator front-ends: argument checks in a fixed order, contiguous inputs,
// allocation, then kernel calls through the active tier's record. Every
// check runs before anything is written.
#include "tesk_ops_cpu.h"

#include <ATen/MemoryOverlap.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "tesk_gemm_cpu.h"
#include "tesk_trellis_cpu.h"

namespace tesk_cpu {

namespace {

const uint16_t* words(const at::Tensor& packed) {
  return reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
}

// No pointer that is not CPU int16 memory may reach a kernel.
void check_packed_storage(const at::Tensor& packed, const char* name) {
  TORCH_CHECK(packed.is_cpu(), name, " must be a CPU tensor");
  TORCH_CHECK(packed.scalar_type() == at::kShort, name, " must be int16");
}

// Sizes near the int64 limit must not wrap into a small, matching row count.
void check_packed_rows(const at::Tensor& packed, int64_t m, int64_t k) {
  int64_t tiles = 0;
  const bool overflow = __builtin_mul_overflow(m / 16, k / 16, &tiles);
  TORCH_CHECK(!overflow && packed.size(0) == tiles, "trellis_packed rows ", packed.size(0),
              " != (m/16)*(k/16)");
}

}  // namespace

void check_cpu(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.is_cpu(), name, " must be a CPU tensor");
}

void check_floating(const at::Tensor& t, const char* name) {
  TORCH_CHECK(at::isFloatingType(t.scalar_type()), name, " must be a floating-point tensor, got ",
              t.scalar_type());
}

at::Tensor checked_meta(const at::Tensor& meta, int64_t n, const char* name) {
  TORCH_CHECK(meta.is_cpu() && meta.scalar_type() == at::kInt && meta.dim() == 2 &&
                  meta.size(1) == 4,
              name, " must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  at::Tensor mc = meta.contiguous();
  const std::string err = meta_block_error(mc.data_ptr<int32_t>(), mc.size(0), n);
  TORCH_CHECK(err.empty(), name, ": ", err);
  return mc;
}

void transform_rows(at::Tensor& t, const at::Tensor& meta, const float* pre, const float* post,
                    const float* src, const float* add) {
  // Chunks of at least this many elements per worker.
  constexpr int64_t kTransformGrain = 32768;
  const int64_t rows = t.size(0);
  const int64_t n = t.size(1);
  float* x = t.data_ptr<float>();
  if (src == nullptr) src = x;
  const int32_t* mp = meta.data_ptr<int32_t>();
  const int64_t nblocks = meta.size(0);
  const int64_t grain = std::max<int64_t>(1, kTransformGrain / std::max<int64_t>(n, 1));
  const auto chunk = [&](int64_t b, int64_t e) {
    blockdiag_fht_rows_scaled(src + b * n, x + b * n, e - b, n, mp, nblocks, pre, post, add);
  };
  for_each_claimed((rows + grain - 1) / grain, true, [&](int64_t i) {
    chunk(i * grain, std::min(rows, (i + 1) * grain));
  });
}

int bits_from_packed(const at::Tensor& packed, bool allow_r1) {
  TORCH_CHECK(packed.dim() == 2, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]");
  // Bounded before it is narrowed: a huge column count must not wrap into range.
  const int64_t R = packed.size(1) / 16;
  const int lo = allow_r1 ? 1 : 2;
  TORCH_CHECK(R >= lo && R <= 4, "trellis CPU kernel supports R (bits/weight) ", lo, "-4, got ", R);
  TORCH_CHECK(packed.size(1) == 16 * R, "trellis_packed columns must be a multiple of 16");
  return static_cast<int>(R);
}

namespace {

void check_code(int64_t code) {
  if (code < 0 || code >= CODE_COUNT) {
    std::ostringstream os;
    os << "code must be ";
    for (int c = 0; c < CODE_COUNT; ++c) {
      os << (c == 0 ? "" : c + 1 < CODE_COUNT ? ", " : " or ") << c << " (" << g_code_names[c]
         << ")";
    }
    os << ", got " << code;
    TORCH_CHECK(false, os.str());
  }
}

}  // namespace

const Kernels* checked_kernels(int64_t code) {
  check_code(code);
  return active(static_cast<int>(code));
}

bool kernel_supported(int64_t m, int64_t k, int64_t code) {
  check_code(code);
  // The shapes are the code's, the same in every tier.
  const Kernels* kern = tier_kernels(static_cast<int>(code), TIER_SCALAR);
  return m > 0 && k > 0 && m % kern->row_multiple == 0 && k % kern->col_multiple == 0;
}

void check_kernel_shape(int64_t m, int64_t k, int64_t code) {
  if (code == CODE_3INST) {
    TORCH_CHECK(kernel_supported(m, k, code),
                "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (", m, ", ", k, ")");
    return;
  }
  const Kernels* kern = tier_kernels(static_cast<int>(code), TIER_SCALAR);
  TORCH_CHECK(kernel_supported(m, k, code), "m must be a positive multiple of ",
              kern->row_multiple, " and k a positive multiple of ", kern->col_multiple,
              " for code ", g_code_names[code], ", got m=", m, ", k=", k);
}

namespace {

// Everything a kernel trusts about a packed matrix of m rows and k columns;
// returns R.
int check_packed(const at::Tensor& packed, int64_t m, int64_t k, bool allow_r1, const char* name,
                 int64_t code) {
  check_packed_storage(packed, name);
  const int R = bits_from_packed(packed, allow_r1);
  check_kernel_shape(m, k, code);
  check_packed_rows(packed, m, k);
  return R;
}

void check_no_overlap(const at::Tensor& out, const at::Tensor& input, const char* name) {
  const at::MemOverlapStatus overlap = at::get_overlap_status(out, input);
  TORCH_CHECK(overlap != at::MemOverlapStatus::Full && overlap != at::MemOverlapStatus::Partial,
              "out must not share memory with ", name);
}

// A caller's `out` is written while x and the packed words are read (their
// contiguous forms are passed here, what the kernels read), and autograd
// cannot follow a write through the data pointer.
void check_out_alone(const at::Tensor& out, const at::Tensor& x, const at::Tensor& packed) {
  TORCH_CHECK(!out.requires_grad(),
              "out must not require grad: it is written in place and the operator has no backward");
  check_no_overlap(out, x, "x");
  check_no_overlap(out, packed, "trellis_packed");
}

}  // namespace

at::Tensor decompress_trellis_3inst_cpu(at::Tensor packed, int64_t m, int64_t k, bool allow_r1,
                                        int64_t code) {
  const DefaultFpEnv fp_env;
  const Kernels* kern = checked_kernels(code);
  const int R = check_packed(packed, m, k, allow_r1, "trellis_packed", code);
  packed = packed.contiguous();
  init_lut();
  at::Tensor W = at::empty({m, k}, at::TensorOptions().dtype(at::kHalf));
  const uint16_t* pw = words(packed);
  uint16_t* wp = reinterpret_cast<uint16_t*>(W.data_ptr<at::Half>());
  // Row block p starts 2 * k * R words into the packed matrix and 32 * k
  // elements into W.
  at::parallel_for(0, m / 32, 1, [&](int64_t b, int64_t e) {
    kern->decompress(pw + b * 2 * k * R, wp + b * 32 * k, 32 * (e - b), k, R);
  });
  return W;
}

// The checks and conversions both product operators make after their own
// activation checks, in their order; returns R. One bit per weight is
// accepted only in accumulate mode (a second stage).
int prepare_product_inputs(at::Tensor& x, at::Tensor& packed, int64_t m, int64_t k, bool accum,
                           int64_t code) {
  const int R = check_packed(packed, m, k, accum, "trellis_packed", code);
  x = x.contiguous();
  packed = packed.contiguous();
  init_lut();
  return R;
}

// Runs fn(b, e) over the m/32 row blocks on the library's worker threads.
template <typename Fn>
void for_each_block_range(int64_t m, const Fn& fn) {
  at::parallel_for(0, m / 32, 1, fn);
}

at::Tensor matvec_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m, int64_t k,
                                    double wscale, std::optional<at::Tensor> out_opt, bool accum,
                                    int64_t code) {
  const DefaultFpEnv fp_env;  // wscale's rounding to float included
  const Kernels* kern = checked_kernels(code);
  TORCH_CHECK(x.is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.numel() == k, "x must have k elements, got ", x.numel());
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  const int R = prepare_product_inputs(x, packed, m, k, accum, code);
  // A vector of m elements in any shape, as x may be any shape of k elements.
  at::Tensor y = out_opt.has_value() ? *out_opt : at::empty({m}, at::TensorOptions().dtype(at::kFloat));
  TORCH_CHECK(y.is_contiguous() && y.numel() == m && y.scalar_type() == at::kFloat && y.is_cpu(),
              "out must be a contiguous CPU (m,) fp32 tensor");
  if (out_opt.has_value()) check_out_alone(y, x, packed);
  const uint16_t* pw = words(packed);
  const float* xp = x.data_ptr<float>();
  float* yp = y.data_ptr<float>();
  const float ws = static_cast<float>(wscale);
  for_each_block_range(m, [&](int64_t b, int64_t e) {
    kern->matvec(pw, xp, yp, m, k, R, ws, accum, b, e);
  });
  return y;
}

at::Tensor matmul_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m, int64_t k,
                                    double wscale, std::optional<at::Tensor> out_opt, bool accum,
                                    int64_t code) {
  const DefaultFpEnv fp_env;
  const Kernels* kern = checked_kernels(code);
  TORCH_CHECK(x.is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2 && x.size(1) == k, "x must be (B, k)");
  const int64_t B = x.size(0);
  // An empty batch is a product of no rows: every check runs, no kernel does.
  TORCH_CHECK(B <= kern->batch_max, "fused CPU GEMM handles B <= ", kern->batch_max, " (got ", B,
              "); larger batches take the dense-transient path");
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  const int R = prepare_product_inputs(x, packed, m, k, accum, code);
  at::Tensor y =
      out_opt.has_value() ? *out_opt : at::empty({B, m}, at::TensorOptions().dtype(at::kFloat));
  // The exact shape: an (m, B) out would be filled with (B, m) rows.
  TORCH_CHECK(y.is_contiguous() && y.dim() == 2 && y.size(0) == B && y.size(1) == m &&
                  y.scalar_type() == at::kFloat && y.is_cpu(),
              "out must be a contiguous CPU (B, m) fp32 tensor");
  if (out_opt.has_value()) check_out_alone(y, x, packed);
  if (B == 0) return y;
  const uint16_t* pw = words(packed);
  const float* xp = x.data_ptr<float>();
  float* yp = y.data_ptr<float>();
  const float ws = static_cast<float>(wscale);
  for_each_block_range(m, [&](int64_t b, int64_t e) {
    kern->matmul(pw, xp, yp, B, m, k, R, ws, accum, b, e);
  });
  return y;
}

at::Tensor blockdiag_fht_cpu(at::Tensor x, at::Tensor meta) {
  const DefaultFpEnv fp_env;
  TORCH_CHECK(x.is_cpu() && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2, "x must be (rows, n)");
  at::Tensor mc = checked_meta(meta, x.size(1), "meta");
  at::Tensor out = x.detach().contiguous().clone();
  transform_rows(out, mc, nullptr, nullptr);
  return out;
}

int64_t cpu_batch_max() { return batch_max(); }

at::Tensor fused_linear_impl(const at::Tensor& x2d, const at::Tensor& sv, const at::Tensor& su,
                             const at::Tensor& packed, const std::optional<at::Tensor>& packed2,
                             double inv_rs2, const at::Tensor& meta_n, const at::Tensor& meta_m,
                             double wscale, int64_t in_features, int64_t out_features,
                             int64_t n_pad, int64_t m_pad, bool keep_dtype,
                             const std::optional<at::Tensor>& bias, int64_t code) {
  // The calling thread's share of the work, library calls included, in the
  // default environment (the kernels set it on the workers).
  const DefaultFpEnv fp_env;
  const Kernels* kern = checked_kernels(code);
  TORCH_CHECK(x2d.is_cpu() && x2d.dim() == 2, "x must be a CPU (B, in) tensor");
  check_floating(x2d, "x");
  TORCH_CHECK(n_pad == in_features && m_pad == out_features, "trellis layers are unpadded; got n_pad ",
              n_pad, " != in ", in_features, " or m_pad ", m_pad, " != out ", out_features);
  TORCH_CHECK(sv.numel() == n_pad && su.numel() == m_pad, "sv/su size mismatch");
  check_cpu(sv, "sv");
  check_cpu(su, "su");
  check_floating(sv, "sv");
  check_floating(su, "su");
  if (packed2.has_value()) check_cpu(*packed2, "trellis_packed2");
  const bool has_s2 = packed2.has_value() && packed2->numel() > 0;
  const bool scale_set = inv_rs2 != 0.0;  // NaN counts as set
  if (has_s2 != scale_set) {
    std::ostringstream os;
    os << inv_rs2;
    TORCH_CHECK(false, "trellis RVQ stage 2 is half-configured: packed2 is ",
                has_s2 ? "present" : "absent", " but inv_resid_scale2 = ", os.str(),
                ". Refusing rather than silently decoding stage 1 only.");
  }
  // A width of 1 would broadcast against sv and give a wrong result silently.
  TORCH_CHECK(x2d.size(1) == in_features, "x must have in_features = ", in_features,
              " columns, got ", x2d.size(1));
  const at::Tensor mn = checked_meta(meta_n, n_pad, "blocks_n_meta");
  const at::Tensor mm = checked_meta(meta_m, m_pad, "blocks_m_meta");
  // The layer is checked whole, whichever path (or none, for no rows) runs.
  const int R1 = check_packed(packed, m_pad, n_pad, false, "trellis_packed", code);
  const int R2 = has_s2 ? check_packed(*packed2, m_pad, n_pad, true, "trellis_packed2", code) : 0;
  at::Tensor bias_f;
  if (bias.has_value()) {
    check_cpu(*bias, "bias");
    check_floating(*bias, "bias");
    TORCH_CHECK(bias->dim() == 1 && bias->size(0) == out_features, "bias must have out_features = ",
                out_features, " elements, got shape ", bias->sizes());
    bias_f = bias->detach().to(at::kFloat).contiguous();
  }
  init_lut();
  const int64_t B = x2d.size(0);
  if (B == 0) {
    const auto dtype = keep_dtype ? x2d.scalar_type() : at::kFloat;
    return at::empty({0, m_pad}, at::TensorOptions().dtype(dtype));
  }
  const at::Tensor svf = sv.detach().to(at::kFloat).reshape({n_pad}).contiguous();
  const at::Tensor suf = su.detach().to(at::kFloat).reshape({m_pad}).contiguous();
  // The decode kernels hold the code's batch_max rows; larger batches (or
  // batches above a lower configured ceiling) multiply panels of decoded
  // weights, which take the input transform themselves when that is cheaper.
  const bool panels = B > std::min(cpu_batch_max(), kern->batch_max);
  const bool bf16 =
      panels && keep_dtype && x2d.scalar_type() == at::kBFloat16 && bf16_panels();
  const InputTransform in = {mn.data_ptr<int32_t>(), mn.size(0), svf.data_ptr<float>()};
  const OutputTransform out = {mm.data_ptr<int32_t>(), mm.size(0), suf.data_ptr<float>()};
  const bool transform_in_panels = panels && !bf16 && input_transform_in_panels(B, m_pad) &&
                                   blocks_tile_row(in.meta, in.nblocks, n_pad);
  // Both transforms into the weights: T_m must be symmetric, its blocks tiling.
  const bool transform_weights = transform_in_panels && transforms_in_weights(B, m_pad, n_pad) &&
                                 blocks_tile_row(out.meta, out.nblocks, m_pad);
  // x as float32 rows, transformed with sv folded in unless the panels
  // transform. The kernels are not differentiable: never hand autograd a
  // graph of their internals.
  at::Tensor xr;
  if (x2d.scalar_type() == at::kFloat && x2d.is_contiguous()) {
    xr = x2d.detach();
    if (!transform_in_panels) {
      // The transform reads x where it is: no copy first.
      const float* src = xr.data_ptr<float>();
      xr = input_rows(B, n_pad);
      transform_rows(xr, mn, svf.data_ptr<float>(), nullptr, src, nullptr);
    }
  } else {
    xr = input_rows(B, n_pad).copy_(x2d.detach());
    if (!transform_in_panels) {
      transform_rows(xr, mn, svf.data_ptr<float>(), nullptr, nullptr, nullptr);
    }
  }
  at::Tensor y;
  if (panels) {
    const at::Tensor p1 = packed.contiguous();
    const at::Tensor p2 = has_s2 ? packed2->contiguous() : at::Tensor();
    PanelStage stages[2] = {};
    stages[0] = {kern, words(p1), R1, 1.0f};
    if (has_s2) stages[1] = {kern, words(p2), R2, static_cast<float>(inv_rs2)};
    if (transform_weights) {
      // The GEMM starts from the bias, as a dense layer's does.
      y = transformed_weights_product(xr, stages, has_s2 ? 2 : 1, m_pad, n_pad,
                                      static_cast<float>(wscale), in, &out, bias_f);
      return keep_dtype ? y.to(x2d.scalar_type()) : y;
    }
    if (transform_in_panels && whole_weights_product(B, m_pad, n_pad)) {
      // The output transform and the bias go on the rows of y below.
      y = transformed_weights_product(xr, stages, has_s2 ? 2 : 1, m_pad, n_pad,
                                      static_cast<float>(wscale), in, nullptr, at::Tensor());
    } else {
      y = panel_product(xr, stages, has_s2 ? 2 : 1, m_pad, n_pad, static_cast<float>(wscale),
                        bf16, true, transform_in_panels ? &in : nullptr);
    }
  } else if (B == 1) {
    const at::Tensor xv = xr.view({n_pad});
    y = matvec_trellis_3inst_cpu(xv, packed, m_pad, n_pad, wscale, std::nullopt, false, code)
            .view({1, m_pad});
    if (has_s2) {
      matvec_trellis_3inst_cpu(xv, *packed2, m_pad, n_pad, wscale * inv_rs2, y.view({m_pad}), true,
                               code);
    }
  } else {
    y = matmul_trellis_3inst_cpu(xr, packed, m_pad, n_pad, wscale, std::nullopt, false, code);
    if (has_s2) {
      matmul_trellis_3inst_cpu(xr, *packed2, m_pad, n_pad, wscale * inv_rs2, y, true, code);
    }
  }
  transform_rows(y, mm, nullptr, suf.data_ptr<float>(), nullptr,
                 bias_f.defined() ? bias_f.data_ptr<float>() : nullptr);
  return keep_dtype ? y.to(x2d.scalar_type()) : y;
}

at::Tensor lut_cpu() {
  init_lut();
  at::Tensor t = at::empty({65536}, at::TensorOptions().dtype(at::kHalf));
  std::memcpy(t.data_ptr<at::Half>(), g_lut16, sizeof g_lut16);
  return t;
}

}  // namespace tesk_cpu

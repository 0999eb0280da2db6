// The pybind module table: thin registrations over the shared front-ends.
// These entry points keep the interpreter lock for the whole call.
// The tensor type casters and the STL ones (optional arguments), not all of
// torch/extension.h, whose C++ frontend headers are a third of this file's
// build time.
#include <ATen/ATen.h>
#include <pybind11/stl.h>
#include <torch/csrc/utils/pybind.h>

#include <optional>
#include <string>

#include "tesk_gemm_cpu.h"
#include "tesk_ops_cpu.h"
#include "tesk_trellis_cpu.h"

// Exposes the CPU kernels' front-ends to Python, each registration converting its arguments and
// passing them straight to a tesk_cpu function. The compute entries decompress weights, multiply
// by packed weights, or run fused linear and mixture-of-experts steps. The rest query or set the
// choices behind them by name: instruction set tier, decode variant, bf16 panels, fp32 gemm and
// VNNI. No state is held here, so a setting and its getter meet only inside the functions they
// call.
PYBIND11_MODULE(_C_cpu, m) {
  namespace py = pybind11;
  using namespace tesk_cpu;
  // The 3inst entry points; torch.ops.tesk takes the code.
  m.def("tesk_decompress_trellis_3inst_cpu",
        [](at::Tensor packed, int64_t m, int64_t k, bool allow_r1) {
          // Inside the lambda, m is the integer argument and hides the module handle m; this
          // compiles because nothing is captured.
          return decompress_trellis_3inst_cpu(packed, m, k, allow_r1);
        },
        py::arg("trellis_packed"),
        py::arg("m"), py::arg("k"), py::arg("allow_r1") = false);
  // Registered without py::arg, so Python can pass arguments by position only.
  m.def("tesk_trellis_3inst_lut_cpu", &lut_cpu);
  m.def("tesk_trellis_cpu_kernel_supported", [](int64_t m, int64_t k) { return kernel_supported(m, k); },
        py::arg("m"), py::arg("k"));
  // py::arg names bind to the lambda's parameters by position, not by spelling: hidden_size fills
  // hidden, and blocks_n_w13_meta fills meta_n_w13. Reordering one list without the other still
  // compiles when the counts match, but sends keywords to the wrong parameters.
  m.def("tesk_fused_moe_trellis_3inst_cpu",
        [](at::Tensor x, at::Tensor topk_ids, at::Tensor topk_weights, at::Tensor w13_packed,
           at::Tensor w13_SU, at::Tensor w13_SV, at::Tensor w13_Wscale, at::Tensor w2_packed,
           at::Tensor w2_SU, at::Tensor w2_SV, at::Tensor w2_Wscale, int64_t hidden,
           int64_t inter, int64_t w13_out, at::Tensor meta_n_w13, at::Tensor meta_m_w13,
           at::Tensor meta_n_w2, at::Tensor meta_m_w2, int64_t activation) {
          return fused_moe_trellis_3inst_cpu(x, topk_ids, topk_weights, w13_packed, w13_SU, w13_SV,
                                             w13_Wscale, w2_packed, w2_SU, w2_SV, w2_Wscale, hidden,
                                             inter, w13_out, meta_n_w13, meta_m_w13, meta_n_w2,
                                             meta_m_w2, activation);
        },
        py::arg("x"),
        py::arg("topk_ids"), py::arg("topk_weights"), py::arg("w13_trellis_packed"),
        py::arg("w13_SU"), py::arg("w13_SV"), py::arg("w13_Wscale"), py::arg("w2_trellis_packed"),
        py::arg("w2_SU"), py::arg("w2_SV"), py::arg("w2_Wscale"), py::arg("hidden_size"),
        py::arg("intermediate_size"), py::arg("w13_out_features"), py::arg("blocks_n_w13_meta"),
        py::arg("blocks_m_w13_meta"), py::arg("blocks_n_w2_meta"), py::arg("blocks_m_w2_meta"),
        py::arg("activation_type"));
  m.def("tesk_cpu_active_isa", [] { return std::string(active_name()); });
  // An unknown name gives false instead of an error, so callers cannot tell a misspelt tier from
  // an unavailable one.
  m.def("tesk_cpu_isa_available", [](const std::string& name) {
    // The cast below needs Tier values 0 to TIER_COUNT - 1 in the same order as g_tier_names.
    for (int t = 0; t < TIER_COUNT; ++t) {
      if (name == g_tier_names[t]) return tier_available(static_cast<Tier>(t));
    }
    return false;
  }, py::arg("name"));
  m.def("tesk_cpu_set_isa", [](const std::string& name) { set_tier_by_name(name); },
        py::arg("name"));
  // Leaving out as None reaches the front-end as an empty optional, through the casters of
  // pybind11/stl.h.
  m.def("tesk_decode_matvec_trellis_3inst_cpu",
        [](at::Tensor x, at::Tensor packed, int64_t m, int64_t k, double wscale,
           std::optional<at::Tensor> out, bool accum) {
          return matvec_trellis_3inst_cpu(x, packed, m, k, wscale, out, accum);
        },
        py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  m.def("tesk_blockdiag_fht_cpu", &blockdiag_fht_cpu, py::arg("x"), py::arg("meta"));
  // In the bytesum kernels accum adds the scaled sum to y instead of overwriting it: with a row
  // sum of 3, wscale 0.5 and y holding 2, the result is 3.5, or 1.5 without accum.
  m.def("tesk_decode_matmul_trellis_3inst_cpu",
        [](at::Tensor x, at::Tensor packed, int64_t m, int64_t k, double wscale,
           std::optional<at::Tensor> out, bool accum) {
          return matmul_trellis_3inst_cpu(x, packed, m, k, wscale, out, accum);
        },
        py::arg("x"),
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
        py::arg("out") = py::none(), py::arg("accum") = false);
  m.def(
      "tesk_fused_linear_trellis_3inst_cpu",
      [](const at::Tensor& x, const at::Tensor& sv, const at::Tensor& su, const at::Tensor& packed,
         const at::Tensor& meta_n, const at::Tensor& meta_m, double wscale, int64_t in_features,
         int64_t out_features, int64_t n_pad, int64_t m_pad) {
        // The single-stream form shares its implementation with the rvq2 entry by passing no
        // second packed tensor and 0.0 for its scale. Here sv comes before su, the reverse of the
        // mixture-of-experts entry; both are tensors, so a swap would compile.
        return fused_linear_impl(x, sv, su, packed, std::nullopt, 0.0, meta_n, meta_m, wscale,
                                 in_features, out_features, n_pad, m_pad, false);
      },
      py::arg("x"), py::arg("sv"), py::arg("su"), py::arg("trellis_packed"),
      py::arg("blocks_n_meta"), py::arg("blocks_m_meta"), py::arg("wscale"),
      py::arg("in_features"), py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  m.def(
      "tesk_fused_linear_trellis_3inst_rvq2_cpu",
      [](const at::Tensor& x, const at::Tensor& sv, const at::Tensor& su, const at::Tensor& packed,
         const at::Tensor& packed2, const at::Tensor& meta_n, const at::Tensor& meta_m,
         double wscale, double inv_resid_scale2, int64_t in_features, int64_t out_features,
         int64_t n_pad, int64_t m_pad) {
        // The order changes here: inv_resid_scale2 moves up beside packed2, ahead of the meta
        // tensors, while Python passes it after wscale. Both scales are doubles, so exchanging
        // them would go unnoticed by the compiler.
        return fused_linear_impl(x, sv, su, packed, packed2, inv_resid_scale2, meta_n, meta_m,
                                 wscale, in_features, out_features, n_pad, m_pad, false);
      },
      py::arg("x"), py::arg("sv"), py::arg("su"), py::arg("trellis_packed"),
      py::arg("trellis_packed2"), py::arg("blocks_n_meta"), py::arg("blocks_m_meta"),
      py::arg("wscale"), py::arg("inv_resid_scale2"), py::arg("in_features"),
      py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  m.def("tesk_cpu_set_decode_variant",
        [](const std::string& variant) { set_decode_variant_by_name(variant); },
        py::arg("variant"));
  m.def("tesk_cpu_set_bf16_panels", [](const std::string& mode) { set_bf16_panels_by_name(mode); },
        py::arg("mode"));
  // Bound directly, so Python gets the function's own return value, not a name chosen here as in
  // tesk_cpu_fp32_gemm.
  m.def("tesk_cpu_bf16_panels", &bf16_panels);
  m.def("tesk_cpu_set_fp32_gemm", [](const std::string& mode) { set_fp32_gemm_by_name(mode); },
        py::arg("mode"));
  // Reports the resulting choice as one of two names, not the mode string last given to the
  // setter.
  m.def("tesk_cpu_fp32_gemm", [] { return std::string(tesk_gemm() ? "tesk" : "blas"); });
  m.def("tesk_cpu_set_vnni", [](const std::string& mode) { set_vnni_by_name(mode); },
        py::arg("mode"));
  // The 512-bit bytesum entry points ask this same function on every call to pick their vnni or
  // madd copy.
  m.def("tesk_cpu_vnni", &use_vnni);
}

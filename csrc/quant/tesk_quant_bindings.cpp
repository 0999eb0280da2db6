// Module entry of the trellis encoder and its operator front-ends: checks in
// a fixed order, contiguous inputs, allocation, then the search through the
// active tier's ACS record.
#include <ATen/Parallel.h>
#include <torch/extension.h>

#include <string>
#include <tuple>
#include <vector>

#include "tesk_quant.h"

namespace tesk_cpu {

namespace {

constexpr int64_t kMaxPathSteps = 4096;  // bounds the back-pointer scratch of one search

void check_targets_type(const at::Tensor& targets, int64_t dim, const char* msg) {
  TORCH_CHECK(!targets.is_cuda() && targets.scalar_type() == at::kFloat && targets.dim() == dim,
              msg);
}

// A NaN or infinite target would make every path cost the same.
at::Tensor finite_contiguous(const at::Tensor& targets) {
  at::Tensor t = targets.contiguous();
  TORCH_CHECK(at::isfinite(t).all().item<bool>(), "targets must be finite");
  return t;
}

void check_bits(int64_t bits) { TORCH_CHECK(bits >= 1 && bits <= 4, "bits must be 1..4, got ", bits); }

at::Tensor states_tensor(const uint16_t* states, int64_t n) {
  at::Tensor out = at::empty({n}, at::TensorOptions().dtype(at::kLong));
  int64_t* o = out.data_ptr<int64_t>();
  for (int64_t i = 0; i < n; ++i) o[i] = states[i];
  return out;
}

// Checks shared by the two single-sequence searches; returns the targets.
at::Tensor checked_sequence(const at::Tensor& targets, int64_t bits) {
  check_bits(bits);
  check_targets_type(targets, 1, "targets must be a CPU fp32 1-D tensor");
  TORCH_CHECK(targets.numel() >= 1 && targets.numel() <= kMaxPathSteps, "targets must have 1..",
              kMaxPathSteps, " elements, got ", targets.numel());
  return finite_contiguous(targets);
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> encode_trellis_3inst_cpu(const at::Tensor& targets,
                                                            int64_t bits) {
  check_bits(bits);
  check_targets_type(targets, 2, "targets must be a CPU fp32 (m, k) tensor");
  const int64_t m = targets.size(0);
  const int64_t k = targets.size(1);
  TORCH_CHECK(m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0,
              "trellis encoder needs m % 32 == 0 and k % 64 == 0, got (", m, ", ", k, ")");
  const at::Tensor t = finite_contiguous(targets);
  const int R = static_cast<int>(bits);
  init_code_values();
  at::Tensor packed = at::empty({(m / 16) * (k / 16), 16 * R}, at::TensorOptions().dtype(at::kShort));
  at::Tensor tile_err = at::empty({m / 16, k / 16}, at::TensorOptions().dtype(at::kDouble));
  const AcsKernels* acs = active_acs();
  const float* w = t.data_ptr<float>();
  uint16_t* pw = reinterpret_cast<uint16_t*>(packed.data_ptr<int16_t>());
  double* ep = tile_err.data_ptr<double>();
  // Groups are independent and each writes only its own words and tiles.
  at::parallel_for(0, (m / 32) * (k / 32), 1, [&](int64_t begin, int64_t end) {
    EncoderWorkspace ws(kTileSteps);
    encode_groups(acs, w, k, R, begin, end, pw, ep, ws);
  });
  return {packed, tile_err};
}

std::tuple<at::Tensor, double> viterbi_cpu(const at::Tensor& targets, int64_t bits,
                                           int64_t overlap) {
  const at::Tensor t = checked_sequence(targets, bits);
  const int64_t n = t.numel();
  TORCH_CHECK(overlap >= -1 && overlap < (int64_t{1} << (16 - bits)), "overlap must be -1 or 0..",
              (int64_t{1} << (16 - bits)) - 1, " for bits = ", bits, ", got ", overlap);
  TORCH_CHECK(overlap < 0 || n * bits >= 16, "a closed path needs n * bits >= 16, got n = ", n,
              ", bits = ", bits);
  init_code_values();
  EncoderWorkspace ws(static_cast<int>(n));
  const double err = viterbi_pass(active_acs(), t.data_ptr<float>(), static_cast<int>(n),
                                  static_cast<int>(bits), static_cast<int32_t>(overlap), ws,
                                  ws.path.get());
  return {states_tensor(ws.path.get(), n), err};
}

std::tuple<at::Tensor, double> tail_biting_cpu(const at::Tensor& targets, int64_t bits) {
  const at::Tensor t = checked_sequence(targets, bits);
  const int64_t n = t.numel();
  TORCH_CHECK(n * bits >= 16, "a closed path needs n * bits >= 16, got n = ", n, ", bits = ", bits);
  init_code_values();
  EncoderWorkspace ws(static_cast<int>(n));
  std::vector<uint16_t> states(static_cast<size_t>(n));
  const double err = tail_biting_path(active_acs(), t.data_ptr<float>(), static_cast<int>(n),
                                      static_cast<int>(bits), ws, states.data());
  return {states_tensor(states.data(), n), err};
}

}  // namespace tesk_cpu

PYBIND11_MODULE(_C_quant, m) {
  namespace py = pybind11;
  using namespace tesk_cpu;
  m.def("tesk_quant_encode_trellis_3inst_cpu", &encode_trellis_3inst_cpu, py::arg("targets"),
        py::arg("bits"));
  m.def("tesk_quant_viterbi_cpu", &viterbi_cpu, py::arg("targets"), py::arg("bits"),
        py::arg("overlap") = -1);
  m.def("tesk_quant_tail_biting_cpu", &tail_biting_cpu, py::arg("targets"), py::arg("bits"));
  m.def("tesk_quant_active_isa", [] { return std::string(active_encode_tier_name()); });
  m.def("tesk_quant_isa_available", [](const std::string& name) {
    for (int t = 0; t < ENCODE_TIER_COUNT; ++t) {
      if (name == g_encode_tier_names[t]) return encode_tier_available(static_cast<EncodeTier>(t));
    }
    return false;
  }, py::arg("name"));
  m.def("tesk_quant_set_isa", [](const std::string& name) { set_encode_tier_by_name(name.c_str()); },
        py::arg("name"));
}

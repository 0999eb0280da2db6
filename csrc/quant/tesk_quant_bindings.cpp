// Module entry of the trellis encoder and its operator front-ends: checks in
// a fixed order, contiguous inputs, allocation, then the search through the
// active tier's step record. The operators release the interpreter lock, so
// that several layers can be encoded from several Python threads at once.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <pybind11/stl.h>
#include <torch/csrc/utils/pybind.h>

#include <string>
#include <tuple>
#include <vector>

#include "tesk_quant.h"

namespace tesk_cpu {

namespace {

constexpr int64_t kMaxPathSteps = 4096;  // bounds the decision scratch of one search

void check_float_input(const at::Tensor& t, int64_t dim, const char* msg) {
  TORCH_CHECK(t.is_cpu() && t.scalar_type() == at::kFloat && t.dim() == dim, msg);
}

// A NaN or infinite target would make every path cost the same.
at::Tensor finite_contiguous(const at::Tensor& t, const char* name) {
  at::Tensor c = t.contiguous();
  TORCH_CHECK(at::isfinite(c).all().item<bool>(), name, " must be finite");
  return c;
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
  check_float_input(targets, 1, "targets must be a CPU fp32 1-D tensor");
  TORCH_CHECK(targets.numel() >= 1 && targets.numel() <= kMaxPathSteps, "targets must have 1..",
              kMaxPathSteps, " elements, got ", targets.numel());
  return finite_contiguous(targets, "targets");
}

// Pairs of tiles share one coarse pass; with fewer than two tiles per thread,
// single tiles keep every thread busy instead.
bool pair_tiles(int64_t tiles) { return tiles >= 2 * int64_t(at::get_num_threads()); }

// Encodes every tile of src into states (256 per tile) and err, in parallel.
void encode_all(const TileSource& src, int64_t tiles, int R, uint16_t* states, double* err) {
  init_code_values();
  const AcsKernels* acs = active_acs();
  const bool pairs = pair_tiles(tiles);
  const int64_t units = pairs ? (tiles + 1) / 2 : tiles;
  // Units are independent and each writes only its own tiles' states.
  at::parallel_for(0, units, 1, [&](int64_t begin, int64_t end) {
    EncoderWorkspace ws(kTileSteps);
    encode_tiles(acs, src, tiles, R, begin, end, pairs, states, err, ws);
  });
}

at::Tensor packed_tensor(const uint16_t* states, int64_t m, int64_t k, int R) {
  at::Tensor packed = at::empty({(m / 16) * (k / 16), 16 * R}, at::TensorOptions().dtype(at::kShort));
  uint16_t* pw = reinterpret_cast<uint16_t*>(packed.data_ptr<int16_t>());
  at::parallel_for(0, (m / 32) * (k / 32), 64, [&](int64_t begin, int64_t end) {
    pack_groups(states, k, R, begin, end, pw);
  });
  return packed;
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> encode_trellis_3inst_cpu(const at::Tensor& targets,
                                                            int64_t bits) {
  check_bits(bits);
  check_float_input(targets, 2, "targets must be a CPU fp32 (m, k) tensor");
  const int64_t m = targets.size(0);
  const int64_t k = targets.size(1);
  TORCH_CHECK(m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0,
              "trellis encoder needs m % 32 == 0 and k % 64 == 0, got (", m, ", ", k, ")");
  const at::Tensor t = finite_contiguous(targets, "targets");
  const int R = static_cast<int>(bits);
  const int64_t tiles = (m / 16) * (k / 16);
  std::vector<uint16_t> states(static_cast<size_t>(tiles * kTileSteps));
  at::Tensor tile_err = at::empty({m / 16, k / 16}, at::TensorOptions().dtype(at::kDouble));
  encode_all({t.data_ptr<float>(), k, k / 16}, tiles, R, states.data(), tile_err.data_ptr<double>());
  return {packed_tensor(states.data(), m, k, R), tile_err};
}

std::tuple<at::Tensor, at::Tensor> encode_tiles_cpu(const at::Tensor& tiles, int64_t bits) {
  check_bits(bits);
  check_float_input(tiles, 3, "tiles must be a CPU fp32 (T, 16, 16) tensor");
  TORCH_CHECK(tiles.size(1) == 16 && tiles.size(2) == 16, "tiles must be a CPU fp32 (T, 16, 16) tensor");
  const at::Tensor t = finite_contiguous(tiles, "tiles");
  const int64_t count = t.size(0);
  std::vector<uint16_t> states(static_cast<size_t>(count * kTileSteps));
  at::Tensor err = at::empty({count}, at::TensorOptions().dtype(at::kDouble));
  if (count > 0) {
    encode_all({t.data_ptr<float>(), 16, 1}, count, static_cast<int>(bits), states.data(),
               err.data_ptr<double>());
  }
  at::Tensor paths = at::empty({count, kTileSteps}, at::TensorOptions().dtype(at::kInt));
  int32_t* p = paths.data_ptr<int32_t>();
  for (size_t i = 0; i < states.size(); ++i) p[i] = states[i];
  return {paths, err};
}

at::Tensor pack_paths_cpu(const at::Tensor& paths, int64_t bits) {
  check_bits(bits);
  TORCH_CHECK(paths.is_cpu() && paths.scalar_type() == at::kInt && paths.dim() == 3 &&
                  paths.size(2) == kTileSteps && paths.size(0) > 0 && paths.size(1) > 0 &&
                  paths.size(0) % 2 == 0 && paths.size(1) % 4 == 0,
              "paths must be a CPU int32 (m/16, k/16, 256) tensor with m % 32 == 0 and k % 64 == 0");
  const at::Tensor p = paths.contiguous();
  const int R = static_cast<int>(bits);
  const int64_t tiles = p.size(0) * p.size(1);
  const int32_t* src = p.data_ptr<int32_t>();
  std::vector<uint16_t> states(static_cast<size_t>(tiles * kTileSteps));
  // The packed words keep only each state's R new bits: a path that does not
  // follow the trellis would come back as a different path.
  for (int64_t i = 0; i < tiles; ++i) {
    const int32_t* s = src + i * kTileSteps;
    for (int t = 0; t < kTileSteps; ++t) {
      const int32_t prev = s[(t + kTileSteps - 1) % kTileSteps];
      TORCH_CHECK(s[t] >= 0 && s[t] < kStateCount && prev >= 0 && prev < kStateCount &&
                      (s[t] >> R) == (prev & ((1 << (16 - R)) - 1)),
                  "paths must be closed trellis paths of ", R, "-bit steps; tile ", i,
                  " breaks at step ", t);
      states[size_t(i * kTileSteps + t)] = uint16_t(s[t]);
    }
  }
  return packed_tensor(states.data(), 16 * p.size(0), 16 * p.size(1), R);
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
  double err[2];
  const float* x = t.data_ptr<float>();
  tail_biting_paths(active_acs(), x, x, static_cast<int>(n), static_cast<int>(bits), ws,
                    states.data(), nullptr, err);
  return {states_tensor(states.data(), n), err[0]};
}

}  // namespace tesk_cpu

PYBIND11_MODULE(_C_quant, m) {
  namespace py = pybind11;
  using namespace tesk_cpu;
  using release = py::call_guard<py::gil_scoped_release>;
  m.def("tesk_quant_encode_trellis_3inst_cpu", &encode_trellis_3inst_cpu, py::arg("targets"),
        py::arg("bits"), release());
  m.def("tesk_quant_encode_tiles_cpu", &encode_tiles_cpu, py::arg("tiles"), py::arg("bits"),
        release());
  m.def("tesk_quant_pack_paths_cpu", &pack_paths_cpu, py::arg("paths"), py::arg("bits"), release());
  m.def("tesk_quant_viterbi_cpu", &viterbi_cpu, py::arg("targets"), py::arg("bits"),
        py::arg("overlap") = -1, release());
  m.def("tesk_quant_tail_biting_cpu", &tail_biting_cpu, py::arg("targets"), py::arg("bits"),
        release());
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

// Module entry of the trellis encoder and its operator front-ends: checks in
// a fixed order, contiguous inputs, allocation, then the search through the
// active tier's step record. The operators release the interpreter lock, so
// that several layers can be encoded from several Python threads at once.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <pybind11/stl.h>
#include <torch/csrc/utils/pybind.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "tesk_quant.h"

namespace tesk_cpu {

namespace {

// Applies to the single-sequence searches through checked_sequence; encode_between_cpu has its
// own, tighter limit of kTileSteps columns.
constexpr int64_t kMaxPathSteps = 4096;  // bounds the decision scratch of one search

// Says nothing about strides: a transposed or sliced tensor passes, so callers go through
// finite_contiguous before they take a raw pointer.
void check_float_input(const at::Tensor& t, int64_t dim, const char* msg) {
  TORCH_CHECK(t.is_cpu() && t.scalar_type() == at::kFloat && t.dim() == dim, msg);
}

// A NaN or infinite target would make every path cost the same.
at::Tensor finite_contiguous(const at::Tensor& t, const char* name) {
  // An already contiguous tensor comes back sharing its storage, any other as a copy. Callers must
  // therefore keep the returned tensor alive for as long as they use its data pointer, and must
  // not write through it.
  at::Tensor c = t.contiguous();
  // all() over no elements is true, so an empty tensor passes here; encode_tiles_cpu relies on
  // that for zero tiles.
  TORCH_CHECK(at::isfinite(c).all().item<bool>(), name, " must be finite");
  return c;
}

// The step records hold one kernel for each R from 1 to 4, and later shifts such as 1 << (16 -
// bits) count on this range, so this check has to come before any use of bits.
void check_bits(int64_t bits) { TORCH_CHECK(bits >= 1 && bits <= 4, "bits must be 1..4, got ", bits); }

// Widens the 16-bit states to int64, so states from 32768 up stay positive for the caller.
at::Tensor states_tensor(const uint16_t* states, int64_t n) {
  at::Tensor out = at::empty({n}, at::TensorOptions().dtype(at::kLong));
  int64_t* o = out.data_ptr<int64_t>();
  for (int64_t i = 0; i < n; ++i) o[i] = states[i];
  return out;
}

// code indexes g_codes and g_code_values directly, so every entry point that takes one checks it
// before the first lookup.
void check_code(int64_t code) {
  TORCH_CHECK(code >= 0 && code < CODE_COUNT, "code must be 0..", CODE_COUNT - 1, ", got ", code);
}

// Checks shared by the two single-sequence searches; returns the targets.
at::Tensor checked_sequence(const at::Tensor& targets, int64_t bits, int64_t code) {
  // Bits and code come first because the callers go on to compute limits from bits once this
  // returns.
  check_bits(bits);
  check_code(code);
  check_float_input(targets, 1, "targets must be a CPU fp32 1-D tensor");
  TORCH_CHECK(targets.numel() >= 1 && targets.numel() <= kMaxPathSteps, "targets must have 1..",
              kMaxPathSteps, " elements, got ", targets.numel());
  return finite_contiguous(targets, "targets");
}

// Pairs of units share one coarse pass; with fewer than two units per
// thread, single units keep every thread busy instead.
bool pair_units(int64_t units) { return units >= 2 * int64_t(at::get_num_threads()); }

// Encodes every unit of src into states (256 per unit) and err, in parallel.
void encode_all(int code, const UnitSource& src, int64_t units, int R, uint16_t* states,
                double* err) {
  // Must run before the workers start, and encode_trellis_cpu also reads g_code_values after this
  // function without initialising it again.
  init_code_values();
  // Fetched once, outside the parallel region, so that all items of one call go through the same
  // step record.
  const AcsKernels* acs = active_acs();
  const bool pairs = pair_units(units);
  // Rounds up so that an odd last unit gets an item of its own. With 8 threads, 17 units reach the
  // threshold of 16 and make 9 items, the last holding one unit; 15 units make 15 single items.
  const int64_t items = pairs ? (units + 1) / 2 : units;
  // Items are independent and each writes only its own units' states.
  at::parallel_for(0, items, 1, [&](int64_t begin, int64_t end) {
    // One workspace per range rather than per item: threads never share scratch, and its
    // allocation is spread over the items of the range.
    EncoderWorkspace ws(kTileSteps);
    encode_units(acs, code, src, units, R, begin, end, pairs, states, err, ws);
  });
}

at::Tensor packed_tensor(int code, const uint16_t* states, int64_t m, int64_t k, int R) {
  const TrellisCode& c = g_codes[code];
  // One row per 16 x 16 block of the matrix, holding 256 states of R bits each, which is 16 * R
  // words of 16 bits. For m = 32, k = 64 and R = 2 that is 2 * 4 = 8 rows of 32 words.
  at::Tensor packed = at::empty({(m / 16) * (k / 16), 16 * R}, at::TensorOptions().dtype(at::kShort));
  uint16_t* pw = reinterpret_cast<uint16_t*>(packed.data_ptr<int16_t>());
  // The range counts pack_rows x pack_cols pieces, which need not match the encoder's units. Each
  // call gets the base pointers and its range, so c.pack finds its own place in states and pw.
  at::parallel_for(0, (m / c.pack_rows) * (k / c.pack_cols), 64, [&](int64_t begin, int64_t end) {
    c.pack(states, k, R, begin, end, pw);
  });
  return packed;
}

// "m/16" or, for units one row high, "m".
std::string per_unit(const char* dim, int size) {
  return size == 1 ? std::string(dim) : std::string(dim) + "/" + std::to_string(size);
}

// A matrix of targets, coded: its states (units in row-major order) and the
// (m / unit_rows, k / unit_cols) errors of its units.
struct CodedMatrix {
  // kTileSteps entries per unit: unit i starts at kTileSteps * i.
  std::vector<uint16_t> states;
  at::Tensor err;
};

CodedMatrix encode_matrix(const at::Tensor& targets, int64_t bits, int64_t code) {
  check_bits(bits);
  check_code(code);
  check_float_input(targets, 2, "targets must be a CPU fp32 (m, k) tensor");
  const TrellisCode& c = g_codes[code];
  const int64_t m = targets.size(0);
  const int64_t k = targets.size(1);
  // The sizes are tested for being positive separately, since 0 is a multiple of everything and
  // would pass the remainder tests. The divisions below come after this check.
  TORCH_CHECK(m > 0 && k > 0 && m % c.m_multiple == 0 && k % c.k_multiple == 0,
              "trellis encoder needs m % ", c.m_multiple, " == 0 and k % ", c.k_multiple,
              " == 0, got (", m, ", ", k, ")");
  const at::Tensor t = finite_contiguous(targets, "targets");
  CodedMatrix out;
  // Units are numbered along a row first, so unit i sits in unit row i / units_per_row. The err
  // tensor has the same order, which lets encode_all fill it as a flat array.
  const int64_t units_per_row = k / c.unit_cols;
  const int64_t units = (m / c.unit_rows) * units_per_row;
  out.states.resize(static_cast<size_t>(units * kTileSteps));
  out.err = at::empty({m / c.unit_rows, units_per_row}, at::TensorOptions().dtype(at::kDouble));
  // The source is described by its base pointer, its row stride in floats (k) and the units per
  // row. t owns or shares that buffer and stays in scope until the encode is done.
  encode_all(static_cast<int>(code), {t.data_ptr<float>(), k, units_per_row}, units,
             static_cast<int>(bits), out.states.data(), out.err.data_ptr<double>());
  return out;
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> encode_trellis_3inst_cpu(const at::Tensor& targets,
                                                            int64_t bits) {
  const CodedMatrix coded = encode_matrix(targets, bits, CODE_3INST);
  // targets.size() is only read after encode_matrix has accepted the shape, so both dimensions
  // exist and divide as the packing needs.
  return {packed_tensor(CODE_3INST, coded.states.data(), targets.size(0), targets.size(1),
                        static_cast<int>(bits)),
          coded.err};
}

// The packed words, unit errors and the (m, k) values of the chosen states
// in encoder units (the weights the kernels decode, over the code's value scale).
std::tuple<at::Tensor, at::Tensor, at::Tensor> encode_trellis_cpu(const at::Tensor& targets,
                                                                  int64_t bits, int64_t code) {
  const CodedMatrix coded = encode_matrix(targets, bits, code);
  const TrellisCode& c = g_codes[code];
  const int64_t m = targets.size(0);
  const int64_t k = targets.size(1);
  at::Tensor values = at::empty({m, k}, at::TensorOptions().dtype(at::kFloat));
  float* out = values.data_ptr<float>();
  // The output is described exactly as the source was, so unit_offset places unit i over the
  // targets it was encoded from.
  const UnitSource dst{out, k, k / c.unit_cols};
  // Filled by the init_code_values call inside encode_all, so this lookup is only valid after
  // encode_matrix.
  const float* table = g_code_values[code];
  at::parallel_for(0, coded.err.numel(), 64, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      float* unit = out + unit_offset(c, dst, i);
      const uint16_t* st = coded.states.data() + kTileSteps * i;
      // step_offset turns step t into an offset inside the unit for row stride k, so the values
      // land in matrix order although the states are stored in path order.
      for (int t = 0; t < kTileSteps; ++t) unit[c.step_offset(t, k)] = table[st[t]];
    }
  });
  return {packed_tensor(static_cast<int>(code), coded.states.data(), m, k, static_cast<int>(bits)),
          coded.err, values};
}

std::tuple<at::Tensor, at::Tensor> encode_tiles_cpu(const at::Tensor& tiles, int64_t bits,
                                                    int64_t code) {
  check_bits(bits);
  check_code(code);
  const TrellisCode& c = g_codes[code];
  // Built before the checks because both the rank test and the size test report it.
  const std::string shape_msg = std::string(c.unit) + "s must be a CPU fp32 (T, " +
                                std::to_string(c.unit_rows) + ", " + std::to_string(c.unit_cols) +
                                ") tensor";
  check_float_input(tiles, 3, shape_msg.c_str());
  // The rank was checked just above, so dimensions 1 and 2 exist here.
  TORCH_CHECK(tiles.size(1) == c.unit_rows && tiles.size(2) == c.unit_cols, shape_msg);
  const at::Tensor t = finite_contiguous(tiles, (std::string(c.unit) + "s").c_str());
  const int64_t count = t.size(0);
  std::vector<uint16_t> states(static_cast<size_t>(count * kTileSteps));
  at::Tensor err = at::empty({count}, at::TensorOptions().dtype(at::kDouble));
  // No tiles is valid input: the search is skipped and the result is an empty (0, 256) tensor with
  // an empty error tensor.
  if (count > 0) {
    // A contiguous (T, rows, cols) stack reads as one tall matrix of width unit_cols, hence that
    // stride and one unit per row.
    encode_all(static_cast<int>(code), {t.data_ptr<float>(), c.unit_cols, 1}, count,
               static_cast<int>(bits), states.data(), err.data_ptr<double>());
  }
  at::Tensor paths = at::empty({count, kTileSteps}, at::TensorOptions().dtype(at::kInt));
  int32_t* p = paths.data_ptr<int32_t>();
  for (size_t i = 0; i < states.size(); ++i) p[i] = states[i];
  return {paths, err};
}

at::Tensor pack_paths_cpu(const at::Tensor& paths, int64_t bits, int64_t code) {
  check_bits(bits);
  check_code(code);
  const TrellisCode& c = g_codes[code];
  // The first two dimensions are counts of units, not of weights, so they are scaled by the unit
  // size before the multiples are tested. Zero sizes need their own test, as they would pass the
  // remainders.
  TORCH_CHECK(paths.is_cpu() && paths.scalar_type() == at::kInt && paths.dim() == 3 &&
                  paths.size(2) == kTileSteps && paths.size(0) > 0 && paths.size(1) > 0 &&
                  (paths.size(0) * c.unit_rows) % c.m_multiple == 0 &&
                  (paths.size(1) * c.unit_cols) % c.k_multiple == 0,
              "paths must be a CPU int32 (", per_unit("m", c.unit_rows), ", ",
              per_unit("k", c.unit_cols), ", 256) tensor with m % ", c.m_multiple,
              " == 0 and k % ", c.k_multiple, " == 0");
  const at::Tensor p = paths.contiguous();
  const int R = static_cast<int>(bits);
  const int64_t units = p.size(0) * p.size(1);
  const int32_t* src = p.data_ptr<int32_t>();
  std::vector<uint16_t> states(static_cast<size_t>(units * kTileSteps));
  // The packed words keep only each state's R new bits: a path that does not
  // follow the trellis would come back as a different path.
  for (int64_t i = 0; i < units; ++i) {
    const int32_t* s = src + i * kTileSteps;
    for (int t = 0; t < kTileSteps; ++t) {
      // Step 0 wraps round to step 255, so the same comparison also tests that the path closes on
      // itself.
      const int32_t prev = s[(t + kTileSteps - 1) % kTileSteps];
      // The top 16 - R bits of a state must equal the low 16 - R bits of the one before. With R =
      // 2 and prev = 0xABCD the low 14 bits are 0x2BCD, so only 0xAF34 to 0xAF37 may follow. The
      // range tests come first, so the shift and the mask never see a negative state.
      TORCH_CHECK(s[t] >= 0 && s[t] < kStateCount && prev >= 0 && prev < kStateCount &&
                      (s[t] >> R) == (prev & ((1 << (16 - R)) - 1)),
                  "paths must be closed trellis paths of ", R, "-bit steps; ", c.unit, " ", i,
                  " breaks at step ", t);
      states[size_t(i * kTileSteps + t)] = uint16_t(s[t]);
    }
  }
  // Rebuilds the matrix size in weights from the unit counts, as packed_tensor expects m and k.
  return packed_tensor(static_cast<int>(code), states.data(), c.unit_rows * p.size(0),
                       c.unit_cols * p.size(1), R);
}

std::tuple<at::Tensor, double> viterbi_cpu(const at::Tensor& targets, int64_t bits,
                                           int64_t overlap, int64_t code) {
  const at::Tensor t = checked_sequence(targets, bits, code);
  const int64_t n = t.numel();
  // A fixed overlap is a value of 16 - bits bits: for bits = 2 it may be 0..16383. The shift is in
  // range because checked_sequence has already checked bits.
  TORCH_CHECK(overlap >= -1 && overlap < (int64_t{1} << (16 - bits)), "overlap must be -1 or 0..",
              (int64_t{1} << (16 - bits)) - 1, " for bits = ", bits, ", got ", overlap);
  // Each step brings in bits new bits, so fewer than 16 in total cannot replace a whole state. For
  // bits = 3, n = 5 gives 15 and is refused, n = 6 gives 18 and passes. An overlap of -1 skips the
  // test.
  TORCH_CHECK(overlap < 0 || n * bits >= 16, "a closed path needs n * bits >= 16, got n = ", n,
              ", bits = ", bits);
  init_code_values();
  EncoderWorkspace ws(static_cast<int>(n));
  // The path is written into the workspace itself, so it is copied into a tensor below before ws
  // goes out of scope.
  const double err = viterbi_pass(active_acs(), static_cast<int>(code), t.data_ptr<float>(),
                                  static_cast<int>(n), static_cast<int>(bits),
                                  static_cast<int32_t>(overlap), ws, ws.path.get());
  return {states_tensor(ws.path.get(), n), err};
}

std::tuple<at::Tensor, double> tail_biting_cpu(const at::Tensor& targets, int64_t bits,
                                               int64_t code) {
  const at::Tensor t = checked_sequence(targets, bits, code);
  const int64_t n = t.numel();
  // Unlike viterbi_cpu there is no open variant here, so the length test is unconditional.
  TORCH_CHECK(n * bits >= 16, "a closed path needs n * bits >= 16, got n = ", n, ", bits = ", bits);
  init_code_values();
  EncoderWorkspace ws(static_cast<int>(n));
  std::vector<uint16_t> states(static_cast<size_t>(n));
  double err[2];
  const float* x = t.data_ptr<float>();
  // The search takes two sequences. Here both inputs are the same x and the second output is null,
  // so only err[0] is returned.
  tail_biting_paths(active_acs(), static_cast<int>(code), x, x, static_cast<int>(n),
                    static_cast<int>(bits), ws, states.data(), nullptr, err);
  return {states_tensor(states.data(), n), err[0]};
}

// The best path over each row of targets (U, n) whose first state's top
// 16-R bits are start[u] and last state's low 16-R bits end[u] (-1: free),
// two rows per pass: paths (U, n) and their errors (U).
std::tuple<at::Tensor, at::Tensor> encode_between_cpu(const at::Tensor& targets, int64_t bits,
                                                      int64_t code, const at::Tensor& start,
                                                      const at::Tensor& end) {
  check_bits(bits);
  check_code(code);
  check_float_input(targets, 2, "targets must be a CPU fp32 (U, n) tensor");
  const int64_t units = targets.size(0);
  const int64_t n = targets.size(1);
  // The upper limit also protects the buffers below: the workspace and each row of states are
  // sized for kTileSteps steps.
  TORCH_CHECK(n >= 1 && n <= kTileSteps && n * bits >= 16, "targets must have 1..", kTileSteps,
              " columns with columns * bits >= 16, got ", n, " for bits = ", bits);
  // The number of values that 16 - bits bits can take, for example 4096 for bits = 4.
  const int64_t groups = int64_t{1} << (16 - bits);
  for (const at::Tensor* c : {&start, &end}) {
    TORCH_CHECK(c->is_cpu() && c->scalar_type() == at::kInt && c->dim() == 1 && c->size(0) == units,
                "start and end must be CPU int32 (U,) tensors, U = targets.size(0)");
    // min() and max() raise an error on an empty tensor, so zero units must short-circuit before
    // them.
    TORCH_CHECK(units == 0 || (c->min().item<int32_t>() >= -1 && c->max().item<int32_t>() < groups),
                "start and end must be -1 or 0..", groups - 1, " for bits = ", bits);
  }
  const at::Tensor t = finite_contiguous(targets, "targets");
  const at::Tensor s0 = start.contiguous();
  const at::Tensor s1 = end.contiguous();
  at::Tensor paths = at::empty({units, n}, at::TensorOptions().dtype(at::kInt));
  at::Tensor err = at::empty({units}, at::TensorOptions().dtype(at::kDouble));
  init_code_values();
  const AcsKernels* acs = active_acs();
  const float* x = t.data_ptr<float>();
  const int32_t* first = s0.data_ptr<int32_t>();
  const int32_t* last = s1.data_ptr<int32_t>();
  int32_t* out = paths.data_ptr<int32_t>();
  double* e = err.data_ptr<double>();
  const int R = static_cast<int>(bits);
  at::parallel_for(0, (units + 1) / 2, 1, [&](int64_t begin, int64_t stop) {
    EncoderWorkspace ws(kTileSteps);
    // Room for two rows, reused by each pair in the range; a row's path is overwritten by the next
    // pair, so it is copied out at the end of each pass.
    std::vector<uint16_t> states(2 * kTileSteps);
    for (int64_t i = begin; i < stop; ++i) {
      const int64_t u = 2 * i;
      const int count = u + 1 < units ? 2 : 1;
      // With an odd last row count is 1 and both pointers name that row, so none points past the
      // data. For 5 units the last item has u = 4, and the second pointer is x + (4 + 1 - 1) * n.
      const float* target[2] = {x + u * n, x + (u + count - 1) * n};
      uint16_t* st[2] = {states.data(), states.data() + kTileSteps};
      viterbi_passes(acs, static_cast<int>(code), target, count, static_cast<int>(n), R, first + u,
                     last + u, ws, st, e + u);
      // Copies only count rows, since the second buffer holds no result for a lone last row.
      for (int j = 0; j < count; ++j) {
        for (int64_t k = 0; k < n; ++k) out[(u + j) * n + k] = st[j][k];
      }
    }
  });
  return {paths, err};
}

// The values the encoder scores each state by, in encoder units.
at::Tensor code_values_cpu(int64_t code) {
  check_code(code);
  init_code_values();
  // from_blob only wraps the global table; the clone gives the caller its own memory, so writing
  // to the result cannot change the values the encoder scores by.
  return at::from_blob(g_code_values[code], {kStateCount}, at::TensorOptions().dtype(at::kFloat))
      .clone();
}

// x transformed by the unnormalised block Hadamard transforms `meta`
// describes, along each row (across = false) or across the rows: a new
// float64 tensor.
at::Tensor hadamard64_cpu(const at::Tensor& x, const at::Tensor& meta, bool across) {
  TORCH_CHECK(x.is_cpu() && x.scalar_type() == at::kDouble && x.dim() == 2,
              "x must be a CPU float64 2-D tensor");
  TORCH_CHECK(meta.is_cpu() && meta.scalar_type() == at::kInt && meta.dim() == 2 && meta.size(1) == 4,
              "meta must be a CPU int32 (blocks, 4) tensor");
  const int64_t rows = x.size(0);
  const int64_t n = x.size(1);
  const at::Tensor m = meta.contiguous();
  const int32_t* md = m.data_ptr<int32_t>();
  const int64_t blocks = m.size(0);
  // stop is the end of the blocks seen so far, and widest sizes the scratch of the column
  // transform. It starts at 1 so that the size is positive even with no blocks.
  int64_t stop = 0, widest = 1;
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t bs = md[4 * b + 1];
    widest = std::max(widest, bs);
    // Column 0 is a block's start and column 1 its size. Blocks of 4 and 2 must start at 0 and 4
    // and leave stop at 6; a gap, an overlap or a size such as 3, where 3 & 2 is not zero, is
    // refused. The transforms index by these numbers, so nothing may run before this loop is done.
    TORCH_CHECK(md[4 * b] == stop && bs > 0 && (bs & (bs - 1)) == 0,
                "meta must tile the transformed dimension with power-of-two blocks in order");
    stop += bs;
  }
  TORCH_CHECK(stop == (across ? rows : n), "meta covers ", stop, " entries, the transformed dimension has ",
              across ? rows : n);
  // The transforms work in place on this copy. The clone is needed because contiguous() may return
  // x itself, which must stay unchanged.
  at::Tensor out = x.contiguous().clone();
  double* o = out.data_ptr<double>();
  if (across) {
    // Strips of columns are independent.
    at::parallel_for(0, (n + kAcrossWidth - 1) / kAcrossWidth, 1, [&](int64_t begin, int64_t end) {
      // Scratch for the widest block over one full strip, allocated per range so that threads do
      // not share it.
      std::vector<double> scratch(static_cast<size_t>(widest * kAcrossWidth));
      // The last strip is cut off at column n when n is not a multiple of kAcrossWidth.
      hadamard64_across(o, n, md, blocks, kAcrossWidth * begin, std::min(n, kAcrossWidth * end),
                        scratch.data());
    });
  } else {
    // Rows are contiguous and transformed independently, so ranges of rows write disjoint memory
    // and need no scratch.
    at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
      hadamard64_along(o, n, md, blocks, begin, end);
    });
  }
  return out;
}

// Reads the code's own record, so unlike code_values_cpu it needs no init_code_values call.
double code_value_scale(int64_t code) {
  check_code(code);
  return g_codes[code].value_scale;
}

}  // namespace tesk_cpu

// The release guard drops the interpreter lock only while the C++ function runs and takes it back
// even when a check throws. Functions bound with it must not touch Python objects.
PYBIND11_MODULE(_C_quant, m) {
  namespace py = pybind11;
  using namespace tesk_cpu;
  using release = py::call_guard<py::gil_scoped_release>;
  m.def("tesk_quant_encode_trellis_3inst_cpu", &encode_trellis_3inst_cpu, py::arg("targets"),
        py::arg("bits"), release());
  // code has no default here, while the tile, path and single-sequence entries fall back to code
  // 0.
  m.def("tesk_quant_encode_trellis_cpu", &encode_trellis_cpu, py::arg("targets"), py::arg("bits"),
        py::arg("code"), release());
  m.def("tesk_quant_encode_tiles_cpu", &encode_tiles_cpu, py::arg("tiles"), py::arg("bits"),
        py::arg("code") = 0, release());
  m.def("tesk_quant_pack_paths_cpu", &pack_paths_cpu, py::arg("paths"), py::arg("bits"),
        py::arg("code") = 0, release());
  m.def("tesk_quant_viterbi_cpu", &viterbi_cpu, py::arg("targets"), py::arg("bits"),
        py::arg("overlap") = -1, py::arg("code") = 0, release());
  m.def("tesk_quant_tail_biting_cpu", &tail_biting_cpu, py::arg("targets"), py::arg("bits"),
        py::arg("code") = 0, release());
  m.def("tesk_quant_encode_between_cpu", &encode_between_cpu, py::arg("targets"), py::arg("bits"),
        py::arg("code"), py::arg("start"), py::arg("end"), release());
  // Bound without the release guard, so this and the small queries below run with the interpreter
  // lock held.
  m.def("tesk_quant_code_values_cpu", &code_values_cpu, py::arg("code"));
  m.def("tesk_quant_code_value_scale", &code_value_scale, py::arg("code"));
  m.def("tesk_quant_hadamard64_cpu", &hadamard64_cpu, py::arg("x"), py::arg("meta"), py::arg("across"),
        release());
  m.def("tesk_quant_code_names", [] {
    std::vector<std::string> names;
    // Names come in table order, so a name's position in the list is the number to pass as code.
    for (const TrellisCode& c : g_codes) names.emplace_back(c.name);
    return names;
  });
  m.def("tesk_quant_active_isa", [] { return std::string(active_encode_tier_name()); });
  // A name that matches no tier gives false rather than an error, so callers can probe freely
  // before they choose a tier.
  m.def("tesk_quant_isa_available", [](const std::string& name) {
    for (int t = 0; t < ENCODE_TIER_COUNT; ++t) {
      if (name == g_encode_tier_names[t]) return encode_tier_available(static_cast<EncodeTier>(t));
    }
    return false;
  }, py::arg("name"));
  m.def("tesk_quant_set_isa", [](const std::string& name) { set_encode_tier_by_name(name.c_str()); },
        py::arg("name"));
}

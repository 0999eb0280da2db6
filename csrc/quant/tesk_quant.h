// Trellis encoder: declarations shared by the encoder's kernel files.
//
// A unit of 256 float targets (a tile or a segment, in trellis step order) is
// coded by the closed path of 256 16-bit states that minimises
// sum_t (target[t] - value(s_t))^2,
// where s_{t+1} = ((s_t << R) & 0xFFFF) | (R new bits) and s_0 follows s_255
// the same way (tail-biting). Two searches run per pair of units, both in
// 16-bit fixed point with the two units in the halves of each word:
//
//   coarse: a free Viterbi pass at one fixed scale that only chooses where
//           the closed path wraps (its overlap);
//   exact:  the Viterbi pass over the closed paths with that overlap at a
//           scale chosen per tile (fixed_scale), which picks the path: a
//           minimum-error path for its overlap up to the bound of
//           fixed_scale.
//
// Both passes keep one cost per group q = s >> R of states sharing their
// predecessors: best_t[q] = min over x of cost_{t-1}((x << (16-R)) | q), so a
// step reads 2^(16-R) costs and writes 2^(16-R) costs. Ties go to the smallest
// x. A step and the scaling of the value table are the only code that differs
// between tiers.
//
// Usage (an operator front-end):
//   const AcsKernels* acs = active_acs();
//   EncoderWorkspace ws(kTileSteps);          // once per worker
//   encode_units(acs, code, src, units, R, u_begin, u_end, pairs, states, err, ws);
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "../cpu/tesk_codes.h"

namespace tesk_cpu {

constexpr int kTileSteps = 256;  // trellis states of one unit (a 16x16 tile, a segment)
constexpr int kStateCount = 1 << 16;


// Process-wide code tables, built once by init_code_values, in encoder
// units (the coarse pass needs values within +-8):
// g_code_values[c][s] = value of state s in code c, an exact float;
// g_code_fixed2[c][s] = round(value * 2^kFixedBits) as int16, in both halves.
extern float g_code_values[CODE_COUNT][kStateCount];
extern uint32_t g_code_fixed2[CODE_COUNT][kStateCount];
void init_code_values();

// Fixed point of the coarse pass: targets and values in 2^-12 units (int16,
// saturating), branch metric (d*d + 2^14) >> 15 in 2^-9 units, costs as
// unsigned 16-bit numbers above the previous step's minimum, saturating.
constexpr int kFixedBits = 12;

// The exact pass's scale a for a tile's n targets x (in pass order), values
// within +-value_bound: with A_t = |x_t| + value_bound and k = ceil(16/R),
//   a = min(32000 / max_t A_t, sqrt(2^15 * 60000 / W)), W the largest sum of
//   A_t^2 over k consecutive steps (all n if n < k; sums from a float64
//   running total), rounded to float32.
// Targets and values are then rint(x * a) and rint(v * a) (float32 product)
// and the metric is as in the coarse pass, in units u = 2^15 / a^2. No
// difference saturates, and no cost does: k steps lead from the cheapest
// state to any state, so no candidate cost exceeds the minimum last
// subtracted by more than the largest metrics of k consecutive steps, at
// most 65534 units (the closed pass's unreachable states sit at 65535 until
// every state is reachable, and no minimum is subtracted before). The pass
// is then an exact integer search, and as each metric is within
//   e_t(s) = u/2 + (2.01 |x_t - v(s)| a + 1.0201) / a^2
// of (x_t - v(s))^2 (u/2 from the rounded product, the rest from target and
// value each rounded by at most 0.502), its path P satisfies
//   err(P) <= err(Q) + sum_t (e_t(P_t) + e_t(Q_t))
// for every path Q with the same end constraints, the best one included.
float fixed_scale(const float* x, int n, int R, float value_bound);

// Lane order: a step handles 16 consecutive groups 16*block + j at a time,
// group j of the block in lane group_lane(j, R), so that lane i reads the
// cost of predecessor group i % (16 >> R) of the 16 >> R the block reads
// (one repeated load, no shuffle per candidate). The steps read the code
// values in that order too (the tables of lane_values).
inline int lane_group(int i, int R) { return ((i & ((16 >> R) - 1)) << R) | (i >> (4 - R)); }
inline int group_lane(int j, int R) { return ((j & ((1 << R) - 1)) << (4 - R)) | (j >> R); }

// Where a value table holds state s = (x << (16-R)) | q: runs of
// value_run(R) groups of one candidate x (blocks of 16 in lane order), the
// 2^R candidates' runs side by side. At R <= 2 a run is every group (2^R
// streams, the candidates' tables one after another); at R >= 3 it is one
// block, so that a step reads the table front to back: 2^R streams
// 2^(18-R) bytes apart would share too few cache sets.
constexpr int value_run(int R) { return R <= 2 ? 1 << (16 - R) : 16; }
inline uint32_t value_slot(uint32_t s, int R) {
  const uint32_t run = uint32_t(value_run(R));
  const uint32_t q = s & ((1u << (16 - R)) - 1u);
  return ((q / run) << R | (s >> (16 - R))) * run + (q % run & ~15u) +
         uint32_t(group_lane(int(q & 15u), R));
}

// Decisions of one step: for each block of 16 consecutive groups, the 2^R - 1
// masks of the min-tournament over x, level by level (level 0: x pairs (0,1),
// (2,3), ...; last: the final pair); bit i of a mask is set when the right
// entry is strictly smaller for the group of lane i. A row holds up to
// (2^(16-R)/16) * (2^R - 1) words, 3840 at R = 4.
constexpr int kDecisionWords = 3840;
// The word of comparison j of the level whose pairs each span 2^L
// candidates (L = 1: level 0).
constexpr int tournament_word(int R, int L, int j) { return (1 << R) - (1 << (R - L + 1)) + j; }

// One tier's kernels.
//
// fixed_values: out[s] = rint(values[s] * scale0) in the low and rint(values[s]
//   * scale1) in the high 16 bits, s < kStateCount (float32 products, rounded
//   to nearest even; |values * scale| < 32767).
// step[R - 1]: one step of both passes at rate R, two tiles in the 16-bit
//   halves of each word (tile 0 low):
//   best_out[q] = sat(min_x sat(best_in[...] + metric) - floor), metric from
//   target2 and values2 (a fixed_values or g_code_fixed2 table, state s at
//   value_slot(s, R)) as in fixed_metric; masks (uint32, bit 2i + h for
//   lane i of tile h) to dec unless it is null. Returns the minimum of best_out per half.
// Arrays are 64-byte aligned; costs in group order.
using FixedValuesFn = void (*)(const float* values, float scale0, float scale1, uint32_t* out);
using StepFn = uint32_t (*)(const uint32_t* best_in, uint32_t* best_out, uint32_t* dec,
                            const uint32_t* values2, uint32_t target2, uint32_t floor2);
struct AcsKernels {
  FixedValuesFn fixed_values;
  StepFn step[4];
};

const AcsKernels* scalar_acs();
const AcsKernels* avx2_acs();
const AcsKernels* avx512_acs();

enum EncodeTier : int {
  ENCODE_TIER_SCALAR = 0,
  ENCODE_TIER_AVX2 = 1,
  ENCODE_TIER_AVX512 = 2,
  ENCODE_TIER_COUNT = 3
};
extern const char* const g_encode_tier_names[ENCODE_TIER_COUNT];

bool encode_tier_available(EncodeTier t);
// Throws std::runtime_error on an unknown or unavailable tier name.
void set_encode_tier_by_name(const char* name);
const AcsKernels* active_acs();
const char* active_encode_tier_name();

// The branch metric of fixed-point target T and value V, as the vector
// tiers compute it (saturating difference, rounded high product).
inline uint16_t fixed_metric(int16_t T, int16_t V) {
  const int32_t diff = int32_t(T) - int32_t(V);
  const int16_t d = int16_t(diff < -32768 ? -32768 : (diff > 32767 ? 32767 : diff));
  return uint16_t((int32_t(d) * int32_t(d) + 0x4000) >> 15);
}

// 64-byte aligned buffers owned by one worker.
struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using AlignedBuf = std::unique_ptr<T[], AlignedFree>;

// Scratch of the searches over up to max_steps steps (~9 MiB for 256).
struct EncoderWorkspace {
  explicit EncoderWorkspace(int max_steps);
  // The tables of a code at value_slot for R (built when either changes).
  void lane_values(int code, int R);
  int lane_code = -1;
  int lane_bits = 0;
  float value_bound = 0.0f;          // max |value|
  AlignedBuf<float> values;
  AlignedBuf<uint32_t> values2;
  AlignedBuf<uint32_t> exact_values2;  // values at the exact pass's scales
  AlignedBuf<uint32_t> coarse[2];    // costs of both passes
  AlignedBuf<uint32_t> dec;          // max_steps rows of kDecisionWords
  AlignedBuf<uint32_t> coarse_dec;   // max_steps / 2 + 1 rows of kDecisionWords
  AlignedBuf<float> rotated;         // 2 * max_steps targets
  AlignedBuf<uint16_t> path;         // max_steps states
};

// One exact pass over n targets. overlap < 0: the best free path. overlap
// >= 0: the best path whose first state's top 16-R bits and last state's low
// 16-R bits both equal overlap, i.e. the best closed path with those bits.
// Writes states[0..n-1]; returns its squared error (double sum).
double viterbi_pass(const AcsKernels* acs, int code, const float* target, int n, int R,
                    int32_t overlap, EncoderWorkspace& ws, uint16_t* states);
// The same for 1 or 2 tiles at once, with the first state's top 16-R bits
// start[h] and the last state's low 16-R bits end[h] (either < 0: free):
// target[h] -> states[h], err[h].
void viterbi_passes(const AcsKernels* acs, int code, const float* const* target, int tiles, int n,
                    int R, const int32_t* start, const int32_t* end, EncoderWorkspace& ws,
                    uint16_t* const* states, double* err);

// Closed paths over the cyclic sequences a[0..n-1] and b[0..n-1] (b may be
// a, then only a's path is written): a coarse free pass over both sequences
// rotated by n/2 fixes the bits where each path wraps, an exact closed pass
// with those bits gives the path. Errors to err[0], err[1].
void tail_biting_paths(const AcsKernels* acs, int code, const float* a, const float* b, int n,
                       int R, EncoderWorkspace& ws, uint16_t* states_a, uint16_t* states_b,
                       double* err);

// Lays the closed paths of the units of packing blocks [b_begin, b_end) of
// an (m, k) matrix (units in row-major order, 256 states each) into the
// packed buffer.
using PackFn = void (*)(const uint16_t* states, int64_t k, int R, int64_t b_begin, int64_t b_end,
                        uint16_t* packed);

// What the encoder needs of a code: its values, where the steps of a unit
// sit in the matrix, and how closed paths are packed. A unit is a
// unit_rows x unit_cols block of the matrix; a packing block covers
// pack_rows x pack_cols weights.
struct TrellisCode {
  const char* name;  // as the Python side names it
  const char* unit;  // what a unit is called in messages
  int unit_rows, unit_cols;
  int m_multiple, k_multiple;  // the layout's shape rules
  int pack_rows, pack_cols;
  // value of state s as the kernels decode it = table value / value_scale
  // (a power of two, so that moving it into the layer's scale is exact).
  float value_scale;
  void (*values)(float* out);  // the kStateCount values in encoder units
  int64_t (*step_offset)(int t, int64_t ld);  // of step t from the unit's first weight
  PackFn pack;
};
extern const TrellisCode g_codes[CODE_COUNT];

// The units of a row-major float matrix: unit i sits at unit row
// i / units_per_row, unit column i % units_per_row, rows ld floats apart.
struct UnitSource {
  const float* data;
  int64_t ld;
  int64_t units_per_row;
};

// Where the first weight of unit i of src sits, from src.data.
inline int64_t unit_offset(const TrellisCode& c, const UnitSource& src, int64_t i) {
  return c.unit_rows * (i / src.units_per_row) * src.ld + c.unit_cols * (i % src.units_per_row);
}

// Encodes work items [u_begin, u_end): item u is units 2u and 2u+1 when
// pairs is set (the last item may hold one unit), unit u otherwise. Writes
// each unit's 256 states (step order) to states + 256 * unit and its error
// to err[unit].
void encode_units(const AcsKernels* acs, int code, const UnitSource& src, int64_t units, int R,
                  int64_t u_begin, int64_t u_end, bool pairs, uint16_t* states, double* err,
                  EncoderWorkspace& ws);

// 3inst: 16x16 tiles; group g = p*(k/32) + n (the four tiles of a 32x32
// block) at word 64*R*g.
void pack_groups(const uint16_t* states, int64_t k, int R, int64_t g_begin, int64_t g_end,
                 uint16_t* packed);
// bytesum: segments of 256 inputs of one row; block b = g*(k/256) + c (the
// segments c of rows 16g .. 16g+15) at uint32 word 128*R*b, dword j of the
// stream of row 16g+i at uint32 word 16*j + i of the block, streams most
// significant bit first.
void pack_segments(const uint16_t* states, int64_t k, int R, int64_t b_begin, int64_t b_end,
                   uint16_t* packed);

// Position (row, column) inside its tile of trellis step t = 8*l + j.
inline int step_row(int t) { return ((t >> 3) >> 2) + 8 * (((t & 7) >> 1) & 1); }
inline int step_col(int t) { return 2 * ((t >> 3) & 3) + (t & 1) + 8 * ((t & 7) >> 2); }

// Unnormalised block-diagonal Sylvester-Hadamard transforms of a row-major
// float64 (rows, n) matrix, in place; meta holds `blocks` records {offset,
// bs, log_bs, pad}. _along transforms rows row_begin..row_end-1 within each
// (meta over 0..n); _across transforms columns col_begin..col_end-1 across
// the rows (meta over 0..rows), a strip of kAcrossWidth columns at a time
// through `scratch` (kAcrossWidth doubles per row of the largest block).
constexpr int64_t kAcrossWidth = 8;
void hadamard64_along(double* x, int64_t n, const int32_t* meta, int64_t blocks, int64_t row_begin,
                      int64_t row_end);
void hadamard64_across(double* x, int64_t n, const int32_t* meta, int64_t blocks, int64_t col_begin,
                       int64_t col_end, double* scratch);

}  // namespace tesk_cpu

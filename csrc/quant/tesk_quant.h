// Trellis encoder: declarations shared by the encoder's kernel files.
//
// A tile of 256 float targets (in trellis step order) is coded by the closed
// path of 256 16-bit states that minimises sum_t (target[t] - value(s_t))^2,
// where s_{t+1} = ((s_t << R) & 0xFFFF) | (R new bits) and s_0 follows s_255
// the same way (tail-biting). Each step of the Viterbi search is one
// add-compare-select (ACS) over all 65536 states; that step is the only code
// that differs between tiers.
//
// Usage (an operator front-end):
//   const AcsKernels* acs = active_acs();
//   EncoderWorkspace ws(kTileSteps);          // once per worker
//   encode_groups(acs, W, k, R, g_begin, g_end, packed, tile_err, ws);
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tesk_cpu {

constexpr int kTileSteps = 256;      // trellis states of one 16x16 tile
constexpr int kStateCount = 1 << 16;

// Process-wide fp32 code table: g_code_values[s] = value(s), the exact float
// of the fp16 3inst code of state s. Built once by init_code_values.
extern float g_code_values[kStateCount];
void init_code_values();

// Back-pointers of one step: the 2^(16-R) groups of new states that share
// their predecessors (q = s >> R), 16 groups per block, R bit planes per
// block; bit i of word (block*R + r) is bit r of the chosen predecessor's top
// R bits for q = 16*block + i. A step's row of words is kBpWordsMax long, the
// most any R needs ((2^(16-R)/16)*R words: 2048 for R = 1 and 2).
constexpr int kBpWordsMax = 2048;

// One tier's ACS step: cost_out[s] = min_x cost_in[(x << (16-R)) | (s >> R)]
// + (target - values[s])^2 for all 65536 s, ties to the smallest x; the
// chosen x go to bp. Arrays are 64-byte aligned; values is g_code_values.
struct AcsKernels {
  void (*step)(const float* cost_in, float* cost_out, uint16_t* bp, const float* values,
               float target, int R);
};

const AcsKernels* scalar_acs();
const AcsKernels* avx512_acs();

enum EncodeTier : int { ENCODE_TIER_SCALAR = 0, ENCODE_TIER_AVX512 = 1, ENCODE_TIER_COUNT = 2 };
extern const char* const g_encode_tier_names[ENCODE_TIER_COUNT];

bool encode_tier_available(EncodeTier t);
// Throws std::runtime_error on an unknown or unavailable tier name.
void set_encode_tier_by_name(const char* name);
const AcsKernels* active_acs();
const char* active_encode_tier_name();

// 64-byte aligned float / uint16 buffers owned by one worker.
struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using AlignedBuf = std::unique_ptr<T[], AlignedFree>;

// Scratch of one Viterbi search over up to max_steps steps (~1.6 MiB for 256).
struct EncoderWorkspace {
  explicit EncoderWorkspace(int max_steps);
  AlignedBuf<float> cost[2];
  AlignedBuf<uint16_t> bp;   // max_steps rows of kBpWordsMax words
  AlignedBuf<float> rotated; // max_steps targets
  AlignedBuf<uint16_t> path; // max_steps states
};

// One Viterbi pass over n targets. overlap < 0: the best free path. overlap
// >= 0: the best path whose first state's top 16-R bits and last state's low
// 16-R bits both equal overlap, i.e. the best closed path with those bits.
// Writes states[0..n-1]; returns its squared error (double sum).
double viterbi_pass(const AcsKernels* acs, const float* target, int n, int R, int32_t overlap,
                    EncoderWorkspace& ws, uint16_t* states);

// Closed path over the cyclic sequence target[0..n-1]: a free pass over the
// sequence rotated by n/2 fixes the bits where the path wraps, a closed pass
// with those bits gives the path. Returns its squared error.
double tail_biting_path(const AcsKernels* acs, const float* target, int n, int R,
                        EncoderWorkspace& ws, uint16_t* states);

// Encodes groups [g_begin, g_end) of the row-major target matrix W, k
// columns (a multiple of 32), into their packed group buffers (group g =
// p*(k/32) + n at word 64*R*g), and writes the squared error of every tile
// it codes to tile_err[(row/16)*(k/16) + col/16].
void encode_groups(const AcsKernels* acs, const float* W, int64_t k, int R, int64_t g_begin,
                   int64_t g_end, uint16_t* packed, double* tile_err, EncoderWorkspace& ws);

}  // namespace tesk_cpu

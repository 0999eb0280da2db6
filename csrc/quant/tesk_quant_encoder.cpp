// Viterbi search over the 65536-state trellis, tail-biting closure, and the
// packing of coded tiles into the packed group layout. Only the per-step ACS
// comes from the tier's record; everything here is shared, so tiers whose
// ACS steps agree bit for bit produce the same packed words.
#include <limits>
#include <new>
#include <utility>

#include "tesk_quant.h"

namespace tesk_cpu {

namespace {

template <typename T>
AlignedBuf<T> aligned_buf(size_t count) {
  const size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return AlignedBuf<T>(static_cast<T*>(p));
}

// Position (row, column) inside its tile of trellis step t = 8*l + j.
inline int step_row(int t) { return ((t >> 3) >> 2) + 8 * (((t & 7) >> 1) & 1); }
inline int step_col(int t) { return 2 * ((t >> 3) & 3) + (t & 1) + 8 * ((t & 7) >> 2); }

// ORs the four 8*R-bit chunks of one lane into its 2*R little-endian words,
// slot 0 in the least significant bits.
inline void put_lane(uint16_t* w, const uint32_t* chunks, int R) {
  for (int i = 0; i < 2 * R; ++i) w[i] = 0;
  for (int slot = 0; slot < 4; ++slot) {
    for (int b = 0; b < 8 * R; ++b) {
      const int pos = 8 * R * slot + b;
      w[pos >> 4] = uint16_t(w[pos >> 4] | (((chunks[slot] >> b) & 1u) << (pos & 15)));
    }
  }
}

}  // namespace

EncoderWorkspace::EncoderWorkspace(int steps)
    : cost{aligned_buf<float>(kStateCount), aligned_buf<float>(kStateCount)},
      bp(aligned_buf<uint16_t>(size_t(steps) * kBpWordsMax)),
      rotated(aligned_buf<float>(steps)),
      path(aligned_buf<uint16_t>(steps)) {}

double viterbi_pass(const AcsKernels* acs, const float* target, int n, int R, int32_t overlap,
                    EncoderWorkspace& ws, uint16_t* states) {
  const float* values = g_code_values;
  const int low_bits = 16 - R;
  const float inf = std::numeric_limits<float>::infinity();
  float* cur = ws.cost[0].get();
  float* nxt = ws.cost[1].get();
  for (uint32_t s = 0; s < kStateCount; ++s) {
    const float d = target[0] - values[s];
    const bool allowed = overlap < 0 || (s >> R) == uint32_t(overlap);
    cur[s] = allowed ? d * d : inf;
  }
  for (int t = 1; t < n; ++t) {
    acs->step(cur, nxt, ws.bp.get() + size_t(t) * kBpWordsMax, values, target[t], R);
    std::swap(cur, nxt);
  }
  // Last state: any state for a free path; for a closed one, the 2^R states
  // whose low bits repeat the overlap. Ties go to the smallest state.
  const uint32_t first = overlap < 0 ? 0u : uint32_t(overlap);
  const uint32_t count = overlap < 0 ? uint32_t(kStateCount) : (1u << R);
  const uint32_t stride = overlap < 0 ? 1u : (1u << low_bits);
  uint32_t s = first;
  float best = cur[first];
  for (uint32_t i = 1; i < count; ++i) {
    const uint32_t c = first + i * stride;
    const bool lt = cur[c] < best;
    best = lt ? cur[c] : best;
    s = lt ? c : s;
  }
  states[n - 1] = uint16_t(s);
  for (int t = n - 1; t >= 1; --t) {
    const uint16_t* bp = ws.bp.get() + size_t(t) * kBpWordsMax;
    const uint32_t q = s >> R;
    const uint32_t block = q >> 4;
    const uint32_t bit = q & 15;
    uint32_t x = 0;
    for (int r = 0; r < R; ++r) x |= ((uint32_t(bp[block * R + r]) >> bit) & 1u) << r;
    s = ((x << low_bits) | q) & 0xFFFFu;
    states[t - 1] = uint16_t(s);
  }
  double err = 0.0;
  for (int t = 0; t < n; ++t) {
    const double d = double(target[t]) - double(values[states[t]]);
    err += d * d;
  }
  return err;
}

double tail_biting_path(const AcsKernels* acs, const float* target, int n, int R,
                        EncoderWorkspace& ws, uint16_t* states) {
  const int h = n / 2;
  float* rotated = ws.rotated.get();
  for (int i = 0; i < n; ++i) rotated[i] = target[(i + h) % n];
  uint16_t* path = ws.path.get();
  viterbi_pass(acs, rotated, n, R, -1, ws, path);
  // Step 0 of the original order sits mid-way through the rotated pass,
  // where its state is settled by both neighbours; its top 16-R bits are
  // the bits the closed path shares between its end and its start.
  const int32_t overlap = int32_t(path[(n - h) % n] >> R);
  return viterbi_pass(acs, target, n, R, overlap, ws, states);
}

void encode_groups(const AcsKernels* acs, const float* W, int64_t k, int R, int64_t g_begin,
                   int64_t g_end, uint16_t* packed, double* tile_err, EncoderWorkspace& ws) {
  const int64_t tiles_k = k / 16;
  const int64_t groups_k = k / 32;
  for (int64_t g = g_begin; g < g_end; ++g) {
    const int64_t p = g / groups_k;
    const int64_t n = g % groups_k;
    uint32_t chunks[32][4];
    for (int slot = 0; slot < 4; ++slot) {
      const int64_t tile_row = 2 * p + (slot & 1);
      const int64_t tile_col = 2 * n + (slot >> 1);
      const float* tile = W + 16 * tile_row * k + 16 * tile_col;
      float seq[kTileSteps];
      for (int t = 0; t < kTileSteps; ++t) seq[t] = tile[step_row(t) * k + step_col(t)];
      uint16_t st[kTileSteps];
      tile_err[tile_row * tiles_k + tile_col] = tail_biting_path(acs, seq, kTileSteps, R, ws, st);
      // Lane l's chunk is the top R bits of its 8 states, step 0 first: the
      // stream bits R*t .. R*t + R - 1 that state t adds.
      for (int l = 0; l < 32; ++l) {
        uint32_t c = 0;
        for (int j = 0; j < 8; ++j) c = (c << R) | (uint32_t(st[8 * l + j]) >> (16 - R));
        chunks[l][slot] = c;
      }
    }
    uint16_t* buf = packed + g * 64 * R;
    for (int l = 0; l < 32; ++l) put_lane(buf + 2 * R * l, chunks[l], R);
  }
}

}  // namespace tesk_cpu

// Scalar kernels: the reference the vector tiers must match bit for bit.
// The step reduces the 2^R candidates of a group by a tournament whose masks
// keep the left entry on ties, so the smallest x among equal minima wins.
#include <cmath>
#include <cstring>

#include "tesk_quant.h"

namespace tesk_cpu {
namespace {

void fixed_values_scalar(const float* values, float scale0, float scale1, uint32_t* out) {
  for (int s = 0; s < kStateCount; ++s) {
    const int32_t lo = int32_t(std::lrint(values[s] * scale0));
    const int32_t hi = int32_t(std::lrint(values[s] * scale1));
    out[s] = uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16);
  }
}

inline uint16_t sat_add16(uint16_t a, uint16_t b) {
  const uint32_t s = uint32_t(a) + b;
  return uint16_t(s > 0xFFFFu ? 0xFFFFu : s);
}

// One block of 16 groups at a time in lane order (lane i: group 16*block +
// lane_group(i, R), value table at value_slot); lane 2i + h of a block is
// tile h of the group of lane i, as in the words (the 16-bit halves of a word
// in memory order). Lane loops innermost (the compiler vectorises them with
// baseline SSE2).
template <int R>
uint32_t step_scalar(const uint32_t* best_in, uint32_t* best_out, uint32_t* dec,
                            const uint32_t* values2, uint32_t target2, uint32_t floor2) {
  constexpr int P = 1 << R;
  constexpr int G = 1 << (16 - R);
  uint16_t target[2], fl[2], lowest[32];
  std::memcpy(target, &target2, sizeof target);
  std::memcpy(fl, &floor2, sizeof fl);
  for (int l = 0; l < 32; ++l) lowest[l] = 0xFFFF;
  for (int q0 = 0; q0 < G; q0 += 16) {
    uint16_t c[P][32];
    for (int x = 0; x < P; ++x) {
      uint16_t v[32], b[32 >> R], cost[32];
      std::memcpy(v, values2 + value_slot(uint32_t(x << (16 - R)) | uint32_t(q0), R), sizeof v);
      std::memcpy(b, best_in + (x << (16 - 2 * R)) + (q0 >> R), sizeof b);
      for (int l = 0; l < 32; ++l) cost[l] = b[2 * ((l >> 1) % (16 >> R)) + (l & 1)];
      for (int l = 0; l < 32; ++l) {
        c[x][l] = sat_add16(cost[l], fixed_metric(int16_t(target[l & 1]), int16_t(v[l])));
      }
    }
    uint32_t* words = dec != nullptr ? dec + (q0 >> 4) * (P - 1) : nullptr;
    int o = 0;
    for (int w = P; w > 1; w >>= 1) {
      for (int j = 0; j < w / 2; ++j, ++o) {
        uint32_t mask = 0;
        for (int l = 0; l < 32; ++l) {
          const bool right = c[2 * j + 1][l] < c[2 * j][l];
          mask |= uint32_t(right) << l;
          c[j][l] = right ? c[2 * j + 1][l] : c[2 * j][l];
        }
        if (words != nullptr) words[o] = mask;
      }
    }
    uint16_t out[32];
    for (int l = 0; l < 32; ++l) {
      const uint16_t f = fl[l & 1];
      const uint16_t v = uint16_t(c[0][l] > f ? c[0][l] - f : 0);
      out[2 * lane_group(l >> 1, R) + (l & 1)] = v;
      lowest[l] = v < lowest[l] ? v : lowest[l];
    }
    std::memcpy(best_out + q0, out, sizeof out);
  }
  uint16_t low[2] = {lowest[0], lowest[1]};
  for (int l = 2; l < 32; ++l) low[l & 1] = lowest[l] < low[l & 1] ? lowest[l] : low[l & 1];
  uint32_t result;
  std::memcpy(&result, low, sizeof result);
  return result;
}

constexpr AcsKernels kScalarAcs = {
    fixed_values_scalar,
    {step_scalar<1>, step_scalar<2>, step_scalar<3>, step_scalar<4>},
};

}  // namespace

const AcsKernels* scalar_acs() { return &kScalarAcs; }

}  // namespace tesk_cpu

// Scalar steps: the reference the vector tier must match bit for bit.
// Exact step: every candidate cost is b + d*d with d = target - value, in
// that order and without fused multiply-add. Both steps reduce the 2^R
// candidates of a group by a tournament whose masks keep the left entry on
// ties, so the smallest x among equal minima wins.
#include "tesk_quant.h"

namespace tesk_cpu {
namespace {

template <int R>
void exact_step_scalar(const float* best_in, float* best_out, uint16_t* dec, const float* values,
                       float target) {
  constexpr int P = 1 << R;
  constexpr int G = 1 << (16 - R);
  for (int q0 = 0; q0 < G; q0 += 16) {
    uint16_t* words = dec + (q0 >> 4) * (P - 1);
    for (int o = 0; o < P - 1; ++o) words[o] = 0;
    for (int i = 0; i < 16; ++i) {
      const int q = q0 + i;
      float c[P];
      for (int x = 0; x < P; ++x) {
        const float d = target - values[(x << (16 - R)) | q];
        c[x] = best_in[(x << (16 - 2 * R)) | (q >> R)] + d * d;
      }
      int o = 0;
      for (int w = P; w > 1; w >>= 1) {
        for (int j = 0; j < w / 2; ++j, ++o) {
          const bool right = c[2 * j + 1] < c[2 * j];
          words[o] = uint16_t(words[o] | (unsigned(right) << i));
          c[j] = right ? c[2 * j + 1] : c[2 * j];
        }
      }
      best_out[q] = c[0];
    }
  }
}

inline uint16_t sat_add16(uint16_t a, uint16_t b) {
  const uint32_t s = uint32_t(a) + b;
  return uint16_t(s > 0xFFFFu ? 0xFFFFu : s);
}

template <int R>
uint32_t coarse_step_scalar(const uint32_t* best_in, uint32_t* best_out, uint32_t* dec,
                            const uint32_t* values2, uint32_t target2, uint32_t floor2) {
  constexpr int P = 1 << R;
  constexpr int G = 1 << (16 - R);
  uint16_t lowest[2] = {0xFFFF, 0xFFFF};
  for (int q0 = 0; q0 < G; q0 += 16) {
    uint32_t* words = dec != nullptr ? dec + (q0 >> 4) * (P - 1) : nullptr;
    if (words != nullptr) {
      for (int o = 0; o < P - 1; ++o) words[o] = 0;
    }
    for (int i = 0; i < 16; ++i) {
      const int q = q0 + i;
      uint32_t out = 0;
      for (int h = 0; h < 2; ++h) {
        const int32_t T = int16_t(uint16_t(target2 >> (16 * h)));
        uint16_t c[P];
        for (int x = 0; x < P; ++x) {
          const int32_t V = int16_t(uint16_t(values2[(x << (16 - R)) | q] >> (16 * h)));
          const uint16_t b = uint16_t(best_in[(x << (16 - 2 * R)) | (q >> R)] >> (16 * h));
          c[x] = sat_add16(b, coarse_metric(T, V));
        }
        int o = 0;
        for (int w = P; w > 1; w >>= 1) {
          for (int j = 0; j < w / 2; ++j, ++o) {
            const bool right = c[2 * j + 1] < c[2 * j];
            if (words != nullptr) words[o] |= uint32_t(right) << (2 * i + h);
            c[j] = right ? c[2 * j + 1] : c[2 * j];
          }
        }
        const uint16_t fl = uint16_t(floor2 >> (16 * h));
        const uint16_t v = uint16_t(c[0] > fl ? c[0] - fl : 0);
        lowest[h] = v < lowest[h] ? v : lowest[h];
        out |= uint32_t(v) << (16 * h);
      }
      best_out[q] = out;
    }
  }
  return uint32_t(lowest[0]) | (uint32_t(lowest[1]) << 16);
}

void exact_step(const float* best_in, float* best_out, uint16_t* dec, const float* values,
                float target, int R) {
  switch (R) {
    case 1:
      exact_step_scalar<1>(best_in, best_out, dec, values, target);
      break;
    case 2:
      exact_step_scalar<2>(best_in, best_out, dec, values, target);
      break;
    case 3:
      exact_step_scalar<3>(best_in, best_out, dec, values, target);
      break;
    default:
      exact_step_scalar<4>(best_in, best_out, dec, values, target);
      break;
  }
}

uint32_t coarse_step(const uint32_t* best_in, uint32_t* best_out, uint32_t* dec,
                     const uint32_t* values2, uint32_t target2, uint32_t floor2, int R) {
  switch (R) {
    case 1:
      return coarse_step_scalar<1>(best_in, best_out, dec, values2, target2, floor2);
    case 2:
      return coarse_step_scalar<2>(best_in, best_out, dec, values2, target2, floor2);
    case 3:
      return coarse_step_scalar<3>(best_in, best_out, dec, values2, target2, floor2);
    default:
      return coarse_step_scalar<4>(best_in, best_out, dec, values2, target2, floor2);
  }
}

constexpr AcsKernels kScalarAcs = {exact_step, coarse_step};

}  // namespace

const AcsKernels* scalar_acs() { return &kScalarAcs; }

}  // namespace tesk_cpu

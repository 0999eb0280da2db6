// Scalar ACS step: the reference the vector tier must match bit for bit.
// Every new state's cost is computed as m + d*d with d = target - value, in
// that order and without fused multiply-add; the minimum over predecessors
// keeps the first (smallest x) on ties.
#include "tesk_quant.h"

namespace tesk_cpu {
namespace {

template <int R>
void step_scalar(const float* cost_in, float* cost_out, uint16_t* bp, const float* values,
                 float target) {
  constexpr int kPreds = 1 << R;
  constexpr int kGroups = 1 << (16 - R);
  for (int block = 0; block < kGroups / 16; ++block) {
    const int q0 = 16 * block;
    float best[16];
    uint16_t planes[R] = {};
    for (int i = 0; i < 16; ++i) {
      float b = cost_in[q0 + i];
      int xi = 0;
      for (int x = 1; x < kPreds; ++x) {
        const float c = cost_in[x * kGroups + q0 + i];
        const bool lt = c < b;
        b = lt ? c : b;
        xi = lt ? x : xi;
      }
      best[i] = b;
      for (int r = 0; r < R; ++r) planes[r] |= uint16_t(((xi >> r) & 1) << i);
    }
    for (int r = 0; r < R; ++r) bp[block * R + r] = planes[r];
    // The 16 groups of this block own the 16 << R consecutive new states
    // (q << R) | low, q = q0 .. q0 + 15.
    const int s0 = q0 << R;
    for (int j = 0; j < (16 << R); ++j) {
      const float d = target - values[s0 + j];
      cost_out[s0 + j] = best[j >> R] + d * d;
    }
  }
}

void step(const float* cost_in, float* cost_out, uint16_t* bp, const float* values, float target,
          int R) {
  switch (R) {
    case 1:
      step_scalar<1>(cost_in, cost_out, bp, values, target);
      break;
    case 2:
      step_scalar<2>(cost_in, cost_out, bp, values, target);
      break;
    case 3:
      step_scalar<3>(cost_in, cost_out, bp, values, target);
      break;
    default:
      step_scalar<4>(cost_in, cost_out, bp, values, target);
      break;
  }
}

constexpr AcsKernels kScalarAcs = {step};

}  // namespace

const AcsKernels* scalar_acs() { return &kScalarAcs; }

}  // namespace tesk_cpu

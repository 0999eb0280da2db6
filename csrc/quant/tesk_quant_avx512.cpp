// AVX-512 ACS step: 16 predecessor groups per iteration. The same fp32
// operations as the scalar step, lane by lane (sub, mul, add; strict less
// for the minimum), so both give the same costs and back-pointers bit for bit.
#include <immintrin.h>

#include "tesk_quant.h"

namespace tesk_cpu {
namespace {

#define TESK_AVX512 __attribute__((target("avx512f")))

template <int R>
TESK_AVX512 void step_avx512(const float* cost_in, float* cost_out, uint16_t* bp,
                             const float* values, float target) {
  constexpr int kPreds = 1 << R;
  constexpr int kGroups = 1 << (16 - R);
  const __m512 tv = _mm512_set1_ps(target);
  // expand[v] lane i = (16*v + i) >> R: the group (within the block) of new
  // state 16*v + i of the block's 16 << R states.
  __m512i expand[kPreds];
  for (int v = 0; v < kPreds; ++v) {
    alignas(64) int32_t lanes[16];
    for (int i = 0; i < 16; ++i) lanes[i] = (16 * v + i) >> R;
    expand[v] = _mm512_load_si512(lanes);
  }
  for (int block = 0; block < kGroups / 16; ++block) {
    const int q0 = 16 * block;
    __m512 best = _mm512_load_ps(cost_in + q0);
    __m512i idx = _mm512_setzero_si512();
    for (int x = 1; x < kPreds; ++x) {
      const __m512 c = _mm512_load_ps(cost_in + x * kGroups + q0);
      const __mmask16 lt = _mm512_cmp_ps_mask(c, best, _CMP_LT_OQ);
      best = _mm512_mask_blend_ps(lt, best, c);
      idx = _mm512_mask_blend_epi32(lt, idx, _mm512_set1_epi32(x));
    }
    for (int r = 0; r < R; ++r) {
      bp[block * R + r] = uint16_t(_mm512_test_epi32_mask(idx, _mm512_set1_epi32(1 << r)));
    }
    const int s0 = q0 << R;
    for (int v = 0; v < kPreds; ++v) {
      const __m512 d = _mm512_sub_ps(tv, _mm512_load_ps(values + s0 + 16 * v));
      // The masked form: the plain one trips GCC 12's uninitialised-use warning.
      const __m512 m = _mm512_maskz_permutexvar_ps(__mmask16(0xFFFF), expand[v], best);
      _mm512_store_ps(cost_out + s0 + 16 * v, _mm512_add_ps(m, _mm512_mul_ps(d, d)));
    }
  }
}

TESK_AVX512 void step(const float* cost_in, float* cost_out, uint16_t* bp, const float* values,
                      float target, int R) {
  switch (R) {
    case 1:
      step_avx512<1>(cost_in, cost_out, bp, values, target);
      break;
    case 2:
      step_avx512<2>(cost_in, cost_out, bp, values, target);
      break;
    case 3:
      step_avx512<3>(cost_in, cost_out, bp, values, target);
      break;
    default:
      step_avx512<4>(cost_in, cost_out, bp, values, target);
      break;
  }
}

#undef TESK_AVX512

constexpr AcsKernels kAvx512Acs = {step};

}  // namespace

const AcsKernels* avx512_acs() { return &kAvx512Acs; }

}  // namespace tesk_cpu

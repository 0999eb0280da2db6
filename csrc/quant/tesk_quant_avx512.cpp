// AVX-512 kernels: 16 groups per iteration, in lane order. The same
// arithmetic as the scalar kernels, lane by lane (saturating 16-bit integer
// operations, float32 products rounded by cvtps2dq under the default rounding
// mode, as lrint) and the same tournament, so every tier gives the same costs
// and decisions bit for bit.
#include <immintrin.h>

#include <cstring>

#include "tesk_quant.h"

namespace tesk_cpu {
namespace {

#define TESK_AVX512 __attribute__((target("avx512f,avx512bw")))

// kGroupLane[R][j] = group_lane(j, R + 1): the lane of group 16*block + j.
alignas(64) constexpr int32_t kGroupLane[4][16] = {
    {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15},
    {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
    {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
};

// The 16 >> R 32-bit costs at b (the predecessors of a block) repeated over
// the 16 lanes: lane i gets entry i % (16 >> R), one broadcast load. The
// masked forms: the plain ones trip GCC 12's uninitialised-use warning.
template <int R>
TESK_AVX512 inline __m512i repeated_costs(const void* b) {
  if constexpr (R == 1) {
    return _mm512_maskz_broadcast_i64x4(0xFF, _mm256_load_si256(static_cast<const __m256i*>(b)));
  } else if constexpr (R == 2) {
    return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(static_cast<const __m128i*>(b)));
  } else if constexpr (R == 3) {
    return _mm512_maskz_broadcastq_epi64(0xFF, _mm_loadl_epi64(static_cast<const __m128i*>(b)));
  } else {
    int32_t e;
    std::memcpy(&e, b, sizeof e);
    return _mm512_set1_epi32(e);
  }
}

// A block's 16 costs from lane order back to group order (masked: see above).
template <int R>
TESK_AVX512 inline __m512i group_order(__m512i lanes) {
  if constexpr (R == 4) {
    return lanes;
  } else {
    return _mm512_maskz_permutexvar_epi32(0xFFFF, _mm512_load_si512(kGroupLane[R - 1]), lanes);
  }
}

TESK_AVX512 void fixed_values_avx512(const float* values, float scale0, float scale1,
                                     uint32_t* out) {
  const __m512 s0 = _mm512_set1_ps(scale0);
  const __m512 s1 = _mm512_set1_ps(scale1);
  const __m512i low = _mm512_set1_epi32(0xFFFF);
  for (int s = 0; s < kStateCount; s += 16) {
    const __m512 v = _mm512_load_ps(values + s);
    // The masked forms: the plain ones trip GCC 12's uninitialised-use warning.
    const __m512i lo = _mm512_maskz_cvtps_epi32(0xFFFF, _mm512_mul_ps(v, s0));
    const __m512i hi = _mm512_maskz_cvtps_epi32(0xFFFF, _mm512_mul_ps(v, s1));
    _mm512_store_si512(out + s, _mm512_or_si512(_mm512_and_si512(lo, low),
                                                _mm512_maskz_slli_epi32(0xFFFF, hi, 16)));
  }
}

// Candidate x = X of the block whose values start at v and predecessor costs
// at b: predecessor cost plus metric, both tiles.
template <int R, int X>
TESK_AVX512 inline __m512i step_leaf(const uint32_t* b, const uint32_t* v, __m512i tv) {
  const __m512i d = _mm512_subs_epi16(tv, _mm512_load_si512(v + X * value_run(R)));
  const __m512i bb = repeated_costs<R>(b + (X << (16 - 2 * R)));
  return _mm512_adds_epu16(bb, _mm512_mulhrs_epi16(d, d));
}

// The minimum over candidates X .. X + 2^L - 1, depth first so that few
// candidates are live at once; each comparison's mask goes to its word.
template <int R, bool kDecisions, int L, int X>
TESK_AVX512 inline __m512i step_tree(const uint32_t* b, const uint32_t* v,
                                     __m512i tv, uint32_t* words) {
  if constexpr (L == 0) {
    return step_leaf<R, X>(b, v, tv);
  } else {
    const __m512i left = step_tree<R, kDecisions, L - 1, X>(b, v, tv, words);
    const __m512i right =
        step_tree<R, kDecisions, L - 1, X + (1 << (L - 1))>(b, v, tv, words);
    if constexpr (kDecisions) {
      words[tournament_word(R, L, X >> L)] = _mm512_cmplt_epu16_mask(right, left);
    }
    return _mm512_min_epu16(left, right);
  }
}

template <int R, bool kDecisions>
TESK_AVX512 uint32_t step_blocks(const uint32_t* best_in, uint32_t* best_out, uint32_t* dec,
                                 const uint32_t* values2, uint32_t target2, uint32_t floor2) {
  constexpr int P = 1 << R;
  const __m512i tv = _mm512_set1_epi32(int32_t(target2));
  const __m512i fl = _mm512_set1_epi32(int32_t(floor2));
  __m512i lowest = _mm512_set1_epi32(-1);
  // Pointers, not indices: the candidates' offsets are then constants of the
  // addressing modes, with no integer work beside the vector units.
  const uint32_t* b = best_in;
  uint32_t* words = dec;
  for (const uint32_t* run = values2; run != values2 + kStateCount; run += P * value_run(R)) {
    for (const uint32_t* v = run; v != run + value_run(R); v += 16) {
      const __m512i c = step_tree<R, kDecisions, R, 0>(b, v, tv, words);
      const __m512i out = _mm512_subs_epu16(c, fl);
      lowest = _mm512_min_epu16(lowest, out);
      _mm512_store_si512(best_out, group_order<R>(out));
      best_out += 16;
      b += 16 >> R;
      if constexpr (kDecisions) words += P - 1;
    }
  }
  // Halving in registers (tile 0 in the even, tile 1 in the odd 16-bit lanes);
  // the masked extracts: the plain ones trip GCC 12's uninitialised-use warning.
  __m256i m = _mm256_min_epu16(_mm512_maskz_extracti64x4_epi64(0xF, lowest, 0),
                               _mm512_maskz_extracti64x4_epi64(0xF, lowest, 1));
  __m128i m2 = _mm_min_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  m2 = _mm_min_epu16(m2, _mm_srli_si128(m2, 8));
  m2 = _mm_min_epu16(m2, _mm_srli_si128(m2, 4));
  return uint32_t(_mm_cvtsi128_si32(m2));
}

template <int R>
TESK_AVX512 uint32_t step_avx512(const uint32_t* best_in, uint32_t* best_out, uint32_t* dec,
                                 const uint32_t* values2, uint32_t target2, uint32_t floor2) {
  return dec != nullptr
             ? step_blocks<R, true>(best_in, best_out, dec, values2, target2, floor2)
             : step_blocks<R, false>(best_in, best_out, dec, values2, target2, floor2);
}

#undef TESK_AVX512

constexpr AcsKernels kAvx512Acs = {
    fixed_values_avx512,
    {step_avx512<1>, step_avx512<2>, step_avx512<3>, step_avx512<4>},
};

}  // namespace

const AcsKernels* avx512_acs() { return &kAvx512Acs; }

}  // namespace tesk_cpu

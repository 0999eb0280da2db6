// AVX2 kernels: the AVX-512 tier's 16-lane blocks as two 256-bit halves
// (lanes 0-7 and 8-15). The same arithmetic as the scalar kernels, lane by
// lane (saturating 16-bit integer operations, float32 products rounded by
// cvtps2dq under the default rounding mode, as lrint) and the same
// tournament, so every tier gives the same costs and decisions bit for bit.
#include <immintrin.h>

#include <cstring>

#include "tesk_quant.h"

namespace tesk_cpu {
namespace {

#define TESK_AVX2 __attribute__((target("avx2")))

// kGroupLane[R - 1][j] = group_lane(j, R) for R = 1..3 (R = 4 is the identity).
// Bit 3 of an entry picks the half; vpermd reads only the low three bits.
alignas(32) constexpr int32_t kGroupLane[3][16] = {
    {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15},
    {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
    {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15},
};

// The 16 >> R 32-bit costs at b repeated over 8 lanes: lane i gets entry
// i % (16 >> R), the same in both halves of a block.
template <int R>
TESK_AVX2 inline __m256i repeated_costs(const void* b) {
  if constexpr (R == 1) {
    return _mm256_load_si256(static_cast<const __m256i*>(b));
  } else if constexpr (R == 2) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(static_cast<const __m128i*>(b)));
  } else if constexpr (R == 3) {
    return _mm256_broadcastq_epi64(_mm_loadl_epi64(static_cast<const __m128i*>(b)));
  } else {
    int32_t e;
    std::memcpy(&e, b, sizeof e);
    return _mm256_set1_epi32(e);
  }
}

// Stores a block's 16 words (halves lo, hi in lane order) in group order.
template <int R>
TESK_AVX2 inline void store_group_order(void* out, __m256i lo, __m256i hi) {
  __m256i* o = static_cast<__m256i*>(out);
  if constexpr (R == 4) {
    _mm256_store_si256(o, lo);
    _mm256_store_si256(o + 1, hi);
  } else {
    for (int k = 0; k < 2; ++k) {
      const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(kGroupLane[R - 1] + 8 * k));
      const __m256 from_lo = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(lo, idx));
      const __m256 from_hi = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(hi, idx));
      const __m256 pick_hi = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));
      _mm256_store_si256(o + k, _mm256_castps_si256(_mm256_blendv_ps(from_lo, from_hi, pick_hi)));
    }
  }
}

TESK_AVX2 void fixed_values_avx2(const float* values, float scale0, float scale1, uint32_t* out) {
  const __m256 s0 = _mm256_set1_ps(scale0);
  const __m256 s1 = _mm256_set1_ps(scale1);
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  for (int s = 0; s < kStateCount; s += 8) {
    const __m256 v = _mm256_load_ps(values + s);
    const __m256i lo = _mm256_cvtps_epi32(_mm256_mul_ps(v, s0));
    const __m256i hi = _mm256_cvtps_epi32(_mm256_mul_ps(v, s1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + s),
                       _mm256_or_si256(_mm256_and_si256(lo, low), _mm256_slli_epi32(hi, 16)));
  }
}

struct Pair {
  __m256i lo, hi;
};

// Candidate x = X of the block whose values start at v and predecessor costs
// at b: predecessor cost plus metric, both tiles.
template <int R, int X>
TESK_AVX2 inline Pair step_leaf(const uint32_t* b, const uint32_t* v, __m256i tv) {
  const __m256i* w = reinterpret_cast<const __m256i*>(v + X * value_run(R));
  const __m256i d0 = _mm256_subs_epi16(tv, _mm256_load_si256(w));
  const __m256i d1 = _mm256_subs_epi16(tv, _mm256_load_si256(w + 1));
  const __m256i bb = repeated_costs<R>(b + (X << (16 - 2 * R)));
  return {_mm256_adds_epu16(bb, _mm256_mulhrs_epi16(d0, d0)),
          _mm256_adds_epu16(bb, _mm256_mulhrs_epi16(d1, d1))};
}

// The minimum over candidates X .. X + 2^L - 1, depth first so that few
// candidates are live at once (at R = 4 the 16 candidates of a level-by-level
// reduction would not fit in the registers).
template <int R, bool kDecisions, int L, int X>
TESK_AVX2 inline Pair step_tree(const uint32_t* b, const uint32_t* v,
                                  __m256i tv, uint32_t* words) {
  if constexpr (L == 0) {
    return step_leaf<R, X>(b, v, tv);
  } else {
    const Pair left = step_tree<R, kDecisions, L - 1, X>(b, v, tv, words);
    const Pair right =
        step_tree<R, kDecisions, L - 1, X + (1 << (L - 1))>(b, v, tv, words);
    const Pair least = {_mm256_min_epu16(left.lo, right.lo), _mm256_min_epu16(left.hi, right.hi)};
    if constexpr (kDecisions) {
      // No unsigned 16-bit compare: right >= left where the minimum is left;
      // the mask is its complement, packed to one bit per lane (packs
      // interleaves the 128-bit halves; the permute undoes it).
      const __m256i ge0 = _mm256_cmpeq_epi16(least.lo, left.lo);
      const __m256i ge1 = _mm256_cmpeq_epi16(least.hi, left.hi);
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(ge0, ge1), 0xD8);
      words[tournament_word(R, L, X >> L)] = ~uint32_t(_mm256_movemask_epi8(bytes));
    }
    return least;
  }
}

// Lane 2i + h of a block (16-bit) is tile h of the group of lane i: lanes
// 0-15 in the low half, 16-31 in the high half.
template <int R, bool kDecisions>
TESK_AVX2 uint32_t step_blocks(const uint32_t* best_in, uint32_t* best_out, uint32_t* dec,
                                 const uint32_t* values2, uint32_t target2, uint32_t floor2) {
  constexpr int P = 1 << R;
  const __m256i tv = _mm256_set1_epi32(int32_t(target2));
  const __m256i fl = _mm256_set1_epi32(int32_t(floor2));
  __m256i lowest = _mm256_set1_epi32(-1);
  // Pointers, not indices: the candidates' offsets are then constants of the
  // addressing modes, with no integer work beside the vector units.
  const uint32_t* b = best_in;
  uint32_t* words = dec;
  for (const uint32_t* run = values2; run != values2 + kStateCount; run += P * value_run(R)) {
    for (const uint32_t* v = run; v != run + value_run(R); v += 16) {
      const Pair c = step_tree<R, kDecisions, R, 0>(b, v, tv, words);
      const __m256i v0 = _mm256_subs_epu16(c.lo, fl);
      const __m256i v1 = _mm256_subs_epu16(c.hi, fl);
      // Every 16-bit lane keeps its tile's parity in both halves.
      lowest = _mm256_min_epu16(lowest, _mm256_min_epu16(v0, v1));
      store_group_order<R>(best_out, v0, v1);
      best_out += 16;
      b += 16 >> R;
      if constexpr (kDecisions) words += P - 1;
    }
  }
  __m128i m = _mm_min_epu16(_mm256_castsi256_si128(lowest), _mm256_extracti128_si256(lowest, 1));
  m = _mm_min_epu16(m, _mm_srli_si128(m, 8));
  m = _mm_min_epu16(m, _mm_srli_si128(m, 4));
  return uint32_t(_mm_cvtsi128_si32(m));
}

template <int R>
TESK_AVX2 uint32_t step_avx2(const uint32_t* best_in, uint32_t* best_out, uint32_t* dec,
                                    const uint32_t* values2, uint32_t target2, uint32_t floor2) {
  return dec != nullptr
             ? step_blocks<R, true>(best_in, best_out, dec, values2, target2, floor2)
             : step_blocks<R, false>(best_in, best_out, dec, values2, target2, floor2);
}

#undef TESK_AVX2

constexpr AcsKernels kAvx2Acs = {
    fixed_values_avx2,
    {step_avx2<1>, step_avx2<2>, step_avx2<3>, step_avx2<4>},
};

}  // namespace

const AcsKernels* avx2_acs() { return &kAvx2Acs; }

}  // namespace tesk_cpu

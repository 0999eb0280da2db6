// AVX-512 steps: 16 groups per iteration, in lane order. The same arithmetic
// as the scalar steps, lane by lane (exact: sub, mul, add; coarse: saturating 16-bit
// integer operations) and the same tournament, so both tiers give the same
// costs and decisions bit for bit.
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

// Candidate x of the block (lane-ordered values at v, predecessor costs at b) for each tile.
template <int R, int T, int X>
TESK_AVX512 inline void exact_leaf(const float* v, const float* const* b, const __m512* tv,
                                   __m512* out) {
  const __m512 value = _mm512_load_ps(v + (X << (16 - R)));
  for (int h = 0; h < T; ++h) {
    const __m512 bb = _mm512_castsi512_ps(repeated_costs<R>(b[h] + (X << (16 - 2 * R))));
    const __m512 d = _mm512_sub_ps(tv[h], value);
    out[h] = _mm512_add_ps(bb, _mm512_mul_ps(d, d));
  }
}

// The minimum over candidates X .. X + 2^L - 1, depth first so that few
// candidates are live at once; each comparison's mask goes to its word.
template <int R, int T, int L, int X>
TESK_AVX512 inline void exact_tree(const float* v, const float* const* b, const __m512* tv,
                                   uint16_t* const* words, __m512* out) {
  if constexpr (L == 0) {
    exact_leaf<R, T, X>(v, b, tv, out);
  } else {
    __m512 left[T], right[T];
    exact_tree<R, T, L - 1, X>(v, b, tv, words, left);
    exact_tree<R, T, L - 1, X + (1 << (L - 1))>(v, b, tv, words, right);
    constexpr int kWord = tournament_word(R, L, X >> L);
    for (int h = 0; h < T; ++h) {
      const __mmask16 m = _mm512_cmp_ps_mask(right[h], left[h], _CMP_LT_OQ);
      words[h][kWord] = uint16_t(m);
      out[h] = _mm512_mask_blend_ps(m, left[h], right[h]);
    }
  }
}

// One step of T tiles: each block of candidate values is loaded once for all.
template <int R, int T>
TESK_AVX512 void exact_step_avx512(const float* const* best_in, float* const* best_out,
                                   uint16_t* const* dec, const float* values,
                                   const float* target) {
  constexpr int P = 1 << R;
  constexpr int G = 1 << (16 - R);
  __m512 tv[T];
  const float* b[T];
  float* out[T];
  uint16_t* words[T];
  for (int h = 0; h < T; ++h) {
    tv[h] = _mm512_set1_ps(target[h]);
    b[h] = best_in[h];
    out[h] = best_out[h];
    words[h] = dec[h];
  }
  for (const float* v = values; v != values + G; v += 16) {
    __m512 c[T];
    exact_tree<R, T, R, 0>(v, b, tv, words, c);
    for (int h = 0; h < T; ++h) {
      _mm512_store_si512(out[h], group_order<R>(_mm512_castps_si512(c[h])));
      out[h] += 16;
      b[h] += 16 >> R;
      words[h] += P - 1;
    }
  }
}

template <int R>
TESK_AVX512 uint32_t coarse_step_avx512(const uint32_t* best_in, uint32_t* best_out,
                                        uint32_t* dec, const uint32_t* values2, uint32_t target2,
                                        uint32_t floor2) {
  constexpr int P = 1 << R;
  constexpr int G = 1 << (16 - R);
  const __m512i tv = _mm512_set1_epi32(int32_t(target2));
  const __m512i fl = _mm512_set1_epi32(int32_t(floor2));
  __m512i lowest = _mm512_set1_epi32(-1);
  for (int q0 = 0; q0 < G; q0 += 16) {
    __m512i c[P];
#pragma GCC unroll 16
    for (int x = 0; x < P; ++x) {
      const __m512i d = _mm512_subs_epi16(tv, _mm512_load_si512(values2 + (x << (16 - R)) + q0));
      const __m512i bb = repeated_costs<R>(best_in + (x << (16 - 2 * R)) + (q0 >> R));
      c[x] = _mm512_adds_epu16(bb, _mm512_mulhrs_epi16(d, d));
    }
    uint32_t* words = dec != nullptr ? dec + (q0 >> 4) * (P - 1) : nullptr;
    int o = 0;
#pragma GCC unroll 4
    for (int w = P; w > 1; w >>= 1) {
#pragma GCC unroll 8
      for (int j = 0; j < w / 2; ++j, ++o) {
        if (words != nullptr) words[o] = _mm512_cmplt_epu16_mask(c[2 * j + 1], c[2 * j]);
        c[j] = _mm512_min_epu16(c[2 * j], c[2 * j + 1]);
      }
    }
    const __m512i v = _mm512_subs_epu16(c[0], fl);
    lowest = _mm512_min_epu16(lowest, v);
    _mm512_store_si512(best_out + q0, group_order<R>(v));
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
TESK_AVX512 void exact_step(const float* const* best_in, float* const* best_out, uint16_t* const* dec,
                            const float* values, const float* target, int tiles) {
  if (tiles == 2) {
    exact_step_avx512<R, 2>(best_in, best_out, dec, values, target);
  } else {
    exact_step_avx512<R, 1>(best_in, best_out, dec, values, target);
  }
}

#undef TESK_AVX512

constexpr AcsKernels kAvx512Acs = {
    {exact_step<1>, exact_step<2>, exact_step<3>, exact_step<4>},
    {coarse_step_avx512<1>, coarse_step_avx512<2>, coarse_step_avx512<3>, coarse_step_avx512<4>},
};

}  // namespace

const AcsKernels* avx512_acs() { return &kAvx512Acs; }

}  // namespace tesk_cpu

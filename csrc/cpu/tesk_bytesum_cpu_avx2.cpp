// AVX2 tier of the bytesum code: eight lanes per vector, so a group of
// sixteen rows runs as two halves of eight rows, each lane one row. States
// are cut out of dword j of the eight rows' streams with the same immediate
// shift in every lane, hashed with a 32-bit multiply-add, their bytes summed
// with vpmaddubsw + vpmaddwd and accumulated with fused multiply-adds in the
// order of tesk_bytesum_layout.h, so the products equal the 512-bit tiers'
// bit for bit. Compiled for avx2, fma and f16c (the tier test).
#include <immintrin.h>

#include <utility>

#include "tesk_bytesum_layout.h"
#include "tesk_trellis_cpu.h"

#define TESK_AVX2 __attribute__((target("avx2,fma,f16c")))
#define TESK_AVX2_INLINE __attribute__((target("avx2,fma,f16c"), always_inline)) inline

namespace tesk_cpu {
namespace {

constexpr int kRound = 32;  // steps per round: R dwords of each stream
constexpr int kLanes = 8;

// As the 512-bit tiers' Round, for the rows 8h .. 8h+7 of a block.
template <int R>
struct Round {
  __m256i d[R + 1];
  __m256i mid[R];

  TESK_AVX2_INLINE Round(const uint16_t* block, int h, int u) {
    for (int q = 0; q <= R; ++q) {
      d[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
          block + 2 * (16 * ((R * u + q) % (8 * R)) + kLanes * h)));
    }
    for (int q = 0; q < R; ++q) {
      mid[q] = _mm256_or_si256(_mm256_slli_epi32(d[q], 16), _mm256_srli_epi32(d[q + 1], 16));
    }
  }

  template <int T>
  TESK_AVX2_INLINE __m256i state() const {
    constexpr int b = R * T;
    constexpr int q = b / 32;
    constexpr int o = b % 32;
    constexpr int sh = o <= 16 ? 16 - o : 32 - o;
    const __m256i src = o <= 16 ? d[q] : mid[q];
    if constexpr (sh == 0) {
      return _mm256_and_si256(src, _mm256_set1_epi32(0xFFFF));
    } else if constexpr (sh % 8 == 0) {
      // A whole-byte window: one shuffle, off the ports the multiply uses.
      constexpr char lo = sh / 8, hi = sh / 8 + 1, z = char(0x80);
      return _mm256_shuffle_epi8(src, _mm256_setr_epi8(lo, hi, z, z, lo + 4, hi + 4, z, z, lo + 8,
                                                       hi + 8, z, z, lo + 12, hi + 12, z, z, lo,
                                                       hi, z, z, lo + 4, hi + 4, z, z, lo + 8,
                                                       hi + 8, z, z, lo + 12, hi + 12, z, z));
    } else {
      return _mm256_and_si256(_mm256_srli_epi32(src, sh), _mm256_set1_epi32(0xFFFF));
    }
  }
};

TESK_AVX2_INLINE __m256 value8(__m256i s) {
  const __m256i x = _mm256_add_epi32(_mm256_mullo_epi32(s, _mm256_set1_epi32(int(kBytesumMul))),
                                     _mm256_set1_epi32(int(kBytesumAdd)));
  const __m256i pairs = _mm256_maddubs_epi16(x, _mm256_set1_epi8(1));
  // The byte sum added to the bits of 2^23 is the float 2^23 + sum; one
  // exact subtraction leaves value(s), on a port the multiplies do not use.
  const __m256i f = _mm256_add_epi32(_mm256_madd_epi16(pairs, _mm256_set1_epi16(1)),
                                     _mm256_set1_epi32(0x4B000000));
  return _mm256_sub_ps(_mm256_castsi256_ps(f), _mm256_set1_ps(8388608.0f + kBytesumOffset));
}

// B = 1, both halves of a group in flight: acc[2h + (T & 1)] += w_T * x[T]
// for half h over the 32 steps of a round, each broadcast of x serving both.
template <int R, int... T>
TESK_AVX2_INLINE void matvec_round(const Round<R>& r0, const Round<R>& r1, const float* xs,
                                   __m256* acc, std::integer_sequence<int, T...>) {
  ((acc[T & 1] = _mm256_fmadd_ps(value8(r0.template state<T>()), _mm256_set1_ps(xs[T]),
                                 acc[T & 1]),
    acc[2 + (T & 1)] = _mm256_fmadd_ps(value8(r1.template state<T>()), _mm256_set1_ps(xs[T]),
                                       acc[2 + (T & 1)])),
   ...);
}

template <int R, int... T>
TESK_AVX2_INLINE void decode_round(const Round<R>& rd, float* w, std::integer_sequence<int, T...>) {
  (_mm256_store_ps(w + kLanes * T, value8(rd.template state<T>())), ...);
}

TESK_AVX2_INLINE void store_rows(float* y, __m256 a0, __m256 a1, float wscale, bool accum) {
  __m256 v = _mm256_mul_ps(_mm256_add_ps(a0, a1), _mm256_set1_ps(wscale));
  if (accum) v = _mm256_add_ps(_mm256_loadu_ps(y), v);
  _mm256_storeu_ps(y, v);
}

template <int R>
TESK_AVX2 void matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t k,
                           float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const int64_t segs = k / kBytesumSegment;
  for (int64_t g = 2 * blk_begin; g < 2 * blk_end; ++g) {
    __m256 acc[4] = {};
    for (int64_t c = 0; c < segs; ++c) {
      const uint16_t* block = bytesum_block(packed, g, c, k, R);
      for (int u = 0; u < kBytesumSegment / kRound; ++u) {
        bytesum_prefetch_round(block, u, R);
        matvec_round<R>(Round<R>(block, 0, u), Round<R>(block, 1, u),
                        x + kBytesumSegment * c + kRound * u, acc,
                        std::make_integer_sequence<int, kRound>{});
      }
    }
    for (int h = 0; h < 2; ++h) {
      store_rows(y + kBytesumRows * g + kLanes * h, acc[2 * h], acc[2 * h + 1], wscale, accum);
    }
  }
}

// acc[b][h][t & 1] += w[t] * x[b][t] over a round for NB batch rows of half
// h, w its weights, the accumulators in registers, x[b] pointing at the
// round's columns of batch row b (fixed offsets from a register per row, no
// index arithmetic).
template <int NB>
TESK_AVX2_INLINE void half_round(const float* w, const float* const* x, __m256 (*acc)[2][2],
                                 int h) {
  __m256 a[NB][2];
  for (int b = 0; b < NB; ++b) a[b][0] = acc[b][h][0], a[b][1] = acc[b][h][1];
  for (int t = 0; t < kRound; t += 2) {
    const __m256 w0 = _mm256_load_ps(w + kLanes * t);
    const __m256 w1 = _mm256_load_ps(w + kLanes * t + kLanes);
    for (int b = 0; b < NB; ++b) {
      a[b][0] = _mm256_fmadd_ps(w0, _mm256_set1_ps(x[b][t]), a[b][0]);
      a[b][1] = _mm256_fmadd_ps(w1, _mm256_set1_ps(x[b][t + 1]), a[b][1]);
    }
  }
  for (int b = 0; b < NB; ++b) acc[b][h][0] = a[b][0], acc[b][h][1] = a[b][1];
}

// The same for both halves, w_h
// the round's weights of half h, the accumulators in registers, x[b]
// as in half_round. Each broadcast of x serves both halves: one load per
// two multiply-adds, where one per multiply-add holds the loads as busy as
// the multiply-adds.
template <int NB>
TESK_AVX2_INLINE void batch_round(const float (*w)[kRound * kLanes], const float* const* x,
                                  __m256 (*acc)[2][2]) {
  __m256 a[NB][2][2];
  for (int b = 0; b < NB; ++b) {
    for (int h = 0; h < 2; ++h) a[b][h][0] = acc[b][h][0], a[b][h][1] = acc[b][h][1];
  }
  for (int t = 0; t < kRound; t += 2) {
    for (int q = 0; q < 2; ++q) {
      const __m256 w0 = _mm256_load_ps(w[0] + kLanes * (t + q));
      const __m256 w1 = _mm256_load_ps(w[1] + kLanes * (t + q));
      for (int b = 0; b < NB; ++b) {
        const __m256 xb = _mm256_set1_ps(x[b][t + q]);
        a[b][0][q] = _mm256_fmadd_ps(w0, xb, a[b][0][q]);
        a[b][1][q] = _mm256_fmadd_ps(w1, xb, a[b][1][q]);
      }
    }
  }
  for (int b = 0; b < NB; ++b) {
    for (int h = 0; h < 2; ++h) acc[b][h][0] = a[b][h][0], acc[b][h][1] = a[b][h][1];
  }
}

// Three batch rows at a time: twelve accumulators and the operands fit the
// sixteen registers.
TESK_AVX2_INLINE void batch_rounds(const float (*w)[kRound * kLanes], const float* const* x,
                                   int64_t B, __m256 (*acc)[2][2]) {
  for (int64_t b = 0; b < B; b += 3) {
    switch (B - b) {
      case 1: batch_round<1>(w, x + b, acc + b); break;
      case 2: batch_round<2>(w, x + b, acc + b); break;
      default: batch_round<3>(w, x + b, acc + b); break;
    }
  }
}

// Four rows at a time, one half after the other.
TESK_AVX2_INLINE void half_rounds(const float* w, const float* const* x, int64_t B,
                                  __m256 (*acc)[2][2], int h) {
  for (int64_t b = 0; b < B; b += 4) {
    switch (B - b) {
      case 1: half_round<1>(w, x + b, acc + b, h); break;
      case 2: half_round<2>(w, x + b, acc + b, h); break;
      case 3: half_round<3>(w, x + b, acc + b, h); break;
      default: half_round<4>(w, x + b, acc + b, h); break;
    }
  }
}

// Up to kHalvesMax rows each half's round is decoded right before its
// multiply-adds, which measures faster; above, both halves' rounds are
// decoded first and each broadcast serves both. Two functions: in one, the
// compiler keeps the larger batches' accumulators worse.
constexpr int64_t kHalvesMax = 4;

template <int R, bool kHalves>
TESK_AVX2 void matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                           int64_t k, float wscale, bool accum, int64_t blk_begin,
                           int64_t blk_end) {
  const int64_t segs = k / kBytesumSegment;
  alignas(32) float w[2][kRound * kLanes];
  for (int64_t g = 2 * blk_begin; g < 2 * blk_end; ++g) {
    __m256 acc[kBytesumBatchMax][2][2];
    for (int64_t b = 0; b < B; ++b) {
      for (int h = 0; h < 2; ++h) acc[b][h][0] = acc[b][h][1] = _mm256_setzero_ps();
    }
    const float* xr[kBytesumBatchMax];
    for (int64_t b = 0; b < B; ++b) xr[b] = x + b * k;
    for (int64_t c = 0; c < segs; ++c) {
      const uint16_t* block = bytesum_block(packed, g, c, k, R);
      for (int u = 0; u < kBytesumSegment / kRound; ++u) {
        bytesum_prefetch_round(block, u, R);
        for (int h = 0; h < 2; ++h) {
          decode_round<R>(Round<R>(block, h, u), w[h], std::make_integer_sequence<int, kRound>{});
          if constexpr (kHalves) half_rounds(w[h], xr, B, acc, h);
        }
        if constexpr (!kHalves) batch_rounds(w, xr, B, acc);
        for (int64_t b = 0; b < B; ++b) xr[b] += kRound;
      }
    }
    for (int64_t b = 0; b < B; ++b) {
      for (int h = 0; h < 2; ++h) {
        store_rows(y + b * m + kBytesumRows * g + kLanes * h, acc[b][h][0], acc[b][h][1], wscale,
                   accum);
      }
    }
  }
}

template <int R, int... T>
TESK_AVX2_INLINE void f32t_round(const Round<R>& rd, float* wt, int64_t ld, __m256 scale,
                                 bool accum, std::integer_sequence<int, T...>) {
  ((accum ? _mm256_storeu_ps(wt + T * ld,
                             _mm256_add_ps(_mm256_loadu_ps(wt + T * ld),
                                           _mm256_mul_ps(scale, value8(rd.template state<T>()))))
          : _mm256_storeu_ps(wt + T * ld, _mm256_mul_ps(scale, value8(rd.template state<T>())))),
   ...);
}

template <int R>
TESK_AVX2 void decompress_f32t_impl(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                    int64_t k, int64_t c_begin, int64_t c_end, float scale,
                                    bool accum) {
  const __m256 sc = _mm256_set1_ps(scale);
  for (int64_t g = 0; g < m / kBytesumRows; ++g) {
    for (int64_t col = c_begin; col < c_end; col += kRound) {
      const uint16_t* block = bytesum_block(packed, g, col / kBytesumSegment, k, R);
      const int u = int(col % kBytesumSegment) / kRound;
      for (int h = 0; h < 2; ++h) {
        f32t_round<R>(Round<R>(block, h, u),
                      Wt + (col - c_begin) * ld + kBytesumRows * g + kLanes * h, ld, sc, accum,
                      std::make_integer_sequence<int, kRound>{});
      }
    }
  }
}

// fp16 rows: a round's 32 x 8 weights, transposed through a small buffer.
template <int R>
TESK_AVX2 void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  alignas(32) float w[kRound * kLanes];
  const __m256i idx = _mm256_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56);
  for (int64_t g = 0; g < m / kBytesumRows; ++g) {
    for (int64_t col = 0; col < k; col += kRound) {
      const uint16_t* block = bytesum_block(packed, g, col / kBytesumSegment, k, R);
      for (int h = 0; h < 2; ++h) {
        decode_round<R>(Round<R>(block, h, int(col % kBytesumSegment) / kRound), w,
                        std::make_integer_sequence<int, kRound>{});
        for (int i = 0; i < kLanes; ++i) {
          uint16_t* out = W + (kBytesumRows * g + kLanes * h + i) * k + col;
          for (int q = 0; q < kRound / 8; ++q) {
            // Lane i of step t is w[8 t + i].
            const __m256 row = _mm256_i32gather_ps(
                w, _mm256_add_epi32(idx, _mm256_set1_epi32(64 * q + i)), 4);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * q),
                             _mm256_cvtps_ph(row, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
          }
        }
      }
    }
  }
}

#define TESK_BS_BY_R(call) \
  switch (R) {             \
    case 1: call(1); break; \
    case 2: call(2); break; \
    case 3: call(3); break; \
    default: call(4); break; \
  }

TESK_AVX2 void decompress_avx2(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
#define TESK_BS_CALL(r) decompress_impl<r>(packed, W, m, k)
  TESK_BS_BY_R(TESK_BS_CALL)
#undef TESK_BS_CALL
}

TESK_AVX2 void matvec_avx2(const uint16_t* packed, const float* x, float* y,
                           [[maybe_unused]] int64_t m, int64_t k, int R, float wscale, bool accum,
                           int64_t blk_begin, int64_t blk_end) {
  const DefaultFpEnv fp_env;
#define TESK_BS_CALL(r) matvec_impl<r>(packed, x, y, k, wscale, accum, blk_begin, blk_end)
  TESK_BS_BY_R(TESK_BS_CALL)
#undef TESK_BS_CALL
}

TESK_AVX2 void matmul_avx2(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                           int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                           int64_t blk_end) {
  const DefaultFpEnv fp_env;
#define TESK_BS_CALL(r)                                                                  \
  (B <= kHalvesMax ? matmul_impl<r, true> : matmul_impl<r, false>)(packed, x, y, B, m, k, \
                                                                    wscale, accum, blk_begin, \
                                                                    blk_end)
  TESK_BS_BY_R(TESK_BS_CALL)
#undef TESK_BS_CALL
}

TESK_AVX2 void decompress_f32t_avx2(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                    int64_t k, int64_t c_begin, int64_t c_end, int R, float scale,
                                    bool accum) {
  const DefaultFpEnv fp_env;
#define TESK_BS_CALL(r) decompress_f32t_impl<r>(packed, Wt, ld, m, k, c_begin, c_end, scale, accum)
  TESK_BS_BY_R(TESK_BS_CALL)
#undef TESK_BS_CALL
}

#undef TESK_BS_BY_R

constexpr Kernels kAvx2Bytesum = {decompress_avx2, matvec_avx2, matmul_avx2, decompress_f32t_avx2,
                                  32, kBytesumSegment, kBytesumBatchMax};

}  // namespace

// Baseline code: the dispatch layer calls it before it tests the CPU.
const Kernels* avx2_bytesum_kernels() { return &kAvx2Bytesum; }

}  // namespace tesk_cpu

// The fp32 GEMM of the large-batch products: the decoded weights are laid
// out by the decoder as the kernel reads them (stripes of 32 outputs,
// k-major), so nothing is packed; the activations are read as they are.
// Each output is one chain of fused multiply-adds over its inputs in order
// (from the bias, zero, or the value already in y), so a result depends
// neither on how the rows, stripes or depth are split between calls nor on
// the vector width: the AVX2 and the AVX-512 kernels give the same bits.
//
// AVX2 blocking: a 6-row by 16-column register tile (12 accumulators, two
// weight vectors, one broadcast); the whole depth of a call in one pass where
// it fits (the accumulators never go back to memory), the activation rows in
// row chunks that stay in L2 while every stripe passes over them.
//
// AVX-512 blocking: a tile of up to 14 rows by a whole stripe (28
// accumulators, two weight vectors, the activations broadcast from memory),
// the rows cut into tiles of nearly equal height (9 rows are one tile, 16
// two of 8: a short last tile would leave the FMA units waiting on too few
// accumulators); the depth in slices of kZmmDepth, each tile of activations
// passing over every stripe's slice (both in L2) before the next tile.
#include "tesk_sgemm_cpu.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "tesk_trellis_cpu.h"

#define TESK_SGEMM_AVX2 __attribute__((target("avx2,fma")))
#define TESK_SGEMM_AVX512 __attribute__((target("avx512f")))
#define TESK_SGEMM_BF16 __attribute__((target("avx512f,avx512bw,avx512bf16")))

namespace tesk_cpu {
namespace {

// The deepest pass: beyond it the row chunk would leave L2 at 6 rows.
constexpr int64_t kMaxDepth = 2048;
// Bytes of activation rows a chunk holds in L2.
constexpr int64_t kChunkBytes = 128 << 10;
constexpr int64_t kTileRows = 6;

enum class Start { kZero, kBias, kAccumulate };

// Where a pass over the inputs from k0 starts its outputs: a later pass
// continues the sums in y.
inline Start start_of(int64_t k0, bool accumulate, const float* bias) {
  return k0 > 0 || accumulate ? Start::kAccumulate
         : bias != nullptr    ? Start::kBias
                              : Start::kZero;
}

// One row of a tile: its two accumulators (named, not an array: GCC keeps
// an array of vectors in memory across the loop).
struct TileRow {
  __m256 lo, hi;
};

TESK_SGEMM_AVX2 inline TileRow start_row(Start start, const float* c, const float* bias) {
  switch (start) {
    case Start::kZero:
      return {_mm256_setzero_ps(), _mm256_setzero_ps()};
    case Start::kBias:
      return {_mm256_loadu_ps(bias), _mm256_loadu_ps(bias + 8)};
    default:
      return {_mm256_loadu_ps(c), _mm256_loadu_ps(c + 8)};
  }
}

TESK_SGEMM_AVX2 inline void fma_row(TileRow& acc, const float* a, __m256 b0, __m256 b1) {
  const __m256 av = _mm256_broadcast_ss(a);
  acc.lo = _mm256_fmadd_ps(av, b0, acc.lo);
  acc.hi = _mm256_fmadd_ps(av, b1, acc.hi);
}

TESK_SGEMM_AVX2 inline void store_row(const TileRow& acc, float* c) {
  _mm256_storeu_ps(c, acc.lo);
  _mm256_storeu_ps(c + 8, acc.hi);
}

// c[i][0, 16) over MR rows = start + sum over kk of a[i][kk] * b[kk][0, 16),
// b advancing 32 floats a step (one half of a stripe).
template <int MR>
TESK_SGEMM_AVX2 inline void tile16(int64_t kc, const float* a, int64_t lda, const float* b,
                                   float* c, int64_t ldc, Start start, const float* bias) {
  TileRow r0 = start_row(start, c, bias), r1 = r0, r2 = r0, r3 = r0, r4 = r0, r5 = r0;
  if (MR > 1) r1 = start_row(start, c + ldc, bias);
  if (MR > 2) r2 = start_row(start, c + 2 * ldc, bias);
  if (MR > 3) r3 = start_row(start, c + 3 * ldc, bias);
  if (MR > 4) r4 = start_row(start, c + 4 * ldc, bias);
  if (MR > 5) r5 = start_row(start, c + 5 * ldc, bias);
  const float* a3 = a + 3 * lda;
#pragma GCC unroll 2
  for (int64_t kk = 0; kk < kc; ++kk) {
    const __m256 b0 = _mm256_load_ps(b + 32 * kk);
    const __m256 b1 = _mm256_load_ps(b + 32 * kk + 8);
    fma_row(r0, a + kk, b0, b1);
    if (MR > 1) fma_row(r1, a + lda + kk, b0, b1);
    if (MR > 2) fma_row(r2, a + 2 * lda + kk, b0, b1);
    if (MR > 3) fma_row(r3, a3 + kk, b0, b1);
    if (MR > 4) fma_row(r4, a3 + lda + kk, b0, b1);
    if (MR > 5) fma_row(r5, a3 + 2 * lda + kk, b0, b1);
  }
  store_row(r0, c);
  if (MR > 1) store_row(r1, c + ldc);
  if (MR > 2) store_row(r2, c + 2 * ldc);
  if (MR > 3) store_row(r3, c + 3 * ldc);
  if (MR > 4) store_row(r4, c + 4 * ldc);
  if (MR > 5) store_row(r5, c + 5 * ldc);
}

template <int MR>
TESK_SGEMM_AVX2 void tile32(int64_t kc, const float* a, int64_t lda, const float* b, float* c,
                            int64_t ldc, Start start, const float* bias) {
  tile16<MR>(kc, a, lda, b, c, ldc, start, bias);
  tile16<MR>(kc, a, lda, b + 16, c + 16, ldc, start, bias != nullptr ? bias + 16 : nullptr);
}

using TileFn = void (*)(int64_t, const float*, int64_t, const float*, float*, int64_t, Start,
                        const float*);
constexpr TileFn kTiles[kTileRows + 1] = {nullptr,   tile32<1>, tile32<2>, tile32<3>,
                                          tile32<4>, tile32<5>, tile32<6>};

// Rows of the AVX-512 tile and the depth of one pass over the stripes: each
// output goes back to y once a pass, and a tile's slice of activations (56
// KiB, in L2) meets every stripe's slice before the next tile. Shallower
// passes measured slower: the rows of y then cross L2 more often than x.
constexpr int kZmmRows = 14;
constexpr int64_t kZmmDepth = 1024;

// c[i][0, 32) over MR rows = start + sum over kk of a[i][kk] * b[kk][0, 32),
// b a stripe (32 floats a step). The accumulators are an array that the
// fully unrolled loops index with constants only, so they live in
// registers. Given next (the next_rows rows of the following tile, ldn
// floats apart), its slice is prefetched into L2, a line a step, so that
// the following tile does not wait on L3.
template <int MR>
TESK_SGEMM_AVX512 void ztile(int64_t kc, const float* a, int64_t lda, const float* b, float* c,
                             int64_t ldc, Start start, const float* bias, const float* next,
                             int64_t next_rows, int64_t ldn) {
  __m512 acc[2 * MR];
#pragma GCC unroll 14
  for (int i = 0; i < MR; ++i) {
    switch (start) {
      case Start::kZero:
        acc[2 * i] = acc[2 * i + 1] = _mm512_setzero_ps();
        break;
      case Start::kBias:
        acc[2 * i] = _mm512_loadu_ps(bias);
        acc[2 * i + 1] = _mm512_loadu_ps(bias + 16);
        break;
      default:
        acc[2 * i] = _mm512_loadu_ps(c + i * ldc);
        acc[2 * i + 1] = _mm512_loadu_ps(c + i * ldc + 16);
    }
  }
  const float* bases[5] = {a, a + 3 * lda, a + 6 * lda, a + 9 * lda, a + 12 * lda};
  const int64_t stride = lda * int64_t(sizeof(float));
  // The next tile's slice, one line a step: line `line` of row `row`.
  const int64_t lines = (kc + 15) / 16;
  int64_t row = next != nullptr ? 0 : next_rows, line = 0;
  for (int64_t kk = 0; kk < kc; ++kk) {
    if (row < next_rows) {
      _mm_prefetch(reinterpret_cast<const char*>(next + row * ldn + 16 * line), _MM_HINT_T1);
      if (++line == lines) {
        line = 0;
        ++row;
      }
    }
    // The stripe 16 steps ahead: with few rows a step, the L1 prefetcher
    // alone falls behind.
    _mm_prefetch(reinterpret_cast<const char*>(b + 32 * (kk + 16)), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 32 * (kk + 16) + 16), _MM_HINT_T0);
    const __m512 b0 = _mm512_loadu_ps(b + 32 * kk);
    const __m512 b1 = _mm512_loadu_ps(b + 32 * kk + 16);
#pragma GCC unroll 14
    for (int i = 0; i < MR; ++i) {
      // Rows from five bases, three apart, each plus 0, 1 or 2 row strides:
      // addresses the CPU forms from a base and a scaled index register,
      // where 14 separate row pointers would not fit the registers.
      const float* base = bases[i / 3] + kk;
      const __m512 av = _mm512_set1_ps(*reinterpret_cast<const float*>(
          reinterpret_cast<const char*>(base) + (i % 3) * stride));
      acc[2 * i] = _mm512_fmadd_ps(av, b0, acc[2 * i]);
      acc[2 * i + 1] = _mm512_fmadd_ps(av, b1, acc[2 * i + 1]);
    }
  }
#pragma GCC unroll 14
  for (int i = 0; i < MR; ++i) {
    _mm512_storeu_ps(c + i * ldc, acc[2 * i]);
    _mm512_storeu_ps(c + i * ldc + 16, acc[2 * i + 1]);
  }
}

using ZmmTileFn = void (*)(int64_t, const float*, int64_t, const float*, float*, int64_t, Start,
                           const float*, const float*, int64_t, int64_t);
constexpr ZmmTileFn kZmmTiles[kZmmRows + 1] = {
    nullptr,  ztile<1>, ztile<2>,  ztile<3>,  ztile<4>,  ztile<5>,  ztile<6>, ztile<7>,
    ztile<8>, ztile<9>, ztile<10>, ztile<11>, ztile<12>, ztile<13>, ztile<14>};

TESK_SGEMM_AVX512 void stripe_gemm_zmm(int64_t rows, int64_t stripes, int64_t depth,
                                       const float* x, int64_t ldx, const float* w, int64_t ldw,
                                       float* y, int64_t ldy, const float* bias, bool accumulate) {
  const int64_t tiles = (rows + kZmmRows - 1) / kZmmRows;
  for (int64_t k0 = 0; k0 < depth; k0 += kZmmDepth) {
    const int64_t kw = std::min(kZmmDepth, depth - k0);
    const Start start = start_of(k0, accumulate, bias);
    for (int64_t t = 0; t < tiles; ++t) {
      const int64_t r0 = t * rows / tiles;
      const int64_t r1 = (t + 1) * rows / tiles;
      const float* next = t + 1 < tiles ? x + r1 * ldx + k0 : nullptr;
      const int64_t next_rows = (t + 2) * rows / tiles - r1;
      for (int64_t s = 0; s < stripes; ++s) {
        // The first stripe's pass prefetches the next tile's activations.
        kZmmTiles[r1 - r0](kw, x + r0 * ldx + k0, ldx, w + s * ldw + 32 * k0,
                           y + r0 * ldy + 32 * s, ldy, start,
                           bias != nullptr ? bias + 32 * s : nullptr, s == 0 ? next : nullptr,
                           next_rows, ldx);
      }
    }
  }
  _mm256_zeroupper();
}

TESK_SGEMM_AVX2 void stripe_gemm_ymm(int64_t rows, int64_t stripes, int64_t depth,
                                     const float* x, int64_t ldx, const float* w, int64_t ldw,
                                     float* y, int64_t ldy, const float* bias, bool accumulate) {
  const int64_t passes = (depth + kMaxDepth - 1) / kMaxDepth;
  const int64_t kc = (depth + passes - 1) / passes;
  for (int64_t k0 = 0; k0 < depth; k0 += kc) {
    const int64_t kw = std::min(kc, depth - k0);
    const Start start = start_of(k0, accumulate, bias);
    const int64_t chunk =
        std::max<int64_t>(kTileRows, kChunkBytes / (kw * 4) / kTileRows * kTileRows);
    for (int64_t r0 = 0; r0 < rows; r0 += chunk) {
      const int64_t r1 = std::min(rows, r0 + chunk);
      for (int64_t s = 0; s < stripes; ++s) {
        const float* b = w + s * ldw + 32 * k0;
        const float* bs = bias != nullptr ? bias + 32 * s : nullptr;
        for (int64_t r = r0; r < r1; r += kTileRows) {
          kTiles[std::min(kTileRows, r1 - r)](kw, x + r * ldx + k0, ldx, b, y + r * ldy + 32 * s,
                                              ldy, start, bs);
        }
      }
    }
  }
  _mm256_zeroupper();
}

// Rows of the bf16 tile (as the fp32 one: 28 accumulators) and the pairs
// of inputs of one pass (2048 inputs: a tile's slice of bf16 activations
// is 56 KiB, as the fp32 kernel's).
constexpr int kBf16Rows = 14;
constexpr int64_t kBf16Pairs = 1024;

// c[i][0, 32) over MR rows = (accumulate ? c : 0) + the pairs' products,
// pair by pair: a the bf16 rows (lda apart, pairs of inputs read as one
// 32-bit word), b a bf16 stripe (64 values a pair).
template <int MR>
TESK_SGEMM_BF16 void btile(int64_t pairs, const uint16_t* a, int64_t lda, const uint16_t* b,
                           float* c, int64_t ldc, bool accumulate) {
  __m512 acc[2 * MR];
#pragma GCC unroll 14
  for (int i = 0; i < MR; ++i) {
    acc[2 * i] = accumulate ? _mm512_loadu_ps(c + i * ldc) : _mm512_setzero_ps();
    acc[2 * i + 1] = accumulate ? _mm512_loadu_ps(c + i * ldc + 16) : _mm512_setzero_ps();
  }
  const uint16_t* bases[5] = {a, a + 3 * lda, a + 6 * lda, a + 9 * lda, a + 12 * lda};
  const int64_t stride = lda * int64_t(sizeof(uint16_t));
  for (int64_t p = 0; p < pairs; ++p) {
    _mm_prefetch(reinterpret_cast<const char*>(b + 64 * (p + 8)), _MM_HINT_T0);
    const __m512bh b0 = (__m512bh)_mm512_loadu_si512(b + 64 * p);
    const __m512bh b1 = (__m512bh)_mm512_loadu_si512(b + 64 * p + 32);
#pragma GCC unroll 14
    for (int i = 0; i < MR; ++i) {
      // Rows from five bases, as in ztile.
      const uint16_t* base = bases[i / 3] + 2 * p;
      int32_t word;
      std::memcpy(&word, reinterpret_cast<const char*>(base) + (i % 3) * stride, sizeof word);
      const __m512bh av = (__m512bh)_mm512_set1_epi32(word);
      acc[2 * i] = _mm512_dpbf16_ps(acc[2 * i], av, b0);
      acc[2 * i + 1] = _mm512_dpbf16_ps(acc[2 * i + 1], av, b1);
    }
  }
#pragma GCC unroll 14
  for (int i = 0; i < MR; ++i) {
    _mm512_storeu_ps(c + i * ldc, acc[2 * i]);
    _mm512_storeu_ps(c + i * ldc + 16, acc[2 * i + 1]);
  }
}

using Bf16TileFn = void (*)(int64_t, const uint16_t*, int64_t, const uint16_t*, float*, int64_t,
                            bool);
constexpr Bf16TileFn kBf16Tiles[kBf16Rows + 1] = {
    nullptr,  btile<1>, btile<2>,  btile<3>,  btile<4>,  btile<5>,  btile<6>, btile<7>,
    btile<8>, btile<9>, btile<10>, btile<11>, btile<12>, btile<13>, btile<14>};

TESK_SGEMM_BF16 void bf16_stripe_gemm_zmm(int64_t rows, int64_t stripes, int64_t depth,
                                          const uint16_t* x, int64_t ldx, const uint16_t* w,
                                          int64_t ldw, float* y, int64_t ldy, bool accumulate) {
  const int64_t tiles = (rows + kBf16Rows - 1) / kBf16Rows;
  for (int64_t p0 = 0; p0 < depth / 2; p0 += kBf16Pairs) {
    const int64_t pw = std::min(kBf16Pairs, depth / 2 - p0);
    const bool acc = accumulate || p0 > 0;
    for (int64_t t = 0; t < tiles; ++t) {
      const int64_t r0 = t * rows / tiles;
      const int64_t r1 = (t + 1) * rows / tiles;
      for (int64_t s = 0; s < stripes; ++s) {
        kBf16Tiles[r1 - r0](pw, x + r0 * ldx + 2 * p0, ldx, w + s * ldw + 64 * p0,
                            y + r0 * ldy + 32 * s, ldy, acc);
      }
    }
  }
  _mm256_zeroupper();
}

inline uint16_t bf16_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FC0;
  return uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

TESK_SGEMM_AVX512 void round_to_bf16_zmm(const float* src, int64_t rows, int64_t cols,
                                         uint16_t* dst, int64_t ldd) {
  const __m512i bias = _mm512_set1_epi32(0x7FFF);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i nan = _mm512_set1_epi32(0x7FC0);
  for (int64_t r = 0; r < rows; ++r, src += cols, dst += ldd) {
    int64_t i = 0;
    for (; i + 16 <= cols; i += 16) {
      const __m512 v = _mm512_loadu_ps(src + i);
      const __m512i u = _mm512_castps_si512(v);
      // The zero-masking forms (all lanes kept): GCC's unmasked ones start
      // from an undefined vector, which -Wextra reports.
      const __m512i lsb = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, u, 16), one);
      __m512i b = _mm512_maskz_srli_epi32(0xFFFF, _mm512_add_epi32(_mm512_add_epi32(u, bias), lsb), 16);
      b = _mm512_mask_blend_epi32(_mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), b, nan);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm512_maskz_cvtepi32_epi16(0xFFFF, b));
    }
    for (; i < cols; ++i) dst[i] = bf16_bits(src[i]);
  }
  _mm256_zeroupper();
}

TESK_SGEMM_BF16 void pack_bf16_pairs_zmm(const float* stripe, int64_t width, uint16_t* dst) {
  // The CPU's conversion puts the 16 values of column c in the low half and
  // those of column c + 1 in the high half; the permute interleaves them.
  static constexpr uint16_t kPairs[32] = {0, 16, 1, 17, 2,  18, 3,  19, 4,  20, 5,
                                          21, 6, 22, 7, 23, 8,  24, 9,  25, 10, 26,
                                          11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  const __m512i pairs = _mm512_loadu_si512(kPairs);
  for (int64_t c = 0; c < width; c += 2, stripe += 64, dst += 64) {
    for (int h = 0; h < 2; ++h) {
      const __m512bh both = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(stripe + 32 + 16 * h),
                                                _mm512_loadu_ps(stripe + 16 * h));
      _mm512_storeu_si512(dst + 32 * h, _mm512_permutexvar_epi16(pairs, (__m512i)both));
    }
  }
  _mm256_zeroupper();
}

}  // namespace

void round_to_bf16(const float* src, int64_t rows, int64_t cols, uint16_t* dst, int64_t ldd) {
  static const bool zmm = __builtin_cpu_supports("avx512f");
  if (zmm) {
    round_to_bf16_zmm(src, rows, cols, dst, ldd);
    return;
  }
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t i = 0; i < cols; ++i) dst[r * ldd + i] = bf16_bits(src[r * cols + i]);
  }
}

bool bf16_stripe_gemm_supported() {
  static const bool ok = __builtin_cpu_supports("avx512bf16") && __builtin_cpu_supports("avx512bw");
  return ok;
}

void bf16_stripe_gemm(int64_t rows, int64_t stripes, int64_t depth, const uint16_t* x,
                      int64_t ldx, const uint16_t* w, int64_t ldw, float* y, int64_t ldy,
                      bool accumulate) {
  bf16_stripe_gemm_zmm(rows, stripes, depth, x, ldx, w, ldw, y, ldy, accumulate);
}

void pack_bf16_pairs(const float* stripe, int64_t width, uint16_t* dst) {
  pack_bf16_pairs_zmm(stripe, width, dst);
}

bool stripe_gemm_supported() {
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
}

void stripe_gemm(int64_t rows, int64_t stripes, int64_t depth, const float* x, int64_t ldx,
                 const float* w, int64_t ldw, float* y, int64_t ldy, const float* bias,
                 bool accumulate) {
  // The 512-bit tiers (whose CPUs have AVX-512 F) take the 512-bit kernel.
  const auto gemm = active_tier() >= TIER_AVX512 ? stripe_gemm_zmm : stripe_gemm_ymm;
  gemm(rows, stripes, depth, x, ldx, w, ldw, y, ldy, bias, accumulate);
}

}  // namespace tesk_cpu

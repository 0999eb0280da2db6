// Normalised fast Walsh-Hadamard transform and its block-diagonal form over
// the rows of a matrix, with an optional elementwise factor before (pre) and
// after (post) the transform. A block description (meta) is int32
// (nblocks, 4): {offset, bs, log_bs, pad} per block; only offset and bs are
// read.
//
// Every tier performs the same fp32 operations on every element, so all
// tiers give bit-identical results: x * pre, the butterfly stages of
// distance 1, 2, 4, ... (a + b, a - b), then x / s with s the fp32 nearest
// sqrt(bs) (a division, so the quotient is correctly rounded; for a power-
// of-two s, the equal product x * (1/s)), then x * post.
//
// The vector tiers load each vector once per pass: each pass does up to three
// stages across vectors in registers, the first also the stages inside each
// vector (with pre folded in) as it loads, the last s and post.
// GCC 12's 512-bit intrinsics build their don't-care operands from a
// self-initialised variable, which -Wmaybe-uninitialized reports at every
// inlined use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "tesk_trellis_cpu.h"

#define TESK_FHT_AVX2 __attribute__((target("avx2,fma")))
#define TESK_FHT_AVX512 __attribute__((target("avx512f")))
#define TESK_FHT_INLINE __attribute__((always_inline)) inline

namespace tesk_cpu {
namespace {

float sqrt_len(int64_t n) { return static_cast<float>(std::sqrt(static_cast<double>(n))); }

// 1 / s when it is exact (s a power of two, i.e. blocks of 4^j), so that the
// vector tiers multiply instead of dividing (several times the throughput)
// with the same results; 0 otherwise.
float exact_inverse(float s) {
  int e;
  return std::frexp(s, &e) == 0.5f ? 1.0f / s : 0.0f;
}

// ---- scalar: the reference every tier reproduces ----------------------------

void block_scalar(const float* src, float* x, int64_t n, const float* pre, const float* post) {
  if (pre != nullptr) {
    for (int64_t i = 0; i < n; ++i) x[i] = src[i] * pre[i];
  } else if (src != x) {
    std::memcpy(x, src, sizeof(float) * n);
  }
  for (int64_t h = 1; h < n; h *= 2) {
    for (int64_t i = 0; i < n; i += 2 * h) {
      for (int64_t j = i; j < i + h; ++j) {
        const float a = x[j];
        const float b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }
  const float s = sqrt_len(n);
  for (int64_t i = 0; i < n; ++i) x[i] = post != nullptr ? (x[i] / s) * post[i] : x[i] / s;
}

// ---- passes across vectors, shared by the vector tiers ----------------------
//
// Plain GCC vector code, vectors never passed by value: inlined into a
// tier's function, it compiles to that tier's instructions. The loops over a
// pass's vectors are unrolled so that its array lives in registers; rolled,
// GCC keeps it on the stack and copies each vector in and out in 16-byte
// halves, which also defeats store-to-load forwarding.

// The butterfly stages across COUNT vectors in registers: distances 1, 2,
// 4, ... vectors apart.
template <class Vec, int COUNT>
TESK_FHT_INLINE void butterflies(Vec* v) {
  for (int d = 1; d < COUNT; d *= 2) {
    for (int t = 0; t < COUNT; ++t) {
      if ((t & d) == 0) {
        const Vec a = v[t];
        const Vec b = v[t + d];
        v[t] = a + b;
        v[t + d] = a - b;
      }
    }
  }
}

// Loads a vector of x for a pass that is not the first.
template <class Vec>
struct PlainLoad {
  const float* x;
  TESK_FHT_INLINE void operator()(Vec* v, int64_t off) const {
    __builtin_memcpy(v, x + off, sizeof(Vec));
  }
};

// STAGES butterfly stages of distances h, 2h, ... on a block of n floats,
// h a multiple of the vector width: each group of 2^STAGES vectors h apart
// is loaded by load (the first pass reads the source and runs the stages
// inside vectors there) and goes through all of them in registers. LAST
// folds in s and post.
template <class Vec, int STAGES, bool LAST, class Load>
TESK_FHT_INLINE void radix_pass(const Load& load, float* x, int64_t n, int64_t h, float s,
                                float inv_s, const float* post) {
  constexpr int64_t kWidth = sizeof(Vec) / sizeof(float);
  constexpr int kCount = 1 << STAGES;
  for (int64_t base = 0; base < n; base += h * kCount) {
    for (int64_t off = base; off < base + h; off += kWidth) {
      Vec v[kCount];
#pragma GCC unroll 8
      for (int t = 0; t < kCount; ++t) load(&v[t], off + t * h);
      butterflies<Vec, kCount>(v);
#pragma GCC unroll 8
      for (int t = 0; t < kCount; ++t) {
        if constexpr (LAST) {
          v[t] = inv_s != 0.0f ? v[t] * inv_s : v[t] / s;
          if (post != nullptr) {
            Vec p;
            __builtin_memcpy(&p, post + off + t * h, sizeof p);
            v[t] = v[t] * p;
          }
        }
        __builtin_memcpy(x + off + t * h, &v[t], sizeof(Vec));
      }
    }
  }
}

// The pass of the last `left` (0 to 3) stages, from distance h.
template <class Vec, class Load>
TESK_FHT_INLINE void last_pass(const Load& load, float* x, int64_t n, int64_t h, int left,
                               float s, float inv_s, const float* post) {
  if (left == 0) radix_pass<Vec, 0, true>(load, x, n, h, s, inv_s, post);
  if (left == 3) radix_pass<Vec, 3, true>(load, x, n, h, s, inv_s, post);
  if (left == 2) radix_pass<Vec, 2, true>(load, x, n, h, s, inv_s, post);
  if (left == 1) radix_pass<Vec, 1, true>(load, x, n, h, s, inv_s, post);
}

// The stages of distance kWidth .. n/2, then s and post (n >= kWidth). The
// first pass loads through first, which hands over each vector with the
// stages inside it done; so every pass reads and writes the block once.
template <class Vec, class First>
TESK_FHT_INLINE void cross_stages(const First& first, float* x, int64_t n, float s,
                                  const float* post) {
  const float inv_s = exact_inverse(s);
  constexpr int64_t kWidth = sizeof(Vec) / sizeof(float);
  int left = 0;
  for (int64_t span = n / kWidth; span > 1; span /= 2) ++left;
  if (left <= 3) return last_pass<Vec>(first, x, n, kWidth, left, s, inv_s, post);
  radix_pass<Vec, 3, false>(first, x, n, kWidth, s, inv_s, post);
  int64_t h = 8 * kWidth;
  left -= 3;
  const PlainLoad<Vec> plain{x};
  for (; left > 3; left -= 3, h *= 8) radix_pass<Vec, 3, false>(plain, x, n, h, s, inv_s, post);
  last_pass<Vec>(plain, x, n, h, left, s, inv_s, post);
}

// ---- stages across the rows of a matrix --------------------------------------
//
// The transform of a matrix's columns: each butterfly adds and subtracts
// whole rows (columns [0, width) of rows ld floats apart), a vector of
// columns at a time, STAGES stages of distances h, 2h, ... rows in
// registers per pass. The LAST pass also divides by s and multiplies row r
// by rowscale[r] (or, given post32, its column c by post32[32 r + c % 32]),
// so that no pass only scales. Elementwise like the scalar reference, so
// every vector width gives the same bits.
template <class Vec, int STAGES, bool LAST>
TESK_FHT_INLINE void row_radix_pass(float* x, int64_t rows, int64_t ld, int64_t width, int64_t h,
                                    float s, float inv_s, const float* rowscale,
                                    const float* post32) {
  constexpr int64_t kWidth = sizeof(Vec) / sizeof(float);
  constexpr int kCount = 1 << STAGES;
  for (int64_t base = 0; base < rows; base += h * kCount) {
    for (int64_t r = base; r < base + h; ++r) {
      float* row = x + r * ld;
      for (int64_t c = 0; c < width; c += kWidth) {
        Vec v[kCount];
#pragma GCC unroll 8
        for (int t = 0; t < kCount; ++t) __builtin_memcpy(&v[t], row + t * h * ld + c, sizeof(Vec));
        butterflies<Vec, kCount>(v);
#pragma GCC unroll 8
        for (int t = 0; t < kCount; ++t) {
          if constexpr (LAST) {
            v[t] = inv_s != 0.0f ? v[t] * inv_s : v[t] / s;
            if (rowscale != nullptr) v[t] = v[t] * rowscale[r + t * h];
            if (post32 != nullptr) {
              Vec p;
              __builtin_memcpy(&p, post32 + 32 * (r + t * h) + c % 32, sizeof p);
              v[t] = v[t] * p;
            }
          }
          __builtin_memcpy(row + t * h * ld + c, &v[t], sizeof(Vec));
        }
      }
    }
  }
}

// The stages across `rows` rows (a power of two), then x / s * rowscale[r]
// in row r, s the fp32 nearest sqrt(n): n = rows for a block of rows, n =
// 32 rows for stripes, whose rows hold 32 outputs each.
template <class Vec>
TESK_FHT_INLINE void row_stages(float* x, int64_t rows, int64_t n, int64_t ld, int64_t width,
                                const float* rowscale, const float* post32 = nullptr) {
  const float s = sqrt_len(n);
  const float inv_s = exact_inverse(s);
  int64_t h = 1;
  int left = 0;
  for (int64_t span = rows; span > 1; span /= 2) ++left;
  for (; left > 3; left -= 3, h *= 8) {
    row_radix_pass<Vec, 3, false>(x, rows, ld, width, h, s, inv_s, rowscale, post32);
  }
  if (left == 3) row_radix_pass<Vec, 3, true>(x, rows, ld, width, h, s, inv_s, rowscale, post32);
  if (left == 2) row_radix_pass<Vec, 2, true>(x, rows, ld, width, h, s, inv_s, rowscale, post32);
  if (left == 1) row_radix_pass<Vec, 1, true>(x, rows, ld, width, h, s, inv_s, rowscale, post32);
  if (left == 0) row_radix_pass<Vec, 0, true>(x, rows, ld, width, h, s, inv_s, rowscale, post32);
}

// One block of bs rows: its stages, then x / s * rowscale[r] in row r.
template <class Vec>
TESK_FHT_INLINE void row_block(float* x, int64_t bs, int64_t ld, int64_t width,
                               const float* rowscale) {
  row_stages<Vec>(x, bs, bs, ld, width, rowscale);
}

void row_block_scalar(float* x, int64_t bs, int64_t ld, int64_t width, const float* rowscale) {
  row_block<float>(x, bs, ld, width, rowscale);
}

// ---- AVX2: eight floats per vector -------------------------------------------

typedef float V8 __attribute__((vector_size(32)));

// Stages 1, 2, 4 inside one vector. A lane whose index has bit h set takes
// partner - own, the others own + partner: fma(own, +-1, partner), whose
// product is exact, rounds like the scalar a + b and a - b. Stage 4 adds
// and subtracts the 128-bit halves: cheaper than swapping them across the
// vector (an 8-uop instruction on some AMD cores).
TESK_FHT_AVX2 inline __m256 in_vector_stages8(__m256 v) {
  const __m256 sign1 = _mm256_setr_ps(1, -1, 1, -1, 1, -1, 1, -1);
  const __m256 sign2 = _mm256_setr_ps(1, 1, -1, -1, 1, 1, -1, -1);
  v = _mm256_fmadd_ps(v, sign1, _mm256_permute_ps(v, 0xB1));
  v = _mm256_fmadd_ps(v, sign2, _mm256_permute_ps(v, 0x4E));
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_add_ps(lo, hi)), _mm_sub_ps(lo, hi), 1);
}

// A vector of pre * src with the stages inside it done. Plain inline, not
// always_inline: GCC refuses to force tier code into the generic pass, but
// inlines it once the pass sits inside the tier's function.
struct InVectorLoad8 {
  const float* src;
  const float* pre;
  TESK_FHT_AVX2 inline void operator()(V8* v, int64_t off) const {
    __m256 a = _mm256_loadu_ps(src + off);
    if (pre != nullptr) a = _mm256_mul_ps(a, _mm256_loadu_ps(pre + off));
    a = in_vector_stages8(a);
    __builtin_memcpy(v, &a, sizeof a);
  }
};

TESK_FHT_AVX2 void block_avx2(const float* src, float* x, int64_t n, const float* pre,
                              const float* post) {
  if (n < 8) return block_scalar(src, x, n, pre, post);
  cross_stages<V8>(InVectorLoad8{src, pre}, x, n, sqrt_len(n), post);
  _mm256_zeroupper();
}

TESK_FHT_AVX2 void row_block_avx2(float* x, int64_t bs, int64_t ld, int64_t width,
                                  const float* rowscale) {
  row_block<V8>(x, bs, ld, width, rowscale);
  _mm256_zeroupper();
}

// ---- AVX-512: sixteen floats per vector --------------------------------------

typedef float V16 __attribute__((vector_size(64)));

// Stages 1, 2, 4, 8 inside one vector, as in in_vector_stages8.
TESK_FHT_AVX512 inline __m512 in_vector_stages16(__m512 v) {
  const __m512 sign1 = _mm512_setr_ps(1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1);
  const __m512 sign2 = _mm512_setr_ps(1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1);
  const __m512 sign4 = _mm512_setr_ps(1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, 1, -1, -1, -1, -1);
  const __m512 sign8 = _mm512_setr_ps(1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1);
  v = _mm512_fmadd_ps(v, sign1, _mm512_permute_ps(v, 0xB1));
  v = _mm512_fmadd_ps(v, sign2, _mm512_permute_ps(v, 0x4E));
  v = _mm512_fmadd_ps(v, sign4, _mm512_shuffle_f32x4(v, v, 0xB1));
  return _mm512_fmadd_ps(v, sign8, _mm512_shuffle_f32x4(v, v, 0x4E));
}

// As InVectorLoad8.
struct InVectorLoad16 {
  const float* src;
  const float* pre;
  TESK_FHT_AVX512 inline void operator()(V16* v, int64_t off) const {
    __m512 a = _mm512_loadu_ps(src + off);
    if (pre != nullptr) a = _mm512_mul_ps(a, _mm512_loadu_ps(pre + off));
    a = in_vector_stages16(a);
    __builtin_memcpy(v, &a, sizeof a);
  }
};

TESK_FHT_AVX512 void block_avx512(const float* src, float* x, int64_t n, const float* pre,
                                  const float* post) {
  if (n < 16) return block_scalar(src, x, n, pre, post);
  cross_stages<V16>(InVectorLoad16{src, pre}, x, n, sqrt_len(n), post);
  _mm256_zeroupper();
}

TESK_FHT_AVX512 void row_block_avx512(float* x, int64_t bs, int64_t ld, int64_t width,
                                      const float* rowscale) {
  row_block<V16>(x, bs, ld, width, rowscale);
  _mm256_zeroupper();
}

// ---- rows --------------------------------------------------------------------

// x = post * T(pre * src) for one block of n floats (src may be x).
using BlockFn = void (*)(const float* src, float* x, int64_t n, const float* pre,
                         const float* post);

// The tiers' block transforms; both 512-bit tiers use the AVX-512 one.
constexpr BlockFn kBlockFns[TIER_COUNT] = {block_scalar, block_avx2, block_avx512, block_avx512};

using RowBlockFn = void (*)(float* x, int64_t bs, int64_t ld, int64_t width,
                           const float* rowscale);
constexpr RowBlockFn kRowBlockFns[TIER_COUNT] = {row_block_scalar, row_block_avx2,
                                                 row_block_avx512, row_block_avx512};

}  // namespace

bool blocks_tile_row(const int32_t* meta, int64_t nblocks, int64_t n) {
  int64_t next = 0;
  for (int64_t b = 0; b < nblocks; ++b) {
    if (meta[4 * b] != next) return false;
    next += meta[4 * b + 1];
  }
  return next == n;
}

namespace {

void scale_row(float* x, int64_t n, const float* f) {
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] * f[i];
}

}  // namespace

void blockdiag_fht_rows_scaled(const float* src, float* x, int64_t rows, int64_t n,
                               const int32_t* meta, int64_t nblocks, const float* pre,
                               const float* post, const float* add) {
  if (rows <= 0) return;
  const DefaultFpEnv fp_env;
  const BlockFn block = kBlockFns[active_tier()];
  const bool fold = blocks_tile_row(meta, nblocks, n);
  for (int64_t r = 0; r < rows; ++r) {
    const float* in = src + r * n;
    float* row = x + r * n;
    if (fold) {
      // Each block's first pass reads the source, so a copy costs nothing more.
      for (int64_t b = 0; b < nblocks; ++b) {
        const int64_t off = meta[4 * b];
        block(in + off, row + off, meta[4 * b + 1], pre != nullptr ? pre + off : nullptr,
              post != nullptr ? post + off : nullptr);
      }
    } else {
      // Uncovered elements get pre and post only; a block listed twice is
      // transformed twice.
      if (in != row) std::memcpy(row, in, sizeof(float) * n);
      if (pre != nullptr) scale_row(row, n, pre);
      for (int64_t b = 0; b < nblocks; ++b) {
        float* block_x = row + meta[4 * b];
        block(block_x, block_x, meta[4 * b + 1], nullptr, nullptr);
      }
      if (post != nullptr) scale_row(row, n, post);
    }
    if (add != nullptr) {
      for (int64_t i = 0; i < n; ++i) row[i] += add[i];
    }
  }
}

void blockdiag_fht_across_rows(float* x, int64_t first_row, int64_t ld, int64_t width,
                               const int32_t* meta, int64_t nblocks, const float* rowscale) {
  const DefaultFpEnv fp_env;
  const RowBlockFn block = kRowBlockFns[active_tier()];
  for (int64_t b = 0; b < nblocks; ++b) {
    const int64_t off = meta[4 * b];
    block(x + (off - first_row) * ld, meta[4 * b + 1], ld, width,
          rowscale != nullptr ? rowscale + off : nullptr);
  }
}

bool blocks_fit_stripes(const int32_t* meta, int64_t nblocks, int64_t n) {
  if (!blocks_tile_row(meta, nblocks, n)) return false;
  for (int64_t b = 0; b < nblocks; ++b) {
    if (meta[4 * b + 1] < 32) return false;
  }
  return true;
}

namespace {

// Columns of a stripe a pass of blockdiag_fht_stripes takes: for a block of
// 1024 outputs, 16 KiB of stripe rows in L1.
constexpr int64_t kStripeGroup = 4;

}  // namespace

TESK_FHT_AVX2 void blockdiag_fht_stripes(float* x, int64_t k, int64_t c_begin, int64_t c_end,
                                         const int32_t* meta, int64_t nblocks,
                                         const float* post) {
  const DefaultFpEnv fp_env;
  for (int64_t g = c_begin; g < c_end; g += kStripeGroup) {
    const int64_t width = 32 * std::min(kStripeGroup, c_end - g);
    for (int64_t b = 0; b < nblocks; ++b) {
      const int64_t off = meta[4 * b];
      const int64_t stripes = meta[4 * b + 1] / 32;
      float* base = x + off * k + 32 * g;
      // The stages of distance 1 to 16, inside each stripe row of 32 outputs.
      for (int64_t i = 0; i < stripes; ++i) {
        for (int64_t c = 0; c < width; c += 32) {
          float* row = base + i * 32 * k + c;
          const __m256 v0 = in_vector_stages8(_mm256_loadu_ps(row));
          const __m256 v1 = in_vector_stages8(_mm256_loadu_ps(row + 8));
          const __m256 v2 = in_vector_stages8(_mm256_loadu_ps(row + 16));
          const __m256 v3 = in_vector_stages8(_mm256_loadu_ps(row + 24));
          const __m256 a0 = _mm256_add_ps(v0, v1), a1 = _mm256_sub_ps(v0, v1);
          const __m256 a2 = _mm256_add_ps(v2, v3), a3 = _mm256_sub_ps(v2, v3);
          _mm256_storeu_ps(row, _mm256_add_ps(a0, a2));
          _mm256_storeu_ps(row + 8, _mm256_add_ps(a1, a3));
          _mm256_storeu_ps(row + 16, _mm256_sub_ps(a0, a2));
          _mm256_storeu_ps(row + 24, _mm256_sub_ps(a1, a3));
        }
      }
      // Distances 32 and up go across the stripes, whose rows are whole
      // vectors of outputs; then x / s, and x * post per output.
      row_stages<V8>(base, stripes, 32 * stripes, 32 * k, width, nullptr, post + off);
    }
  }
  _mm256_zeroupper();
}

std::string meta_block_error(const int32_t* meta, int64_t nblocks, int64_t n) {
  for (int64_t b = 0; b < nblocks; ++b) {
    const int64_t offset = meta[4 * b];
    const int64_t bs = meta[4 * b + 1];
    const bool pow2 = bs >= 1 && (bs & (bs - 1)) == 0;
    if (offset < 0 || !pow2 || offset + bs > n) {
      return "meta block " + std::to_string(b) + " (offset " + std::to_string(offset) + ", bs " +
             std::to_string(bs) + ") must be a power-of-two block inside a row of " +
             std::to_string(n) + " elements";
    }
  }
  return std::string();
}

}  // namespace tesk_cpu

#pragma GCC diagnostic pop

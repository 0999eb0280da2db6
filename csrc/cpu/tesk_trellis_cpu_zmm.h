// 512-bit kernel template shared by the AVX-512 and AVX-512 FP16 tiers.
//
// A tier file names its target, includes this header, defines its decoder
// policy (a type whose only member is `static __m512 decode16(__m512i s,
// bool arith)`, sixteen states to sixteen fp32 weights) and instantiates the
// dispatchers:
//
//   #define TESK_ZMM_TARGET "avx512f,avx512bw,avx512dq,avx512vl"
//   #include "tesk_trellis_cpu_zmm.h"
//   struct DecodeAvx512 { TESK_ZMM_INLINE static __m512 decode16(__m512i s, bool arith); };
//   zmm_matvec<DecodeAvx512>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
//
// Everything here has internal linkage, so each tier file compiles its own
// copy for its own target. Products keep, per output row, four fp32 partial
// sums (one per column class c: tile columns 2c, 2c+1, 2c+8, 2c+9) built by
// the same fused multiply-add chains, in the same walk order, as the AVX2
// tier, and reduce them as ((c0 + c1) + (c2 + c3)) * wscale, so the products
// of both 512-bit tiers equal the AVX2 tier's bit for bit.
#pragma once

#ifndef TESK_ZMM_TARGET
#error "define TESK_ZMM_TARGET (the tier's target string) before including this header"
#endif

// GCC 12's 512-bit intrinsics build their don't-care operands from a
// self-initialised variable, which -Wmaybe-uninitialized reports at every
// inlined use; the region covers the intrinsic headers and this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "tesk_trellis_cpu.h"
#include "tesk_trellis_layout.h"

#define TESK_ZMM_FN __attribute__((target(TESK_ZMM_TARGET)))
#define TESK_ZMM_INLINE __attribute__((target(TESK_ZMM_TARGET), always_inline)) inline

namespace tesk_cpu {
namespace {

// Word-permute indices (tables, since there is no setr for sixteen-bit lanes).
// kSplitHalves: even words to the low 256 bits, odd words to the high ones.
alignas(64) constexpr uint16_t kSplitHalves[32] = {0, 2, 4,  6,  8,  10, 12, 14, 16, 18, 20,
                                                   22, 24, 26, 28, 30, 1, 3,  5,  7,  9,  11,
                                                   13, 15, 17, 19, 21, 23, 25, 27, 29, 31};
// kJoinWords: dword t = (word 2t of the first source, word 2t of the second).
alignas(64) constexpr uint16_t kJoinWords[32] = {0,  32, 2,  34, 4,  36, 6,  38, 8,  40, 10,
                                                 42, 12, 44, 14, 46, 16, 48, 18, 50, 20, 52,
                                                 22, 54, 24, 56, 26, 58, 28, 60, 30, 62};
// kQuadWords: dword t = word 4t (R = 2: chunk 0 of lane t).
alignas(64) constexpr uint16_t kQuadWords[32] = {0,  0, 4,  0, 8,  0, 12, 0, 16, 0, 20,
                                                 0,  24, 0, 28, 0, 32, 0, 36, 0, 40, 0,
                                                 44, 0, 48, 0, 52, 0, 56, 0, 60, 0};
// kHexWordPairs: dword t = words 6t, 6t + 1 (R = 3: lane t's first dword).
alignas(64) constexpr uint16_t kHexWordPairs[32] = {0,  1,  6,  7,  12, 13, 18, 19, 24, 25, 30,
                                                    31, 36, 37, 42, 43, 48, 49, 54, 55, 60, 61,
                                                    66, 67, 72, 73, 78, 79, 84, 85, 90, 91};

// The decode variant, read once per kernel call: everything but DECODE_LUT
// decodes arithmetically.
TESK_ZMM_INLINE bool zmm_use_arith() {
  return g_decode_variant.load(std::memory_order_relaxed) != DECODE_LUT;
}

TESK_ZMM_INLINE __m512 zmm_lut_gather(__m512i idx) { return _mm512_i32gather_ps(idx, g_lut32, 4); }

// Lane i = base + 2*(i % 4): with base 0, 1, 8, 9 it picks, from the sixteen
// activations of a tile, the one each lane's step 0/2, 1/3, 4/6, 5/7 multiplies.
TESK_ZMM_INLINE __m512i zmm_pidx(int base) {
  return _mm512_add_epi32(_mm512_set1_epi32(base),
                          _mm512_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6));
}

// Steps shared by both arithmetic decoders: hash, mask and XOR of the 3inst
// code, then the two fp16 halves of every lane, lo16 (bits 0..15) and hi16
// (bits 16..31), each narrowed to sixteen 16-bit lanes in lane order.
TESK_ZMM_INLINE void zmm_code_halves(__m512i s, __m256i& lo16, __m256i& hi16) {
  const __m512i h = _mm512_add_epi32(_mm512_mullo_epi32(s, _mm512_set1_epi32(int(k3instMul))),
                                     _mm512_set1_epi32(int(k3instAdd)));
  // (h & mask) ^ xor in one three-input logic op (truth table 0x6A).
  const __m512i r = _mm512_ternarylogic_epi32(h, _mm512_set1_epi32(int(k3instMask)),
                                              _mm512_set1_epi32(int(k3instXor)), 0x6A);
  // One word permute: even words (low halves) to the low 256 bits, odd words
  // (high halves) to the high 256 bits.
  const __m512i split = _mm512_permutexvar_epi16(_mm512_load_si512(kSplitHalves), r);
  lo16 = _mm512_castsi512_si256(split);
  hi16 = _mm512_extracti64x4_epi64(split, 1);
}

// ---- Unpacking: states[slot][j][l] of one group, sixteen lanes at a time.
//
// Per slot and half h (lanes 16h..16h+15) the unpackers build C, the lanes'
// chunks, and E, the low 32 bits of each lane's extended window
// (chunk << 16 | cont). Step j is bits [R*(8-j), R*(8-j)+16) of that window:
// taken from C (shifted down by 16) when the window starts at bit 16 or
// above, from E otherwise. Integer work throughout, so the states equal
// those of unpack_group_states exactly.

// Bits [SH, SH+16) of lanes holding WIDTH-bit values, zero-extended.
template <int WIDTH, int SH>
TESK_ZMM_INLINE __m512i zmm_window(__m512i v) {
  __m512i s = v;
  if constexpr (SH > 0) s = _mm512_srli_epi32(s, SH);
  if constexpr (SH + 16 < WIDTH) s = _mm512_and_si512(s, _mm512_set1_epi32(0xFFFF));
  return s;
}

template <int R, int J>
TESK_ZMM_INLINE void zmm_store_state(uint32_t* dst, __m512i c, __m512i e) {
  constexpr int sh = R * (8 - J);
  constexpr int e_width = 8 * R + 16 < 32 ? 8 * R + 16 : 32;
  __m512i s;
  if constexpr (sh >= 16) {
    s = zmm_window<8 * R, sh - 16>(c);
  } else {
    s = zmm_window<e_width, sh>(e);
  }
  _mm512_store_si512(dst, s);
}

// st[j][16h .. 16h+15] for j = 0..7.
template <int R, int... J>
TESK_ZMM_INLINE void zmm_store_lane_states(uint32_t (*st)[32], int h, __m512i c, __m512i e,
                                           std::integer_sequence<int, J...>) {
  (zmm_store_state<R, J>(st[J] + 16 * h, c, e), ...);
}

template <int R>
TESK_ZMM_INLINE void zmm_store_lane_states(uint32_t (*st)[32], int h, __m512i c, __m512i e) {
  zmm_store_lane_states<R>(st, h, c, e, std::make_integer_sequence<int, 8>{});
}

// Word-permute index whose dword t takes word 2t + cont_word of the first
// source (low half) and word 2t of the second (high half): E = C << 16 | cont
// when the first source holds cont in word cont_word of each lane and the
// second holds C.
TESK_ZMM_INLINE __m512i zmm_join_idx(int cont_word) {
  return _mm512_add_epi16(_mm512_load_si512(kJoinWords), _mm512_set1_epi32(cont_word));
}

// R = 1: one dword per lane (its four 8-bit chunks, slot 0 lowest); the
// window of slot i is byte i of lanes l, l+1, l+2 placed at bytes 2, 1, 0,
// gathered with in-lane byte shuffles.
constexpr uint32_t zmm_byte_pick(int t, int i, int pos) {
  return (0x80808080u & ~(0xFFu << (8 * pos))) | (uint32_t(4 * t + i) << (8 * pos));
}

template <int I, int POS>
TESK_ZMM_INLINE __m512i zmm_pick_byte(__m512i v) {
  const __m128i pick = _mm_setr_epi32(int(zmm_byte_pick(0, I, POS)), int(zmm_byte_pick(1, I, POS)),
                                      int(zmm_byte_pick(2, I, POS)), int(zmm_byte_pick(3, I, POS)));
  return _mm512_shuffle_epi8(v, _mm512_broadcast_i32x4(pick));
}

template <int I>
TESK_ZMM_INLINE __m512i zmm_r1_window(__m512i d0, __m512i d1, __m512i d2) {
  return _mm512_ternarylogic_epi32(zmm_pick_byte<I, 2>(d0), zmm_pick_byte<I, 1>(d1),
                                   zmm_pick_byte<I, 0>(d2), 0xFE);
}

TESK_ZMM_INLINE void zmm_unpack_r1(const uint16_t* buf, uint32_t (*states)[8][32]) {
  const __m512i d[2] = {_mm512_loadu_si512(buf), _mm512_loadu_si512(buf + 32)};
  for (int h = 0; h < 2; ++h) {
    const __m512i n1 = _mm512_alignr_epi32(d[h ^ 1], d[h], 1);  // lanes l+1
    const __m512i n2 = _mm512_alignr_epi32(d[h ^ 1], d[h], 2);  // lanes l+2
    // Every R = 1 window starts below bit 16 of E: C is never read.
    const __m512i no_c = _mm512_setzero_si512();
    zmm_store_lane_states<1>(states[0], h, no_c, zmm_r1_window<0>(d[h], n1, n2));
    zmm_store_lane_states<1>(states[1], h, no_c, zmm_r1_window<1>(d[h], n1, n2));
    zmm_store_lane_states<1>(states[2], h, no_c, zmm_r1_window<2>(d[h], n1, n2));
    zmm_store_lane_states<1>(states[3], h, no_c, zmm_r1_window<3>(d[h], n1, n2));
  }
}

// R = 2: four words per lane, chunk i = word i; c[i][h] is word 4t + i of
// the 64 words of lanes 16h..16h+15, zero-extended.
TESK_ZMM_INLINE void zmm_chunks_r2(const uint16_t* buf, __m512i (*c)[2]) {
  for (int h = 0; h < 2; ++h) {
    const __m512i q0 = _mm512_loadu_si512(buf + 64 * h);
    const __m512i q1 = _mm512_loadu_si512(buf + 64 * h + 32);
    for (int i = 0; i < 4; ++i) {
      const __m512i idx = _mm512_add_epi16(_mm512_load_si512(kQuadWords), _mm512_set1_epi32(i));
      c[i][h] = _mm512_maskz_permutex2var_epi16(0x55555555u, q0, idx, q1);
    }
  }
}

// R = 3: six words per lane; chunk i is the 24 bits at bit 24*i, read from
// the dword at word 6t + kOff[i] (its low 24 bits for even i, its top 24 for
// odd i). Lanes 0..9 of a half lie in the half's first 64 words, lanes
// 10..15 in the 64 words from word 32 on.
TESK_ZMM_INLINE void zmm_chunks_r3(const uint16_t* buf, __m512i (*c)[2]) {
  constexpr int kOff[4] = {0, 1, 3, 4};
  const __m512i pair = _mm512_load_si512(kHexWordPairs);
  for (int h = 0; h < 2; ++h) {
    const __m512i w0 = _mm512_loadu_si512(buf + 96 * h);
    const __m512i w1 = _mm512_loadu_si512(buf + 96 * h + 32);
    const __m512i w2 = _mm512_loadu_si512(buf + 96 * h + 64);
    for (int i = 0; i < 4; ++i) {
      const __m512i idx = _mm512_add_epi16(pair, _mm512_set1_epi16(short(kOff[i])));
      const __m512i lo = _mm512_permutex2var_epi16(w0, idx, w1);
      const __m512i hi =
          _mm512_permutex2var_epi16(w1, _mm512_sub_epi16(idx, _mm512_set1_epi16(32)), w2);
      const __m512i dw = _mm512_mask_blend_epi32(0xFC00, lo, hi);  // lanes 10..15 from hi
      c[i][h] = (i & 1) ? _mm512_srli_epi32(dw, 8)
                        : _mm512_and_si512(dw, _mm512_set1_epi32(0xFFFFFF));
    }
  }
}

// R = 4: four dwords per lane, chunk i = dword i. Per quarter of lanes, a
// dword permute gathers two slots (lanes 0..7 of slot i in the low half,
// slot i+1 in the high half); a 128-bit shuffle joins the two quarters.
TESK_ZMM_INLINE void zmm_chunks_r4(const uint16_t* buf, __m512i (*c)[2]) {
  const __m512i pick01 =
      _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
  const __m512i pick23 = _mm512_add_epi32(pick01, _mm512_set1_epi32(2));
  for (int h = 0; h < 2; ++h) {
    const __m512i z0 = _mm512_loadu_si512(buf + 128 * h);
    const __m512i z1 = _mm512_loadu_si512(buf + 128 * h + 32);
    const __m512i z2 = _mm512_loadu_si512(buf + 128 * h + 64);
    const __m512i z3 = _mm512_loadu_si512(buf + 128 * h + 96);
    const __m512i a01 = _mm512_permutex2var_epi32(z0, pick01, z1);
    const __m512i b01 = _mm512_permutex2var_epi32(z2, pick01, z3);
    const __m512i a23 = _mm512_permutex2var_epi32(z0, pick23, z1);
    const __m512i b23 = _mm512_permutex2var_epi32(z2, pick23, z3);
    c[0][h] = _mm512_shuffle_i64x2(a01, b01, 0x44);
    c[1][h] = _mm512_shuffle_i64x2(a01, b01, 0xEE);
    c[2][h] = _mm512_shuffle_i64x2(a23, b23, 0x44);
    c[3][h] = _mm512_shuffle_i64x2(a23, b23, 0xEE);
  }
}

template <int R>
TESK_ZMM_INLINE void zmm_unpack_states(const uint16_t* buf, uint32_t (*states)[8][32]) {
  if constexpr (R == 1) {
    zmm_unpack_r1(buf, states);
  } else {
    __m512i c[4][2];
    if constexpr (R == 2) {
      zmm_chunks_r2(buf, c);
    } else if constexpr (R == 3) {
      zmm_chunks_r3(buf, c);
    } else {
      zmm_chunks_r4(buf, c);
    }
    // cont = the top 16 bits of the next lane's chunk: word 0 of the next
    // chunk (R = 2), of the next chunk >> 8 (R = 3), word 1 of it (R = 4).
    const __m512i join = zmm_join_idx(R == 4 ? 1 : 0);
    for (int slot = 0; slot < 4; ++slot) {
      for (int h = 0; h < 2; ++h) {
        __m512i next = _mm512_alignr_epi32(c[slot][h ^ 1], c[slot][h], 1);
        if constexpr (R == 3) next = _mm512_srli_epi32(next, 8);
        const __m512i e = _mm512_permutex2var_epi16(next, join, c[slot][h]);
        zmm_store_lane_states<R>(states[slot], h, c[slot][h], e);
      }
    }
  }
}

// ---- Decompression.

// d[j] = the weights of step j of lanes 16h..16h+15 of the tile st.
template <class D, bool ARITH>
TESK_ZMM_INLINE void zmm_decode_half(const uint32_t (*st)[32], int h, __m512* d) {
  for (int j = 0; j < 8; ++j) d[j] = D::decode16(_mm512_load_si512(st[j] + 16 * h), ARITH);
}

TESK_ZMM_INLINE void zmm_store_row(uint16_t* dst, __m256i row) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), row);
}

// Writes one 16x16 tile at dst (row stride k) from d[j], the tile's fp16 bits
// of step j for lanes 0..31. Unpacking steps 0/1 (4/5) word by word gives,
// in 128-bit lane q, tile row 2q (low unpack) or 2q + 1 (high unpack),
// columns 0..7 (8..15); steps 2/3, 6/7 give the rows 8 below. A qword
// permute joins the two column halves of two rows.
TESK_ZMM_INLINE void zmm_store_tile(uint16_t* dst, int64_t k, const __m512i* d) {
  const __m512i rows_01 = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);   // lanes 0, 1
  const __m512i rows_23 = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);  // lanes 2, 3
  for (int down = 0; down < 2; ++down) {
    const __m512i* dl = d + 2 * down;  // columns 0..7 from dl[0], dl[1]; 8..15 from dl[4], dl[5]
    const __m512i cols[2][2] = {
        {_mm512_unpacklo_epi16(dl[0], dl[1]), _mm512_unpacklo_epi16(dl[4], dl[5])},
        {_mm512_unpackhi_epi16(dl[0], dl[1]), _mm512_unpackhi_epi16(dl[4], dl[5])}};
    for (int odd = 0; odd < 2; ++odd) {
      const __m512i lo = _mm512_permutex2var_epi64(cols[odd][0], rows_01, cols[odd][1]);
      const __m512i hi = _mm512_permutex2var_epi64(cols[odd][0], rows_23, cols[odd][1]);
      uint16_t* row = dst + (8 * down + odd) * k;  // tile row 2q + odd (+ 8) for lane q
      zmm_store_row(row, _mm512_castsi512_si256(lo));
      zmm_store_row(row + 2 * k, _mm512_extracti64x4_epi64(lo, 1));
      zmm_store_row(row + 4 * k, _mm512_castsi512_si256(hi));
      zmm_store_row(row + 6 * k, _mm512_extracti64x4_epi64(hi, 1));
    }
  }
}

template <class D, int R, bool ARITH>
TESK_ZMM_FN void zmm_decompress_run(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const Geom g = Geom::make(m, k, R);
  alignas(64) uint32_t states[4][8][32];
  for (int64_t p = 0; p < m / 32; ++p) {
    for (int64_t w = 0; w < 32; ++w) {
      const int64_t this_warp_k = g.k_per_block + (w < g.warp_rem ? 2 : 0);
      for (int64_t ki = 0; ki < this_warp_k; ++ki) {
        const int64_t n = group_column(w, ki);
        zmm_unpack_states<R>(packed + group_offset<R>(g, p, n), states);
        for (int subki = 0; subki < 2; ++subki) {
          const int64_t k_tile = 32 * n + 16 * subki;
          for (int submi = 0; submi < 2; ++submi) {
            const int64_t m_tile = 32 * p + 16 * submi;
            const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
            __m512 halves[2][8];
            zmm_decode_half<D, ARITH>(st, 0, halves[0]);
            zmm_decode_half<D, ARITH>(st, 1, halves[1]);
            // Decoded weights are exact fp16 values, so the conversion back
            // to fp16 is exact: dec[j] holds step j of lanes 0..31.
            __m512i dec[8];
            for (int j = 0; j < 8; ++j) {
              const __m256i lo = _mm512_cvtps_ph(halves[0][j], _MM_FROUND_TO_NEAREST_INT);
              const __m256i hi = _mm512_cvtps_ph(halves[1][j], _MM_FROUND_TO_NEAREST_INT);
              dec[j] = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
            }
            zmm_store_tile(W + m_tile * k + k_tile, k, dec);
          }
        }
      }
    }
  }
}

template <class D, int R>
TESK_ZMM_FN void zmm_decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  if (zmm_use_arith()) {
    zmm_decompress_run<D, R, true>(packed, W, m, k);
  } else {
    zmm_decompress_run<D, R, false>(packed, W, m, k);
  }
  _mm256_zeroupper();
}

// ---- Products.
//
// One tile half h (lanes 16h..16h+15) covers tile rows 4h..4h+3 (steps
// 0, 1, 4, 5, into ag) and those rows + 8 (steps 2, 3, 6, 7, into a8); lane
// i of an accumulator is row 4h + i/4 (+ 8), column class i % 4.

// ag and a8 of one tile half, in the fixed order of each chain.
TESK_ZMM_INLINE void zmm_fma_chains(const __m512* d, const __m512* xp, __m512& ag, __m512& a8) {
  ag = _mm512_fmadd_ps(d[0], xp[0], ag);
  ag = _mm512_fmadd_ps(d[1], xp[1], ag);
  ag = _mm512_fmadd_ps(d[4], xp[2], ag);
  ag = _mm512_fmadd_ps(d[5], xp[3], ag);
  a8 = _mm512_fmadd_ps(d[2], xp[0], a8);
  a8 = _mm512_fmadd_ps(d[3], xp[1], a8);
  a8 = _mm512_fmadd_ps(d[6], xp[2], a8);
  a8 = _mm512_fmadd_ps(d[7], xp[3], a8);
}

// xp[0..3] for the sixteen activations at a.
TESK_ZMM_INLINE void zmm_activations(const float* a, const __m512i* px, __m512* xp) {
  const __m512 xt = _mm512_loadu_ps(a);
  for (int i = 0; i < 4; ++i) xp[i] = _mm512_permutexvar_ps(px[i], xt);
}

// yp[row] = (accum ? yp[row] + v : v), v = ((a0 + a1) + (a2 + a3)) * wscale
// over the four class sums of each of the block's 32 rows; acc is
// [submi][half][h][lane].
TESK_ZMM_INLINE void zmm_reduce_block(const float (*acc)[2][2][16], float* yp, float wscale,
                                      bool accum) {
  for (int submi = 0; submi < 2; ++submi) {
    for (int half = 0; half < 2; ++half) {
      for (int h = 0; h < 2; ++h) {
        for (int rq = 0; rq < 4; ++rq) {
          const float* a = acc[submi][half][h] + 4 * rq;
          const float v = ((a[0] + a[1]) + (a[2] + a[3])) * wscale;
          const int row = 16 * submi + 8 * half + 4 * h + rq;
          if (accum) {
            yp[row] = yp[row] + v;
          } else {
            yp[row] = v;
          }
        }
      }
    }
  }
}

template <class D, int R, bool ARITH>
TESK_ZMM_FN void zmm_matvec_run(const uint16_t* packed, const float* x, float* y, int64_t m,
                                int64_t k, float wscale, bool accum, int64_t blk_begin,
                                int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  const __m512i px[4] = {zmm_pidx(0), zmm_pidx(1), zmm_pidx(8), zmm_pidx(9)};
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float accbuf[2][2][2][16];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    // The block's partial sums stay in registers: acc[submi][half][h].
    __m512 acc[2][2][2];
    for (auto& sub : acc) {
      for (auto& half : sub) {
        for (auto& a : half) a = _mm512_setzero_ps();
      }
    }
    for (int64_t w = 0; w < 32; ++w) {
      const int64_t this_warp_k = g.k_per_block + (w < g.warp_rem ? 2 : 0);
      for (int64_t ki = 0; ki < this_warp_k; ++ki) {
        const int64_t n = group_column(w, ki);
        zmm_unpack_states<R>(packed + group_offset<R>(g, p, n), states);
        for (int subki = 0; subki < 2; ++subki) {
          __m512 xp[4];
          zmm_activations(x + 32 * n + 16 * subki, px, xp);
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
            for (int h = 0; h < 2; ++h) {
              __m512 d[8];
              zmm_decode_half<D, ARITH>(st, h, d);
              zmm_fma_chains(d, xp, acc[submi][0][h], acc[submi][1][h]);
            }
          }
        }
      }
    }
    for (int submi = 0; submi < 2; ++submi) {
      for (int half = 0; half < 2; ++half) {
        for (int h = 0; h < 2; ++h) _mm512_store_ps(accbuf[submi][half][h], acc[submi][half][h]);
      }
    }
    zmm_reduce_block(accbuf, y + 32 * p, wscale, accum);
  }
}

template <class D, int R>
TESK_ZMM_FN void zmm_matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t m,
                                 int64_t k, float wscale, bool accum, int64_t blk_begin,
                                 int64_t blk_end) {
  if (zmm_use_arith()) {
    zmm_matvec_run<D, R, true>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  } else {
    zmm_matvec_run<D, R, false>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  }
  _mm256_zeroupper();
}

template <class D, int R, bool ARITH>
TESK_ZMM_FN void zmm_matmul_run(const uint16_t* packed, const float* x, float* y, int64_t B,
                                int64_t m, int64_t k, float wscale, bool accum, int64_t blk_begin,
                                int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  const __m512i px[4] = {zmm_pidx(0), zmm_pidx(1), zmm_pidx(8), zmm_pidx(9)};
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float accbuf[8][2][2][2][16];  // [b][submi][half][h][lane]
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int64_t b = 0; b < B; ++b) {
      for (auto& sub : accbuf[b]) {
        for (auto& half : sub) {
          for (auto& a : half) _mm512_store_ps(a, _mm512_setzero_ps());
        }
      }
    }
    for (int64_t w = 0; w < 32; ++w) {
      const int64_t this_warp_k = g.k_per_block + (w < g.warp_rem ? 2 : 0);
      for (int64_t ki = 0; ki < this_warp_k; ++ki) {
        const int64_t n = group_column(w, ki);
        zmm_unpack_states<R>(packed + group_offset<R>(g, p, n), states);
        for (int subki = 0; subki < 2; ++subki) {
          const int64_t k_tile = 32 * n + 16 * subki;
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
            for (int h = 0; h < 2; ++h) {
              // Decoded once, used by every batch row.
              __m512 d[8];
              zmm_decode_half<D, ARITH>(st, h, d);
              for (int64_t b = 0; b < B; ++b) {
                __m512 xp[4];
                zmm_activations(x + b * k + k_tile, px, xp);
                float* ag_p = accbuf[b][submi][0][h];
                float* a8_p = accbuf[b][submi][1][h];
                __m512 ag = _mm512_load_ps(ag_p);
                __m512 a8 = _mm512_load_ps(a8_p);
                zmm_fma_chains(d, xp, ag, a8);
                _mm512_store_ps(ag_p, ag);
                _mm512_store_ps(a8_p, a8);
              }
            }
          }
        }
      }
    }
    for (int64_t b = 0; b < B; ++b) zmm_reduce_block(accbuf[b], y + b * m + 32 * p, wscale, accum);
  }
}

template <class D, int R>
TESK_ZMM_FN void zmm_matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B,
                                 int64_t m, int64_t k, float wscale, bool accum, int64_t blk_begin,
                                 int64_t blk_end) {
  if (zmm_use_arith()) {
    zmm_matmul_run<D, R, true>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  } else {
    zmm_matmul_run<D, R, false>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  }
  _mm256_zeroupper();
}

// ---- R dispatchers: 1, 2, 3 to their own instance, anything else to R = 4.

template <class D>
TESK_ZMM_FN void zmm_decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  switch (R) {
    case 1: return zmm_decompress_impl<D, 1>(packed, W, m, k);
    case 2: return zmm_decompress_impl<D, 2>(packed, W, m, k);
    case 3: return zmm_decompress_impl<D, 3>(packed, W, m, k);
    default: return zmm_decompress_impl<D, 4>(packed, W, m, k);
  }
}

template <class D>
TESK_ZMM_FN void zmm_matvec(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k,
                            int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  switch (R) {
    case 1: return zmm_matvec_impl<D, 1>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    case 2: return zmm_matvec_impl<D, 2>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    case 3: return zmm_matvec_impl<D, 3>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    default: return zmm_matvec_impl<D, 4>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  }
}

template <class D>
TESK_ZMM_FN void zmm_matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                            int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                            int64_t blk_end) {
  switch (R) {
    case 1: return zmm_matmul_impl<D, 1>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 2: return zmm_matmul_impl<D, 2>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 3: return zmm_matmul_impl<D, 3>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    default: return zmm_matmul_impl<D, 4>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  }
}

}  // namespace
}  // namespace tesk_cpu

#pragma GCC diagnostic pop

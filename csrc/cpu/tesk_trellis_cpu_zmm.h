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
// of both 512-bit tiers equal the AVX2 tier's bit for bit. The products run
// under DefaultFpEnv; the decoders take their rounding from the instruction,
// never from MXCSR.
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

// h = s * mul + add of the 3inst code, modulo 2^32 in every lane.
TESK_ZMM_INLINE __m512i zmm_code_hash(__m512i s) {
  return _mm512_add_epi32(_mm512_mullo_epi32(s, _mm512_set1_epi32(int(k3instMul))),
                          _mm512_set1_epi32(int(k3instAdd)));
}

// Both arithmetic decoders round with the rounding fixed in the instruction,
// never with MXCSR's: a caller's fesetround must not change a weight.
constexpr int kZmmRoundNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// ---- Unpacking: the states of one group, sixteen lanes at a time.
//
// Per slot and half h (lanes 16h..16h+15) zmm_group_bits builds C, the
// lanes' chunks, and E, the low 32 bits of each lane's extended window
// (chunk << 16 | cont). Step j is bits [R*(8-j), R*(8-j)+16) of that window:
// taken from C (shifted down by 16) when the window starts at bit 16 or
// above, from E otherwise. Integer work throughout, so the states equal
// those of unpack_group_states exactly. Every kernel cuts each state vector
// out of C and E right before decoding it.

// Bits [SH, SH+16) of lanes holding WIDTH-bit values, zero-extended.
template <int WIDTH, int SH>
TESK_ZMM_INLINE __m512i zmm_window(__m512i v) {
  __m512i s = v;
  if constexpr (SH > 0) s = _mm512_srli_epi32(s, SH);
  if constexpr (SH + 16 < WIDTH) s = _mm512_and_si512(s, _mm512_set1_epi32(0xFFFF));
  return s;
}

// Step J of sixteen lanes whose chunks are c and window bottoms e.
template <int R, int J>
TESK_ZMM_INLINE __m512i zmm_state(__m512i c, __m512i e) {
  constexpr int sh = R * (8 - J);
  constexpr int e_width = 8 * R + 16 < 32 ? 8 * R + 16 : 32;
  if constexpr (sh >= 16) {
    return zmm_window<8 * R, sh - 16>(c);
  } else {
    return zmm_window<e_width, sh>(e);
  }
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

// R = 2: four words per lane, chunk i = word i. Dword 2t of the 64 words of
// lanes 16h..16h+15 holds chunks 0 and 1 of lane t, dword 2t + 1 chunks 2
// and 3: two dword permutes bring them into lane order.
TESK_ZMM_INLINE void zmm_chunks_r2(const uint16_t* buf, __m512i (*c)[2]) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  const __m512i low = _mm512_set1_epi32(0xFFFF);
  for (int h = 0; h < 2; ++h) {
    const __m512i q0 = _mm512_loadu_si512(buf + 64 * h);
    const __m512i q1 = _mm512_loadu_si512(buf + 64 * h + 32);
    const __m512i c01 = _mm512_permutex2var_epi32(q0, even, q1);
    const __m512i c23 = _mm512_permutex2var_epi32(q0, odd, q1);
    c[0][h] = _mm512_and_si512(c01, low);
    c[1][h] = _mm512_srli_epi32(c01, 16);
    c[2][h] = _mm512_and_si512(c23, low);
    c[3][h] = _mm512_srli_epi32(c23, 16);
  }
}

// R = 3: three dwords v1, v2, v3 per lane, dwords 3t .. 3t+2 of the 48 of
// lanes 16h..16h+15; chunk i is the 24 bits at bit 24*i of v3:v2:v1. A lane
// whose dword lies in the first 32 comes from the permute of the first two
// loads, the others from that of the last two.
TESK_ZMM_INLINE void zmm_chunks_r3(const uint16_t* buf, __m512i (*c)[2]) {
  const __m512i thirds =
      _mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42, 45);
  const __m512i back16 = _mm512_set1_epi32(16);
  const __m512i low24 = _mm512_set1_epi32(0xFFFFFF);
  // Lanes t with 3t + i >= 32, for i = 0, 1, 2.
  constexpr __mmask16 kFromLast[3] = {0xF800, 0xF800, 0xFC00};
  for (int h = 0; h < 2; ++h) {
    const __m512i w0 = _mm512_loadu_si512(buf + 96 * h);
    const __m512i w1 = _mm512_loadu_si512(buf + 96 * h + 32);
    const __m512i w2 = _mm512_loadu_si512(buf + 96 * h + 64);
    __m512i v[3];
    for (int i = 0; i < 3; ++i) {
      const __m512i idx = _mm512_add_epi32(thirds, _mm512_set1_epi32(i));
      const __m512i first = _mm512_permutex2var_epi32(w0, idx, w1);
      const __m512i last = _mm512_permutex2var_epi32(w1, _mm512_sub_epi32(idx, back16), w2);
      v[i] = _mm512_mask_blend_epi32(kFromLast[i], first, last);
    }
    // (a | b) & low24 is the three-input logic op 0xA8.
    c[0][h] = _mm512_and_si512(v[0], low24);
    c[1][h] = _mm512_ternarylogic_epi32(_mm512_srli_epi32(v[0], 24), _mm512_slli_epi32(v[1], 8),
                                        low24, 0xA8);
    c[2][h] = _mm512_ternarylogic_epi32(_mm512_srli_epi32(v[1], 16), _mm512_slli_epi32(v[2], 16),
                                        low24, 0xA8);
    c[3][h] = _mm512_srli_epi32(v[2], 8);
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

// c[slot][h] and e[slot][h] of one group (R = 1 leaves c zero: all its
// windows lie in e).
template <int R>
TESK_ZMM_INLINE void zmm_group_bits(const uint16_t* buf, __m512i (*c)[2], __m512i (*e)[2]) {
  if constexpr (R == 1) {
    const __m512i d[2] = {_mm512_loadu_si512(buf), _mm512_loadu_si512(buf + 32)};
    for (int h = 0; h < 2; ++h) {
      const __m512i n1 = _mm512_alignr_epi32(d[h ^ 1], d[h], 1);  // lanes l+1
      const __m512i n2 = _mm512_alignr_epi32(d[h ^ 1], d[h], 2);  // lanes l+2
      e[0][h] = zmm_r1_window<0>(d[h], n1, n2);
      e[1][h] = zmm_r1_window<1>(d[h], n1, n2);
      e[2][h] = zmm_r1_window<2>(d[h], n1, n2);
      e[3][h] = zmm_r1_window<3>(d[h], n1, n2);
      for (int slot = 0; slot < 4; ++slot) c[slot][h] = _mm512_setzero_si512();
    }
  } else {
    if constexpr (R == 2) {
      zmm_chunks_r2(buf, c);
    } else if constexpr (R == 3) {
      zmm_chunks_r3(buf, c);
    } else {
      zmm_chunks_r4(buf, c);
    }
    // cont = the top 16 bits of the next lane's chunk.
    for (int slot = 0; slot < 4; ++slot) {
      for (int h = 0; h < 2; ++h) {
        __m512i cont = _mm512_alignr_epi32(c[slot][h ^ 1], c[slot][h], 1);
        if constexpr (R > 2) cont = _mm512_srli_epi32(cont, 8 * R - 16);
        e[slot][h] = _mm512_or_si512(_mm512_slli_epi32(c[slot][h], 16), cont);
      }
    }
  }
}

// ---- Decompression.
//
// Decompression writes every group once, so it visits the groups in memory
// order (packed words and output rows both run forward), not in the
// products' warp order, and cuts each state vector out of C and E right
// before decoding it, as the products do.

// Step J of one tile as fp16 bits, lanes 0..31: the decoders' values are
// fp16 values, so the conversion is exact.
template <class D, int R, bool ARITH, int J>
TESK_ZMM_INLINE __m512i zmm_step_bits(const __m512i* c, const __m512i* e) {
  const __m256i lo = _mm512_cvtps_ph(D::decode16(zmm_state<R, J>(c[0], e[0]), ARITH),
                                     kZmmRoundNearest);
  const __m256i hi = _mm512_cvtps_ph(D::decode16(zmm_state<R, J>(c[1], e[1]), ARITH),
                                     kZmmRoundNearest);
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

template <class D, int R, bool ARITH, int... J>
TESK_ZMM_INLINE void zmm_tile_bits(const __m512i* c, const __m512i* e, __m512i* d,
                                   std::integer_sequence<int, J...>) {
  ((d[J] = zmm_step_bits<D, R, ARITH, J>(c, e)), ...);
}

// One 64-byte output row, a streaming store with STREAM.
template <bool STREAM>
TESK_ZMM_INLINE void zmm_store_row64(uint16_t* dst, __m512i row) {
  if constexpr (STREAM) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), row);
  } else {
    _mm512_storeu_si512(dst, row);
  }
}

// Writes the 16 rows x 32 columns of one group row half at dst (row stride
// k) from d[subki][j], the fp16 bits of step j for lanes 0..31 of the tile
// in column half subki. Unpacking steps 0/1 (4/5) word by word gives, in
// 128-bit lane q, tile row 2q (low unpack) or 2q + 1 (high unpack), columns
// 0..7 (8..15); steps 2/3, 6/7 give the rows 8 below. A qword permute joins
// the two column quarters of a tile row, a 256-bit shuffle the two tiles:
// every store is one whole 64-byte row.
template <bool STREAM>
TESK_ZMM_INLINE void zmm_store_group_rows(uint16_t* dst, int64_t k, const __m512i (*d)[8]) {
  const __m512i rows_01 = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);   // lanes 0, 1
  const __m512i rows_23 = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);  // lanes 2, 3
  for (int down = 0; down < 2; ++down) {
    for (int odd = 0; odd < 2; ++odd) {
      __m512i lo[2], hi[2];  // [subki]: tile rows (2q + odd) for lanes q = 0, 1 / q = 2, 3
      for (int subki = 0; subki < 2; ++subki) {
        const __m512i* dl = d[subki] + 2 * down;
        const __m512i c0 =
            odd ? _mm512_unpackhi_epi16(dl[0], dl[1]) : _mm512_unpacklo_epi16(dl[0], dl[1]);
        const __m512i c1 =
            odd ? _mm512_unpackhi_epi16(dl[4], dl[5]) : _mm512_unpacklo_epi16(dl[4], dl[5]);
        lo[subki] = _mm512_permutex2var_epi64(c0, rows_01, c1);
        hi[subki] = _mm512_permutex2var_epi64(c0, rows_23, c1);
      }
      uint16_t* row = dst + (8 * down + odd) * k;
      zmm_store_row64<STREAM>(row, _mm512_shuffle_i64x2(lo[0], lo[1], 0x44));
      zmm_store_row64<STREAM>(row + 2 * k, _mm512_shuffle_i64x2(lo[0], lo[1], 0xEE));
      zmm_store_row64<STREAM>(row + 4 * k, _mm512_shuffle_i64x2(hi[0], hi[1], 0x44));
      zmm_store_row64<STREAM>(row + 6 * k, _mm512_shuffle_i64x2(hi[0], hi[1], 0xEE));
    }
  }
}

template <class D, int R, bool ARITH, bool STREAM>
TESK_ZMM_FN void zmm_decompress_run(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const Geom g = Geom::make(m, k, R);
  for (int64_t p = 0; p < m / 32; ++p) {
    for (int64_t n = 0; n < k / 32; ++n) {
      __m512i c[4][2], e[4][2];
      zmm_group_bits<R>(packed + group_offset<R>(g, p, n), c, e);
      for (int submi = 0; submi < 2; ++submi) {
        __m512i dec[2][8];  // [subki][j]: step j of lanes 0..31
        for (int subki = 0; subki < 2; ++subki) {
          const int slot = kSlotMap[submi][subki];
          zmm_tile_bits<D, R, ARITH>(c[slot], e[slot], dec[subki],
                                     std::make_integer_sequence<int, 8>{});
        }
        zmm_store_group_rows<STREAM>(W + (32 * p + 16 * submi) * k + 32 * n, k, dec);
      }
    }
  }
}

// Outputs well beyond the L2 cache bypass it with streaming stores (64-byte
// aligned rows): they would only evict the packed input, and streamed lines
// need no read for ownership.
constexpr int64_t kStreamBytes = 4 << 20;

template <class D, int R>
TESK_ZMM_FN void zmm_decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const bool stream = m * k * 2 >= kStreamBytes && reinterpret_cast<uintptr_t>(W) % 64 == 0;
  const bool arith = zmm_use_arith();
  if (stream) {
    if (arith) {
      zmm_decompress_run<D, R, true, true>(packed, W, m, k);
    } else {
      zmm_decompress_run<D, R, false, true>(packed, W, m, k);
    }
    _mm_sfence();
  } else if (arith) {
    zmm_decompress_run<D, R, true, false>(packed, W, m, k);
  } else {
    zmm_decompress_run<D, R, false, false>(packed, W, m, k);
  }
  _mm256_zeroupper();
}

// The fp32 panels of the large-batch products: one tile transposed.
//
// A tile column is one column class q of the 32 lanes (lanes 4r + q are
// rows r = 0..7) at two steps j and j ^ 2 (rows r and r + 8). Regrouping the
// lanes once per tile, classes 0 and 1 into one vector and 2 and 3 into the
// other, eight lanes each in row order, makes a whole 16-row column of two
// decoded vectors' halves: one 256-bit shuffle per column, where lanes in
// their natural order would need a lane permute and a 4x4 transpose.

// c or e of a tile's 32 lanes (v[0], v[1]) regrouped: out[0] holds lanes
// 4r (r = 0..7) then 4r + 1, out[1] lanes 4r + 2 then 4r + 3.
TESK_ZMM_INLINE void zmm_class_pairs(const __m512i* v, __m512i* out) {
  const __m512i pair01 =
      _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
  const __m512i pair23 = _mm512_add_epi32(pair01, _mm512_set1_epi32(2));
  out[0] = _mm512_permutex2var_epi32(v[0], pair01, v[1]);
  out[1] = _mm512_permutex2var_epi32(v[0], pair23, v[1]);
}

// Tile columns 2q + (J & 1) + 8 * (J >> 2), q = 0..3, of one tile's
// regrouped lanes cp, ep: class q = 2p + half takes rows 0..7 from that half
// of step J of class pair p, rows 8..15 from step J + 2. Writes dst[c * ld
// + r] = v or dst[c * ld + r] + v, v = scale * weight, tile row r, tile
// column c: a multiply then an add, never fused, as in the scalar tier.
// Each pair of steps is decoded right before its stores: with a whole
// tile's sixteen vectors decoded first, R = 3 and 4 measured 5-10 % slower.
template <class D, int R, bool ARITH, bool ACCUM, int J>
TESK_ZMM_INLINE void zmm_store_steps_f32t(const __m512i* cp, const __m512i* ep, float* dst,
                                          int64_t ld, __m512 scale) {
  for (int p = 0; p < 2; ++p) {
    const __m512 top = D::decode16(zmm_state<R, J>(cp[p], ep[p]), ARITH);
    const __m512 bottom = D::decode16(zmm_state<R, J + 2>(cp[p], ep[p]), ARITH);
    const __m512 cols[2] = {_mm512_shuffle_f32x4(top, bottom, 0x44),
                            _mm512_shuffle_f32x4(top, bottom, 0xEE)};
    for (int half = 0; half < 2; ++half) {
      float* col = dst + (4 * p + 2 * half + (J & 1) + 8 * (J >> 2)) * ld;
      __m512 v = _mm512_mul_ps(cols[half], scale);
      if constexpr (ACCUM) v = _mm512_add_ps(_mm512_loadu_ps(col), v);
      _mm512_storeu_ps(col, v);
    }
  }
}

template <class D, int R, bool ARITH, bool ACCUM>
TESK_ZMM_FN void zmm_decompress_f32t_run(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                         int64_t k, int64_t c_begin, int64_t c_end, float scale) {
  const Geom g = Geom::make(m, k, R);
  const __m512 vscale = _mm512_set1_ps(scale);
  for (int64_t p = 0; p < m / 32; ++p) {
    for (int64_t n = c_begin / 32; n < c_end / 32; ++n) {
      __m512i c[4][2], e[4][2];
      zmm_group_bits<R>(packed + group_offset<R>(g, p, n), c, e);
      for (int submi = 0; submi < 2; ++submi) {
        for (int subki = 0; subki < 2; ++subki) {
          const int slot = kSlotMap[submi][subki];
          __m512i cp[2], ep[2];
          zmm_class_pairs(c[slot], cp);
          zmm_class_pairs(e[slot], ep);
          float* tile = Wt + (32 * n + 16 * subki - c_begin) * ld + 32 * p + 16 * submi;
          zmm_store_steps_f32t<D, R, ARITH, ACCUM, 0>(cp, ep, tile, ld, vscale);
          zmm_store_steps_f32t<D, R, ARITH, ACCUM, 1>(cp, ep, tile, ld, vscale);
          zmm_store_steps_f32t<D, R, ARITH, ACCUM, 4>(cp, ep, tile, ld, vscale);
          zmm_store_steps_f32t<D, R, ARITH, ACCUM, 5>(cp, ep, tile, ld, vscale);
        }
      }
    }
  }
}

template <class D, int R>
TESK_ZMM_FN void zmm_decompress_f32t_impl(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                          int64_t k, int64_t c_begin, int64_t c_end, float scale,
                                          bool accum) {
  const DefaultFpEnv fp_env;  // the scaling rounds with MXCSR
  const bool arith = zmm_use_arith();
  if (arith && accum) {
    zmm_decompress_f32t_run<D, R, true, true>(packed, Wt, ld, m, k, c_begin, c_end, scale);
  } else if (arith) {
    zmm_decompress_f32t_run<D, R, true, false>(packed, Wt, ld, m, k, c_begin, c_end, scale);
  } else if (accum) {
    zmm_decompress_f32t_run<D, R, false, true>(packed, Wt, ld, m, k, c_begin, c_end, scale);
  } else {
    zmm_decompress_f32t_run<D, R, false, false>(packed, Wt, ld, m, k, c_begin, c_end, scale);
  }
  _mm256_zeroupper();
}

// ---- Products.
//
// One tile half h (lanes 16h..16h+15) covers tile rows 4h..4h+3 (steps
// 0, 1, 4, 5, into the accumulator of half 0) and those rows + 8 (steps
// 2, 3, 6, 7, half 1); lane i of an accumulator is row 4h + i/4 (+ 8),
// column class i % 4. Step J feeds half kStepHalf<J> and multiplies
// xp[kStepColumn<J>]; each half's chain takes its four steps in ascending
// order, the order the AVX2 tier uses.
template <int J>
constexpr int kStepHalf = (J >> 1) & 1;
template <int J>
constexpr int kStepColumn = (J & 1) + 2 * (J >> 2);

// Steps of the chain of half HALF, in chain order: T = 0..3.
template <int HALF, int T>
constexpr int kChainStep = 2 * HALF + (T & 1) + 4 * (T >> 1);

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

// Step J of one tile (chunks c[h], window bottoms e[h]) into the block's
// register accumulators acc[half][h].
template <class D, int R, bool ARITH, int J>
TESK_ZMM_INLINE void zmm_step_fma(const __m512i* c, const __m512i* e, const __m512* xp,
                                  __m512 (*acc)[2]) {
  for (int h = 0; h < 2; ++h) {
    const __m512 d = D::decode16(zmm_state<R, J>(c[h], e[h]), ARITH);
    acc[kStepHalf<J>][h] = _mm512_fmadd_ps(d, xp[kStepColumn<J>], acc[kStepHalf<J>][h]);
  }
}

template <class D, int R, bool ARITH, int... J>
TESK_ZMM_INLINE void zmm_tile_fma(const __m512i* c, const __m512i* e, const __m512* xp,
                                  __m512 (*acc)[2], std::integer_sequence<int, J...>) {
  (zmm_step_fma<D, R, ARITH, J>(c, e, xp, acc), ...);
}

template <class D, int R, bool ARITH>
TESK_ZMM_FN void zmm_matvec_run(const uint16_t* packed, const float* x, float* y, int64_t m,
                                int64_t k, float wscale, bool accum, int64_t blk_begin,
                                int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  const __m512i px[4] = {zmm_pidx(0), zmm_pidx(1), zmm_pidx(8), zmm_pidx(9)};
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
        __m512i c[4][2], e[4][2];
        zmm_group_bits<R>(packed + group_offset<R>(g, p, n), c, e);
        for (int subki = 0; subki < 2; ++subki) {
          __m512 xp[4];
          zmm_activations(x + 32 * n + 16 * subki, px, xp);
          for (int submi = 0; submi < 2; ++submi) {
            const int slot = kSlotMap[submi][subki];
            zmm_tile_fma<D, R, ARITH>(c[slot], e[slot], xp, acc[submi],
                                      std::make_integer_sequence<int, 8>{});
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
  const DefaultFpEnv fp_env;
  if (zmm_use_arith()) {
    zmm_matvec_run<D, R, true>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  } else {
    zmm_matvec_run<D, R, false>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  }
  _mm256_zeroupper();
}

// d[T][h] = the weights of step kChainStep<HALF, T> of one tile.
template <class D, int R, bool ARITH, int HALF, int... T>
TESK_ZMM_INLINE void zmm_decode_chain(const __m512i* c, const __m512i* e, __m512 (*d)[2],
                                      std::integer_sequence<int, T...>) {
  ((d[T][0] = D::decode16(zmm_state<R, kChainStep<HALF, T>>(c[0], e[0]), ARITH),
    d[T][1] = D::decode16(zmm_state<R, kChainStep<HALF, T>>(c[1], e[1]), ARITH)),
   ...);
}

// The chains of half HALF of the tile at row half submi for B batch rows:
// acc[b][submi] holds the block's partial sums of row b, xp[b] the tile's
// permuted activations of row b.
template <class D, int R, bool ARITH, int HALF>
TESK_ZMM_INLINE void zmm_tile_chains(const __m512i* c, const __m512i* e, int64_t B,
                                     float (*acc)[2][2][2][16], int submi,
                                     const float (*xp)[4][16]) {
  // Decoded once, used by every batch row.
  __m512 d[4][2];
  zmm_decode_chain<D, R, ARITH, HALF>(c, e, d, std::make_integer_sequence<int, 4>{});
  for (int64_t b = 0; b < B; ++b) {
    for (int h = 0; h < 2; ++h) {
      float* a_p = acc[b][submi][HALF][h];
      __m512 a = _mm512_load_ps(a_p);
      for (int t = 0; t < 4; ++t) a = _mm512_fmadd_ps(d[t][h], _mm512_load_ps(xp[b][t]), a);
      _mm512_store_ps(a_p, a);
    }
  }
}

template <class D, int R, bool ARITH>
TESK_ZMM_FN void zmm_matmul_run(const uint16_t* packed, const float* x, float* y, int64_t B,
                                int64_t m, int64_t k, float wscale, bool accum, int64_t blk_begin,
                                int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  const __m512i px[4] = {zmm_pidx(0), zmm_pidx(1), zmm_pidx(8), zmm_pidx(9)};
  alignas(64) float accbuf[kMatmulBatchMax][2][2][2][16];  // [b][submi][half][h][lane]
  // The group's permuted activations, made once per group for every row:
  // [subki][b][column][lane].
  alignas(64) float xpbuf[2][kMatmulBatchMax][4][16];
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
        __m512i c[4][2], e[4][2];
        zmm_group_bits<R>(packed + group_offset<R>(g, p, n), c, e);
        for (int subki = 0; subki < 2; ++subki) {
          for (int64_t b = 0; b < B; ++b) {
            __m512 xp[4];
            zmm_activations(x + b * k + 32 * n + 16 * subki, px, xp);
            for (int i = 0; i < 4; ++i) _mm512_store_ps(xpbuf[subki][b][i], xp[i]);
          }
        }
        for (int subki = 0; subki < 2; ++subki) {
          for (int submi = 0; submi < 2; ++submi) {
            const int slot = kSlotMap[submi][subki];
            zmm_tile_chains<D, R, ARITH, 0>(c[slot], e[slot], B, accbuf, submi, xpbuf[subki]);
            zmm_tile_chains<D, R, ARITH, 1>(c[slot], e[slot], B, accbuf, submi, xpbuf[subki]);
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
  const DefaultFpEnv fp_env;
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
TESK_ZMM_FN void zmm_decompress_f32t(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                     int64_t k, int64_t c0, int64_t c1, int R, float scale,
                                     bool accum) {
  switch (R) {
    case 1: return zmm_decompress_f32t_impl<D, 1>(packed, Wt, ld, m, k, c0, c1, scale, accum);
    case 2: return zmm_decompress_f32t_impl<D, 2>(packed, Wt, ld, m, k, c0, c1, scale, accum);
    case 3: return zmm_decompress_f32t_impl<D, 3>(packed, Wt, ld, m, k, c0, c1, scale, accum);
    default: return zmm_decompress_f32t_impl<D, 4>(packed, Wt, ld, m, k, c0, c1, scale, accum);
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

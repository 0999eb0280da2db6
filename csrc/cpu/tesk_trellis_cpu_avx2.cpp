// AVX2 tier: eight 32-bit lanes per vector. States are unpacked with vector
// shifts, decoded eight at a time (3inst arithmetic through F16C, or a gather
// from g_lut32) and fed to fused multiply-adds, four partial sums per output
// row. Every function that runs vector code is compiled for avx2, fma and
// f16c; the tier test admits this tier only when the CPU has all three.
//
// Every kernel takes a group's states from its chunks straight to the
// decoder, in registers. Scratch per product call (stack, 32-byte aligned):
// the accumulators [b][submi][half][q][lane] (4 KiB) and the permuted
// activations of one 16-column tile per batch row (1 KiB).
#include <immintrin.h>

#include <utility>

#include "tesk_trellis_cpu.h"
#include "tesk_trellis_layout.h"

#define TESK_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace tesk_cpu {
namespace {

// ---- decoders --------------------------------------------------------------

// The fp16 half of the 3inst code in bits 16..31 of the hash v, as an fp32
// value. An arithmetic shift by 3 moves the half's exponent and mantissa into
// the fp32 fields below its sign; the mask keeps the sign and the low 12 bits
// the code keeps, and the XOR applies the code's XOR and rebiases the
// exponent: code exponents 12..15 become fp32 exponents 124..127 by setting
// three bits that are clear.
TESK_AVX2 inline __m256 code_half_f32(__m256i v) {
  constexpr uint32_t kMask = 0x81FFE000u;  // fp16 bits 15, 11..0 of k3instMask, moved
  constexpr uint32_t kXor = 0x076C0000u    // k3instXor's fp16 bits, moved
                            | 0x38000000u;  // exponent + 112
  return _mm256_castsi256_ps(
      _mm256_xor_si256(_mm256_and_si256(_mm256_srai_epi32(v, 3), _mm256_set1_epi32(int(kMask))),
                       _mm256_set1_epi32(int(kXor))));
}

// value(s) of eight states (one per 32-bit lane) as fp32. The kernels run
// under DefaultFpEnv, so the arithmetic rounds to nearest even.
TESK_AVX2 inline __m256 decode8_arith(__m256i s) {
  const __m256i h = _mm256_add_epi32(_mm256_mullo_epi32(s, _mm256_set1_epi32(int(k3instMul))),
                                     _mm256_set1_epi32(int(k3instAdd)));
  const __m256 lo = code_half_f32(_mm256_slli_epi32(h, 16));
  const __m256 hi = code_half_f32(h);
  // The sum of two 3inst halves is exact in fp32. Veltkamp's splitting with
  // 2^13 + 1 rounds it to 24 - 13 = 11 significant bits, to nearest even:
  // the fp16 rounding of the code (checked for all 65536 states).
  const __m256 sum = _mm256_add_ps(lo, hi);
  const __m256 big = _mm256_mul_ps(sum, _mm256_set1_ps(8193.0f));
  return _mm256_add_ps(big, _mm256_sub_ps(sum, big));
}

// g_lut32[s] of eight states.
TESK_AVX2 inline __m256 decode8_lut(__m256i idx) { return _mm256_i32gather_ps(g_lut32, idx, 4); }

// Read once per kernel call; both decoders give the same values.
TESK_AVX2 inline bool use_arith() {
  return g_decode_variant.load(std::memory_order_relaxed) != DECODE_LUT;
}

// The kernels pass a compile-time arith, so the test folds away.
TESK_AVX2 inline __m256 decode8(__m256i s, bool arith) {
  return arith ? decode8_arith(s) : decode8_lut(s);
}

// ---- state unpacking -------------------------------------------------------

// Element i = element idx[i] of x0, x1 or x2: of x1 where From1 has bit i
// set, of x2 where From2 has it, of x0 elsewhere.
template <int From1, int From2>
TESK_AVX2 inline __m256i pick3(__m256i x0, __m256i x1, __m256i x2, __m256i idx) {
  const __m256i p01 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(x0, idx),
                                         _mm256_permutevar8x32_epi32(x1, idx), From1);
  return _mm256_blend_epi32(p01, _mm256_permutevar8x32_epi32(x2, idx), From2);
}

// c[slot] = chunks of lanes 8q .. 8q+7, one lane per 32-bit element, in lane
// order; a lane's 2*R words start at word 2*R*l.
template <int R>
TESK_AVX2 inline void lane_chunks8(const uint16_t* buf, int q, __m256i* c) {
  const __m256i* src = reinterpret_cast<const __m256i*>(buf + 16 * R * q);
  if constexpr (R == 1) {
    // One dword per lane, chunk i = byte i.
    const __m256i v = _mm256_loadu_si256(src);
    const __m256i byte = _mm256_set1_epi32(0xFF);
    c[0] = _mm256_and_si256(v, byte);
    c[1] = _mm256_and_si256(_mm256_srli_epi32(v, 8), byte);
    c[2] = _mm256_and_si256(_mm256_srli_epi32(v, 16), byte);
    c[3] = _mm256_srli_epi32(v, 24);
  } else if constexpr (R == 2) {
    // Two dwords per lane: (chunk1:chunk0), (chunk3:chunk2). The shuffles take
    // the even / odd dwords in lane order 0,1,4,5 | 2,3,6,7; the 64-bit
    // permute restores 0..7.
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(src));
    const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(src + 1));
    const __m256 even_mixed = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd_mixed = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256i even =
        _mm256_permute4x64_epi64(_mm256_castps_si256(even_mixed), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i odd =
        _mm256_permute4x64_epi64(_mm256_castps_si256(odd_mixed), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i half = _mm256_set1_epi32(0xFFFF);
    c[0] = _mm256_and_si256(even, half);
    c[1] = _mm256_srli_epi32(even, 16);
    c[2] = _mm256_and_si256(odd, half);
    c[3] = _mm256_srli_epi32(odd, 16);
  } else if constexpr (R == 3) {
    // Three dwords r1, r2, r3 per lane: dwords 3i .. 3i+2 of the 24 loaded
    // for lane 8q+i. Each index vector brings the wanted dwords of all three
    // loads to their lane positions; the blends pick the load each comes from.
    const __m256i x0 = _mm256_loadu_si256(src);
    const __m256i x1 = _mm256_loadu_si256(src + 1);
    const __m256i x2 = _mm256_loadu_si256(src + 2);
    const __m256i i1 = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
    const __m256i i2 = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
    const __m256i i3 = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
    const __m256i r1 = pick3<0x38, 0xC0>(x0, x1, x2, i1);
    const __m256i r2 = pick3<0x18, 0xE0>(x0, x1, x2, i2);
    const __m256i r3 = pick3<0x1C, 0xE0>(x0, x1, x2, i3);
    const __m256i low24 = _mm256_set1_epi32(0xFFFFFF);
    const __m256i r1r2 = _mm256_or_si256(_mm256_srli_epi32(r1, 24), _mm256_slli_epi32(r2, 8));
    const __m256i r2r3 = _mm256_or_si256(_mm256_srli_epi32(r2, 16), _mm256_slli_epi32(r3, 16));
    c[0] = _mm256_and_si256(r1, low24);
    c[1] = _mm256_and_si256(r1r2, low24);
    c[2] = _mm256_and_si256(r2r3, low24);
    c[3] = _mm256_srli_epi32(r3, 8);
  } else {
    // Four dwords per lane, chunk i = dword i: a 4x8 transpose. After the two
    // unpack stages the lanes sit in order 0,2,4,6 | 1,3,5,7.
    const __m256i a = _mm256_loadu_si256(src);
    const __m256i b = _mm256_loadu_si256(src + 1);
    const __m256i cc = _mm256_loadu_si256(src + 2);
    const __m256i d = _mm256_loadu_si256(src + 3);
    const __m256i ab_lo = _mm256_unpacklo_epi32(a, b);
    const __m256i cd_lo = _mm256_unpacklo_epi32(cc, d);
    const __m256i ab_hi = _mm256_unpackhi_epi32(a, b);
    const __m256i cd_hi = _mm256_unpackhi_epi32(cc, d);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    c[0] = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(ab_lo, cd_lo), order);
    c[1] = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(ab_lo, cd_lo), order);
    c[2] = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(ab_hi, cd_hi), order);
    c[3] = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(ab_hi, cd_hi), order);
  }
}

// Lanes of (cur, next) shifted down by N: element i is element i+N of the
// 16-element concatenation, i.e. the chunks of lanes l+N for l = 8q .. 8q+7.
template <int N>
TESK_AVX2 inline __m256i lanes_ahead(__m256i cur, __m256i next) {
  const __m256i rot = _mm256_setr_epi32(N % 8, (N + 1) % 8, (N + 2) % 8, (N + 3) % 8, (N + 4) % 8,
                                        (N + 5) % 8, (N + 6) % 8, (N + 7) % 8);
  constexpr int kFromNext = (0xFF << (8 - N)) & 0xFF;
  return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(cur, rot),
                            _mm256_permutevar8x32_epi32(next, rot), kFromNext);
}

// Step j of eight lanes: bits R*(8-j) .. R*(8-j)+15 of ext = chunk:cont. The
// windows that start at bit 16 or above lie inside the chunk; the others lie
// inside low = the bottom 32 bits of ext. Step 0 is the top 16 bits of ext and
// needs no mask.
template <int R, int J>
TESK_AVX2 inline __m256i lane_step8(__m256i chunk, __m256i low) {
  constexpr int sh = R * (8 - J);
  __m256i v;
  if constexpr (sh >= 16) {
    v = _mm256_srli_epi32(chunk, sh - 16);
  } else {
    v = _mm256_srli_epi32(low, sh);
  }
  if constexpr (J == 0) {
    return v;
  } else {
    return _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));
  }
}

template <int R, int... J>
TESK_AVX2 inline void all_steps8(__m256i chunk, __m256i low, __m256i* s,
                                 std::integer_sequence<int, J...>) {
  ((s[J] = lane_step8<R, J>(chunk, low)), ...);
}

// The chunks of a group: c[q][slot] for lanes 8q .. 8q+7 of every slot.
template <int R>
TESK_AVX2 inline void group_chunks8(const uint16_t* buf, __m256i (*c)[4]) {
  for (int q = 0; q < 4; ++q) lane_chunks8<R>(buf, q, c[q]);
}

// low = bottom 32 bits of (chunk << 16) | cont for lanes 8q .. 8q+7 of the
// tile in slot, cont being the 16 stream bits after the chunk: for R >= 2
// the top 16 bits of lane l+1's chunk, for R = 1 the chunks of lanes l+1
// and l+2.
template <int R>
TESK_AVX2 inline __m256i lane_low8(const __m256i (*c)[4], int slot, int q) {
  const __m256i cur = c[q][slot];
  const __m256i next = c[(q + 1) & 3][slot];
  if constexpr (R == 1) {
    return _mm256_or_si256(_mm256_slli_epi32(cur, 16),
                           _mm256_or_si256(_mm256_slli_epi32(lanes_ahead<1>(cur, next), 8),
                                           lanes_ahead<2>(cur, next)));
  } else {
    return _mm256_or_si256(_mm256_slli_epi32(cur, 16),
                           _mm256_srli_epi32(lanes_ahead<1>(cur, next), 8 * R - 16));
  }
}

// s[j] = step j of lanes 8q .. 8q+7 of the tile in slot: the same integers
// as unpack_group_states<R>, from the group's chunks.
template <int R>
TESK_AVX2 inline void lane_steps8(const __m256i (*c)[4], int slot, int q, __m256i* s) {
  all_steps8<R>(c[q][slot], lane_low8<R>(c, slot, q), s, std::make_integer_sequence<int, 8>{});
}

// ---- decompression ---------------------------------------------------------

// fp16 bits of eight states: every decoded value is an fp16 value, so the
// conversion is exact.
template <bool Arith>
TESK_AVX2 inline __m128i decode8_bits(__m256i s) {
  return _mm256_cvtps_ph(decode8(s, Arith), 0);
}

// One 16-column tile row, a streaming store with Stream.
template <bool Stream>
TESK_AVX2 inline void store_row32(uint16_t* dst, __m256i row) {
  if constexpr (Stream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), row);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), row);
  }
}

// Writes lanes 8q .. 8q+7 of one tile (tile rows 2q, 2q+1 and those + 8,
// all 16 columns) at dst, the tile's top-left element. Interleaving the
// words of steps 0/1 (4/5) gives columns 0..7 (8..15) of row 2q (low
// unpack) or 2q+1 (high unpack); steps 2/3, 6/7 the rows 8 below. Every
// store is one whole 16-column tile row.
template <int R, bool Arith, bool Stream>
TESK_AVX2 inline void decompress_quarter(const __m256i (*c)[4], int slot, int q, uint16_t* dst,
                                         int64_t k) {
  __m256i st[8];
  lane_steps8<R>(c, slot, q, st);
  __m128i e[8];
  for (int j = 0; j < 8; ++j) e[j] = decode8_bits<Arith>(st[j]);
  for (int down = 0; down < 2; ++down) {
    const __m128i* ed = e + 2 * down;
    uint16_t* row = dst + (2 * q + 8 * down) * k;
    store_row32<Stream>(row, _mm256_set_m128i(_mm_unpacklo_epi16(ed[4], ed[5]),
                                              _mm_unpacklo_epi16(ed[0], ed[1])));
    store_row32<Stream>(row + k, _mm256_set_m128i(_mm_unpackhi_epi16(ed[4], ed[5]),
                                                  _mm_unpackhi_epi16(ed[0], ed[1])));
  }
}

// Decompression writes every group once, so it visits them in memory order
// (the packed words and the output rows both run forward), not in the
// products' warp order.
template <int R, bool Arith, bool Stream>
TESK_AVX2 void decompress_walk(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const Geom g = Geom::make(m, k, R);
  for (int64_t p = 0; p < m / 32; ++p) {
    for (int64_t n = 0; n < k / 32; ++n) {
      __m256i c[4][4];  // [q][slot]
      group_chunks8<R>(packed + group_offset<R>(g, p, n), c);
      for (int submi = 0; submi < 2; ++submi) {
        for (int q = 0; q < 4; ++q) {
          for (int subki = 0; subki < 2; ++subki) {
            decompress_quarter<R, Arith, Stream>(
                c, kSlotMap[submi][subki], q,
                W + (32 * p + 16 * submi) * k + 32 * n + 16 * subki, k);
          }
        }
      }
    }
  }
}

// Outputs well beyond the L2 cache bypass it with streaming stores (32-byte
// aligned rows): they would only evict the packed input, and streamed lines
// need no read for ownership.
constexpr int64_t kStreamBytes = 4 << 20;

template <int R>
TESK_AVX2 void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const bool stream = m * k * 2 >= kStreamBytes && reinterpret_cast<uintptr_t>(W) % 32 == 0;
  const bool arith = use_arith();
  if (stream) {
    if (arith) {
      decompress_walk<R, true, true>(packed, W, m, k);
    } else {
      decompress_walk<R, false, true>(packed, W, m, k);
    }
    _mm_sfence();
  } else if (arith) {
    decompress_walk<R, true, false>(packed, W, m, k);
  } else {
    decompress_walk<R, false, false>(packed, W, m, k);
  }
}

// Lane classes of a tile: out[c] element r = lane c + 4r of the quarters
// in[q] (lanes 8q .. 8q+7), i.e. element c + 4 * (r & 1) of in[r >> 1].
// Every step puts tile row r (rows 8 lower for steps 2, 3, 6, 7) of column
// class c (tile column 2c + (j & 1) + 8 * (j >> 2)) in lane c + 4r, so a
// class holds one column's eight rows in order. Two unpack stages leave the
// rows in order 0, 2, 4, 6 | 1, 3, 5, 7; the permute restores them.
TESK_AVX2 inline void lane_classes(__m256i* v) {
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  v[0] = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(t0, t2), order);
  v[1] = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(t0, t2), order);
  v[2] = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(t1, t3), order);
  v[3] = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(t1, t3), order);
}

// Decodes one tile (the tile in slot of a group's chunks c) and writes it
// transposed: dst[col * ld + row] = v or dst[col * ld + row] + v, v = scale *
// weight (a multiply then an add, as in the scalar tier). The chunks go into
// class order before the steps are cut from them (a state's window is lane
// by lane), so every decoded vector is a column's eight rows.
template <int R, bool Arith, bool Accum>
TESK_AVX2 inline void decompress_tile_f32t(const __m256i (*c)[4], int slot, float* dst,
                                           int64_t ld, __m256 scale) {
  __m256i chunk[4], low[4];
  for (int q = 0; q < 4; ++q) {
    chunk[q] = c[q][slot];
    low[q] = lane_low8<R>(c, slot, q);
  }
  lane_classes(chunk);
  lane_classes(low);
  for (int cls = 0; cls < 4; ++cls) {
    __m256i s[8];
    all_steps8<R>(chunk[cls], low[cls], s, std::make_integer_sequence<int, 8>{});
    for (int j = 0; j < 8; ++j) {
      float* col = dst + (2 * cls + (j & 1) + 8 * (j >> 2)) * ld + 8 * ((j >> 1) & 1);
      __m256 v = _mm256_mul_ps(decode8(s[j], Arith), scale);
      if constexpr (Accum) v = _mm256_add_ps(_mm256_loadu_ps(col), v);
      _mm256_storeu_ps(col, v);
    }
  }
}

template <int R, bool Arith, bool Accum>
TESK_AVX2 void decompress_f32t_walk(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                    int64_t k, int64_t c_begin, int64_t c_end, float scale) {
  const Geom g = Geom::make(m, k, R);
  const __m256 vscale = _mm256_set1_ps(scale);
  for (int64_t p = 0; p < m / 32; ++p) {
    for (int64_t n = c_begin / 32; n < c_end / 32; ++n) {
      __m256i c[4][4];  // [q][slot]
      group_chunks8<R>(packed + group_offset<R>(g, p, n), c);
      for (int submi = 0; submi < 2; ++submi) {
        for (int subki = 0; subki < 2; ++subki) {
          float* tile = Wt + (32 * n + 16 * subki - c_begin) * ld + 32 * p + 16 * submi;
          decompress_tile_f32t<R, Arith, Accum>(c, kSlotMap[submi][subki], tile, ld, vscale);
        }
      }
    }
  }
}

template <int R>
TESK_AVX2 void decompress_f32t_impl(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                    int64_t k, int64_t c_begin, int64_t c_end, float scale,
                                    bool accum) {
  const bool arith = use_arith();
  if (arith && accum) {
    decompress_f32t_walk<R, true, true>(packed, Wt, ld, m, k, c_begin, c_end, scale);
  } else if (arith) {
    decompress_f32t_walk<R, true, false>(packed, Wt, ld, m, k, c_begin, c_end, scale);
  } else if (accum) {
    decompress_f32t_walk<R, false, true>(packed, Wt, ld, m, k, c_begin, c_end, scale);
  } else {
    decompress_f32t_walk<R, false, false>(packed, Wt, ld, m, k, c_begin, c_end, scale);
  }
}

// ---- products --------------------------------------------------------------

// Accumulators of one batch row: [submi][half][q][lane]. Lane i of [submi][half][q]
// sums row 16*submi + 8*half + 2q + i/4 of the block over the columns
// k_tile + 2c, +1, +8, +9 of every tile, c = i % 4.
using AccRow = float[2][2][4][8];

// xp[0..3] for the 16 activations at a: (a0 a2 a4 a6)x2, (a1 a3 a5 a7)x2,
// (a8 a10 a12 a14)x2, (a9 a11 a13 a15)x2 - lane i holds the activation of
// lane i's steps 0/2, 1/3, 4/6, 5/7.
TESK_AVX2 inline void permute_activations(const float* a, __m256* xp) {
  const __m256i pidx0 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i pidx1 = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  const __m256 xlo = _mm256_loadu_ps(a);
  const __m256 xhi = _mm256_loadu_ps(a + 8);
  xp[0] = _mm256_permutevar8x32_ps(xlo, pidx0);
  xp[1] = _mm256_permutevar8x32_ps(xlo, pidx1);
  xp[2] = _mm256_permutevar8x32_ps(xhi, pidx0);
  xp[3] = _mm256_permutevar8x32_ps(xhi, pidx1);
}

// One (tile, q) step: the row-r0 chain takes steps 0, 1, 4, 5, the row-r0+8
// chain steps 2, 3, 6, 7, each in that order.
TESK_AVX2 inline void accumulate_step(float* acc_g, float* acc_8, const __m256* d,
                                     const __m256* xp) {
  __m256 ag = _mm256_load_ps(acc_g);
  __m256 a8 = _mm256_load_ps(acc_8);
  ag = _mm256_fmadd_ps(d[0], xp[0], ag);
  ag = _mm256_fmadd_ps(d[1], xp[1], ag);
  ag = _mm256_fmadd_ps(d[4], xp[2], ag);
  ag = _mm256_fmadd_ps(d[5], xp[3], ag);
  a8 = _mm256_fmadd_ps(d[2], xp[0], a8);
  a8 = _mm256_fmadd_ps(d[3], xp[1], a8);
  a8 = _mm256_fmadd_ps(d[6], xp[2], a8);
  a8 = _mm256_fmadd_ps(d[7], xp[3], a8);
  _mm256_store_ps(acc_g, ag);
  _mm256_store_ps(acc_8, a8);
}

// Reduces one batch row's accumulators into the block's 32 outputs yb.
TESK_AVX2 inline void reduce_block(const AccRow& acc, float* yb, float wscale, bool accum) {
  for (int submi = 0; submi < 2; ++submi) {
    for (int half = 0; half < 2; ++half) {
      for (int q = 0; q < 4; ++q) {
        const float* a = acc[submi][half][q];
        const int row = 16 * submi + 8 * half + 2 * q;
        const float ve = ((a[0] + a[1]) + (a[2] + a[3])) * wscale;
        const float vo = ((a[4] + a[5]) + (a[6] + a[7])) * wscale;
        if (accum) {
          yb[row] = yb[row] + ve;
          yb[row + 1] = yb[row + 1] + vo;
        } else {
          yb[row] = ve;
          yb[row + 1] = vo;
        }
      }
    }
  }
}

// Accumulates the four tiles of group column n (chunks c) for B batch rows
// (x rows of stride k); xp is scratch for the permuted activations. The
// states go from the chunks to the decoder in registers.
template <int R, bool Arith>
TESK_AVX2 inline void product_group(const __m256i (*c)[4], int64_t n, const float* x, int64_t B,
                                    int64_t k, AccRow* acc, __m256 (*xp)[4]) {
  for (int subki = 0; subki < 2; ++subki) {
    const int64_t k_tile = 32 * n + 16 * subki;
    for (int64_t b = 0; b < B; ++b) permute_activations(x + b * k + k_tile, xp[b]);
    for (int submi = 0; submi < 2; ++submi) {
      const int slot = kSlotMap[submi][subki];
      for (int q = 0; q < 4; ++q) {
        // Decoded once, used by every batch row.
        __m256i st[8];
        lane_steps8<R>(c, slot, q, st);
        __m256 d[8];
        for (int j = 0; j < 8; ++j) d[j] = decode8(st[j], Arith);
        for (int64_t b = 0; b < B; ++b) {
          accumulate_step(acc[b][submi][0][q], acc[b][submi][1][q], d, xp[b]);
        }
      }
    }
  }
}

// x: B rows of k, y: B rows of m (matvec is B = 1, where m never matters).
template <int R, bool Arith>
TESK_AVX2 void product_walk(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                            int64_t k, float wscale, bool accum, int64_t blk_begin,
                            int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  __m256i chunks[4][4];
  alignas(32) AccRow acc[kMatmulBatchMax];
  __m256 xp[kMatmulBatchMax][4];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int64_t b = 0; b < B; ++b) {
      float* a = &acc[b][0][0][0][0];
      for (int i = 0; i < 128; i += 8) _mm256_store_ps(a + i, _mm256_setzero_ps());
    }
    for (int64_t w = 0; w < 32; ++w) {
      const int64_t this_warp_k = g.k_per_block + (w < g.warp_rem ? 2 : 0);
      for (int64_t ki = 0; ki < this_warp_k; ++ki) {
        const int64_t n = group_column(w, ki);
        group_chunks8<R>(packed + group_offset<R>(g, p, n), chunks);
        product_group<R, Arith>(chunks, n, x, B, k, acc, xp);
      }
    }
    for (int64_t b = 0; b < B; ++b) reduce_block(acc[b], y + b * m + 32 * p, wscale, accum);
  }
}

template <int R>
TESK_AVX2 void matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t k,
                           float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  if (use_arith()) {
    product_walk<R, true>(packed, x, y, 1, 0, k, wscale, accum, blk_begin, blk_end);
  } else {
    product_walk<R, false>(packed, x, y, 1, 0, k, wscale, accum, blk_begin, blk_end);
  }
}

template <int R>
TESK_AVX2 void matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                           int64_t k, float wscale, bool accum, int64_t blk_begin,
                           int64_t blk_end) {
  if (use_arith()) {
    product_walk<R, true>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  } else {
    product_walk<R, false>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  }
}

// ---- entry points ----------------------------------------------------------

TESK_AVX2 void decompress_avx2(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  const DefaultFpEnv fp_env;  // the arithmetic decoder rounds with MXCSR
  switch (R) {
    case 1: return decompress_impl<1>(packed, W, m, k);
    case 2: return decompress_impl<2>(packed, W, m, k);
    case 3: return decompress_impl<3>(packed, W, m, k);
    default: return decompress_impl<4>(packed, W, m, k);
  }
}

TESK_AVX2 void matvec_avx2(const uint16_t* packed, const float* x, float* y,
                           [[maybe_unused]] int64_t m, int64_t k, int R, float wscale, bool accum,
                           int64_t blk_begin, int64_t blk_end) {
  const DefaultFpEnv fp_env;
  switch (R) {
    case 1: return matvec_impl<1>(packed, x, y, k, wscale, accum, blk_begin, blk_end);
    case 2: return matvec_impl<2>(packed, x, y, k, wscale, accum, blk_begin, blk_end);
    case 3: return matvec_impl<3>(packed, x, y, k, wscale, accum, blk_begin, blk_end);
    default: return matvec_impl<4>(packed, x, y, k, wscale, accum, blk_begin, blk_end);
  }
}

TESK_AVX2 void matmul_avx2(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                           int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                           int64_t blk_end) {
  const DefaultFpEnv fp_env;
  switch (R) {
    case 1: return matmul_impl<1>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 2: return matmul_impl<2>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 3: return matmul_impl<3>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    default: return matmul_impl<4>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  }
}

TESK_AVX2 void decompress_f32t_avx2(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                   int64_t k, int64_t c_begin, int64_t c_end, int R, float scale,
                                   bool accum) {
  const DefaultFpEnv fp_env;  // the decoder and the scaling round with MXCSR
  switch (R) {
    case 1: return decompress_f32t_impl<1>(packed, Wt, ld, m, k, c_begin, c_end, scale, accum);
    case 2: return decompress_f32t_impl<2>(packed, Wt, ld, m, k, c_begin, c_end, scale, accum);
    case 3: return decompress_f32t_impl<3>(packed, Wt, ld, m, k, c_begin, c_end, scale, accum);
    default: return decompress_f32t_impl<4>(packed, Wt, ld, m, k, c_begin, c_end, scale, accum);
  }
}

constexpr Kernels kAvx2 = {decompress_avx2, matvec_avx2, matmul_avx2, decompress_f32t_avx2, 32, 64,
                           kMatmulBatchMax};

}  // namespace

// Baseline code: the dispatch layer calls this on every CPU while it builds
// the tier table, before any feature test.
const Kernels* avx2_kernels() { return &kAvx2; }

}  // namespace tesk_cpu

// 512-bit bytesum kernels, shared by the AVX-512 and AVX-512 FP16 tiers.
//
// A tier file includes this header once per byte-sum method, naming the
// target, a namespace for the copy and the method:
//
//   #define TESK_BS_TARGET "avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx512vbmi"
//   #define TESK_BS_NS vnni
//   #define TESK_BS_VNNI 1
//   #include "tesk_bytesum_cpu_zmm.h"
//   vnni::matvec(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
//
// and chooses a copy per call. One lane per row of a group: a 512-bit load
// gives dword j of the sixteen rows' streams, so every lane cuts its state t
// out at the same bit offset. With TESK_BS_VNNI 1 the byte sum is a vpdpbusd
// against ones and matvec's cut a VBMI byte shift, with 0 vpmaddubsw +
// vpmaddwd (the same integers) and a shift and mask. Each lane accumulates
// its own row as tesk_bytesum_layout.h prescribes, so both copies and the
// AVX2 tier give the same bits. Per step of sixteen weights the VNNI copy
// issues about eight vector instructions (cut, multiply, add, byte sum,
// convert, fused multiply-add), the bound of its speed. On Zen 5 the
// multiply and the byte sum issue to the two pipes of the multiply-adds, so
// a product of B rows holds them at least (B + 2) / 2 cycles a step. Every
// name has internal linkage; no include guard, by design.

#if !defined(TESK_BS_TARGET) || !defined(TESK_BS_NS) || !defined(TESK_BS_VNNI)
#error "define TESK_BS_TARGET, TESK_BS_NS and TESK_BS_VNNI before including this header"
#endif

// GCC 12's 512-bit intrinsics build their don't-care operands from a
// self-initialised variable, which -Wmaybe-uninitialized reports at every
// inlined use (-Wuninitialized in the functions kept out of line).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "tesk_bytesum_layout.h"
#include "tesk_trellis_cpu.h"

#define TESK_BS_FN __attribute__((target(TESK_BS_TARGET)))
#define TESK_BS_INLINE __attribute__((target(TESK_BS_TARGET), always_inline)) inline

namespace tesk_cpu {
namespace {
namespace TESK_BS_NS {

// Steps per round: a round of 32 steps reads R dwords of each stream.
constexpr int kRound = 32;

// The dwords a round reads: d[q] = dword R*u + q of each lane's stream (q =
// 0..R, the last wrapping to dword 0 of the tail-biting stream) and mid[q] =
// its stream bits 16..47, for the windows that cross into d[q + 1].
template <int R>
struct Round {
  __m512i d[R + 1];
  __m512i mid[R];

  TESK_BS_INLINE Round(const uint16_t* block, int u) {
    for (int q = 0; q <= R; ++q) {
      d[q] = _mm512_loadu_si512(block + 2 * 16 * ((R * u + q) % (8 * R)));
    }
    for (int q = 0; q < R; ++q) {
      mid[q] = _mm512_or_si512(_mm512_slli_epi32(d[q], 16), _mm512_srli_epi32(d[q + 1], 16));
    }
  }

  // State T of the round in every lane: bits [sh, sh + 16) of a dword, cut
  // out by a VBMI byte shift (kMultishift) or a shift and a mask.
  template <int T, bool kMultishift = bool(TESK_BS_VNNI)>
  TESK_BS_INLINE __m512i state() const {
    constexpr int b = R * T;
    constexpr int q = b / 32;
    constexpr int o = b % 32;
    constexpr int sh = o <= 16 ? 16 - o : 32 - o;
    const __m512i src = o <= 16 ? d[q] : mid[q];
    if constexpr (sh == 0) {
      return _mm512_and_si512(src, _mm512_set1_epi32(0xFFFF));
    } else if constexpr (kMultishift) {
      // One byte-granular shift cuts out both bytes of the window of each
      // dword of a qword and zeroes the rest.
      constexpr uint64_t ctrl = uint64_t(sh) | uint64_t(sh + 8) << 8 | uint64_t(32 + sh) << 32 |
                                uint64_t(40 + sh) << 40;
      return _mm512_maskz_multishift_epi64_epi8(0x3333333333333333ull,
                                                _mm512_set1_epi64(int64_t(ctrl)), src);
    } else {
      const __m512i v = _mm512_srli_epi32(src, sh);
      return sh == 16 ? v : _mm512_and_si512(v, _mm512_set1_epi32(0xFFFF));
    }
  }
};

// value(s) of sixteen states, as fp32.
TESK_BS_INLINE __m512 value16(__m512i s) {
  const __m512i x = _mm512_add_epi32(_mm512_mullo_epi32(s, _mm512_set1_epi32(int(kBytesumMul))),
                                     _mm512_set1_epi32(int(kBytesumAdd)));
#if TESK_BS_VNNI
  // The byte sum added to the bits of 2^23 is the float 2^23 + sum; one
  // exact subtraction leaves value(s), off the port the multiply holds.
  const __m512i f = _mm512_dpbusd_epi32(_mm512_set1_epi32(0x4B000000), x,
                                        _mm512_set1_epi32(0x01010101));
  return _mm512_sub_ps(_mm512_castsi512_ps(f), _mm512_set1_ps(8388608.0f + kBytesumOffset));
#else
  const __m512i pairs = _mm512_maddubs_epi16(x, _mm512_set1_epi8(1));
  const __m512i v = _mm512_add_epi32(_mm512_madd_epi16(pairs, _mm512_set1_epi16(1)),
                                     _mm512_set1_epi32(-kBytesumOffset));
  return _mm512_cvtepi32_ps(v);
#endif
}

// Weights of step T for a product of B > 1 rows: the state cut out with a
// shift and a mask, not the multishift. On Zen 5 the multishift issues to
// the two pipes the fused multiply-adds use, the shift and the mask do not,
// and with several multiply-adds per decoded vector those pipes bound the
// product (measured: B = 8 about 8 % faster); with one, fewer instructions
// win and matvec keeps the multishift.
template <int R, int T>
TESK_BS_INLINE __m512 batch_weights(const Round<R>& rd) {
  return value16(rd.template state<T, false>());
}

// ---- products --------------------------------------------------------------

// The round's weights into w (32 steps x 16 lanes), for the fp16 rows.
template <int R, int... T>
TESK_BS_INLINE void decode_round(const Round<R>& rd, float* w, std::integer_sequence<int, T...>) {
  (_mm512_store_ps(w + 16 * T, value16(rd.template state<T>())), ...);
}

TESK_BS_INLINE void store_rows(float* y, __m512 a0, __m512 a1, float wscale, bool accum) {
  __m512 v = _mm512_mul_ps(_mm512_add_ps(a0, a1), _mm512_set1_ps(wscale));
  if (accum) v = _mm512_add_ps(_mm512_loadu_ps(y), v);
  _mm512_storeu_ps(y, v);
}

// The products decode each step's weights kAhead steps before their
// multiply-adds, in a ring of kAhead + 1 registers: a decode is a chain of
// some fifteen cycles, and multiply-adds issued right behind it fill the
// schedulers while they wait. Steps 0 .. kAhead - 1 of a round are decoded
// before its first multiply-add.
constexpr int kAheadOne = 6;   // one group in flight
constexpr int kAheadPair = 2;  // two groups: twice the registers a step

// B = 1, the two groups of a row block in flight: acc[2h + (T & 1)] +=
// w_T * x[T] for group h over the 32 steps of a round, each broadcast of x
// serving both.
template <int R, int T>
TESK_BS_INLINE void matvec_step(const Round<R>& r0, const Round<R>& r1, __m512 (*w)[2],
                                const float* xs, __m512* acc) {
  constexpr int D = kAheadPair;
  if constexpr (T + D < kRound) {
    w[(T + D) % (D + 1)][0] = value16(r0.template state<T + D>());
    w[(T + D) % (D + 1)][1] = value16(r1.template state<T + D>());
  }
  acc[T & 1] = _mm512_fmadd_ps(w[T % (D + 1)][0], _mm512_set1_ps(xs[T]), acc[T & 1]);
  acc[2 + (T & 1)] = _mm512_fmadd_ps(w[T % (D + 1)][1], _mm512_set1_ps(xs[T]), acc[2 + (T & 1)]);
}

template <int R, int... T>
TESK_BS_INLINE void matvec_round(const Round<R>& r0, const Round<R>& r1, const float* xs,
                                 __m512* acc, std::integer_sequence<int, T...>) {
  __m512 w[kAheadPair + 1][2];
  ((T < kAheadPair ? void((w[T][0] = value16(r0.template state<T>()),
                           w[T][1] = value16(r1.template state<T>())))
                   : void()),
   ...);
  (matvec_step<R, T>(r0, r1, w, xs, acc), ...);
}

template <int R>
TESK_BS_FN void matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t k,
                            float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const int64_t segs = k / kBytesumSegment;
  for (int64_t g = 2 * blk_begin; g < 2 * blk_end; g += 2) {
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                     _mm512_setzero_ps()};
    for (int64_t c = 0; c < segs; ++c) {
      const uint16_t* b0 = bytesum_block(packed, g, c, k, R);
      const uint16_t* b1 = bytesum_block(packed, g + 1, c, k, R);
      for (int u = 0; u < kBytesumSegment / kRound; ++u) {
        bytesum_prefetch_round(b0, u, R);
        bytesum_prefetch_round(b1, u, R);
        matvec_round<R>(Round<R>(b0, u), Round<R>(b1, u), x + kBytesumSegment * c + kRound * u,
                        acc, std::make_integer_sequence<int, kRound>{});
      }
    }
    store_rows(y + kBytesumRows * g, acc[0], acc[1], wscale, accum);
    store_rows(y + kBytesumRows * (g + 1), acc[2], acc[3], wscale, accum);
  }
}

// Step T of a round for B batch rows: acc[b][T & 1] += w_T * x[b][T], x[b][T]
// a broadcast memory operand. Batch row b is row b % 3 of base xb[b / 3],
// one or two strides (bytes) on: addresses of a base and a scaled index
// register, where B row pointers would not fit the registers beside the
// block's.
template <int R, int B, int T>
TESK_BS_INLINE void batch_step(const Round<R>& rd, __m512* w, const float* const* xb,
                               int64_t stride, __m512 (*acc)[2]) {
  if constexpr (T + kAheadOne < kRound) {
    w[(T + kAheadOne) % (kAheadOne + 1)] = batch_weights<R, T + kAheadOne>(rd);
  }
  for (int b = 0; b < B; ++b) {
    const float* xt = reinterpret_cast<const float*>(
        reinterpret_cast<const char*>(xb[b / 3] + T) + (b % 3) * stride);
    acc[b][T & 1] = _mm512_fmadd_ps(w[T % (kAheadOne + 1)], _mm512_set1_ps(*xt), acc[b][T & 1]);
  }
}

template <int R, int B, int... T>
TESK_BS_INLINE void batch_round(const Round<R>& rd, const float* const* xb, int64_t stride,
                                __m512 (*acc)[2], std::integer_sequence<int, T...>) {
  __m512 w[kAheadOne + 1];
  ((T < kAheadOne ? void(w[T] = batch_weights<R, T>(rd)) : void()), ...);
  (batch_step<R, B, T>(rd, w, xb, stride, acc), ...);
}

// B rows of x, one group at a time, each step's weights decoded once in
// registers for the B multiply-adds into the 2B accumulators.
template <int R, int B>
TESK_BS_FN void matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t m,
                            int64_t k, float wscale, bool accum, int64_t blk_begin,
                            int64_t blk_end) {
  const int64_t segs = k / kBytesumSegment;
  const int64_t stride = k * int64_t(sizeof(float));
  for (int64_t g = 2 * blk_begin; g < 2 * blk_end; ++g) {
    __m512 acc[B][2];
    for (int b = 0; b < B; ++b) acc[b][0] = acc[b][1] = _mm512_setzero_ps();
    // Bases past the last row repeat base 0: no pointer beyond x.
    const float* xb[3] = {x, B > 3 ? x + 3 * k : x, B > 6 ? x + 6 * k : x};
    for (int64_t c = 0; c < segs; ++c) {
      const uint16_t* block = bytesum_block(packed, g, c, k, R);
      for (int u = 0; u < kBytesumSegment / kRound; ++u) {
        bytesum_prefetch_round(block, u, R);
        batch_round<R, B>(Round<R>(block, u), xb, stride, acc,
                          std::make_integer_sequence<int, kRound>{});
        for (int i = 0; i < 3; ++i) xb[i] += kRound;
      }
    }
    for (int b = 0; b < B; ++b) {
      store_rows(y + b * m + kBytesumRows * g, acc[b][0], acc[b][1], wscale, accum);
    }
  }
}

// More than eight rows: the accumulators of one group, 2B registers, no
// longer fit beside a decode, and at one broadcast of x per multiply-add the
// loads (two a cycle on Zen 5) bound the product as much as the
// multiply-adds do. So both groups of a row block go together, a chunk of
// kChunkRounds rounds at a time: the batch runs over the chunk's weights,
// held in an L1 buffer, in parts of a few rows, each broadcast of x serving
// both groups' multiply-adds and each part's 4 * rows accumulators in
// registers over the chunk (in memory between chunks). Meanwhile the first
// two parts decode the next chunk's weights, one group each, into the other
// buffer: the decode issues between multiply-adds instead of before them.
// Every output keeps matvec's two chains in matvec's order.
constexpr int kChunkRounds = 4;
// Rows of a part that decodes: its accumulators, the weights and the
// decode's round of dwords about fill the registers.
constexpr int kDecodingPartMax = 5;

// A chunk's weights: round j, step t of group h at 16 * (64 j + 2 t + h).
constexpr int64_t kChunkFloats = 2 * kBytesumRows * kRound * kChunkRounds;

template <int R, int... T>
TESK_BS_INLINE void keep_round(const Round<R>& rd, float* buf, std::integer_sequence<int, T...>) {
  (_mm512_store_ps(buf + kBytesumRows * 2 * T, batch_weights<R, T>(rd)), ...);
}

// Both groups of a chunk, for the first chunk of a row block.
template <int R>
__attribute__((target(TESK_BS_TARGET), noinline)) void keep_chunk(const uint16_t* b0,
                                                                  const uint16_t* b1, int u0,
                                                                  float* buf) {
  for (int j = 0; j < kChunkRounds; ++j) {
    keep_round<R>(Round<R>(b0, u0 + j), buf + 2 * kBytesumRows * kRound * j,
                  std::make_integer_sequence<int, kRound>{});
    keep_round<R>(Round<R>(b1, u0 + j), buf + 2 * kBytesumRows * kRound * j + kBytesumRows,
                  std::make_integer_sequence<int, kRound>{});
  }
}

// Step T for NB batch rows; with a round rd, also keeps step T of the next
// chunk's round at next.
template <int R, int NB, int T, bool kDecode>
TESK_BS_INLINE void part_step(const float* buf, const float* const* xr, __m512 (*acc)[NB][2],
                              const Round<R>* rd, float* next) {
  const __m512 w0 = _mm512_load_ps(buf + kBytesumRows * 2 * T);
  const __m512 w1 = _mm512_load_ps(buf + kBytesumRows * (2 * T + 1));
  if constexpr (kDecode) {
    _mm512_store_ps(next + kBytesumRows * 2 * T, batch_weights<R, T>(*rd));
  }
  for (int b = 0; b < NB; ++b) {
    const __m512 xb = _mm512_set1_ps(xr[b][T]);
    acc[0][b][T & 1] = _mm512_fmadd_ps(w0, xb, acc[0][b][T & 1]);
    acc[1][b][T & 1] = _mm512_fmadd_ps(w1, xb, acc[1][b][T & 1]);
  }
}

template <int R, int NB, bool kDecode, int... T>
TESK_BS_INLINE void part_round(const float* buf, const float* const* xr, __m512 (*acc)[NB][2],
                               const Round<R>* rd, float* next, std::integer_sequence<int, T...>) {
  (part_step<R, NB, T, kDecode>(buf, xr, acc, rd, next), ...);
}

// Batch rows [first, first + NB) over the chunk at buf, from column col;
// saved holds the accumulators as [row][group][parity]. With kDecode, also
// the chunk of rounds u0 .. of block (one group) into next. Not inlined:
// inlined, the compiler holds several parts' accumulators as one set and
// spills them inside the multiply-adds.
template <int R, int NB, bool kDecode>
__attribute__((target(TESK_BS_TARGET), noinline)) void run_part(
    const float* buf, const float* x, int64_t k, int first, int64_t col, __m512* saved,
    const uint16_t* block, int u0, float* next) {
  __m512 acc[2][NB][2];
  for (int b = 0; b < NB; ++b) {
    for (int h = 0; h < 2; ++h) {
      for (int q = 0; q < 2; ++q) acc[h][b][q] = saved[4 * (first + b) + 2 * h + q];
    }
  }
  const float* xr[NB];
  for (int b = 0; b < NB; ++b) xr[b] = x + (first + b) * k + col;
  for (int j = 0; j < kChunkRounds; ++j) {
    const int64_t off = 2 * kBytesumRows * kRound * j;
    if constexpr (kDecode) {
      bytesum_prefetch_round(block, u0 + j, R);
      const Round<R> rd(block, u0 + j);
      part_round<R, NB, true>(buf + off, xr, acc, &rd, next + off,
                              std::make_integer_sequence<int, kRound>{});
    } else {
      part_round<R, NB, false>(buf + off, xr, acc, nullptr, nullptr,
                               std::make_integer_sequence<int, kRound>{});
    }
    for (int b = 0; b < NB; ++b) xr[b] += kRound;
  }
  for (int b = 0; b < NB; ++b) {
    for (int h = 0; h < 2; ++h) {
      for (int q = 0; q < 2; ++q) saved[4 * (first + b) + 2 * h + q] = acc[h][b][q];
    }
  }
}

// The parts over one chunk; with kDecode, parts 0 and 1 decode groups 0 and
// 1 of the next chunk (rounds u0 .. of blocks b0 and b1).
template <int R, bool kDecode, int Index, int NB, int... Rest>
TESK_BS_INLINE void run_parts(const float* buf, const float* x, int64_t k, int first, int64_t col,
                              __m512* saved, const uint16_t* b0, const uint16_t* b1, int u0,
                              float* next) {
  constexpr bool kMine = kDecode && Index < 2;
  static_assert(!kMine || NB <= kDecodingPartMax, "a decoding part holds at most five rows");
  run_part<R, NB, kMine>(buf, x, k, first, col, saved, Index == 0 ? b0 : b1, u0,
                         kMine ? next + (Index == 0 ? 0 : kBytesumRows) : nullptr);
  if constexpr (sizeof...(Rest) > 0) {
    run_parts<R, kDecode, Index + 1, Rest...>(buf, x, k, first + NB, col, saved, b0, b1, u0,
                                              next);
  }
}

template <int R, int... NB>
TESK_BS_FN void matmul_parts_impl(const uint16_t* packed, const float* x, float* y, int64_t m,
                                  int64_t k, float wscale, bool accum, int64_t blk_begin,
                                  int64_t blk_end) {
  constexpr int B = (NB + ...);
  static_assert(sizeof...(NB) >= 2, "two parts decode the next chunk");
  constexpr int kPerSegment = kBytesumSegment / kRound / kChunkRounds;
  const int64_t chunks = k / kBytesumSegment * kPerSegment;
  alignas(64) float buf[2][kChunkFloats];
  __m512 saved[4 * B];
  for (int64_t g = 2 * blk_begin; g < 2 * blk_end; g += 2) {
    for (int i = 0; i < 4 * B; ++i) saved[i] = _mm512_setzero_ps();
    keep_chunk<R>(bytesum_block(packed, g, 0, k, R), bytesum_block(packed, g + 1, 0, k, R), 0,
                  buf[0]);
    for (int64_t ch = 0; ch < chunks; ++ch) {
      const float* cur = buf[ch & 1];
      float* next = buf[(ch + 1) & 1];
      const int64_t col = kRound * kChunkRounds * ch;
      if (ch + 1 < chunks) {
        const int64_t c = (ch + 1) / kPerSegment;
        const int u0 = int((ch + 1) % kPerSegment) * kChunkRounds;
        run_parts<R, true, 0, NB...>(cur, x, k, 0, col, saved, bytesum_block(packed, g, c, k, R),
                                     bytesum_block(packed, g + 1, c, k, R), u0, next);
      } else {
        run_parts<R, false, 0, NB...>(cur, x, k, 0, col, saved, nullptr, nullptr, 0, nullptr);
      }
    }
    for (int b = 0; b < B; ++b) {
      for (int h = 0; h < 2; ++h) {
        store_rows(y + b * m + kBytesumRows * (g + h), saved[4 * b + 2 * h],
                   saved[4 * b + 2 * h + 1], wscale, accum);
      }
    }
  }
}

// Few batch rows: the two groups of a row block in flight as in matvec,
// acc[h][b][T & 1] += w_T(h) * x[b][T], each broadcast serving both groups.
template <int R, int B, int T>
TESK_BS_INLINE void pair_step(const Round<R>& r0, const Round<R>& r1, __m512 (*w)[2],
                              const float* const* x, __m512 (*acc)[B][2]) {
  if constexpr (T + kAheadPair < kRound) {
    w[(T + kAheadPair) % (kAheadPair + 1)][0] = batch_weights<R, T + kAheadPair>(r0);
    w[(T + kAheadPair) % (kAheadPair + 1)][1] = batch_weights<R, T + kAheadPair>(r1);
  }
  for (int b = 0; b < B; ++b) {
    const __m512 xb = _mm512_set1_ps(x[b][T]);
    acc[0][b][T & 1] = _mm512_fmadd_ps(w[T % (kAheadPair + 1)][0], xb, acc[0][b][T & 1]);
    acc[1][b][T & 1] = _mm512_fmadd_ps(w[T % (kAheadPair + 1)][1], xb, acc[1][b][T & 1]);
  }
}

template <int R, int B, int... T>
TESK_BS_INLINE void pair_round(const Round<R>& r0, const Round<R>& r1, const float* const* x,
                               __m512 (*acc)[B][2], std::integer_sequence<int, T...>) {
  __m512 w[kAheadPair + 1][2];
  ((T < kAheadPair
        ? void((w[T][0] = batch_weights<R, T>(r0), w[T][1] = batch_weights<R, T>(r1)))
        : void()),
   ...);
  (pair_step<R, B, T>(r0, r1, w, x, acc), ...);
}

template <int R, int B>
TESK_BS_FN void matmul_pair_impl(const uint16_t* packed, const float* x, float* y, int64_t m,
                                 int64_t k, float wscale, bool accum, int64_t blk_begin,
                                 int64_t blk_end) {
  const int64_t segs = k / kBytesumSegment;
  for (int64_t g = 2 * blk_begin; g < 2 * blk_end; g += 2) {
    __m512 acc[2][B][2];
    for (int h = 0; h < 2; ++h) {
      for (int b = 0; b < B; ++b) acc[h][b][0] = acc[h][b][1] = _mm512_setzero_ps();
    }
    const float* xr[B];
    for (int b = 0; b < B; ++b) xr[b] = x + b * k;
    for (int64_t c = 0; c < segs; ++c) {
      const uint16_t* b0 = bytesum_block(packed, g, c, k, R);
      const uint16_t* b1 = bytesum_block(packed, g + 1, c, k, R);
      for (int u = 0; u < kBytesumSegment / kRound; ++u) {
        bytesum_prefetch_round(b0, u, R);
        bytesum_prefetch_round(b1, u, R);
        pair_round<R, B>(Round<R>(b0, u), Round<R>(b1, u), xr, acc,
                         std::make_integer_sequence<int, kRound>{});
        for (int b = 0; b < B; ++b) xr[b] += kRound;
      }
    }
    for (int b = 0; b < B; ++b) {
      for (int h = 0; h < 2; ++h) {
        store_rows(y + b * m + kBytesumRows * (g + h), acc[h][b][0], acc[h][b][1], wscale, accum);
      }
    }
  }
}

// Up to four rows the two groups in flight measure faster, from five to
// eight one group (its 2B accumulators leave no registers for a second
// group's), above eight both groups in parts (matmul_parts_impl).
template <int R>
TESK_BS_FN void matmul_by_batch(const uint16_t* packed, const float* x, float* y, int64_t B,
                                int64_t m, int64_t k, float wscale, bool accum,
                                int64_t blk_begin, int64_t blk_end) {
  switch (B) {
#define TESK_BS_PAIR(n) \
  case n: return matmul_pair_impl<R, n>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
#define TESK_BS_CASE(n) \
  case n: return matmul_impl<R, n>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
#define TESK_BS_PARTS(...) \
  return matmul_parts_impl<R, __VA_ARGS__>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
    TESK_BS_PAIR(1) TESK_BS_PAIR(2) TESK_BS_PAIR(3) TESK_BS_PAIR(4)
    TESK_BS_CASE(5) TESK_BS_CASE(6) TESK_BS_CASE(7) TESK_BS_CASE(8)
    // Parts as measured fastest (Zen 5, R = 2): few and large, the first
    // two (which decode) of at most five rows; fewer than three rows wait
    // on their chains.
    case 9: TESK_BS_PARTS(4, 5)
    case 10: TESK_BS_PARTS(5, 5)
    case 11: TESK_BS_PARTS(3, 3, 5)
    case 12: TESK_BS_PARTS(3, 3, 6)
    case 13: TESK_BS_PARTS(5, 4, 4)
    case 14: TESK_BS_PARTS(4, 4, 6)
    case 15: TESK_BS_PARTS(5, 5, 5)
    default: TESK_BS_PARTS(5, 5, 6)
#undef TESK_BS_PARTS
#undef TESK_BS_CASE
#undef TESK_BS_PAIR
  }
}

// ---- decompression ---------------------------------------------------------

// Wt[(col - c_begin) * ld + r] = scale * weight (or += with accum) for the
// columns [c_begin, c_end), multiples of 32: whole rounds.
template <int R, int... T>
TESK_BS_INLINE void f32t_round(const Round<R>& rd, float* wt, int64_t ld, __m512 scale,
                               bool accum, std::integer_sequence<int, T...>) {
  ((accum ? _mm512_storeu_ps(wt + T * ld,
                             _mm512_add_ps(_mm512_loadu_ps(wt + T * ld),
                                           _mm512_mul_ps(scale, value16(rd.template state<T>()))))
          : _mm512_storeu_ps(wt + T * ld, _mm512_mul_ps(scale, value16(rd.template state<T>())))),
   ...);
}

template <int R>
TESK_BS_FN void decompress_f32t_impl(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                     int64_t k, int64_t c_begin, int64_t c_end, float scale,
                                     bool accum) {
  const __m512 sc = _mm512_set1_ps(scale);
  for (int64_t g = 0; g < m / kBytesumRows; ++g) {
    for (int64_t col = c_begin; col < c_end; col += kRound) {
      const uint16_t* block = bytesum_block(packed, g, col / kBytesumSegment, k, R);
      const int u = int(col % kBytesumSegment) / kRound;
      f32t_round<R>(Round<R>(block, u), Wt + (col - c_begin) * ld + kBytesumRows * g, ld, sc,
                    accum, std::make_integer_sequence<int, kRound>{});
    }
  }
}

// fp16 rows: a round's 32 x 16 weights, transposed through a small buffer.
template <int R>
TESK_BS_FN void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  alignas(64) float w[kRound * 16];
  for (int64_t g = 0; g < m / kBytesumRows; ++g) {
    for (int64_t col = 0; col < k; col += kRound) {
      const uint16_t* block = bytesum_block(packed, g, col / kBytesumSegment, k, R);
      decode_round<R>(Round<R>(block, int(col % kBytesumSegment) / kRound), w,
                      std::make_integer_sequence<int, kRound>{});
      // Lane i of step t is w[16 t + i]: gather each row's 32 columns.
      const __m512i idx = _mm512_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176,
                                            192, 208, 224, 240);
      for (int i = 0; i < kBytesumRows; ++i) {
        uint16_t* out = W + (kBytesumRows * g + i) * k + col;
        for (int h = 0; h < 2; ++h) {
          const __m512 row = _mm512_i32gather_ps(_mm512_add_epi32(idx, _mm512_set1_epi32(256 * h + i)),
                                                 w, 4);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * h),
                              _mm512_cvtps_ph(row, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        }
      }
    }
  }
}

// ---- entry points ----------------------------------------------------------

#define TESK_BS_BY_R(call) \
  switch (R) {             \
    case 1: call(1); break; \
    case 2: call(2); break; \
    case 3: call(3); break; \
    default: call(4); break; \
  }

TESK_BS_FN void decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
#define TESK_BS_CALL(r) decompress_impl<r>(packed, W, m, k)
  TESK_BS_BY_R(TESK_BS_CALL)
#undef TESK_BS_CALL
}

TESK_BS_FN void matvec(const uint16_t* packed, const float* x, float* y, [[maybe_unused]] int64_t m,
                       int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                       int64_t blk_end) {
  const DefaultFpEnv fp_env;
#define TESK_BS_CALL(r) matvec_impl<r>(packed, x, y, k, wscale, accum, blk_begin, blk_end)
  TESK_BS_BY_R(TESK_BS_CALL)
#undef TESK_BS_CALL
}

TESK_BS_FN void matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                       int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                       int64_t blk_end) {
  const DefaultFpEnv fp_env;
#define TESK_BS_CALL(r) matmul_by_batch<r>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end)
  TESK_BS_BY_R(TESK_BS_CALL)
#undef TESK_BS_CALL
}

TESK_BS_FN void decompress_f32t(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                int64_t k, int64_t c_begin, int64_t c_end, int R, float scale,
                                bool accum) {
  const DefaultFpEnv fp_env;
#define TESK_BS_CALL(r) decompress_f32t_impl<r>(packed, Wt, ld, m, k, c_begin, c_end, scale, accum)
  TESK_BS_BY_R(TESK_BS_CALL)
#undef TESK_BS_CALL
}

#undef TESK_BS_BY_R

}  // namespace TESK_BS_NS
}  // namespace
}  // namespace tesk_cpu

#undef TESK_BS_FN
#undef TESK_BS_INLINE

#pragma GCC diagnostic pop

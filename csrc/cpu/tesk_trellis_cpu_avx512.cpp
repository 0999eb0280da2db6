// AVX-512 tier: the 512-bit kernel template with a decoder that adds the two
// fp16 halves of the 3inst code in fp32 and rounds the sum to fp16
// precision, in fp32 arithmetic.
#define TESK_ZMM_TARGET "avx512f,avx512bw,avx512dq,avx512vl"
#include "tesk_trellis_cpu_zmm.h"

namespace tesk_cpu {
namespace {

// The fp16 half of the 3inst code in bits 16..31 of the hash v, as an fp32
// value. An arithmetic shift by 3 moves the half's exponent and mantissa into
// the fp32 fields below its sign; the mask keeps the sign and the low 12 bits
// the code keeps, and the XOR applies the code's XOR and rebiases the
// exponent: code exponents 12..15 become fp32 exponents 124..127 by setting
// three bits that are clear.
TESK_ZMM_INLINE __m512 zmm_code_half_f32(__m512i v) {
  constexpr uint32_t kMask = 0x81FFE000u;  // fp16 bits 15, 11..0 of k3instMask, moved
  constexpr uint32_t kXor = 0x076C0000u    // k3instXor's fp16 bits, moved
                            | 0x38000000u;  // exponent + 112
  return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
      _mm512_srai_epi32(v, 3), _mm512_set1_epi32(int(kMask)), _mm512_set1_epi32(int(kXor)), 0x6A));
}

struct DecodeAvx512 {
  TESK_ZMM_INLINE static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    const __m512i h = zmm_code_hash(s);
    const __m512 lo = zmm_code_half_f32(_mm512_rol_epi32(h, 16));
    const __m512 hi = zmm_code_half_f32(h);
    // The sum of two 3inst halves is exact in fp32. Veltkamp's splitting
    // with 2^13 + 1 rounds it to 24 - 13 = 11 significant bits, to nearest
    // even: the fp16 rounding of the code (checked for all 65536 states).
    const __m512 sum = _mm512_add_round_ps(lo, hi, kZmmRoundNearest);
    const __m512 big = _mm512_mul_round_ps(sum, _mm512_set1_ps(8193.0f), kZmmRoundNearest);
    return _mm512_add_round_ps(big, _mm512_sub_round_ps(sum, big, kZmmRoundNearest),
                               kZmmRoundNearest);
  }
};

TESK_ZMM_FN void decompress_avx512(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k,
                                   int R) {
  zmm_decompress<DecodeAvx512>(packed, W, m, k, R);
}

TESK_ZMM_FN void matvec_avx512(const uint16_t* packed, const float* x, float* y, int64_t m,
                               int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                               int64_t blk_end) {
  zmm_matvec<DecodeAvx512>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
}

TESK_ZMM_FN void matmul_avx512(const uint16_t* packed, const float* x, float* y, int64_t B,
                               int64_t m, int64_t k, int R, float wscale, bool accum,
                               int64_t blk_begin, int64_t blk_end) {
  zmm_matmul<DecodeAvx512>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end);
}

TESK_ZMM_FN void decompress_f32t_avx512(const uint16_t* packed, float* Wt, int64_t ld,
                                        int64_t m, int64_t k, int64_t c_begin, int64_t c_end, int R,
                                        float scale, bool accum) {
  zmm_decompress_f32t<DecodeAvx512>(packed, Wt, ld, m, k, c_begin, c_end, R, scale, accum);
}

constexpr Kernels kAvx512 = {decompress_avx512, matvec_avx512, matmul_avx512,
                             decompress_f32t_avx512, 32, 64, kMatmulBatchMax};

}  // namespace

// Baseline code: the dispatch layer calls it before it tests the CPU.
const Kernels* avx512_kernels() { return &kAvx512; }

}  // namespace tesk_cpu

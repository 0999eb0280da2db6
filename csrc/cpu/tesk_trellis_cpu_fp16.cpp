// AVX-512 FP16 tier: the 512-bit kernel template with a decoder that adds the
// two fp16 halves of the 3inst code in fp16 arithmetic. Everything after the
// decode is fp32, as in the AVX-512 tier.
#define TESK_ZMM_TARGET "avx512f,avx512bw,avx512dq,avx512vl,avx512fp16"
#include "tesk_trellis_cpu_zmm.h"

namespace tesk_cpu {
namespace {

struct DecodeFp16 {
  TESK_ZMM_INLINE static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    const __m512i r = _mm512_ternarylogic_epi32(zmm_code_hash(s), _mm512_set1_epi32(int(k3instMask)),
                                                _mm512_set1_epi32(int(k3instXor)), 0x6A);
    // Each lane holds its two fp16 halves; adding the lane with its halves
    // swapped puts lo + hi, rounded once to nearest even (from the
    // instruction, not MXCSR), into both halves.
    const __m512h sum = _mm512_add_round_ph(_mm512_castsi512_ph(r),
                                            _mm512_castsi512_ph(_mm512_rol_epi32(r, 16)),
                                            kZmmRoundNearest);
    // Widening the sum in bits 16..31: the shift by 3 moves exponent and
    // mantissa into the fp32 fields, the mask clears the copies of the sign
    // and the bits below, and 2^112 rebiases the exponent. Every sum is zero
    // or a normal fp16 value, so the product is exact.
    const __m512i w = _mm512_and_si512(_mm512_srai_epi32(_mm512_castph_si512(sum), 3),
                                       _mm512_set1_epi32(int(0x8FFFE000u)));
    return _mm512_mul_ps(_mm512_castsi512_ps(w), _mm512_set1_ps(0x1p112f));
  }
};

TESK_ZMM_FN void decompress_fp16(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  zmm_decompress<DecodeFp16>(packed, W, m, k, R);
}

TESK_ZMM_FN void matvec_fp16(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k,
                             int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  zmm_matvec<DecodeFp16>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
}

TESK_ZMM_FN void matmul_fp16(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                             int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                             int64_t blk_end) {
  zmm_matmul<DecodeFp16>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end);
}

TESK_ZMM_FN void decompress_f32t_fp16(const uint16_t* packed, float* Wt, int64_t ld, int64_t m,
                                      int64_t k, int64_t c_begin, int64_t c_end, int R, float scale,
                                      bool accum) {
  zmm_decompress_f32t<DecodeFp16>(packed, Wt, ld, m, k, c_begin, c_end, R, scale, accum);
}

constexpr Kernels kFp16 = {decompress_fp16, matvec_fp16, matmul_fp16,
                           decompress_f32t_fp16, 32, 64, kMatmulBatchMax};

}  // namespace

// Baseline code: the dispatch layer calls it before it tests the CPU.
const Kernels* avx512fp16_kernels() { return &kFp16; }

}  // namespace tesk_cpu

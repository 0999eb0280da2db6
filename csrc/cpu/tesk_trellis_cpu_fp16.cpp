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
    __m256i lo16, hi16;
    zmm_code_halves(s, lo16, hi16);
    // One fp16 addition rounds the exact sum to nearest even (the MXCSR
    // default); widening the result to fp32 is exact.
    const __m256h sum = _mm256_add_ph(_mm256_castsi256_ph(lo16), _mm256_castsi256_ph(hi16));
    return _mm512_cvtph_ps(_mm256_castph_si256(sum));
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

constexpr Kernels kFp16 = {decompress_fp16, matvec_fp16, matmul_fp16};

}  // namespace

// Baseline code: the dispatch layer calls it before it tests the CPU.
const Kernels* avx512fp16_kernels() { return &kFp16; }

}  // namespace tesk_cpu

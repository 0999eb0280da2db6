// AVX-512 tier: the 512-bit kernel template with a decoder that adds the two
// fp16 halves of the 3inst code in fp32 and rounds the sum to fp16.
#define TESK_ZMM_TARGET "avx512f,avx512bw,avx512dq,avx512vl"
#include "tesk_trellis_cpu_zmm.h"

namespace tesk_cpu {
namespace {

struct DecodeAvx512 {
  TESK_ZMM_INLINE static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    __m256i lo16, hi16;
    zmm_code_halves(s, lo16, hi16);
    // The fp32 sum of two 3inst halves is exact; rounding it to fp16 (nearest
    // even, from the immediate) gives the code value.
    const __m512 sum = _mm512_add_ps(_mm512_cvtph_ps(lo16), _mm512_cvtph_ps(hi16));
    return _mm512_cvtph_ps(_mm512_cvtps_ph(sum, _MM_FROUND_TO_NEAREST_INT));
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

constexpr Kernels kAvx512 = {decompress_avx512, matvec_avx512, matmul_avx512};

}  // namespace

// Baseline code: the dispatch layer calls it before it tests the CPU.
const Kernels* avx512_kernels() { return &kAvx512; }

}  // namespace tesk_cpu

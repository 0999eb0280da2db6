// The kernel record of a 512-bit bytesum tier, for a tier file that has
// included tesk_bytesum_cpu_zmm.h as namespaces madd and vnni: each call
// takes the VNNI copy when use_vnni() says so. Internal linkage, one
// inclusion per tier file.
#pragma once

#include "tesk_trellis_cpu.h"

namespace tesk_cpu {
namespace {

void decompress_zmm(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  (use_vnni() ? vnni::decompress : madd::decompress)(packed, W, m, k, R);
}

void matvec_zmm(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  (use_vnni() ? vnni::matvec : madd::matvec)(packed, x, y, m, k, R, wscale, accum, blk_begin,
                                             blk_end);
}

void matmul_zmm(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                int64_t k, int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  (use_vnni() ? vnni::matmul : madd::matmul)(packed, x, y, B, m, k, R, wscale, accum, blk_begin,
                                             blk_end);
}

void decompress_f32t_zmm(const uint16_t* packed, float* Wt, int64_t ld, int64_t m, int64_t k,
                         int64_t c_begin, int64_t c_end, int R, float scale, bool accum) {
  (use_vnni() ? vnni::decompress_f32t : madd::decompress_f32t)(packed, Wt, ld, m, k, c_begin,
                                                               c_end, R, scale, accum);
}

constexpr Kernels kZmmBytesum = {decompress_zmm, matvec_zmm, matmul_zmm, decompress_f32t_zmm, 32,
                                 kBytesumSegment, kBytesumBatchMax};

}  // namespace
}  // namespace tesk_cpu

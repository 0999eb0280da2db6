// Scalar tier of the bytesum code: the reference kernels, one state at a
// time from the layout helpers, no fused multiply-add. The product order is
// the one documented in tesk_bytesum_layout.h; the block-range contract and
// preconditions are those of every tier (tesk_trellis_cpu_scalar.cpp), with
// k % 256 == 0.
#include "tesk_bytesum_layout.h"
#include "tesk_trellis_cpu.h"

namespace tesk_cpu {
namespace {

// Calls put(row, column, value) for every weight in the columns [c_begin,
// c_end) of the m x k matrix.
template <typename Put>
void decode_walk(const uint16_t* packed, int64_t m, int64_t k, int R, int64_t c_begin,
                 int64_t c_end, Put&& put) {
  for (int64_t g = 0; g < m / kBytesumRows; ++g) {
    for (int64_t col = c_begin; col < c_end; ++col) {
      const uint16_t* block = bytesum_block(packed, g, col / kBytesumSegment, k, R);
      const int t = int(col % kBytesumSegment);
      for (int i = 0; i < kBytesumRows; ++i) {
        put(kBytesumRows * g + i, col, bytesum_value(bytesum_state(block, i, t, R)));
      }
    }
  }
}

void decompress_scalar(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  decode_walk(packed, m, k, R, 0, k, [&](int64_t r, int64_t c, int v) {
    W[r * k + c] = float_to_half_rn(float(v));
  });
}

void decompress_f32t_scalar(const uint16_t* packed, float* Wt, int64_t ld, int64_t m, int64_t k,
                            int64_t c_begin, int64_t c_end, int R, float scale, bool accum) {
  const DefaultFpEnv fp_env;
  decode_walk(packed, m, k, R, c_begin, c_end, [&](int64_t r, int64_t c, int v) {
    float& w = Wt[(c - c_begin) * ld + r];
    const float s = scale * float(v);
    w = accum ? w + s : s;
  });
}

void product(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
             int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const DefaultFpEnv fp_env;
  for (int64_t g = 2 * blk_begin; g < 2 * blk_end; ++g) {
    float acc[kBytesumBatchMax][kBytesumRows][2] = {};
    for (int64_t c = 0; c < k / kBytesumSegment; ++c) {
      const uint16_t* block = bytesum_block(packed, g, c, k, R);
      for (int i = 0; i < kBytesumRows; ++i) {
        for (int t = 0; t < kBytesumSegment; ++t) {
          const float w = float(bytesum_value(bytesum_state(block, i, t, R)));
          for (int64_t b = 0; b < B; ++b) {
            acc[b][i][t & 1] += w * x[b * k + kBytesumSegment * c + t];
          }
        }
      }
    }
    for (int64_t b = 0; b < B; ++b) {
      float* yp = y + b * m + kBytesumRows * g;
      for (int i = 0; i < kBytesumRows; ++i) {
        const float v = (acc[b][i][0] + acc[b][i][1]) * wscale;
        yp[i] = accum ? yp[i] + v : v;
      }
    }
  }
}

void matvec_scalar(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                   float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  product(packed, x, y, 1, m, k, R, wscale, accum, blk_begin, blk_end);
}

constexpr Kernels kScalarBytesum = {decompress_scalar, matvec_scalar, product,
                                    decompress_f32t_scalar, 32, kBytesumSegment, kBytesumBatchMax};

}  // namespace

const Kernels* scalar_bytesum_kernels() { return &kScalarBytesum; }

}  // namespace tesk_cpu

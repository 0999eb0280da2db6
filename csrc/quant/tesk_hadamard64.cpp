// Unnormalised block Sylvester-Hadamard transforms of float64 matrices, for
// the float64 references of the quantizer (the rotated weight its error is
// measured against, the rotated second moment). Butterflies run stride 1
// first, (a + b, a - b), in the order of the reference recursion, so a row
// or column comes out the same whatever else is transformed with it.
#include "tesk_quant.h"

namespace tesk_cpu {


void hadamard64_along(double* x, int64_t n, const int32_t* meta, int64_t blocks, int64_t row_begin,
                      int64_t row_end) {
  for (int64_t r = row_begin; r < row_end; ++r) {
    double* row = x + r * n;
    for (int64_t b = 0; b < blocks; ++b) {
      double* v = row + meta[4 * b];
      const int64_t bs = meta[4 * b + 1];
      for (int64_t h = 1; h < bs; h *= 2) {
        for (int64_t i = 0; i < bs; i += 2 * h) {
          for (int64_t j = i; j < i + h; ++j) {
            const double a = v[j], c = v[j + h];
            v[j] = a + c;
            v[j + h] = a - c;
          }
        }
      }
    }
  }
}

void hadamard64_across(double* x, int64_t n, const int32_t* meta, int64_t blocks, int64_t col_begin,
                       int64_t col_end, double* scratch) {
  for (int64_t b = 0; b < blocks; ++b) {
    double* base = x + meta[4 * b] * n;
    const int64_t bs = meta[4 * b + 1];
    for (int64_t c0 = col_begin; c0 < col_end; c0 += kAcrossWidth) {
      const int64_t width = c0 + kAcrossWidth <= col_end ? kAcrossWidth : col_end - c0;
      // Rows n apart share cache sets: the strip is transformed packed.
      for (int64_t j = 0; j < bs; ++j) {
        for (int64_t k = 0; k < width; ++k) scratch[j * kAcrossWidth + k] = base[j * n + c0 + k];
      }
      for (int64_t h = 1; h < bs; h *= 2) {
        for (int64_t i = 0; i < bs; i += 2 * h) {
          for (int64_t j = i; j < i + h; ++j) {
            double* p = scratch + j * kAcrossWidth;
            double* q = p + h * kAcrossWidth;
            for (int64_t k = 0; k < kAcrossWidth; ++k) {
              const double a = p[k], c = q[k];
              p[k] = a + c;
              q[k] = a - c;
            }
          }
        }
      }
      for (int64_t j = 0; j < bs; ++j) {
        for (int64_t k = 0; k < width; ++k) base[j * n + c0 + k] = scratch[j * kAcrossWidth + k];
      }
    }
  }
}

}  // namespace tesk_cpu

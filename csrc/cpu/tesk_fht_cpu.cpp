// Normalised fast Walsh-Hadamard transform and its block-diagonal form over
// the rows of a matrix. A block description (meta) is int32 (nblocks, 4):
// {offset, bs, log_bs, pad} per block; only offset and bs are read.
#include <cmath>
#include <string>

#include "tesk_trellis_cpu.h"

namespace tesk_cpu {

// x <- H x / sqrt(n), H the natural-order Sylvester-Hadamard matrix.
void fht_inplace(float* x, int64_t n) {
  if (n <= 0) return;
  for (int64_t h = 1; h < n; h *= 2) {
    for (int64_t i = 0; i < n; i += 2 * h) {
      for (int64_t j = i; j < i + h; ++j) {
        const float a = x[j];
        const float b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }
  // Divide (not multiply by 1/s) so the result is the correctly rounded quotient.
  const float s = static_cast<float>(std::sqrt(static_cast<double>(n)));
  for (int64_t i = 0; i < n; ++i) x[i] /= s;
}

void blockdiag_fht_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks) {
  if (rows <= 0 || nblocks <= 0) return;
  for (int64_t r = 0; r < rows; ++r) {
    float* row = x + r * n;
    for (int64_t b = 0; b < nblocks; ++b) {
      fht_inplace(row + static_cast<int64_t>(meta[4 * b]), static_cast<int64_t>(meta[4 * b + 1]));
    }
  }
}

std::string meta_block_error(const int32_t* meta, int64_t nblocks, int64_t n) {
  for (int64_t b = 0; b < nblocks; ++b) {
    const int64_t offset = meta[4 * b];
    const int64_t bs = meta[4 * b + 1];
    const bool pow2 = bs >= 1 && (bs & (bs - 1)) == 0;
    if (offset < 0 || !pow2 || offset + bs > n) {
      return "meta block " + std::to_string(b) + " (offset " + std::to_string(offset) + ", bs " +
             std::to_string(bs) + ") must be a power-of-two block inside a row of " +
             std::to_string(n) + " elements";
    }
  }
  return std::string();
}

}  // namespace tesk_cpu

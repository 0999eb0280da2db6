// The fp32 GEMM of the large-batch products where the CPU has AVX2 and FMA.
//
// Usage (weights decoded as stripes of 32 outputs, element (r, c) of stripe s
// at w[s * ldw + 32 * c + r]):
//   if (stripe_gemm_supported())
//     stripe_gemm(B, m / 32, k, x, k, w, 32 * k, y, m, bias, false);
#pragma once

#include <cstdint>

namespace tesk_cpu {

bool stripe_gemm_supported();

// y[i][32 s + r] = (accumulate ? y[i][32 s + r] : bias ? bias[32 s + r] : 0)
//                  + sum over c of x[i][c] * stripe s (r, c)
// for rows i < rows, stripes s < stripes, c < depth: each output a chain of
// fused multiply-adds in the order of c, so the split of a product into calls
// by rows or stripes changes no bit. x rows ldx floats apart, y rows ldy;
// stripes ldw floats apart and 32-byte aligned. Runs on the calling thread,
// allocates nothing.
void stripe_gemm(int64_t rows, int64_t stripes, int64_t depth, const float* x, int64_t ldx,
                 const float* w, int64_t ldw, float* y, int64_t ldy, const float* bias,
                 bool accumulate);

// The bf16 GEMM of the large-batch products where the CPU multiplies bf16
// natively (AVX512-BF16). Stripes of 32 outputs hold pairs of inputs:
// element (r, c) of stripe s at w[s * ldw + 64 * (c / 2) + 2 * r + c % 2]
// (pack_bf16_pairs lays them out); x is bf16 rows, ldx values apart.
//   y[i][32 s + r] = (accumulate ? y[i][32 s + r] : 0)
//                    + for each pair (c, c + 1) in order, x[i][c + 1] * w(r, c + 1)
//                      then x[i][c] * w(r, c), each product exact and each sum
//                      rounded to fp32 (the AVX512-BF16 dot product, denormals
//                      flushed)
// for i < rows, s < stripes, c < depth (even). As stripe_gemm, the split of
// a product into calls by rows, stripes or pairs of inputs changes no bit.
bool bf16_stripe_gemm_supported();
void bf16_stripe_gemm(int64_t rows, int64_t stripes, int64_t depth, const uint16_t* x,
                      int64_t ldx, const uint16_t* w, int64_t ldw, float* y, int64_t ldy,
                      bool accumulate);
// One stripe of width (even) inputs by 32 outputs, fp32 (element (r, c) at
// stripe[32 c + r]), rounded to bf16 by the CPU's conversion (to nearest
// even, as round_to_bf16, except that denormals become zero and a NaN keeps
// its payload: neither is a decoded weight) and laid out in pairs for
// bf16_stripe_gemm. Needs AVX512-BF16.
void pack_bf16_pairs(const float* stripe, int64_t width, uint16_t* dst);

// dst[i * ldd + j] = the bf16 bits of src[i * cols + j], rounded to nearest
// even (a NaN becomes 0x7FC0), for i < rows, j < cols: the tensor library's
// own fp32 to bf16 rounding, bit for bit, in 512-bit vectors where the CPU
// has AVX-512 F. Runs on the calling thread.
void round_to_bf16(const float* src, int64_t rows, int64_t cols, uint16_t* dst, int64_t ldd);

}  // namespace tesk_cpu

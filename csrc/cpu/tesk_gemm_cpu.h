// Products of packed weights with batches too large for the decode kernels
// (more than 8 rows). The weights are decoded a panel of row blocks at a
// time into per-thread scratch and every panel is multiplied with all
// activation rows at once, by this library's GEMMs (fp32 on AVX2 cores,
// bf16 on AVX512-BF16 cores) or by the tensor library's (MKL, or oneDNN for
// bf16 elsewhere), so no call holds more than one
// panel of weights per thread (or, for a layer of at most 4 MiB of fp32, the
// whole transformed matrix).
//
// Usage (a front-end, after its checks and the input transform):
//   const PanelStage stages[2] = {{kern, packed1, R1, 1.0f}, {kern, packed2, R2, inv_rs2}};
//   at::Tensor y = panel_product(xr, stages, 2, m, k, wscale, false, true);
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tesk_cpu {

struct Kernels;

// One packed m x k matrix of a product, the kernels of its code and the
// factor its weights take.
struct PanelStage {
  const Kernels* kern;
  const uint16_t* packed;
  int R;
  float scale;
};

// The input transform of a layer, sv * T_n (blocks tiling the k inputs, in
// offset order), when a product applies it to the weights.
struct InputTransform {
  const int32_t* meta;
  int64_t nblocks;
  const float* sv;
};

// Whether a batch of B rows goes through a layer of m outputs faster with
// its input transform applied to each panel of decoded weights (about m k
// additions per call, in cache) than to every row of x (B k, and a pass
// over x).
bool input_transform_in_panels(int64_t B, int64_t m);

// The output transform of a layer, su * T_m (blocks tiling the m outputs).
struct OutputTransform {
  const int32_t* meta;
  int64_t nblocks;
  const float* su;
};

// Whether a layer's product with B rows goes faster through
// transformed_weights_product: its decoded weights fit a few MiB, and
// transforming them (about m k elements, more costly once they outgrow L2)
// costs less than transforming every output row (B m).
bool transforms_in_weights(int64_t B, int64_t m, int64_t k);

// Whether a layer's product with B rows, its input transform in the
// weights, goes faster through transformed_weights_product than panel by
// panel: its decoded weights fit a few MiB, and the GEMMs pack (or, this
// library's, read from L3) that matrix once per chunk of rows of x, and x
// once per part of its columns, in fewer elements than they pack all of x
// once per panel.
bool whole_weights_product(int64_t B, int64_t m, int64_t k);

// y (B, m) float32 = x @ (su * T_m W T_n * sv)^T: both transforms applied
// to the whole decoded matrix (held in the calling thread's scratch, decoded
// and input-transformed a stripe at a time, then output-transformed along
// its rows), so that x multiplies as it is and y is the result. Without an
// output transform (out null) y is x @ (W T_n * sv)^T, for the caller to
// transform along its rows. x:
// contiguous float32 (B, k); W as in panel_product. The GEMM runs as a grid
// of chunks of rows of x by parts of the matrix's columns, a task per
// thread, each on that thread alone; a result is the same in any task, and
// every other step is elementwise or the same for each row or column, so
// the split over threads changes no bit.
// A defined bias (float32, m) is added by the GEMM (y starts from it).
at::Tensor transformed_weights_product(const at::Tensor& x, const PanelStage* stages,
                                       int nstages, int64_t m, int64_t k, float wscale,
                                       const InputTransform& in, const OutputTransform* out,
                                       const at::Tensor& bias);

// y (B, m) float32 = xr @ W^T with W = sum over the stages of
// (wscale * scale) * weights, each panel of W summed in fp32 (stage by
// stage, a multiply then an add) before its product. xr: contiguous float32 (B, k).
// With bf16 (asked for by bf16 activations, granted by bf16_panels) the
// panels and the activations are rounded to bf16 and multiplied by a bf16
// GEMM with fp32 sums: this library's where the CPU has AVX512-BF16 (an
// fp32 result, for any thread count the same bits), elsewhere the tensor
// library's (a bf16 result, widened).
// parallel spreads the panels over the tensor library's threads; otherwise
// everything runs on the calling thread (a caller that is itself one of
// several workers). m a multiple of 32, k of 64. Given an input transform
// (fp32 only), W becomes W T_n diag(sv), each panel transformed after its
// decoding, so that xr is the untransformed x.
at::Tensor panel_product(const at::Tensor& xr, const PanelStage* stages, int nstages, int64_t m,
                         int64_t k, float wscale, bool bf16, bool parallel,
                         const InputTransform* in = nullptr);

// Runs task(i) for every i in [0, n), on the tensor library's threads when
// parallel (else on the calling thread): each thread takes the next task
// no thread has taken yet, so a thread slowed by other work takes fewer.
// Every task runs in the default floating-point environment, with its BLAS
// calls on its own thread and below autograd (a worker is outside the
// caller's inference mode).
void for_each_claimed(int64_t n, bool parallel, const std::function<void(int64_t)>& task);

// A (rows, k) float32 tensor over this thread's input buffer, for the
// transformed copy of a call's activations: the buffer grows to the largest
// call and is kept for the thread's next call (a fresh layer-sized
// allocation per call costs a page fault per 4 KiB), so the tensor is valid
// only until this thread's next call and must not escape the call.
at::Tensor input_rows(int64_t rows, int64_t k);

// Whether bf16 activations multiply bf16 panels. "auto" (the default): only
// where the CPU multiplies bf16 natively (AVX512-BF16, which every AMX CPU
// has), whose bf16 GEMM (this library's) beats the fp32 panels from the
// smallest panel batch (9 rows: 4096 x 4096 on one thread, 3.00 ms against
// 3.63 ms at 16 rows); elsewhere the tensor library emulates bf16 products
// several times slower than fp32, so the fp32 panels serve and the result
// is rounded once. "on" and "off" force the choice (tests cover both paths
// on any CPU).
void set_bf16_panels_by_name(const std::string& mode);
bool bf16_panels();

// Which GEMM multiplies fp32 panels and whole matrices. "auto" (the
// default): this library's (the weights decoded in the layout it reads,
// nothing packed, no copy of the decoded weights; its 512-bit kernel on the
// 512-bit tiers) where the CPU has AVX2 and FMA, the tensor library's BLAS
// elsewhere. "tesk" and "blas" force the choice (tests cover both). Either
// way every result is the same for any thread count; the two GEMMs round
// differently. This library's GEMM also gives the same bits on every tier.
void set_fp32_gemm_by_name(const std::string& mode);
bool tesk_gemm();

}  // namespace tesk_cpu

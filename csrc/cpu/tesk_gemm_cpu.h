// Products of packed weights with batches too large for the decode kernels
// (more than 8 rows). The weights are decoded a panel of row blocks at a
// time into per-thread scratch and every panel is multiplied with all
// activation rows at once by the tensor library's GEMM (MKL, or oneDNN for
// bf16), so no call holds more than one panel of weights per thread.
//
// Usage (a front-end, after its checks and the input transform):
//   const PanelStage stages[2] = {{packed1, R1, 1.0f}, {packed2, R2, inv_rs2}};
//   at::Tensor y = panel_product(xr, stages, 2, m, k, wscale, false, true);
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

namespace tesk_cpu {

// One packed m x k matrix of a product and the factor its weights take.
struct PanelStage {
  const uint16_t* packed;
  int R;
  float scale;
};

// y (B, m) float32 = wscale * xr @ W^T with W = sum over the stages of
// scale * weights, each panel of W summed in fp32 (stage by stage, a
// multiply then an add) before its product. xr: contiguous float32 (B, k).
// With bf16 the panels and the activations are rounded to bf16 and
// multiplied by the bf16 GEMM (fp32 accumulation, bf16 result, widened).
// parallel spreads the panels over the tensor library's threads; otherwise
// everything runs on the calling thread (a caller that is itself one of
// several workers). m a multiple of 32, k of 64.
at::Tensor panel_product(const at::Tensor& xr, const PanelStage* stages, int nstages, int64_t m,
                         int64_t k, float wscale, bool bf16, bool parallel);

}  // namespace tesk_cpu

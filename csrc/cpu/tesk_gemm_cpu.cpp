// Large-batch products: panels of decoded weights times all activation rows.
//
// A panel is a few row blocks (32 output rows each) by a slice of columns,
// decoded by the active tier's decompress_f32t straight into fp32 scratch
// laid out k-major (Wt[c * rows + r]), so that the GEMM multiplies (B, kc)
// by (kc, rows) with both operands row-major: MKL runs that form several
// times faster than the (rows, kc)-transposed one for small B. Column slices
// after the first accumulate into the panel's outputs. The scratch belongs
// to the thread and is reused by every later call, so a call allocates only
// its result (and the bf16 copy of its activations).
#include "tesk_gemm_cpu.h"

#include <ATen/Parallel.h>

#include <algorithm>

#include "tesk_trellis_cpu.h"

namespace tesk_cpu {

namespace {

// Panel shape: a panel is a few row blocks by a slice of kc columns. The
// GEMM reads (and repacks) the activation rows once per panel height, so
// larger batches want taller panels, about 2B rows up to 16 blocks; the
// slice width then keeps the fp32 panel within kPanelBytes, in the L2 it
// was decoded into. A bf16 panel spans all columns (its GEMM rounds to bf16,
// once per output) within kPanelBytesBf16 of fp32 scratch. The shape does
// not depend on the thread count, so neither do the results.
constexpr int64_t kMaxPanelBlocks = 16;
constexpr int64_t kPanelBytes = 1 << 20;
constexpr int64_t kPanelBytesBf16 = 4 << 20;

// This thread's panel buffer of at least numel elements; it grows on demand
// and lives as long as the thread.
float* scratch_f32(int64_t numel) {
  thread_local at::Tensor buf;
  if (!buf.defined() || buf.numel() < numel) {
    buf = at::empty({numel}, at::TensorOptions().dtype(at::kFloat));
  }
  return buf.data_ptr<float>();
}

at::Tensor scratch_bf16(int64_t numel) {
  thread_local at::Tensor buf;
  if (!buf.defined() || buf.numel() < numel) {
    buf = at::empty({numel}, at::TensorOptions().dtype(at::kBFloat16));
  }
  return buf;
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

at::Tensor panel_product(const at::Tensor& xr, const PanelStage* stages, int nstages, int64_t m,
                         int64_t k, float wscale, bool bf16, bool parallel) {
  const int64_t B = xr.size(0);
  const int64_t blocks = m / 32;
  const Kernels* kern = active();
  const at::Tensor a = bf16 ? xr.to(at::kBFloat16) : xr;
  at::Tensor y = at::empty({B, m}, at::TensorOptions().dtype(a.scalar_type()));
  int64_t per_panel = std::clamp<int64_t>(ceil_div(2 * B, 32), 1, kMaxPanelBlocks);
  int64_t kc = k;
  const int64_t f32 = int64_t(sizeof(float));
  if (bf16) {
    per_panel = std::min(per_panel, std::max<int64_t>(1, kPanelBytesBf16 / (32 * k * f32)));
  } else {
    kc = std::clamp<int64_t>(kPanelBytes / (32 * per_panel * f32) / 64 * 64, 64, k);
  }
  const int64_t panels = ceil_div(blocks, per_panel);

  const auto run = [&](int64_t begin, int64_t end) {
    const DefaultFpEnv fp_env;  // a worker has its creator's environment
    for (int64_t i = begin; i < end; ++i) {
      const int64_t b0 = i * per_panel;
      const int64_t rows = 32 * std::min(per_panel, blocks - b0);
      at::Tensor out = y.narrow(1, 32 * b0, rows);
      for (int64_t c0 = 0; c0 < k; c0 += kc) {
        const int64_t width = std::min(kc, k - c0);
        float* wt = scratch_f32(rows * width);
        for (int s = 0; s < nstages; ++s) {
          // Row block p starts 2 * k * R words into a packed matrix.
          kern->decompress_f32t(stages[s].packed + b0 * 2 * k * stages[s].R, wt, rows, rows, k,
                                c0, c0 + width, stages[s].R, stages[s].scale, s > 0);
        }
        at::Tensor panel =
            at::from_blob(wt, {width, rows}, at::TensorOptions().dtype(at::kFloat));
        if (bf16) {
          at::Tensor pb = scratch_bf16(rows * width).narrow(0, 0, rows * width).view({width, rows});
          pb.copy_(panel);
          panel = pb;
        }
        const at::Tensor a_slice = a.narrow(1, c0, width);
        if (c0 == 0) {
          at::mm_out(out, a_slice, panel);
        } else {
          at::addmm_out(out, out, a_slice, panel);
        }
      }
    }
  };
  if (parallel) {
    at::parallel_for(0, panels, 1, run);
  } else {
    run(0, panels);
  }
  if (bf16) y = y.to(at::kFloat);
  return y.mul_(static_cast<double>(wscale));
}

}  // namespace tesk_cpu

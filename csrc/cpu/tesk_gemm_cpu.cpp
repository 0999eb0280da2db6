// Large-batch products: panels of decoded weights times all activation rows.
//
// A panel is a few row blocks (32 output rows each) by a slice of columns,
// decoded by the active tier's decompress_f32t straight into fp32 scratch,
// in the layout its GEMM reads: for this library's GEMM (tesk_sgemm_cpu.h)
// a stripe of kc x 32 per row block, which it takes unpacked; for the BLAS
// k-major (Wt[c * rows + r]), so that it multiplies (B, kc) by (kc, rows)
// with both operands row-major: MKL runs that form several times faster than
// the (rows, kc)-transposed one for small B. Column slices after the first
// accumulate into the panel's outputs. The scratch belongs
// to the thread and is reused by every later call, so a call allocates only
// its result (and the bf16 copy of its activations).
//
// The layer's block transforms are linear maps on either side of W, so they
// can go into the decoded weights instead of the activations: the input
// transform into each panel (butterflies across its rows, in cache) once
// there are enough rows, and for a small layer, with more rows still, both
// transforms into the whole decoded matrix, which then multiplies x as it is
// (in chunks of rows of x).
//
// Every GEMM runs on one thread: the panels (or chunks) are the parallel work, and
// a BLAS that splits one product over threads (or picks its thread count by
// the machine's load) sums in an order that depends on that count. One
// thread per product keeps the results the same for any thread count. Each
// panel is decoded once and multiplied with every row of x while it is in
// L2; the threads claim panels one at a time as they finish, so a thread
// slowed by other work on its core takes fewer of them instead of holding
// the call with a fixed share. The claims run in a parallel region of the
// tensor library's intra-op threads (for_each_claimed), the threads its own
// operations use: a second pool beside them would share the cores with
// intra-op threads still spinning after the layer's other operations.
#include "tesk_gemm_cpu.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "tesk_sgemm_cpu.h"
#include "tesk_trellis_cpu.h"

// MKL's per-thread thread count, when the tensor library's BLAS is MKL
// (resolved at load time; null with another BLAS, which then keeps its own
// threading).
extern "C" int MKL_Set_Num_Threads_Local(int) __attribute__((weak));
// The Fortran BLAS GEMM the tensor library's own CPU products call (MKL's in
// the x86-64 wheels); null where the library exports none.
extern "C" void sgemm_(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const float* alpha, const float* a, const int* lda,
                       const float* b, const int* ldb, const float* beta, float* c,
                       const int* ldc) __attribute__((weak));

namespace tesk_cpu {

namespace {

// Runs this thread's BLAS calls on this thread alone while it lives.
class SingleThreadBlas {
 public:
  SingleThreadBlas() : previous_(MKL_Set_Num_Threads_Local ? MKL_Set_Num_Threads_Local(1) : 0) {}
  ~SingleThreadBlas() {
    if (MKL_Set_Num_Threads_Local) MKL_Set_Num_Threads_Local(previous_);
  }
  SingleThreadBlas(const SingleThreadBlas&) = delete;
  SingleThreadBlas& operator=(const SingleThreadBlas&) = delete;

 private:
  int previous_;
};

// Panel shape: a panel is a few row blocks by a slice of kc columns. The
// GEMM reads (and repacks) the activation rows once per panel height, so
// larger batches want taller panels, about 4B rows up to 16 blocks; the
// slice width then keeps the fp32 panel within panel_bytes(), in the L2 it
// was decoded into. A bf16 panel of the tensor library's product spans all
// columns (that GEMM rounds to bf16, once per output) in as many row blocks
// as kPanelBytesBf16 holds in fp32 (the panel itself is bf16, half that).
// For the BLAS the shape does not depend on the thread count, so neither do
// the results; this library's GEMMs (fp32 and bf16) give the same bits for
// any shape, and their panels are sized for the threads.
constexpr int64_t kMaxPanelBlocks = 16;
// A layer of few row blocks still splits into this many panels (when it has
// the blocks), so that its panels keep several threads busy: each panel's
// GEMM runs on one thread.
constexpr int64_t kMinPanels = 4;
// Half a core's L2 (the other half holds the slices of x and y the GEMM
// passes over it): 512 KiB measured 1-3 % faster than 1 MiB at 16 rows on
// a core of 1 MiB, and no slower at 512. 1 MiB where the system does not
// tell.
int64_t panel_bytes() {
  static const int64_t bytes = [] {
    const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return l2 > 0 ? std::clamp<int64_t>(l2 / 2, 256 << 10, 1 << 20) : int64_t(1) << 20;
  }();
  return bytes;
}
// transformed_weights_product: the largest matrix it holds, and the least
// elements per worker of its transform along the rows.
constexpr int64_t kWholeBytes = 4 << 20;
constexpr int64_t kTransformGrain = 32768;
// The fewest rows of x worth a GEMM of their own: each GEMM repacks the
// whole matrix and runs slower on fewer rows.
constexpr int64_t kMinChunkRows = 64;
constexpr int64_t kBlasGridTasks = 16;
constexpr int64_t kPanelBytesBf16 = 4 << 20;
constexpr int64_t kMaxStripePanel = 8;
constexpr double kStripeShare = 0.9;
// The last round of panels (one per thread) is claimed in this many pieces
// of the batch rows, each at least kMinPieceRows: a thread that finishes
// early then takes part of a panel instead of waiting for a whole one.
// This library's GEMMs sum each output the same for any rows, and the
// pieces do not depend on which thread takes them.
constexpr int64_t kTailPieces = 2;
constexpr int64_t kMinPieceRows = 64;

// This thread's scratch of at least numel elements of T, 64-byte aligned;
// it grows on demand and lives as long as the thread. Raw memory rather
// than a tensor: a tensor first made under inference mode could not be
// written by a later call outside it. Each Use is a separate buffer, so a
// caller's input rows and the panels of the tasks it runs never meet.
enum class Use { kPanel, kInput, kStripe };

template <typename T, Use kUse = Use::kPanel>
T* scratch(int64_t numel) {
  struct Buffer {
    std::unique_ptr<T[], decltype(&std::free)> data{nullptr, &std::free};
    int64_t numel = 0;
  };
  thread_local Buffer buf;
  if (buf.numel < numel) {
    const size_t bytes = (size_t(numel) * sizeof(T) + 63) / 64 * 64;
    buf.data.reset(static_cast<T*>(std::aligned_alloc(64, bytes)));
    TORCH_CHECK(buf.data, "out of memory for a ", bytes, "-byte scratch buffer");
    buf.numel = numel;
  }
  return buf.data.get();
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// c = a @ b, or c + a @ b with accumulate: a rows x kk, b kk x n, c rows x n,
// all row-major float32 with leading dimensions lda, ldb, ldc. The call the
// tensor library would make for at::mm_out on these views (so the same
// bits), made directly: at a small layer's batch sizes the views, checks and
// dispatch of each tensor call cost a few per cent of the product.
void gemm_rows(int64_t rows, int64_t n, int64_t kk, const float* a, int64_t lda, const float* b,
               int64_t ldb, float* c, int64_t ldc, bool accumulate) {
  const int64_t largest = std::max({rows, n, kk, lda, ldb, ldc});
  if (sgemm_ != nullptr && largest <= std::numeric_limits<int>::max()) {
    // Column-major, the BLAS computes c^T = b^T a^T.
    const int M = int(n), N = int(rows), K = int(kk), la = int(ldb), lb = int(lda), lc = int(ldc);
    const float one = 1.0f, beta = accumulate ? 1.0f : 0.0f;
    sgemm_("N", "N", &M, &N, &K, &one, b, &la, a, &lb, &beta, c, &lc);
    return;
  }
  // A worker thread is outside the caller's inference mode.
  const at::AutoDispatchBelowADInplaceOrView below_autograd;
  const auto f32 = at::TensorOptions().dtype(at::kFloat);
  at::Tensor out = at::from_blob(c, {rows, n}, {ldc, 1}, f32);
  const at::Tensor lhs = at::from_blob(const_cast<float*>(a), {rows, kk}, {lda, 1}, f32);
  const at::Tensor rhs = at::from_blob(const_cast<float*>(b), {kk, n}, {ldb, 1}, f32);
  if (accumulate) {
    at::addmm_out(out, out, lhs, rhs);
  } else {
    at::mm_out(out, lhs, rhs);
  }
}

// Row blocks per panel: about 4B rows (the GEMM reads the activation rows
// once per panel), at most kMaxPanelBlocks, and at least kMinPanels panels
// when the layer has the blocks.
int64_t panel_blocks(int64_t B, int64_t blocks) {
  return std::clamp<int64_t>(std::min(ceil_div(4 * B, 32), ceil_div(blocks, kMinPanels)), 1,
                             kMaxPanelBlocks);
}

// Row blocks per panel for this library's GEMM, whose results do not depend
// on it. The activation rows are read once per panel, so the tallest panel
// (up to kMaxStripePanel blocks) that still shares the blocks out evenly:
// when the threads claim the panels, the last round of claims should find
// nearly every thread a panel (at least kStripeShare of the blocks busy),
// or one slow thread holds the call.
int64_t stripe_panel_blocks(int64_t B, int64_t blocks, int64_t threads) {
  for (int64_t height = std::min(kMaxStripePanel, panel_blocks(B, blocks)); height > 1;
       height /= 2) {
    const int64_t rounds = ceil_div(ceil_div(blocks, height), threads);
    if (blocks >= kStripeShare * double(rounds * threads * height)) return height;
  }
  return 1;
}

// Row blocks per panel of panel_product, before an input transform's
// limit. The BLAS may sum an output in another order for another panel
// height, so its panels do not depend on the thread count.
int64_t product_panel_blocks(int64_t B, int64_t blocks, bool stripes, bool parallel) {
  return stripes ? stripe_panel_blocks(B, blocks, parallel ? at::get_num_threads() : 1)
                 : panel_blocks(B, blocks);
}

// The tasks of transformed_weights_product's GEMM: a grid of row chunks of
// x by column parts of the matrix (multiples of 32), as many tasks as
// `tasks` where the rows allow (chunks of at least kMinChunkRows rows).
// Each task packs its rows of x and its columns of the matrix; of the grids
// with the most tasks, the one that packs the fewest elements wins, x's
// counted twice (rows * m + 2 * cols * B: at equal counts, chunks of rows
// measured a few per cent faster than parts of columns, in MiniLM on 15
// threads too). On one thread that is a single GEMM of all rows, a few per
// cent faster than several.
// This library's GEMM sums every output over k in the same order for any
// number of rows or columns, so its grid follows the thread count; the
// BLAS may not, so its grid has kBlasGridTasks tasks on any thread count.
struct ChunkGrid {
  int64_t rows;  // row chunks
  int64_t cols;  // column parts
};

ChunkGrid chunk_grid(int64_t B, int64_t m, bool stripes) {
  const int64_t threads = stripes ? at::get_num_threads() : kBlasGridTasks;
  ChunkGrid best = {1, 1};
  for (int64_t cols = 1; cols <= std::min(threads, m / 32); ++cols) {
    const int64_t rows = std::clamp<int64_t>(threads / cols, 1, ceil_div(B, kMinChunkRows));
    const int64_t tasks = rows * cols;
    const int64_t best_tasks = best.rows * best.cols;
    if (tasks > best_tasks || (tasks == best_tasks && rows * m + 2 * cols * B <
                                                          best.rows * m + 2 * best.cols * B)) {
      best = {rows, cols};
    }
  }
  return best;
}

// A three-way switch: automatic, forced on, forced off.
enum Switch : int { kAuto, kOn, kOff };

// The Switch value of mode among a switch's three names (auto, on, off).
int mode_index(const std::string& mode, const char* what, const char* const (&names)[3]) {
  for (int i = 0; i < 3; ++i) {
    if (mode == names[i]) return i;
  }
  throw std::runtime_error("unknown " + std::string(what) + ": " + mode + " (want " + names[0] +
                           "|" + names[1] + "|" + names[2] + ")");
}

bool switch_on(const std::atomic<int>& mode, bool automatic) {
  const int v = mode.load(std::memory_order_relaxed);
  return v == kAuto ? automatic : v == kOn;
}

std::atomic<int> g_bf16_panels{kAuto};
std::atomic<int> g_fp32_gemm{kAuto};

// Decodes row block `block` of every stage into one stripe (k-major, 32
// outputs wide) of columns [c0, c0 + width).
void decode_stripe(const PanelStage* stages, int nstages, int64_t k,
                   int64_t block, int64_t c0, int64_t width, float wscale, float* stripe) {
  for (int s = 0; s < nstages; ++s) {
    stages[s].kern->decompress_f32t(stages[s].packed + block * 2 * k * stages[s].R, stripe, 32, 32,
                                    k, c0, c0 + width, stages[s].R, wscale * stages[s].scale, s > 0);
  }
}

}  // namespace

at::Tensor input_rows(int64_t rows, int64_t k) {
  return at::from_blob(scratch<float, Use::kInput>(std::max<int64_t>(rows * k, 1)), {rows, k},
                       at::TensorOptions().dtype(at::kFloat));
}

void set_bf16_panels_by_name(const std::string& mode) {
  g_bf16_panels.store(mode_index(mode, "bf16 panel mode", {"auto", "on", "off"}),
                      std::memory_order_relaxed);
}

bool bf16_panels() {
  static const bool native = __builtin_cpu_supports("avx512bf16");
  return switch_on(g_bf16_panels, native);
}

void set_fp32_gemm_by_name(const std::string& mode) {
  const int v = mode_index(mode, "fp32 GEMM", {"auto", "tesk", "blas"});
  if (v == kOn && !stripe_gemm_supported()) {
    throw std::runtime_error("the tesk GEMM needs AVX2 and FMA");
  }
  g_fp32_gemm.store(v, std::memory_order_relaxed);
}

bool tesk_gemm() { return switch_on(g_fp32_gemm, stripe_gemm_supported()); }

bool input_transform_in_panels(int64_t B, int64_t m) {
  // The panel transform runs about four times the rows' rate (additions
  // only, in L2, no shuffles).
  return 4 * B >= m;
}

bool transforms_in_weights(int64_t B, int64_t m, int64_t k) {
  // The weights' transforms cost about as much per element as the rows' while
  // the matrix stays in L2; beyond it each of their passes goes out to
  // memory, so they need proportionally more rows.
  const int64_t bytes = m * k * int64_t(sizeof(float));
  return bytes <= kWholeBytes && B * panel_bytes() >= k * std::max(bytes, panel_bytes()) && 4 * B >= m;
}

bool whole_weights_product(int64_t B, int64_t m, int64_t k) {
  const int64_t blocks = m / 32;
  const bool stripes = tesk_gemm();
  const int64_t panels = ceil_div(blocks, product_panel_blocks(B, blocks, stripes, true));
  const ChunkGrid grid = chunk_grid(B, m, stripes);
  return m * k * int64_t(sizeof(float)) <= kWholeBytes &&
         grid.rows * m + grid.cols * B < panels * B;
}

at::Tensor transformed_weights_product(const at::Tensor& x, const PanelStage* stages,
                                       int nstages, int64_t m, int64_t k, float wscale,
                                       const InputTransform& in, const OutputTransform* out,
                                       const at::Tensor& bias) {
  const int64_t B = x.size(0);
  const int64_t blocks = m / 32;
  // For this library's GEMM the matrix stays as the row blocks decode, a
  // stripe of k x 32 each; for the BLAS it is k-major, wt[c * m + r] is
  // W_eff[r][c], so that the rows of wt run along the outputs.
  const bool stripes =
      tesk_gemm() && (out == nullptr || blocks_fit_stripes(out->meta, out->nblocks, m));
  float* wt = scratch<float>(m * k);
  at::parallel_for(0, blocks, 1, [&](int64_t b0, int64_t b1) {
    const DefaultFpEnv fp_env;
    // For the BLAS, a row block is decoded and transformed in a dense k x 32
    // stripe, then copied into wt: in wt its 128-byte rows lie m floats
    // apart, which for many m fall into a few cache sets and miss on every
    // pass.
    float* scratch_stripe = stripes ? nullptr : scratch<float, Use::kStripe>(32 * k);
    for (int64_t b = b0; b < b1; ++b) {
      float* stripe = stripes ? wt + b * 32 * k : scratch_stripe;
      decode_stripe(stages, nstages, k, b, 0, k, wscale, stripe);
      blockdiag_fht_across_rows(stripe, 0, 32, 32, in.meta, in.nblocks, in.sv);
      if (stripes) continue;
      for (int64_t c = 0; c < k; ++c) {
        std::memcpy(wt + c * m + 32 * b, stripe + 32 * c, 32 * sizeof(float));
      }
    }
  });
  if (out != nullptr) {
    at::parallel_for(0, k, std::max<int64_t>(1, kTransformGrain / m), [&](int64_t c0, int64_t c1) {
      if (stripes) {
        blockdiag_fht_stripes(wt, k, c0, c1, out->meta, out->nblocks, out->su);
      } else {
        blockdiag_fht_rows_scaled(wt + c0 * m, wt + c0 * m, c1 - c0, m, out->meta, out->nblocks,
                                  nullptr, out->su);
      }
    });
  }
  at::Tensor y = at::empty({B, m}, at::TensorOptions().dtype(at::kFloat));
  float* yp = y.data_ptr<float>();
  const float* xp = x.data_ptr<float>();
  const float* bp = bias.defined() ? bias.data_ptr<float>() : nullptr;
  // The product goes in chunks of rows with parts of the whole matrix (the
  // GEMM's favourite shape: long contiguous result rows, x read once per part).
  const ChunkGrid grid = chunk_grid(B, m, stripes);
  const int64_t chunk = ceil_div(B, grid.rows);
  const int64_t part = 32 * ceil_div(blocks, grid.cols);
  const int64_t row_chunks = ceil_div(B, chunk);
  const int64_t col_parts = ceil_div(m, part);
  for_each_claimed(row_chunks * col_parts, true, [&](int64_t i) {
    const int64_t r0 = (i / col_parts) * chunk;
    const int64_t rows = std::min(chunk, B - r0);
    const int64_t c0 = (i % col_parts) * part;
    const int64_t cols = std::min(part, m - c0);
    // As a dense layer's addmm: the result starts from the bias.
    if (stripes) {
      stripe_gemm(rows, cols / 32, k, xp + r0 * k, k, wt + c0 * k, 32 * k, yp + r0 * m + c0, m,
                  bp != nullptr ? bp + c0 : nullptr, false);
      return;
    }
    if (bp != nullptr) {
      for (int64_t r = r0; r < r0 + rows; ++r) {
        std::memcpy(yp + r * m + c0, bp + c0, cols * sizeof(float));
      }
    }
    gemm_rows(rows, cols, k, xp + r0 * k, k, wt + c0, m, yp + r0 * m + c0, m, bp != nullptr);
  });
  return y;
}

at::Tensor panel_product(const at::Tensor& xr, const PanelStage* stages, int nstages, int64_t m,
                         int64_t k, float wscale, bool bf16, bool parallel,
                         const InputTransform* in) {
  TORCH_CHECK(in == nullptr || !bf16, "bf16 panels take transformed activations");
  const int64_t B = xr.size(0);
  const int64_t blocks = m / 32;
  const at::Tensor a = bf16 ? xr.to(at::kBFloat16) : xr;
  // bf16 panels go to this library's bf16 GEMM where the CPU has one, with
  // the fp32 panels' shapes (the bf16 panel is half their bytes) and an
  // fp32 result; elsewhere to the tensor library's bf16 product.
  const bool dot_bf16 = bf16 && bf16_stripe_gemm_supported();
  const bool library_bf16 = bf16 && !dot_bf16;
  at::Tensor y =
      at::empty({B, m}, at::TensorOptions().dtype(library_bf16 ? at::kBFloat16 : at::kFloat));
  // This library's GEMMs take a panel as the row blocks decode, a stripe of
  // width x 32 each; the BLAS takes it k-major, wt[c * rows + r].
  const bool stripes = dot_bf16 || (!bf16 && tesk_gemm());
  int64_t per_panel = product_panel_blocks(B, blocks, stripes, parallel);
  const int64_t f32 = int64_t(sizeof(float));
  // Column slices [cuts[i], cuts[i + 1]): of kc columns, or, for an input
  // transform, of whole blocks (a block's transform needs all its columns),
  // the panel height lowered until the largest block fits the budget.
  std::vector<int64_t> cuts = {0};
  std::vector<int64_t> first_block = {0};
  if (library_bf16) {
    per_panel = std::min(per_panel, std::max<int64_t>(1, kPanelBytesBf16 / (32 * k * f32)));
    cuts.push_back(k);
  } else if (in != nullptr) {
    int64_t largest = 1;
    for (int64_t b = 0; b < in->nblocks; ++b) largest = std::max<int64_t>(largest, in->meta[4 * b + 1]);
    per_panel = std::min(per_panel, std::max<int64_t>(1, panel_bytes() / (32 * largest * f32)));
    const int64_t budget = std::max(largest, panel_bytes() / (32 * per_panel * f32));
    for (int64_t b = 0; b < in->nblocks; ++b) {
      const int64_t end = in->meta[4 * b] + in->meta[4 * b + 1];
      if (end - cuts.back() > budget) {
        cuts.push_back(in->meta[4 * b]);
        first_block.push_back(b);
      }
    }
    cuts.push_back(k);
    first_block.push_back(in->nblocks);
  } else {
    const int64_t kc = std::clamp<int64_t>(panel_bytes() / (32 * per_panel * f32) / 64 * 64, 64, k);
    for (int64_t c = kc; c < k; c += kc) cuts.push_back(c);
    cuts.push_back(k);
  }
  const int64_t panels = ceil_div(blocks, per_panel);

  // fp32 operands, or bf16 activations (the tensor library's bf16 product
  // takes the tensors).
  const float* xp = bf16 ? nullptr : a.data_ptr<float>();
  const uint16_t* xbp =
      dot_bf16 ? reinterpret_cast<const uint16_t*>(a.data_ptr<at::BFloat16>()) : nullptr;
  float* yp = library_bf16 ? nullptr : y.data_ptr<float>();
  // Panels [0, whole) are claimed whole, the rest in `pieces` of the rows.
  const int64_t pieces = stripes && !library_bf16
                             ? std::clamp<int64_t>(B / kMinPieceRows, 1, kTailPieces) : 1;
  const int64_t whole =
      pieces > 1 ? std::max<int64_t>(0, panels - (parallel ? at::get_num_threads() : 1)) : panels;
  const auto panel = [&](int64_t task) {
    const int64_t i = task < whole ? task : whole + (task - whole) / pieces;
    const int64_t piece = task < whole ? 0 : (task - whole) % pieces;
    const int64_t parts = task < whole ? 1 : pieces;
    const int64_t x0 = piece * B / parts;
    const int64_t xrows = (piece + 1) * B / parts - x0;
    const int64_t b0 = i * per_panel;
    const int64_t rows = 32 * std::min(per_panel, blocks - b0);
    for (size_t j = 0; j + 1 < cuts.size(); ++j) {
      const int64_t c0 = cuts[j];
      const int64_t width = cuts[j + 1] - c0;
      if (dot_bf16) {
        uint16_t* wb = scratch<uint16_t>(rows * width);
        float* stripe = scratch<float, Use::kStripe>(32 * width);
        for (int64_t b = 0; b < rows / 32; ++b) {
          decode_stripe(stages, nstages, k, b0 + b, c0, width, wscale, stripe);
          pack_bf16_pairs(stripe, width, wb + b * 32 * width);
        }
        bf16_stripe_gemm(xrows, rows / 32, width, xbp + x0 * k + c0, k, wb, 32 * width,
                         yp + x0 * m + 32 * b0, m, c0 != 0);
        continue;
      }
      if (library_bf16) {
        // Each row block decodes into a stripe in L2 and is rounded from
        // there into its 32 columns of the bf16 panel.
        at::BFloat16* pbp = scratch<at::BFloat16>(rows * width);
        float* stripe = scratch<float, Use::kStripe>(32 * width);
        for (int64_t b = 0; b < rows / 32; ++b) {
          decode_stripe(stages, nstages, k, b0 + b, c0, width, wscale, stripe);
          round_to_bf16(stripe, width, 32, reinterpret_cast<uint16_t*>(pbp) + 32 * b, rows);
        }
        const at::Tensor pb =
            at::from_blob(pbp, {width, rows}, at::TensorOptions().dtype(at::kBFloat16));
        at::Tensor out = y.narrow(1, 32 * b0, rows);
        const at::Tensor a_slice = a.narrow(1, c0, width);
        if (c0 == 0) {
          at::mm_out(out, a_slice, pb);
        } else {
          at::addmm_out(out, out, a_slice, pb);
        }
        continue;
      }
      float* wt = scratch<float>(rows * width);
      if (stripes) {
        for (int64_t b = 0; b < rows / 32; ++b) {
          float* stripe = wt + b * 32 * width;
          decode_stripe(stages, nstages, k, b0 + b, c0, width, wscale, stripe);
          if (in != nullptr) {
            blockdiag_fht_across_rows(stripe, c0, 32, 32, in->meta + 4 * first_block[j],
                                      first_block[j + 1] - first_block[j], in->sv);
          }
        }
        stripe_gemm(xrows, rows / 32, width, xp + x0 * k + c0, k, wt, 32 * width,
                    yp + x0 * m + 32 * b0, m, nullptr, c0 != 0);
        continue;
      }
      for (int s = 0; s < nstages; ++s) {
        // Row block p starts 2 * k * R words into a packed matrix.
        stages[s].kern->decompress_f32t(stages[s].packed + b0 * 2 * k * stages[s].R, wt, rows, rows,
                                        k, c0, c0 + width, stages[s].R, wscale * stages[s].scale,
                                        s > 0);
      }
      if (in != nullptr) {
        // The panel's columns are the rows of wt.
        blockdiag_fht_across_rows(wt, c0, rows, rows, in->meta + 4 * first_block[j],
                                  first_block[j + 1] - first_block[j], in->sv);
      }
      gemm_rows(B, rows, width, xp + c0, k, wt, rows, yp + 32 * b0, m, c0 != 0);
    }
  };
  for_each_claimed(whole + (panels - whole) * pieces, parallel, panel);
  return library_bf16 ? y.to(at::kFloat) : y;
}

void for_each_claimed(int64_t n, bool parallel, const std::function<void(int64_t)>& task) {
  const auto claim = [&](std::atomic<int64_t>& next) {
    const DefaultFpEnv fp_env;  // a worker has its creator's environment
    const SingleThreadBlas single_thread;
    // Workers do not inherit the caller's inference mode; internal products
    // need no autograd bookkeeping (which refuses to write into an
    // inference tensor outside that mode).
    const at::AutoDispatchBelowADInplaceOrView below_autograd;
    for (int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) task(i);
  };
  std::atomic<int64_t> next{0};
  const int64_t workers = parallel ? std::min<int64_t>(n, at::get_num_threads()) : 1;
  if (workers <= 1) {
    claim(next);
    return;
  }
  at::parallel_for(0, workers, 1, [&](int64_t, int64_t) { claim(next); });
}

}  // namespace tesk_cpu

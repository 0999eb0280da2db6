// Operator front-ends shared by both registrations (the pybind module table
// and the torch.ops.tesk library): argument checks in a fixed order,
// contiguous inputs, allocation, then kernel calls through the active tier's
// record. Every check runs before anything is written.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>

namespace tesk_cpu {

// Every operator takes a code (0 3inst, 1 bytesum; see Code), checked first.
at::Tensor decompress_trellis_3inst_cpu(at::Tensor packed, int64_t m, int64_t k, bool allow_r1,
                                        int64_t code = 0);
at::Tensor matvec_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m, int64_t k,
                                    double wscale, std::optional<at::Tensor> out_opt, bool accum,
                                    int64_t code = 0);
at::Tensor matmul_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m, int64_t k,
                                    double wscale, std::optional<at::Tensor> out_opt, bool accum,
                                    int64_t code = 0);
at::Tensor blockdiag_fht_cpu(at::Tensor x, at::Tensor meta);

// The fused linear layer, one stage or two (packed2 present), plus an
// optional bias of out_features (added in fp32 before the result takes its
// dtype). With keep_dtype the result has x's dtype (fp32, bf16 or fp16);
// otherwise fp32.
at::Tensor fused_linear_impl(const at::Tensor& x2d, const at::Tensor& sv, const at::Tensor& su,
                             const at::Tensor& packed, const std::optional<at::Tensor>& packed2,
                             double inv_rs2, const at::Tensor& meta_n, const at::Tensor& meta_m,
                             double wscale, int64_t in_features, int64_t out_features,
                             int64_t n_pad, int64_t m_pad, bool keep_dtype,
                             const std::optional<at::Tensor>& bias = std::nullopt,
                             int64_t code = 0);

at::Tensor fused_moe_trellis_3inst_cpu(
    at::Tensor x, at::Tensor topk_ids, at::Tensor topk_weights, at::Tensor w13_packed,
    at::Tensor w13_SU, at::Tensor w13_SV, at::Tensor w13_Wscale, at::Tensor w2_packed,
    at::Tensor w2_SU, at::Tensor w2_SV, at::Tensor w2_Wscale, int64_t hidden, int64_t inter,
    int64_t w13_out, at::Tensor meta_n_w13, at::Tensor meta_m_w13, at::Tensor meta_n_w2,
    at::Tensor meta_m_w2, int64_t activation, int64_t code = 0);

at::Tensor lut_cpu();
bool kernel_supported(int64_t m, int64_t k, int64_t code = 0);
int64_t cpu_batch_max();

// Helpers of the front-ends. name is the argument's name in messages.
void check_cpu(const at::Tensor& t, const char* name);
// The operators compute in float32 from any real floating-point type; a
// complex value would lose its imaginary part, an integer or bool tensor is
// not what they compute with.
void check_floating(const at::Tensor& t, const char* name);
// Shape and bounds of a block description for rows of n elements; returns
// the contiguous description.
at::Tensor checked_meta(const at::Tensor& meta, int64_t n, const char* name);
// Rows of t (contiguous float32) become post * T(pre * row) in place, pre
// and post being n floats or null, or, given src (rows x n floats apart from
// t), post * T(pre * row of src), plus add (n floats) when it is not null;
// chunks of rows are claimed by the worker threads (for_each_claimed).
void transform_rows(at::Tensor& t, const at::Tensor& meta, const float* pre, const float* post,
                    const float* src = nullptr, const float* add = nullptr);
// The active tier's kernels for a code; throws on a code that is none.
struct Kernels;
const Kernels* checked_kernels(int64_t code);
// Throws unless the code (a valid one) takes an m x k matrix.
void check_kernel_shape(int64_t m, int64_t k, int64_t code = 0);

}  // namespace tesk_cpu

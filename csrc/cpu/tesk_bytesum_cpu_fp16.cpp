// AVX-512 FP16 tier of the bytesum code: the 512-bit kernels (integer and
// fp32 work only, as in the AVX-512 tier), with AVX512-VNNI
// byte sums where the CPU has them (use_vnni) and vpmaddubsw + vpmaddwd
// elsewhere; both give the same bits.
#define TESK_BS_TARGET "avx512f,avx512bw,avx512dq,avx512vl,avx512fp16"
#define TESK_BS_NS madd
#define TESK_BS_VNNI 0
#include "tesk_bytesum_cpu_zmm.h"
#undef TESK_BS_TARGET
#undef TESK_BS_NS
#undef TESK_BS_VNNI

#define TESK_BS_TARGET "avx512f,avx512bw,avx512dq,avx512vl,avx512fp16,avx512vnni,avx512vbmi"
#define TESK_BS_NS vnni
#define TESK_BS_VNNI 1
#include "tesk_bytesum_cpu_zmm.h"

#include "tesk_bytesum_cpu_tier.h"

namespace tesk_cpu {

// Baseline code: the dispatch layer calls it before it tests the CPU.
const Kernels* avx512fp16_bytesum_kernels() { return &kZmmBytesum; }

}  // namespace tesk_cpu

// Placeholder until this tier's kernels land: a null record marks the tier
// unavailable, so selection skips it.
#include "tesk_trellis_cpu.h"

namespace tesk_cpu {

const Kernels* avx2_kernels() { return nullptr; }

}  // namespace tesk_cpu

// Code tables, CPU test and encoder tier selection. All process-wide state of
// the encoder module lives here.
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "../cpu/tesk_trellis_cpu.h"
#include "tesk_quant.h"

namespace tesk_cpu {

alignas(64) float g_code_values[CODE_COUNT][kStateCount];
alignas(64) uint32_t g_code_fixed2[CODE_COUNT][kStateCount];

const char* const g_encode_tier_names[ENCODE_TIER_COUNT] = {"scalar", "avx2", "avx512"};

namespace {

std::once_flag g_code_once;
std::atomic<int> g_encode_tier{-1};

const AcsKernels* acs_of(EncodeTier t) {
  switch (t) {
    case ENCODE_TIER_AVX512:
      return avx512_acs();
    case ENCODE_TIER_AVX2:
      return avx2_acs();
    default:
      return scalar_acs();
  }
}

// __builtin_cpu_supports also checks that the OS saves the 512-bit state.
bool encode_tier_cpu_supported(EncodeTier t) {
  switch (t) {
    case ENCODE_TIER_SCALAR:
      return true;
    case ENCODE_TIER_AVX2:
      return __builtin_cpu_supports("avx2");
    default:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
}

// The widest tier this CPU has.
EncodeTier auto_encode_tier() {
  for (int t = ENCODE_TIER_COUNT - 1; t > ENCODE_TIER_SCALAR; --t) {
    if (encode_tier_available(static_cast<EncodeTier>(t))) return static_cast<EncodeTier>(t);
  }
  return ENCODE_TIER_SCALAR;
}

// The decoder's 3inst arithmetic, so that the encoder scores each state by
// exactly the weight the kernels will decode.
void values_3inst(float* out) {
  for (uint32_t s = 0; s < kStateCount; ++s) {
    const uint32_t h = s * k3instMul + k3instAdd;
    const uint32_t r = (h & k3instMask) ^ k3instXor;
    const float f = half_to_float(uint16_t(r & 0xFFFFu)) + half_to_float(uint16_t(r >> 16));
    out[s] = half_to_float(float_to_half_rn(f));
  }
}

// bytesum: the four bytes of an affine map of the state, summed and centred:
// an integer in [-510, 510], in encoder units value / 128 (within +-4).
constexpr uint32_t kBytesumMul = 34038481u;
constexpr uint32_t kBytesumAdd = 76625530u;
constexpr float kBytesumScale = 1.0f / 128.0f;

void values_bytesum(float* out) {
  for (uint32_t s = 0; s < kStateCount; ++s) {
    const uint32_t x = s * kBytesumMul + kBytesumAdd;
    const int v = int(x & 0xFFu) + int((x >> 8) & 0xFFu) + int((x >> 16) & 0xFFu) + int(x >> 24);
    out[s] = float(v - 510) * kBytesumScale;
  }
}

int64_t tile_step_offset(int t, int64_t ld) { return step_row(t) * ld + step_col(t); }
int64_t segment_step_offset(int t, int64_t) { return t; }

}  // namespace

const TrellisCode g_codes[CODE_COUNT] = {
    {"3inst", "tile", 16, 16, 32, 64, 32, 32, 1.0f, values_3inst, tile_step_offset, pack_groups},
    {"bytesum", "segment", 1, 256, 32, 256, 16, 256, kBytesumScale, values_bytesum,
     segment_step_offset, pack_segments},
};

void init_code_values() {
  std::call_once(g_code_once, [] {
    for (int c = 0; c < CODE_COUNT; ++c) {
      g_codes[c].values(g_code_values[c]);
      for (uint32_t s = 0; s < kStateCount; ++s) {
        // Code values lie within +-4: the fixed-point value fits int16.
        const int32_t v = int32_t(std::lrint(g_code_values[c][s] * float(1 << kFixedBits)));
        g_code_fixed2[c][s] = uint32_t(uint16_t(v)) * 0x10001u;
      }
    }
  });
}

bool encode_tier_available(EncodeTier t) {
  return t >= 0 && t < ENCODE_TIER_COUNT && encode_tier_cpu_supported(t);
}

void set_encode_tier_by_name(const char* name) {
  const std::string n(name);
  if (n == "auto") {
    g_encode_tier.store(auto_encode_tier());
    return;
  }
  int t = -1;
  for (int i = 0; i < ENCODE_TIER_COUNT; ++i) {
    if (n == g_encode_tier_names[i]) t = i;
  }
  if (t < 0) {
    throw std::runtime_error("unknown tesk quant isa tier: " + n + " (want scalar|avx2|avx512|auto)");
  }
  if (!encode_tier_available(static_cast<EncodeTier>(t))) {
    throw std::runtime_error("tesk quant isa tier unavailable: " + n);
  }
  g_encode_tier.store(t);
}

const AcsKernels* active_acs() {
  int t = g_encode_tier.load();
  if (t < 0) {
    t = auto_encode_tier();
    g_encode_tier.store(t);
  }
  return acs_of(static_cast<EncodeTier>(t));
}

const char* active_encode_tier_name() {
  active_acs();
  return g_encode_tier_names[g_encode_tier.load()];
}

}  // namespace tesk_cpu

// Decode tables, decode-variant switch, tier table, CPU test, tier selection
// and the batch ceiling. All process-wide state of the module lives here.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tesk_trellis_cpu.h"

namespace tesk_cpu {

// Filled by init_lut and zero before it runs, so readers must come after ensure_tables or
// init_lut.
uint16_t g_lut16[65536];
float g_lut32[65536];
std::atomic<int> g_decode_variant{DECODE_AUTO};

const char* const g_tier_names[TIER_COUNT] = {"scalar", "avx2", "avx512", "avx512fp16"};
const char* const g_code_names[CODE_COUNT] = {"3inst", "bytesum"};

namespace {

std::once_flag g_lut_once;
std::once_flag g_tables_once;
// Indexed by code, then tier. A null entry means that tier has no kernels for the code, and
// tier_available then refuses the tier.
const Kernels* g_tier_tables[CODE_COUNT][TIER_COUNT] = {};
// -1 until a tier is chosen, then the Tier shared by all codes.
std::atomic<int> g_active{-1};
std::atomic<int> g_vnni{-1};  // -1 auto, 0 off, 1 on

}  // namespace

void init_lut() {
  std::call_once(g_lut_once, [] {
    for (uint32_t s = 0; s < 65536; ++s) {
      const uint32_t h = s * k3instMul + k3instAdd;
      const uint32_t r = (h & k3instMask) ^ k3instXor;
      // Each half of the 32-bit word is read as an fp16 number, low half first, and the two are
      // added in fp32.
      const float f = half_to_float(uint16_t(r & 0xFFFFu)) + half_to_float(uint16_t(r >> 16));
      g_lut16[s] = float_to_half_rn(f);
      // Widened back from the rounded entry rather than taken from f, so both tables give the same
      // value for a state.
      g_lut32[s] = half_to_float(g_lut16[s]);
    }
  });
}

// Names are compared whole, embedded NULs included: "lut\0x" is no "lut".
void set_decode_variant_by_name(const std::string& n) {
  int v;
  if (n == "auto") {
    v = DECODE_AUTO;
  } else if (n == "arith") {
    v = DECODE_ARITH;
  } else if (n == "lut") {
    v = DECODE_LUT;
  } else {
    throw std::runtime_error("unknown decode variant: " + n + " (want auto|arith|lut)");
  }
  g_decode_variant.store(v, std::memory_order_relaxed);
}

void ensure_tables() {
  std::call_once(g_tables_once, [] {
    // init_lut has its own once flag, so this nested call cannot deadlock on g_tables_once.
    init_lut();
    // Rows follow Code and columns follow Tier, the order of g_tier_names; the copy is by
    // position, so a new code or tier must go in its enum's place.
    const Kernels* const rows[CODE_COUNT][TIER_COUNT] = {
        {scalar_kernels(), avx2_kernels(), avx512_kernels(), avx512fp16_kernels()},
        {scalar_bytesum_kernels(), avx2_bytesum_kernels(), avx512_bytesum_kernels(),
         avx512fp16_bytesum_kernels()},
    };
    std::memcpy(g_tier_tables, rows, sizeof rows);
  });
}

namespace {

bool vnni_cpu() {
  return __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi");
}

}  // namespace

void set_vnni_by_name(const std::string& mode) {
  int v;
  if (mode == "auto") {
    v = -1;
  } else if (mode == "on") {
    // Thrown before the store, so a refused "on" leaves the earlier mode in force. "auto" needs no
    // check, as use_vnni falls back to the CPU test.
    if (!vnni_cpu()) throw std::runtime_error("VNNI byte sums need AVX512-VNNI and AVX512-VBMI");
    v = 1;
  } else if (mode == "off") {
    v = 0;
  } else {
    throw std::runtime_error("unknown VNNI mode: " + mode + " (want auto|on|off)");
  }
  g_vnni.store(v, std::memory_order_relaxed);
}

bool use_vnni() {
  static const bool native = vnni_cpu();
  const int v = g_vnni.load(std::memory_order_relaxed);
  return v < 0 ? native : v == 1;
}

// __builtin_cpu_supports reads CPUID together with the OS's XSAVE state
// (libgcc's initialiser runs at load), so a tier is refused when the OS does
// not preserve the wider registers.
bool tier_cpu_supported(Tier t) {
  switch (t) {
    case TIER_SCALAR:
      return true;
    case TIER_AVX2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") &&
             __builtin_cpu_supports("fma");
    case TIER_AVX512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    case TIER_AVX512FP16:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512fp16");
    default:
      return false;
  }
}

bool tier_available(Tier t) {
  ensure_tables();
  // The range test must precede the table lookup, which t indexes.
  if (t < 0 || t >= TIER_COUNT) return false;
  // One active tier serves every code, so a tier lacking kernels for a single code is refused for
  // all.
  for (int c = 0; c < CODE_COUNT; ++c) {
    if (g_tier_tables[c][t] == nullptr) return false;
  }
  return tier_cpu_supported(t);
}

Tier resolve_auto() {
  // Tried from the most demanding tier down; scalar is the fallback when none passes.
  for (Tier t : {TIER_AVX512FP16, TIER_AVX512, TIER_AVX2}) {
    if (tier_available(t)) return t;
  }
  return TIER_SCALAR;
}

void set_tier_by_name(const std::string& n) {
  ensure_tables();
  if (n == "auto") {
    g_active.store(resolve_auto());
    return;
  }
  int t = -1;
  for (int i = 0; i < TIER_COUNT; ++i) {
    if (n == g_tier_names[i]) {
      t = i;
      break;
    }
  }
  if (t < 0) {
    throw std::runtime_error("unknown tesk CPU isa tier: " + n +
                             " (want scalar|avx2|avx512|avx512fp16|auto)");
  }
  // An explicit name never falls back to a lower tier: "avx512" on a CPU with only AVX2 throws,
  // and g_active keeps its former value.
  if (!tier_available(static_cast<Tier>(t))) {
    throw std::runtime_error("tesk CPU isa tier unavailable: " + n);
  }
  g_active.store(t);
}

const Kernels* active(int code) {
  ensure_tables();
  const int t = g_active.load();
  if (t >= 0) return g_tier_tables[code][t];
  // No tier chosen yet: a bad TESK_CPU_ISA stores nothing, so every later
  // call reports it again until a tier is set.
  const char* env = std::getenv("TESK_CPU_ISA");
  // An empty variable counts as unset.
  if (env != nullptr && env[0] != '\0') {
    set_tier_by_name(env);
  } else {
    g_active.store(resolve_auto());
  }
  return g_tier_tables[code][g_active.load()];
}

// Looks up the table without consulting g_active or the CPU: the result may be null, or kernels
// this CPU cannot run, and both indices must be in range.
const Kernels* tier_kernels(int code, Tier t) {
  ensure_tables();
  return g_tier_tables[code][t];
}

Tier active_tier() {
  // Called only so that g_active is settled, or the error thrown, before it is read as a Tier.
  active();
  return static_cast<Tier>(g_active.load());
}

const char* active_name() { return g_tier_names[active_tier()]; }

int64_t batch_max() {
  // The environment is read once, at the first call; later changes have no effect. Unset means no
  // ceiling, while "0", "-3" and "abc" (which parses as 0) all give 1.
  static const int64_t value = [] {
    const char* env = std::getenv("TESK_TRELLIS_CPU_BATCH_MAX");
    if (env == nullptr) return std::numeric_limits<int64_t>::max();
    const long long v = std::strtoll(env, nullptr, 10);
    return v < 1 ? int64_t{1} : static_cast<int64_t>(v);
  }();
  return value;
}

}  // namespace tesk_cpu

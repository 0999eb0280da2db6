// Declarations shared by every kernel file: fp16 conversions, decode tables,
// the decode-variant switch, the kernel records per code and tier, and tier
// selection.
//
// Usage (an operator front-end):
//   init_lut();
//   const Kernels* kern = active(code);       // once per call
//   kern->matvec(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
//
// A code is a value function, a layout and one kernel record per tier; a
// new code adds a kernel file per tier and a row to the table in
// tesk_cpu_dispatch.cpp, and the front-ends take it by its number.
#pragma once

#include <xmmintrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "tesk_codes.h"

namespace tesk_cpu {

// fp16 bits -> fp32, exact (subnormal inputs never occur and are not handled).
inline float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  const uint32_t man = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0 && man == 0) {
    bits = sign;
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (man << 13);
  } else {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// fp32 -> fp16 bits, nearest-even; magnitudes below 2^-14 flush to signed zero.
inline uint16_t float_to_half_rn(float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const uint32_t sign = (x >> 16) & 0x8000u;
  x &= 0x7FFFFFFFu;
  if (x >= 0x47800000u) return uint16_t(sign | (x > 0x7F800000u ? 0x7E00u : 0x7C00u));
  if (x < 0x38800000u) return uint16_t(sign);
  const uint32_t e = (x >> 23) - 112;
  const uint32_t m = (x >> 13) & 0x3FFu;
  const uint32_t rem = x & 0x1FFFu;
  uint32_t out = sign | (e << 10) | m;
  if (rem > 0x1000u || (rem == 0x1000u && (out & 1u))) out += 1;  // carry may reach infinity
  return uint16_t(out);
}

// 3inst code constants: h = s*kMul + kAdd; r = (h & kMask) ^ kXor; value is
// the fp16 rounding of the sum of r's two fp16 halves.
constexpr uint32_t k3instMul = 0x05517C72u;
constexpr uint32_t k3instAdd = 0x03D45AA4u;
constexpr uint32_t k3instMask = 0x8FFF8FFFu;
constexpr uint32_t k3instXor = 0x3B603B60u;

// Decode tables, filled once by init_lut: g_lut16[s] = value(s) as fp16 bits,
// g_lut32[s] = its exact fp32 value.
extern uint16_t g_lut16[65536];
extern float g_lut32[65536];
void init_lut();

enum DecodeVariant : int { DECODE_AUTO = 0, DECODE_ARITH = 1, DECODE_LUT = 2 };
extern std::atomic<int> g_decode_variant;
// Throws std::runtime_error on an unknown name.
void set_decode_variant_by_name(const std::string& name);

// The floating-point environment every product and transform runs in:
// MXCSR 0x1F80, round to nearest even, exceptions masked, no flush-to-zero
// and no denormals-are-zero. A caller's fesetround or flush setting must not
// change a result, and a worker thread runs with whatever environment the
// thread that created it had. For its lifetime an instance sets that state
// when the thread's control bits differ, then puts the caller's control bits
// back; exception flags raised meanwhile stay raised.
class DefaultFpEnv {
 public:
  DefaultFpEnv() : saved_(_mm_getcsr()) {
    if (changes()) _mm_setcsr(kControl | (saved_ & kFlags));
  }
  ~DefaultFpEnv() {
    if (changes()) _mm_setcsr((saved_ & ~kFlags) | (_mm_getcsr() & kFlags));
  }
  DefaultFpEnv(const DefaultFpEnv&) = delete;
  DefaultFpEnv& operator=(const DefaultFpEnv&) = delete;

 private:
  static constexpr unsigned kControl = 0x1F80u;
  static constexpr unsigned kFlags = 0x3Fu;
  bool changes() const { return (saved_ & ~kFlags) != kControl; }
  unsigned saved_;
};

// Batch rows a 3inst matmul kernel holds accumulators for.
constexpr int64_t kMatmulBatchMax = 8;

extern const char* const g_code_names[CODE_COUNT];

// One tier's kernels for one code; see the block-range contract in the
// scalar tier (the same for every code). A packed m x k matrix has
// (m/16)*(k/16) rows of 16*R int16 words whatever its code, and its row
// block p (32 rows) starts 2*k*R words in.
struct Kernels {
  void (*decompress)(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R);
  void (*matvec)(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end);
  void (*matmul)(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                 int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end);
  // Like decompress, to fp32 and transposed, for the columns [c_begin,
  // c_end) (multiples of 32): for row r and such a column c of the m x k
  // matrix, Wt[(c - c_begin) * ld + r] = scale * weight, or += when accum
  // (a multiply then an add in every tier, so all tiers agree bit for bit).
  // ld >= m. Offsetting packed by whole row blocks and Wt by their rows
  // decodes a range of row blocks.
  void (*decompress_f32t)(const uint16_t* packed, float* Wt, int64_t ld, int64_t m, int64_t k,
                          int64_t c_begin, int64_t c_end, int R, float scale, bool accum);
  // The shapes the code takes: m and k positive multiples of these.
  int64_t row_multiple;
  int64_t col_multiple;
  // The most batch rows matmul takes; callers never pass more.
  int64_t batch_max;
};

const Kernels* scalar_kernels();
const Kernels* avx2_kernels();
const Kernels* avx512_kernels();
const Kernels* avx512fp16_kernels();
const Kernels* scalar_bytesum_kernels();
const Kernels* avx2_bytesum_kernels();
const Kernels* avx512_bytesum_kernels();
const Kernels* avx512fp16_bytesum_kernels();

// Whether the 512-bit bytesum kernels sum bytes with AVX512-VNNI (and cut
// states out with AVX512-VBMI's byte shifts). "auto" (the default): where
// the CPU has both; "off" takes the shift + vpmaddubsw + vpmaddwd path the
// CPUs without them run (the same bits), "on" throws where the CPU lacks
// them.
void set_vnni_by_name(const std::string& mode);
bool use_vnni();

enum Tier : int { TIER_SCALAR = 0, TIER_AVX2 = 1, TIER_AVX512 = 2, TIER_AVX512FP16 = 3, TIER_COUNT = 4 };
extern const char* const g_tier_names[TIER_COUNT];

void ensure_tables();
bool tier_cpu_supported(Tier t);
bool tier_available(Tier t);
Tier resolve_auto();
// Throws std::runtime_error on an unknown or unavailable tier name.
void set_tier_by_name(const std::string& name);
// The active tier's kernels for code (a valid Code).
const Kernels* active(int code = CODE_3INST);
// Tier t's kernels for code, whether or not the CPU can run them.
const Kernels* tier_kernels(int code, Tier t);
Tier active_tier();
const char* active_name();
// The configured ceiling on the batch rows the fused operators give the
// matmul kernels (TESK_TRELLIS_CPU_BATCH_MAX, at least 1; unset, none: each
// code's batch_max applies).
int64_t batch_max();

// Row r of the rows x n matrix x becomes post * T(pre * row r of src): T
// applies the normalised Walsh-Hadamard transform to each block of meta in
// turn (elements no block covers stay as they are), pre and post are
// elementwise factors of n floats, skipped when null; a non-null add (n
// floats) is then added to every row, while it is in cache. src is x (in
// place) or rows x n floats apart from x. Runs on the calling thread with
// the active tier's vector code; every tier gives the same bits.
void blockdiag_fht_rows_scaled(const float* src, float* x, int64_t rows, int64_t n,
                               const int32_t* meta, int64_t nblocks, const float* pre,
                               const float* post, const float* add = nullptr);
// The same transform applied to the columns of a matrix whose rows are
// numbered from first_row: for each block of meta in turn (over row
// numbers), rows r of the block become rowscale[r] * (the block transform of
// the column vectors), for columns [0, width) of rows ld floats apart; rows
// no block covers stay as they are. width a multiple of 16. Same bits on
// every tier.
void blockdiag_fht_across_rows(float* x, int64_t first_row, int64_t ld, int64_t width,
                               const int32_t* meta, int64_t nblocks, const float* rowscale);
// True when the blocks, in meta order, cover a row of n exactly once from
// offset 0 (the block transforms then commute, and pre and post fold into
// each block's first and last pass).
bool blocks_tile_row(const int32_t* meta, int64_t nblocks, int64_t n);
// True when the blocks tile a row of n in order and each spans whole stripes
// of 32 (blockdiag_fht_stripes can take them).
bool blocks_fit_stripes(const int32_t* meta, int64_t nblocks, int64_t n);
// blockdiag_fht_rows_scaled (src x, no pre, add) on rows [c_begin, c_end) of a
// k x n matrix held as stripes of 32 columns (element (c, r) at
// x[(r / 32) * 32 k + 32 c + r % 32]), with the same bits; the blocks must fit
// stripes. AVX2 code: for CPUs with AVX2 only.
void blockdiag_fht_stripes(float* x, int64_t k, int64_t c_begin, int64_t c_end,
                           const int32_t* meta, int64_t nblocks, const float* post);
// Empty when every block lies inside a row of n elements and has a
// power-of-two length; otherwise a message naming the first bad block. The
// transforms trust their meta, so every front-end runs this first.
std::string meta_block_error(const int32_t* meta, int64_t nblocks, int64_t n);

}  // namespace tesk_cpu

// Scalar tier: the reference kernels. Plain x86-64, table decode, no fused
// multiply-add; the order of every fp32 operation below is the reference that
// the vector tiers are measured against.
//
// Block-range contract (every tier): a block is 32 output rows; matvec and
// matmul compute the rows of blocks [blk_begin, blk_end) and write nothing
// else; decompress and decompress_f32t write all of W. Preconditions (checked
// by the callers): m % 32 == 0, k % 64 == 0, packed holds (m/16)*(k/16) rows
// of 16*R words, B <= 8, the decode tables are built.
#include "tesk_trellis_cpu.h"
#include "tesk_trellis_layout.h"

namespace tesk_cpu {
namespace {

constexpr int kSlot[2][2] = {{0, 2}, {1, 3}};

// chunks[slot][l] for every lane of the group at buf.
template <int R>
inline void group_chunks(const uint16_t* buf, uint32_t (*chunks)[32]) {
  for (int l = 0; l < 32; ++l) {
    uint32_t c[4];
    lane_chunks<R>(buf, l, c);
    for (int slot = 0; slot < 4; ++slot) chunks[slot][l] = c[slot];
  }
}

// Calls visit(n, buf) for every group of block p in walk order: warps in
// order, each warp's visits in order.
template <int R, typename Visit>
inline void walk_block(const uint16_t* packed, const Geom& g, int64_t p, Visit&& visit) {
  for (int64_t w = 0; w < 32; ++w) {
    const int64_t this_warp_k = g.k_per_block + (w < g.warp_rem ? 2 : 0);
    for (int64_t ki = 0; ki < this_warp_k; ++ki) {
      const int64_t n = group_column(w, ki);
      visit(n, packed + group_offset<R>(g, p, n));
    }
  }
}

// Calls put(row, column, s) for every weight of the matrix in the columns
// [c_begin, c_end) (multiples of 32), s its state. Every group is visited
// once, in memory order: decompression does not depend on the order.
template <int R, typename Put>
inline void decode_walk(const uint16_t* packed, int64_t m, int64_t k, int64_t c_begin,
                        int64_t c_end, Put&& put) {
  const Geom g = Geom::make(m, k, R);
  for (int64_t p = 0; p < m / 32; ++p) {
    for (int64_t n = c_begin / 32; n < c_end / 32; ++n) {
      uint32_t chunks[4][32];
      group_chunks<R>(packed + group_offset<R>(g, p, n), chunks);
      for (int subki = 0; subki < 2; ++subki) {
        const int64_t k_tile = 32 * n + 16 * subki;
        for (int submi = 0; submi < 2; ++submi) {
          const int64_t m_tile = 32 * p + 16 * submi;
          const uint32_t* ch = chunks[kSlot[submi][subki]];
          for (int l = 0; l < 32; ++l) {
            uint16_t s[8];
            lane_states<R>(ch[l], lane_cont<R>(ch, l), s);
            const int64_t r = m_tile + (l >> 2);
            const int64_t c = k_tile + 2 * (l & 3);
            put(r, c, s[0]);
            put(r, c + 1, s[1]);
            put(r + 8, c, s[2]);
            put(r + 8, c + 1, s[3]);
            put(r, c + 8, s[4]);
            put(r, c + 9, s[5]);
            put(r + 8, c + 8, s[6]);
            put(r + 8, c + 9, s[7]);
          }
        }
      }
    }
  }
}

template <int R>
void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  decode_walk<R>(packed, m, k, 0, k,
                 [&](int64_t r, int64_t c, uint16_t s) { W[r * k + c] = g_lut16[s]; });
}

template <int R>
void decompress_f32t_impl(const uint16_t* packed, float* Wt, int64_t ld, int64_t m, int64_t k,
                          int64_t c_begin, int64_t c_end, float scale, bool accum) {
  decode_walk<R>(packed, m, k, c_begin, c_end, [&](int64_t r, int64_t c, uint16_t s) {
    float& w = Wt[(c - c_begin) * ld + r];
    const float v = scale * g_lut32[s];
    w = accum ? w + v : v;
  });
}

// acc[b][gi] / acc[b][gi + 8] += the lane's two bracketed four-term sums, for
// b < B; x rows have stride k. matvec is the B = 1 case.
template <int R>
void product_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                  float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    float acc[8][32];
    for (int64_t b = 0; b < B; ++b) {
      for (int r = 0; r < 32; ++r) acc[b][r] = 0.0f;
    }
    walk_block<R>(packed, g, p, [&](int64_t n, const uint16_t* buf) {
      uint32_t chunks[4][32];
      group_chunks<R>(buf, chunks);
      for (int subki = 0; subki < 2; ++subki) {
        const int64_t k_tile = 32 * n + 16 * subki;
        for (int submi = 0; submi < 2; ++submi) {
          const uint32_t* ch = chunks[kSlot[submi][subki]];
          for (int l = 0; l < 32; ++l) {
            uint16_t s[8];
            lane_states<R>(ch[l], lane_cont<R>(ch, l), s);
            float w[8];
            for (int j = 0; j < 8; ++j) w[j] = g_lut32[s[j]];
            const int gi = 16 * submi + (l >> 2);
            const int64_t co = k_tile + 2 * (l & 3);
            for (int64_t b = 0; b < B; ++b) {
              const float* xc = x + b * k + co;
              acc[b][gi] += ((w[0] * xc[0] + w[1] * xc[1]) + w[4] * xc[8]) + w[5] * xc[9];
              acc[b][gi + 8] += ((w[2] * xc[0] + w[3] * xc[1]) + w[6] * xc[8]) + w[7] * xc[9];
            }
          }
        }
      }
    });
    for (int64_t b = 0; b < B; ++b) {
      float* yp = y + b * m + 32 * p;
      for (int r = 0; r < 32; ++r) {
        const float v = acc[b][r] * wscale;
        yp[r] = accum ? yp[r] + v : v;
      }
    }
  }
}

template <int R>
void matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t k, float wscale,
                 bool accum, int64_t blk_begin, int64_t blk_end) {
  // With B = 1 the row stride of y never matters.
  product_impl<R>(packed, x, y, 1, 0, k, wscale, accum, blk_begin, blk_end);
}

template <int R>
void matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  product_impl<R>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
}

void decompress_scalar(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  switch (R) {
    case 1: return decompress_impl<1>(packed, W, m, k);
    case 2: return decompress_impl<2>(packed, W, m, k);
    case 3: return decompress_impl<3>(packed, W, m, k);
    default: return decompress_impl<4>(packed, W, m, k);
  }
}

void matvec_scalar(const uint16_t* packed, const float* x, float* y, [[maybe_unused]] int64_t m, int64_t k,
                   int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const DefaultFpEnv fp_env;
  switch (R) {
    case 1: return matvec_impl<1>(packed, x, y, k, wscale, accum, blk_begin, blk_end);
    case 2: return matvec_impl<2>(packed, x, y, k, wscale, accum, blk_begin, blk_end);
    case 3: return matvec_impl<3>(packed, x, y, k, wscale, accum, blk_begin, blk_end);
    default: return matvec_impl<4>(packed, x, y, k, wscale, accum, blk_begin, blk_end);
  }
}

void matmul_scalar(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                   int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                   int64_t blk_end) {
  const DefaultFpEnv fp_env;
  switch (R) {
    case 1: return matmul_impl<1>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 2: return matmul_impl<2>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    case 3: return matmul_impl<3>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    default: return matmul_impl<4>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  }
}

void decompress_f32t_scalar(const uint16_t* packed, float* Wt, int64_t ld, int64_t m, int64_t k,
                            int64_t c_begin, int64_t c_end, int R, float scale, bool accum) {
  const DefaultFpEnv fp_env;
  switch (R) {
    case 1: return decompress_f32t_impl<1>(packed, Wt, ld, m, k, c_begin, c_end, scale, accum);
    case 2: return decompress_f32t_impl<2>(packed, Wt, ld, m, k, c_begin, c_end, scale, accum);
    case 3: return decompress_f32t_impl<3>(packed, Wt, ld, m, k, c_begin, c_end, scale, accum);
    default: return decompress_f32t_impl<4>(packed, Wt, ld, m, k, c_begin, c_end, scale, accum);
  }
}

constexpr Kernels kScalar = {decompress_scalar, matvec_scalar, matmul_scalar,
                             decompress_f32t_scalar, 32, 64, kMatmulBatchMax};

}  // namespace

const Kernels* scalar_kernels() { return &kScalar; }

}  // namespace tesk_cpu

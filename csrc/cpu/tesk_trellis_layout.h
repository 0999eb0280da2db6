// Packed trellis layout: where the bits of a 32x32 group live and which
// weight each 16-bit trellis state becomes.
//
// A group is four 16x16 tiles (slot = submi + 2*subki). Lane l (0..31) of a
// group owns the 2*R words at 2*R*l; read as one little-endian 32*R-bit value
// they hold the lane's four 8*R-bit chunks, slot 0 lowest. A tile's bit
// stream is its 32 chunks in lane order, each MSB first, taken cyclically;
// state t = 8*l + j is the 16-bit window starting at bit R*t. Lane l's step j
// lands at row r0 + 8*((j>>1)&1), column c0 + (j&1) + 8*(j>>2), with
// r0 = tile row + l/4 and c0 = tile column + 2*(l%4).
//
// Example (R = 2): a group whose only non-zero word is word 0 = 0x8000 gives
// state 0x8000 at lane 0 step 0 of slot 0, and, through lane 31's
// continuation, 0x0002 ... 0x2000 at lane 31 steps 1..7.
#pragma once

#include <cstdint>

namespace tesk_cpu {

// Geometry of one packed matrix: only what the group walk needs.
struct Geom {
  int64_t tileCountK;   // 16x16 tiles across k
  int64_t k_per_block;  // group visits every warp makes in the full 2048-column rounds
  int64_t warp_rem;     // warps that make two extra visits in the last, partial round

  static inline Geom make([[maybe_unused]] int64_t m, int64_t k, [[maybe_unused]] int R) {
    Geom g{};
    g.tileCountK = k / 16;
    g.k_per_block = 2 * (k / 2048);
    g.warp_rem = (g.tileCountK % 128) / 4;
    return g;
  }
};

// Slot of the tile at row half submi and column half subki.
constexpr int kSlotMap[2][2] = {{0, 2}, {1, 3}};

// Group column of visit ki by warp w: warps take the column pairs (2q, 2q+1),
// q = w, w + 32, ...
inline int64_t group_column(int64_t w, int64_t ki) { return 2 * (w + 32 * (ki >> 1)) + (ki & 1); }

// Word offset of group (p, n) in the packed matrix.
template <int R>
inline int64_t group_offset(const Geom& g, int64_t p, int64_t n) {
  return (2 * p * g.tileCountK + 4 * n) * 16 * R;
}

// out[slot] = lane l's chunk of that slot (8*R bits, zero-extended).
template <int R>
inline void lane_chunks(const uint16_t* buf, int l, uint32_t* out) {
  const uint16_t* w = buf + 2 * R * l;
  if constexpr (R == 1) {
    const uint32_t r1 = uint32_t(w[0]) | (uint32_t(w[1]) << 16);
    for (int i = 0; i < 4; ++i) out[i] = (r1 >> (8 * i)) & 0xFFu;
  } else if constexpr (R == 2) {
    for (int i = 0; i < 4; ++i) out[i] = w[i];
  } else if constexpr (R == 3) {
    const uint32_t r1 = uint32_t(w[0]) | (uint32_t(w[1]) << 16);
    const uint32_t r2 = uint32_t(w[2]) | (uint32_t(w[3]) << 16);
    const uint32_t r3 = uint32_t(w[4]) | (uint32_t(w[5]) << 16);
    out[0] = r1 & 0xFFFFFFu;
    out[1] = (r1 >> 24) | ((r2 & 0xFFFFu) << 8);
    out[2] = (r2 >> 16) | ((r3 & 0xFFu) << 16);
    out[3] = r3 >> 8;
  } else {
    for (int i = 0; i < 4; ++i) out[i] = uint32_t(w[2 * i]) | (uint32_t(w[2 * i + 1]) << 16);
  }
}

// The 16 stream bits that follow lane l's chunk (lanes wrap modulo 32).
template <int R>
inline uint32_t lane_cont(const uint32_t* chunk, int l) {
  if constexpr (R == 1) {
    return ((chunk[(l + 1) & 31] & 0xFFu) << 8) | (chunk[(l + 2) & 31] & 0xFFu);
  } else if constexpr (R == 2) {
    return chunk[(l + 1) & 31] & 0xFFFFu;
  } else if constexpr (R == 3) {
    return (chunk[(l + 1) & 31] >> 8) & 0xFFFFu;
  } else {
    return (chunk[(l + 1) & 31] >> 16) & 0xFFFFu;
  }
}

// s[j] = state 8*l + j, the window of chunk:cont ending R*(8-j) bits above
// the bottom.
template <int R>
inline void lane_states(uint32_t chunk, uint32_t cont, uint16_t* s) {
  const uint64_t ext = (uint64_t(chunk) << 16) | cont;
  for (int j = 0; j < 8; ++j) s[j] = uint16_t((ext >> (R * (8 - j))) & 0xFFFFu);
}

// states[slot][j][l] = step j of lane l of the tile in that slot.
template <int R>
inline void unpack_group_states(const uint16_t* buf, uint32_t (*states)[8][32]) {
  uint32_t chunks[4][32];
  for (int l = 0; l < 32; ++l) {
    uint32_t c[4];
    lane_chunks<R>(buf, l, c);
    for (int slot = 0; slot < 4; ++slot) chunks[slot][l] = c[slot];
  }
  for (int slot = 0; slot < 4; ++slot) {
    for (int l = 0; l < 32; ++l) {
      uint16_t s[8];
      lane_states<R>(chunks[slot][l], lane_cont<R>(chunks[slot], l), s);
      for (int j = 0; j < 8; ++j) states[slot][j][l] = s[j];
    }
  }
}

}  // namespace tesk_cpu

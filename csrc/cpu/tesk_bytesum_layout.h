// The bytesum code and its row-segment layout: which weight each 16-bit
// state becomes and where the bits of a row's states live.
//
// Value: x = 34038481 * s + 76625530 (mod 2^32); value(s) = the sum of x's
// four bytes - 510, an integer in [-510, 510] (exact in fp16 and fp32).
//
// A segment is 256 consecutive inputs of one output row, row r, columns
// [256c, 256c + 256). Its trellis is tail-biting: state t (0..255) is the
// 16-bit window of stream bits R*t .. R*t+15 of a cyclic stream of 256*R
// bits, bit R*t the window's most significant bit.
//
// Row group g is rows 16g .. 16g+15; block (g, c) holds their segments of
// column range c as 128*R little-endian uint32 words from uint32 index
// 128*R*(g*(k/256) + c): word 16*j + i is dword j (0 .. 8R-1) of row
// 16g+i's stream, and stream bit b is bit 31 - (b % 32) of dword b / 32. One
// 512-bit load gives the same dword of sixteen rows, so every lane finds its
// state t with the same shift. A row block of 32 rows (two groups) starts
// 2*k*R int16 words into the packed matrix, as 3inst's does.
//
// Example (R = 2): a block whose only non-zero word is word 0 = 0x80000000
// gives row 16g state 0x8000 at t = 0 and, through the wrap of the stream,
// states 0x0002, 0x0008, 0x0020, 0x0080, 0x0200, 0x0800, 0x2000 at t = 249 ..
// 255; every other state of the block is 0.
//
// Products (every tier): output row r keeps two fp32 partial sums, P0 over
// the even columns and P1 over the odd ones, each a chain P += value * x[c]
// in increasing column order across all segments, from 0 (a fused
// multiply-add in the vector tiers, so they agree bit for bit; a multiply
// then an add in the scalar tier), and y[r] = (P0 + P1) * wscale, added to
// out in accumulate mode. A matmul runs the same chains for each batch row
// from one decode of the weights.
#pragma once

#include <cstdint>
#include <cstring>

namespace tesk_cpu {

constexpr uint32_t kBytesumMul = 34038481u;
constexpr uint32_t kBytesumAdd = 76625530u;
constexpr int kBytesumOffset = 510;
constexpr int64_t kBytesumSegment = 256;  // columns of a segment
constexpr int64_t kBytesumRows = 16;      // rows of a group, one per lane
constexpr int64_t kBytesumBatchMax = 16;  // batch rows of a matmul

inline int bytesum_value(uint32_t s) {
  const uint32_t x = s * kBytesumMul + kBytesumAdd;
  return int(x & 0xFFu) + int((x >> 8) & 0xFFu) + int((x >> 16) & 0xFFu) + int(x >> 24) -
         kBytesumOffset;
}

// The uint32 words of block (g, c) of a matrix of k columns.
inline const uint16_t* bytesum_block(const uint16_t* packed, int64_t g, int64_t c, int64_t k,
                                     int R) {
  return packed + 2 * 128 * R * (g * (k / kBytesumSegment) + c);
}

// Word w of a block, read as the little-endian uint32 it is.
inline uint32_t bytesum_word(const uint16_t* block, int64_t w) {
  uint32_t v;
  std::memcpy(&v, block + 2 * w, sizeof v);
  return v;
}

// Bytes ahead in a stream of blocks that the products prefetch: the
// hardware prefetchers stop at 4 KiB page boundaries, which a stream of
// weights outside huge pages crosses every two to eight blocks, and a
// product that waits there runs up to twice as long.
constexpr int64_t kBytesumPrefetchAhead = 1024;

// Prefetch the lines that round u (of 32 states) of the block
// kBytesumPrefetchAhead bytes on reads: R lines of 64 bytes.
inline void bytesum_prefetch_round(const uint16_t* block, int u, int R) {
  const char* p = reinterpret_cast<const char*>(block) + kBytesumPrefetchAhead + 64 * R * u;
  for (int q = 0; q < R; ++q) __builtin_prefetch(p + 64 * q, 0, 3);
}

// State t of lane i (row 16g + i) of the block.
inline uint32_t bytesum_state(const uint16_t* block, int i, int t, int R) {
  const int b = R * t;
  const int j = b / 32;
  const int o = b % 32;
  const int next = (j + 1) % (8 * R);
  const uint64_t pair = (uint64_t(bytesum_word(block, 16 * j + i)) << 32) |
                        bytesum_word(block, 16 * next + i);
  return uint32_t(pair >> (48 - o)) & 0xFFFFu;
}

}  // namespace tesk_cpu

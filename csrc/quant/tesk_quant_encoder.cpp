// Viterbi passes, tail-biting closure, unit encoding and the packing of coded
// units into each code's layout. Only the steps come from the tier's
// record; everything here is shared, so tiers whose steps agree bit for bit
// produce the same paths.
#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "tesk_quant.h"

namespace tesk_cpu {

namespace {

template <typename T>
AlignedBuf<T> aligned_buf(size_t count) {
  const size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return AlignedBuf<T>(static_cast<T*>(p));
}

// The x chosen for group q from a step's row of tournament masks (level
// order, see kDecisionWords), the group's bit in its block's masks being
// stride * lane + h (the exact pass: its lane; the coarse pass: 2 * lane + h
// for tile h): top level first, each level's mask index is the x bits chosen
// above it.
template <typename Word>
uint32_t group_choice(const Word* row, int R, uint32_t q, int stride, int h) {
  const Word* words = row + (q >> 4) * ((1 << R) - 1);
  const int bit = stride * group_lane(int(q & 15), R) + h;
  uint32_t x = 0;
  for (int L = R; L >= 1; --L) {
    x = (x << 1) | ((uint32_t(words[tournament_word(R, L, int(x))]) >> bit) & 1u);
  }
  return x;
}

int decision_row_words(int R) { return ((1 << (16 - R)) / 16) * ((1 << R) - 1); }

// Fixed-point target of the coarse pass, saturated to int16.
uint32_t fixed_target(float t) {
  const float f = t * float(1 << kFixedBits);
  const int32_t v = f >= 32767.0f ? 32767 : (f <= -32768.0f ? -32768 : int32_t(std::lrint(f)));
  return uint32_t(uint16_t(v));
}

// Coarse free pass over a[0..n-1] and b[0..n-1] together; the state each
// tile's best free path takes at step mid goes to mids.
void coarse_mid_states(const AcsKernels* acs, int code, const float* a, const float* b, int n,
                       int R, int mid, EncoderWorkspace& ws, uint16_t mids[2]) {
  const int G = 1 << (16 - R);
  const int row = decision_row_words(R);
  uint32_t* cur = ws.coarse[0].get();
  uint32_t* nxt = ws.coarse[1].get();
  for (int q = 0; q < G; ++q) cur[q] = 0;
  uint32_t floor2 = 0;
  ws.lane_values(code, R);
  for (int t = 1; t < n; ++t) {
    // Only the steps after mid are traced back.
    uint32_t* dec = t > mid ? ws.coarse_dec.get() + size_t(t - mid - 1) * row : nullptr;
    const uint32_t target2 = fixed_target(a[t - 1]) | (fixed_target(b[t - 1]) << 16);
    floor2 = acs->step[R - 1](cur, nxt, dec, ws.values2.get(), target2, floor2);
    std::swap(cur, nxt);
  }
  // One more step scores every last state with the last target: its
  // minimum per group, with the choice of x for each, gives the least cost;
  // among the states that reach it, the smallest is the end of the path.
  uint32_t* last_dec = ws.coarse_dec.get() + size_t(n - mid - 1) * row;
  const uint32_t lowest = acs->step[R - 1](
      cur, nxt, last_dec, ws.values2.get(),
      fixed_target(a[n - 1]) | (fixed_target(b[n - 1]) << 16), floor2);
  for (int h = 0; h < 2; ++h) {
    const uint32_t least = (lowest >> (16 * h)) & 0xFFFFu;
    uint32_t s = kStateCount;
    for (uint32_t q = 0; q < uint32_t(G); ++q) {
      if (((nxt[q] >> (16 * h)) & 0xFFFFu) != least) continue;
      s = std::min(s, (group_choice(last_dec, R, q, 2, h) << (16 - R)) | q);
    }
    for (int t = n - 1; t > mid; --t) {
      const uint32_t* dec = ws.coarse_dec.get() + size_t(t - mid - 1) * row;
      const uint32_t q = s >> R;
      s = (group_choice(dec, R, q, 2, h) << (16 - R)) | q;
    }
    mids[h] = uint16_t(s);
  }
}

// ORs the four 8*R-bit chunks of one lane into its 2*R little-endian words,
// slot 0 in the least significant bits.
inline void put_lane(uint16_t* w, const uint32_t* chunks, int R) {
  for (int i = 0; i < 2 * R; ++i) w[i] = 0;
  for (int slot = 0; slot < 4; ++slot) {
    for (int b = 0; b < 8 * R; ++b) {
      const int pos = 8 * R * slot + b;
      w[pos >> 4] = uint16_t(w[pos >> 4] | (((chunks[slot] >> b) & 1u) << (pos & 15)));
    }
  }
}

}  // namespace

EncoderWorkspace::EncoderWorkspace(int steps)
    : values(aligned_buf<float>(kStateCount)),
      values2(aligned_buf<uint32_t>(kStateCount)),
      exact_values2(aligned_buf<uint32_t>(kStateCount)),
      coarse{aligned_buf<uint32_t>(kStateCount), aligned_buf<uint32_t>(kStateCount)},
      dec(aligned_buf<uint32_t>(size_t(steps) * kDecisionWords)),
      coarse_dec(aligned_buf<uint32_t>(size_t(steps / 2 + 1) * kDecisionWords)),
      rotated(aligned_buf<float>(2 * size_t(steps))),
      path(aligned_buf<uint16_t>(steps)) {}

float fixed_scale(const float* x, int n, int R, float value_bound) {
  const int k = std::min((16 + R - 1) / R, n);
  // Running totals of A_t^2, the last k + 1 of them in a ring.
  double ring[17] = {0.0};
  double total = 0.0, widest = 0.0, window = 0.0;
  for (int t = 0; t < n; ++t) {
    const double a = std::fabs(double(x[t])) + double(value_bound);
    widest = std::max(widest, a);
    total += a * a;
    ring[(t + 1) % (k + 1)] = total;
    if (t + 1 >= k) window = std::max(window, total - ring[(t + 1 - k) % (k + 1)]);
  }
  return float(std::min(32000.0 / widest, std::sqrt(32768.0 * 60000.0 / window)));
}

void viterbi_passes(const AcsKernels* acs, int code, const float* const* target, int tiles, int n,
                    int R, const int32_t* start, const int32_t* end, EncoderWorkspace& ws,
                    uint16_t* const* states, double* err) {
  const float* values = g_code_values[code];
  const int G = 1 << (16 - R);
  const int row = decision_row_words(R);
  // A single tile runs in both halves.
  const float* x[2] = {target[0], target[tiles - 1]};
  const int32_t first_group[2] = {start[0], start[tiles - 1]};
  const int32_t last_low[2] = {end[0], end[tiles - 1]};
  ws.lane_values(code, R);
  const float scale[2] = {fixed_scale(x[0], n, R, ws.value_bound),
                          fixed_scale(x[1], n, R, ws.value_bound)};
  acs->fixed_values(ws.values.get(), scale[0], scale[1], ws.exact_values2.get());
  auto fixed = [&](int h, int t) { return uint32_t(uint16_t(std::lrint(x[h][t] * scale[h]))); };
  // A constrained path's first state has top bits start: only that group
  // starts, the others at the saturated cost, which stays above every cost
  // of a reachable state.
  uint32_t* cur = ws.coarse[0].get();
  uint32_t* nxt = ws.coarse[1].get();
  for (int q = 0; q < G; ++q) {
    cur[q] = (first_group[0] < 0 || q == first_group[0] ? 0u : 0xFFFFu) |
             (first_group[1] < 0 || q == first_group[1] ? 0u : 0xFFFF0000u);
  }
  // Costs stay absolute while some state may be unreachable (the first k =
  // ceil(16/R) steps: they sum at most k metrics), above the previous
  // minimum after.
  const int k = (16 + R - 1) / R;
  uint32_t lowest = 0;
  for (int t = 1; t < n; ++t) {
    lowest = acs->step[R - 1](cur, nxt, ws.dec.get() + size_t(t) * row, ws.exact_values2.get(),
                              fixed(0, t - 1) | (fixed(1, t - 1) << 16), t >= k ? lowest : 0u);
    std::swap(cur, nxt);
  }
  for (int h = 0; h < tiles; ++h) {
    // Last state: any state for a free end; otherwise the 2^R states whose
    // low bits are end. Ties go to the smallest state.
    const uint32_t first = last_low[h] < 0 ? 0u : uint32_t(last_low[h]);
    const uint32_t count = last_low[h] < 0 ? uint32_t(kStateCount) : (1u << R);
    const uint32_t stride = last_low[h] < 0 ? 1u : uint32_t(G);
    const int16_t tl = int16_t(fixed(h, n - 1));
    uint32_t s = first;
    int32_t best = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t c = first + i * stride;
      const int16_t v = int16_t(ws.exact_values2[value_slot(c, R)] >> (16 * h));
      const int32_t cost = int32_t((cur[c >> R] >> (16 * h)) & 0xFFFFu) + fixed_metric(tl, v);
      if (i == 0 || cost < best) {
        best = cost;
        s = c;
      }
    }
    uint16_t* path = states[h];
    path[n - 1] = uint16_t(s);
    for (int t = n - 1; t >= 1; --t) {
      const uint32_t q = s >> R;
      s = (group_choice(ws.dec.get() + size_t(t) * row, R, q, 2, h) << (16 - R)) | q;
      path[t - 1] = uint16_t(s);
    }
    double e = 0.0;
    for (int t = 0; t < n; ++t) {
      const double d = double(x[h][t]) - double(values[path[t]]);
      e += d * d;
    }
    err[h] = e;
  }
}

void EncoderWorkspace::lane_values(int code, int R) {
  if (lane_code == code && lane_bits == R) return;
  value_bound = 0.0f;  // of this code alone: the exact pass's scale must not depend on earlier calls
  for (uint32_t s = 0; s < kStateCount; ++s) {
    values[value_slot(s, R)] = g_code_values[code][s];
    values2[value_slot(s, R)] = g_code_fixed2[code][s];
    value_bound = std::max(value_bound, std::fabs(g_code_values[code][s]));
  }
  lane_code = code;
  lane_bits = R;
}

double viterbi_pass(const AcsKernels* acs, int code, const float* target, int n, int R,
                    int32_t overlap, EncoderWorkspace& ws, uint16_t* states) {
  double err;
  viterbi_passes(acs, code, &target, 1, n, R, &overlap, &overlap, ws, &states, &err);
  return err;
}

void tail_biting_paths(const AcsKernels* acs, int code, const float* a, const float* b, int n,
                       int R, EncoderWorkspace& ws, uint16_t* states_a, uint16_t* states_b,
                       double* err) {
  const int h = n / 2;
  float* ra = ws.rotated.get();
  float* rb = ra + n;
  for (int i = 0; i < n; ++i) {
    ra[i] = a[(i + h) % n];
    rb[i] = b[(i + h) % n];
  }
  // Step 0 of the original order sits mid-way through the rotated pass,
  // where its state is settled by both neighbours; its top 16-R bits are
  // the bits the closed path shares between its end and its start.
  uint16_t mids[2];
  coarse_mid_states(acs, code, ra, rb, n, R, (n - h) % n, ws, mids);
  const float* target[2] = {a, b};
  const int32_t overlap[2] = {int32_t(mids[0] >> R), int32_t(mids[1] >> R)};
  uint16_t* states[2] = {states_a, states_b};
  viterbi_passes(acs, code, target, b != a ? 2 : 1, n, R, overlap, overlap, ws, states, err);
}

void encode_units(const AcsKernels* acs, int code, const UnitSource& src, int64_t units, int R,
                  int64_t u_begin, int64_t u_end, bool pairs, uint16_t* states, double* err,
                  EncoderWorkspace& ws) {
  const TrellisCode& c = g_codes[code];
  float seq[2][kTileSteps];
  for (int64_t u = u_begin; u < u_end; ++u) {
    const int64_t first = pairs ? 2 * u : u;
    const int count = pairs && first + 1 < units ? 2 : 1;
    for (int j = 0; j < count; ++j) {
      const float* unit = src.data + unit_offset(c, src, first + j);
      for (int t = 0; t < kTileSteps; ++t) seq[j][t] = unit[c.step_offset(t, src.ld)];
    }
    double e[2];
    tail_biting_paths(acs, code, seq[0], count == 2 ? seq[1] : seq[0], kTileSteps, R, ws,
                      states + kTileSteps * first, states + kTileSteps * (first + 1), e);
    for (int j = 0; j < count; ++j) err[first + j] = e[j];
  }
}

void pack_groups(const uint16_t* states, int64_t k, int R, int64_t g_begin, int64_t g_end,
                 uint16_t* packed) {
  const int64_t tiles_k = k / 16;
  const int64_t groups_k = k / 32;
  for (int64_t g = g_begin; g < g_end; ++g) {
    const int64_t p = g / groups_k;
    const int64_t n = g % groups_k;
    uint32_t chunks[32][4];
    for (int slot = 0; slot < 4; ++slot) {
      const int64_t tile_row = 2 * p + (slot & 1);
      const int64_t tile_col = 2 * n + (slot >> 1);
      const uint16_t* st = states + kTileSteps * (tile_row * tiles_k + tile_col);
      // Lane l's chunk is the top R bits of its 8 states, step 0 first: the
      // stream bits R*t .. R*t + R - 1 that state t adds.
      for (int l = 0; l < 32; ++l) {
        uint32_t c = 0;
        for (int j = 0; j < 8; ++j) c = (c << R) | (uint32_t(st[8 * l + j]) >> (16 - R));
        chunks[l][slot] = c;
      }
    }
    uint16_t* buf = packed + g * 64 * R;
    for (int l = 0; l < 32; ++l) put_lane(buf + 2 * R * l, chunks[l], R);
  }
}

void pack_segments(const uint16_t* states, int64_t k, int R, int64_t b_begin, int64_t b_end,
                   uint16_t* packed) {
  const int64_t segments_k = k / 256;
  for (int64_t b = b_begin; b < b_end; ++b) {
    const int64_t g = b / segments_k;
    const int64_t c = b % segments_k;
    uint16_t* block = packed + 2 * 128 * R * b;
    for (int i = 0; i < 16; ++i) {
      const uint16_t* st = states + kTileSteps * ((16 * g + i) * segments_k + c);
      // State t adds stream bits R*t .. R*t + R - 1: its top R bits, most
      // significant first; the stream fills its dwords from the top bit.
      uint64_t acc = 0;
      int bits = 0;
      int j = 0;
      for (int t = 0; t < kTileSteps; ++t) {
        acc = (acc << R) | (uint32_t(st[t]) >> (16 - R));
        bits += R;
        if (bits >= 32) {
          bits -= 32;
          const uint32_t dword = uint32_t(acc >> bits);
          uint16_t* w = block + 2 * (16 * j + i);
          w[0] = uint16_t(dword & 0xFFFFu);
          w[1] = uint16_t(dword >> 16);
          ++j;
        }
      }
    }
  }
}

}  // namespace tesk_cpu

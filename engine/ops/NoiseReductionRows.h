#pragma once
// Row kernels of noise reduction over interleaved Rgb16 pixels, with the
// vector twins of the hot ones (NoiseReduction_hwy.cpp), which give the same
// bits.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>

#include "foundation/Filters.h"
#include "foundation/Types.h"

namespace Vm::IC::noise_reduction_rows {

// The noise variance of channel c at level x is base[c] + slope[c] x: the
// level-independent noise a and the level-proportional noise b, both after
// the channel's white-balance gain g (g^2 a^2 + g b x). A step of the row
// distance is 1 + colour difference in noise units x scale, at most radius.
struct NoiseModel {
  f32 base[3];
  f32 slope[3];
  f32 scale;
};

inline NoiseModel MakeNoiseModel(f32 a, f32 b, const f32 gains[3], f32 scale) {
  NoiseModel m{};
  for (int c = 0; c < 3; ++c) {
    m.base[c] = (gains[c] * gains[c]) * (a * a);
    m.slope[c] = gains[c] * b;
  }
  m.scale = scale;
  return m;
}

// Reciprocal square root from the bit-pattern guess and one Newton step.
// The guess is taken in unsigned arithmetic so that any value, negative or
// not a number, gives a defined (if meaningless) result.
inline f32 FastRsqrt(f32 v) {
  const f32 y = std::bit_cast<f32>(1597463007u - (std::bit_cast<u32>(v) >> 1));
  return y * (1.5f - 0.5f * v * y * y);
}

// Colour difference above one noise unit: max(|x - x'| rsqrt(v) - 1, 0),
// with a result that is not a number taken as 0.
inline f32 ExcessNoise(f32 difference, f32 variance) {
  const f32 e = difference * FastRsqrt(variance) - 1.0f;
  return e > 0.0f ? e : 0.0f;
}

// The colour difference from the previous pixel in noise units, summed over
// the channels (green first) and times the model's scale.
inline f32 ExcessSum(const u16* x, const u16* previous, const NoiseModel& m) {
  f32 e[3];
  for (int c = 0; c < 3; ++c) {
    const f32 difference = static_cast<f32>(std::abs(i32{x[c]} - i32{previous[c]}));
    e[c] = ExcessNoise(difference, m.base[c] + m.slope[c] * static_cast<f32>(x[c]));
  }
  return ((e[1] + e[0]) + e[2]) * m.scale;
}

// 1 + min(trunc(s), radius); s is never negative (nor a number), so the
// comparison in floats keeps large values and infinity from the conversion.
inline u32 DistanceStep(f32 s, i32 radius) {
  return 1u + static_cast<u32>(s < static_cast<f32>(radius) ? static_cast<i32>(s) : radius);
}

// sums[k - 1] = the excess sum of position k over position k - 1, for
// k = 1 .. count - 1 of the pixels at p.
inline void ExcessSums(const u16* p, i32 count, const NoiseModel& m, f32* sums) {
  for (i32 k = 1; k < count; ++k) sums[k - 1] = ExcessSum(p + 3 * k, p + 3 * k - 3, m);
}

// distances[k] for the row positions k - radius, k = 0 .. width + 2 radius - 1;
// row points at position 0.
inline void RowDistances(const u16* row, i32 width, i32 radius, const NoiseModel& m, u32* distances) {
  const u16* p = row - 3 * static_cast<i64>(radius);
  const i32 count = width + 2 * radius;
  distances[0] = 0;
  for (i32 k = 1; k < count; ++k) {
    distances[k] = distances[k - 1] + DistanceStep(ExcessSum(p + 3 * k, p + 3 * k - 3, m), radius);
  }
}

// floor(65536 / n) for the window lengths 1 .. 63; q[n] x (sum of n 16-bit
// samples) stays below 2^32.
inline constexpr std::array<u32, 64> kReciprocal = [] {
  std::array<u32, 64> q{};
  for (u32 n = 1; n < 64; ++n) q[n] = 65536 / n;
  return q;
}();

// Pixel i's window: the positions j (row index k = j + radius) with
// d[i] - radius <= d[j] <= d[i] + radius. The distances grow by at least 1 a
// position, so the window is a run of at most 2 radius + 1 positions whose
// two ends only move right as i advances. Pixels from `first` on.
inline void MeanRow(const u16* row, i32 width, i32 radius, const u32* d, u16* out, i32 first = 0) {
  const u16* p = row - 3 * static_cast<i64>(radius);
  const i32 count = width + 2 * radius;
  const u32 r = static_cast<u32>(radius);
  u32 s0 = 0, s1 = 0, s2 = 0;
  // Pixel first's window starts at row index first or later.
  i32 lo = first, hi = first;
  for (i32 i = first; i < width; ++i) {
    const u32 di = d[i + radius];
    for (; hi < count && d[hi] <= di + r; ++hi) {
      s0 += p[3 * hi];
      s1 += p[3 * hi + 1];
      s2 += p[3 * hi + 2];
    }
    for (; d[lo] + r < di; ++lo) {
      s0 -= p[3 * lo];
      s1 -= p[3 * lo + 1];
      s2 -= p[3 * lo + 2];
    }
    const u32 q = kReciprocal[static_cast<size_t>(hi - lo)];
    out[3 * i] = static_cast<u16>((q * s0) >> 16);
    out[3 * i + 1] = static_cast<u16>((q * s1) >> 16);
    out[3 * i + 2] = static_cast<u16>((q * s2) >> 16);
  }
}

// The same windows, each channel fitted by a line over the distances
// (regularised by eps) and read at the pixel's own distance. The window sums
// are exact 64-bit integers; they are moved to distances counted from the
// pixel's own before they become floats, so the result does not depend on
// where the row starts.
inline void RegressionRow(const u16* row, i32 width, i32 radius, const u32* d, f32 eps, u16* out) {
  const u16* p = row - 3 * static_cast<i64>(radius);
  const i32 count = width + 2 * radius;
  const i64 r = radius;
  i64 sd = 0, sdd = 0, sc[3] = {0, 0, 0}, scd[3] = {0, 0, 0};
  const auto add = [&](i32 k, i64 sign) {
    const i64 dk = d[k];
    sd += sign * dk;
    sdd += sign * dk * dk;
    for (int c = 0; c < 3; ++c) {
      sc[c] += sign * p[3 * k + c];
      scd[c] += sign * p[3 * k + c] * dk;
    }
  };
  i32 lo = 0, hi = 0;
  for (i32 i = 0; i < width; ++i) {
    const i64 di = d[i + radius];
    for (; hi < count && d[hi] <= di + r; ++hi) add(hi, 1);
    for (; d[lo] + r < di; ++lo) add(lo, -1);
    const i64 n = hi - lo;
    const i64 su = sd - n * di;
    const i64 suu = sdd - 2 * di * sd + n * di * di;
    const f32 k = 1.0f / static_cast<f32>(n);
    const f32 md = static_cast<f32>(su) * k;
    const f32 inverse = 1.0f / ((static_cast<f32>(suu) * k - md * md) + eps);
    for (int c = 0; c < 3; ++c) {
      const f32 mc = static_cast<f32>(sc[c]) * k;
      const f32 slope = (static_cast<f32>(scd[c] - di * sc[c]) * k - md * mc) * inverse;
      out[3 * i + c] = static_cast<u16>(ClampToU16(mc - slope * md));
    }
  }
}

// stride in samples; reads the rows above and below and one pixel left and
// right.
inline void ClampToNeighbourRangeRow(const u16* row, i64 stride, i32 width, u16* out) {
  const u16* up = row - stride;
  const u16* down = row + stride;
  for (i64 i = 0; i < 3 * i64{width}; ++i) {
    const u16 n[8] = {up[i - 3], up[i], up[i + 3], row[i - 3], row[i + 3], down[i - 3], down[i], down[i + 3]};
    const u16 lo = *std::min_element(n, n + 8);
    const u16 hi = *std::max_element(n, n + 8);
    out[i] = std::clamp(row[i], lo, hi);
  }
}

// k = (R + 2G + B + 1) / (R' + G' + G' + B' + 1), limited to [0.5, 2]; each
// channel of the image becomes trunc(min(k c', 65535)).
inline void RestoreLuminanceRatioRow(const u16* ref, i32 width, u16* img) {
  for (i64 i = 0; i < 3 * i64{width}; i += 3) {
    const i32 num = i32{ref[i]} + 2 * i32{ref[i + 1]} + i32{ref[i + 2]} + 1;
    const f32 den = static_cast<f32>(img[i]) + static_cast<f32>(img[i + 1]) + static_cast<f32>(img[i + 1]) +
                    static_cast<f32>(img[i + 2]) + 1.0f;
    const f32 k = std::clamp(static_cast<f32>(num) / den, 0.5f, 2.0f);
    for (int c = 0; c < 3; ++c) img[i + c] = static_cast<u16>(std::min(k * static_cast<f32>(img[i + c]), 65535.0f));
  }
}

// d = ((R - R') + 2 (G - G') + (B - B')) / 4, rounding toward zero; each
// channel of the image becomes clamp(c' + d, 0, 65535).
inline void RestoreLuminanceAddRow(const u16* ref, i32 width, u16* img) {
  for (i64 i = 0; i < 3 * i64{width}; i += 3) {
    const i32 d = ((i32{ref[i]} - i32{img[i]}) + 2 * (i32{ref[i + 1]} - i32{img[i + 1]}) +
                   (i32{ref[i + 2]} - i32{img[i + 2]})) /
                  4;
    for (int c = 0; c < 3; ++c) img[i + c] = static_cast<u16>(std::clamp(i32{img[i + c]} + d, 0, 65535));
  }
}

}  // namespace Vm::IC::noise_reduction_rows

namespace Vm::IC::noise_reduction_rows::simd {
void ExcessSums(const u16* p, i32 count, const NoiseModel& m, f32* sums);
void RowDistances(const u16* row, i32 width, i32 radius, const NoiseModel& m, u32* distances);
void MeanRow(const u16* row, i32 width, i32 radius, const u32* d, u16* out);
void RestoreLuminanceRatioRow(const u16* ref, i32 width, u16* img);
void RestoreLuminanceAddRow(const u16* ref, i32 width, u16* img);
}  // namespace Vm::IC::noise_reduction_rows::simd

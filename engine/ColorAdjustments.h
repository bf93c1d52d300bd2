#pragma once
// Hue-keeping per-pixel adjustments of colour management: saturation,
// contrast, brightness and colour balance. Each works in place on interleaved
// RGB triplets of single-precision floats (nominally 0 to 1). Expressions are
// evaluated exactly in the order written (a power is its own factor), so the
// results are bit-exact on every build; -ffp-contract=off keeps them so.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "foundation/Types.h"

namespace Vm::IC {

// Luminance of the working space: saturation and contrast measure with it.
inline f32 WorkingLuminance(f32 r, f32 g, f32 b) {
  return 0.288047f * r + 0.711861f * g + 0.000092f * b;
}

// Video luminance: colour balance measures with it.
inline f32 VideoLuminance(f32 r, f32 g, f32 b) { return 0.299f * r + 0.587f * g + 0.114f * b; }

// Strengths taken from the settings' integer adjustments, once per tile.
inline f32 SaturationDecreaseFactor(i32 saturation) {
  return 1.0f + static_cast<f32>(saturation) * 0.01f;
}
inline f32 SaturationIncreaseFactor(i32 saturation) {
  return 1.0f + static_cast<f32>(saturation) * 0.01f * 1.6f;
}
inline f32 ContrastAmount(i32 contrast) { return static_cast<f32>(contrast) / 50.0f; }
// Limited to positive finite numbers. From a brightness of 3556 the power is
// infinite, which makes every sample inf / inf or 0 x inf; far below 0 it is
// 0, which makes white samples 0 / 0. Not a number is written as black.
inline f32 BrightnessFactor(i32 brightness) {
  const f32 k = std::exp2(static_cast<f32>(brightness) / 50.0f * 1.8f);
  return std::clamp(k, std::numeric_limits<f32>::denorm_min(), std::numeric_limits<f32>::max());
}

// Colour balance prepared once per tile from the nine settings values
// (shadows, midtones, highlights; red, green, blue each).
struct PreparedColorBalance {
  f32 shadow[3];
  f32 midtone[3];
  f32 highlight[3];
  f32 shadowMin, shadowMax;
  f32 midtoneMin, midtoneMax;
  f32 highlightMin, highlightMax;
  f32 highlightFalloff;  // 2^(-4 (highlightMax - 1)), used when highlights are lowered
  f32 kneeLevel;         // above this a pixel's channels are compressed towards 1
};

// Every value not above 0.000001 (zero, negative, not a number) becomes
// 0.000001, so the divisions by the triplet minima and maxima stay finite.
PreparedColorBalance PrepareColorBalance(std::span<const f32, 9> values);

// The row steps: count RGB triplets in place.
namespace color_adjustments_rows {

// Moves every channel towards the luminance by k (0 gives grey at Y, 1 keeps).
inline void ApplySaturationDecrease(int count, f32 k, f32* row) {
  for (int i = 0; i < count; ++i, row += 3) {
    const f32 y = WorkingLuminance(row[0], row[1], row[2]);
    row[0] = (row[0] - y) * k + y;
    row[1] = (row[1] - y) * k + y;
    row[2] = (row[2] - y) * k + y;
  }
}

// Moves every channel away from the luminance. The gain falls from k for a
// nearly grey pixel to 1 for a fully saturated one (a channel at 0), so
// saturated colours are not pushed out of range.
inline void ApplySaturationIncrease(int count, f32 k, f32* row) {
  for (int i = 0; i < count; ++i, row += 3) {
    const f32 r = row[0], g = row[1], b = row[2];
    const f32 y = WorkingLuminance(r, g, b);
    const f32 s = 1.0f - std::min(std::min(r, g), b) / std::max(y, 1e-20f);
    const f32 gain = s > 0.0f ? k / ((k - 1.0f) * s + 1.0f) : 1.0f;
    row[0] = (r - y) * gain + y;
    row[1] = (g - y) * gain + y;
    row[2] = (b - y) * gain + y;
  }
}

// Rebuilds a pixel whose channels were changed one by one (r1, g1, b1, in
// place) from the old pixel's channel order and ratios, so that its hue stays.
// The new saturation blends the changed one (weight `blend`) with the old one.
// The old maximum channel keeps its changed value; a grey pixel, equal to its
// maximum in every channel, therefore keeps all three.
inline void RebuildKeepingHue(f32 blend, f32 r, f32 g, f32 b, f32& r1, f32& g1, f32& b1) {
  const f32 oMax = std::max(std::max(r, g), b);
  const f32 oMin = std::min(std::min(r, g), b);
  const f32 oMid = std::max(std::min(r, g), std::min(std::max(r, g), b));
  const f32 nMax = std::max(std::max(r1, g1), b1);
  const f32 nMin = std::min(std::min(r1, g1), b1);
  const f32 s = blend * (1.0f - nMin / (nMax + 1e-12f)) + (1.0f - blend) * (1.0f - oMin / (oMax + 1e-12f));
  const f32 f = (oMax - oMid + 1e-12f) / (oMax - oMin + 1e-12f);
  const f32 atMin = nMax * (1.0f - s);
  const f32 atMid = nMax * (1.0f - f * s);
  r1 = r == oMax ? r1 : (r == oMin ? atMin : atMid);
  g1 = g == oMax ? g1 : (g == oMin ? atMin : atMid);
  b1 = b == oMax ? b1 : (b == oMin ? atMin : atMid);
}

// S-shaped offset around the pivot p: 0 at 0, p and 1, negative below p and
// positive above it; outside [0, 1] it continues as a straight line.
inline f32 ContrastSCurve(f32 x, f32 p) {
  if (x < p) return 0.75f * (x * x) * std::max(x, 0.0f) / (p * p) - 0.75f * x;
  const f32 u = 1.0f - x;
  const f32 q = 1.0f - p;
  return 0.75f * u - 0.75f * (u * u) * std::max(u, 0.0f) / (q * q);
}

// Contrast around 0.33 with amount c (negative amounts act a third as
// strongly), hue rebuilt, luminance brought back to that of the curved pixel.
inline void ApplyContrast(int count, f32 c, f32* row) {
  if (!(c > 0.0f)) c = c / 3.0f;
  for (int i = 0; i < count; ++i, row += 3) {
    const f32 r = row[0], g = row[1], b = row[2];
    f32 r1 = r + c * ContrastSCurve(r, 0.33f);
    f32 g1 = g + c * ContrastSCurve(g, 0.33f);
    f32 b1 = b + c * ContrastSCurve(b, 0.33f);
    const f32 yCurved = WorkingLuminance(r1, g1, b1);
    RebuildKeepingHue(0.5f, r, g, b, r1, g1, b1);
    const f32 yRebuilt = WorkingLuminance(r1, g1, b1);
    const f32 scale = std::max(yCurved, 1e-12f) / std::max(yRebuilt, 1e-12f);
    row[0] = r1 * scale;
    row[1] = g1 * scale;
    row[2] = b1 * scale;
  }
}

// Brightness by factor k: a rational curve through 0 and 1 with slope k at 0
// (values above 1 keep their level), then the hue rebuilt.
inline void ApplyBrightness(int count, f32 k, f32* row) {
  for (int i = 0; i < count; ++i, row += 3) {
    const f32 r = row[0], g = row[1], b = row[2];
    f32 r1 = r * k / ((k - 1.0f) * std::min(r, 1.0f) + 1.0f);
    f32 g1 = g * k / ((k - 1.0f) * std::min(g, 1.0f) + 1.0f);
    f32 b1 = b * k / ((k - 1.0f) * std::min(b, 1.0f) + 1.0f);
    RebuildKeepingHue(0.75f, r, g, b, r1, g1, b1);
    row[0] = r1;
    row[1] = g1;
    row[2] = b1;
  }
}

// Shifts the channels by tonal weights of the pixel's maximum, restores the
// (shifted) luminance and compresses channels above the knee.
inline void ColorBalancePixel(f32& r, f32& g, f32& b, const PreparedColorBalance& cb) {
  constexpr f32 kFloor = 1.0f / 65535.0f;
  const f32 in[3] = {r, g, b};
  const f32 m = std::max(std::max(r, g), b);
  const f32 wS = (1.0f - m) * (1.0f - m) / 2.0f;
  const f32 mid = 4.0f * m * (1.0f - m);
  const f32 wM = mid * mid * mid / 2.0f;
  const f32 wH = m * m;

  f32 x[3];
  for (int i = 0; i < 3; ++i) {
    x[i] = in[i] + wH * (cb.highlight[i] - cb.highlightMin) / cb.highlightMin +
           wM * (cb.midtone[i] - cb.midtoneMin) / cb.midtoneMin + wS * (cb.shadow[i] - cb.shadowMin) / cb.shadowMin;
  }
  f32 y0 = VideoLuminance(r, g, b);
  f32 y1 = VideoLuminance(x[0], x[1], x[2]);

  if (std::fabs(cb.shadowMax - 1.0f) > 0.001f) {
    const f32 v = (cb.shadowMax - 1.0f) * wS;
    const f32 lift = std::max(v, 0.0f);
    y0 = y0 + lift;
    y1 = y1 + lift;
    for (int i = 0; i < 3; ++i) x[i] = x[i] + cb.shadow[i] / cb.shadowMax * v;
  }
  if (std::fabs(cb.midtoneMax - 1.0f) > 0.001f) {
    y0 = y0 + y0 / std::max(m, kFloor) * wM * (cb.midtoneMax - 1.0f);
  }
  if (cb.highlightMax > 1.001f) {
    for (int i = 0; i < 3; ++i) x[i] = x[i] + cb.highlight[i] / cb.highlightMax * (cb.highlightMax - 1.0f) * wH;
  } else if (cb.highlightMax < 0.999f) {
    const f32 t = ((y0 - 1.0f) * cb.highlightFalloff + 0.75f * cb.highlightMax + 0.25f - y0) * (y0 * y0) * wH;
    for (int i = 0; i < 3; ++i) x[i] = x[i] + (1.0f - (cb.highlight[i] - cb.highlightMin) / cb.highlightMax) * t;
  }

  const f32 num = std::max(y0, 0.0f) + kFloor;
  const f32 den = std::max(y1, 0.0f) + kFloor;
  bool overKnee = false;
  for (int i = 0; i < 3; ++i) {
    x[i] = std::max(x[i], 0.0f) * num / den;
    overKnee = overKnee || x[i] > cb.kneeLevel;
  }
  if (overKnee) {
    f32 q = (x[0] + 1e-6f) / std::min(x[0] + 1e-6f, cb.kneeLevel);
    for (int i = 1; i < 3; ++i) q = std::max(q, (x[i] + 1e-6f) / std::min(x[i] + 1e-6f, cb.kneeLevel));
    const f32 k = (q - 0.8f) * 0.19999999f;
    for (int i = 0; i < 3; ++i) {
      const f32 d = x[i] - 0.8f;
      x[i] = 0.8f + d * k / (std::max(d, 0.0f) * (q - 1.0f) + k);
    }
  }
  r = x[0];
  g = x[1];
  b = x[2];
}

// The colour-balance step over a row of count triplets.
inline void ApplyColorBalance(int count, const PreparedColorBalance& cb, f32* row) {
  for (int i = 0; i < count; ++i, row += 3) ColorBalancePixel(row[0], row[1], row[2], cb);
}

// Vector twins of the row steps above, dispatched at run time to the best
// instruction set of the processor; they give bit for bit what the scalar
// loops give, and are what the colour-management rows call.
namespace simd {
void ApplySaturationDecrease(int count, f32 k, f32* row);
void ApplySaturationIncrease(int count, f32 k, f32* row);
void ApplyContrast(int count, f32 c, f32* row);
void ApplyBrightness(int count, f32 k, f32* row);
void ApplyColorBalance(int count, const PreparedColorBalance& cb, f32* row);
}  // namespace simd

}  // namespace color_adjustments_rows
}  // namespace Vm::IC

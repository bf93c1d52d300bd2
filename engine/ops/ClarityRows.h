#pragma once
// Row kernels of the clarity operation: the eightfold bilinear enlargement of
// the blurred image and the three contrast formulas. The vector twins in
// Clarity2012_hwy.cpp give the same bits.
#include <cmath>

#include "foundation/Types.h"

namespace Vm::IC::clarity_rows {

// Limited to [0, 65535] and truncated; not a number gives 65535.
inline u16 ClarityClampU16(f32 v) {
  if (!(v < 65535.0f)) return 65535;
  return v > 0.0f ? static_cast<u16>(v) : u16{0};
}

// The blurred value b is 255 x the square root of a level; bl^2 is that level.
inline constexpr f32 kInv255 = 1.0f / 255.0f;

// Enlarging by 8 places output pixel 8q + r at low-resolution position
// q + (2r - 7) / 16, so each output is a fixed blend, in sixteenths, of the
// low-resolution pixels q - 1, q and q + 1 (one of the outer weights is 0).
// Both axes use the same weights.
inline constexpr u32 kUpWeightPrev[8] = {7, 5, 3, 1, 0, 0, 0, 0};
inline constexpr u32 kUpWeightCur[8] = {9, 11, 13, 15, 15, 13, 11, 9};
inline constexpr u32 kUpWeightNext[8] = {0, 0, 0, 0, 1, 3, 5, 7};

// One output row of the enlargement: count low-resolution pixels of
// `channels` samples become 8 x count output pixels. Row a (weight wa) and
// row b (weight wb, wa + wb = 16) are read from column -1 to column count.
// Every sum is a whole number of 1/256 below 2^24, so this is the bilinear
// interpolation of single precision exactly, truncated.
inline void UpsampleRow8x(const u16* a, const u16* b, u32 wa, u32 wb, int count, int channels, u16* out) {
  for (int q = 0; q < count; ++q) {
    for (int ch = 0; ch < channels; ++ch) {
      const int i = q * channels + ch;
      const u32 prev = wa * a[i - channels] + wb * b[i - channels];
      const u32 cur = wa * a[i] + wb * b[i];
      const u32 next = wa * a[i + channels] + wb * b[i + channels];
      for (int r = 0; r < 8; ++r) {
        out[(8 * q + r) * channels + ch] =
            static_cast<u16>((kUpWeightPrev[r] * prev + kUpWeightCur[r] * cur + kUpWeightNext[r] * next) >> 8);
      }
    }
  }
}

// Luminance plus 16, the level the contrast formulas compare with bl^2.
inline f32 ClarityLuma(f32 r, f32 g, f32 b) { return 0.299f * r + 0.587f * g + 0.114f * b + 16.0f; }

// Method 0: every channel multiplied by a gain from the luminance and the
// grey blurred value. Above it (k > 0) the gain rises with the difference and
// saturates through t / (t c + 1); below it, the darkening is softened by
// 1 - 16 c t. For k <= 0 the pixel's square-root level moves toward bl.
inline void ClarityRowMethod0(const u16* src, const u16* blurred, u16* dst, int width, f32 k, f32 c) {
  for (int x = 0; x < width; ++x) {
    const f32 r = src[3 * x], g = src[3 * x + 1], b = src[3 * x + 2];
    const f32 y = ClarityLuma(r, g, b);
    const f32 bl = static_cast<f32>(blurred[x]) * kInv255;
    f32 gain;
    if (k > 0.0f) {
      const f32 t = (y - bl * bl) * k / y;
      gain = t > 0.0f ? t / (t * c + 1.0f) + 1.0f : t / (1.0f - c * 16.0f * t) + 1.0f;
    } else {
      const f32 s = std::sqrt(y);
      const f32 u = (s - bl) * k / s + 1.0f;
      gain = u * u;
    }
    dst[3 * x] = ClarityClampU16(r * gain);
    dst[3 * x + 1] = ClarityClampU16(g * gain);
    dst[3 * x + 2] = ClarityClampU16(b * gain);
  }
}

// Method 1: each channel against its own blurred channel, v = channel + 16; a
// push downwards is eased by t v / (v - t c), so it takes at most v / c.
inline u16 ClarityMethod1Sample(u16 sample, u16 blurred, f32 k, f32 c) {
  const f32 v = static_cast<f32>(sample) + 16.0f;
  const f32 bl = static_cast<f32>(blurred) * kInv255;
  f32 t = (v - bl * bl) * k;
  if (t < 0.0f) t = t * v / (v - t * c);
  return ClarityClampU16(t + v - 16.0f);
}

inline void ClarityRowMethod1(const u16* src, const u16* blurred, u16* dst, int width, f32 k, f32 c) {
  for (int i = 0; i < 3 * width; ++i) dst[i] = ClarityMethod1Sample(src[i], blurred[i], k, c);
}

// Method 2: below the blurred level an offset added to every channel, above
// it a gain that fades for bright pixels (the (Y / 26214)^2 term).
inline void ClarityRowMethod2(const u16* src, const u16* blurred, u16* dst, int width, f32 k) {
  for (int x = 0; x < width; ++x) {
    const f32 r = src[3 * x], g = src[3 * x + 1], b = src[3 * x + 2];
    const f32 y = ClarityLuma(r, g, b);
    const f32 bl = static_cast<f32>(blurred[x]) * kInv255;
    const f32 bl2 = bl * bl;
    const f32 d = y - bl2;
    if (d < 0.0f) {
      const f32 add = d * y / (std::fabs(d) * 6.0f + y) * k;
      dst[3 * x] = ClarityClampU16(r + add);
      dst[3 * x + 1] = ClarityClampU16(g + add);
      dst[3 * x + 2] = ClarityClampU16(b + add);
    } else {
      const f32 q = y * 3.8147555e-5f;
      const f32 m = d * bl2 / ((q * q + 0.3f) * std::fabs(d) + bl2) * k / y + 1.0f;
      dst[3 * x] = ClarityClampU16(r * m);
      dst[3 * x + 1] = ClarityClampU16(g * m);
      dst[3 * x + 2] = ClarityClampU16(b * m);
    }
  }
}

namespace simd {
void UpsampleRow8x(const u16* a, const u16* b, u32 wa, u32 wb, int count, int channels, u16* out);
void ClarityRowMethod0(const u16* src, const u16* blurred, u16* dst, int width, f32 k, f32 c);
void ClarityRowMethod1(const u16* src, const u16* blurred, u16* dst, int width, f32 k, f32 c);
void ClarityRowMethod2(const u16* src, const u16* blurred, u16* dst, int width, f32 k);
}  // namespace simd

}  // namespace Vm::IC::clarity_rows

#pragma once
// Row kernels of sharpening, with their vector twins (Sharpening_hwy.cpp),
// which give the same bits.
#include <algorithm>
#include <limits>

#include "foundation/Types.h"

namespace Vm::IC::sharpening_rows {

inline void LumaRow(const u16* rgb, i32 width, u16* luma) {
  for (i32 x = 0; x < width; ++x) {
    const u32 r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    luma[x] = static_cast<u16>((((r + g) >> 1) + ((b + g) >> 1)) >> 1);
  }
}

// L minus its [1 2 1] x [1 2 1] blur, rounded; up, mid and down are the luma
// rows, read one pixel left and right of x.
inline i32 LumaDetail(const u16* up, const u16* mid, const u16* down, i32 x) {
  const u32 blur = (4 * u32{mid[x]} + 2 * (u32{up[x]} + u32{down[x]} + u32{mid[x - 1]} + u32{mid[x + 1]}) +
                    u32{up[x - 1]} + u32{up[x + 1]} + u32{down[x - 1]} + u32{down[x + 1]} + 8) >>
                   4;
  return i32{mid[x]} - static_cast<i32>(blur);
}

// trunc(amount x 1024) for an amount that is not negative, held to the 32-bit
// range; not a number gives 0.
inline i32 AdditiveFactor(f32 amount) {
  const f32 x = amount * 1024.0f;
  if (x >= 2147483648.0f) return std::numeric_limits<i32>::max();
  return x > 0.0f ? static_cast<i32>(x) : 0;
}

// delta = detail x f / 1024 toward zero (in 64 bits: the product of a large
// amount overflows 32); each channel becomes max(c >> 1, min(c + delta,
// 65535)), so that none drops below half its value.
inline void SharpenAddRow(const u16* src, const u16* up, const u16* mid, const u16* down, i32 width, i32 f,
                          u16* dst) {
  for (i32 x = 0; x < width; ++x) {
    const i64 delta = i64{LumaDetail(up, mid, down, x)} * f / 1024;
    for (int c = 0; c < 3; ++c) {
      const i64 v = src[3 * x + c];
      dst[3 * x + c] = static_cast<u16>(std::max(v >> 1, std::min<i64>(v + delta, 65535)));
    }
  }
}

// k = max(0.25, (detail x strength + L1) / L1) with L1 = L or 1 when L is 0,
// strength = -amount; each channel becomes trunc(min(k c, 65535)). A k that is
// not a number (an infinite strength on a flat pixel) is taken as 0.25, and
// an infinite k leaves a channel of 0 at 0.
inline void SharpenRatioRow(const u16* src, const u16* up, const u16* mid, const u16* down, i32 width,
                            f32 strength, u16* dst) {
  for (i32 x = 0; x < width; ++x) {
    const f32 l1 = static_cast<f32>(mid[x] == 0 ? 1 : mid[x]);
    const f32 q = (static_cast<f32>(LumaDetail(up, mid, down, x)) * strength + l1) * (1.0f / l1);
    const f32 k = q > 0.25f ? q : 0.25f;
    for (int c = 0; c < 3; ++c) {
      const f32 v = k * static_cast<f32>(src[3 * x + c]);
      dst[3 * x + c] = v > 0.0f ? (v < 65535.0f ? static_cast<u16>(v) : u16{65535}) : u16{0};
    }
  }
}

}  // namespace Vm::IC::sharpening_rows

namespace Vm::IC::sharpening_rows::simd {
void LumaRow(const u16* rgb, i32 width, u16* luma);
// The vector path serves factors up to 32768 (amounts below 32), whose
// products fit in 32 bits; larger ones take the plain loop.
void SharpenAddRow(const u16* src, const u16* up, const u16* mid, const u16* down, i32 width, i32 f, u16* dst);
void SharpenRatioRow(const u16* src, const u16* up, const u16* mid, const u16* down, i32 width, f32 strength,
                     u16* dst);
}  // namespace Vm::IC::sharpening_rows::simd

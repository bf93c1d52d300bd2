#pragma once
// Rgb16 test images over GuardedImage: filled from a function of the pixel
// position (region coordinates; the margin has negative ones or ones past
// the size), read back as pixels, and a reproducible noise value per
// position for content that does not depend on how it is visited.
#include <array>
#include <functional>
#include <vector>

#include "support/GuardedImage.h"

namespace lumetra::test {

using Pixel = std::array<u16, 3>;
using PixelFunction = std::function<Pixel(int x, int y)>;

// w x h pixels inside `border` pixels of margin; every pixel of the extent
// comes from fn. Row padding and the guards keep the canary.
inline GuardedImage MakeRgbImage(u32 w, u32 h, u32 border, const PixelFunction& fn) {
  GuardedImage image(w, h, Vm::IC::Rgb16, border);
  const int b = static_cast<int>(border);
  for (int y = -b; y < static_cast<int>(h) + b; ++y) {
    for (int x = -b; x < static_cast<int>(w) + b; ++x) {
      const Pixel p = fn(x, y);
      for (int c = 0; c < 3; ++c) image.U16(x, y, c) = p[c];
    }
  }
  return image;
}

// Pixel (x, y) counted from the region's origin.
inline Pixel PixelAt(const GuardedImage& image, int x, int y) {
  const Vm::IC::CImageBuffer& v = image.view();
  const u8* p = v.GetRoiData() + static_cast<std::ptrdiff_t>(y) * v.GetStride() + static_cast<std::ptrdiff_t>(x) * 6;
  const u16* s = reinterpret_cast<const u16*>(p);
  return {s[0], s[1], s[2]};
}

// The region's pixels, row after row.
inline std::vector<Pixel> RegionPixels(const GuardedImage& image) {
  std::vector<Pixel> out;
  for (u32 y = 0; y < image.view().GetRoiHeight(); ++y) {
    for (u32 x = 0; x < image.view().GetRoiWidth(); ++x) {
      out.push_back(PixelAt(image, static_cast<int>(x), static_cast<int>(y)));
    }
  }
  return out;
}

// A well-mixed 32-bit value of (x, y, channel, seed).
inline u32 PositionHash(int x, int y, int channel, u32 seed) {
  u64 v = (static_cast<u64>(static_cast<u32>(x)) << 32) ^ static_cast<u32>(y) ^
          (static_cast<u64>(channel) << 61) ^ (u64{seed} * 0x9E3779B97F4A7C15ull);
  v ^= v >> 30;
  v *= 0xBF58476D1CE4E5B9ull;
  v ^= v >> 27;
  v *= 0x94D049BB133111EBull;
  v ^= v >> 31;
  return static_cast<u32>(v);
}

// base + a value in [-amplitude, amplitude] for this position, limited to
// the 16-bit range.
inline u16 Noisy(int base, int amplitude, int x, int y, int channel, u32 seed) {
  const int n = static_cast<int>(PositionHash(x, y, channel, seed) % static_cast<u32>(2 * amplitude + 1)) - amplitude;
  const int v = base + n;
  return static_cast<u16>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}

}  // namespace lumetra::test

#include "capture/POBitmapImageRep.h"

#include <algorithm>
#include <limits>

namespace Vm::IC {

POBitmapImageRep::POBitmapImageRep(u8* data, u32 fullWidth, u32 fullHeight, u32 top, u32 left,
                                   u32 activeWidth, u32 activeHeight, u32 bitsPerSample, u32 channels,
                                   bool planar, u32 stride, u32 bitsPerPixel) {
  if (channels < 1 || channels > 5) return;
  if (bitsPerSample != 8 && bitsPerSample != 16) return;
  if (activeWidth > fullWidth || activeHeight > fullHeight) return;

  constexpr u64 kMax32 = std::numeric_limits<u32>::max();
  const u64 bpp = bitsPerPixel ? bitsPerPixel : static_cast<u64>(planar ? 1 : channels) * bitsPerSample;
  // The geometry comes from the raw file: sizes are worked out in 64 bits and
  // a frame whose padded size does not fit in 32 bits stays empty.
  const u64 paddedHeight = std::max<u64>(fullHeight, static_cast<u64>(top) + activeHeight);
  u64 paddedWidth = std::max<u64>(fullWidth, static_cast<u64>(left) + activeWidth);
  if (paddedHeight > kMax32 || paddedWidth > kMax32 || bpp > kMax32) return;
  // Both factors are below 2^32 and each step checks the row size, so the
  // product cannot overflow. A width that is a multiple of 256 pixels gives
  // whole 32-byte rows: the loop ends within 256 steps.
  u64 rowBytes = paddedWidth * bpp / 8;
  while (rowBytes <= kMax32 && rowBytes % kRowAlignment != 0) rowBytes = ++paddedWidth * bpp / 8;
  if (paddedWidth > kMax32 || rowBytes > kMax32) return;

  data_ = data;
  paddedWidth_ = static_cast<u32>(paddedWidth);
  paddedHeight_ = static_cast<u32>(paddedHeight);
  fullWidth_ = fullWidth;
  fullHeight_ = fullHeight;
  top_ = top;
  left_ = left;
  activeWidth_ = activeWidth;
  activeHeight_ = activeHeight;
  bitsPerSample_ = bitsPerSample;
  channels_ = channels;
  stride_ = stride ? stride : static_cast<u32>(rowBytes);
  bitsPerPixel_ = static_cast<u32>(bpp);
  planar_ = planar;
}

}  // namespace Vm::IC

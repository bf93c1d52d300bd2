#pragma once
// Geometry of a decoded raw frame laid over memory its creator provides: the
// sensor frame, its active area and rows padded to a multiple of 32 bytes.
#include "foundation/Types.h"

namespace Vm::IC {

class POBitmapImageRep {
 public:
  static constexpr u32 kRowAlignment = 32;

  // An empty description: null data, zero sizes.
  POBitmapImageRep() = default;
  // Stays empty unless channels is 1 to 5, bitsPerSample 8 or 16 and the
  // active size fits in the full size (or the padded sizes would not fit in
  // 32 bits). bitsPerPixel 0 and stride 0 are derived. The frame grows to hold
  // an active area that reaches past it.
  POBitmapImageRep(u8* data, u32 fullWidth, u32 fullHeight, u32 top, u32 left, u32 activeWidth,
                   u32 activeHeight, u32 bitsPerSample, u32 channels, bool planar, u32 stride,
                   u32 bitsPerPixel);
  virtual ~POBitmapImageRep() = default;

  POBitmapImageRep(const POBitmapImageRep&) = default;
  POBitmapImageRep& operator=(const POBitmapImageRep&) = default;

  u8* GetData() const { return data_; }
  u32 GetPaddedWidth() const { return paddedWidth_; }
  u32 GetPaddedHeight() const { return paddedHeight_; }
  u32 GetFullWidth() const { return fullWidth_; }
  u32 GetFullHeight() const { return fullHeight_; }
  u32 GetTop() const { return top_; }
  u32 GetLeft() const { return left_; }
  u32 GetActiveWidth() const { return activeWidth_; }
  u32 GetActiveHeight() const { return activeHeight_; }
  u32 GetBitsPerSample() const { return bitsPerSample_; }
  u32 GetChannels() const { return channels_; }
  u32 GetStride() const { return stride_; }
  u32 GetBitsPerPixel() const { return bitsPerPixel_; }
  bool IsPlanar() const { return planar_; }
  bool IsEmpty() const { return paddedWidth_ == 0 && paddedHeight_ == 0 && data_ == nullptr; }
  // stride x padded height.
  u64 GetByteSize() const { return static_cast<u64>(stride_) * paddedHeight_; }

 private:
  u8* data_ = nullptr;
  u32 paddedWidth_ = 0;
  u32 paddedHeight_ = 0;
  u32 fullWidth_ = 0;
  u32 fullHeight_ = 0;
  u32 top_ = 0;
  u32 left_ = 0;
  u32 activeWidth_ = 0;
  u32 activeHeight_ = 0;
  u32 bitsPerSample_ = 0;
  u32 channels_ = 0;
  u32 stride_ = 0;
  u32 bitsPerPixel_ = 0;
  bool planar_ = false;
};

}  // namespace Vm::IC

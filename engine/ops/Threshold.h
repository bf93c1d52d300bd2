#pragma once
// Marks too bright and too dark pixels of the Rgb16 image in the mask: bit 2
// when a channel is above the settings' high threshold, bit 4 when every
// channel is below the low one (both in 8-bit units). Writes only the mask;
// the image passes through. Tiles of 64 x 64 pixels, no border.
#include "engine/ImageOperation.h"
#include "foundation/Types.h"

namespace Vm::IC {

inline constexpr u8 kMaskAboveHigh = 2;
inline constexpr u8 kMaskBelowLow = 4;

class CImgOpThreshold final : public CImageOperationBase {
 public:
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "Threshold"; }
  bool IsPassThrough() const override { return true; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }
};

}  // namespace Vm::IC

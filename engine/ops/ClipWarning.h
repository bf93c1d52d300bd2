#pragma once
// Marks nearly saturated sensor values in the mask (8 = clipped, 0 = not):
// a pixel is marked when more of the 9 samples of its 3 x 3 neighbourhood
// reach 65535 less the settings' black level than the settings' clip-warning
// count limit allows; a negative limit clears the mask. Neighbours outside
// the source buffer count as not clipped. Writes only the mask, never the
// image. 64 x 64 tiles, no border.
#include "engine/ImageOperation.h"

namespace Vm::IC {

class CImgOpClipWarning : public CImageOperationBase {
 public:
  static constexpr u8 kClipped = 8;

  ~CImgOpClipWarning() override;
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "ClipWarning"; }
  bool IsPassThrough() const override { return true; }
  PixelFormat GetOutputFormat() const override { return Bayer16; }
};

}  // namespace Vm::IC

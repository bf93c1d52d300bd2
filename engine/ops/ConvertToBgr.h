#pragma once
// Writes the Rgb16 image as 8-bit BGR: the bytes B, G, R per pixel, each the
// high byte of its 16-bit sample.
// Reads nothing from the settings. Tiles of 64 x 64 pixels, no border.
#include "engine/ImageOperation.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CImgOpConvertToBgr final : public CImageOperationBase {
 public:
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "ConvertToBgr"; }
  PixelFormat GetOutputFormat() const override { return Rgb8; }
};

}  // namespace Vm::IC

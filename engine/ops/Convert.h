#pragma once
// Writes the Rgb16 image as Argb8: the bytes 0xFF, R, G, B per pixel, each
// colour the high byte of its 16-bit sample.
// Reads nothing from the settings. Tiles of 64 x 64 pixels, no border.
#include "engine/ImageOperation.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CImgOpConvert final : public CImageOperationBase {
 public:
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "Convert"; }
  PixelFormat GetOutputFormat() const override { return Argb8; }
};

}  // namespace Vm::IC

#pragma once
// Writes the Rgb16 image as the output Rgb16 image: a copy of R, G, B.
// Reads nothing from the settings. Tiles of 64 x 64 pixels, no border.
#include "engine/ImageOperation.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CImgOpConvertToRgb16 final : public CImageOperationBase {
 public:
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "ConvertToRgb16"; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }
  bool CopiesItsInput() const override { return true; }
};

}  // namespace Vm::IC

#pragma once
// Applies the conversion's 3-D colour table to the colour-managed Rgb16 image
// by tetrahedral interpolation. Reads the settings' colour-table reference; a
// tile without a usable table is copied unchanged. Tiles of 64 x 64 pixels, no
// border.
#include "engine/ImageOperation.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CImgOpTetrahedral final : public CImageOperationBase {
 public:
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "Tetrahedral"; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }
};

}  // namespace Vm::IC

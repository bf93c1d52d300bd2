#pragma once
// Subtracts the settings' black level from every mosaic sample, stopping at
// 0; no rescaling. 64 x 64 tiles, no border.
#include "engine/ImageOperation.h"

namespace Vm::IC {

class CImgOpBayerBlackSubtract : public CImageOperationBase {
 public:
  ~CImgOpBayerBlackSubtract() override;
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "BayerBlackSubtract"; }
  PixelFormat GetOutputFormat() const override { return Bayer16; }
};

}  // namespace Vm::IC

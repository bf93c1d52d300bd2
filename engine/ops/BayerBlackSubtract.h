#pragma once
// Subtracts the settings' black level from every mosaic sample, stopping at
// 0; no rescaling. 64 x 64 tiles, no border.
#include "engine/ImageOperation.h"

namespace Vm::IC {

namespace bayer_black_subtract_rows {
// dst[x] = max(src[x] - black, 0) for x < width, in vector lanes; src and dst
// may be the same row.
void SubtractRow(const u16* src, u32 width, u16 black, u16* dst);
}  // namespace bayer_black_subtract_rows

class CImgOpBayerBlackSubtract : public CImageOperationBase {
 public:
  ~CImgOpBayerBlackSubtract() override;
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "BayerBlackSubtract"; }
  PixelFormat GetOutputFormat() const override { return Bayer16; }
};

}  // namespace Vm::IC

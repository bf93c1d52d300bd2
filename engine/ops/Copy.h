#pragma once
// Copies the source region of 16-bit samples into the tile. The region may
// reach beyond the source image (its top and left are signed); pads repeat
// the nearest 2 x 2 mosaic cell for Bayer16, keeping the colour phase, and
// the nearest pixel for Grey16. Reads no settings; 64 x 64 tiles, no border.
#include "engine/ImageOperation.h"

namespace Vm::IC {

template <PixelFormat Format>
class CImgOpCopy : public CImageOperationBase {
  static_assert(Format == Bayer16 || Format == Grey16, "copies Bayer16 or Grey16 samples");

 public:
  ~CImgOpCopy() override;
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return Format == Bayer16 ? "CopyBayer" : "CopyGrey"; }
  PixelFormat GetOutputFormat() const override { return Format; }
};

extern template class CImgOpCopy<Bayer16>;
extern template class CImgOpCopy<Grey16>;

}  // namespace Vm::IC

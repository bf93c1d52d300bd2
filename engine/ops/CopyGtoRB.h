#pragma once
// Monochrome sensors: every grey sample becomes an Rgb16 pixel with three
// equal channels, without white balance. Reads no settings; 64 x 64 tiles,
// no border.
#include "engine/ImageOperation.h"

namespace Vm::IC {

class CImgOpCopyGtoRB : public CImageOperationBase {
 public:
  ~CImgOpCopyGtoRB() override;
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "CopyGtoRB"; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }
};

}  // namespace Vm::IC

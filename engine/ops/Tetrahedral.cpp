#include "engine/ops/Tetrahedral.h"

#include "engine/Lut3D.h"

namespace Vm::IC {

void CImgOpTetrahedral::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  // A table whose size does not cover its grid is refused by ApplyLut3D and
  // treated as no table at all: the colours stay as colour management made them.
  if (ctx.settings != nullptr && ApplyLut3D(src, dst, ctx.settings->colorTable)) return;
  dst.CopyFrom(src);
}

}  // namespace Vm::IC

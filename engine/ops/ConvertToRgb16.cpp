/*
 * Passes the tile straight to the buffer copy, with no per-sample work.
 */
#include "engine/ops/ConvertToRgb16.h"

namespace Vm::IC {

void CImgOpConvertToRgb16::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext&) {
  dst.CopyFrom(src);
}

}  // namespace Vm::IC

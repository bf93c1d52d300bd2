/*
 * Writes each 16-bit source sample unscaled into three adjacent destination values.
 */
#include "engine/ops/CopyGtoRB.h"

namespace Vm::IC {

CImgOpCopyGtoRB::~CImgOpCopyGtoRB() = default;

void CImgOpCopyGtoRB::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext&) {
  // The source region bounds both loops, so dst's region must be at least as large.
  const u32 width = src.GetRoiWidth();
  const u32 height = src.GetRoiHeight();
  for (u32 y = 0; y < height; ++y) {
    const u16* s = src.GetRoiRow<const u16>(y);
    u16* d = dst.GetRoiRow<u16>(y);
    for (u32 x = 0; x < width; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
  }
}

}  // namespace Vm::IC

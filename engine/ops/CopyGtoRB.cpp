/*
 * Triples each 16-bit grey sample into one pixel, over the extent of the source region.
 */
#include "engine/ops/CopyGtoRB.h"

#include <cstddef>

namespace Vm::IC {

CImgOpCopyGtoRB::~CImgOpCopyGtoRB() = default;

void CImgOpCopyGtoRB::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext&) {
  const u32 width = src.GetRoiWidth();
  const u32 height = src.GetRoiHeight();
  const u8* in = src.GetRoiData();
  u8* out = dst.GetRoiData();
  for (u32 y = 0; y < height; ++y) {
    // Widening y first keeps the row offset from wrapping at 32 bits.
    const u16* s = reinterpret_cast<const u16*>(in + static_cast<std::ptrdiff_t>(u64{y} * src.GetStride()));
    u16* d = reinterpret_cast<u16*>(out + static_cast<std::ptrdiff_t>(u64{y} * dst.GetStride()));
    // A grey of 500 at x = 2 fills d[6] to d[8].
    for (u32 x = 0; x < width; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
  }
}

}  // namespace Vm::IC

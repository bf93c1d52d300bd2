#include "engine/ops/ClipWarning.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace Vm::IC {

CImgOpClipWarning::~CImgOpClipWarning() = default;

void CImgOpClipWarning::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  // The mask has the geometry of the intermediate buffers: the tile's bytes
  // sit at dst's region.
  CImageBuffer mask = ctx.mask;
  mask.SetRoi(dst.GetRoi());
  if (mask.GetData() == nullptr) return;
  const u32 width = dst.GetRoiWidth();
  const u32 height = dst.GetRoiHeight();
  u8* maskOrigin = mask.GetRoiData();
  const i32 limit = ctx.settings->clipWarningLimit;

  // Counting happens in source-buffer coordinates, so whether a pixel is near
  // the edge does not depend on where the tile starts.
  const i64 top = static_cast<i32>(src.GetRoi().top);
  const i64 left = static_cast<i32>(src.GetRoi().left);
  const i64 rows = src.GetHeight();
  const i64 columns = src.GetWidth();
  // Samples at or above the threshold count; in 64 bits, as the level is a
  // signed 32-bit value. 65536 counts nothing, 0 everything.
  const u32 threshold = static_cast<u32>(std::clamp<i64>(65535 - i64{ctx.settings->blackLevel}, 0, 65536));
  const i64 xBegin = std::clamp<i64>(kEdgeMargin - left, 0, width);
  const i64 xEnd = std::clamp<i64>(columns - kEdgeMargin - left, xBegin, width);
  for (u32 y = 0; y < height; ++y) {
    u8* m = maskOrigin + static_cast<std::ptrdiff_t>(u64{y} * mask.GetStride());
    const i64 row = top + y;
    if (limit < 0 || row < kEdgeMargin || row >= rows - kEdgeMargin || xEnd == xBegin) {
      std::memset(m, 0, width);
      continue;
    }
    const std::ptrdiff_t stride = src.GetStride();
    const u8* centre = src.GetData() + static_cast<std::ptrdiff_t>(row * stride);
    const u16* up = reinterpret_cast<const u16*>(centre - stride) + left;
    const u16* mid = reinterpret_cast<const u16*>(centre) + left;
    const u16* down = reinterpret_cast<const u16*>(centre + stride) + left;
    std::memset(m, 0, static_cast<std::size_t>(xBegin));
    for (i64 x = xBegin; x < xEnd; ++x) {
      i32 count = 0;
      for (i64 dx = -1; dx <= 1; ++dx) {
        count += (up[x + dx] >= threshold) + (mid[x + dx] >= threshold) + (down[x + dx] >= threshold);
      }
      m[x] = count > limit ? kClipped : 0;
    }
    std::memset(m + xEnd, 0, static_cast<std::size_t>(width - xEnd));
  }
}

}  // namespace Vm::IC

/*
 * Cuts a band into tiles, left to right and top to bottom, and hands each to the derived class's
 * ProcessTile. The tiles share one BandContext: its origin moves with the current tile, and a
 * failure noted by HasScratch stays set while the remaining tiles still run.
 */
#include "engine/ImageOperation.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace Vm::IC {

DebugImageHook DefaultDebugImageHook() {
  return [](CImageBuffer&, const char*) { return -1; };
}

// A null scratch pointer fails even a request for 0 bytes.
bool BandContext::HasScratch(u64 bytes, const char* shortage) {
  if (scratch != nullptr && bytes <= scratchSize) return true;
  std::printf(shortage, static_cast<size_t>(bytes), static_cast<size_t>(scratchSize));
  failed = 1;
  return false;
}

CImageOperationBase::CImageOperationBase() : hook_(DefaultDebugImageHook()) {}

CImageOperationBase::~CImageOperationBase() = default;

ImageRect CImageOperationBase::GetInputRect(const ImageRect& output) const {
  u32 h = 0, v = 0;
  GetBorder(h, v);
  return GrownRect(output, static_cast<i32>(h), static_cast<i32>(v));
}

void CImageOperationBase::ProcessBand(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  const ImageRect& s = src.GetRoi();
  const ImageRect& d = dst.GetRoi();
  // The source region alone sets the extent; a size of 2^31 or more turns negative here and counts
  // as empty.
  const i64 width = static_cast<i32>(s.width);
  const i64 height = static_cast<i32>(s.height);
  if (height < 1 || width < 1) return;
  const ImageRect tile = GetTileSize();
  const i64 tw = static_cast<i32>(tile.width) < 1 ? width : static_cast<i32>(tile.width);
  const i64 th = static_cast<i32>(tile.height) < 1 ? height : static_cast<i32>(tile.height);

  const u32 originTop = ctx.origin ? ctx.origin->top : 0;
  const u32 originLeft = ctx.origin ? ctx.origin->left : 0;
  // The source tile sits at the same place relative to its region as the
  // destination tile does to its own.
  const u32 dy = s.top - d.top;
  // Unsigned wrap is harmless: source left 2 and destination left 5 give 2^32 - 3, and adding that
  // to 69 yields 66.
  const u32 dx = s.left - d.left;
  for (i64 y = 0; y < height; y += th) {
    for (i64 x = 0; x < width; x += tw) {
      CImageBuffer srcTile = src;
      CImageBuffer dstTile = dst;
      // Edge tiles shrink: width 150 with 64-pixel tiles gives 64, 64 and 22.
      const u32 w = static_cast<u32>(std::min(tw, width - x));
      const u32 h = static_cast<u32>(std::min(th, height - y));
      const ImageRect region{d.top + static_cast<u32>(y), d.left + static_cast<u32>(x), w, h};
      dstTile.SetRoi(region);
      srcTile.SetRoi(ImageRect{region.top + dy, region.left + dx, w, h});
      if (ctx.origin) {
        ctx.origin->top = originTop + static_cast<u32>(y);
        ctx.origin->left = originLeft + static_cast<u32>(x);
      }
      ProcessTile(srcTile, dstTile, ctx);
    }
  }
  // Put back the band's own origin, which the caller still holds.
  if (ctx.origin) {
    ctx.origin->top = originTop;
    ctx.origin->left = originLeft;
  }
}

}  // namespace Vm::IC

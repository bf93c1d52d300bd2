#include "engine/ops/Copy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace Vm::IC {
namespace {

// The row or column of an image of n (>= 1) samples that stands in for index
// i. Outside a Bayer mosaic it is whichever of the two outermost indices has
// i's parity; an image one sample across has only the one.
template <PixelFormat Format>
i64 EdgeIndex(i64 i, i64 n) {
  if (i >= 0 && i < n) return i;
  if (Format == Grey16 || n < 2) return i < 0 ? 0 : n - 1;
  if (i < 0) return i & 1;
  return (i & 1) == ((n - 1) & 1) ? n - 1 : n - 2;
}

const u16* SourceRow(const CImageBuffer& src, i64 row) {
  return reinterpret_cast<const u16*>(src.GetData() + static_cast<std::ptrdiff_t>(row * src.GetStride()));
}

}  // namespace

template <PixelFormat Format>
CImgOpCopy<Format>::~CImgOpCopy() = default;

template <PixelFormat Format>
void CImgOpCopy<Format>::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext&) {
  const ImageRect& region = src.GetRoi();
  const i64 top = static_cast<i32>(region.top);
  const i64 left = static_cast<i32>(region.left);
  const i64 width = src.GetWidth();
  const i64 height = src.GetHeight();
  const i64 tileWidth = dst.GetRoiWidth();
  const i64 tileHeight = dst.GetRoiHeight();
  // An image without samples has nothing to repeat.
  if (width == 0 || height == 0 || src.GetData() == nullptr) return;
  if (top >= 0 && left >= 0 && top + tileHeight <= height && left + tileWidth <= width) {
    dst.CopyFrom(src);
    return;
  }
  // Tile columns [inBegin, inEnd) read inside the image; the rest are pads.
  const i64 inBegin = std::clamp<i64>(-left, 0, tileWidth);
  const i64 inEnd = std::clamp<i64>(width - left, inBegin, tileWidth);
  for (i64 i = 0; i < tileHeight; ++i) {
    const u16* s = SourceRow(src, EdgeIndex<Format>(top + i, height));
    u16* d = dst.GetRoiRow<u16>(i);
    for (i64 j = 0; j < inBegin; ++j) d[j] = s[EdgeIndex<Format>(left + j, width)];
    if (inEnd > inBegin) {
      std::memcpy(d + inBegin, s + left + inBegin, static_cast<std::size_t>(inEnd - inBegin) * sizeof(u16));
    }
    for (i64 j = inEnd; j < tileWidth; ++j) d[j] = s[EdgeIndex<Format>(left + j, width)];
  }
}

template class CImgOpCopy<Bayer16>;
template class CImgOpCopy<Grey16>;

}  // namespace Vm::IC

#include "engine/Resampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "foundation/ThreadPool.h"

namespace Vm::IC {
namespace {

// Source indices are held within +-2^30 so that an index minus the origin
// always fits a 32-bit table entry.
constexpr double kIndexLimit = 1073741824.0;

// Rectangle fields carry signed positions in unsigned storage.
double SignedValue(u32 v) { return static_cast<double>(static_cast<i32>(v)); }

u32 SaturateToU32(double v) {
  if (!(v > 0.0)) return 0;  // negative and NaN
  if (v >= 4294967295.0) return std::numeric_limits<u32>::max();
  return static_cast<u32>(v);
}

// Formats whose pixels are copied: channels of one or two bytes. Bayer16
// (four mosaic colours in one sample) and the float formats are not.
bool HasCopiedChannels(u32 format) {
  const u32 channels = CImageBuffer::ChannelCount(format);
  if (channels == 0) return false;
  const u32 width = CImageBuffer::BytesPerPixel(format) / channels;
  return width == 1 || width == 2;
}

bool HasPixels(const CImageBuffer& view) {
  return view.GetData() != nullptr && view.GetRoiWidth() > 0 && view.GetRoiHeight() > 0;
}

// The walked part of a destination: destRect's size limited to the view's region.
void WalkedSize(const CImageBuffer& view, const ImageRect& destRect, u32& cols, u32& rows) {
  cols = 0;
  rows = 0;
  if (!HasPixels(view)) return;
  cols = std::min(destRect.width, view.GetRoiWidth());
  rows = std::min(destRect.height, view.GetRoiHeight());
  if (cols == 0 || rows == 0) cols = rows = 0;
}

// Source index of every walked destination column and row, relative to the
// origin: destination pixel (i, j) takes source pixel
// (x0 + colDx[i] + rowDx[j], y0 + colDy[i] + rowDy[j]).
struct OffsetTables {
  i64 x0 = 0;
  i64 y0 = 0;
  const i32* colDx = nullptr;
  const i32* colDy = nullptr;
  const i32* rowDx = nullptr;
  const i32* rowDy = nullptr;
};

// One image (or mask) to turn: its source region and the walked part of its
// destination region.
struct Plane {
  const u8* src = nullptr;
  i64 srcStride = 0;
  i64 srcWidth = 0;
  i64 srcHeight = 0;
  u8* dst = nullptr;
  i64 dstStride = 0;
  u32 cols = 0;
  u32 rows = 0;
};

// Copies the part of the tile [i0, i0 + 16) x [j0, j0 + 16) that lies in the
// plane's walked size, N bytes per pixel. A tile whose source positions all
// lie in the source region runs the plain table walk; one that reaches past
// it takes the nearest edge pixel for every position outside.
template <u32 N>
void CopyTile(const Plane& p, const OffsetTables& t, u32 i0, u32 j0) {
  const u32 i1 = std::min(i0 + CImgOpResampling::kTileSize, p.cols);
  const u32 j1 = std::min(j0 + CImgOpResampling::kTileSize, p.rows);
  if (i0 >= i1 || j0 >= j1) return;

  i64 minX = t.colDx[i0], maxX = minX, minY = t.colDy[i0], maxY = minY;
  for (u32 i = i0 + 1; i < i1; ++i) {
    minX = std::min<i64>(minX, t.colDx[i]);
    maxX = std::max<i64>(maxX, t.colDx[i]);
    minY = std::min<i64>(minY, t.colDy[i]);
    maxY = std::max<i64>(maxY, t.colDy[i]);
  }
  i64 minRowX = t.rowDx[j0], maxRowX = minRowX, minRowY = t.rowDy[j0], maxRowY = minRowY;
  for (u32 j = j0 + 1; j < j1; ++j) {
    minRowX = std::min<i64>(minRowX, t.rowDx[j]);
    maxRowX = std::max<i64>(maxRowX, t.rowDx[j]);
    minRowY = std::min<i64>(minRowY, t.rowDy[j]);
    maxRowY = std::max<i64>(maxRowY, t.rowDy[j]);
  }
  const bool inside = t.x0 + minX + minRowX >= 0 && t.x0 + maxX + maxRowX < p.srcWidth && t.y0 + minY + minRowY >= 0 &&
                      t.y0 + maxY + maxRowY < p.srcHeight;

  if (inside) {
    std::ptrdiff_t colOffset[CImgOpResampling::kTileSize];
    for (u32 i = i0; i < i1; ++i) {
      colOffset[i - i0] = static_cast<std::ptrdiff_t>(i64{t.colDy[i]} * p.srcStride + i64{t.colDx[i]} * N);
    }
    const u32 n = i1 - i0;
    for (u32 j = j0; j < j1; ++j) {
      const u8* base = p.src + static_cast<std::ptrdiff_t>((t.y0 + t.rowDy[j]) * p.srcStride + (t.x0 + t.rowDx[j]) * N);
      u8* out = p.dst + static_cast<std::ptrdiff_t>(j * p.dstStride + i64{i0} * N);
      for (u32 k = 0; k < n; ++k) std::memcpy(out + k * N, base + colOffset[k], N);
    }
    return;
  }

  for (u32 j = j0; j < j1; ++j) {
    u8* out = p.dst + static_cast<std::ptrdiff_t>(j * p.dstStride + i64{i0} * N);
    for (u32 i = i0; i < i1; ++i) {
      const i64 x = std::clamp<i64>(t.x0 + t.colDx[i] + t.rowDx[j], 0, p.srcWidth - 1);
      const i64 y = std::clamp<i64>(t.y0 + t.colDy[i] + t.rowDy[j], 0, p.srcHeight - 1);
      std::memcpy(out, p.src + static_cast<std::ptrdiff_t>(y * p.srcStride + x * N), N);
      out += N;
    }
  }
}

// Rows of tiles from rowBegin (a multiple of the tile size) to rowEnd, tiles
// of a row from the left; the mask is copied tile by tile alongside the image.
template <u32 N>
void WalkTiles(const Plane& image, const Plane& mask, const OffsetTables& t, u32 cols, u32 rowBegin, u32 rowEnd) {
  for (u32 j0 = rowBegin; j0 < rowEnd; j0 += CImgOpResampling::kTileSize) {
    for (u32 i0 = 0; i0 < cols; i0 += CImgOpResampling::kTileSize) {
      CopyTile<N>(image, t, i0, j0);
      CopyTile<1>(mask, t, i0, j0);
    }
  }
}

Plane MakePlane(const CImageBuffer& source, const CImageBuffer& destination, u32 cols, u32 rows) {
  Plane p;
  p.src = source.GetRoiData();
  p.srcStride = source.GetStride();
  p.srcWidth = source.GetRoiWidth();
  p.srcHeight = source.GetRoiHeight();
  p.dst = destination.GetRoiData();
  p.dstStride = destination.GetStride();
  p.cols = cols;
  p.rows = rows;
  return p;
}

}  // namespace

CImgOpResampling::CImgOpResampling(const CResampler& transform, const CProcessingSettings* settings)
    : transform_(transform), settings_(settings) {}

double CImgOpResampling::ActiveWidth() const {
  const double w = std::trunc(static_cast<double>(settings_->activeWidth));
  return w > 0.0 ? w : 0.0;
}

double CImgOpResampling::ActiveHeight() const {
  const double h = std::trunc(static_cast<double>(settings_->activeHeight));
  return h > 0.0 ? h : 0.0;
}

void CImgOpResampling::GetSourceRect(ImageRect& source, const ImageRect& output) {
  const double w = ActiveWidth();
  const double h = ActiveHeight();
  const double s = transform_.GetRectScale();

  // Pixel-centre box of the output rectangle, as {centre x, centre y, width, height}.
  const double outLeft = SignedValue(output.left) + 0.5;
  const double outTop = SignedValue(output.top) + 0.5;
  const double outWidth = output.width;
  const double outHeight = output.height;
  const double rect[4] = {outLeft + outWidth * 0.5, outTop + outHeight * 0.5, outWidth, outHeight};
  const double clip[4] = {w * 0.5, h * 0.5, w, h};
  double box[4];
  transform_.CircumscribeRect(box, CResampler::kOutputToInput, rect, clip);
  const double l = box[0] - box[2] * 0.5;
  const double r = box[0] + box[2] * 0.5;
  const double t = box[1] - box[3] * 0.5;
  const double b = box[1] + box[3] * 0.5;

  // A box reaching past an edge also needs the pixels it mirrors there.
  const double left = std::floor(std::max(0.0, std::min(2.0 * w - r, l)) * s);
  const double top = std::floor(std::max(0.0, std::min(2.0 * h - b, t)) * s);
  const double width = std::ceil(std::min(w, std::max(-l, r)) * s) - left;
  const double height = std::ceil(std::min(h, std::max(-t, b)) * s) - top;
  source = ImageRect{SaturateToU32(top), SaturateToU32(left), SaturateToU32(width), SaturateToU32(height)};
}

bool CImgOpResampling::Process(const CImageBuffer& source, CImageBuffer& destination, const ResampleRects& rects,
                               ThreadPool* pool) {
  if (transform_.TransformKind() > 1) return false;
  const u32 bpp = source.GetBytesPerPixel();
  if (!HasCopiedChannels(source.GetFormat()) || destination.GetBytesPerPixel() != bpp) return false;

  const ImageRect& destRect = rects.destRect;
  u32 imageCols, imageRows;
  WalkedSize(destination, destRect, imageCols, imageRows);
  const bool withMask = rects.sourceMask != nullptr && rects.destMask != nullptr;
  u32 maskCols = 0, maskRows = 0;
  if (withMask) WalkedSize(*rects.destMask, destRect, maskCols, maskRows);
  // A destination to fill needs at least one source pixel to fill it from.
  if (imageCols > 0 && !HasPixels(source)) return false;
  if (maskCols > 0 && !HasPixels(*rects.sourceMask)) return false;
  const u32 cols = std::max(imageCols, maskCols);
  const u32 rows = std::max(imageRows, maskRows);
  if (cols == 0) return true;

  const double w = ActiveWidth();
  const double h = ActiveHeight();
  const double s = transform_.GetRectScale();
  const double sourceLeft = SignedValue(rects.sourceRect.left);
  const double sourceTop = SignedValue(rects.sourceRect.top);
  const double destLeft = SignedValue(destRect.left);
  const double destTop = SignedValue(destRect.top);
  const double destWidth = destRect.width;
  const double destHeight = destRect.height;

  // Destination pixel centres of the top-left, top-right and bottom-left
  // corners, in input pixels.
  double ax = destLeft + 0.5, ay = destTop + 0.5;
  double bx = destLeft + destWidth + 0.5, by = destTop + 0.5;
  double cx = destLeft + 0.5, cy = destTop + destHeight + 0.5;
  transform_.p2p(CResampler::kScaledOutputToInput, ax, ay);
  transform_.p2p(CResampler::kScaledOutputToInput, bx, by);
  transform_.p2p(CResampler::kScaledOutputToInput, cx, cy);

  // Input position, limited to the image, to the nearest source pixel
  // (halves away from zero).
  auto index = [&](double v, double limit, double origin) {
    v = !(v >= 0.0) ? 0.0 : (v >= limit ? limit : v);
    const double i = std::round(v * s - (origin + 0.5));
    return static_cast<i64>(std::clamp(i, -kIndexLimit, kIndexLimit));
  };

  OffsetTables t;
  t.x0 = index(ax, w, sourceLeft);
  t.y0 = index(ay, h, sourceTop);
  // One zero-filled block: colDx, colDy, rowDx, rowDy.
  std::vector<i32> block(2 * (size_t{cols} + rows), 0);
  i32* colDx = block.data();
  i32* colDy = colDx + cols;
  i32* rowDx = colDy + cols;
  i32* rowDy = rowDx + rows;
  for (u32 i = 0; i < cols; ++i) {
    const double px = ax + i * (bx - ax) / destWidth;
    const double py = ay + i * (by - ay) / destWidth;
    colDx[i] = static_cast<i32>(index(px, w, sourceLeft) - t.x0);
    colDy[i] = static_cast<i32>(index(py, h, sourceTop) - t.y0);
  }
  for (u32 j = 0; j < rows; ++j) {
    const double px = ax + j * (cx - ax) / destHeight;
    const double py = ay + j * (cy - ay) / destHeight;
    rowDx[j] = static_cast<i32>(index(px, w, sourceLeft) - t.x0);
    rowDy[j] = static_cast<i32>(index(py, h, sourceTop) - t.y0);
  }
  t.colDx = colDx;
  t.colDy = colDy;
  t.rowDx = rowDx;
  t.rowDy = rowDy;

  const Plane image = imageCols > 0 ? MakePlane(source, destination, imageCols, imageRows) : Plane{};
  const Plane mask = maskCols > 0 ? MakePlane(*rects.sourceMask, *rects.destMask, maskCols, maskRows) : Plane{};
  const auto walk = [&, bpp, cols](u32 rowBegin, u32 rowEnd) {
    switch (bpp) {
      case 1: WalkTiles<1>(image, mask, t, cols, rowBegin, rowEnd); break;
      case 2: WalkTiles<2>(image, mask, t, cols, rowBegin, rowEnd); break;
      case 3: WalkTiles<3>(image, mask, t, cols, rowBegin, rowEnd); break;
      case 4: WalkTiles<4>(image, mask, t, cols, rowBegin, rowEnd); break;
      case 6: WalkTiles<6>(image, mask, t, cols, rowBegin, rowEnd); break;
      default: break;  // no other size has one- or two-byte channels
    }
  };
  // Whole tile rows per strip: every destination pixel is written by exactly
  // one task, from the same source pixel as in one pass.
  RunRowStrips(pool, rows, kTileSize, walk);
  return true;
}

}  // namespace Vm::IC

#include "engine/ops/NoiseReduction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/ops/NoiseReductionRows.h"
#include "foundation/Filters.h"
#include "foundation/Resize.h"
#include "foundation/ViewCarver.h"

namespace Vm::IC {
namespace {

constexpr u32 kPixelBytes = 6;
constexpr u32 kRowAlignment = 32;

// src's region into dst's region of the same size.
void CopyRegion(const CImageBuffer& src, const CImageBuffer& dst) {
  const i64 w = src.GetRoiColumnCount(), h = src.GetRoiRowCount();
  if (w == 0) return;
  for (i64 y = 0; y < h; ++y) {
    std::memmove(dst.GetRoiRow<u8>(y), src.GetRoiRow<const u8>(y), static_cast<size_t>(w * kPixelBytes));
  }
}

// Fills the pixels of b's extent outside `written` (a rectangle inside the
// extent) with the nearest written pixel, so that a filter reading one pixel
// beyond the written area sees defined values.
void RepeatEdgesOutward(const CImageBuffer& b, const ImageRect& written) {
  const i64 width = b.GetWidth(), height = b.GetHeight(), stride = b.GetStride();
  const i64 x0 = written.left, x1 = written.left + i64{written.width};
  const i64 y0 = written.top, y1 = written.top + i64{written.height};
  u8* data = b.GetData();
  const auto pixel = [&](i64 x, i64 y) { return data + y * stride + x * kPixelBytes; };
  for (i64 y = y0; y < y1; ++y) {
    for (i64 x = 0; x < x0; ++x) std::memcpy(pixel(x, y), pixel(x0, y), kPixelBytes);
    for (i64 x = x1; x < width; ++x) std::memcpy(pixel(x, y), pixel(x1 - 1, y), kPixelBytes);
  }
  const size_t rowBytes = static_cast<size_t>(width * kPixelBytes);
  for (i64 y = 0; y < y0; ++y) std::memcpy(pixel(0, y), pixel(0, y0), rowBytes);
  for (i64 y = y1; y < height; ++y) std::memcpy(pixel(0, y), pixel(0, y1 - 1), rowBytes);
}

// Whether the row filter filters a region of this width, rather than
// copying it (with a message when the radius is beyond what it takes).
bool RowFilterFilters(i32 radius, i64 width) {
  return radius >= 1 && 2 * i64{radius} + width <= CImgOpNoiseReduction::kMaxRowPositions && 2 * radius < 64;
}

// The row filter over src's region into tmp's, then that region transposed
// into dst's (destination pixel (y, x) = filtered pixel (x, y)). When the
// filter filters, it goes in blocks of rows, each transposed as soon as it
// is filtered, while it is still in the cache; the result is the same.
void FilterRowsThenTranspose(const CProcessingSettings& settings, const CImageBuffer& src, CImageBuffer& tmp,
                             CImageBuffer dst, i32 radius, f32 amount) {
  constexpr u32 kBlockRows = 32;
  const ImageRect from = src.GetRoi(), via = tmp.GetRoi(), to = dst.GetRoi();
  if (!RowFilterFilters(radius, from.width) || from.width != via.width || from.height != via.height) {
    // At once: a filter that copies prints its message once.
    CImgOpNoiseReduction::BilateralFilterHor(settings, src, tmp, radius, amount);
    Transpose_U16x3(tmp, dst);
    return;
  }
  for (u32 y = 0; y < from.height; y += kBlockRows) {
    const u32 rows = std::min(kBlockRows, from.height - y);
    CImageBuffer s = src, t = tmp, d = dst;
    s.SetRoi(ImageRect{from.top + y, from.left, from.width, rows});
    t.SetRoi(ImageRect{via.top + y, via.left, from.width, rows});
    d.SetRoi(ImageRect{to.top, to.left + y, rows, to.height});
    CImgOpNoiseReduction::BilateralFilterHor(settings, s, t, radius, amount);
    Transpose_U16x3(t, d);
  }
}

}  // namespace

i32 CImgOpNoiseReduction::WorkingRadius(const CProcessingSettings& settings) {
  // 32 x a single-precision scale is exact, so its ceiling is too. A scale
  // that is not above 0 (or not a number) leaves no radius.
  const f32 s = std::min(settings.scale, 1.0f);
  const i32 limit = s > 0.0f ? static_cast<i32>(std::ceil(static_cast<f32>(kBorder) * s)) : 0;
  const i32 r = std::min(settings.noiseReductionRadius, limit);
  return r < 4 ? 0 : r & ~1;
}

u64 CImgOpNoiseReduction::ScratchBytes(u32 width, u32 height, i32 radius) {
  const u64 r = static_cast<u64>(std::max(radius, 0));
  return 6 * CImageBuffer::RequiredBytes((width + 2 * r + 1) / 2, (height + 2 * r + 1) / 2, Rgb16, kRowAlignment);
}

void CImgOpNoiseReduction::ComputeRowDistances(const u16* row, i32 width, i32 radius, f32 a, f32 b,
                                               const f32 gains[3], f32 scale, u32* distances) {
  const noise_reduction_rows::NoiseModel model = noise_reduction_rows::MakeNoiseModel(a, b, gains, scale);
  noise_reduction_rows::simd::RowDistances(row, width, radius, model, distances);
}

void CImgOpNoiseReduction::BilateralFilterHor(const CProcessingSettings& settings, const CImageBuffer& src,
                                              CImageBuffer& dst, i32 radius, f32 amount) {
  const i64 w = src.GetRoiColumnCount(), h = src.GetRoiRowCount();
  if (!RowFilterFilters(radius, w)) {
    if (radius >= 1) std::fputs(2 * i64{radius} + w > kMaxRowPositions ? kTooWide : kTooLargeRadius, stdout);
    CopyRegion(src, dst);
    return;
  }
  const f32 a = amount * settings.noiseModelA;
  const f32 b = amount * settings.noiseModelB;
  const f32 scale = static_cast<f32>(radius) / 3.0f;
  const noise_reduction_rows::NoiseModel model =
      noise_reduction_rows::MakeNoiseModel(a, b, settings.whiteBalance, scale);
  const bool regression = settings.noiseReductionTuning[4] > 0.0f;
  const f32 eps = std::exp2(settings.noiseReductionTuning[0]) * (static_cast<f32>(radius * radius) / 3.0f) * 0.01f;
  const i32 width = static_cast<i32>(w);

  u32 distances[kMaxRowPositions];
  for (i64 y = 0; y < h; ++y) {
    const u16* in = src.GetRoiRow<const u16>(y);
    u16* out = dst.GetRoiRow<u16>(y);
    noise_reduction_rows::simd::RowDistances(in, width, radius, model, distances);
    if (regression) {
      noise_reduction_rows::RegressionRow(in, width, radius, distances, eps, out);
    } else {
      noise_reduction_rows::simd::MeanRow(in, width, radius, distances, out);
    }
  }
}

void CImgOpNoiseReduction::EdgeAwareFilter2D(const CProcessingSettings& settings, const CImageBuffer& src,
                                             CImageBuffer& dst, CImageBuffer& tmp1, CImageBuffer& tmp2,
                                             CImageBuffer& tmp3, i32 radius, f32 amount) {
  if (radius <= 0 || !(amount > 0.0f)) {
    CopyRegion(src, dst);
    return;
  }
  const u32 w = static_cast<u32>(src.GetRoiColumnCount()), h = static_cast<u32>(src.GetRoiRowCount());
  const u32 r = static_cast<u32>(radius);
  // The transposed image with r columns of margin on each side, over the
  // memory of tmp2 and tmp3, packed rows; tmp2 or tmp3 too small to hold it
  // leaves the region unfiltered.
  CImageBuffer t2 = tmp2, t3 = tmp3;
  ViewCarver over2(tmp2.GetData(), tmp2.GetMemorySize()), over3(tmp3.GetData(), tmp3.GetMemorySize());
  if (!over2.Carve(t2, h + 2 * r, w + 2 * r, 0, Rgb16, 0) || !over3.Carve(t3, h + 2 * r, w + 2 * r, 0, Rgb16, 0)) {
    CopyRegion(src, dst);
    return;
  }
  t2.SetRoi(ImageRect{r, r, h, w});
  t3.SetRoi(ImageRect{r, r, h, w});

  // Rows, over r rows more above and below, so that the column pass finds
  // its margin filtered along rows as well.
  CImageBuffer t1 = tmp1.Grown(0, radius);
  FilterRowsThenTranspose(settings, src.Grown(0, radius), t1, t2.Grown(radius, 0), radius, amount);

  // Columns, as rows of the transposed image.
  FilterRowsThenTranspose(settings, t2, t3, dst, radius, amount);
}

void CImgOpNoiseReduction::ClampToNeighbourRange(const CImageBuffer& src, CImageBuffer& dst) {
  const i64 w = src.GetRoiColumnCount(), h = src.GetRoiRowCount();
  const i64 stride = src.GetStride() / 2;
  for (i64 y = 0; y < h; ++y) {
    noise_reduction_rows::ClampToNeighbourRangeRow(src.GetRoiRow<const u16>(y), stride, static_cast<i32>(w),
                                                   dst.GetRoiRow<u16>(y));
  }
}

void CImgOpNoiseReduction::RestoreLuminance(const CImageBuffer& reference, CImageBuffer& image, bool ratioMode) {
  const i64 w = image.GetRoiColumnCount(), h = image.GetRoiRowCount();
  for (i64 y = 0; y < h; ++y) {
    const u16* ref = reference.GetRoiRow<const u16>(y);
    u16* img = image.GetRoiRow<u16>(y);
    if (ratioMode) {
      noise_reduction_rows::simd::RestoreLuminanceRatioRow(ref, static_cast<i32>(w), img);
    } else {
      noise_reduction_rows::simd::RestoreLuminanceAddRow(ref, static_cast<i32>(w), img);
    }
  }
}

bool CImgOpNoiseReduction::Prepare(const CProcessingSettings& s) {
  const f32* t = s.noiseReductionTuning;
  radius_ = WorkingRadius(s);
  amount1_ = std::exp2(t[1]) * std::sqrt(1.0f / 3.0f) * s.scale;
  amount2_ = std::exp2(t[3]) * amount1_ * 0.5f;
  return true;
}

void CImgOpNoiseReduction::ProcessTile(const CImageBuffer& srcTile, CImageBuffer& dst, BandContext& ctx) {
  const CProcessingSettings& s = *ctx.settings;
  const f32* t = s.noiseReductionTuning;
  const i32 r = radius_;
  if (r == 0) {
    CopyRegion(srcTile, dst);
    return;
  }
  const u32 w = static_cast<u32>(dst.GetRoiColumnCount()), h = static_cast<u32>(dst.GetRoiRowCount());
  if (w == 0 || h == 0) return;

  if (!ctx.HasScratch(ScratchBytes(w, h, r), kOutOfMemory)) return;
  const u32 bw = (w + 2 * static_cast<u32>(r) + 1) / 2;
  const u32 bh = (h + 2 * static_cast<u32>(r) + 1) / 2;
  CImageBuffer buffer[6];
  ViewCarver carver(ctx.scratch, ctx.scratchSize);
  for (CImageBuffer& b : buffer) carver.Carve(b, bw, bh, 0, Rgb16, kRowAlignment);
  const auto shrinkAll = [&buffer](i32 by) {
    for (CImageBuffer& b : buffer) b.ShrinkRoi(by);
  };

  // Half size: buffer pixel (x, y) is centred on source pixel (2x - r, 2y - r)
  // of the tile. Rows and columns 1 .. size - 2 of the buffers are filled.
  CImageBuffer src = srcTile;
  src.ShrinkRoi(-r + 2);
  shrinkAll(1);
  const bool clampOutliers = t[4] > 0.0f;
  if (clampOutliers) {
    // The outlier clamp reads one pixel around the half-size image. Its
    // right column and bottom row count towards the tile's last upsampled
    // column and row when the tile's size is even: they are reduced from the
    // source as well (r pixels beyond the tile, inside the border). Every
    // other pixel around it only feeds pixels that the tile never uses and
    // repeats its neighbour.
    CImageBuffer wide = src;
    wide.SetRoiSize(src.GetRoiWidth() + (w % 2 == 0 ? 2 : 0), src.GetRoiHeight() + (h % 2 == 0 ? 2 : 0));
    Reduce2x_U16x3(wide, buffer[0]);
    RepeatEdgesOutward(buffer[0], ImageRect{1, 1, bw - (w % 2 == 0 ? 1 : 2), bh - (h % 2 == 0 ? 1 : 2)});
  } else {
    Reduce2x_U16x3(src, buffer[0]);
  }

  CImageBuffer* cur = &buffer[0];
  CImageBuffer* other = &buffer[1];
  if (clampOutliers) {
    ClampToNeighbourRange(buffer[0], buffer[1]);
    std::swap(cur, other);
  }

  src.ShrinkRoi(r - 4);  // the tile and 2 pixels around it
  const i32 m = (r - 4) / 2;
  shrinkAll(m);
  const i32 r1 = (2 * m) / 3;
  const i32 r2 = m - r1;

  const f32 amount1 = amount1_;
  const f32 amount2 = amount2_;

  {
    // The first pass also covers the margin that the second one reads.
    CImageBuffer result = buffer[5].Grown(r2), tmp1 = buffer[2].Grown(r2);
    CImageBuffer tmp2 = buffer[3].Grown(r2), tmp3 = buffer[4].Grown(r2);
    EdgeAwareFilter2D(s, cur->Grown(r2), result, tmp1, tmp2, tmp3, r1, amount1);
  }
  CImageBuffer* result = &buffer[5];
  if (r2 >= 1) {
    EdgeAwareFilter2D(s, buffer[5], *other, buffer[2], buffer[3], buffer[4], r2, amount2);
    result = other;
  }

  // trunc(t2) >= -10.
  const bool restore = t[2] > -11.0f;
  if (restore) RestoreLuminance(*cur, *result, true);

  src.ShrinkRoi(2);
  shrinkAll(1);
  // Two rows at a time, so that the restoration finds the upsampled rows
  // still in the cache. Each pair reads its half-size row and the one below,
  // as the whole region would.
  const ImageRect half = result->GetRoi();
  for (u32 y = 0; y < h; y += 2) {
    const u32 rows = std::min(2u, h - y);
    CImageBuffer from = *result, to = dst, reference = src;
    from.SetRoi(ImageRect{half.top + y / 2, half.left, half.width, 1});
    to.SetRoi(ImageRect{dst.GetRoiY() + y, dst.GetRoiX(), w, rows});
    reference.SetRoi(ImageRect{src.GetRoiY() + y, src.GetRoiX(), w, rows});
    Upsample2x_U16x3(from, to);
    if (restore) RestoreLuminance(reference, to, t[2] < 0.0f);
  }
}

}  // namespace Vm::IC

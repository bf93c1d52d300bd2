#include "engine/ops/BayerQuickDemosaic.h"

#include <algorithm>

#include "foundation/Filters.h"
#include "foundation/PixelCodes.h"
#include "foundation/ViewCarver.h"

namespace Vm::IC {

using std::ptrdiff_t;

namespace bayer_quick_demosaic_rows {
namespace {

u16 Gradient(u16 centre, int average, u32 k) {
  const u32 d = static_cast<u32>(centre > average ? centre - average : average - centre);
  return static_cast<u16>(std::min<u32>(k + d, 65535));
}

u16 ToSample(f32 x) { return static_cast<u16>(ClampToU16(x)); }

f32 Cube(u16 gradient) {
  const f32 g = static_cast<f32>(std::max<u16>(gradient, 1));
  return g * g * g;
}

// The green estimate at a red or blue site: the colour-to-luma ratios of the
// two directions, each weighted by the cube of the other direction's gradient.
f32 GreenEstimate(const QuickDemosaicRow& r, ptrdiff_t x) {
  const f32 h = Cube(r.gradH[x]);
  const f32 v = Cube(r.gradV[x]);
  const f32 num = static_cast<f32>(r.vs[x]) * h + static_cast<f32>(r.hs[x]) * v;
  const f32 den = static_cast<f32>(r.vl[x]) * h + static_cast<f32>(r.hl[x]) * v;
  return static_cast<f32>(r.luma[x]) * num / den;
}

// The opposite colour at a red or blue site, from its four diagonal neighbours.
f32 DiagonalEstimate(const QuickDemosaicRow& r, ptrdiff_t x) {
  const f32 num = static_cast<f32>(r.vs[x - 1] + r.vs[x + 1]);
  const f32 den = static_cast<f32>(r.vl[x - 1] + r.vl[x + 1]);
  return static_cast<f32>(r.luma[x]) * num / den;
}

f32 Ratio(const QuickDemosaicRow& r, const u16* samples, const u16* luma, ptrdiff_t x) {
  return static_cast<f32>(r.luma[x]) * static_cast<f32>(samples[x]) / static_cast<f32>(luma[x]);
}

}  // namespace

void LogCodeRow(const u16* src, u16* dst, ptrdiff_t n, u32 k) {
  for (ptrdiff_t i = 0; i < n; ++i) dst[i] = LogCode16(static_cast<u16>((src[i] + 2 * k) / 2));
}

void LinearRow(u16* row, ptrdiff_t n) {
  for (ptrdiff_t i = 0; i < n; ++i) row[i] = LinearFromLogCode16(row[i]);
}

void GradientRows(const u16* up, const u16* mid, const u16* down, u16* gradH, u16* gradV, ptrdiff_t n, u32 k) {
  for (ptrdiff_t i = 0; i < n; ++i) {
    gradH[i] = Gradient(mid[i], AverageU16(mid[i - 1], mid[i + 1]), k);
    gradV[i] = Gradient(mid[i], AverageU16(up[i], down[i]), k);
  }
}

void InterpolateRow(const QuickDemosaicRow& r, ptrdiff_t begin, ptrdiff_t end) {
  for (ptrdiff_t x = begin - 1; x <= end; ++x) {
    r.hs[x] = static_cast<u16>(AverageU16(r.s[x - 1], r.s[x + 1]));
    r.vs[x] = static_cast<u16>(AverageU16(r.sAbove[x], r.sBelow[x]));
    r.hl[x] = static_cast<u16>(AverageU16(r.luma[x - 1], r.luma[x + 1]));
    r.vl[x] = static_cast<u16>(AverageU16(r.lumaAbove[x], r.lumaBelow[x]));
  }
  const f32 wbR = r.wb[0], wbG = r.wb[1], wbB = r.wb[2];
  for (ptrdiff_t x = begin; x < end; x += 2) {
    u16* p = r.out + 3 * x;  // the pair's first pixel, then its second at p + 3
    const f32 s0 = static_cast<f32>(r.s[x]);
    const f32 s1 = static_cast<f32>(r.s[x + 1]);
    if (!r.odd) {
      // Red, then green with red to its sides and blue above and below.
      p[0] = ToSample(s0 * wbR);
      p[1] = ToSample(GreenEstimate(r, x) * wbG);
      p[2] = ToSample(DiagonalEstimate(r, x) * wbB);
      p[3] = ToSample(Ratio(r, r.hs, r.hl, x + 1) * wbR);
      p[4] = ToSample(s1 * wbG);
      p[5] = ToSample(Ratio(r, r.vs, r.vl, x + 1) * wbB);
    } else {
      // Green with red above and below and blue to its sides, then blue.
      p[0] = ToSample(Ratio(r, r.vs, r.vl, x) * wbR);
      p[1] = ToSample(s0 * wbG);
      p[2] = ToSample(Ratio(r, r.hs, r.hl, x) * wbB);
      p[3] = ToSample(DiagonalEstimate(r, x + 1) * wbR);
      p[4] = ToSample(GreenEstimate(r, x + 1) * wbG);
      p[5] = ToSample(s1 * wbB);
    }
  }
}

}  // namespace bayer_quick_demosaic_rows

namespace {

// The rows of a view's region: row y (negative above the region) at the
// region's left column, with the region origin taken once.
struct RegionRows {
  u8* origin;
  ptrdiff_t stride;
  explicit RegionRows(const CImageBuffer& b) : origin(b.GetRoiData()), stride(b.GetStride()) {}
  u16* operator()(ptrdiff_t y) const { return reinterpret_cast<u16*>(origin + y * stride); }
};

constexpr u32 kRowAlignment = 32;

u64 PlaneBytes(u32 width, u32 height) {
  constexpr u64 kGrowth = 2 * CImgOpBayerQuickDemosaic::kBorder;
  return CImageBuffer::RequiredBytes(u64{width} + kGrowth, u64{height} + kGrowth, Grey16, kRowAlignment);
}

}  // namespace

const QuickDemosaicRowSteps& QuickDemosaicScalarSteps() {
  namespace rows = bayer_quick_demosaic_rows;
  static constexpr QuickDemosaicRowSteps steps{rows::LogCodeRow, rows::LinearRow, rows::GradientRows,
                                               rows::InterpolateRow};
  return steps;
}

CImgOpBayerQuickDemosaic::CImgOpBayerQuickDemosaic() : steps_(&QuickDemosaicVectorSteps()) {}

CImgOpBayerQuickDemosaic::CImgOpBayerQuickDemosaic(const QuickDemosaicRowSteps& steps, i32 radius)
    : gradientRadius(radius), steps_(&steps) {}

CImgOpBayerQuickDemosaic::~CImgOpBayerQuickDemosaic() = default;

u64 CImgOpBayerQuickDemosaic::ScratchBytes(u32 width, u32 height) { return kPlanes * PlaneBytes(width, height); }

i32 CImgOpBayerQuickDemosaic::SmoothingRadius(i32 radius) {
  if (radius <= 0) return 0;
  return std::min({radius, kMaxGradientRadius, kGradientMargin});
}

void CImgOpBayerQuickDemosaic::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  const u32 w = src.GetRoiWidth();
  const u32 h = src.GetRoiHeight();
  if (w == 0 || h == 0) return;
  if (!ctx.HasScratch(ScratchBytes(w, h), kOutOfMemory)) return;
  const QuickDemosaicRowSteps& steps = *steps_;
  const u32 k = std::max<u32>(noiseFloor / 2u, 1u);
  const i32 b = static_cast<i32>(kBorder);

  // T0 .. T5 over the grown region (w + 12) x (h + 12), one after another.
  CImageBuffer t[kPlanes];
  ViewCarver carver(ctx.scratch, ctx.scratchSize);
  for (CImageBuffer& plane : t) carver.Carve(plane, w + 2 * kBorder, h + 2 * kBorder, 0, Grey16, kRowAlignment);
  const auto shrinkAll = [&t](i32 by) {
    for (CImageBuffer& plane : t) plane.ShrinkRoi(by);
  };

  // The tile to the right comes next in its band; its new source columns are
  // fetched while this tile is worked on, since the hardware does not follow
  // a hundred rows at once.
  const RegionRows srcRows(src);
  for (ptrdiff_t y = -b; y < static_cast<ptrdiff_t>(h) + b; ++y) {
    const u8* next = reinterpret_cast<const u8*>(srcRows(y) + w + b);
    for (ptrdiff_t byte = 0; byte < static_cast<ptrdiff_t>(w) * 2; byte += 64) __builtin_prefetch(next + byte);
  }

  // Log mosaic over the grown region.
  const ptrdiff_t grownWidth = w + 2 * kBorder;
  {
    const RegionRows t0(t[0]);
    for (ptrdiff_t y = 0; y < static_cast<ptrdiff_t>(h) + 2 * b; ++y)
      steps.logCode(srcRows(y - b) - b, t0(y), grownWidth, k);
  }
  shrinkAll(2);

  // Luma: the kernel {c, 256, 512 - 2c, 256, c} / 1024 cancels the mosaic's
  // colour modulation; along the rows over two more rows above and below,
  // then down the columns.
  const i32 c = static_cast<i32>(kernelSide * 1024.0f);
  const i32 kernel[5] = {c, 256, 512 - 2 * c, 256, c};
  t[0].ShrinkRoi(0, -2);
  t[1].ShrinkRoi(0, -2);
  Convolve2D(t[0], t[1], kernel, FilterSize{5, 1}, FilterAnchor{2, 0}, 1024);
  t[0].ShrinkRoi(0, 2);
  t[1].ShrinkRoi(0, 2);
  Convolve2D(t[1], t[3], kernel, FilterSize{1, 5}, FilterAnchor{0, 2}, 1024);
  {
    const RegionRows luma(t[3]);
    for (ptrdiff_t y = 0; y < t[3].GetRoiHeight(); ++y) steps.linear(luma(y), t[3].GetRoiWidth());
  }
  shrinkAll(2);

  // Luma gradients across and along the rows, 2 pixels around the tile.
  {
    const RegionRows luma(t[3]), gradH(t[4]), gradV(t[5]);
    for (ptrdiff_t y = 0; y < t[3].GetRoiHeight(); ++y) {
      steps.gradients(luma(y - 1), luma(y), luma(y + 1), gradH(y), gradV(y), t[3].GetRoiWidth(), k);
    }
  }
  shrinkAll(2);

  const CImageBuffer* gradH = &t[4];
  const CImageBuffer* gradV = &t[5];
  CImageBuffer* rowScratch = &t[1];
  if (const i32 r = SmoothingRadius(gradientRadius); r > 0) {
    BoxFilter(t[4], t[1], t[2], r, r);
    BoxFilter(t[5], t[4], t[2], r, r);
    gradH = &t[1];
    gradV = &t[4];
    rowScratch = &t[5];
  }

  // Four rows of neighbour averages for the columns -1 .. w at the top of the
  // row-scratch plane.
  const ptrdiff_t scratchPitch = rowScratch->GetStride() / sizeof(u16);
  QuickDemosaicRow row;
  row.hs = reinterpret_cast<u16*>(rowScratch->GetData()) + 1;
  row.vs = row.hs + scratchPitch;
  row.hl = row.vs + scratchPitch;
  row.vl = row.hl + scratchPitch;
  row.wb[0] = ctx.settings->whiteBalance[0];
  row.wb[1] = ctx.settings->whiteBalance[1];
  row.wb[2] = ctx.settings->whiteBalance[2];
  // Pixels come in pairs; an odd last column or row is left as it was.
  const ptrdiff_t pairEnd = w & ~1u;
  const RegionRows luma(t[3]), gradHRows(*gradH), gradVRows(*gradV), dstRows(dst);
  for (ptrdiff_t y = 0; y + 1 < h; y += 2) {
    for (ptrdiff_t yy = y; yy < y + 2; ++yy) {
      row.sAbove = srcRows(yy - 1);
      row.s = srcRows(yy);
      row.sBelow = srcRows(yy + 1);
      row.lumaAbove = luma(yy - 1);
      row.luma = luma(yy);
      row.lumaBelow = luma(yy + 1);
      row.gradH = gradHRows(yy);
      row.gradV = gradVRows(yy);
      row.out = dstRows(yy);
      row.odd = (yy & 1) != 0;
      steps.interpolate(row, 0, pairEnd);
    }
  }
}

}  // namespace Vm::IC

#pragma once
// Turns the RGGB mosaic (red at the tile's first pixel) into Rgb16 with the
// settings' white-balance gains: a luma estimate from a separable filter in
// log code, direction weights from smoothed luma gradients, and colour from
// the luma times local colour-to-luma ratios. 64 x 64 tiles, border 6; six
// planes of scratch per tile from the band.
#include <cstddef>

#include "engine/ImageOperation.h"

namespace Vm::IC {

// One row of the interpolation step; every pointer is at the row's column 0.
// The mosaic and luma rows (s, luma) are read at columns -2 .. width + 1, the
// rows above and below them at -1 .. width, the gradient maps at
// 0 .. width - 1. The four scratch rows take the neighbour averages of the
// columns -1 .. width.
struct QuickDemosaicRow {
  const u16* sAbove = nullptr;
  const u16* s = nullptr;
  const u16* sBelow = nullptr;
  const u16* lumaAbove = nullptr;
  const u16* luma = nullptr;  // linear
  const u16* lumaBelow = nullptr;
  const u16* gradH = nullptr;
  const u16* gradV = nullptr;
  u16* hs = nullptr;  // (s left + s right) / 2
  u16* vs = nullptr;  // (s above + s below) / 2
  u16* hl = nullptr;  // the same of the luma
  u16* vl = nullptr;
  u16* out = nullptr;  // Rgb16
  f32 wb[3] = {1.0f, 1.0f, 1.0f};
  bool odd = false;  // a G B row; otherwise R G
};

// The demosaic's row steps. The scalar set defines the arithmetic; the vector
// set (BayerQuickDemosaic_hwy.cpp, dispatched at run time) gives the same bits.
struct QuickDemosaicRowSteps {
  // dst[i] = LogCode16((src[i] + 2k) / 2).
  void (*logCode)(const u16* src, u16* dst, std::ptrdiff_t n, u32 k);
  // row[i] = LinearFromLogCode16(row[i]).
  void (*linear)(u16* row, std::ptrdiff_t n);
  // gradH[i] = min(k + |L[i] - (L[i - 1] + L[i + 1]) / 2|, 65535), gradV the
  // same with the rows above and below.
  void (*gradients)(const u16* up, const u16* mid, const u16* down, u16* gradH, u16* gradV, std::ptrdiff_t n, u32 k);
  // The pixel pairs from column begin to end (both even). The scalar step
  // first fills the scratch rows; the vector step keeps the averages in
  // registers and leaves the scratch rows alone.
  void (*interpolate)(const QuickDemosaicRow& row, std::ptrdiff_t begin, std::ptrdiff_t end);
};

const QuickDemosaicRowSteps& QuickDemosaicScalarSteps();
const QuickDemosaicRowSteps& QuickDemosaicVectorSteps();

// The steps of the two sets.
namespace bayer_quick_demosaic_rows {
void LogCodeRow(const u16* src, u16* dst, std::ptrdiff_t n, u32 k);
void LinearRow(u16* row, std::ptrdiff_t n);
void GradientRows(const u16* up, const u16* mid, const u16* down, u16* gradH, u16* gradV, std::ptrdiff_t n, u32 k);
void InterpolateRow(const QuickDemosaicRow& row, std::ptrdiff_t begin, std::ptrdiff_t end);
namespace simd {
void LogCodeRow(const u16* src, u16* dst, std::ptrdiff_t n, u32 k);
void LinearRow(u16* row, std::ptrdiff_t n);
void GradientRows(const u16* up, const u16* mid, const u16* down, u16* gradH, u16* gradV, std::ptrdiff_t n, u32 k);
void InterpolateRow(const QuickDemosaicRow& row, std::ptrdiff_t begin, std::ptrdiff_t end);
}  // namespace simd
}  // namespace bayer_quick_demosaic_rows

class CImgOpBayerQuickDemosaic : public CImageOperationBase {
 public:
  static constexpr const char* kOutOfMemory = "Quick mosaic: out of memory %zu > %zu \n";
  static constexpr u32 kBorder = 6;
  static constexpr u32 kPlanes = 6;
  static constexpr i32 kMaxGradientRadius = 14;
  // The gradient maps are computed this far around the tile (the border less
  // the reach of the luma filter and of the gradients), so their smoothing
  // may reach no further: a larger radius would read stale scratch and write
  // its work plane's rows past the planes beside it.
  static constexpr i32 kGradientMargin = 2;

  CImgOpBayerQuickDemosaic();
  // With the given row steps (the scalar set, to compare against) and
  // gradient radius.
  explicit CImgOpBayerQuickDemosaic(const QuickDemosaicRowSteps& steps, i32 gradientRadius = 2);
  ~CImgOpBayerQuickDemosaic() override;

  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "BayerQuickDemosaick"; }
  void GetBorder(u32& horizontal, u32& vertical) const override {
    horizontal = kBorder;
    vertical = kBorder;
  }
  PixelFormat GetOutputFormat() const override { return Rgb16; }

  // Scratch bytes a tile of width x height needs: six Grey16 planes of
  // (width + 12) x (height + 12) with rows padded to 32 bytes.
  static u64 ScratchBytes(u32 width, u32 height);

  // The box radius over the gradient maps: 0 for none, else the radius
  // limited to kMaxGradientRadius and to kGradientMargin.
  static i32 SmoothingRadius(i32 gradientRadius);

  // k = max(noiseFloor / 2, 1) lifts the samples before log coding and the
  // gradient estimates, so that dark noise weighs little.
  const u16 noiseFloor = 5;
  // Radius of the box filter over the gradient maps, 0 or less for none;
  // SmoothingRadius gives the radius used.
  const i32 gradientRadius = 2;
  // Outer tap of the luma kernel, in units of the kernel sum.
  const f32 kernelSide = -0.1f;

 private:
  const QuickDemosaicRowSteps* steps_;
};

}  // namespace Vm::IC

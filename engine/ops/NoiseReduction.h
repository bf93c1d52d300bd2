#pragma once
// Smooths the colour noise of the demosaiced Rgb16 image: each tile is halved,
// run through one or two edge-aware smoothing passes whose edges are measured
// against the sensor's noise model, brought back to full size and given back
// its own luminance detail. Reads the scale, white balance, noise model,
// radius and tuning values from the settings. Tiles of 1024 x 1024, border 32.
#include "engine/ImageOperation.h"
#include "engine/ProcessingSettings.h"
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CImgOpNoiseReduction final : public CImageOperationBase {
 public:
  static constexpr const char* kOutOfMemory = "Noise reduction: out of memory\n";
  static constexpr const char* kTooWide = "Vm::IC::CImgOpNoiseReduction::BilateralFilterHor: too wide input!\n";
  static constexpr const char* kTooLargeRadius =
      "Vm::IC::CImgOpNoiseReduction::BilateralFilterHor: too large radius!\n";
  static constexpr i32 kBorder = 32;
  // Entries of the row filter's distance array: a row and both margins.
  static constexpr i32 kMaxRowPositions = 4096;

  // The radius a tile works at: the settings' radius, limited by the border
  // scaled down for output scales below 1 and rounded down to even; 0 when
  // that is below 4 and the tile is copied.
  static i32 WorkingRadius(const CProcessingSettings& settings);
  // Scratch bytes a tile of width x height needs at a working radius: six
  // half-size Rgb16 buffers with 32-byte aligned rows.
  static u64 ScratchBytes(u32 width, u32 height, i32 radius);

  // The working radius and the two passes' amounts, once per run.
  bool Prepare(const CProcessingSettings& settings) override;
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "NoiseReduction"; }
  void GetBorder(u32& horizontal, u32& vertical) const override {
    horizontal = kBorder;
    vertical = kBorder;
  }
  ImageRect GetTileSize() const override { return ImageRect{0, 0, 1024, 1024}; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }

  // The steps of a tile. All work on Rgb16 regions of equal size and read
  // the noise model and tuning values from the settings passed in.

  // Edge-aware mean (or, with tuning value 4 above 0, linear regression) of
  // each row over the run of neighbours whose row distance from the pixel is
  // at most radius. Reads radius pixels left and right of the region. A
  // radius below 1 copies; so does a row with its margins longer than
  // kMaxRowPositions or a radius of 32 or more, with a message.
  static void BilateralFilterHor(const CProcessingSettings& settings, const CImageBuffer& src, CImageBuffer& dst,
                                 i32 radius, f32 amount);
  // distances[k], k = 0 .. width + 2 radius - 1: the distance along the row
  // of position k - radius from position -radius. Each step is 1 plus the
  // colour difference to the previous pixel in units of the noise expected at
  // the pixel's level (a + b level per channel, scaled by gains), times scale,
  // at most radius. row points at position 0; radius pixels before and after
  // the width are read.
  static void ComputeRowDistances(const u16* row, i32 width, i32 radius, f32 a, f32 b, const f32 gains[3],
                                  f32 scale, u32* distances);
  // The row filter along rows, then along columns by way of two transposes.
  // Reads radius pixels around src's region. tmp1 needs radius rows above and
  // below its region (of src's size); tmp2 and tmp3 are used as plain memory
  // for the transposed image with its margins, (width + 2 radius) x
  // (height + 2 radius) pixels, and must hold that many. A radius of 0 or
  // less, or an amount that is not above 0, copies.
  static void EdgeAwareFilter2D(const CProcessingSettings& settings, const CImageBuffer& src, CImageBuffer& dst,
                                CImageBuffer& tmp1, CImageBuffer& tmp2, CImageBuffer& tmp3, i32 radius,
                                f32 amount);
  // Each channel clamped into the range of the same channel over the eight
  // neighbours. Reads one pixel around the region.
  static void ClampToNeighbourRange(const CImageBuffer& src, CImageBuffer& dst);
  // Gives image the luminance of reference, pixel by pixel: as a ratio of
  // R + 2G + B limited to [0.5, 2], or by adding a quarter of the difference.
  static void RestoreLuminance(const CImageBuffer& reference, CImageBuffer& image, bool ratioMode);

 private:
  i32 radius_ = 0;
  f32 amount1_ = 0;
  f32 amount2_ = 0;
};

}  // namespace Vm::IC

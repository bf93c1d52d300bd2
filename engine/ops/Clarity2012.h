#pragma once
// Raises (positive amount) or lowers (negative amount) local contrast by pushing
// each pixel away from or toward a strongly blurred copy of the image, blurred
// at one eighth of the resolution from the image pyramid's top image. Reads the
// scale, active size, clarity amount and method and the pyramid's top image.
// Tiles of 10240 x 10240 pixels (a band is one tile), no border.
#include "engine/ImageOperation.h"
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CImgOpClarity2012 final : public CImageOperationBase {
 public:
  static constexpr const char* kOutOfMemory = "Clarity2012 : out of mem";
  static constexpr const char* kMissingPyramid = "CImgOpClarity2012::CalculateLowresImg: Missing pyramid buffer";
  static constexpr const char* kUnknownMethod = "Clarity2012: method not recognized.";

  // The blurred image of a tile at origin (top, left) with W x H pixels,
  // carved from the band's scratch: three low-resolution buffers and one
  // full-resolution one, all Rgb16 for method 1 and Grey16 otherwise.
  struct TileLayout {
    u32 oy = 0, ox = 0;        // origin modulo 8 (floor)
    u32 fullW = 0, fullH = 0;  // F: whole blocks of 8 covering the tile
    u32 lowW = 0, lowH = 0;    // L0..L2: F / 8 plus 1 + r8 on each side
    u64 lowBytes = 0, fullBytes = 0;
    u64 TotalBytes() const { return 3 * lowBytes + fullBytes; }
  };
  static TileLayout Layout(u32 width, u32 height, i32 top, i32 left, i32 r8, bool rgb);

  // Derives the method, blur radii, strength and low-resolution radius from
  // the settings and checks the pyramid's top image once per run. False when
  // the top image is not a readable Rgb16 view: no tile could be made.
  bool Prepare(const CProcessingSettings& settings) override;
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "Clarity2012"; }
  ImageRect GetTileSize() const override { return ImageRect{0, 0, 10240, 10240}; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }
  PyramidRole GetPyramidRole() const override { return PyramidRole::kReadsTopImage; }

  i32 method() const { return method_; }
  i32 radiusPositive() const { return radiusPositive_; }
  i32 radiusNegative() const { return radiusNegative_; }

  // Strength from the clarity amount: 0.012 per unit upwards, 0.003 per unit
  // downwards (0.006 for method 2), never below -1.
  static f32 Strength(f32 amount, i32 method);
  // Blur radius in low-resolution pixels for strength k; at most the
  // Gaussian blur's largest radius.
  i32 LowresRadius(f32 k) const;
  static f32 BlurSigma(i32 r8);

  // Fills low's region with 255 x the square root of (top image + 4), per
  // channel (rgb) or of the grey value; low's pixel (j, i) takes the top
  // image's pixel at (floor(top / 8) - margin + j, floor(left / 8) - margin
  // + i), clamped into the top image's region. False, with nothing written,
  // when the top image is not a readable Rgb16 view.
  static bool CalculateLowresImg(const CImageBuffer& topImage, CImageBuffer& low, const ImageRect& origin, i32 margin,
                                 bool rgb);
  static bool IsUsableTopImage(const CImageBuffer* topImage);

  // Bilinear enlargement by 8 of low's region into full's region (8 times its
  // size; Grey16, or Rgb16 when rgb). Full-resolution pixel X lies at
  // (X + 0.5) / 8 - 0.5 in low-resolution pixels; the pixels at the region's
  // edges are interpolated with the one pixel of margin around it, so that a
  // tile's blurred image continues its neighbour's.
  static void Upsample8x(const CImageBuffer& low, CImageBuffer& full, bool rgb);

  // The per-pixel formulas from src and the blurred image (grey, or per
  // channel for method 1) to dst; src, dst and blurred regions have the same
  // size.
  static void ClarityMethod0(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& blurred, f32 k, f32 c);
  static void ClarityMethod1(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& blurred, f32 k, f32 c);
  static void ClarityMethod2(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& blurred, f32 k);

 private:
  i32 method_ = 0;
  i32 radiusPositive_ = 8;  // blur radius bases in processing-frame pixels
  i32 radiusNegative_ = 8;
  f32 strength_ = 0;
  i32 lowresRadius_ = 1;
  // Tiles print the notices: the run stops before its tiles when Prepare
  // fails, and a method it does not know is told once per tile it copies.
  const CImageBuffer* topImage_ = nullptr;  // the usable top image, or null
};

}  // namespace Vm::IC

#pragma once
// Develops the calibrated Bayer frame straight into Rgb16 at scales of 0.5 and
// below: a block of Bayer samples per intermediate pixel with black level and
// white balance folded in, an area resample to the exact scale, clipped blocks
// marked in the mask, each decoded pair's greens kept in the aux image. Reads
// scale, white balance, black level, clip limit. Whole-width x 128-row tiles, no border.
#include "engine/ImageOperation.h"
#include "engine/ProcessingSettings.h"
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

// Block geometry of one output scale.
struct ProxyGeometry {
  f64 inverse = 0;    // 1 / scale
  i32 factor = 1;     // row-decimation factor d
  i32 block = 2;      // source pixels per intermediate pixel on each axis, T
  f64 reduction = 1;  // inverse / block: the area resample that is left
};
// False for a scale that the operation does not serve: not positive, above
// 0.5, or so small that the remaining reduction is beyond the area resampler.
bool ComputeProxyGeometry(f32 scale, ProxyGeometry& geometry);

class CImgOpCreateBaseProxy final : public CImageOperationBase {
 public:
  static constexpr const char* kOutOfMemory = "CImgOpCreateBaseProxy:: out of memory\n";
  // Mask byte of a block whose clip count exceeds the clip-warning limit.
  static constexpr u8 kClipped = 8;

  // d = trunc(1 / scale) in double precision; 1 below 4, else d (below 16) or
  // d rounded down to a multiple of 8, capped at 32, halved. A negative scale
  // gives 1 (its inverse is below 4); 0 and NaN give the largest factor.
  static i32 GetDecimationFactor(f32 scale);

  // The block geometry of the output scale, once per run.
  bool Prepare(const CProcessingSettings& settings) override;
  // src's whole buffer is the frame; its region is replaced by the context's
  // origin rectangle, whose size is the frame's.
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "CreateBaseProxy"; }
  ImageRect GetTileSize() const override { return ImageRect{0, 0, 0, 128}; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }
  PyramidRole GetPyramidRole() const override { return PyramidRole::kRendersSource; }

  // One tile: source is the frame with its region {0, 0, W, H}; dst's region
  // is the tile's place in output coordinates.
  void CreateProxy(const CImageBuffer& source, CImageBuffer& dst, BandContext& ctx) const;

 private:
  ProxyGeometry geometry_;
  bool served_ = false;  // the scale is one the operation serves
};

// The kernels fill every pixel of the intermediate image's region, rows
// outer. The source region {t, x0, W', H'} is the part of the frame from the
// block at (t, x0) on; it reaches the frame's right and bottom edges, and the
// rows above it and the columns left of it are readable. Every read stays in
// the frame: blocks past its last complete block repeat that block.
// The intermediate mask, when it has memory, gets 8 for a block whose clip
// count exceeds a clip-warning limit in [0, block area], else 0.
void ReduceBayer2x2(const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask, const CProcessingSettings& s);
void ReduceBayer3x3(const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask, const CProcessingSettings& s);
// Row-decimated frames, N = 2 to 8, 12 and 16: only the first row pair of
// every 2N rows holds data. When aux has memory, the greens of each decoded
// pair go to aux row a / 2N (from its region's top): row b's on even columns,
// row a's on odd ones, inside the aux region only.
template <int N>
void ReduceDecimatedBayer(const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask,
                          const CProcessingSettings& s, CImageBuffer& aux);

}  // namespace Vm::IC

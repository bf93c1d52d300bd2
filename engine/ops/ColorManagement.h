#pragma once
// Develops white-balanced linear camera RGB into the output Rgb16 image, one
// row at a time in single precision: exposure, gain and colour matrix, base
// tone curve, saturation, encoding curve, contrast, brightness, levels, user
// curves and colour balance. Reads those from the settings, with the linear
// flag and the histogram tap, the stage it counts into the conversion's
// histogram. Tiles of 512 x 8 pixels, no border.
#include "engine/ImageOperation.h"
#include "foundation/Types.h"

namespace Vm::IC {

namespace color_management_rows::simd {
// The encoding curve over count RGB triplets in place, in vector lanes
// (ColorManagementRows.h has the plain loop; both give the same bits).
void ApplyEncodingCurve(int count, f32* row);
}  // namespace color_management_rows::simd

// The one process-wide handle through which the operation calls the encoding
// curve. A plain function pointer: constant data, nothing to build or destroy.
using EncodingCurveFunction = void (*)(int count, f32* row);
inline constexpr EncodingCurveFunction kEncodingCurve = &color_management_rows::simd::ApplyEncodingCurve;

// Levels gamma of strength g (-1 to 1): blends x with a fourth-root lift
// (g > 0) or its inverse (g <= 0), weighted by 1 - (1 - |g|)^2. Both curves
// map 0 to 0 and 1 to 1 and continue below 0 along their slope at 0.
f32 LevelsGamma(f32 x, f32 g);

class CImgOpColorManagement final : public CImageOperationBase {
 public:
  static constexpr const char* kOutOfMemory = "Color management: out of memory\n";
  // A tile of width w needs this much scratch: a row of RGB floats and two
  // planes of floats, each over w rounded up to a multiple of four.
  static constexpr u64 kScratchBytesPerSlot = 20;
  static u64 ScratchBytes(u32 width) { return kScratchBytesPerSlot * ((u64{width} + 3) / 4 * 4); }

  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  void ProcessBand(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "ColorManagement"; }
  ImageRect GetTileSize() const override { return ImageRect{0, 0, 512, 8}; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }
};

}  // namespace Vm::IC

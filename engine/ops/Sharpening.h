#pragma once
// Sharpens the Rgb16 image by the detail of a 3 x 3 blur of its luma: added
// to the channels for a positive amount, applied as a ratio for a negative
// one. Reads the sharpening amount and the output scale from the settings.
// Tiles of 512 x 8. The blur reads one pixel around the tile, but the border
// declared to the chain is 2: the chain grows the rectangles of the
// operations before this one by it and lays out its buffers with it, so the
// second pixel is computed by them and never read here.
#include "engine/ImageOperation.h"
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CImgOpSharpening final : public CImageOperationBase {
 public:
  static constexpr const char* kOutOfMemory = "Sharpening: out of memory\n";

  // Scratch bytes a tile of width x height needs: the Grey16 luma of the
  // tile and one pixel around it, rows aligned to 32 bytes.
  static u64 ScratchBytes(u32 width, u32 height);

  // The amount (scale x sharpening) and whether it is too small to do
  // anything, once per run.
  bool Prepare(const CProcessingSettings& settings) override;
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "Sharpening"; }
  void GetBorder(u32& horizontal, u32& vertical) const override {
    horizontal = 2;
    vertical = 2;
  }
  ImageRect GetTileSize() const override { return ImageRect{0, 0, 512, 8}; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }

  // Rgb16 src to Grey16 dst over the region:
  // L = (((R + G) >> 1) + ((B + G) >> 1)) >> 1.
  static void MakeLuma(const CImageBuffer& src, CImageBuffer& dst);
  // dst = src sharpened by the detail of luma (its region of src's size, read
  // one pixel around it), with the amount's sign choosing the mode.
  static void ApplySharpening(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& luma, f32 amount);

 private:
  bool copies_ = true;
  f32 amount_ = 0;
};

}  // namespace Vm::IC

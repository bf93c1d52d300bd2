#pragma once
// Turns a Grey16 image into a map of local high-frequency strength: the
// horizontal gradient of a 3 x 3 mean at half level, weighted by the local
// level and divided by its local range, then blurred along the rows. Reads
// nothing from the settings. Tiles of 1024 x 1024 pixels; border 42 columns
// and 3 rows. Works in four 16-bit planes carved from the band's scratch.
#include "engine/ImageOperation.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CImgOpFindHighFreq final : public CImageOperationBase {
 public:
  static constexpr const char* kOutOfMemory = "CImgOpFindHighFreq: Out of memory \n";
  static constexpr u32 kBorderX = 42;
  static constexpr u32 kBorderY = 3;
  static constexpr u32 kWeightCount = 65536;

  // Builds the process-wide weight table on first construction.
  CImgOpFindHighFreq();

  // Wt[i] = trunc(max(1, 1 / ((i / 65536)^1.2 + 0.04))) in single precision,
  // kWeightCount entries from 25 down to 1; built once, read-only afterwards.
  static const u32* Weights();
  // Scratch bytes a tile of width x height needs: four planes of
  // (width + 84) x (height + 6) samples, rows padded to 32 bytes.
  static u64 ScratchBytes(u32 width, u32 height);

  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "FindHighFreq"; }
  void GetBorder(u32& horizontal, u32& vertical) const override {
    horizontal = kBorderX;
    vertical = kBorderY;
  }
  ImageRect GetTileSize() const override { return ImageRect{0, 0, 1024, 1024}; }
  PixelFormat GetOutputFormat() const override { return Grey16; }
};

}  // namespace Vm::IC

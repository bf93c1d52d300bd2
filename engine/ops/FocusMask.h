#pragma once
// Reduces the high-frequency map (Grey16) of a full-resolution pass to the
// output scale by area-weighted averaging, writes each value as Grey8 (values
// above 255 saturate rather than wrap, so that strong detail stays strong)
// and sets mask bit 16 where that byte reaches the settings' focus
// threshold. Reads the scale and the focus threshold. The whole band is one
// tile; no border. The rows of the horizontal pass live in the band's scratch.
// The output's region starts at its buffer's origin: output pixel (X, Y)
// covers the source from (X sx, Y sy) on, counted from the source region's
// origin; samples past the source's edges repeat the edge.
#include "engine/ImageOperation.h"
#include "foundation/Types.h"

namespace Vm::IC {

inline constexpr u8 kMaskInFocus = 16;

class CImgOpFocusMask final : public CImageOperationBase {
 public:
  static constexpr const char* kOutOfMemory = "CImgOpFocusMask: Out of memory \n";

  // Source samples per output sample: horizontally sx = 1 / scale, vertically
  // sy = sx / n, n the rows that one decimated source row stands for.
  struct Steps {
    i32 n = 0;
    f64 sx = 0;
    f32 sy = 0;
  };
  // Scales whose inverse is not in [1, 65536] have no steps (n = 0).
  static Steps GetSteps(f32 scale);

  // Scratch bytes for a tile of dst's region: one row of width u16 values per
  // source row the vertical pass reads; 0 when the scale has no steps.
  static u64 ScratchBytes(f32 scale, const ImageRect& dstRegion);

  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "FocusMask"; }
  ImageRect GetTileSize() const override { return ImageRect{0, 0, 0, 0}; }
  PixelFormat GetOutputFormat() const override { return Grey8; }
};

}  // namespace Vm::IC

#pragma once
// Local tone mapping: brightens shadows and compresses highlights by gains
// read from a smooth, edge-preserving base of the logarithmic luminance that
// the image pyramid's grey levels carry, corrected by each pixel's own detail
// so that local contrast survives. Reads scale, monochrome, shadowRecovery,
// highlightRecovery, exposure, gain, brightness, baseCurve and the pyramid's
// three grey levels. Tiles of 256 x 256 pixels, no border.
#include <vector>

#include "engine/ImageOperation.h"
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

namespace local_tone_mapping_rows {

// One row of the gain application: each pixel's three samples times
// (ts D + (1 - ts)) / (th / C + (1 - th)), truncated into [0, 65535] (not a
// number gives 0). The vector twin gives the same bits.
void ApplyGainMapsRow(const u16* src, u16* dst, const f32* shadow, const f32* highlight, int width, f32 ts,
                      f32 th);
namespace simd {
void ApplyGainMapsRow(const u16* src, u16* dst, const f32* shadow, const f32* highlight, int width, f32 ts,
                      f32 th);
}

// Row steps of the tiles, each with a vector twin that gives the same bits.
// A run of 8-bit log codes as 16-bit luminance samples: out[i] = in[i] x 256.
void LumaRun(const u8* in, u16* out, i64 count);
// b[i] = |a[i] - b[i]|.
void AbsDiffRow(const u16* a, u16* b, i64 count);
// The guided-filter coefficients of count pixels: deviation becomes a and
// meanOfSquares b (see CImgOpLocalToneMappingV8::GuidedCoefficient).
void GuidedCoefficientsRow(const u16* mean, u16* deviation, u16* meanOfSquares, i64 count, u32 e);
// image[i] = min(((a[i] x image[i]) >> 16) + b[i], 65535).
void GuidedApplyRow(const u16* a, const u16* b, u16* image, i64 count);
namespace simd {
void LumaRun(const u8* in, u16* out, i64 count);
void AbsDiffRow(const u16* a, u16* b, i64 count);
void GuidedCoefficientsRow(const u16* mean, u16* deviation, u16* meanOfSquares, i64 count, u32 e);
void GuidedApplyRow(const u16* a, const u16* b, u16* image, i64 count);
}  // namespace simd

}  // namespace local_tone_mapping_rows

class CImgOpLocalToneMappingV8 final : public CImageOperationBase {
 public:
  static constexpr const char* kOutOfMemory = "LocaltoneMappingV8 : out of mem";
  // Printed by Prepare when a grey level the tiles need is not there: the
  // run stops, and tiles made without it are copied through unchanged.
  static constexpr const char* kMissingLevels = "LocaltoneMappingV8 : no pyramid grey levels, image left as it is\n";

  static constexpr u32 kTableSize = 257;
  static constexpr u32 kKernelTaps = 5;
  static constexpr u32 kTileSize = 256;

  // Buffer sizes of one tile: Grey16 bw x bh (K, B, A, E), GreyFloat fw x fh
  // (J, I, C, D), Grey16 hw x hh (H, G, F).
  struct TileSizes {
    u64 bw = 0, bh = 0, fw = 0, fh = 0, hw = 0, hh = 0;
  };
  // The eleven views of a tile, attached one after another with rows aligned
  // to 32 bytes.
  struct TileScratch {
    CImageBuffer K, B, A, E;  // box-filter scratch, half-resolution luminance, base, eighth-resolution luminance
    CImageBuffer J, I, C, D;  // two upsampling scratch maps, highlight map, shadow map
    CImageBuffer H, G, F;     // guided-filter scratch
  };

  // For a tile of width x height whose first pixel lies at (top, left) of
  // the processing frame.
  static TileSizes SizesFor(u32 width, u32 height, u32 top, u32 left, u32 radius);
  static u64 ScratchBytes(const TileSizes& sizes);
  // Scratch of the largest tile at any origin, for callers that size bands.
  static u64 MaxScratchBytes(u32 radius);
  // Attaches the views in memory; false (nothing attached) when they need
  // more than size bytes or a view would be too large.
  static bool AttachScratch(const TileSizes& sizes, u8* memory, u64 size, TileScratch& out);

  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override;
  const char* GetName() const override { return "LocalToneMappingV8"; }
  ImageRect GetTileSize() const override { return ImageRect{0, 0, kTileSize, kTileSize}; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }
  PyramidRole GetPyramidRole() const override { return PyramidRole::kReadsGreyLevels; }
  // The per-image values below; false, with kMissingLevels printed, when the
  // grey levels the tiles need are not there.
  bool Prepare(const CProcessingSettings& settings) override;

  // One tile over views the caller attached with SizesFor's sizes (the
  // regions are set here). The grey levels the tile needs must be usable.
  void RunTile(const CImageBuffer& src, CImageBuffer& dst, const BandContext& ctx, TileScratch& s) const;

  // True when the tiles can read pyramid level 0 and, for radii of 16 and
  // more, level 2.
  bool LevelsAvailable(const CProcessingSettings& settings) const;

  // A luminance map from a pyramid level into dst's region (level bytes x
  // 256); factor 2 reads level 0, 4 level 1, 8 and above level 2. Positions
  // are clamped into the level, so any level size is read inside. False,
  // with nothing written, when the level is missing or unusable.
  static bool ConstructLumaMap_PyramidInput(CImageBuffer& dst, const BandContext& ctx, const ImageRect& origin,
                                            i32 offsetX, i32 offsetY, i32 factor);
  // One guided-filter pass on image in place, guided by guide (the same size
  // or a quarter of it in each direction) with scratch H, G, F and K.
  static void GuidedPass(const CImageBuffer& guide, CImageBuffer& image, CImageBuffer& H, CImageBuffer& G,
                         CImageBuffer& F, CImageBuffer& K, i32 radius, u32 epsilon);
  // deviation becomes the coefficient a and meanOfSquares the offset b.
  static void GuidedCoefficients(const CImageBuffer& mean, CImageBuffer& deviation, CImageBuffer& meanOfSquares,
                                 u32 e);
  struct Coefficients {
    u32 a = 0, b = 0;
  };
  // The coefficients of one pixel from its 16-bit mean, mean absolute
  // deviation and mean of squares (over 65536).
  static Coefficients GuidedCoefficient(u32 mean, u32 deviation, u32 meanOfSquares, u32 e);
  // b = |a - b| per sample of b's region.
  static void AbsDiffU16(const CImageBuffer& a, CImageBuffer& b);
  // Box mean of the given radius (tmp takes dst's region), or a copy for a
  // radius of 0 and below.
  static void BoxOrCopy(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp, i32 radius);
  void BuildGainMaps(const CImageBuffer& luma, const CImageBuffer& base, CImageBuffer& shadowMap,
                     CImageBuffer& highlightMap) const;
  // The map, at half resolution in its region, doubled in place.
  void UpsampleMap2x(CImageBuffer& map, CImageBuffer& J, CImageBuffer& I) const;
  void ApplyGainMaps(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& shadowMap,
                     const CImageBuffer& highlightMap) const;

  // Per-image values of the last Prepare.
  f32 GetShadowAmount() const { return shadowAmount_; }
  f32 GetHighlightAmount() const { return highlightAmount_; }
  u16 GetRadius() const { return radius_; }
  f32 GetMidCode() const { return midCode_; }
  i32 GetMidCodeSample() const { return midSample_; }
  const std::vector<f32>& GetShadowGain() const { return shadowGain_; }
  const std::vector<f32>& GetShadowSlope() const { return shadowSlope_; }
  const std::vector<f32>& GetHighlightGain() const { return highlightGain_; }
  const std::vector<f32>& GetHighlightSlope() const { return highlightSlope_; }
  const f32* GetKernelH() const { return kernelH_; }
  const f32* GetKernelV() const { return kernelV_; }

 private:
  f32 shadowAmount_ = 0;
  f32 highlightAmount_ = 0;
  u16 radius_ = 0;
  u32 epsilon_[3] = {3686, 1843, 1843};
  f32 midCode_ = 0;
  // trunc(midCode x 65535), limited to where it still moves the curve index.
  i32 midSample_ = 0;
  std::vector<f32> shadowGain_, shadowSlope_, highlightGain_, highlightSlope_;
  f32 kernelH_[kKernelTaps] = {};
  f32 kernelV_[kKernelTaps] = {};
  bool levelsAvailable_ = false;
};

}  // namespace Vm::IC

/*
 * Changes local contrast by comparing each pixel with a blurred copy made from the pyramid's top
 * image. Prepare must run first: it turns the settings into the strength, radius and top-image
 * pointer that ProcessTile then only reads. For a tile, Layout sizes the scratch,
 * CalculateLowresImg fills a small square-root-coded image, a Gaussian blurs it, Upsample8x
 * enlarges it, and one of three row kernels combines it with the source. The small image is
 * anchored to multiples of 8 in the frame rather than to the tile's corner, so neighbouring tiles
 * sample the same grid.
 */
#include "engine/ops/Clarity2012.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/ops/ClarityRows.h"
#include "foundation/Filters.h"
#include "foundation/ViewCarver.h"

namespace Vm::IC {
namespace {

// Layout's byte counts and ProcessTile's carving both use this value; they must agree or the
// carved views would not match the scratch size that was checked.
constexpr u32 kRowAlignment = 32;

// Floor division and modulo by 8, right for negative origins too (a frame
// grown by a later operation's border starts above and left of the pyramid).
i64 FloorDiv8(i64 v) { return v >= 0 ? v / 8 : -((-v + 7) / 8); }
// The result stays in 0..7 for negative origins: for v = -3 the floor quotient is -1, so the
// remainder is -3 + 8 = 5.
u32 FloorMod8(i64 v) { return static_cast<u32>(v - 8 * FloorDiv8(v)); }

// max(trunc(v), 8), saturating: no value (not a number included) can make
// the conversion overflow.
i32 RadiusFrom(f32 v) {
  // The negated test also catches NaN, which v < 8.0f would let through to the cast.
  if (!(v >= 8.0f)) return 8;
  if (v >= 2147483648.0f) return std::numeric_limits<i32>::max();
  return static_cast<i32>(v);
}

// A row kernel over the rows of dst's region, with the same rows of src and
// of the blurred image.
template <typename RowKernel>
void EachRow(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& blurred, RowKernel kernel) {
  // The destination region sets the size. Rows are counted from each image's own region, so the
  // three regions must already be aligned with one another.
  const int width = static_cast<int>(dst.GetRoiWidth());
  for (i64 y = 0; y < dst.GetRoiHeight(); ++y) {
    kernel(src.GetRoiRow<const u16>(y), blurred.GetRoiRow<const u16>(y), dst.GetRoiRow<u16>(y), width);
  }
}

// 255 x the square root of (level + 4): the low-resolution code.
u16 SqrtCode(f32 level) { return clarity_rows::ClarityClampU16(std::sqrt(level + 4.0f) * 255.0f); }

}  // namespace

// Rounds the tile out to whole blocks of 8 counted from the frame's grid. With width 100 and left
// 5, the offset is 5 and the full width (100 + 7 + 5) / 8 * 8 = 112, or 14 blocks; a radius of 6
// then makes the low width 14 + 2 + 12 = 28.
CImgOpClarity2012::TileLayout CImgOpClarity2012::Layout(u32 width, u32 height, i32 top, i32 left, i32 r8, bool rgb) {
  TileLayout l;
  l.oy = FloorMod8(top);
  l.ox = FloorMod8(left);
  // The sums are done in 64 bits so that a width near the 32-bit limit cannot wrap before the
  // division.
  const u64 fullW = (u64{width} + 7 + l.ox) / 8 * 8;
  const u64 fullH = (u64{height} + 7 + l.oy) / 8 * 8;
  const u64 margin = 2 + 2 * static_cast<u64>(std::max(r8, 0));
  l.fullW = static_cast<u32>(fullW);
  l.fullH = static_cast<u32>(fullH);
  l.lowW = static_cast<u32>(fullW / 8 + margin);
  l.lowH = static_cast<u32>(fullH / 8 + margin);
  const u32 format = rgb ? Rgb16 : Grey16;
  l.lowBytes = CImageBuffer::RequiredBytes(l.lowW, l.lowH, format, kRowAlignment);
  l.fullBytes = CImageBuffer::RequiredBytes(fullW, fullH, format, kRowAlignment);
  return l;
}

// Missing sizes fall back to 6000 x 4000. At scale 1 these give a positive radius of 4000 / 8 =
// 500 and a negative one of 50, which LowresRadius turns into 62 and 6.
bool CImgOpClarity2012::Prepare(const CProcessingSettings& settings) {
  const f32 s = settings.scale < 0.001f ? 1.0f : std::min(settings.scale, 1.0f);
  const f32 w = settings.activeWidth > 0.0f ? settings.activeWidth : 6000.0f;
  const f32 h = settings.activeHeight > 0.0f ? settings.activeHeight : 4000.0f;
  method_ = settings.clarityMethod;
  radiusPositive_ = RadiusFrom(std::min(h, w) * 0.125f * s);
  radiusNegative_ = RadiusFrom(s * 100.0f * w / 11976.0f);
  // Order matters here: Strength needs method_, and LowresRadius needs both radii and picks one by
  // the sign of the strength.
  strength_ = Strength(settings.clarity, method_);
  lowresRadius_ = LowresRadius(strength_);
  // The pointer is borrowed from the settings, so the top image must stay alive until the last
  // tile is done.
  topImage_ = IsUsableTopImage(settings.pyramid[0]) ? settings.pyramid[0] : nullptr;
  return topImage_ != nullptr;
}

// The first product serves negative amounts only through its sign. An amount of -50 gives -0.6, is
// replaced by -0.15, and is doubled to -0.3 for method 2; +50 stays at 0.6. There is no upper
// limit.
f32 CImgOpClarity2012::Strength(f32 amount, i32 method) {
  f32 k = amount * 0.012f;
  if (k < 0.0f) k = amount * 0.003f;
  if (method == 2 && k < 0.0f) k = k * 2.0f;
  return std::max(k, -1.0f);
}

i32 CImgOpClarity2012::LowresRadius(f32 k) const {
  const i32 r = std::max((k >= 0.0f ? radiusPositive_ : radiusNegative_) / 8, 1);
  // A larger radius would turn the blur into a copy; frames whose smaller
  // side exceeds 16383 pixels keep the largest blur there is.
  return std::min(r, kMaxGaussianRadius);
}

// The two smallest radii have their own values; from 3 upwards sigma grows in proportion, so
// radius 6 gives 3.6.
f32 CImgOpClarity2012::BlurSigma(i32 r8) {
  if (r8 == 1) return 0.85f;
  if (r8 == 2) return 1.0f;
  return 0.6f * static_cast<f32>(r8);
}

bool CImgOpClarity2012::IsUsableTopImage(const CImageBuffer* t) { return t != nullptr && t->HasReadableRegion(Rgb16); }

bool CImgOpClarity2012::CalculateLowresImg(const CImageBuffer& topImage, CImageBuffer& low, const ImageRect& origin,
                                           i32 margin, bool rgb) {
  if (!IsUsableTopImage(&topImage)) return false;
  const i64 topW = topImage.GetRoiWidth();
  const i64 topH = topImage.GetRoiHeight();
  // The rectangle's fields carry signed origins as unsigned values. Casting back restores a top of
  // -3, whose block is then -1 rather than a huge row number.
  const i64 y0 = FloorDiv8(static_cast<i32>(origin.top)) - margin;
  const i64 x0 = FloorDiv8(static_cast<i32>(origin.left)) - margin;
  const i64 w = low.GetRoiWidth();
  const i64 h = low.GetRoiHeight();
  for (i64 j = 0; j < h; ++j) {
    // Clamping repeats the top image's edge pixels wherever the margin or a grown frame reaches
    // outside it.
    const u16* in = topImage.GetRoiRow<const u16>(std::clamp<i64>(y0 + j, 0, topH - 1));
    u16* out = low.GetRoiRow<u16>(j);
    for (i64 i = 0; i < w; ++i) {
      const u16* p = in + 3 * std::clamp<i64>(x0 + i, 0, topW - 1);
      if (rgb) {
        for (int c = 0; c < 3; ++c) out[3 * i + c] = SqrtCode(static_cast<f32>(p[c]));
      } else {
        const f32 r = p[0], g = p[1], b = p[2];
        // The weights add up to 1, so grey keeps the range of a channel. Level 0 is coded as 510
        // and level 65535 as about 65281, which still fits 16 bits.
        out[i] = SqrtCode(0.587f * g + 0.299f * r + 0.114f * b);
      }
    }
  }
  return true;
}

// Each output row blends two low rows. Row 0 lies at -0.4375 and blends rows -1 and 0; row 4 lies
// at 0.0625 and blends rows 0 and 1. The first and last blocks therefore read one row outside
// low's region, which must hold valid pixels.
void CImgOpClarity2012::Upsample8x(const CImageBuffer& low, CImageBuffer& full, bool rgb) {
  const int channels = rgb ? 3 : 1;
  const i64 lowW = low.GetRoiWidth();
  const i64 rows = std::min<i64>(8 * i64{low.GetRoiHeight()}, full.GetRoiHeight());
  // Counted in low-resolution pixels. Full's width should be a multiple of 8, as Layout makes it,
  // because the division drops a partial block.
  const int count = static_cast<int>(std::min<i64>(lowW, full.GetRoiWidth() / 8));
  for (i64 y = 0; y < rows; ++y) {
    const i64 q = y / 8;
    const int r = static_cast<int>(y % 8);
    const bool upper = r < 4;  // between low-resolution rows q - 1 and q
    const u16* a = low.GetRoiRow<const u16>(upper ? q - 1 : q);
    const u16* b = low.GetRoiRow<const u16>(upper ? q : q + 1);
    const u32 wa = upper ? clarity_rows::kUpWeightPrev[r] : clarity_rows::kUpWeightCur[r];
    const u32 wb = upper ? clarity_rows::kUpWeightCur[r] : clarity_rows::kUpWeightNext[r];
    clarity_rows::simd::UpsampleRow8x(a, b, wa, wb, count, channels, full.GetRoiRow<u16>(y));
  }
}

void CImgOpClarity2012::ClarityMethod0(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& blurred, f32 k,
                                       f32 c) {
  EachRow(src, dst, blurred, [k, c](const u16* s, const u16* b, u16* d, int width) {
    clarity_rows::simd::ClarityRowMethod0(s, b, d, width, k, c);
  });
}

void CImgOpClarity2012::ClarityMethod1(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& blurred, f32 k,
                                       f32 c) {
  EachRow(src, dst, blurred, [k, c](const u16* s, const u16* b, u16* d, int width) {
    clarity_rows::simd::ClarityRowMethod1(s, b, d, width, k, c);
  });
}

void CImgOpClarity2012::ClarityMethod2(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& blurred, f32 k) {
  EachRow(src, dst, blurred, [k](const u16* s, const u16* b, u16* d, int width) {
    clarity_rows::simd::ClarityRowMethod2(s, b, d, width, k);
  });
}

void CImgOpClarity2012::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  const ImageRect region = dst.GetRoi();
  if (region.width == 0 || region.height == 0) return;
  const f32 k = strength_;
  const i32 r8 = lowresRadius_;
  const bool rgb = method_ == 1;
  // Kept signed because a grown frame can start above or left of the pyramid; without an origin
  // the tile is taken to start at 0.
  const i32 top = ctx.origin ? static_cast<i32>(ctx.origin->top) : 0;
  const i32 left = ctx.origin ? static_cast<i32>(ctx.origin->left) : 0;

  const TileLayout layout = Layout(region.width, region.height, top, left, r8, rgb);
  if (!ctx.HasScratch(layout.TotalBytes(), kOutOfMemory)) return;
  const u32 format = rgb ? Rgb16 : Grey16;
  ViewCarver carver(ctx.scratch, ctx.scratchSize);
  CImageBuffer low[3];
  // These sizes, the format and the alignment must stay the same as in Layout, whose total was
  // checked against the scratch.
  for (CImageBuffer& l : low) carver.Carve(l, layout.lowW, layout.lowH, 0, format, kRowAlignment);
  CImageBuffer full;
  carver.Carve(full, layout.fullW, layout.fullH, 0, format, kRowAlignment);

  if (topImage_ == nullptr) {
    std::fputs(kMissingPyramid, stdout);
    ctx.failed = 1;
    return;
  }
  if (method_ < 0 || method_ > 2) {
    // The blurred image would go unused: copy straight away.
    const size_t rowBytes = size_t{region.width} * 6;
    for (i64 y = 0; y < region.height; ++y) std::memcpy(dst.GetRoiRow<u8>(y), src.GetRoiRow<const u8>(y), rowBytes);
    std::fputs(kUnknownMethod, stdout);
    return;
  }

  // L0 keeps r8 + 1 pixels of margin: r8 for the blur's reach and one for
  // the enlargement at the region's edges.
  CalculateLowresImg(*topImage_, low[0], ImageRect{static_cast<u32>(top), static_cast<u32>(left), 0, 0}, r8 + 1, rgb);
  // Shrinking hides the outer pixels from the region but leaves them in memory for the blur to
  // read. With 14 blocks and radius 6 the width goes from 28 to 16, so one blurred pixel remains
  // on each side.
  for (CImageBuffer& l : low) l.ShrinkRoi(r8);
  if (rgb) {
    GaussianBlur_U16x3(low[0], low[1], low[2], r8, r8, BlurSigma(r8));
  } else {
    GaussianBlur_U16(low[0], low[1], low[2], r8, r8, BlurSigma(r8));
  }
  // Takes the region down to the 14 blocks themselves; the ring just left out is what Upsample8x
  // reads at the edges.
  for (CImageBuffer& l : low) l.ShrinkRoi(1);
  Upsample8x(low[1], full, rgb);
  // F's pixel for tile pixel (y, x) lies over the same processing-frame position.
  full.SetRoi(ImageRect{layout.oy, layout.ox, region.width, region.height});

  // Other method numbers have already returned above, so the default case is method 2.
  switch (method_) {
    case 0:
      ClarityMethod0(src, dst, full, k, 0.25f);
      break;
    case 1:
      ClarityMethod1(src, dst, full, k, 4.0f);
      break;
    default:
      ClarityMethod2(src, dst, full, k);
      break;
  }
}

}  // namespace Vm::IC

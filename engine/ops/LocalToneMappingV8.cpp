#include "engine/ops/LocalToneMappingV8.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "foundation/Filters.h"
#include "foundation/Resize.h"
#include "foundation/Spline.h"
#include "foundation/ViewCarver.h"

namespace Vm::IC {
namespace {

constexpr u32 kRowAlignment = 32;

u64 RoundUp(u64 v, u64 m) { return (v + m - 1) / m * m; }

u64 ViewBytes(u64 width, u64 height, u32 format) {
  return CImageBuffer::RequiredBytes(width, height, format, kRowAlignment);
}

// The shadow and highlight curves: a soft knee in w = 2u that turns into a
// straight line for u >= 0, scaled by k, then a polynomial squashed into
// [0, top).
f32 ToneCurve(f32 u, f32 k, f32 top) {
  const f32 w = 2.0f * u;
  const f32 aw = std::fabs(w);
  f32 g = (aw + 1.0f) * w / (w * w + aw + 1.0f) * 0.5f + 0.5f;
  if (u >= 0.0f) g = (w - g) + 1.0f;
  g = g * k;
  const f32 x = (g * g * g * g + g) * (g + 1.0f + g * g);
  return x / (x + 1.0f) * top;
}

// The tops of the shadow and the highlight curve, and their scales k, each
// 1 / (2 x top) in single precision (0.23809525 and 0.16666667): as u grows
// the knee g approaches w = 2u, so k g approaches u / top.
constexpr f32 kShadowTop = 2.1f;
constexpr f32 kHighlightTop = 3.0f;
constexpr f32 kShadowScale = 1.0f / (2.0f * kShadowTop);
constexpr f32 kHighlightScale = 1.0f / (2.0f * kHighlightTop);
static_assert(kShadowScale == 0.23809525f && kHighlightScale == 0.16666667f);
// One step of the tables is 256 luminance codes: 1/16 of a doubling of the
// light, at 4096 codes a doubling.
constexpr f32 kStepDoublings = 0.0625f;
// The slope tables hold a curve's change over one step times 5 / 4096
// (0.0012207031, exact): a pixel's detail, in codes, moves the gain at 5/16
// of the rate at which the same change of the base moves it (5/16 / 256).
constexpr f32 kSlopePerCode = 5.0f / 4096.0f;
static_assert(kSlopePerCode == 0.0012207031f);

// A level the tiles can read: 8-bit samples and a non-empty region that
// lies inside the view.
bool UsableLevel(const CImageBuffer* level) { return level != nullptr && level->HasReadableRegion(Grey8); }

// The tile's first pixel in the processing frame.
ImageRect TileOrigin(const BandContext& ctx) {
  return ctx.origin != nullptr ? ImageRect{ctx.origin->top, ctx.origin->left, 0, 0} : ImageRect{};
}

}  // namespace

// ---------------------------------------------------------------------------
// Per-image values

bool CImgOpLocalToneMappingV8::Prepare(const CProcessingSettings& settings) {
  static constexpr f32 kSharp[kKernelTaps] = {0.1f, 0.5f, 0.8f, 0.5f, 0.1f};
  static constexpr f32 kShifted[kKernelTaps] = {0.0f, 0.25f, 0.75f, 0.75f, 0.25f};
  const f32* kernel = settings.scale > 0.5f && settings.monochrome == 0 ? kSharp : kShifted;
  std::copy(kernel, kernel + kKernelTaps, kernelH_);
  std::copy(kernel, kernel + kKernelTaps, kernelV_);

  shadowAmount_ = settings.shadowRecovery;
  highlightAmount_ = settings.highlightRecovery * 0.6f;

  // Mid grey on the 0..1 logarithmic scale: the input that the base curve
  // turns into 0.25, through exposure, gain and brightness.
  const f32 g = std::exp2(static_cast<f32>(settings.exposure) / 50.0f) * settings.gain;
  f32 v = 0.25f;
  try {
    CSpline spline(settings.baseCurve);
    if (!spline.IsEmpty()) v = static_cast<f32>(spline.EvaluateInverse(0.25));
  } catch (const char*) {
    // Points the spline refuses make no curve, as for the curve tables.
  }
  midCode_ = std::log2(std::exp2(static_cast<f32>(settings.brightness) / -50.0f) * (v / g) * 65535.0f) /
             std::log2(65535.0f);
  // A base curve that is not monotonic has no inverse (v = 0) and gives an
  // infinite code. A code beyond these limits already puts every base at one
  // end of the curves, so limiting it changes no index and keeps the
  // conversion defined (not a number counts as 0).
  const f32 mid = midCode_ * 65535.0f;
  midSample_ = std::isnan(mid) ? 0 : static_cast<i32>(std::clamp(mid, -131072.0f, 196608.0f));

  // Scales below 0.001 (and not a number) count as 1.
  const f32 s = !(settings.scale >= 0.001f) ? 1.0f : std::min(settings.scale, 1.0f);
  radius_ = static_cast<u16>((static_cast<i32>(s * 192.0f) + 1) & 0xFFFE);

  shadowGain_.assign(kTableSize, 0.0f);
  shadowSlope_.assign(kTableSize, 0.0f);
  highlightGain_.assign(kTableSize, 0.0f);
  highlightSlope_.assign(kTableSize, 0.0f);
  for (u32 i = 0; i < kTableSize; ++i) {
    const f32 fi = static_cast<f32>(static_cast<i32>(i));
    const f32 x1 = ToneCurve((128.0f - fi) * kStepDoublings * 0.9f, kShadowScale, kShadowTop);
    const f32 x2 = ToneCurve((fi - 128.0f) * kStepDoublings * 0.9f, kHighlightScale, kHighlightTop);
    shadowGain_[i] = std::exp2(x1);
    highlightGain_[i] = std::exp2(-x2);
    shadowSlope_[i] = x1 * kSlopePerCode;
    highlightSlope_[i] = x2 * kSlopePerCode;
  }
  for (u32 i = 0; i + 1 < kTableSize; ++i) {
    shadowSlope_[i] = shadowSlope_[i] - shadowSlope_[i + 1];
    highlightSlope_[i] = highlightSlope_[i + 1] - highlightSlope_[i];
  }
  shadowSlope_[kTableSize - 1] = 0.0f;
  highlightSlope_[kTableSize - 1] = 0.0f;
  // 2^-14.5, rounded to single precision.
  const f32 lift = static_cast<f32>(0.00004315837287515549);
  for (u32 i = 0; i < 128; ++i) {
    shadowSlope_[i] += lift * (1.0f - static_cast<f32>(static_cast<i32>(i)) * 0.0078125f);
  }

  levelsAvailable_ = LevelsAvailable(settings);
  if (!levelsAvailable_) std::fputs(kMissingLevels, stdout);
  return levelsAvailable_;
}

bool CImgOpLocalToneMappingV8::LevelsAvailable(const CProcessingSettings& settings) const {
  return UsableLevel(settings.pyramid[1]) && (radius_ < 16 || UsableLevel(settings.pyramid[3]));
}

// ---------------------------------------------------------------------------
// Tile geometry

CImgOpLocalToneMappingV8::TileSizes CImgOpLocalToneMappingV8::SizesFor(u32 width, u32 height, u32 top, u32 left,
                                                                        u32 radius) {
  const u64 dx = left % 8, dy = top % 8;
  const u64 margin = 4 * u64{radius} + 10;
  TileSizes s;
  const u64 wideW = RoundUp(width + 2 * (dx + margin), 8);
  const u64 wideH = RoundUp(height + 2 * (dy + margin), 8);
  s.hw = (wideW + 1) / 2;
  s.hh = (wideH + 1) / 2;
  s.fw = (u64{width} + 31) / 8 * 8;
  s.fh = (u64{height} + 31) / 8 * 8;
  s.bw = std::max(s.fw + 2 * dx, s.hw);
  s.bh = std::max(s.fh + 2 * dy, s.hh);
  return s;
}

u64 CImgOpLocalToneMappingV8::ScratchBytes(const TileSizes& s) {
  return 4 * ViewBytes(s.bw, s.bh, Grey16) + 4 * ViewBytes(s.fw, s.fh, GreyFloat) + 3 * ViewBytes(s.hw, s.hh, Grey16);
}

u64 CImgOpLocalToneMappingV8::MaxScratchBytes(u32 radius) {
  return ScratchBytes(SizesFor(kTileSize, kTileSize, 7, 7, radius));
}

bool CImgOpLocalToneMappingV8::AttachScratch(const TileSizes& s, u8* memory, u64 size, TileScratch& out) {
  // The views are checked before any is attached: a failed call attaches
  // nothing.
  if (memory == nullptr || ScratchBytes(s) > size) return false;
  ViewCarver carver(memory, size);
  const auto carve = [&carver](CImageBuffer& b, u64 w, u64 h, u32 format) {
    carver.Carve(b, static_cast<u32>(w), static_cast<u32>(h), 0, format, kRowAlignment);
  };
  for (CImageBuffer* b : {&out.K, &out.B, &out.A, &out.E}) carve(*b, s.bw, s.bh, Grey16);
  for (CImageBuffer* b : {&out.J, &out.I, &out.C, &out.D}) carve(*b, s.fw, s.fh, GreyFloat);
  for (CImageBuffer* b : {&out.H, &out.G, &out.F}) carve(*b, s.hw, s.hh, Grey16);
  return carver.Fits();
}

// ---------------------------------------------------------------------------
// Tiles

void CImgOpLocalToneMappingV8::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  const ImageRect& region = dst.GetRoi();
  if (region.width == 0 || region.height == 0) return;
  const ImageRect origin = TileOrigin(ctx);
  TileScratch scratch;
  const TileSizes sizes = SizesFor(region.width, region.height, origin.top, origin.left, radius_);
  if (!ctx.HasScratch(ScratchBytes(sizes), kOutOfMemory)) return;
  AttachScratch(sizes, ctx.scratch, ctx.scratchSize, scratch);
  if (!levelsAvailable_) {
    dst.CopyFrom(src);
    return;
  }
  RunTile(src, dst, ctx, scratch);
}

void CImgOpLocalToneMappingV8::RunTile(const CImageBuffer& src, CImageBuffer& dst, const BandContext& ctx,
                                       TileScratch& s) const {
  const ImageRect origin = TileOrigin(ctx);
  const u32 width = dst.GetRoiWidth(), height = dst.GetRoiHeight();
  const i32 r = radius_;
  const i32 margin = 4 * r + 10;
  const i32 dx = static_cast<i32>(origin.left % 8), dy = static_cast<i32>(origin.top % 8);
  const TileSizes sizes = SizesFor(width, height, origin.top, origin.left, radius_);
  const u32 hw = static_cast<u32>(sizes.hw), hh = static_cast<u32>(sizes.hh);
  for (CImageBuffer* b : {&s.K, &s.B, &s.A, &s.E, &s.J, &s.I, &s.C, &s.D, &s.H, &s.G, &s.F}) b->ResetRoi();

  // Half-resolution luminance; buffer pixel (0, 0) lies over the processing
  // frame's (Ty - dy - M, Lx - dx - M). Only the part that the guided passes
  // read is filled.
  s.B.SetRoi(ImageRect{0, 0, hw, hh});
  s.A.SetRoi(ImageRect{0, 0, hw, hh});
  const i32 s2 = std::max(2 * r - 32, 0);
  CImageBuffer read = s.B.Grown(-(s2 / 2));
  ConstructLumaMap_PyramidInput(read, ctx, origin, dx + margin - s2, dy + margin - s2, 2);

  // Eighth-resolution luminance for the widest passes, one pixel of margin.
  const bool eighth = r >= 16;
  if (eighth) {
    s.E.SetRoi(ImageRect{2, 2, hw / 4, hh / 4});
    CImageBuffer wide = s.E.Grown(1);
    ConstructLumaMap_PyramidInput(wide, ctx, origin, dx + margin + 6, dy + margin + 6, 8);
  }

  // The base's region starts over (Ty - dy - 2, Lx - dx - 2); E's region is a
  // quarter of it in each direction.
  for (CImageBuffer* b : {&s.B, &s.A, &s.H, &s.G, &s.F}) b->ShrinkRoi(4 + 2 * r);
  if (eighth) s.E.ShrinkRoi(1 + r / 2);
  s.A.CopyFrom(s.B);

  // Guided passes with growing radii: 1, 3, 6, ... on B, a quarter of the
  // radius on E from 16 on. A radius of 0 (the smallest scales) runs none.
  if (r > 0) {
    const i32 n = 31 - std::countl_zero(static_cast<u32>(r));
    for (i32 p = n; p >= 0; --p) {
      const i32 rp = r >> p;
      if (rp == 0) continue;
      const u32 e = epsilon_[std::min(p, 2)];
      if (rp >= 16) {
        GuidedPass(s.E, s.A, s.H, s.G, s.F, s.K, rp / 4, e);
      } else {
        GuidedPass(s.B, s.A, s.H, s.G, s.F, s.K, rp, e);
      }
    }
  }

  s.D.SetRoi(ImageRect{2, 2, s.A.GetRoiWidth(), s.A.GetRoiHeight()});
  s.C.SetRoi(ImageRect{2, 2, s.A.GetRoiWidth(), s.A.GetRoiHeight()});
  BuildGainMaps(s.B, s.A, s.D, s.C);

  s.J.ShrinkRoi(2);
  s.I.ShrinkRoi(2);
  UpsampleMap2x(s.C, s.J, s.I);
  UpsampleMap2x(s.D, s.J, s.I);

  // Map pixel (y, x) over tile pixel (y, x).
  for (CImageBuffer* m : {&s.D, &s.C}) {
    m->ShrinkRoi(2);
    m->ShrinkRoi(dx, dy);
    m->SetRoiSize(width, height);
  }
  ApplyGainMaps(src, dst, s.D, s.C);
}

// ---------------------------------------------------------------------------
// Helpers

bool CImgOpLocalToneMappingV8::ConstructLumaMap_PyramidInput(CImageBuffer& dst, const BandContext& ctx,
                                                             const ImageRect& origin, i32 offsetX, i32 offsetY,
                                                             i32 factor) {
  i32 level = 0, step = 1;
  if (factor == 2) {
    level = 0;
  } else if (factor == 4) {
    level = 1;
  } else if (factor >= 8) {
    level = 2;
    step = factor / 8;
  } else {
    return false;
  }
  const CImageBuffer* src = ctx.settings != nullptr ? ctx.settings->pyramid[1 + level] : nullptr;
  if (!UsableLevel(src)) return false;
  // The origin is a signed position: a tile whose rectangle reaches over the
  // processing frame's top or left edge starts above or left of it.
  const i64 x0 = (i64{static_cast<i32>(origin.left)} - offsetX) / factor + step / 2;
  const i64 y0 = (i64{static_cast<i32>(origin.top)} - offsetY) / factor + step / 2;
  const i64 lw = src->GetRoiWidth(), lh = src->GetRoiHeight();
  const i64 w = dst.GetRoiWidth(), h = dst.GetRoiHeight();
  for (i64 y = 0; y < h; ++y) {
    const u8* in = src->GetRoiRow<const u8>(std::clamp<i64>(y0 + y * step, 0, lh - 1));
    u16* out = dst.GetRoiRow<u16>(y);
    if (step == 1) {
      // Columns before and after the level repeat its edge; the ones between
      // are a straight run.
      const i64 first = std::clamp<i64>(-x0, 0, w);
      const i64 last = std::clamp<i64>(lw - x0, first, w);
      for (i64 x = 0; x < first; ++x) out[x] = static_cast<u16>(in[0] << 8);
      if (first < last) local_tone_mapping_rows::simd::LumaRun(in + (x0 + first), out + first, last - first);
      for (i64 x = last; x < w; ++x) out[x] = static_cast<u16>(in[lw - 1] << 8);
    } else {
      for (i64 x = 0; x < w; ++x) out[x] = static_cast<u16>(in[std::clamp<i64>(x0 + x * step, 0, lw - 1)] << 8);
    }
  }
  return true;
}

void CImgOpLocalToneMappingV8::GuidedPass(const CImageBuffer& guideView, CImageBuffer& image, CImageBuffer& H,
                                          CImageBuffer& G, CImageBuffer& F, CImageBuffer& K, i32 rk, u32 epsilon) {
  CImageBuffer guide = guideView;  // its region grows and shrinks below
  const ImageRect scratchRegion = H.GetRoi();
  const u32 pw = image.GetRoiWidth(), ph = image.GetRoiHeight();
  const bool upsample = pw > guide.GetRoiWidth() || ph > guide.GetRoiHeight();
  // An enlarged map repeats its edge pixels at the edges of the image's
  // region, which would make a pixel depend on where its tile starts. The
  // coefficients are therefore made for one more guide pixel on each side
  // and enlarged over `factor` more image pixels on each side, which are then
  // dropped; the pixels inside come out as before (the sample positions are
  // exact).
  const u32 factor = upsample ? pw / guide.GetRoiWidth() : 1;
  if (upsample) guide.ShrinkRoi(-1);
  for (CImageBuffer* b : {&H, &G, &F}) b->SetRoiSize(guide.GetRoiWidth(), guide.GetRoiHeight());

  // The coefficients are made over rk pixels around the image's region, as
  // far as their local means read; the squares over 2 rk.
  // G = local mean of I^2 / 65536.
  {
    CImageBuffer squares = H.Grown(2 * rk);
    SquareShift(guide.Grown(2 * rk), squares, 16);
  }
  const CImageBuffer guideOut = guide.Grown(rk);
  CImageBuffer hOut = H.Grown(rk), gOut = G.Grown(rk), fOut = F.Grown(rk);
  BoxOrCopy(hOut, gOut, K, rk);

  // F = local mean of |I - mean_h(I)|, or no limit for the smallest radius.
  const i32 h = rk / 2;
  if (h > 0) {
    const CImageBuffer guideWide = guide.Grown(rk + h);
    CImageBuffer hWide = H.Grown(rk + h);
    BoxOrCopy(guideWide, hWide, K, h);
    AbsDiffU16(guideWide, hWide);
    BoxOrCopy(hOut, fOut, K, h);
  } else {
    Fill_U16(65535, fOut);
  }

  // H = local mean of I; then F = a and G = b.
  BoxOrCopy(guideOut, hOut, K, rk);
  GuidedCoefficients(hOut, fOut, gOut, std::max((epsilon * epsilon) >> 16, 1u));

  // Local means of a and b.
  BoxOrCopy(F, H, K, rk);
  F.CopyFrom(H);
  BoxOrCopy(G, H, K, rk);
  G.CopyFrom(H);

  const CImageBuffer* aMap = &F;
  const CImageBuffer* bMap = &G;
  if (upsample) {
    H.SetRoiSize(pw + 2 * factor, ph + 2 * factor);
    ResizeBilinear_U16(F, H);
    H.ShrinkRoi(static_cast<i32>(factor));
    F.SetRoiSize(pw + 2 * factor, ph + 2 * factor);
    ResizeBilinear_U16(G, F);
    F.ShrinkRoi(static_cast<i32>(factor));
    aMap = &H;
    bMap = &F;
  }

  for (i64 y = 0; y < ph; ++y) {
    local_tone_mapping_rows::simd::GuidedApplyRow(aMap->GetRoiRow<const u16>(y), bMap->GetRoiRow<const u16>(y),
                                                  image.GetRoiRow<u16>(y), pw);
  }
  for (CImageBuffer* b : {&H, &G, &F}) b->SetRoi(ImageRect{scratchRegion.top, scratchRegion.left, pw, ph});
}

CImgOpLocalToneMappingV8::Coefficients CImgOpLocalToneMappingV8::GuidedCoefficient(u32 m, u32 f, u32 q, u32 e) {
  // The variance in 32 bits, limited by the mean absolute deviation.
  u32 v = q * 65536u - m * m;
  v = std::min(f * 32768u, v);
  u32 a = v / ((v >> 16) + e);
  a = a + (a >> 3);
  if (a < 65536u) return Coefficients{a, (m * (65536u - a)) >> 16};
  return Coefficients{65535u, 0u};
}

void CImgOpLocalToneMappingV8::GuidedCoefficients(const CImageBuffer& mean, CImageBuffer& deviation,
                                                  CImageBuffer& meanOfSquares, u32 e) {
  const i64 w = mean.GetRoiWidth(), h = mean.GetRoiHeight();
  for (i64 y = 0; y < h; ++y) {
    local_tone_mapping_rows::simd::GuidedCoefficientsRow(mean.GetRoiRow<const u16>(y), deviation.GetRoiRow<u16>(y),
                                                         meanOfSquares.GetRoiRow<u16>(y), w, e);
  }
}

void CImgOpLocalToneMappingV8::AbsDiffU16(const CImageBuffer& a, CImageBuffer& b) {
  const i64 w = b.GetRoiWidth(), h = b.GetRoiHeight();
  for (i64 y = 0; y < h; ++y) {
    local_tone_mapping_rows::simd::AbsDiffRow(a.GetRoiRow<const u16>(y), b.GetRoiRow<u16>(y), w);
  }
}

void CImgOpLocalToneMappingV8::BoxOrCopy(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp,
                                         i32 radius) {
  if (radius <= 0) {
    dst.CopyFrom(src);
    return;
  }
  tmp.SetRoi(dst.GetRoi());
  BoxFilter(src, dst, tmp, radius, radius);
}

void CImgOpLocalToneMappingV8::BuildGainMaps(const CImageBuffer& luma, const CImageBuffer& base,
                                             CImageBuffer& shadowMap, CImageBuffer& highlightMap) const {
  const i64 w = base.GetRoiWidth(), h = base.GetRoiHeight();
  const f32* sg = shadowGain_.data();
  const f32* ss = shadowSlope_.data();
  const f32* hg = highlightGain_.data();
  const f32* hs = highlightSlope_.data();
  for (i64 y = 0; y < h; ++y) {
    const u16* l = luma.GetRoiRow<const u16>(y);
    const u16* a = base.GetRoiRow<const u16>(y);
    f32* d = shadowMap.GetRoiRow<f32>(y);
    f32* c = highlightMap.GetRoiRow<f32>(y);
    for (i64 x = 0; x < w; ++x) {
      // 256 curve steps per 65536 codes; index 128 is the mid-grey code.
      const i64 idx = std::clamp<i64>((i64{a[x]} - midSample_) * 256 + 8388480, 0, 16777215);
      const i64 i = idx >> 16;
      const f32 t = static_cast<f32>(idx & 65535) / 65536.0f;
      const f32 u = 1.0f - t;
      const f32 detail = static_cast<f32>(i32{l[x]} - i32{a[x]});
      d[x] = std::exp2((t * ss[i + 1] + u * ss[i]) * detail) * (t * sg[i + 1] + u * sg[i]);
      c[x] = std::exp2((t * hs[i + 1] + u * hs[i]) * detail) * (t * hg[i + 1] + u * hg[i]);
    }
  }
}

void CImgOpLocalToneMappingV8::UpsampleMap2x(CImageBuffer& map, CImageBuffer& J, CImageBuffer& I) const {
  for (CImageBuffer* b : {&J, &I}) {
    CImageBuffer wide = b->Grown(2);
    Fill_F32(0.0f, wide);
  }

  // The map's samples on the even positions of J, the rest 0. The base can
  // be a pixel wider than half of J (tiles at an odd multiple of 8, minus 1);
  // that pixel lies beyond the tile and is left out instead of landing past
  // J's rows.
  const i64 w = std::min<i64>(map.GetRoiWidth(), (i64{J.GetRoiWidth()} + 1) / 2);
  const i64 h = std::min<i64>(map.GetRoiHeight(), (i64{J.GetRoiHeight()} + 1) / 2);
  for (i64 y = 0; y < h; ++y) {
    const f32* in = map.GetRoiRow<const f32>(y);
    f32* out = J.GetRoiRow<f32>(2 * y);
    for (i64 x = 0; x < w; ++x) out[2 * x] = in[x];
  }
  map.SetRoiSize(J.GetRoiWidth(), J.GetRoiHeight());

  // Along the even rows only (views with twice the stride), then down the
  // columns of every row.
  const auto evenRows = [](const CImageBuffer& b) {
    CImageBuffer v;
    v.SetReference(b.GetWidth(), b.GetHeight() / 2, GreyFloat, 2 * b.GetStride(), b.GetData(), false);
    v.SetRoi(ImageRect{b.GetRoiY() / 2, b.GetRoiX(), b.GetRoiWidth(), (b.GetRoiHeight() + 1) / 2});
    return v;
  };
  const CImageBuffer jEven = evenRows(J);
  CImageBuffer iEven = evenRows(I);
  ConvolveHorizontal_F32(jEven, iEven, kernelH_, kKernelTaps, 2);
  ConvolveVertical_F32(I, map, kernelV_, kKernelTaps, 2);
}

void CImgOpLocalToneMappingV8::ApplyGainMaps(const CImageBuffer& src, CImageBuffer& dst,
                                             const CImageBuffer& shadowMap, const CImageBuffer& highlightMap) const {
  const f32 ts = shadowAmount_ * 0.01f;
  const f32 th = highlightAmount_ * 0.01f;
  const int w = static_cast<int>(dst.GetRoiWidth());
  const i64 h = dst.GetRoiHeight();
  for (i64 y = 0; y < h; ++y) {
    local_tone_mapping_rows::simd::ApplyGainMapsRow(src.GetRoiRow<const u16>(y), dst.GetRoiRow<u16>(y),
                                                    shadowMap.GetRoiRow<const f32>(y),
                                                    highlightMap.GetRoiRow<const f32>(y), w, ts, th);
  }
}

namespace local_tone_mapping_rows {

void LumaRun(const u8* in, u16* out, i64 count) {
  for (i64 i = 0; i < count; ++i) out[i] = static_cast<u16>(in[i] << 8);
}

void AbsDiffRow(const u16* a, u16* b, i64 count) {
  for (i64 i = 0; i < count; ++i) b[i] = static_cast<u16>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
}

void GuidedCoefficientsRow(const u16* mean, u16* deviation, u16* meanOfSquares, i64 count, u32 e) {
  for (i64 i = 0; i < count; ++i) {
    const CImgOpLocalToneMappingV8::Coefficients c =
        CImgOpLocalToneMappingV8::GuidedCoefficient(mean[i], deviation[i], meanOfSquares[i], e);
    deviation[i] = static_cast<u16>(c.a);
    meanOfSquares[i] = static_cast<u16>(c.b);
  }
}

void GuidedApplyRow(const u16* a, const u16* b, u16* image, i64 count) {
  for (i64 i = 0; i < count; ++i) {
    const u32 v = ((u32{a[i]} * image[i]) >> 16) + b[i];
    image[i] = static_cast<u16>(std::min(v, 65535u));
  }
}

void ApplyGainMapsRow(const u16* src, u16* dst, const f32* shadow, const f32* highlight, int width, f32 ts,
                      f32 th) {
  const f32 keepShadow = 1.0f - ts;
  const f32 keepHighlight = 1.0f - th;
  for (int x = 0; x < width; ++x) {
    const f32 factor = (ts * shadow[x] + keepShadow) / (th / highlight[x] + keepHighlight);
    for (int c = 0; c < 3; ++c) {
      const f32 v = static_cast<f32>(src[3 * x + c]) * factor;
      dst[3 * x + c] = !(v > 0.0f) ? u16{0} : (v < 65535.0f ? static_cast<u16>(v) : u16{65535});
    }
  }
}

}  // namespace local_tone_mapping_rows

}  // namespace Vm::IC

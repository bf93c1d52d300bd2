#include "engine/ops/LocalToneMappingV8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/PixelCodes.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::BandRunner;
using lumetra::test::GuardedImage;
using Op = CImgOpLocalToneMappingV8;
using Pixel = std::array<u16, 3>;
using PixelFn = std::function<Pixel(u32 x, u32 y)>;

// A Grey8 view over a heap block of exactly its size, rows unpadded, so that
// the sanitizer build reports a read past either end.
struct Level {
  std::unique_ptr<u8[]> memory;
  CImageBuffer view;

  Level(u32 w, u32 h) : memory(std::make_unique<u8[]>(size_t{w} * h)) {
    view.Attach(w, h, 0, Grey8, 0, memory.get());
  }
  u8& At(u32 x, u32 y) { return memory[size_t{y} * view.GetStride() + x]; }
};

// An Rgb16 picture with the three grey levels that the image pyramid holds
// for it: 1/2, 1/4 and 1/8 of its size (rounded up), each sample the high
// byte of the log code of the mean grey of the block it covers.
class Scene {
 public:
  Scene(u32 w, u32 h, const PixelFn& pixel) : image_(w, h, Rgb16) {
    std::vector<u32> grey(size_t{w} * h);
    for (u32 y = 0; y < h; ++y) {
      for (u32 x = 0; x < w; ++x) {
        const Pixel p = pixel(x, y);
        for (int c = 0; c < 3; ++c) image_.U16(static_cast<int>(x), static_cast<int>(y), c) = p[c];
        grey[size_t{y} * w + x] = (u32{p[0]} + 2 * u32{p[1]} + p[2]) / 4;
      }
    }
    u32 f = 2;
    for (int i = 0; i < 3; ++i, f *= 2) {
      const u32 lw = (w + f - 1) / f, lh = (h + f - 1) / f;
      levels_.push_back(std::make_unique<Level>(lw, lh));
      for (u32 ly = 0; ly < lh; ++ly) {
        for (u32 lx = 0; lx < lw; ++lx) {
          u64 sum = 0, count = 0;
          for (u32 y = ly * f; y < std::min(h, ly * f + f); ++y) {
            for (u32 x = lx * f; x < std::min(w, lx * f + f); ++x, ++count) sum += grey[size_t{y} * w + x];
          }
          levels_[i]->At(lx, ly) = static_cast<u8>(LogCode16(static_cast<u16>(std::max<u64>(sum / count, 1))) >> 8);
        }
      }
    }
  }

  u32 width() const { return image_.view().GetRoiWidth(); }
  u32 height() const { return image_.view().GetRoiHeight(); }
  const CImageBuffer& image() const { return image_.view(); }
  Level& level(int i) { return *levels_[i]; }
  void AttachTo(CProcessingSettings& s) {
    for (int i = 0; i < 3; ++i) s.pyramid[1 + i] = &levels_[i]->view;
  }
  Pixel At(u32 x, u32 y) {
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    return {image_.U16(ix, iy, 0), image_.U16(ix, iy, 1), image_.U16(ix, iy, 2)};
  }

 private:
  GuardedImage image_;
  std::vector<std::unique_ptr<Level>> levels_;
};

CProcessingSettings Settings(f32 scale, f32 shadow, f32 highlight) {
  CProcessingSettings s;
  s.scale = scale;
  s.shadowRecovery = shadow;
  s.highlightRecovery = highlight;
  return s;
}

// Light that rises and falls over the whole 16-bit range in broad waves,
// with a fine texture on it.
Pixel Textured(u32 x, u32 y) {
  const f64 light = std::exp2(8.0 + 7.5 * std::sin(0.031 * x) * std::cos(0.017 * y));
  const f64 texture = 1.0 + 0.3 * std::sin(0.9 * x) * std::cos(0.7 * y);
  const auto sample = [&](f64 k) { return static_cast<u16>(std::clamp(light * texture * k, 0.0, 65535.0)); };
  return {sample(1.0), sample(0.8), sample(0.6)};
}

std::vector<u16> Samples(const CImageBuffer& view) {
  std::vector<u16> out;
  for (u32 y = 0; y < view.GetRoiHeight(); ++y) {
    const u16* row = reinterpret_cast<const u16*>(view.GetRoiData() + size_t{y} * view.GetStride());
    out.insert(out.end(), row, row + 3 * view.GetRoiWidth());
  }
  return out;
}

// The scene through the operation on `bands` bands the way the raw processor
// cuts them, each with the scratch of the largest tile; with the scene's own
// levels unless the settings bring some.
std::vector<u16> Develop(Scene& scene, CProcessingSettings s, u32 bands = 1, ThreadPool* pool = nullptr) {
  if (s.pyramid[1] == nullptr) scene.AttachTo(s);
  Op op;
  op.Prepare(s);
  BandRunner runner(bands, Op::MaxScratchBytes(op.GetRadius()));
  GuardedImage dst(scene.width(), scene.height(), Rgb16);
  runner.Run(op, scene.image(), dst.view(), s, nullptr, pool);
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, scene.width(), scene.height()));
  return Samples(dst.view());
}

// The shadow and highlight curves in double precision, for expected values.
f64 CurveValue(f64 u, f64 k, f64 top) {
  const f64 w = 2 * u, aw = std::fabs(w);
  f64 g = (aw + 1) * w / (w * w + aw + 1) * 0.5 + 0.5;
  if (u >= 0) g = (w - g) + 1;
  g *= k;
  const f64 x = (g * g * g * g + g) * (g + 1 + g * g);
  return x / (x + 1) * top;
}
f64 ShadowGainAt(f64 i) { return std::exp2(CurveValue((128 - i) * 0.0625 * 0.9, 0.23809525, 2.1)); }
f64 HighlightGainAt(f64 i) { return std::exp2(-CurveValue((i - 128) * 0.0625 * 0.9, 0.16666667, 3.0)); }

// Mid grey of an empty base curve with exposure, brightness 0 and gain 1.
const f64 kMidSample = std::floor(std::log2(0.25 * 65535) / std::log2(65535.0) * 65535);

// The gains of a pixel at base `base` with no detail: the table entries
// around it, interpolated.
struct Gains {
  f64 shadow, highlight;
};
Gains GainsAt(f64 base, f64 midSample = kMidSample) {
  const f64 pos = std::clamp(((base - midSample) * 256 + 8388480) / 65536, 0.0, 255.99998);
  const f64 i = std::floor(pos), t = pos - i;
  return {(1 - t) * ShadowGainAt(i) + t * ShadowGainAt(i + 1), (1 - t) * HighlightGainAt(i) + t * HighlightGainAt(i + 1)};
}

f64 Factor(const Gains& g, f64 shadow, f64 highlight) {
  const f64 ts = shadow * 0.01, th = highlight * 0.6 * 0.01;
  return (ts * g.shadow + (1 - ts)) / (th / g.highlight + (1 - th));
}

// The box means of the guided passes round a flat area's base down a little
// (up to `drift` codes below its luminance), which also leaves a small
// detail term: the factor of a flat area lies between the factors of the
// bases from luminance - drift to luminance, give or take 3 %.
void ExpectFactorNear(f64 in, f64 out, f64 luma, f64 drift, f64 shadow, f64 highlight, const std::string& what) {
  f64 lo = 1e9, hi = 0;
  for (f64 b = luma - drift; b <= luma; b += 8) {
    lo = std::min(lo, Factor(GainsAt(b), shadow, highlight));
    hi = std::max(hi, Factor(GainsAt(b), shadow, highlight));
  }
  EXPECT_GE(out, std::min(65535.0, std::floor(in * lo * 0.97))) << what;
  EXPECT_LE(out, std::min(65535.0, in * hi * 1.03)) << what;
}

// ---------------------------------------------------------------------------
// Per-image values

struct RadiusCase {
  f32 scale;
  u8 monochrome;
  u16 radius;
  bool sharpKernel;  // {0.1, 0.5, 0.8, 0.5, 0.1}, else {0, 0.25, 0.75, 0.75, 0.25}
};

TEST(LocalToneMappingPrepare, RadiusAndKernelsFollowTheScale) {
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  const RadiusCase cases[] = {
      {1.0f, 0, 192, true},   {2.0f, 0, 192, true},  {0.75f, 1, 144, false}, {0.5f, 0, 96, false},
      {0.3f, 0, 58, false},   {0.05f, 0, 10, false}, {0.004f, 0, 0, false},  {0.0009f, 0, 192, false},
      {-1.0f, 0, 192, false}, {nan, 0, 192, false},
  };
  for (const RadiusCase& c : cases) {
    CProcessingSettings s;
    s.scale = c.scale;
    s.monochrome = c.monochrome;
    Op op;
    testing::internal::CaptureStdout();
    op.Prepare(s);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(op.GetRadius(), c.radius) << "scale " << c.scale;
    const std::vector<f32> kernel(op.GetKernelH(), op.GetKernelH() + 5);
    const std::vector<f32> sharp = {0.1f, 0.5f, 0.8f, 0.5f, 0.1f};
    const std::vector<f32> shifted = {0.0f, 0.25f, 0.75f, 0.75f, 0.25f};
    EXPECT_EQ(kernel, c.sharpKernel ? sharp : shifted) << "scale " << c.scale;
    EXPECT_EQ(std::vector<f32>(op.GetKernelV(), op.GetKernelV() + 5), kernel);
  }
}

struct MidCase {
  std::string name;
  CurvePoints curve;
  i32 exposure, brightness;
  f32 gain;
  f64 v;  // the base curve's input for 0.25
  f64 tolerance;
};

TEST(LocalToneMappingPrepare, MidGreyFromExposureGainBrightnessAndBaseCurve) {
  const MidCase cases[] = {
      {"default curve", DefaultBaseCurve(), 0, 0, 1.0f, 0.12035, 4e-6},  // v known to five places
      {"empty curve", {}, 0, 0, 1.0f, 0.25, 1e-7},
      {"exposure, gain and brightness", {}, 50, 25, 0.5f, 0.25, 1e-7},
      {"refused curve (repeated position)", {{0, 0}, {0.5, 0.2}, {0.5, 0.7}, {1, 1}}, 0, 0, 1.0f, 0.25, 1e-7},
  };
  for (const MidCase& c : cases) {
    CProcessingSettings s;
    s.baseCurve = c.curve;
    s.exposure = c.exposure;
    s.brightness = c.brightness;
    s.gain = c.gain;
    s.shadowRecovery = 1;
    s.highlightRecovery = 0.4f;
    Op op;
    testing::internal::CaptureStdout();
    op.Prepare(s);
    testing::internal::GetCapturedStdout();
    const f64 g = std::exp2(c.exposure / 50.0) * c.gain;
    const f64 mid = std::log2(std::exp2(c.brightness / -50.0) * (c.v / g) * 65535) / std::log2(65535.0);
    EXPECT_NEAR(op.GetMidCode(), mid, c.tolerance) << c.name;
    EXPECT_EQ(op.GetMidCodeSample(), static_cast<i32>(op.GetMidCode() * 65535.0f)) << c.name;
    EXPECT_EQ(op.GetShadowAmount(), 1.0f) << c.name;
    EXPECT_EQ(op.GetHighlightAmount(), 0.4f * 0.6f) << c.name;
  }
}

TEST(LocalToneMappingPrepare, CurveTablesHoldTheirKnownValues) {
  Op op;
  testing::internal::CaptureStdout();
  op.Prepare(CProcessingSettings{});
  testing::internal::GetCapturedStdout();
  const std::vector<f32>& sg = op.GetShadowGain();
  const std::vector<f32>& hg = op.GetHighlightGain();
  const std::vector<f32>& ss = op.GetShadowSlope();
  const std::vector<f32>& hs = op.GetHighlightSlope();
  for (const std::vector<f32>* t : {&sg, &hg, &ss, &hs}) ASSERT_EQ(t->size(), 257u);
  // Both curves are 0.25 at the centre; the ends as the curves reach them.
  EXPECT_NEAR(sg[128], std::exp2(0.25), 1e-6);
  EXPECT_NEAR(hg[128], std::exp2(-0.25), 1e-6);
  EXPECT_NEAR(sg[0], 4.284, 5e-4);
  EXPECT_NEAR(hg[256], 0.126, 5e-4);
  EXPECT_EQ(ss[256], 0.0f);
  EXPECT_EQ(hs[256], 0.0f);
  const f64 lift = std::exp2(-14.5);
  for (int i : {0, 1, 64, 127, 128, 129, 200, 255}) {
    const f64 x1 = std::log2(ShadowGainAt(i)), x1Next = std::log2(ShadowGainAt(i + 1));
    const f64 x2 = -std::log2(HighlightGainAt(i)), x2Next = -std::log2(HighlightGainAt(i + 1));
    EXPECT_NEAR(sg[i], ShadowGainAt(i), 2e-6 * sg[i]) << i;
    EXPECT_NEAR(hg[i], HighlightGainAt(i), 2e-6 * hg[i]) << i;
    // Differences of neighbouring curve values, the shadow ones with a small
    // extra slope that fades out towards the centre.
    const f64 extra = i < 128 ? lift * (1 - i / 128.0) : 0.0;
    EXPECT_NEAR(ss[i], (x1 - x1Next) * 0.0012207031 + extra, 1e-9) << i;
    EXPECT_NEAR(hs[i], (x2Next - x2) * 0.0012207031, 1e-9) << i;
  }
}

// A base curve that is not monotonic has no inverse (v = 0) and an infinite
// mid-grey code; the tiles then put every base at the curves' bright end,
// as for any mid grey far below the darkest base.
TEST(LocalToneMappingPrepare, InfiniteMidGreyPutsEveryBaseAtTheBrightEnd) {
  Scene scene(40, 24, Textured);
  CProcessingSettings s = Settings(1.0f, 70, 60);
  s.baseCurve = {{0, 0}, {0.3, 0.8}, {0.6, 0.2}, {1, 1}};
  scene.AttachTo(s);
  Op op;
  op.Prepare(s);
  EXPECT_TRUE(std::isinf(op.GetMidCode()));
  EXPECT_EQ(op.GetMidCodeSample(), -131072);
  CProcessingSettings far = Settings(1.0f, 70, 60);
  far.baseCurve = {};
  far.gain = 1e30f;
  EXPECT_EQ(Develop(scene, s), Develop(scene, far));
}

// ---------------------------------------------------------------------------
// Helpers

struct CoefficientCase {
  u32 mean, deviation, meanOfSquares, e;
  u32 a, b;
};

// Variance in 32 bits (wrapping when rounding puts the mean's square above
// the mean of squares), limited by the deviation, then a and b.
TEST(LocalToneMappingHelpers, GuidedCoefficientsInteger) {
  const CoefficientCase cases[] = {
      {1000, 0, 15, 207, 0, 1000},          // flat: the variance wraps, the deviation limits it to 0
      {1000, 65535, 15, 207, 65535, 0},     // no deviation limit: the wrapped variance keeps the pixel
      {30000, 100, 20000, 207, 14343, 23434},
      {40000, 2000, 24500, 51, 46587, 11565},
      {30000, 10000, 20000, 51, 65535, 0},  // a + a / 8 reaches 65536
      {0, 0, 0, 1, 0, 0},
  };
  for (const CoefficientCase& c : cases) {
    const Op::Coefficients r = Op::GuidedCoefficient(c.mean, c.deviation, c.meanOfSquares, c.e);
    EXPECT_EQ(r.a, c.a) << c.mean << " " << c.deviation << " " << c.meanOfSquares;
    EXPECT_EQ(r.b, c.b) << c.mean << " " << c.deviation << " " << c.meanOfSquares;
  }
}

// A level whose region sits inside a larger view filled with another value:
// positions clamp into the region, never into the rest of the view.
TEST(LocalToneMappingHelpers, LumaMapClampsPositionsIntoTheLevelRegion) {
  std::vector<u8> memory(8 * 6, 0xEE);
  CImageBuffer level;
  level.Attach(8, 6, 0, Grey8, 0, memory.data());
  level.SetRoi(ImageRect{1, 2, 4, 3});  // 4 x 3 at column 2, row 1
  for (u32 y = 0; y < 3; ++y) {
    for (u32 x = 0; x < 4; ++x) memory[(1 + y) * 8 + 2 + x] = static_cast<u8>(10 * y + x + 1);
  }
  CProcessingSettings s;
  s.pyramid[1] = &level;
  s.pyramid[3] = &level;
  BandContext ctx;
  ctx.settings = &s;

  GuardedImage dst(6, 5, Grey16);
  // x0 = (2 - 6) / 2 = -2, y0 = (4 - 6) / 2 = -1.
  ASSERT_TRUE(Op::ConstructLumaMap_PyramidInput(dst.view(), ctx, ImageRect{4, 2, 0, 0}, 6, 6, 2));
  const u32 want[5][6] = {{1, 1, 1, 2, 3, 4}, {1, 1, 1, 2, 3, 4}, {11, 11, 11, 12, 13, 14},
                          {21, 21, 21, 22, 23, 24}, {21, 21, 21, 22, 23, 24}};
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) EXPECT_EQ(dst.U16(x, y), want[y][x] * 256) << x << ", " << y;
  }
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 6, 5));

  // A tile starting left of and above the frame: x0 = y0 = (-2 - 6) / 2 = -4,
  // so every row reads the region's first row, from its first column on.
  GuardedImage corner(6, 5, Grey16);
  ASSERT_TRUE(Op::ConstructLumaMap_PyramidInput(corner.view(), ctx, ImageRect{0u - 2, 0u - 2, 0, 0}, 6, 6, 2));
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) EXPECT_EQ(corner.U16(x, y), (x == 5 ? 2u : 1u) * 256) << x << ", " << y;
  }

  // Factor 16 reads level 2 every second sample from half a step in:
  // x0 = (17 - 1) / 16 + 1 = 2, y0 = (0 - 0) / 16 + 1 = 1.
  GuardedImage wide(3, 2, Grey16);
  ASSERT_TRUE(Op::ConstructLumaMap_PyramidInput(wide.view(), ctx, ImageRect{0, 17, 0, 0}, 1, 0, 16));
  const u32 want16[2][3] = {{13, 14, 14}, {23, 24, 24}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(wide.U16(x, y), want16[y][x] * 256) << x << ", " << y;
  }
}

TEST(LocalToneMappingHelpers, LumaMapRefusesMissingLevels) {
  std::vector<u8> memory(64, 7);
  CImageBuffer grey16, empty, unattached;
  grey16.Attach(4, 4, 0, Grey16, 0, memory.data());
  empty.Attach(4, 4, 0, Grey8, 0, memory.data());
  empty.SetRoi(ImageRect{0, 0, 0, 4});
  CImageBuffer outside;
  outside.Attach(4, 4, 0, Grey8, 0, memory.data());
  outside.SetRoi(ImageRect{2, 2, 3, 2});  // reaches past the view
  for (CImageBuffer* level : {static_cast<CImageBuffer*>(nullptr), &grey16, &empty, &unattached, &outside}) {
    CProcessingSettings s;
    s.pyramid[1] = level;
    BandContext ctx;
    ctx.settings = &s;
    GuardedImage dst(3, 3, Grey16);
    EXPECT_FALSE(Op::ConstructLumaMap_PyramidInput(dst.view(), ctx, ImageRect{}, 0, 0, 2));
    EXPECT_TRUE(dst.Untouched());
  }
  BandContext noSettings;
  GuardedImage dst(3, 3, Grey16);
  EXPECT_FALSE(Op::ConstructLumaMap_PyramidInput(dst.view(), noSettings, ImageRect{}, 0, 0, 2));
}

// Gains at chosen bases, read between the table entries around them, and
// the detail term: the shadow map grows with a pixel's own detail.
TEST(LocalToneMappingHelpers, GainMapsAtChosenBases) {
  CProcessingSettings s;
  s.baseCurve = {};
  Op op;
  testing::internal::CaptureStdout();
  op.Prepare(s);
  testing::internal::GetCapturedStdout();
  const i32 c0 = op.GetMidCodeSample();
  // Base at the mid code: index 127, t = 0.998; one code above: index 128,
  // t = 0.002; then whole curve steps of 256 codes.
  const i32 bases[] = {c0, c0 + 1, c0 + 1 - 100 * 256, c0 + 1 - 30 * 256, c0 + 1 + 20 * 256, 0, 65535};
  const i32 details[] = {0, 0, 0, 0, 0, 0, 0};
  const i32 count = static_cast<i32>(std::size(bases));
  GuardedImage luma(count + 2, 1, Grey16), base(count + 2, 1, Grey16);
  for (i32 i = 0; i < count; ++i) {
    base.U16(i, 0) = static_cast<u16>(bases[i]);
    luma.U16(i, 0) = static_cast<u16>(bases[i] + details[i]);
  }
  // Detail of +2000 and -2000 codes around a dark base.
  const i32 darkBase = c0 - 90 * 256;
  base.U16(count, 0) = base.U16(count + 1, 0) = static_cast<u16>(darkBase);
  luma.U16(count, 0) = static_cast<u16>(darkBase + 2000);
  luma.U16(count + 1, 0) = static_cast<u16>(darkBase - 2000);
  GuardedImage shadow(count + 2, 1, GreyFloat), highlight(count + 2, 1, GreyFloat);
  op.BuildGainMaps(luma.view(), base.view(), shadow.view(), highlight.view());

  EXPECT_NEAR(shadow.At<f32>(0, 0), std::exp2(0.25), 2e-3);
  EXPECT_NEAR(highlight.At<f32>(0, 0), std::exp2(-0.25), 2e-3);
  for (i32 i = 1; i < count; ++i) {
    const Gains g = GainsAt(bases[i], c0);
    EXPECT_NEAR(shadow.At<f32>(i, 0), g.shadow, 1e-5 * g.shadow) << "base " << bases[i];
    EXPECT_NEAR(highlight.At<f32>(i, 0), g.highlight, 1e-5 * g.highlight) << "base " << bases[i];
  }
  // 2^(slope x detail) with the slope between the entries around the base.
  const Gains g = GainsAt(darkBase, c0);
  const f64 pos = ((darkBase - c0) * 256.0 + 8388480) / 65536, i = std::floor(pos), t = pos - i;
  const auto x1 = [](f64 k) { return std::log2(ShadowGainAt(k)); };
  const auto slopeAt = [&](f64 k) { return (x1(k) - x1(k + 1)) * 0.0012207031 + std::exp2(-14.5) * (1 - k / 128); };
  const f64 slope = (1 - t) * slopeAt(i) + t * slopeAt(i + 1);
  EXPECT_NEAR(shadow.At<f32>(count, 0), g.shadow * std::exp2(slope * 2000), 1e-4 * g.shadow);
  EXPECT_NEAR(shadow.At<f32>(count + 1, 0), g.shadow * std::exp2(slope * -2000), 1e-4 * g.shadow);
  EXPECT_GT(shadow.At<f32>(count, 0), g.shadow * 1.03);
  EXPECT_TRUE(shadow.UntouchedOutside(0, 0, count + 2, 1));
  EXPECT_TRUE(highlight.UntouchedOutside(0, 0, count + 2, 1));
}

// ---------------------------------------------------------------------------
// The operation

TEST(LocalToneMapping, ZeroAmountsLeaveTheImageUnchanged) {
  Scene scene(70, 40, Textured);
  const std::vector<u16> input = Samples(scene.image());
  for (f32 scale : {1.0f, 0.5f, 0.004f}) {
    EXPECT_EQ(Develop(scene, Settings(scale, 0, 0)), input) << "scale " << scale;
  }
}

struct FlatCase {
  f32 scale;
  u16 grey;
  f32 shadow, highlight;
};

// A flat picture has one base: one factor everywhere, the gains read at
// about its luminance.
TEST(LocalToneMapping, FlatImagesGetOneFactorEverywhere) {
  const FlatCase cases[] = {
      {1.0f, 900, 100, 0},   {1.0f, 52000, 0, 100}, {0.5f, 9000, 60, 40},
      {0.05f, 20, 100, 100}, {1.0f, 65535, 30, 100}, {0.004f, 3000, 80, 0},
  };
  for (const FlatCase& c : cases) {
    Scene scene(90, 50, [&](u32, u32) { return Pixel{c.grey, c.grey, c.grey}; });
    CProcessingSettings s = Settings(c.scale, c.shadow, c.highlight);
    s.baseCurve = {};
    const std::vector<u16> out = Develop(scene, s);
    const std::string what = "grey " + std::to_string(c.grey) + ", scale " + std::to_string(c.scale);
    ExpectFactorNear(c.grey, out[0], scene.level(0).At(0, 0) * 256.0, 320, c.shadow, c.highlight, what);
    EXPECT_EQ(std::count(out.begin(), out.end(), out[0]), static_cast<std::ptrdiff_t>(out.size())) << what;
  }
}

// Left half dark, right half bright, each with a faint texture. Far from
// the edge the base is about the half's own luminance: the dark half is
// lifted by the shadow gain, the bright half lowered by the highlight gain.
TEST(LocalToneMapping, ShadowRecoveryLiftsDarkAndHighlightRecoveryLowersBright) {
  const auto twoHalves = [](u32 x, u32 y) {
    const u16 v = static_cast<u16>((x < 128 ? 1200 : 40000) + ((x + y) % 2) * 4);
    return Pixel{v, v, v};
  };
  Scene scene(256, 64, twoHalves);
  const u32 dark = 20, bright = 236, row = 32;
  const f64 darkLuma = scene.level(0).At(dark / 2, row / 2) * 256.0;
  const f64 brightLuma = scene.level(0).At(bright / 2, row / 2) * 256.0;
  struct Case {
    f32 shadow, highlight;
  };
  for (const Case& c : {Case{100, 0}, Case{0, 100}, Case{50, 50}}) {
    CProcessingSettings s = Settings(0.05f, c.shadow, c.highlight);
    s.baseCurve = {};
    const std::vector<u16> out = Develop(scene, s);
    const auto at = [&](u32 x) { return out[3 * (size_t{row} * scene.width() + x)]; };
    const std::string what = "shadow " + std::to_string(c.shadow) + ", highlight " + std::to_string(c.highlight);
    const u16 darkIn = scene.At(dark, row)[0], brightIn = scene.At(bright, row)[0];
    ExpectFactorNear(darkIn, at(dark), darkLuma, 128, c.shadow, c.highlight, what + ", dark");
    ExpectFactorNear(brightIn, at(bright), brightLuma, 128, c.shadow, c.highlight, what + ", bright");
    if (c.shadow > 0) {
      EXPECT_GT(at(dark), darkIn * 1.5) << what;
    }
    if (c.highlight > 0) {
      EXPECT_LT(at(bright), brightIn * 0.95) << what;
    } else {
      EXPECT_GE(at(bright), brightIn) << what;
    }
  }
}

struct MissingCase {
  std::string name;
  f32 scale;
  int missing;  // level index left out, or -1 for no pyramid at all
  bool processed;
};

// Tiles whose grey levels are not there are copied through, and Prepare says
// so once; a level the radius does not use may be missing.
TEST(LocalToneMapping, MissingLevelsCopyTheTile) {
  const MissingCase cases[] = {
      {"no pyramid", 1.0f, -1, false},
      {"no level 0", 0.05f, 0, false},
      {"no level 2, radius 192", 1.0f, 2, false},
      {"no level 2, radius 10", 0.05f, 2, true},
      {"no level 1", 1.0f, 1, true},
  };
  Scene scene(80, 40, Textured);
  const std::vector<u16> input = Samples(scene.image());
  for (const MissingCase& c : cases) {
    CProcessingSettings s = Settings(c.scale, 90, 90);
    scene.AttachTo(s);
    const std::vector<u16> complete = Develop(scene, s);
    if (c.missing < 0) {
      for (CImageBuffer*& level : s.pyramid) level = nullptr;
    } else {
      s.pyramid[1 + c.missing] = nullptr;
    }
    Op op;
    BandRunner runner(3, Op::MaxScratchBytes(192));
    GuardedImage dst(scene.width(), scene.height(), Rgb16);
    testing::internal::CaptureStdout();
    runner.Run(op, scene.image(), dst.view(), s, nullptr, nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, c.processed ? "" : Op::kMissingLevels) << c.name;
    EXPECT_EQ(Samples(dst.view()), c.processed ? complete : input) << c.name;
    EXPECT_NE(complete, input) << c.name;
  }
}

// Levels of other sizes than the frame's (the raw processor only reports a
// mis-sized pyramid) are read inside their own samples; the sanitizer build
// sees every level as a heap block of exactly its size. A level whose region
// is part of a larger view reads that region only.
TEST(LocalToneMapping, LevelsOfAnySizeAreReadInside) {
  Scene scene(120, 72, Textured);
  struct Size {
    u32 w, h;
  };
  for (const Size& size : {Size{1, 1}, Size{3, 2}, Size{30, 18}, Size{200, 150}}) {
    Level level0(size.w, size.h), level2(std::max(1u, size.w / 4), std::max(1u, size.h / 4));
    for (Level* l : {&level0, &level2}) {
      for (u32 i = 0; i < l->view.GetWidth() * l->view.GetHeight(); ++i) l->memory[i] = static_cast<u8>(120 + i % 50);
    }
    // The same samples as the region of views with a margin of 0xFF.
    const auto framed = [](Level& l, std::vector<u8>& memory, CImageBuffer& view) {
      const u32 w = l.view.GetWidth(), h = l.view.GetHeight();
      memory.assign(size_t{w + 4} * (h + 4), 0xFF);
      view.Attach(w, h, 2, Grey8, 0, memory.data());
      for (u32 y = 0; y < h; ++y) std::memcpy(view.GetRoiData() + size_t{y} * view.GetStride(), &l.At(0, y), w);
    };
    std::vector<u8> memory0, memory2;
    CImageBuffer framed0, framed2;
    framed(level0, memory0, framed0);
    framed(level2, memory2, framed2);
    for (f32 scale : {1.0f, 0.05f}) {
      CProcessingSettings s = Settings(scale, 80, 80);
      s.pyramid[1] = &level0.view;
      s.pyramid[3] = &level2.view;
      const std::vector<u16> out = Develop(scene, s);
      EXPECT_NE(out, Samples(scene.image()));
      s.pyramid[1] = &framed0;
      s.pyramid[3] = &framed2;
      EXPECT_EQ(Develop(scene, s), out) << size.w << " x " << size.h << ", scale " << scale;
    }
  }
}

TEST(LocalToneMapping, TooLittleScratchLeavesTheTileUnwritten) {
  Scene scene(40, 24, Textured);
  CProcessingSettings s = Settings(1.0f, 50, 50);
  scene.AttachTo(s);
  Op op;
  op.Prepare(s);
  const u64 need = Op::ScratchBytes(Op::SizesFor(40, 24, 0, 13, op.GetRadius()));
  std::vector<u8> scratch(need + 32);
  u8* aligned = scratch.data() + (32 - reinterpret_cast<std::uintptr_t>(scratch.data()) % 32) % 32;
  for (const u64 size : {u64{0}, need - 1, need}) {
    ImageRect origin{0, 13, 0, 0};
    BandContext ctx;
    ctx.settings = &s;
    ctx.origin = &origin;
    ctx.scratch = size == 0 ? nullptr : aligned;
    ctx.scratchSize = size;
    GuardedImage dst(40, 24, Rgb16);
    testing::internal::CaptureStdout();
    op.ProcessTile(scene.image(), dst.view(), ctx);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (size < need) {
      EXPECT_EQ(printed, Op::kOutOfMemory) << size;
      EXPECT_TRUE(dst.Untouched()) << size;
    } else {
      EXPECT_EQ(printed, "");
      EXPECT_TRUE(dst.UntouchedOutside(0, 0, 40, 24));
      EXPECT_NE(Samples(dst.view()), Samples(scene.image()));
    }
  }
}

// Bands of other heights cut the tiles at other rows; every pixel still
// comes out the same.
TEST(LocalToneMapping, SameResultForOneThreeAndSixteenBands) {
  Scene scene(300, 700, Textured);
  ThreadPool pool("GenericThreadPool", 16);
  for (f32 scale : {1.0f, 0.5f, 0.05f}) {
    const CProcessingSettings s = Settings(scale, 75, 65);
    const std::vector<u16> one = Develop(scene, s, 1, nullptr);
    EXPECT_NE(one, Samples(scene.image()));
    for (u32 bands : {3u, 16u}) EXPECT_EQ(Develop(scene, s, bands, &pool), one) << bands << " bands, scale " << scale;
  }
}

// The scene through the operation as tiles cut at the given columns and
// rows, each tile at its place in the processing frame.
std::vector<u16> RunTiles(Scene& scene, CProcessingSettings s, std::vector<u32> cutsX, std::vector<u32> cutsY) {
  scene.AttachTo(s);
  Op op;
  op.Prepare(s);
  GuardedImage dst(scene.width(), scene.height(), Rgb16);
  cutsX.insert(cutsX.begin(), 0);
  cutsX.push_back(scene.width());
  cutsY.insert(cutsY.begin(), 0);
  cutsY.push_back(scene.height());
  std::vector<u8> scratch;
  for (size_t j = 0; j + 1 < cutsY.size(); ++j) {
    for (size_t i = 0; i + 1 < cutsX.size(); ++i) {
      const ImageRect tile{cutsY[j], cutsX[i], cutsX[i + 1] - cutsX[i], cutsY[j + 1] - cutsY[j]};
      ImageRect origin = tile;
      const u64 need = Op::ScratchBytes(Op::SizesFor(tile.width, tile.height, tile.top, tile.left, op.GetRadius()));
      scratch.assign(need + 64, 0);
      const size_t skew = (32 - reinterpret_cast<std::uintptr_t>(scratch.data()) % 32) % 32;
      BandContext ctx;
      ctx.settings = &s;
      ctx.origin = &origin;
      ctx.scratch = scratch.data() + skew;
      ctx.scratchSize = need;
      CImageBuffer srcTile = scene.image(), dstTile = dst.view();
      srcTile.SetRoi(ImageRect{srcTile.GetRoiY() + tile.top, srcTile.GetRoiX() + tile.left, tile.width, tile.height});
      dstTile.SetRoi(ImageRect{dstTile.GetRoiY() + tile.top, dstTile.GetRoiX() + tile.left, tile.width, tile.height});
      op.ProcessTile(srcTile, dstTile, ctx);
    }
  }
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, scene.width(), scene.height()));
  return Samples(dst.view());
}

// Sharpening's border puts the tone mapping's rectangle at (-2, -2). A tile
// there reads the levels clamped to their first row and column: it gives
// what the same tile gives 8 pixels further right and down, over levels that
// repeat their first row and column over those 8 pixels.
TEST(LocalToneMapping, TileLeftOfAndAboveTheFrameReadsTheLevelsFromTheirEdge) {
  Scene scene(150, 120, Textured);
  CProcessingSettings s = Settings(1.0f, 70, 60);
  scene.AttachTo(s);
  CProcessingSettings moved = s;
  std::vector<std::unique_ptr<Level>> movedLevels;
  for (int i = 0; i < 3; ++i) {
    const u32 pad = 8u >> (i + 1);  // 8 pixels at 1/2, 1/4 and 1/8
    Level& level = scene.level(i);
    const u32 w = level.view.GetRoiWidth(), h = level.view.GetRoiHeight();
    movedLevels.push_back(std::make_unique<Level>(w + pad, h + pad));
    Level& shifted = *movedLevels.back();
    for (u32 y = 0; y < h + pad; ++y) {
      for (u32 x = 0; x < w + pad; ++x) shifted.At(x, y) = level.At(x < pad ? 0 : x - pad, y < pad ? 0 : y - pad);
    }
    moved.pyramid[1 + i] = &shifted.view;
  }
  Op op;
  op.Prepare(s);
  const auto tile = [&](const CProcessingSettings& settings, u32 at) {
    constexpr u32 kW = 64, kH = 48;
    ImageRect origin{at, at, 0, 0};
    const u64 need = Op::ScratchBytes(Op::SizesFor(kW, kH, at, at, op.GetRadius()));
    std::vector<u8> scratch(need + 32);
    BandContext ctx;
    ctx.settings = &settings;
    ctx.origin = &origin;
    ctx.scratch = scratch.data() + (32 - reinterpret_cast<std::uintptr_t>(scratch.data()) % 32) % 32;
    ctx.scratchSize = need;
    CImageBuffer src = scene.image();
    src.SetRoi(ImageRect{src.GetRoiY(), src.GetRoiX(), kW, kH});
    GuardedImage dst(kW, kH, Rgb16);
    op.ProcessTile(src, dst.view(), ctx);
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, kW, kH));
    return std::make_pair(Samples(dst.view()), Samples(src));
  };
  const auto [corner, unchanged] = tile(s, 0u - 2);
  EXPECT_NE(corner, unchanged);
  EXPECT_EQ(corner, tile(moved, 6).first);
}

struct TilingCase {
  std::string name;
  f32 scale;
  u8 monochrome;
};

class LocalToneMappingTiling : public testing::TestWithParam<TilingCase> {};

// Every pixel comes out the same whichever tile it lies in and wherever that
// tile starts: the bases and maps are made over margins wide enough for
// their filters.
TEST_P(LocalToneMappingTiling, SameResultForAnyTileLayout) {
  Scene scene(150, 120, Textured);
  CProcessingSettings s = Settings(GetParam().scale, 80, 70);
  s.monochrome = GetParam().monochrome;
  const std::vector<u16> whole = RunTiles(scene, s, {}, {});
  EXPECT_EQ(RunTiles(scene, s, {13, 77, 141}, {5, 64, 99}), whole);
  // Tiles starting one short of a multiple of 8 have the widest bases.
  EXPECT_EQ(RunTiles(scene, s, {1, 7, 71}, {7, 15, 79, 119}), whole);
}

INSTANTIATE_TEST_SUITE_P(Radii, LocalToneMappingTiling,
                         testing::Values(TilingCase{"full_scale_r192", 1.0f, 0},
                                         TilingCase{"half_scale_r96", 0.5f, 0},
                                         TilingCase{"monochrome_r192", 1.0f, 1},
                                         TilingCase{"scale_0_3_r58", 0.3f, 0},
                                         TilingCase{"scale_0_05_r10", 0.05f, 0},
                                         TilingCase{"scale_0_004_r0", 0.004f, 0}),
                         [](const testing::TestParamInfo<TilingCase>& info) { return info.param.name; });


// The eleven scratch buffers of one tile, each in a block of its own between
// guard bytes, the buffers themselves filled with noise.
class GuardedScratch {
 public:
  static constexpr size_t kGuard = 8192;

  GuardedScratch(const Op::TileSizes& z, u8 guard, u32 seed) : guard_(guard) {
    std::mt19937 gen(seed);
    const auto make = [&](CImageBuffer& b, u64 w, u64 h, u32 format) {
      CImageBuffer probe;
      probe.Attach(static_cast<u32>(w), static_cast<u32>(h), 0, format, 32, nullptr);
      blocks_.emplace_back(kGuard + probe.GetMemorySize() + kGuard, guard);
      std::vector<u8>& block = blocks_.back();
      for (size_t i = kGuard; i < kGuard + probe.GetMemorySize(); ++i) block[i] = static_cast<u8>(gen());
      b.Attach(static_cast<u32>(w), static_cast<u32>(h), 0, format, 32, block.data() + kGuard);
    };
    blocks_.reserve(11);
    for (CImageBuffer* b : {&s.K, &s.B, &s.A, &s.E}) make(*b, z.bw, z.bh, Grey16);
    for (CImageBuffer* b : {&s.J, &s.I, &s.C, &s.D}) make(*b, z.fw, z.fh, GreyFloat);
    for (CImageBuffer* b : {&s.H, &s.G, &s.F}) make(*b, z.hw, z.hh, Grey16);
  }

  // The buffers (K, B, A, E, J, I, C, D, H, G, F) whose guards were written.
  std::string Overrun() const {
    static const char* const kNames[] = {"K", "B", "A", "E", "J", "I", "C", "D", "H", "G", "F"};
    std::string names;
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const std::vector<u8>& b = blocks_[i];
      const auto intact = [&](size_t from, size_t to) {
        return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                           [&](u8 v) { return v == guard_; });
      };
      if (!intact(0, kGuard) || !intact(b.size() - kGuard, b.size())) names += kNames[i];
    }
    return names;
  }

  Op::TileScratch s;

 private:
  u8 guard_;
  std::vector<std::vector<u8>> blocks_;
};

struct BufferCase {
  std::string name;
  u32 width, height, left, top;
  f32 scale;
};

class LocalToneMappingBuffers : public testing::TestWithParam<BufferCase> {};

// Each step stays inside its own buffer, and what it reads was written
// before: guard bytes stay as they were, and neither the guards' value nor
// the buffers' earlier contents change the result.
TEST_P(LocalToneMappingBuffers, StayInsideTheirBuffersAndReadOnlyWhatWasWritten) {
  const BufferCase& c = GetParam();
  static Scene scene(300, 300, Textured);
  CProcessingSettings s = Settings(c.scale, 60, 50);
  scene.AttachTo(s);
  Op op;
  op.Prepare(s);
  ImageRect origin{c.top, c.left, 0, 0};
  BandContext ctx;
  ctx.settings = &s;
  ctx.origin = &origin;
  CImageBuffer src = scene.image();
  src.SetRoi(ImageRect{src.GetRoiY() + c.top, src.GetRoiX() + c.left, c.width, c.height});
  std::vector<u16> first;
  for (const auto& [guard, seed] : std::vector<std::pair<u8, u32>>{{0x00, 1}, {0xFF, 2}, {0x7F, 3}}) {
    GuardedScratch scratch(Op::SizesFor(c.width, c.height, c.top, c.left, op.GetRadius()), guard, seed);
    GuardedImage dst(c.width, c.height, Rgb16, 1);
    op.RunTile(src, dst.view(), ctx, scratch.s);
    EXPECT_EQ(scratch.Overrun(), "") << "guard " << int{guard};
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, c.width, c.height));
    const std::vector<u16> out = Samples(dst.view());
    if (first.empty()) {
      first = out;
    } else {
      EXPECT_EQ(out, first) << "guard " << int{guard};
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, LocalToneMappingBuffers,
    testing::Values(BufferCase{"full_tile_offset_7", 256, 256, 7, 7, 1.0f},
                    BufferCase{"width_63_offset_15", 63, 71, 15, 23, 1.0f},
                    BufferCase{"half_scale_band_end", 256, 40, 0, 0, 0.5f},
                    BufferCase{"one_pixel", 1, 1, 13, 3, 1.0f},
                    BufferCase{"small_radius_offset_7", 56, 9, 7, 31, 0.05f},
                    BufferCase{"no_passes", 200, 17, 7, 7, 0.004f}),
    [](const testing::TestParamInfo<BufferCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Vm::IC

#include "engine/ops/ColorManagement.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/RawFrame.h"
#include "engine/ops/ColorManagementRows.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"
#include "support/CurveTables.h"

namespace Vm::IC {
namespace {

using lumetra::test::MakeCurveLut;
using Pixel = std::array<u16, 3>;

constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
constexpr u16 kGuard = 0xBEEF;
constexpr u32 kMargin = 2;  // guard pixels around the destination region

// Rgb16 source and destination of w x h pixels, each region inside a margin
// of guard pixels so that a write outside the region shows.
class Frame {
 public:
  Frame(u32 w, u32 h, const std::vector<Pixel>& pixels) : w_(w), h_(h) {
    const size_t samples = 3 * size_t{w + 2 * kMargin} * (h + 2 * kMargin);
    srcMem_.assign(samples, kGuard);
    dstMem_.assign(samples, kGuard);
    src_.Attach(w, h, kMargin, Rgb16, 0, reinterpret_cast<u8*>(srcMem_.data()));
    dst_.Attach(w, h, kMargin, Rgb16, 0, reinterpret_cast<u8*>(dstMem_.data()));
    for (u32 i = 0; i < w * h; ++i) {
      for (int c = 0; c < 3; ++c) Sample(src_, i % w, i / w)[c] = pixels[i][c];
    }
  }

  CImageBuffer& src() { return src_; }
  CImageBuffer& dst() { return dst_; }

  std::vector<Pixel> Result() {
    std::vector<Pixel> out(size_t{w_} * h_);
    for (u32 i = 0; i < w_ * h_; ++i) {
      for (int c = 0; c < 3; ++c) out[i][c] = Sample(dst_, i % w_, i / w_)[c];
    }
    return out;
  }

  // Samples outside the destination region that are no longer guards.
  int GuardsOverwritten() {
    int n = 0;
    const u32 fullW = w_ + 2 * kMargin;
    for (size_t i = 0; i < dstMem_.size(); ++i) {
      const u32 x = static_cast<u32>(i / 3 % fullW), y = static_cast<u32>(i / 3 / fullW);
      const bool inside = x >= kMargin && x < kMargin + w_ && y >= kMargin && y < kMargin + h_;
      if (!inside && dstMem_[i] != kGuard) ++n;
    }
    return n;
  }

 private:
  static u16* Sample(const CImageBuffer& b, u32 x, u32 y) {
    return reinterpret_cast<u16*>(b.GetRoiData() + size_t{y} * b.GetStride()) + 3 * x;
  }

  u32 w_, h_;
  std::vector<u16> srcMem_, dstMem_;
  CImageBuffer src_, dst_;
};

// Runs the operation over the whole frame as one band, with exactly the
// scratch that a tile of the frame's tile width needs.
std::vector<Pixel> Develop(const CProcessingSettings& s, u32 w, u32 h, const std::vector<Pixel>& pixels,
                           RgbHistogram* histogram = nullptr) {
  Frame frame(w, h, pixels);
  std::vector<u8> scratch(CImgOpColorManagement::ScratchBytes(std::min(w, 512u)));
  ImageRect origin{0, 0, w, h};
  BandContext ctx;
  ctx.settings = &s;
  ctx.origin = &origin;
  ctx.scratch = scratch.data();
  ctx.scratchSize = scratch.size();
  ctx.histogram = histogram;
  CImgOpColorManagement op;
  op.ProcessBand(frame.src(), frame.dst(), ctx);
  EXPECT_EQ(frame.GuardsOverwritten(), 0);
  return frame.Result();
}

Pixel DevelopPixel(const CProcessingSettings& s, Pixel p, RgbHistogram* histogram = nullptr) {
  return Develop(s, 1, 1, {p}, histogram)[0];
}

CProcessingSettings Linear() {
  CProcessingSettings s;
  s.linear = 1;
  return s;
}

// The base table of a conversion without a tone curve: entry i = i / 16383.
CurveLut IdentityBase() { return MakeCurveLut(14, [](f32 x) { return x; }); }

std::vector<Pixel> RandomPixels(size_t n, u32 seed) {
  std::mt19937 gen(seed);
  std::vector<Pixel> px(n);
  for (auto& p : px) {
    for (auto& v : p) v = static_cast<u16>(gen());
  }
  return px;
}

// Every adjustment and every step on at once.
CProcessingSettings EveryStep() {
  CProcessingSettings s;
  s.colorMatrix = {1.6f, -0.45f, -0.15f, -0.2f, 1.4f, -0.2f, 0.02f, -0.5f, 1.48f};
  s.exposure = 20;
  s.gain = 1.1f;
  s.baseLut = MakeCurveLut(14, [](f32 x) { return std::sqrt(x); });
  s.saturation = 30;
  s.contrast = 25;
  s.brightness = -10;
  s.gamma[0] = 0.3f;
  s.inputWhite[2] = 0.9f;
  s.outputBlack[3] = 0.05f;
  s.redLut = MakeCurveLut(11, [](f32 x) { return x * x; });
  s.lumaLut = MakeCurveLut(11, [](f32 x) { return std::min(1.0f, 1.3f * x); });
  s.rgbLut = MakeCurveLut(11, [](f32 x) { return x * (2.0f - x); });
  s.colorBalanceOn = 1;
  const f32 balance[9] = {1.1f, 1.0f, 0.9f, 1.0f, 1.02f, 0.97f, 0.95f, 1.0f, 1.05f};
  std::copy(std::begin(balance), std::end(balance), s.colorBalance);
  return s;
}

u64 Total(const u32* bins, u32 n) { return std::accumulate(bins, bins + n, u64{0}); }

TEST(EncodingCurve, BranchesAndBreakpoint) {
  const f32 offset = std::bit_cast<f32>(std::bit_cast<u32>(0.075f) + 6);  // six units above 0.075f
  struct Case {
    f32 x, expected;
  };
  const f32 knee = 0.01947f;
  const f32 aboveKnee = std::nextafter(knee, 1.0f);
  const Case cases[] = {
      {kNaN, 0.0f},
      {-kInf, 0.0f},
      {-0.5f, 0.0f},
      {0.0f, 0.0f},
      {0.01f, 3.8521f * 0.01f},
      {knee, 3.8521f * knee},  // the toe includes the knee
      {aboveKnee, 1.075f * std::sqrt(aboveKnee) - offset},
      {0.25f, 1.075f * 0.5f - offset},
      {1.0f, 1.075f - offset},
      {kInf, kInf},
  };
  for (const Case& c : cases) {
    f32 row[3] = {c.x, c.x, c.x};
    kEncodingCurve(1, row);
    for (f32 v : row) EXPECT_EQ(std::bit_cast<u32>(v), std::bit_cast<u32>(c.expected)) << "x = " << c.x;
  }
  // The linear toe and the square-root law meet at the knee to within 4e-7.
  EXPECT_NEAR(3.8521f * knee, 1.075f * std::sqrt(knee) - offset, 4e-7f);
}

TEST(LevelsGamma, EndsFixedMiddleLiftedInverseForNegativeStrength) {
  for (f32 g : {-1.0f, -0.4f, 0.3f, 1.0f}) {
    EXPECT_NEAR(LevelsGamma(0.0f, g), 0.0f, 1e-6f) << g;
    EXPECT_NEAR(LevelsGamma(1.0f, g), 1.0f, 1e-6f) << g;
  }
  EXPECT_GT(LevelsGamma(0.25f, 1.0f), 0.49f);  // the fourth-root curve lifts the middle
  EXPECT_LT(LevelsGamma(0.25f, -1.0f), 0.09f);
  EXPECT_EQ(LevelsGamma(0.25f, 0.0f), 0.25f);  // weight 0: unchanged
  for (f32 x : {0.05f, 0.3f, 0.7f, 0.95f}) {
    EXPECT_NEAR(LevelsGamma(LevelsGamma(x, 1.0f), -1.0f), x, 2e-6f) << x;
    // Partial strength blends x with the full curve by 1 - (1 - |g|)^2.
    EXPECT_NEAR(LevelsGamma(x, 0.5f), 0.25f * x + 0.75f * LevelsGamma(x, 1.0f), 1e-6f) << x;
  }
  // Below 0 both curves go on along their slope at 0.
  for (f32 g : {-1.0f, 1.0f}) {
    const f32 slope = LevelsGamma(1e-4f, g) / 1e-4f;
    EXPECT_NEAR(LevelsGamma(-0.1f, g), -0.1f * slope, 2e-3f * std::fabs(slope)) << g;
  }
}

TEST(ColorManagement, OperationTraits) {
  CImgOpColorManagement op;
  EXPECT_STREQ(op.GetName(), "ColorManagement");
  EXPECT_EQ(op.GetTileSize(), (ImageRect{0, 0, 512, 8}));
  EXPECT_EQ(op.GetOutputFormat(), Rgb16);
  u32 h = 9, v = 9;
  op.GetBorder(h, v);
  EXPECT_EQ(h + v, 0u);
  EXPECT_FALSE(op.IsPassThrough());
}

// Defaults: matrix, base curve, encoding curve and output only. With the
// identity base table, 16384 -> 0.2500038 -> entry 4095 / 16383 ->
// 1.075 sqrt - 0.07500005 -> 30306; 1000 and 300 stay on the linear toe.
TEST(ColorManagement, DefaultsRunMatrixBaseCurveAndEncoding) {
  CProcessingSettings s;
  s.baseLut = IdentityBase();
  EXPECT_EQ(DevelopPixel(s, {0, 65535, 16384}), (Pixel{0, 65535, 30306}));
  EXPECT_EQ(DevelopPixel(s, {1000, 300, 40000}), (Pixel{3836, 1140, 50122}));

  // The base table is applied: a flat table gives flat output.
  s.baseLut = MakeCurveLut(14, [](f32) { return 0.3f; });
  const f32 encoded = 1.075f * std::sqrt(0.3f) - 0.07500005f;
  const u16 flat = static_cast<u16>(encoded * 65535.0f);
  EXPECT_EQ(DevelopPixel(s, {7, 30000, 65535}), (Pixel{flat, flat, flat}));
}

// Linear: no base curve (the flat table below is ignored), no encoding
// curve; the samples are scaled by 2^(exposure / 50) x gain, truncated.
TEST(ColorManagement, LinearScalesByExposureAndGain) {
  struct Case {
    i32 exposure;
    f32 gain;
    Pixel in, out;
  };
  const Case cases[] = {
      {0, 1.0f, {0, 1000, 65535}, {0, 1000, 65535}},
      {0, 1.0f, {257, 1001, 20000}, {256, 1001, 20000}},  // 257 / 65535 x 65535 falls just short
      {50, 1.0f, {1000, 1001, 20000}, {2000, 2002, 40000}},
      {50, 1.0f, {40000, 65535, 257}, {65535, 65535, 513}},
      {-50, 1.0f, {1000, 20000, 65535}, {500, 10000, 32767}},
      {100, 1.0f, {1000, 1001, 20000}, {4000, 4004, 65535}},
      {0, 2.0f, {1000, 30000, 40000}, {2000, 60000, 65535}},
      // Extreme exposures scale by infinity or by 0: every value is limited,
      // and 0 x infinity, not a number, is written as 0.
      {100000, 1.0f, {1, 1000, 65535}, {65535, 65535, 65535}},
      {100000, 1.0f, {0, 0, 1}, {0, 0, 65535}},
      {std::numeric_limits<i32>::max(), 1.0f, {1, 1000, 65535}, {65535, 65535, 65535}},
      {-100000, 1.0f, {1, 1000, 65535}, {0, 0, 0}},
      {std::numeric_limits<i32>::min(), 1.0f, {1, 1000, 65535}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    CProcessingSettings s = Linear();
    s.baseLut = MakeCurveLut(14, [](f32) { return 0.0f; });
    s.exposure = c.exposure;
    s.gain = c.gain;
    EXPECT_EQ(DevelopPixel(s, c.in), c.out) << "exposure " << c.exposure << " gain " << c.gain;
    // Developed with the default settings (base and encoding curves), the
    // extremes end where white and black end.
    if (c.exposure >= 100000 || c.exposure <= -100000) {
      CProcessingSettings developed;
      developed.baseLut.Build(developed.baseCurve, 14);
      const Pixel white = DevelopPixel(developed, {65535, 65535, 65535});
      const Pixel black = DevelopPixel(developed, {0, 0, 0});
      developed.exposure = c.exposure;
      const Pixel out = DevelopPixel(developed, c.in);
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(out[ch], c.out[ch] == 0 ? black[ch] : white[ch]) << "exposure " << c.exposure << ", " << ch;
      }
    }
  }
}

TEST(ColorManagement, MatrixMixesChannelsAndLimitsTheResult) {
  CProcessingSettings s = Linear();
  s.colorMatrix = {0, 1, 0, 0.5f, 0, 0.5f, -1, 0, 0};  // R <- G, G <- mean of R and B, B <- -R
  EXPECT_EQ(DevelopPixel(s, {40000, 1000, 20000}), (Pixel{1000, 30000, 0}));
  s.colorMatrix = {2, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(DevelopPixel(s, {40000, 1000, 20000}), (Pixel{65535, 1000, 20000}));
}

// Levels in linear mode, so that nothing else changes the values.
TEST(ColorManagement, LevelsMapInputRangeGammaAndOutputRange) {
  struct Case {
    std::string name;
    std::function<void(CProcessingSettings&)> set;
    Pixel in, out;
  };
  const std::vector<Case> cases = {
      {"defaults", [](CProcessingSettings&) {}, {0, 16384, 65535}, {0, 16384, 65535}},
      // Divided by the output range: 1 -> 1 / 0.8 + 0.1 = 1.35, clamped to 1.
      {"global output 0.1 to 0.9",
       [](CProcessingSettings& s) {
         s.outputBlack[0] = 0.1f;
         s.outputWhite[0] = 0.9f;
       },
       {65535, 0, 32768},
       {65535, 6553, 47513}},
      {"red input white 0.8", [](CProcessingSettings& s) { s.inputWhite[1] = 0.8f; }, {32768, 32768, 32768},
       {40960, 32768, 32768}},
      // A moved black at full range is a step of its own.
      {"blue shifted by 0.05",
       [](CProcessingSettings& s) {
         s.inputBlack[3] = 0.05f;
         s.inputWhite[3] = 1.05f;
       },
       {32768, 32768, 32768},
       {32768, 32768, 29491}},
      {"global gamma 1", [](CProcessingSettings& s) { s.gamma[0] = 1.0f; }, {16384, 0, 65535}, {32465, 0, 65535}},
      {"global gamma 0.5", [](CProcessingSettings& s) { s.gamma[0] = 0.5f; }, {16384, 0, 65535}, {28445, 0, 65535}},
      {"green gamma -1", [](CProcessingSettings& s) { s.gamma[2] = -1.0f; }, {16384, 16384, 16384},
       {16384, 5662, 16384}},
      // White equal to black: a threshold at the black point.
      {"blue input range zero",
       [](CProcessingSettings& s) {
         s.inputBlack[3] = 0.5f;
         s.inputWhite[3] = 0.5f;
       },
       {30000, 30000, 39321},
       {30000, 30000, 65535}},
      {"blue input range zero, below", [](CProcessingSettings& s) { s.inputBlack[3] = s.inputWhite[3] = 0.5f; },
       {30000, 30000, 26214}, {30000, 30000, 0}},
      // Output white equal to output black: everything at that level.
      {"global output range zero", [](CProcessingSettings& s) { s.outputBlack[0] = s.outputWhite[0] = 0.3f; },
       {0, 40000, 65535}, {19660, 19660, 19660}},
  };
  for (const Case& c : cases) {
    CProcessingSettings s = Linear();
    c.set(s);
    EXPECT_EQ(DevelopPixel(s, c.in), c.out) << c.name;
  }
}

// The clamp to [0, 1] shows in the colour balance that follows: with
// neutral values a pixel whose red is 3 gets its knee compression, which
// also pulls green (0.9) down; clamped first, red is 1, nothing passes the
// knee and green stays 0.9 (58983).
TEST(ColorManagement, ClampFollowsNarrowedRangesAndGammasOnly) {
  struct Case {
    std::string name;
    std::function<void(CProcessingSettings&)> set;
    bool clamped;
  };
  const std::vector<Case> cases = {
      {"no levels", [](CProcessingSettings&) {}, false},
      {"blue input white 0.8", [](CProcessingSettings& s) { s.inputWhite[3] = 0.8f; }, true},
      {"global gamma", [](CProcessingSettings& s) { s.gamma[0] = 0.0002f; }, true},
      {"red output range 0.5", [](CProcessingSettings& s) { s.outputWhite[1] = 0.5f; }, true},
      // Blue moved by 0.05 at full range: a blue step, but no clamp.
      {"blue shifted",
       [](CProcessingSettings& s) {
         s.inputBlack[3] = 0.05f;
         s.inputWhite[3] = 1.05f;
       },
       false},
  };
  for (const Case& c : cases) {
    CProcessingSettings s = Linear();
    s.gain = 3.0f;
    s.colorBalanceOn = 1;
    c.set(s);
    const Pixel out = DevelopPixel(s, {65535, 19661, 0});
    EXPECT_EQ(out[0], 65535) << c.name;
    if (c.clamped) {
      EXPECT_NEAR(out[1], 58983, 2) << c.name;
    } else {
      EXPECT_LT(out[1], 57500) << c.name;
    }
  }
}

TEST(ColorManagement, ChannelAndRgbCurvesLookUpTheirTables) {
  CProcessingSettings s = Linear();
  s.redLut = MakeCurveLut(11, [](f32 x) { return 1.0f - x; });
  // 16384 -> entry 511 of 2047 -> 1 - 511 / 2047 -> 49175; green and blue keep theirs.
  EXPECT_EQ(DevelopPixel(s, {16384, 16384, 1000}), (Pixel{49175, 16384, 1000}));

  // An inactive table is not applied, however it is filled.
  s.redLut.active = false;
  EXPECT_EQ(DevelopPixel(s, {16384, 16384, 1000}), (Pixel{16384, 16384, 1000}));

  // Channel curves come before the RGB curve: red to 1, then everything halved.
  s.redLut = MakeCurveLut(11, [](f32) { return 1.0f; });
  s.rgbLut = MakeCurveLut(11, [](f32 x) { return 0.5f * x; });
  const Pixel out = DevelopPixel(s, {0, 65535, 0});
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], 32767);
  EXPECT_EQ(out[2], 0);
}

TEST(ColorManagement, LumaCurveRebuildsPixelsAtTheMappedLuminance) {
  const Pixel in{32768, 19661, 6554};  // about 0.5, 0.3, 0.1: luminance 0.337
  const auto luminance = [](const Pixel& p) { return (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 65535.0; };
  CProcessingSettings s = Linear();

  // Darkening scales the channels: ratios kept. The table holds y / 2 at
  // steps of 1 / 2047, looked up at the entry below.
  s.lumaLut = MakeCurveLut(11, [](f32 y) { return 0.5f * y; });
  Pixel out = DevelopPixel(s, in);
  const double scale = static_cast<double>(out[0]) / in[0];
  for (int c = 1; c < 3; ++c) EXPECT_NEAR(static_cast<double>(out[c]) / in[c], scale, 2e-4) << c;
  EXPECT_LE(luminance(out), 0.5 * luminance(in));
  EXPECT_GE(luminance(out), 0.5 * (luminance(in) - 1.0 / 2047) - 1e-4);

  // Brightening blends towards white at the mapped luminance; the channel
  // order stays and no channel passes 1.
  for (f32 gain : {1.8f, 2.9f}) {
    s.lumaLut = MakeCurveLut(11, [gain](f32 y) { return std::min(1.0f, gain * y); });
    out = DevelopPixel(s, in);
    EXPECT_NEAR(luminance(out), gain * luminance(in), 2e-3) << gain;
    EXPECT_GT(out[0], out[1]);
    EXPECT_GT(out[1], out[2]);
  }
}

// A grey pixel (16384) through the steps, its bin noted at each tap: raw
// sample, 0.25 after the matrix, 0.3 after a flat base table, then the
// encoding curve (0.5138), contrast 50 (0.6864) and brightness 50 (0.8840).
TEST(ColorManagement, HistogramCountsAtTheTap) {
  struct Case {
    i32 tap;
    i32 bin;  // -1: nothing counted
  };
  const Case cases[] = {{0, -1}, {1, 511}, {2, 128}, {3, 153}, {4, 153}, {5, 263},
                        {6, 351}, {7, 452}, {10, 307}, {11, 307}, {12, -1}};
  for (const Case& c : cases) {
    CProcessingSettings s;
    s.baseLut = MakeCurveLut(14, [](f32) { return 0.3f; });
    s.contrast = 50;
    s.brightness = 50;
    s.rgbLut = MakeCurveLut(11, [](f32) { return 0.6f; });
    s.colorBalanceOn = 1;
    s.histogramTap = c.tap;
    RgbHistogram h(512, true, true);
    Develop(s, 3, 2, std::vector<Pixel>(6, Pixel{16384, 16384, 16384}), &h);
    for (u32* bins : {h.red(), h.green(), h.blue()}) {
      EXPECT_EQ(Total(bins, 512), c.bin < 0 ? 0u : 6u) << "tap " << c.tap;
      if (c.bin >= 0) {
        EXPECT_EQ(bins[c.bin], 6u) << "tap " << c.tap;
      }
    }
    EXPECT_EQ(Total(h.third(), 512), 0u);  // only red, green and blue are counted
    EXPECT_EQ(Total(h.fifth(), 512), 0u);
  }
}

// With no step after the encoding curve the operation runs the read, the
// matrix, the curves and the output as one pass and takes the histogram bins
// from it. Pixels and counts are those of the steps one after another (the
// scalar row steps), for any width and with the counts kept locally or in the
// shared bins (more bins than a tile keeps of its own).
TEST(ColorManagement, OnePassGivesTheStepsPixelsAndCounts) {
  const struct {
    const char* name;
    bool linear;
    i32 tap;
    u32 bins;
  } cases[] = {
      {"defaults, nothing counted", false, 0, 512},    {"defaults, counted after brightness", false, 7, 512},
      {"counted after the encoding curve", false, 5, 512}, {"counted at the end, odd bins", false, 11, 1000},
      {"counted into the shared bins", false, 7, 2048}, {"linear, counted", true, 7, 512},
  };
  for (const auto& c : cases) {
    for (u32 w : {1u, 3u, 37u, 530u}) {
      const u32 h = 3;
      CProcessingSettings s;
      s.linear = c.linear ? 1 : 0;
      s.colorMatrix = {1.6f, -0.45f, -0.15f, -0.2f, 1.4f, -0.2f, 0.02f, -0.5f, 1.48f};
      s.baseLut = MakeCurveLut(14, [](f32 x) { return x * (2.0f - x); });
      s.histogramTap = c.tap;
      std::vector<Pixel> pixels = RandomPixels(size_t{w} * h, w * 7 + static_cast<u32>(c.tap));
      pixels[0] = {65535, 65535, 65535};
      RgbHistogram histogram(c.bins, true, true);
      const std::vector<Pixel> got = Develop(s, w, h, pixels, &histogram);

      // Exposure 0 and gain 1: the matrix is scaled by 1 / 65535 alone.
      f32 matrix[9];
      for (int i = 0; i < 9; ++i) matrix[i] = 1.0f / 65535.0f * s.colorMatrix[static_cast<size_t>(i)];
      const color_management_rows::FrontSteps steps{matrix, c.linear ? nullptr : &s.baseLut, !c.linear};
      std::vector<std::vector<u32>> want(3, std::vector<u32>(c.bins, 0));
      const int slots = static_cast<int>((w + 3) / 4 * 4);
      std::vector<f32> row(3 * static_cast<size_t>(slots));
      std::vector<u16> out(3 * size_t{w});
      for (u32 y = 0; y < h; ++y) {
        std::vector<u16> in(3 * size_t{w});
        for (u32 x = 0; x < w; ++x) std::copy(pixels[y * w + x].begin(), pixels[y * w + x].end(), &in[3 * x]);
        color_management_rows::DevelopRow(in.data(), static_cast<int>(w), slots, steps, row.data(), out.data());
        for (u32 x = 0; x < w; ++x) {
          ASSERT_EQ(got[y * w + x], (Pixel{out[3 * x], out[3 * x + 1], out[3 * x + 2]}))
              << c.name << ", width " << w << ", pixel " << x << ", row " << y;
          for (int ch = 0; ch < 3; ++ch) {
            const f32 top = static_cast<f32>(c.bins - 1);
            ++want[static_cast<size_t>(ch)][color_management_rows::HistogramBin(row[3 * x + ch],
                                                                                static_cast<f32>(c.bins), top)];
          }
        }
      }
      const u32* counted[3] = {histogram.red(), histogram.green(), histogram.blue()};
      for (int ch = 0; ch < 3; ++ch) {
        const std::vector<u32> have(counted[ch], counted[ch] + c.bins);
        if (c.tap == 0) {
          EXPECT_EQ(Total(have.data(), c.bins), 0u) << c.name;
        } else {
          EXPECT_EQ(have, want[static_cast<size_t>(ch)]) << c.name << ", width " << w << ", colour " << ch;
        }
      }
    }
  }
}

TEST(ColorManagement, HistogramPutsNegativeAndNotANumberInBinZeroAndOneAtTheTop) {
  CProcessingSettings s = Linear();
  s.histogramTap = 2;
  s.colorMatrix = {1, 0, 0, -1, 0, 0, 0, 0, 1};  // green becomes -red
  RgbHistogram h(512, false, false);
  Develop(s, 2, 1, {Pixel{65535, 0, 0}, Pixel{16384, 0, 65535}}, &h);
  EXPECT_EQ(h.red()[511], 1u);
  EXPECT_EQ(h.red()[128], 1u);
  EXPECT_EQ(h.green()[0], 2u);
  EXPECT_EQ(h.blue()[0], 1u);
  EXPECT_EQ(h.blue()[511], 1u);

  s.gain = kNaN;
  h.Clear();
  Develop(s, 2, 1, {Pixel{65535, 0, 0}, Pixel{16384, 0, 65535}}, &h);
  for (u32* bins : {h.red(), h.green(), h.blue()}) EXPECT_EQ(bins[0], 2u);
}

// Tiles of every width from 1 to 9 (narrow ones included) give each pixel
// what a full-width tile gives it: the spare slots never leak into the
// output, and no step depends on a pixel's place in the row.
TEST(ColorManagement, TileWidthDoesNotChangeAnyPixel) {
  constexpr u32 kW = 23, kH = 3;
  const std::vector<Pixel> pixels = RandomPixels(kW * kH, 11);
  const CProcessingSettings s = EveryStep();
  const std::vector<Pixel> whole = Develop(s, kW, kH, pixels);
  CImgOpColorManagement op;
  for (u32 tw = 1; tw <= 9; ++tw) {
    Frame frame(kW, kH, pixels);
    std::vector<u8> scratch(CImgOpColorManagement::ScratchBytes(tw));
    BandContext ctx;
    ctx.settings = &s;
    ctx.scratch = scratch.data();
    ctx.scratchSize = scratch.size();
    for (u32 x = 0; x < kW; x += tw) {
      CImageBuffer srcTile = frame.src(), dstTile = frame.dst();
      const u32 w = std::min(tw, kW - x);
      srcTile.SetRoi(ImageRect{kMargin, kMargin + x, w, kH});
      dstTile.SetRoi(ImageRect{kMargin, kMargin + x, w, kH});
      op.ProcessTile(srcTile, dstTile, ctx);
    }
    EXPECT_EQ(frame.GuardsOverwritten(), 0) << tw;
    EXPECT_EQ(frame.Result(), whole) << "tile width " << tw;
  }
}

// The same image as 1, 3 and 16 bands on a pool of 16 workers: the same
// pixels and the same histogram, for the conversion's 512 bins (counted per
// band) and for a histogram too large for that (counted in place); with every
// step on and with the defaults, which run as one pass.
TEST(ColorManagement, BandSplitGivesIdenticalPixelsAndHistogram) {
  constexpr u32 kW = 1037, kH = 83;
  const std::vector<Pixel> pixels = RandomPixels(kW * kH, 5);
  CProcessingSettings defaults;
  defaults.baseLut = MakeCurveLut(14, [](f32 x) { return x * (2.0f - x); });
  ThreadPool pool("BandSplit", 16);
  CImgOpColorManagement op;
  for (const CProcessingSettings& s : {EveryStep(), defaults}) {
    for (u32 binCount : {512u, 4096u}) {
      std::vector<Pixel> first;
      std::vector<u32> firstBins;
      for (u32 bands : {1u, 3u, 16u}) {
        Frame frame(kW, kH, pixels);
        RgbHistogram h(binCount, false, false);
        lumetra::test::BandRunner runner(bands, CImgOpColorManagement::ScratchBytes(512));
        runner.Run(op, frame.src(), frame.dst(), s, &h, &pool);
        EXPECT_EQ(frame.GuardsOverwritten(), 0);
        std::vector<u32> bins;
        for (u32* b : {h.red(), h.green(), h.blue()}) {
          EXPECT_EQ(Total(b, binCount), u64{kW} * kH) << bands << " bands";
          bins.insert(bins.end(), b, b + binCount);
        }
        if (first.empty()) {
          first = frame.Result();
          firstBins = bins;
          continue;
        }
        EXPECT_EQ(frame.Result(), first) << bands << " bands";
        EXPECT_EQ(bins, firstBins) << bands << " bands, " << binCount << " bins";
      }
    }
  }
}

// A tile run on its own, outside a band, counts into bins of its own and
// adds them to the histogram: the counts of the band that holds just it.
TEST(ColorManagement, ATileOnItsOwnCountsLikeItsBand) {
  constexpr u32 kW = 301, kH = 7;
  const std::vector<Pixel> pixels = RandomPixels(kW * kH, 8);
  CProcessingSettings s = EveryStep();
  s.histogramTap = 9;
  RgbHistogram band(512, false, false);
  const std::vector<Pixel> developed = Develop(s, kW, kH, pixels, &band);

  Frame frame(kW, kH, pixels);
  std::vector<u8> scratch(CImgOpColorManagement::ScratchBytes(kW));
  ImageRect origin{0, 0, kW, kH};
  RgbHistogram tile(512, false, false);
  BandContext ctx;
  ctx.settings = &s;
  ctx.origin = &origin;
  ctx.scratch = scratch.data();
  ctx.scratchSize = scratch.size();
  ctx.histogram = &tile;
  CImgOpColorManagement op;
  op.ProcessTile(frame.src(), frame.dst(), ctx);
  EXPECT_EQ(frame.Result(), developed);
  EXPECT_EQ(ctx.bandCounts, nullptr);
  for (int c = 0; c < 3; ++c) {
    const u32* a = c == 0 ? band.red() : c == 1 ? band.green() : band.blue();
    const u32* b = c == 0 ? tile.red() : c == 1 ? tile.green() : tile.blue();
    EXPECT_EQ(Total(b, 512), u64{kW} * kH) << "channel " << c;
    EXPECT_TRUE(std::equal(a, a + 512, b)) << "channel " << c;
  }
}

TEST(ColorManagement, TooLittleScratchLeavesTheTileUnwritten) {
  const CProcessingSettings s;
  Frame frame(5, 2, RandomPixels(10, 3));
  // Five columns take eight slots of 20 bytes.
  EXPECT_EQ(CImgOpColorManagement::ScratchBytes(5), 160u);
  std::vector<u8> scratch(159);
  BandContext ctx;
  ctx.settings = &s;
  ctx.scratch = scratch.data();
  ctx.scratchSize = scratch.size();
  CImgOpColorManagement op;
  testing::internal::CaptureStdout();
  op.ProcessTile(frame.src(), frame.dst(), ctx);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), CImgOpColorManagement::kOutOfMemory);
  EXPECT_EQ(frame.Result(), std::vector<Pixel>(10, Pixel{kGuard, kGuard, kGuard}));
}

// Output: at or above 1 -> 65535, below 0 -> 0, not a number -> 0.
TEST(ColorManagement, OutputLimitsValuesAndWritesNotANumberAsZero) {
  CProcessingSettings s = Linear();
  s.colorMatrix = {kInf, 0, 0, 0, 1, 0, 0, 0, -kInf};
  // 0 x inf is not a number: the red and blue of the second pixel.
  EXPECT_EQ(Develop(s, 2, 1, {Pixel{1000, 500, 1000}, Pixel{0, 500, 0}}),
            (std::vector<Pixel>{Pixel{65535, 500, 0}, Pixel{0, 500, 0}}));
  s.gain = kNaN;
  EXPECT_EQ(DevelopPixel(s, {1000, 500, 1000}), (Pixel{0, 0, 0}));
}

// Settings that drive values to infinity or to not-a-number, with every
// step on, are carried through without undefined behaviour: the region is
// written and nothing else, and every pixel is counted in some bin.
TEST(ColorManagement, NonFiniteSettingsStayDefined) {
  struct Case {
    std::string name;
    std::function<void(CProcessingSettings&)> set;
  };
  const std::vector<Case> cases = {
      {"gain not a number", [](CProcessingSettings& s) { s.gain = kNaN; }},
      {"gain infinite", [](CProcessingSettings& s) { s.gain = kInf; }},
      {"exposure huge", [](CProcessingSettings& s) { s.exposure = std::numeric_limits<i32>::max(); }},
      {"exposure very negative", [](CProcessingSettings& s) { s.exposure = std::numeric_limits<i32>::min(); }},
      {"matrix not finite", [](CProcessingSettings& s) { s.colorMatrix = {kInf, 0, 0, 0, -kInf, 0, 0, 0, kNaN}; }},
      {"brightness huge", [](CProcessingSettings& s) { s.brightness = 100000; }},
      {"contrast huge", [](CProcessingSettings& s) { s.contrast = std::numeric_limits<i32>::max(); }},
      {"saturation extreme", [](CProcessingSettings& s) { s.saturation = std::numeric_limits<i32>::min(); }},
      {"levels not finite",
       [](CProcessingSettings& s) {
         s.gamma[0] = kNaN;
         s.gamma[1] = kInf;
         s.inputWhite[2] = kNaN;
         s.outputBlack[3] = -kInf;
       }},
      {"colour balance not finite",
       [](CProcessingSettings& s) {
         s.colorBalance[0] = kNaN;
         s.colorBalance[4] = kInf;
         s.colorBalance[8] = -kInf;
       }},
      {"curve tables not finite",
       [](CProcessingSettings& s) {
         s.lumaLut = MakeCurveLut(11, [](f32 x) { return x > 0.5f ? kInf : kNaN; });
         s.redLut = MakeCurveLut(11, [](f32) { return -kInf; });
       }},
  };
  constexpr u32 kW = 13, kH = 2;
  const std::vector<Pixel> pixels = RandomPixels(kW * kH, 9);
  for (const Case& c : cases) {
    for (i32 tap : {2, 8, 11}) {
      CProcessingSettings s = EveryStep();
      c.set(s);
      s.histogramTap = tap;
      RgbHistogram h(512, false, false);
      Develop(s, kW, kH, pixels, &h);
      for (u32* bins : {h.red(), h.green(), h.blue()}) {
        EXPECT_EQ(Total(bins, 512), u64{kW} * kH) << c.name << ", tap " << tap;
      }
    }
  }
}

}  // namespace
}  // namespace Vm::IC

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/ops/Clarity2012.h"
#include "foundation/Filters.h"
#include "foundation/Resize.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::BandRunner;
using lumetra::test::GuardedImage;
using Op = CImgOpClarity2012;

// An Rgb16 image whose samples come from fn(x, y, channel), region inside a
// border of canary bytes.
GuardedImage MakeRgb(u32 w, u32 h, const std::function<u16(u32, u32, int)>& fn, u32 border = 2) {
  GuardedImage img(w, h, Rgb16, border);
  for (u32 y = 0; y < h; ++y) {
    for (u32 x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) img.U16(int(x), int(y), c) = fn(x, y, c);
    }
  }
  return img;
}

GuardedImage RandomRgb(u32 w, u32 h, u32 seed) {
  std::mt19937 gen(seed);
  return MakeRgb(w, h, [&](u32, u32, int) { return static_cast<u16>(gen()); });
}

CProcessingSettings Settings(i32 method, f32 amount, f32 activeW, f32 activeH, CImageBuffer* top) {
  CProcessingSettings s;
  s.clarityMethod = method;
  s.clarity = amount;
  s.activeWidth = activeW;
  s.activeHeight = activeH;
  s.pyramid[0] = top;
  return s;
}

// Enough scratch for any tile of a w x h image.
u64 ScratchFor(const Op& op, const CProcessingSettings& s, u32 w, u32 h) {
  const i32 r8 = op.LowresRadius(Op::Strength(s.clarity, s.clarityMethod));
  return Op::Layout(w, h, 7, 7, r8, s.clarityMethod == 1).TotalBytes();
}

// Runs the operation over the whole image as the raw processor does, in the
// given number of bands on the pool.
void RunBands(const CProcessingSettings& s, GuardedImage& src, GuardedImage& dst, u32 bands, ThreadPool* pool) {
  Op op;
  op.Prepare(s);
  const ImageRect& r = dst.view().GetRoi();
  BandRunner runner(bands, ScratchFor(op, s, r.width, r.height));
  runner.Run(op, src.view(), dst.view(), s, nullptr, pool);
}

// One tile: the part `tile` of the images' regions, whose first pixel lies at
// (top, left) in the processing frame.
void RunTile(Op& op, const CProcessingSettings& s, const GuardedImage& src, GuardedImage& dst, ImageRect tile, i32 top,
             i32 left, std::vector<u8>& scratch) {
  CImageBuffer srcTile = src.view(), dstTile = dst.view();
  srcTile.SetRoi(ImageRect{src.view().GetRoiY() + tile.top, src.view().GetRoiX() + tile.left, tile.width, tile.height});
  dstTile.SetRoi(ImageRect{dst.view().GetRoiY() + tile.top, dst.view().GetRoiX() + tile.left, tile.width, tile.height});
  ImageRect origin{static_cast<u32>(top), static_cast<u32>(left), 0, 0};
  BandContext ctx;
  ctx.settings = &s;
  ctx.origin = &origin;
  ctx.scratch = scratch.data();
  ctx.scratchSize = scratch.size();
  op.ProcessTile(srcTile, dstTile, ctx);
}

std::string Printed(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Per-run values and strengths

TEST(Clarity2012, PrepareTakesTheBlurRadiiFromScaleAndActiveSize) {
  struct Case {
    f32 scale, activeW, activeH;
    i32 positive, negative;
  };
  const Case cases[] = {
      {1.0f, 11608, 8708, 1088, 96},     // the settings' defaults
      {0.5f, 11608, 8708, 544, 48},      // radii follow the scale
      {0.0005f, 11608, 8708, 1088, 96},  // a scale below 0.001 counts as 1
      {2.0f, 11608, 8708, 1088, 96},     // and a scale above 1 as 1
      {1.0f, 0, -5, 500, 50},            // no active size: 6000 x 4000
      {1.0f, 4000, 6000, 500, 33},       // the smaller side, and the width
      {1.0f, 64, 48, 8, 8},              // never below 8
  };
  for (const Case& c : cases) {
    CProcessingSettings s = Settings(2, 50, c.activeW, c.activeH, nullptr);
    s.scale = c.scale;
    Op op;
    op.Prepare(s);
    EXPECT_EQ(op.method(), 2);
    EXPECT_EQ(op.radiusPositive(), c.positive) << c.scale << " " << c.activeW << " x " << c.activeH;
    EXPECT_EQ(op.radiusNegative(), c.negative) << c.scale << " " << c.activeW << " x " << c.activeH;
  }
}

TEST(Clarity2012, StrengthFromAmountAndMethod) {
  struct Case {
    f32 amount;
    i32 method;
    f32 k;
  };
  const Case cases[] = {
      {50, 0, 0.6f},    {-50, 0, -0.15f}, {-50, 1, -0.15f}, {-50, 2, -0.3f}, {50, 2, 0.6f},
      {-500, 0, -1.0f}, {-200, 2, -1.0f}, {0, 0, 0.0f},     {200, 1, 2.4f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(Op::Strength(c.amount, c.method), c.k) << c.amount << " " << c.method;
}

TEST(Clarity2012, LowResolutionRadiusAndSigma) {
  Op op;
  op.Prepare(Settings(0, 50, 11608, 8708, nullptr));
  EXPECT_EQ(op.LowresRadius(0.6f), 136);
  EXPECT_EQ(op.LowresRadius(0.0f), 136);
  EXPECT_EQ(op.LowresRadius(-0.15f), 12);
  op.Prepare(Settings(0, 50, 64, 48, nullptr));
  EXPECT_EQ(op.LowresRadius(0.6f), 1);
  // A frame whose smaller side exceeds 16383 pixels keeps the largest blur
  // the Gaussian has instead of one it would turn into a copy.
  op.Prepare(Settings(0, 50, 40000, 30000, nullptr));
  EXPECT_EQ(op.LowresRadius(0.6f), kMaxGaussianRadius);

  EXPECT_EQ(Op::BlurSigma(1), 0.85f);
  EXPECT_EQ(Op::BlurSigma(2), 1.0f);
  EXPECT_EQ(Op::BlurSigma(10), 6.0f);
}

TEST(Clarity2012, TileLayout) {
  // A tile at left 13: ox 5, F covers 48 columns (6 blocks of 8).
  const Op::TileLayout a = Op::Layout(40, 16, 8, 13, 3, false);
  EXPECT_EQ(a.ox, 5u);
  EXPECT_EQ(a.oy, 0u);
  EXPECT_EQ(a.fullW, 48u);
  EXPECT_EQ(a.fullH, 16u);
  EXPECT_EQ(a.lowW, 6u + 2 + 6);
  EXPECT_EQ(a.lowH, 2u + 2 + 6);
  EXPECT_EQ(a.lowBytes, 32u * 10);  // 28 bytes a row, padded to 32
  EXPECT_EQ(a.fullBytes, 96u * 16);
  EXPECT_EQ(a.TotalBytes(), 3 * a.lowBytes + a.fullBytes);
  // Negative origins count from the block that holds them.
  const Op::TileLayout b = Op::Layout(8, 8, -2, -9, 1, true);
  EXPECT_EQ(b.oy, 6u);
  EXPECT_EQ(b.ox, 7u);
  EXPECT_EQ(b.fullW, 16u);
  EXPECT_EQ(b.lowBytes, 64u * 6);  // 6 pixels of 6 bytes, padded to 64
}

// ---------------------------------------------------------------------------
// Low-resolution image

// Every low-resolution pixel takes the top image's pixel at
// (floor(top / 8) - margin + j, floor(left / 8) - margin + i), clamped: the
// top image holds n^2 - 4 in each sample, whose code is exactly 255 n, so the
// code tells which pixel was read.
TEST(Clarity2012, LowResolutionImageReadsTheTopImageWithEdgesRepeated) {
  constexpr u32 kTopW = 5, kTopH = 4;
  const auto n = [](u32 x, u32 y, int c) { return 10 + x + 10 * y + 50 * u32(c); };
  GuardedImage top =
      MakeRgb(kTopW, kTopH, [&](u32 x, u32 y, int c) { return static_cast<u16>(n(x, y, c) * n(x, y, c) - 4); });
  struct Case {
    i32 top, left;
  };
  const Case cases[] = {{0, 0}, {0, 13}, {-2, -2}, {17, 30}, {100, 200}};
  constexpr i32 kMarginPixels = 2;
  for (const Case& c : cases) {
    GuardedImage low(9, 7, Rgb16, 1);
    ASSERT_TRUE(
        Op::CalculateLowresImg(top.view(), low.view(), ImageRect{u32(c.top), u32(c.left), 0, 0}, kMarginPixels, true));
    const i32 y0 = static_cast<i32>(std::floor(c.top / 8.0)) - kMarginPixels;
    const i32 x0 = static_cast<i32>(std::floor(c.left / 8.0)) - kMarginPixels;
    for (int j = 0; j < 7; ++j) {
      for (int i = 0; i < 9; ++i) {
        const u32 sy = static_cast<u32>(std::clamp(y0 + j, 0, i32(kTopH) - 1));
        const u32 sx = static_cast<u32>(std::clamp(x0 + i, 0, i32(kTopW) - 1));
        for (int ch = 0; ch < 3; ++ch) {
          ASSERT_EQ(low.U16(i, j, ch), 255 * n(sx, sy, ch)) << c.top << "," << c.left << " at " << i << "," << j;
        }
      }
    }
    EXPECT_TRUE(low.UntouchedOutside(0, 0, 9, 7));
  }
}

TEST(Clarity2012, LowResolutionCodes) {
  struct Case {
    std::array<u16, 3> pixel;
    u16 grey;
    std::array<u16, 3> rgb;
  };
  // 255 sqrt(level + 4), truncated; grey level 0.587 G + 0.299 R + 0.114 B.
  const Case cases[] = {
      {{0, 0, 0}, 510, {510, 510, 510}},         {{65535, 65535, 65535}, 65281, {65281, 65281, 65281}},
      {{10000, 0, 0}, 13952, {25505, 510, 510}}, {{0, 10000, 0}, 19543, {510, 25505, 510}},
      {{0, 0, 10000}, 8624, {510, 510, 25505}},  {{1000, 5, 65535}, 22487, {8079, 765, 65281}},
  };
  for (const Case& c : cases) {
    GuardedImage top = MakeRgb(1, 1, [&](u32, u32, int ch) { return c.pixel[size_t(ch)]; });
    GuardedImage grey(1, 1, Grey16, 1), rgb(1, 1, Rgb16, 1);
    ASSERT_TRUE(Op::CalculateLowresImg(top.view(), grey.view(), ImageRect{}, 0, false));
    ASSERT_TRUE(Op::CalculateLowresImg(top.view(), rgb.view(), ImageRect{}, 0, true));
    EXPECT_EQ(grey.U16(0, 0), c.grey) << c.pixel[0] << " " << c.pixel[1] << " " << c.pixel[2];
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(rgb.U16(0, 0, ch), c.rgb[size_t(ch)]);
    EXPECT_TRUE(grey.UntouchedOutside(0, 0, 1, 1));
  }
}

// ---------------------------------------------------------------------------
// Enlargement

// The enlargement is the bilinear resize of the toolbox over the region
// widened by its one pixel of margin, without the clamping at the region's
// edges: the same as resizing the widened region to 8 more pixels on each
// side and keeping the middle.
TEST(Clarity2012, EnlargementIsBilinearAcrossTheRegionsEdges) {
  for (const bool rgb : {false, true}) {
    const u32 format = rgb ? Rgb16 : Grey16;
    constexpr u32 kW = 5, kH = 3;
    GuardedImage low(kW + 2, kH + 2, format, 0);
    low.FillRandom(rgb ? 3 : 4);
    GuardedImage wide(8 * kW + 16, 8 * kH + 16, format, 0);
    if (rgb) {
      ResizeBilinear_U16x3(low.view(), wide.view());
    } else {
      ResizeBilinear_U16(low.view(), wide.view());
    }
    low.view().ShrinkRoi(1);
    GuardedImage full(8 * kW, 8 * kH, format, 1);
    Op::Upsample8x(low.view(), full.view(), rgb);
    for (u32 y = 0; y < 8 * kH; ++y) {
      for (u32 x = 0; x < 8 * kW; ++x) {
        for (int c = 0; c < (rgb ? 3 : 1); ++c) {
          ASSERT_EQ(full.U16(int(x), int(y), c), wide.U16(int(x) + 8, int(y) + 8, c)) << x << "," << y;
        }
      }
    }
    EXPECT_TRUE(full.UntouchedOutside(0, 0, 8 * kW, 8 * kH));
  }
}

// ---------------------------------------------------------------------------
// Contrast formulas

// Values worked out step by step in single precision.
TEST(Clarity2012, ContrastFormulas) {
  using Rgb = std::array<u16, 3>;
  struct Case {
    int method;
    f32 k;
    Rgb pixel, blurred;  // blurred: one grey code, or one per channel for method 1
    Rgb expect;
  };
  const Case cases[] = {
      {0, 0.6f, {20000, 30000, 10000}, {30000}, {24960, 37440, 12480}},  // brighter than around: t > 0
      {0, 0.6f, {1000, 1000, 1000}, {20000}, {769, 769, 769}},           // darker: t <= 0
      {0, -0.15f, {20000, 30000, 10000}, {30000}, {18515, 27773, 9257}},
      {0, -1.0f, {20000, 30000, 10000}, {60000}, {44745, 65535, 22372}},  // clamped at 65535
      {0, 1.0f, {60000, 50000, 40000}, {10000}, {65535, 65535, 65535}},
      {0, 0.0f, {20000, 30000, 10000}, {30000}, {20000, 30000, 10000}},
      {1, 0.6f, {30000, 1000, 65535}, {30000, 20000, 0}, {39705, 765, 65535}},
      {1, -0.15f, {30000, 1000, 65535}, {30000, 20000, 0}, {28166, 1770, 59389}},
      {2, 0.6f, {20000, 30000, 10000}, {30000}, {22728, 34092, 11364}},  // d >= 0: gain
      {2, 0.6f, {1000, 1000, 1000}, {20000}, {901, 901, 901}},           // d < 0: offset
      {2, -0.3f, {1000, 1000, 1000}, {20000}, {1049, 1049, 1049}},
      {2, -0.3f, {20000, 30000, 10000}, {30000}, {18636, 27954, 9318}},
  };
  for (const Case& c : cases) {
    const bool rgb = c.method == 1;
    // Three pixels, so that the formulas see more than one.
    GuardedImage src = MakeRgb(3, 1, [&](u32, u32, int ch) { return c.pixel[size_t(ch)]; });
    GuardedImage blurred(3, 1, rgb ? Rgb16 : Grey16, 1);
    for (int x = 0; x < 3; ++x) {
      for (int ch = 0; ch < (rgb ? 3 : 1); ++ch) blurred.U16(x, 0, ch) = c.blurred[size_t(ch)];
    }
    GuardedImage dst(3, 1, Rgb16, 1);
    if (c.method == 0) Op::ClarityMethod0(src.view(), dst.view(), blurred.view(), c.k, 0.25f);
    if (c.method == 1) Op::ClarityMethod1(src.view(), dst.view(), blurred.view(), c.k, 4.0f);
    if (c.method == 2) Op::ClarityMethod2(src.view(), dst.view(), blurred.view(), c.k);
    for (int x = 0; x < 3; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(dst.U16(x, 0, ch), c.expect[size_t(ch)]) << "method " << c.method << " k " << c.k << " ch " << ch;
      }
    }
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, 3, 1));
  }
}

// ---------------------------------------------------------------------------
// Whole tiles

// A vertical step from `dark` (columns 0..31) to `bright` in a 64 x 16 image
// whose top image (8 x 2) has the step at column 4. With a 64 x 16 active
// size the low-resolution radius is 1: the response is worked out here in
// double precision from the definition (codes 255 sqrt(v + 4), a three-tap
// Gaussian of sigma 0.85, bilinear enlargement with low-resolution pixel c
// centred on 8 c + 3.5, method 0's gain); rounding differs by a code or two.
TEST(Clarity2012, StepEdgeResponseOfMethod0) {
  constexpr u32 kW = 64, kH = 16;
  constexpr u16 kDark = 5000, kBright = 40000;
  GuardedImage src = MakeRgb(kW, kH, [](u32 x, u32, int) { return x < 32 ? kDark : kBright; });
  GuardedImage top = MakeRgb(8, 2, [](u32 x, u32, int) { return x < 4 ? kDark : kBright; });

  const auto code = [](f64 v) { return std::floor(255.0 * std::sqrt(v + 4.0)); };
  const auto low = [&](i64 c) { return c < 4 ? code(kDark) : code(kBright); };
  const f64 w = std::exp(-1.0 / (2.0 * 0.85 * 0.85));
  const f64 w0 = 1.0 / (1.0 + 2.0 * w), w1 = w / (1.0 + 2.0 * w);
  const auto blurredLow = [&](i64 c) { return std::floor(w1 * low(c - 1) + w0 * low(c) + w1 * low(c + 1)); };
  const auto expected = [&](u32 x, f64 k) {
    const f64 u = (x + 0.5) / 8.0 - 0.5;
    const f64 a = std::floor(u), f = u - a;
    const f64 b = std::floor((1.0 - f) * blurredLow(i64(a)) + f * blurredLow(i64(a) + 1));
    const f64 v = x < 32 ? kDark : kBright;
    const f64 y = v + 16.0, bl = b / 255.0;
    f64 g;
    if (k > 0) {
      const f64 t = (y - bl * bl) * k / y;
      g = t > 0 ? t / (t * 0.25 + 1.0) + 1.0 : t / (1.0 - 4.0 * t) + 1.0;
    } else {
      const f64 s = std::sqrt(y);
      g = std::pow((s - bl) * k / s + 1.0, 2.0);
    }
    return std::floor(v * g);
  };

  for (const f32 amount : {50.0f, -50.0f}) {
    const f64 k = amount > 0 ? 0.6 : -0.15;
    const CProcessingSettings s = Settings(0, amount, kW, kH, &top.view());
    GuardedImage dst(kW, kH, Rgb16, 2);
    RunBands(s, src, dst, 1, nullptr);
    ASSERT_TRUE(dst.UntouchedOutside(0, 0, kW, kH));
    for (u32 y = 0; y < kH; ++y) {
      for (u32 x = 0; x < kW; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          ASSERT_NEAR(dst.U16(int(x), int(y), ch), expected(x, f64{k}), 2.0) << amount << " at " << x << "," << y;
        }
      }
    }
    // Next to the step the dark side moves down and the bright side up
    // (toward each other for a negative amount), most at the step itself.
    const f64 sign = amount > 0 ? 1.0 : -1.0;
    EXPECT_LT(sign * dst.U16(31, 8), sign * kDark);
    EXPECT_GT(sign * dst.U16(32, 8), sign * kBright);
    EXPECT_LT(sign * dst.U16(31, 8), sign * dst.U16(27, 8));
    EXPECT_GT(sign * dst.U16(32, 8), sign * dst.U16(36, 8));
  }
}

// A frame too large for the blur's 255 low-resolution pixels still gets a
// wide blur, reaching pixels far from a step.
TEST(Clarity2012, VeryLargeFramesKeepAWideBlur) {
  constexpr u32 kW = 64, kH = 16;
  constexpr u16 kDark = 5000, kBright = 40000;
  GuardedImage src = MakeRgb(kW, kH, [](u32 x, u32, int) { return x < 32 ? kDark : kBright; });
  GuardedImage top = MakeRgb(8, 2, [](u32 x, u32, int) { return x < 4 ? kDark : kBright; });
  GuardedImage dst(kW, kH, Rgb16, 2);
  RunBands(Settings(0, 50, 40000, 30000, &top.view()), src, dst, 1, nullptr);
  // 28 pixels left of the step: darker, as the bright side is in reach.
  EXPECT_LT(dst.U16(4, 8), kDark);
  EXPECT_GT(dst.U16(60, 8), kBright);
}

TEST(Clarity2012, FlatImageStaysFlat) {
  constexpr u32 kW = 48, kH = 40;
  constexpr u16 kLevel = 20000;
  GuardedImage src = MakeRgb(kW, kH, [](u32, u32, int) { return kLevel; });
  GuardedImage top = MakeRgb(6, 5, [](u32, u32, int) { return kLevel; });
  for (const i32 method : {0, 1, 2}) {
    for (const f32 amount : {50.0f, -50.0f}) {
      GuardedImage dst(kW, kH, Rgb16, 2);
      RunBands(Settings(method, amount, 400, 400, &top.view()), src, dst, 3, nullptr);
      const u16 first = dst.U16(0, 0);
      for (u32 y = 0; y < kH; ++y) {
        for (u32 x = 0; x < kW; ++x) {
          for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(dst.U16(int(x), int(y), ch), first) << method << " " << amount;
        }
      }
      // The formulas compare level + 16 with the blurred level + 4: a flat
      // field moves by about 12 k codes.
      EXPECT_NEAR(first, kLevel, 16) << method << " " << amount;
    }
  }
}

TEST(Clarity2012, AmountZeroLeavesTheImageUnchanged) {
  GuardedImage src = RandomRgb(40, 24, 5);
  GuardedImage top = RandomRgb(5, 3, 6);
  for (const i32 method : {0, 1, 2}) {
    GuardedImage dst(40, 24, Rgb16, 2);
    RunBands(Settings(method, 0, 400, 400, &top.view()), src, dst, 1, nullptr);
    EXPECT_EQ(dst.RegionBytes(), src.RegionBytes()) << "method " << method;
  }
}

// A band of 10250 columns is two tiles: each copies its pixels and prints the
// message once.
TEST(Clarity2012, UnknownMethodCopiesEachTileAndSaysSo) {
  constexpr u32 kW = 10250, kH = 8;
  GuardedImage src = RandomRgb(kW, kH, 8);
  GuardedImage top = RandomRgb(kW / 8 + 1, 1, 9);
  for (const i32 method : {3, -1}) {
    GuardedImage dst(kW, kH, Rgb16, 2);
    const std::string printed =
        Printed([&] { RunBands(Settings(method, 50, kW, kH, &top.view()), src, dst, 1, nullptr); });
    EXPECT_EQ(printed, std::string(Op::kUnknownMethod) + Op::kUnknownMethod);
    EXPECT_EQ(dst.RegionBytes(), src.RegionBytes());
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, kW, kH));
  }
}

TEST(Clarity2012, ScratchShortageLeavesTheTileUnwritten) {
  constexpr u32 kW = 40, kH = 24;
  GuardedImage src = RandomRgb(kW, kH, 10);
  GuardedImage top = RandomRgb(5, 3, 11);
  for (const i32 method : {0, 1}) {
    const CProcessingSettings s = Settings(method, 50, 400, 400, &top.view());
    Op op;
    op.Prepare(s);
    const u64 need = Op::Layout(kW, kH, 8, 21, op.LowresRadius(Op::Strength(50, method)), method == 1).TotalBytes();
    for (const u64 size : {need - 1, need}) {
      constexpr size_t kGuardBytes = 64;
      // `size` bytes of scratch with guard bytes after them.
      std::vector<u8> memory(size + kGuardBytes, 0xA5);
      GuardedImage dst(kW, kH, Rgb16, 2);
      CImageBuffer srcTile = src.view(), dstTile = dst.view();
      ImageRect origin{8, 21, 0, 0};
      BandContext ctx;
      ctx.settings = &s;
      ctx.origin = &origin;
      ctx.scratch = memory.data();
      ctx.scratchSize = size;
      const std::string printed = Printed([&] { op.ProcessTile(srcTile, dstTile, ctx); });
      if (size < need) {
        EXPECT_EQ(printed, Op::kOutOfMemory);
        EXPECT_TRUE(dst.Untouched());
      } else {
        EXPECT_EQ(printed, "");
        EXPECT_TRUE(dst.UntouchedOutside(0, 0, kW, kH));
        EXPECT_FALSE(dst.Untouched());
        EXPECT_TRUE(std::all_of(memory.begin() + static_cast<std::ptrdiff_t>(size), memory.end(),
                                [](u8 b) { return b == 0xA5; }));
      }
    }
  }
  // No scratch at all.
  const CProcessingSettings s = Settings(0, 50, 400, 400, &top.view());
  Op op;
  op.Prepare(s);
  GuardedImage dst(kW, kH, Rgb16, 2);
  CImageBuffer srcTile = src.view(), dstTile = dst.view();
  BandContext ctx;
  ctx.settings = &s;
  EXPECT_EQ(Printed([&] { op.ProcessTile(srcTile, dstTile, ctx); }), Op::kOutOfMemory);
  EXPECT_TRUE(dst.Untouched());
}

TEST(Clarity2012, MissingOrUnreadableTopImageLeavesTheTileUnwritten) {
  constexpr u32 kW = 40, kH = 24;
  GuardedImage src = RandomRgb(kW, kH, 12);
  GuardedImage grey(5, 3, Grey16, 0);
  grey.FillRandom(1);
  GuardedImage empty = RandomRgb(5, 3, 13);
  empty.view().SetRoiSize(0, 3);
  GuardedImage outside = RandomRgb(5, 3, 14);
  outside.view().SetRoi(ImageRect{0, 6, 5, 3});  // extent 9 x 7 with the border: 2 columns past it
  CImageBuffer noData;
  struct Case {
    std::string name;
    CImageBuffer* top;
  };
  const Case cases[] = {
      {"no top image", nullptr},       {"no pixel memory", &noData},        {"Grey16", &grey.view()},
      {"empty region", &empty.view()}, {"region outside", &outside.view()},
  };
  for (const Case& c : cases) {
    GuardedImage dst(kW, kH, Rgb16, 2);
    const std::string printed = Printed([&] { RunBands(Settings(0, 50, 400, 400, c.top), src, dst, 1, nullptr); });
    EXPECT_EQ(printed, Op::kMissingPyramid) << c.name;
    EXPECT_TRUE(dst.Untouched()) << c.name;
  }
}

// A top image of another size than one eighth of the frame is read only
// inside its region, edges repeated: its surroundings, here canary bytes,
// change nothing, and every pixel of the tile is written.
TEST(Clarity2012, TopImageOfAnySizeIsReadOnlyInsideItsRegion) {
  constexpr u32 kW = 40, kH = 24;
  GuardedImage src = RandomRgb(kW, kH, 15);
  struct Case {
    u32 w, h;
  };
  for (const Case c : {Case{1, 1}, Case{3, 2}, Case{5, 3}, Case{20, 20}}) {
    GuardedImage framed = RandomRgb(c.w, c.h, 16);  // border of canaries around it
    GuardedImage tight(c.w, c.h, Rgb16, 0);
    tight.view().CopyFrom(framed.view());
    for (const i32 method : {0, 1}) {
      GuardedImage a(kW, kH, Rgb16, 2), b(kW, kH, Rgb16, 2);
      RunBands(Settings(method, 50, 400, 400, &framed.view()), src, a, 3, nullptr);
      RunBands(Settings(method, 50, 400, 400, &tight.view()), src, b, 3, nullptr);
      EXPECT_EQ(a.RegionBytes(), b.RegionBytes()) << c.w << " x " << c.h;
      EXPECT_TRUE(a.UntouchedOutside(0, 0, kW, kH));
    }
  }
}

// Cutting the image into tiles anywhere, at origins that are and are not
// multiples of 8 and above or left of the pyramid, gives the image of one
// tile: the blurred image of each tile continues its neighbour's.
TEST(Clarity2012, TileCutsDoNotShowInTheResult) {
  constexpr u32 kW = 48, kH = 40;
  GuardedImage src = RandomRgb(kW, kH, 17);
  GuardedImage top = RandomRgb(7, 6, 18);
  struct Cut {
    u32 row, col;  // 0: no cut on that axis
  };
  struct Origin {
    i32 top, left;
  };
  for (const i32 method : {0, 1, 2}) {
    for (const f32 amount : {50.0f, -50.0f}) {
      const CProcessingSettings s = Settings(method, amount, 300, 300, &top.view());
      Op op;
      op.Prepare(s);
      std::vector<u8> scratch(ScratchFor(op, s, kW, kH));
      for (const Origin o : {Origin{0, 0}, Origin{-2, -2}, Origin{3, 13}}) {
        GuardedImage whole(kW, kH, Rgb16, 2);
        RunTile(op, s, src, whole, ImageRect{0, 0, kW, kH}, o.top, o.left, scratch);
        for (const Cut cut : {Cut{0, 13}, Cut{5, 0}, Cut{8, 8}, Cut{21, 30}}) {
          GuardedImage parts(kW, kH, Rgb16, 2);
          const u32 rows[] = {0, cut.row, kH}, cols[] = {0, cut.col, kW};
          for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
              const ImageRect t{rows[i], cols[j], cols[j + 1] - cols[j], rows[i + 1] - rows[i]};
              if (t.width == 0 || t.height == 0) continue;
              RunTile(op, s, src, parts, t, o.top + i32(t.top), o.left + i32(t.left), scratch);
            }
          }
          EXPECT_EQ(parts.RegionBytes(), whole.RegionBytes())
              << "method " << method << " amount " << amount << " origin " << o.top << "," << o.left << " cut "
              << cut.row << "," << cut.col;
        }
      }
    }
  }
}

TEST(Clarity2012, SameImageWhateverTheBandCount) {
  constexpr u32 kW = 64, kH = 200;
  GuardedImage src = RandomRgb(kW, kH, 19);
  GuardedImage top = RandomRgb(8, 25, 20);
  ThreadPool pool("ClarityTest", 4);
  for (const i32 method : {0, 1, 2}) {
    for (const f32 amount : {50.0f, -50.0f}) {
      const CProcessingSettings s = Settings(method, amount, 500, 500, &top.view());
      GuardedImage one(kW, kH, Rgb16, 2);
      RunBands(s, src, one, 1, &pool);
      ASSERT_TRUE(one.UntouchedOutside(0, 0, kW, kH));
      for (const u32 bands : {3u, 16u}) {
        GuardedImage many(kW, kH, Rgb16, 2);
        RunBands(s, src, many, bands, &pool);
        EXPECT_EQ(many.RegionBytes(), one.RegionBytes())
            << "method " << method << " amount " << amount << ", " << bands << " bands";
      }
    }
  }
}

}  // namespace
}  // namespace Vm::IC

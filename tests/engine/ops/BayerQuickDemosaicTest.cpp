#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/ops/BayerQuickDemosaic.h"
#include "foundation/PixelCodes.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedImage;

constexpr u32 kBorder = CImgOpBayerQuickDemosaic::kBorder;

// One tile of the demosaic: a mosaic with its 6-pixel margin, an Rgb16
// destination with a margin of its own, and scratch inside guard bytes.
struct DemosaicFixture {
  u32 width, height;
  GuardedImage src;
  GuardedImage dst;
  std::vector<u8> scratch;
  CProcessingSettings settings;
  i32 gradientRadius = 2;
  static constexpr u8 kScratchCanary = 0x5A;
  u8 scratchFill = kScratchCanary;  // what the scratch holds before the tile
  static constexpr size_t kScratchGuard = 64;

  DemosaicFixture(u32 w, u32 h) : width(w), height(h), src(w, h, Bayer16, kBorder), dst(w, h, Rgb16, 2) {}

  // Sample at tile coordinates (x, y), margin included, from f(x, y).
  void Fill(const std::function<u16(int, int)>& f) {
    for (int y = -static_cast<int>(kBorder); y < static_cast<int>(height + kBorder); ++y)
      for (int x = -static_cast<int>(kBorder); x < static_cast<int>(width + kBorder); ++x) src.U16(x, y) = f(x, y);
  }

  // Runs the tile with size bytes of scratch; the scratch past size must stay untouched.
  void Run(u64 size, const QuickDemosaicRowSteps& steps = QuickDemosaicVectorSteps()) {
    scratch.assign(size + 2 * kScratchGuard, kScratchCanary);
    std::fill(scratch.begin() + kScratchGuard, scratch.end() - kScratchGuard, scratchFill);
    BandContext ctx;
    ctx.settings = &settings;
    ctx.scratch = scratch.data() + kScratchGuard;
    ctx.scratchSize = size;
    CImgOpBayerQuickDemosaic op(steps, gradientRadius);
    op.ProcessTile(src.view(), dst.view(), ctx);
  }
  void Run() { Run(CImgOpBayerQuickDemosaic::ScratchBytes(width, height)); }

  bool ScratchGuardsIntact() const {
    const u64 used = scratch.size() - 2 * kScratchGuard;
    for (size_t i = 0; i < kScratchGuard; ++i) {
      if (scratch[i] != kScratchCanary || scratch[kScratchGuard + used + i] != kScratchCanary) return false;
    }
    return true;
  }
  u16 Out(int x, int y, int ch) { return dst.U16(x, y, ch); }
};

// The colour of each site of the RGGB mosaic.
u16 Site(int x, int y, u16 r, u16 g, u16 b) {
  if ((y & 1) == 0) return (x & 1) == 0 ? r : g;
  return (x & 1) == 0 ? g : b;
}

TEST(BayerQuickDemosaic, FlatColoursComeOutAsTheirWhiteBalancedValues) {
  // On a flat colour every ratio of colour to luma is exact, so each channel
  // is its sample times its gain, limited to [0, 65535].
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  struct Case {
    const char* name;
    u16 r, g, b;
    f32 wb[3];
    u16 want[3];
    int tolerance = 0;  // codes: a gain that is not exact in single precision may land just below
  };
  const std::vector<Case> cases = {
      {"grey", 1000, 1000, 1000, {1, 1, 1}, {1000, 1000, 1000}},
      {"per-site constant", 1000, 2000, 3000, {1, 1, 1}, {1000, 2000, 3000}},
      // 40000 x 1.9 passes 65535; 1.4f is slightly below 1.4.
      {"bright grey with gains", 40000, 40000, 40000, {1.9f, 1, 1.4f}, {65535, 40000, 56000}, 1},
      {"colour with gains", 800, 1200, 400, {2, 1, 0.5f}, {1600, 1200, 200}},
      {"black", 0, 0, 0, {2, 1, 1.5f}, {0, 0, 0}},
      {"red above 65535", 40000, 1000, 1000, {2, 1, 1}, {65535, 1000, 1000}},
      {"not a number, negative", 1000, 1000, 1000, {nan, -1, 1}, {65535, 0, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemosaicFixture f(8, 6);
    f.Fill([&c](int x, int y) { return Site(x, y, c.r, c.g, c.b); });
    std::memcpy(f.settings.whiteBalance, c.wb, sizeof c.wb);
    f.Run();
    for (u32 y = 0; y < f.height; ++y)
      for (u32 x = 0; x < f.width; ++x)
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_NEAR(f.Out(x, y, ch), c.want[ch], c.tolerance) << x << "," << y << " ch " << ch;
    EXPECT_TRUE(f.dst.UntouchedOutside(0, 0, f.width, f.height));
    EXPECT_TRUE(f.ScratchGuardsIntact());
  }
}

// A grey step 1020 | 4092 between tile columns 7 and 8 (or rows, for the
// horizontal step). (1020 + 4) / 2 = 512 and (4092 + 4) / 2 = 2048 are powers
// of two, so their log codes are exactly 9 x 4096 and 11 x 4096, and the luma
// of the flat sides is 512 and 2048.
constexpr int kStep = 8;
constexpr u16 kDark = 1020, kBright = 4092;
u16 StepValue(int d) { return d < kStep ? kDark : kBright; }

TEST(BayerQuickDemosaic, StepEdgeFollowsTheEdgeAndKeepsItsSidesFlat) {
  for (bool vertical : {true, false}) {
    SCOPED_TRACE(vertical ? "vertical step" : "horizontal step");
    DemosaicFixture f(16, 16);
    f.Fill([vertical](int x, int y) { return StepValue(vertical ? x : y); });
    f.Run();
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const int d = vertical ? x : y;  // position across the step
        const u16 c = StepValue(d);
        const int site = (y & 1) * 2 + (x & 1);  // 0 red, 1 and 2 green, 3 blue
        // The sample's own channel is exact everywhere.
        const int own = site == 0 ? 0 : site == 3 ? 2 : 1;
        ASSERT_EQ(f.Out(x, y, own), c) << x << "," << y;
        // At a green site the colour whose neighbours lie along the step is
        // exact: above and below for a vertical step, to the sides for a
        // horizontal one.
        if (site == 1 || site == 2) {
          const int along = (site == 1) == vertical ? 2 : 0;
          ASSERT_EQ(f.Out(x, y, along), c) << x << "," << y;
        }
        // Six or more pixels from the step the luma, its gradients and their
        // smoothing see a flat side.
        if (d <= kStep - 7 || d >= kStep + 5) {
          for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(f.Out(x, y, ch), c) << x << "," << y << " ch " << ch;
        }
      }
    }
  }
}

TEST(BayerQuickDemosaic, VerticalStepValuesAcrossTheEdge) {
  DemosaicFixture f(16, 16);
  f.Fill([](int x, int) { return StepValue(x); });
  f.Run();
  // Rows are alike in log code, so the pass down the columns keeps the pass
  // along the rows: at column 8 + d the taps {-102, 256, 716, 256, -102} see
  // a = 9 x 4096 left of the step and b = 11 x 4096 right of it:
  //   d = -2: 1126a - 102b, d = -1: 870a + 154b, d = 0: 154a + 870b,
  //   d = 1: -102a + 1126b; each is a multiple of 1024.
  const i64 a = 9 * 4096, b = 11 * 4096;
  auto luma = [&](int d) -> u16 {
    i64 sum = 0;
    if (d <= -3) sum = 1024 * a;
    if (d == -2) sum = 1126 * a - 102 * b;
    if (d == -1) sum = 870 * a + 154 * b;
    if (d == 0) sum = 154 * a + 870 * b;
    if (d == 1) sum = -102 * a + 1126 * b;
    if (d >= 2) sum = 1024 * b;
    return LinearFromLogCode16(static_cast<u16>(sum / 1024));
  };
  ASSERT_EQ(luma(-3), 512);
  ASSERT_EQ(luma(2), 2048);
  auto avg = [](int p, int q) { return static_cast<f32>((p + q) / 2); };
  auto fl = [](int v) { return static_cast<f32>(v); };
  // Columns are constant, so the vertical gradient is k = 2 everywhere and
  // stays 2 through the box filter: v = 2^3. The horizontal one is
  // 2 + |L - (L left + L right) / 2|, averaged over 5 columns as
  // (sum x 13107 + 32768) >> 16 (the 5 rows are alike).
  auto gradient = [&](int d) { return 2 + std::abs(luma(d) - (luma(d - 1) + luma(d + 1)) / 2); };
  auto weight = [&](int d) {
    int sum = 0;
    for (int j = -2; j <= 2; ++j) sum += gradient(d + j);
    const f32 g = fl((sum * 13107 + 32768) >> 16);
    return g * g * g;
  };
  const f32 v = 8.0f;
  auto greenEstimate = [&](int d, int across) {  // across: the average of the samples to the sides
    const f32 h = weight(d);
    return fl(luma(d)) * (fl(StepValue(kStep + d)) * h + fl(across) * v) /
           (fl(luma(d)) * h + avg(luma(d - 1), luma(d + 1)) * v);
  };
  struct Pixel {
    int x, y, ch;
    f32 value;  // before truncation
  };
  const std::vector<Pixel> pixels = {
      // Green left of the step: red from its sides.
      {7, 0, 0, fl(luma(-1)) * avg(kDark, kBright) / avg(luma(-2), luma(0))},
      // Red right of the step: green weighted to the column, blue from the diagonals.
      {8, 0, 1, greenEstimate(0, (kDark + kBright) / 2)},
      {8, 0, 2, fl(luma(0)) * fl(kDark + kBright) / fl(luma(-1) + luma(1))},
      // Green right of the step: red from its sides.
      {9, 0, 0, fl(luma(1)) * fl(kBright) / avg(luma(0), luma(2))},
      // Green of a G B row at the step: blue from its sides.
      {8, 1, 2, fl(luma(0)) * avg(kDark, kBright) / avg(luma(-1), luma(1))},
      // Blue next to it: red from the diagonals, green weighted to the column.
      {9, 1, 0, fl(luma(1)) * fl(2 * kBright) / fl(luma(0) + luma(2))},
      {9, 1, 1, greenEstimate(1, kBright)},
      // Red two left of the step.
      {6, 0, 1, greenEstimate(-2, kDark)},
  };
  for (const Pixel& p : pixels) {
    EXPECT_EQ(f.Out(p.x, p.y, p.ch), static_cast<u16>(p.value)) << p.x << "," << p.y << " ch " << p.ch;
  }
  // The green estimate at the step leans on its column, not on the average
  // across the step.
  EXPECT_NEAR(f.Out(8, 0, 1), kBright, 2);
}

// A picture with smooth colour gradients, a colour disc and fine stripes
// whose edges are softened over about two pixels, as a lens leaves them,
// mosaiced and demosaiced, comes back close to itself: the peak
// signal-to-noise ratio over the tile is at least 40 dB per channel.
TEST(BayerQuickDemosaic, MosaicedPictureComesBackWithinThePsnr) {
  const auto soft = [](f64 d) { return 1.0 / (1.0 + std::exp(-d / 0.7)); };  // 0 inside, 1 outside
  const auto picture = [&](int x, int y, int ch) -> f64 {
    const f64 base[3] = {14000 + 9000 * std::sin(x / 11.0 + 0.3 * ch), 20000 + 7000 * std::cos(y / 13.0 - 0.5 * ch),
                         11000 + 5000 * std::sin((x + y) / 17.0 + ch)};
    const f64 disc[3] = {30000, 12000, 6000};
    const f64 stripe = x < 16 ? 1.0 - 0.4 * soft(std::sin(y * 3.14159265 / 4.0) * 2.0) : 1.0;
    const f64 outside = soft(std::hypot(x - 38.5, y - 24.5) - 15.0);
    return (disc[ch] * (1.0 - outside) + base[ch] * outside) * stripe;
  };
  DemosaicFixture f(64, 64);
  f.Fill([&](int x, int y) {
    const int ch = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
    return static_cast<u16>(picture(x, y, ch));
  });
  f.Run();
  for (int ch = 0; ch < 3; ++ch) {
    f64 squared = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const f64 d = f.Out(x, y, ch) - static_cast<f64>(static_cast<u16>(picture(x, y, ch)));
        squared += d * d;
      }
    const f64 psnr = 10.0 * std::log10(65535.0 * 65535.0 / (squared / (64.0 * 64.0)));
    EXPECT_GE(psnr, 40.0) << "channel " << ch;
  }
}

// The smoothing of the gradient maps reaches only as far as the maps were
// computed around the tile: a larger radius gives what that margin gives,
// whatever the scratch held before, and stays inside its planes.
TEST(BayerQuickDemosaic, GradientRadiusIsHeldToTheMapsMargin) {
  struct Case {
    i32 radius, used;
  };
  for (const Case c : {Case{-3, 0}, Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{14, 2}, Case{40, 2}})
    EXPECT_EQ(CImgOpBayerQuickDemosaic::SmoothingRadius(c.radius), c.used) << c.radius;

  const auto run = [](i32 radius, u8 fill) {
    DemosaicFixture f(64, 64);
    f.Fill([](int x, int y) { return static_cast<u16>((x * 7919 + y * 104729 + (x * y) % 97) % 60000); });
    f.gradientRadius = radius;
    f.scratchFill = fill;
    f.Run();
    EXPECT_TRUE(f.ScratchGuardsIntact()) << radius;
    return f.dst.Memory();
  };
  const std::vector<u8> two = run(2, 0x00);
  EXPECT_NE(two, run(1, 0x00));  // the radius matters
  for (const u8 fill : {u8{0x00}, u8{0xFF}}) EXPECT_EQ(run(14, fill), two) << int{fill};
}

TEST(BayerQuickDemosaic, TooLittleScratchLeavesTheTileAndSaysSo) {
  // Six planes of 76 x 76 samples, rows of 152 bytes padded to 160.
  EXPECT_EQ(CImgOpBayerQuickDemosaic::ScratchBytes(64, 64), 6u * 160u * 76u);
  DemosaicFixture f(64, 64);
  f.Fill([](int x, int y) { return Site(x, y, 900, 1000, 1100); });
  const u64 need = CImgOpBayerQuickDemosaic::ScratchBytes(64, 64);
  testing::internal::CaptureStdout();
  f.Run(need - 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Quick mosaic: out of memory 72960 > 72959 \n");
  EXPECT_TRUE(f.dst.Untouched());
  // Exactly enough scratch is used up to its last byte and not beyond.
  testing::internal::CaptureStdout();
  f.Run(need);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(f.ScratchGuardsIntact());
  EXPECT_TRUE(f.dst.UntouchedOutside(0, 0, 64, 64));
  EXPECT_EQ(f.Out(63, 63, 2), 1100);
}

TEST(BayerQuickDemosaic, AnOddLastColumnAndRowAreLeftAsTheyWere) {
  // Pixels are made in pairs of columns and rows; the chain's regions are
  // even, so a 7 x 5 tile writes 6 x 4.
  DemosaicFixture f(7, 5);
  f.Fill([](int x, int y) { return Site(x, y, 500, 600, 700); });
  f.Run();
  EXPECT_TRUE(f.dst.UntouchedOutside(0, 0, 6, 4));
  EXPECT_EQ(f.Out(5, 3, 0), 500);
  EXPECT_TRUE(f.ScratchGuardsIntact());
}

}  // namespace
}  // namespace Vm::IC

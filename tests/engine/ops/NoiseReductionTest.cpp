#include "engine/ops/NoiseReduction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "foundation/Resize.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"
#include "support/Rgb16Image.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedImage;
using lumetra::test::MakeRgbImage;
using lumetra::test::Noisy;
using lumetra::test::Pixel;
using lumetra::test::PixelAt;
using lumetra::test::RegionPixels;

constexpr u32 kBorder = CImgOpNoiseReduction::kBorder;
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();

Pixel Grey(u16 v) { return {v, v, v}; }

// The sensor defaults: radius 32 and the noise model 5, 1.
CProcessingSettings Defaults() {
  CProcessingSettings s;
  s.noiseReductionRadius = 32;
  return s;
}

u64 ScratchFor(u32 w, u32 h) { return CImgOpNoiseReduction::ScratchBytes(std::min(w, 1024u), std::min(h, 1024u), 32); }

// The operation over src's region as `bands` bands; nothing outside the
// destination region may be written.
GuardedImage Develop(const CProcessingSettings& s, GuardedImage& src, u32 bands = 1, ThreadPool* pool = nullptr) {
  const u32 w = src.view().GetRoiWidth(), h = src.view().GetRoiHeight();
  GuardedImage dst(w, h, Rgb16, 3);
  lumetra::test::BandRunner runner(bands, ScratchFor(w, h));
  CImgOpNoiseReduction op;
  runner.Run(op, src.view(), dst.view(), s, nullptr, pool);
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, w, h));
  return dst;
}

// Colour blocks with noise about as large as the default noise model's:
// some steps cut the filter's windows and some do not.
Pixel Textured(int x, int y) {
  // Offset so that the margins' negative coordinates find a block as well.
  const int block = (((x + 64) >> 4) + 3 * ((y + 64) >> 4)) % 5;
  const int base[5][3] = {{20000, 10000, 5000}, {5000, 10000, 20000}, {30000, 30000, 30000}, {800, 1200, 900},
                          {60000, 40000, 50000}};
  Pixel p;
  for (int c = 0; c < 3; ++c) p[c] = Noisy(base[block][c], 300, x, y, c, 7);
  return p;
}

// ---------------------------------------------------------------------------
// Working radius

TEST(NoiseReduction, WorkingRadiusFollowsRadiusScaleAndBorder) {
  struct Case {
    i32 radius;
    f32 scale;
    i32 expected;
  };
  const Case cases[] = {
      {32, 1.0f, 32},  {40, 1.0f, 32},  {31, 1.0f, 30}, {5, 1.0f, 4},     {4, 1.0f, 4},   {3, 1.0f, 0},
      {32, 0.55f, 18}, {32, 2.0f, 32},  {32, 0.1f, 4},  {32, 0.09f, 0},   {32, 0.0f, 0},  {32, -1.0f, 0},
      {32, kNaN, 0},   {0, 1.0f, 0},    {-8, 1.0f, 0},
  };
  for (const Case& c : cases) {
    CProcessingSettings s;
    s.noiseReductionRadius = c.radius;
    s.scale = c.scale;
    EXPECT_EQ(CImgOpNoiseReduction::WorkingRadius(s), c.expected) << c.radius << " at scale " << c.scale;
  }
}

// ---------------------------------------------------------------------------
// Row distances

// One step of the distance array: from `previous` (positions -radius .. -1)
// to `pixel` (position 0 on), with the noise model a, b and the gains.
struct StepCase {
  const char* name;
  Pixel previous, pixel;
  f32 a, b;
  f32 gains[3];
  f32 scale;
  u32 expected;
};

// Expected steps worked out with the bit-pattern reciprocal square root: for
// a variance of 10000 it gives 0.0099836 (not 0.01), so three channels of
// 300 over a noise of 100 give 5.985 and a step of 6, not 7.
const StepCase kStepCases[] = {
    {"one noise unit is no step", Grey(1000), Grey(1000), 100, 0, {1, 1, 1}, 1, 1},
    {"below one noise unit", Grey(1000), {1200, 1000, 1000}, 100, 0, {1, 1, 1}, 1, 1},
    {"green alone", Grey(1000), {1000, 1200, 1000}, 100, 0, {1, 1, 1}, 1, 1},
    {"just above in three channels", Grey(1000), Grey(1201), 100, 0, {1, 1, 1}, 1, 4},
    {"three times two units", Grey(1000), Grey(1300), 100, 0, {1, 1, 1}, 1, 6},
    {"downward steps alike", {1300, 1000, 1000}, Grey(1000), 100, 0, {1, 1, 1}, 1, 2},
    {"red gain doubles red noise", Grey(1000), {1300, 1000, 1000}, 100, 0, {2, 1, 1}, 1, 1},
    {"capped at the radius", Grey(1000), {30000, 1000, 1000}, 100, 0, {1, 1, 1}, 1, 11},
    {"noise that grows with the level", Grey(10000), {10400, 10000, 10000}, 0, 1, {1, 1, 1}, 1, 3},
    {"scale multiplies the excess", Grey(10000), {10400, 10000, 10000}, 0, 1, {1, 1, 1}, 2, 6},
    {"four times the level noise", Grey(10000), {10400, 10000, 10000}, 0, 4, {1, 1, 1}, 2, 2},
    {"level of the new pixel, up", Grey(10000), {10400, 10000, 10000}, 0, 4, {1, 1, 1}, 1.02f, 1},
    {"level of the new pixel, down", {10400, 10000, 10000}, Grey(10000), 0, 4, {1, 1, 1}, 1.02f, 2},
    {"no noise at all", Grey(0), {1, 0, 0}, 0, 0, {1, 1, 1}, 1, 11},
};

TEST(NoiseReduction, RowDistancesStepByNoiseUnits) {
  constexpr i32 kRadius = 10, kWidth = 3;
  for (const StepCase& c : kStepCases) {
    std::vector<u16> row;
    for (i32 p = -kRadius; p < kWidth + kRadius; ++p) {
      const Pixel& px = p < 0 ? c.previous : c.pixel;
      row.insert(row.end(), px.begin(), px.end());
    }
    std::vector<u32> d(kWidth + 2 * kRadius, 0xDEADBEEF);
    CImgOpNoiseReduction::ComputeRowDistances(row.data() + 3 * kRadius, kWidth, kRadius, c.a, c.b, c.gains,
                                              c.scale, d.data());
    std::vector<u32> expected;
    for (u32 k = 0; k < d.size(); ++k) expected.push_back(k < kRadius ? k : k - 1 + c.expected);
    EXPECT_EQ(d, expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Row filter

struct RowCase {
  const char* name;
  i32 radius;
  f32 tuning4;                // above 0: regression
  std::vector<Pixel> input;   // positions -radius .. width + radius - 1
  std::vector<Pixel> expected;
};

std::vector<Pixel> Repeat(Pixel p, int n) { return std::vector<Pixel>(static_cast<size_t>(n), p); }
std::vector<Pixel> Join(std::initializer_list<std::vector<Pixel>> parts) {
  std::vector<Pixel> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<Pixel> Greys(std::initializer_list<u16> values) {
  std::vector<Pixel> out;
  for (u16 v : values) out.push_back(Grey(v));
  return out;
}

// With the noise model 100, 0 the noise is 100 at every level. Windows are
// worked out by hand: a step of three noise units (and more) in a channel
// ends the window, smaller ones do not, and the mean of n samples is
// (floor(65536 / n) x sum) >> 16.
std::vector<RowCase> RowCases() {
  std::vector<Pixel> ramp;
  for (int j = 0; j < 8; ++j) ramp.push_back(Grey(static_cast<u16>(1000 + 10 * j)));
  return {
      {"flat: 5 x floor(65536 / 5) is 65535", 2, 0, Repeat(Grey(1000), 10), Repeat(Grey(999), 6)},
      {"flat white, three taps", 1, 0, Repeat(Grey(65535), 6), Repeat(Grey(65534), 4)},
      {"impulse below the noise is spread", 2, 0, Join({Repeat(Grey(1000), 5), {Grey(1050)}, Repeat(Grey(1000), 5)}),
       Greys({999, 1009, 1009, 1009, 1009, 1009, 999})},
      {"impulse above the noise stays alone", 2, 0,
       Join({Repeat(Grey(1000), 5), {Grey(6000)}, Repeat(Grey(1000), 5)}),
       Greys({999, 1000, 999, 6000, 999, 1000, 999})},
      {"edge ends the windows", 2, 0, Join({Repeat(Grey(1000), 5), Repeat(Grey(30000), 6)}),
       Greys({999, 1000, 999, 29999, 30000, 29999, 29999})},
      {"one channel's edge ends every channel's window", 2, 0,
       Join({Repeat(Grey(1000), 5), {Pixel{6000, 1000, 1000}}, Repeat(Grey(1000), 5)}),
       {Grey(999), Grey(1000), Grey(999), Pixel{6000, 1000, 1000}, Grey(999), Grey(1000), Grey(999)}},
      {"mean of a ramp before an edge", 2, 0, Join({ramp, Repeat(Grey(30000), 4)}),
       Greys({1019, 1029, 1039, 1049, 1055, 1059, 29999, 30000})},
      {"regression follows the ramp up to the edge", 2, 1, Join({ramp, Repeat(Grey(30000), 4)}),
       Greys({1020, 1030, 1040, 1050, 1059, 1069, 30000, 30000})},
  };
}

CProcessingSettings FlatNoise100() {
  CProcessingSettings s;
  s.noiseModelA = 100;
  s.noiseModelB = 0;
  return s;
}

// A one-row image whose margin beyond `radius` holds the canary, so that a
// read past the reach would change the result.
GuardedImage RowImage(const std::vector<Pixel>& pixels, i32 radius) {
  const u32 w = static_cast<u32>(pixels.size()) - 2 * static_cast<u32>(radius);
  GuardedImage image(w, 1, Rgb16, static_cast<u32>(radius) + 2);
  for (size_t i = 0; i < pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) image.U16(static_cast<int>(i) - radius, 0, c) = pixels[i][c];
  }
  return image;
}

TEST(NoiseReduction, RowFilterAveragesInsideEdgesOnly) {
  for (const RowCase& c : RowCases()) {
    CProcessingSettings s = FlatNoise100();
    s.noiseReductionTuning[4] = c.tuning4;
    GuardedImage src = RowImage(c.input, c.radius);
    const u32 w = src.view().GetRoiWidth();
    GuardedImage dst(w, 1, Rgb16, 1);
    CImgOpNoiseReduction::BilateralFilterHor(s, src.view(), dst.view(), c.radius, 1.0f);
    EXPECT_EQ(RegionPixels(dst), c.expected) << c.name;
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, w, 1)) << c.name;
  }
}

// Beyond its limits the row filter copies, with a message for the two that
// the engine's tiles never reach.
TEST(NoiseReduction, RowFilterCopiesOutsideItsLimits) {
  struct Case {
    i32 radius;
    u32 width;
    const char* message;
  };
  const Case cases[] = {
      {0, 8, ""},
      {-3, 8, ""},
      {32, 8, CImgOpNoiseReduction::kTooLargeRadius},
      {1, 4095, CImgOpNoiseReduction::kTooWide},
      {40, 4020, CImgOpNoiseReduction::kTooWide},
  };
  for (const Case& c : cases) {
    const i32 margin = std::max(c.radius, 0);
    GuardedImage src = MakeRgbImage(c.width, 2, static_cast<u32>(margin), [](int x, int y) {
      return Pixel{Noisy(30000, 20000, x, y, 0, 1), Noisy(30000, 20000, x, y, 1, 1), Noisy(30000, 20000, x, y, 2, 1)};
    });
    GuardedImage dst(c.width, 2, Rgb16, 1);
    testing::internal::CaptureStdout();
    CImgOpNoiseReduction::BilateralFilterHor(FlatNoise100(), src.view(), dst.view(), c.radius, 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.radius << ", " << c.width;
    EXPECT_EQ(RegionPixels(dst), RegionPixels(src)) << c.radius << ", " << c.width;
  }
  // The widest row that still filters: 4094 pixels and one of margin each side.
  GuardedImage src = MakeRgbImage(4094, 1, 1, [](int, int) { return Grey(1000); });
  GuardedImage dst(4094, 1, Rgb16, 1);
  testing::internal::CaptureStdout();
  CImgOpNoiseReduction::BilateralFilterHor(FlatNoise100(), src.view(), dst.view(), 1, 1.0f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(PixelAt(dst, 4093, 0), Grey(999));
}

// ---------------------------------------------------------------------------
// Two-dimensional filter

// An impulse below the noise in a flat field, radius 2: the row pass gives
// 1009 on the impulse's row within two columns of it and 999 elsewhere; the
// column pass averages five rows: (13107 x (4 x 999 + 1009)) >> 16 = 1000 in
// the 5 x 5 square around the impulse, (13107 x 5 x 999) >> 16 = 998 outside.
TEST(NoiseReduction, TwoDimensionalFilterRunsRowsThenColumns) {
  struct Case {
    u32 w, h;
    int ix, iy;
    i32 radius;
    f32 amount;
    bool filters;
  };
  const Case cases[] = {
      {7, 7, 3, 3, 2, 1.0f, true},     {9, 5, 6, 2, 2, 1.0f, true}, {5, 11, 1, 8, 2, 1.0f, true},
      {9, 5, 6, 2, 0, 1.0f, false},    {9, 5, 6, 2, 2, 0.0f, false}, {9, 5, 6, 2, 2, kNaN, false},
  };
  for (const Case& c : cases) {
    const u32 r = static_cast<u32>(std::max(c.radius, 0));
    GuardedImage src = MakeRgbImage(c.w, c.h, r + 1, [&](int x, int y) {
      return Grey(x == c.ix && y == c.iy ? 1050 : 1000);
    });
    GuardedImage dst(c.w, c.h, Rgb16, 1);
    GuardedImage tmp1(c.w, c.h, Rgb16, r);
    // Plain memory for the transposed image with its margins.
    GuardedImage tmp2((c.h + 2 * r) * (c.w + 2 * r), 1, Rgb16), tmp3 = tmp2;
    CImgOpNoiseReduction::EdgeAwareFilter2D(FlatNoise100(), src.view(), dst.view(), tmp1.view(), tmp2.view(),
                                            tmp3.view(), c.radius, c.amount);
    for (u32 y = 0; y < c.h; ++y) {
      for (u32 x = 0; x < c.w; ++x) {
        const bool near = std::abs(static_cast<int>(x) - c.ix) <= 2 && std::abs(static_cast<int>(y) - c.iy) <= 2;
        const bool impulse = static_cast<int>(x) == c.ix && static_cast<int>(y) == c.iy;
        const u16 expected = c.filters ? (near ? 1000 : 998) : (impulse ? 1050 : 1000);
        ASSERT_EQ(PixelAt(dst, static_cast<int>(x), static_cast<int>(y)), Grey(expected))
            << c.w << " x " << c.h << " at " << x << ", " << y;
      }
    }
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, c.w, c.h));
    EXPECT_TRUE(tmp1.UntouchedOutside(0, -c.radius, c.w, c.h + 2 * r)) << c.w << " x " << c.h;
  }
}

// On textured regions of many rows (the filter goes through them in blocks),
// the two-dimensional filter gives what the row filter and the transpose
// give on whole images, one after the other; where the row filter copies,
// it says so once for each direction, as there.
TEST(NoiseReduction, TwoDimensionalFilterEqualsWholeImageRowPassesAndTransposes) {
  struct Case {
    u32 w, h;
    i32 radius;
  };
  for (const Case& c : {Case{45, 77, 9}, Case{70, 33, 5}, Case{31, 130, 2}, Case{20, 40, 32}}) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " radius " << c.radius);
    const u32 r = static_cast<u32>(c.radius);
    const CProcessingSettings s = Defaults();
    const f32 amount = 0.577f;
    GuardedImage src = MakeRgbImage(c.w, c.h, r, Textured);
    GuardedImage dst(c.w, c.h, Rgb16, 1);
    GuardedImage tmp1(c.w, c.h, Rgb16, r);
    GuardedImage tmp2((c.h + 2 * r) * (c.w + 2 * r), 1, Rgb16), tmp3 = tmp2;
    testing::internal::CaptureStdout();
    CImgOpNoiseReduction::EdgeAwareFilter2D(s, src.view(), dst.view(), tmp1.view(), tmp2.view(), tmp3.view(),
                                            c.radius, amount);
    const std::string said = testing::internal::GetCapturedStdout();

    GuardedImage rows(c.w, c.h + 2 * r, Rgb16);
    GuardedImage transposed(c.h, c.w, Rgb16, r);
    GuardedImage columns(c.h, c.w, Rgb16);
    GuardedImage want(c.w, c.h, Rgb16);
    testing::internal::CaptureStdout();
    CImgOpNoiseReduction::BilateralFilterHor(s, src.view().Grown(0, c.radius), rows.view(), c.radius, amount);
    CImageBuffer wide = transposed.view().Grown(c.radius, 0);
    Transpose_U16x3(rows.view(), wide);
    CImgOpNoiseReduction::BilateralFilterHor(s, transposed.view(), columns.view(), c.radius, amount);
    Transpose_U16x3(columns.view(), want.view());
    EXPECT_EQ(said, testing::internal::GetCapturedStdout());
    EXPECT_EQ(RegionPixels(dst), RegionPixels(want));
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, c.w, c.h));
  }
}

// ---------------------------------------------------------------------------
// Outlier clamp and luminance restoration

TEST(NoiseReduction, OutlierClampUsesTheEightNeighbours) {
  struct Case {
    const char* name;
    Pixel centre;
    Pixel expected;
  };
  // Neighbours: channel 0 from 100 to 800, channel 1 all 500, channel 2 from
  // 10 to 80; the centre itself is left out of the range.
  const Case cases[] = {
      {"inside the range", {400, 500, 40}, {400, 500, 40}},
      {"above", {9000, 501, 81}, {800, 500, 80}},
      {"below", {0, 499, 9}, {100, 500, 10}},
  };
  for (const Case& c : cases) {
    int k = 0;
    GuardedImage src = MakeRgbImage(1, 1, 1, [&](int x, int y) {
      if (x == 0 && y == 0) return c.centre;
      ++k;
      return Pixel{static_cast<u16>(100 * k), 500, static_cast<u16>(10 * k)};
    });
    GuardedImage dst(1, 1, Rgb16, 1);
    CImgOpNoiseReduction::ClampToNeighbourRange(src.view(), dst.view());
    EXPECT_EQ(PixelAt(dst, 0, 0), c.expected) << c.name;
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, 1, 1));
  }
}

TEST(NoiseReduction, LuminanceRestorationByRatioOrDifference) {
  struct Case {
    const char* name;
    bool ratio;
    Pixel reference, image, expected;
  };
  const Case cases[] = {
      // k = 2401 / 2001 = 1.1999; 500 k = 599.95.
      {"ratio", true, {300, 600, 900}, Grey(500), Grey(599)},
      {"ratio of a black pixel is capped at 2", true, Grey(60000), {0, 10, 3}, {0, 20, 6}},
      {"ratio is at least one half", true, Grey(0), {1000, 3000, 65535}, {500, 1500, 32767}},
      // k = 262141 / 150001 = 1.7476.
      {"ratio never passes white", true, Grey(65535), {40000, 30000, 50000}, {65535, 52427, 65535}},
      // d = (-100 + 200 + 10) / 4 = 27.
      {"difference", false, {1000, 2000, 3000}, {1100, 1900, 2990}, {1127, 1927, 3017}},
      // d = -7 / 4 = -1, toward zero.
      {"difference rounds toward zero", false, Grey(0), {1, 2, 2}, {0, 1, 1}},
      // d = (535 + 2 x 65535 + 65525) / 4 = 49282.
      {"difference is clamped", false, Grey(65535), {65000, 0, 10}, {65535, 49282, 49292}},
      // d = -46005 / 4 = -11501.
      {"difference is clamped at 0", false, Grey(0), {5, 3000, 40000}, {0, 0, 28499}},
  };
  for (const Case& c : cases) {
    GuardedImage reference = MakeRgbImage(1, 1, 0, [&](int, int) { return c.reference; });
    GuardedImage image = MakeRgbImage(1, 1, 1, [&](int x, int y) { return x == 0 && y == 0 ? c.image : Grey(7); });
    CImgOpNoiseReduction::RestoreLuminance(reference.view(), image.view(), c.ratio);
    EXPECT_EQ(PixelAt(image, 0, 0), c.expected) << c.name;
    EXPECT_EQ(PixelAt(image, 1, 0), Grey(7)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Whole tiles

// A uniform colour keeps its colour up to the rounding of the window means,
// which depends on the pass radii; the expected values follow that rounding
// through both passes and both restorations by hand. Radius 32 at scale 1:
// r = 32, passes of 9 and 5; at scale 0.55: r = 18, passes of 4 and 3;
// radius 31: r = 30, passes of 8 and 5; radius 6: one pass of 1 after a
// copy; radius 5: r = 4, no pass; radius 3: the tile is copied.
TEST(NoiseReduction, UniformColourFollowsTheRadiiAndRestoration) {
  struct Case {
    const char* name;
    i32 radius;
    f32 scale;
    f32 tuning2;
    Pixel expected;
  };
  const Pixel colour{41110, 26068, 26840};
  const Case cases[] = {
      {"defaults", 32, 1.0f, 0, {41109, 26068, 26838}},
      {"scale 0.55", 32, 0.55f, 0, {41109, 26068, 26840}},
      {"radius 31", 31, 1.0f, 0, {41111, 26067, 26839}},
      {"radius 6", 6, 1.0f, 0, {41110, 26067, 26839}},
      {"radius 5", 5, 1.0f, 0, colour},
      {"radius 3", 3, 1.0f, 0, colour},
      {"no restoration", 32, 1.0f, -11.0f, {41090, 26056, 26826}},
      {"restoration from -10.9", 32, 1.0f, -10.9f, {41110, 26068, 26838}},
      {"ratio restoration", 32, 1.0f, -1.0f, {41110, 26068, 26838}},
  };
  for (const Case& c : cases) {
    CProcessingSettings s = Defaults();
    s.noiseReductionRadius = c.radius;
    s.scale = c.scale;
    s.noiseReductionTuning[2] = c.tuning2;
    GuardedImage src = MakeRgbImage(40, 24, kBorder, [&](int, int) { return colour; });
    GuardedImage dst = Develop(s, src);
    EXPECT_EQ(RegionPixels(dst), std::vector<Pixel>(40 * 24, c.expected)) << c.name;
  }
}

// Luminance detail comes back exactly: a grey image of any content leaves
// unchanged, whatever the filter did to it.
TEST(NoiseReduction, GreyImageComesBackUnchanged) {
  GuardedImage src = MakeRgbImage(70, 46, kBorder, [](int x, int y) {
    const u16 v = Noisy((x / 9 + y / 7) % 2 ? 50000 : 3000, 2500, x, y, 0, 3);
    return Grey(v);
  });
  for (f32 tuning4 : {0.0f, 1.0f}) {
    CProcessingSettings s = Defaults();
    s.noiseReductionTuning[4] = tuning4;
    GuardedImage dst = Develop(s, src);
    EXPECT_EQ(RegionPixels(dst), RegionPixels(src)) << tuning4;
  }
}

// Radius 5 works at r = 4: no smoothing pass, yet the tile is halved,
// brought back to full size and given back its luminance.
TEST(NoiseReduction, RadiusFiveHalvesUpsamplesAndRestores) {
  constexpr u32 kW = 36, kH = 22;
  GuardedImage src = MakeRgbImage(kW, kH, kBorder, Textured);
  CProcessingSettings s = Defaults();
  s.noiseReductionRadius = 5;
  GuardedImage dst = Develop(s, src);

  // Half-size pixels centred on the tile's even pixels, one more column and
  // row than the upsampler's source region for its right and bottom edge.
  CImageBuffer wide = src.view();
  wide.SetRoiSize(kW + 2, kH + 2);
  GuardedImage half(kW / 2 + 1, kH / 2 + 1, Rgb16);
  Reduce2x_U16x3(wide, half.view());
  half.view().SetRoiSize(kW / 2, kH / 2);
  GuardedImage expected(kW, kH, Rgb16);
  Upsample2x_U16x3(half.view(), expected.view());
  CImgOpNoiseReduction::RestoreLuminance(src.view(), expected.view(), false);
  EXPECT_EQ(RegionPixels(dst), RegionPixels(expected));
}

// Mean deviation of red minus blue from its mean over the region's inner part.
f64 ChromaDeviation(GuardedImage& image, u32 w, u32 h) {
  f64 sum = 0, sumAbs = 0;
  int n = 0;
  std::vector<f64> v;
  for (u32 y = 4; y + 4 < h; ++y) {
    for (u32 x = 4; x + 4 < w; ++x) {
      const Pixel p = PixelAt(image, static_cast<int>(x), static_cast<int>(y));
      v.push_back(static_cast<f64>(int{p[0]} - int{p[2]}));
      sum += v.back();
      ++n;
    }
  }
  for (f64 d : v) sumAbs += std::fabs(d - sum / n);
  return sumAbs / n;
}

// Chroma noise well below the noise model is smoothed away; against a noise
// model a hundred times smaller the same noise counts as detail, and so it
// does when only the white-balance gains make the model small.
TEST(NoiseReduction, ChromaNoiseIsSmoothedBelowTheNoiseModelOnly) {
  constexpr u32 kW = 64, kH = 64;
  // About 107 of noise at red 20000 for the default model; the noise moves
  // red and blue in opposite directions, so luminance restoration keeps out.
  GuardedImage src = MakeRgbImage(kW, kH, kBorder, [](int x, int y) {
    const int n = static_cast<int>(lumetra::test::PositionHash(x, y, 0, 11) % 121) - 60;
    return Pixel{static_cast<u16>(20000 + n), 10000, static_cast<u16>(5000 - n)};
  });
  const f64 before = ChromaDeviation(src, kW, kH);
  struct Case {
    const char* name;
    f32 a, b, gain;
    bool smoothed;
  };
  const Case cases[] = {
      {"default model", 5, 1, 1, true},
      {"small model", 0.05f, 0.0001f, 1, false},
      {"small model, large gains", 0.05f, 0.0001f, 1000, true},
  };
  for (const Case& c : cases) {
    CProcessingSettings s = Defaults();
    s.noiseModelA = c.a;
    s.noiseModelB = c.b;
    for (f32& g : s.whiteBalance) g = c.gain;
    GuardedImage dst = Develop(s, src);
    const f64 after = ChromaDeviation(dst, kW, kH);
    if (c.smoothed) {
      EXPECT_LT(after, before / 10) << c.name << ": " << before << " -> " << after;
    } else {
      EXPECT_GT(after, before / 4) << c.name << ": " << before << " -> " << after;
    }
  }
}

// A colour edge far above the noise ends the windows: every pixel whose
// half-size neighbours lie on its own side keeps its side's colour (up to
// the window rounding); an edge below the noise is blurred across.
TEST(NoiseReduction, EdgeAboveTheNoiseKeepsBothSidesApart) {
  constexpr u32 kW = 96, kH = 40, kEdge = 48;
  const Pixel left{20000, 10000, 5000};
  struct Case {
    const char* name;
    Pixel right;  // of the same luminance R + 2G + B
    bool kept;
  };
  const Case cases[] = {
      {"far above the noise", {5000, 10000, 20000}, true},
      {"below the noise", {19940, 10000, 5060}, false},
  };
  for (const Case& c : cases) {
    GuardedImage src = MakeRgbImage(kW, kH, kBorder, [&](int x, int) { return x < static_cast<int>(kEdge) ? left : c.right; });
    GuardedImage dst = Develop(Defaults(), src);
    // Pixels 0 .. 46 read only half-size pixels centred on 0 .. 46, whose
    // reductions stay left of the edge; pixels from 50 on stay right of it.
    int worst = 0;
    for (u32 y = 0; y < kH; ++y) {
      for (u32 x = 0; x < kW; ++x) {
        if (x > kEdge - 2 && x < kEdge + 2) continue;
        const Pixel want = x < kEdge ? left : c.right;
        const Pixel got = PixelAt(dst, static_cast<int>(x), static_cast<int>(y));
        for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(int{got[ch]} - int{want[ch]}));
      }
    }
    if (c.kept) {
      EXPECT_LE(worst, 3) << c.name;
    } else {
      EXPECT_GE(worst, 15) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Borders, bands and scratch

// Content beyond what a tile may read is poison of two kinds: the results
// must not change. The reach is r - 1 pixels around the tile, and r with the
// outlier clamp (which also reduces the last pixel pair past the tile).
TEST(NoiseReduction, ReadsNothingBeyondItsReach) {
  struct Case {
    const char* name;
    f32 scale, tuning4;
    int reach;
  };
  const Case cases[] = {
      {"defaults", 1.0f, 0, 31},
      {"outlier clamp", 1.0f, 1, 32},
      {"scale 0.55", 0.55f, 0, 17},
  };
  constexpr u32 kW = 40, kH = 30;
  for (const Case& c : cases) {
    CProcessingSettings s = Defaults();
    s.scale = c.scale;
    s.noiseReductionTuning[4] = c.tuning4;
    std::vector<std::vector<Pixel>> results;
    for (u32 poison : {1u, 2u}) {
      GuardedImage src = MakeRgbImage(kW, kH, kBorder + 4, [&](int x, int y) {
        const bool inside = x >= -c.reach && x < static_cast<int>(kW) + c.reach && y >= -c.reach &&
                            y < static_cast<int>(kH) + c.reach;
        if (inside) return Textured(x, y);
        return Pixel{Noisy(32768, 32768, x, y, 0, 100 + poison), Noisy(32768, 32768, x, y, 1, 100 + poison),
                     Noisy(32768, 32768, x, y, 2, 100 + poison)};
      });
      GuardedImage dst = Develop(s, src);
      results.push_back(RegionPixels(dst));
    }
    EXPECT_EQ(results[0], results[1]) << c.name;
  }
}

// The pixels of a tile do not depend on where the tile or its band begins:
// 1, 3 and 16 bands on a pool, and one tile against two side by side, give
// the same bits, in every mode. On the textured image many windows end at
// edges; on the smooth one they reach as far as the tile's margins do.
TEST(NoiseReduction, BandAndTileSplitsGiveIdenticalPixels) {
  constexpr u32 kW = 150, kH = 136;
  const auto smooth = [](int x, int y) {
    return Pixel{Noisy(20000 + 40 * x, 40, x, y, 0, 9), Noisy(15000 + 30 * y, 40, x, y, 1, 9),
                 Noisy(9000, 40, x, y, 2, 9)};
  };
  struct Image {
    const char* name;
    GuardedImage src;
  };
  Image images[] = {{"textured", MakeRgbImage(kW, kH, kBorder, Textured)},
                    {"smooth", MakeRgbImage(kW, kH, kBorder, smooth)}};
  struct Case {
    const char* name;
    f32 scale;
    f32 tuning[5];
  };
  const Case cases[] = {
      {"defaults", 1.0f, {0, 0, 0, 0, 0}},
      {"outlier clamp and regression", 1.0f, {0.5f, 0, 0, 0, 1}},
      {"ratio restoration at scale 0.55", 0.55f, {0, 1, -1, -1, 0}},
  };
  ThreadPool pool("NoiseReductionBands", 16);
  for (Image& image : images) {
    GuardedImage& src = image.src;
    for (const Case& c : cases) {
      const std::string where = std::string(image.name) + ", " + c.name;
      CProcessingSettings s = Defaults();
      s.scale = c.scale;
      std::copy(std::begin(c.tuning), std::end(c.tuning), s.noiseReductionTuning);
      GuardedImage one = Develop(s, src, 1);
      const std::vector<Pixel> expected = RegionPixels(one);
      EXPECT_NE(expected, RegionPixels(src)) << where;
      for (u32 bands : {3u, 16u}) {
        GuardedImage dst = Develop(s, src, bands, &pool);
        EXPECT_EQ(RegionPixels(dst), expected) << where << ", " << bands << " bands";
      }
      // Two tiles split at column 64.
      GuardedImage dst(kW, kH, Rgb16, 3);
      std::vector<u8> scratch(ScratchFor(kW, kH));
      BandContext ctx;
      ctx.settings = &s;
      ctx.scratch = scratch.data();
      ctx.scratchSize = scratch.size();
      CImgOpNoiseReduction op;
      op.Prepare(s);
      for (const auto& [x, w] : {std::pair<u32, u32>{0, 64}, {64, kW - 64}}) {
        CImageBuffer srcTile = src.view(), dstTile = dst.view();
        srcTile.SetRoi(ImageRect{kBorder, kBorder + x, w, kH});
        dstTile.SetRoi(ImageRect{3, 3 + x, w, kH});
        op.ProcessTile(srcTile, dstTile, ctx);
      }
      EXPECT_EQ(RegionPixels(dst), expected) << where << ", two tiles";
    }
  }
}

TEST(NoiseReduction, TooLittleScratchLeavesTheTileUnwritten) {
  constexpr u32 kW = 30, kH = 18;
  GuardedImage src = MakeRgbImage(kW, kH, kBorder, Textured);
  const CProcessingSettings s = Defaults();
  // (30 + 65) / 2 = 47 by (18 + 65) / 2 = 41 pixels, rows of 282 bytes
  // padded to 288.
  const u64 need = CImgOpNoiseReduction::ScratchBytes(kW, kH, 32);
  EXPECT_EQ(need, 6u * 288 * 41);
  for (const u64 size : {u64{0}, need - 1, need}) {
    std::vector<u8> scratch(size);
    GuardedImage dst(kW, kH, Rgb16, 1);
    BandContext ctx;
    ctx.settings = &s;
    ctx.scratch = size ? scratch.data() : nullptr;
    ctx.scratchSize = size;
    CImgOpNoiseReduction op;
    op.Prepare(s);
    testing::internal::CaptureStdout();
    op.ProcessTile(src.view(), dst.view(), ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    if (size < need) {
      EXPECT_EQ(out, CImgOpNoiseReduction::kOutOfMemory) << size;
      EXPECT_TRUE(dst.Untouched()) << size;
    } else {
      EXPECT_EQ(out, "");
      EXPECT_TRUE(dst.UntouchedOutside(0, 0, kW, kH));
      EXPECT_NE(RegionPixels(dst), RegionPixels(src));
    }
  }
}

TEST(NoiseReduction, DescribesItselfToTheChain) {
  CImgOpNoiseReduction op;
  u32 h = 0, v = 0;
  op.GetBorder(h, v);
  EXPECT_STREQ(op.GetName(), "NoiseReduction");
  EXPECT_EQ(h, 32u);
  EXPECT_EQ(v, 32u);
  EXPECT_EQ(op.GetTileSize(), (ImageRect{0, 0, 1024, 1024}));
  EXPECT_EQ(op.GetOutputFormat(), Rgb16);
  EXPECT_FALSE(op.IsPassThrough());
}

}  // namespace
}  // namespace Vm::IC

#include "engine/ops/Sharpening.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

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

constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();

Pixel Grey(u16 v) { return {v, v, v}; }

Pixel RandomPixel(int x, int y, u32 seed) {
  return {Noisy(32768, 32768, x, y, 0, seed), Noisy(32768, 32768, x, y, 1, seed),
          Noisy(32768, 32768, x, y, 2, seed)};
}

GuardedImage Develop(f32 sharpening, f32 scale, GuardedImage& src, u32 bands = 1, ThreadPool* pool = nullptr) {
  CProcessingSettings s;
  s.sharpening = sharpening;
  s.scale = scale;
  const u32 w = src.view().GetRoiWidth(), h = src.view().GetRoiHeight();
  GuardedImage dst(w, h, Rgb16, 2);
  lumetra::test::BandRunner runner(bands, CImgOpSharpening::ScratchBytes(512, 8));
  CImgOpSharpening op;
  runner.Run(op, src.view(), dst.view(), s, nullptr, pool);
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, w, h));
  return dst;
}

TEST(Sharpening, LumaAveragesPairsWithGreen) {
  struct Case {
    Pixel rgb;
    u16 luma;
  };
  // (((R + G) >> 1) + ((B + G) >> 1)) >> 1: every halving truncates.
  const Case cases[] = {
      {Grey(1), 1}, {Grey(65535), 65535}, {{65535, 0, 0}, 16383}, {{3, 0, 3}, 1}, {{0, 3, 0}, 1}, {{1, 2, 4}, 2},
  };
  GuardedImage src(std::size(cases), 1, Rgb16);
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (int c = 0; c < 3; ++c) src.U16(static_cast<int>(i), 0, c) = cases[i].rgb[c];
  }
  GuardedImage luma(std::size(cases), 1, Grey16, 1);
  CImgOpSharpening::MakeLuma(src.view(), luma.view());
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(luma.U16(static_cast<int>(i), 0), cases[i].luma) << i;
  EXPECT_TRUE(luma.UntouchedOutside(0, 0, std::size(cases), 1));
}

// One bright grey pixel P = 2000 on a grey field of 1000. Its blur is
// (4 P + 12 x 1000 + 8) >> 4 = 1250, detail 750; a side neighbour's blur is
// (4000 + 2 (2000 + 3000) + 4000 + 8) >> 4 = 1125, detail -125; a diagonal
// neighbour's (4000 + 8000 + 5000 + 8) >> 4 = 1063, detail -63.
TEST(Sharpening, ImpulseGivesTheHandComputedResponse) {
  struct Case {
    const char* name;
    f32 sharpening, scale;
    u16 centre, side, diagonal;
  };
  const Case cases[] = {
      // delta = detail x 2048 / 1024.
      {"amount 2", 2.0f, 1.0f, 3500, 750, 874},
      // Scale 0.5 halves the amount: delta = detail.
      {"amount 2 at scale 0.5", 2.0f, 0.5f, 2750, 875, 937},
      // f = trunc(0.3 x 1024) = 307: 750 x 307 / 1024 = 224.8, -125 x 307 / 1024 = -37.5.
      {"amount 0.3", 0.3f, 1.0f, 2224, 963, 982},
      // A product beyond 32 bits: white at the centre, half value around it.
      {"very large amount", 1e7f, 1.0f, 65535, 500, 500},
      // k = (750 + 2000) / 2000, (-125 + 1000) / 1000, (-63 + 1000) / 1000.
      {"ratio, amount -1", -1.0f, 1.0f, 2750, 875, 937},
      // k = (-1250 + 1000) / 1000 is below 0.25.
      {"ratio floor", -10.0f, 1.0f, 9500, 250, 370},
      {"ratio, very large amount", -1e30f, 1.0f, 65535, 250, 250},
      // Not a number: no change.
      {"not a number", kNaN, 1.0f, 2000, 1000, 1000},
  };
  for (const Case& c : cases) {
    GuardedImage src = MakeRgbImage(5, 5, 2, [](int x, int y) { return Grey(x == 2 && y == 2 ? 2000 : 1000); });
    GuardedImage dst = Develop(c.sharpening, c.scale, src);
    EXPECT_EQ(PixelAt(dst, 2, 2), Grey(c.centre)) << c.name;
    for (const auto& [x, y] : {std::pair{1, 2}, {3, 2}, {2, 1}, {2, 3}}) EXPECT_EQ(PixelAt(dst, x, y), Grey(c.side)) << c.name;
    for (const auto& [x, y] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
      EXPECT_EQ(PixelAt(dst, x, y), Grey(c.diagonal)) << c.name;
    }
    // Two pixels away the impulse is out of reach.
    EXPECT_EQ(PixelAt(dst, 0, 0), Grey(1000)) << c.name;
    EXPECT_EQ(PixelAt(dst, 4, 2), Grey(1000)) << c.name;
  }
}

// ApplySharpening on a given luma plane: the centre's luma L with all eight
// neighbours n, applied to the channels of one pixel.
TEST(Sharpening, ChannelLimitsOfBothModes) {
  struct Case {
    const char* name;
    u16 centre, neighbours;
    f32 amount;
    Pixel in, out;
  };
  const Case cases[] = {
      // L 0, n 533: blur (12 x 533 + 8) >> 4 = 400, detail -400, delta -800.
      {"half-value floor", 0, 533, 2.0f, {1000, 0, 65535}, {500, 0, 64735}},
      // detail 750, delta 1500.
      {"white limit", 2000, 1000, 2.0f, {65000, 64000, 0}, {65535, 65500, 1500}},
      // Ratio on L = 0 divides by 1: blur (12 x 16 + 8) >> 4 = 12, detail
      // -12, k = -12 x 0.05 + 1, which is 0.39999998 in single precision.
      {"ratio at black luma", 0, 16, -0.05f, {1000, 50, 65535}, {399, 19, 26213}},
      {"ratio on flat black", 0, 0, -3.0f, {7, 8, 9}, {7, 8, 9}},
      // k = (750 x 4 + 2000) / 2000 = 2.5 takes channels past white.
      {"ratio white limit", 2000, 1000, -4.0f, {30000, 20000, 100}, {65535, 50000, 250}},
      // An infinite k: black stays black, everything else turns white.
      {"ratio, infinite amount", 2000, 1000, -std::numeric_limits<f32>::infinity(), {0, 100, 65535},
       {0, 65535, 65535}},
  };
  for (const Case& c : cases) {
    GuardedImage luma(1, 1, Grey16, 1);
    for (int y = -1; y <= 1; ++y) {
      for (int x = -1; x <= 1; ++x) luma.U16(x, y) = x == 0 && y == 0 ? c.centre : c.neighbours;
    }
    GuardedImage src = MakeRgbImage(1, 1, 0, [&](int, int) { return c.in; });
    GuardedImage dst(1, 1, Rgb16, 1);
    CImgOpSharpening::ApplySharpening(src.view(), dst.view(), luma.view(), c.amount);
    EXPECT_EQ(PixelAt(dst, 0, 0), c.out) << c.name;
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, 1, 1)) << c.name;
  }
}

// The test looks at the sharpening amount alone; the scale only scales the
// strength of what passes it.
TEST(Sharpening, AmountBelowAThousandthCopies) {
  GuardedImage src = MakeRgbImage(37, 11, 2, [](int x, int y) { return RandomPixel(x, y, 1); });
  struct Case {
    f32 sharpening, scale;
    bool copies;
  };
  const Case cases[] = {
      {0.0f, 1.0f, true},       {0.0009f, 1.0f, true},     {-0.0009f, 1.0f, true}, {1e-30f, 1.0f, true},
      {0.0009f, 1000.0f, true}, {0.0011f, 1000.0f, false}, {-0.0011f, 1000.0f, false},
  };
  for (const Case& c : cases) {
    const bool same = RegionPixels(Develop(c.sharpening, c.scale, src)) == RegionPixels(src);
    EXPECT_EQ(same, c.copies) << c.sharpening << " at scale " << c.scale;
  }
}

// The tile reads one pixel around itself: the rest of the border is poison
// and must not matter, and 1, 3 and 16 bands give the same bits.
TEST(Sharpening, ReadsOnePixelAroundAndIgnoresTheBandSplit) {
  constexpr u32 kW = 601, kH = 45;
  ThreadPool pool("SharpeningBands", 16);
  for (f32 amount : {1.7f, -0.8f}) {
    std::vector<Pixel> first;
    for (u32 poison : {2u, 3u}) {
      GuardedImage src = MakeRgbImage(kW, kH, 2, [&](int x, int y) {
        const bool inside = x >= -1 && x <= static_cast<int>(kW) && y >= -1 && y <= static_cast<int>(kH);
        return RandomPixel(x, y, inside ? 1 : poison);
      });
      for (u32 bands : {1u, 3u, 16u}) {
        const std::vector<Pixel> result = RegionPixels(Develop(amount, 1.0f, src, bands, &pool));
        if (first.empty()) {
          first = result;
          EXPECT_NE(result, RegionPixels(src));
        }
        EXPECT_EQ(result, first) << amount << ", poison " << poison << ", " << bands << " bands";
      }
    }
  }
}

TEST(Sharpening, TooLittleScratchLeavesTheTileUnwritten) {
  constexpr u32 kW = 13, kH = 8;
  GuardedImage src = MakeRgbImage(kW, kH, 2, [](int x, int y) { return RandomPixel(x, y, 4); });
  CProcessingSettings s;
  s.sharpening = 2.0f;
  // 15 x 10 luma samples, rows of 30 bytes padded to 32.
  const u64 need = CImgOpSharpening::ScratchBytes(kW, kH);
  EXPECT_EQ(need, 32u * 10);
  for (const u64 size : {u64{0}, need - 1, need}) {
    std::vector<u8> scratch(size);
    GuardedImage dst(kW, kH, Rgb16, 1);
    BandContext ctx;
    ctx.settings = &s;
    ctx.scratch = size ? scratch.data() : nullptr;
    ctx.scratchSize = size;
    CImgOpSharpening op;
    op.Prepare(s);
    testing::internal::CaptureStdout();
    op.ProcessTile(src.view(), dst.view(), ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    if (size < need) {
      EXPECT_EQ(out, CImgOpSharpening::kOutOfMemory) << size;
      EXPECT_TRUE(dst.Untouched()) << size;
    } else {
      EXPECT_EQ(out, "");
      EXPECT_TRUE(dst.UntouchedOutside(0, 0, kW, kH));
      EXPECT_NE(RegionPixels(dst), RegionPixels(src));
    }
  }
}

TEST(Sharpening, DescribesItselfToTheChain) {
  CImgOpSharpening op;
  u32 h = 0, v = 0;
  op.GetBorder(h, v);
  EXPECT_STREQ(op.GetName(), "Sharpening");
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(op.GetTileSize(), (ImageRect{0, 0, 512, 8}));
  EXPECT_EQ(op.GetOutputFormat(), Rgb16);
  EXPECT_FALSE(op.IsPassThrough());
}

}  // namespace
}  // namespace Vm::IC

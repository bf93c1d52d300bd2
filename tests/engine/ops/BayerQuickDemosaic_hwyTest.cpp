#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/ops/BayerQuickDemosaic.h"
#include "hwy/targets.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedImage;

constexpr std::ptrdiff_t kMargin = 40;  // canary samples on each side of a row
constexpr u16 kCanary = 0xA5A5;

// A row of n samples with canaries around it; Row() points at its first sample.
struct FramedRow {
  std::vector<u16> data;
  explicit FramedRow(std::ptrdiff_t n) : data(n + 2 * kMargin, kCanary) {}
  u16* Row() { return data.data() + kMargin; }
};

// Random samples where the extremes and equal neighbours come up often.
std::vector<u16> RandomSamples(std::ptrdiff_t n, std::mt19937& gen) {
  std::vector<u16> v(n);
  for (auto& s : v) {
    const u32 r = gen();
    s = (r & 7) == 0 ? 0 : (r & 7) == 1 ? 65535 : (r & 7) == 2 ? 1 : static_cast<u16>(r >> 8);
  }
  return v;
}

template <typename F>
void ForEachTarget(F&& f) {
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    f();
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Every 16-bit input of the two codes, in one long row and in short rows that
// end inside a vector.
TEST(BayerQuickDemosaicSimd, CodesMatchForEveryInput) {
  const QuickDemosaicRowSteps& scalar = QuickDemosaicScalarSteps();
  const QuickDemosaicRowSteps& vector = QuickDemosaicVectorSteps();
  std::vector<u16> all(65536);
  for (u32 i = 0; i < all.size(); ++i) all[i] = static_cast<u16>(i);
  ForEachTarget([&] {
    for (std::ptrdiff_t n :
         {std::ptrdiff_t{65536}, std::ptrdiff_t{0}, std::ptrdiff_t{3}, std::ptrdiff_t{17}, std::ptrdiff_t{76}}) {
      for (u32 k : {2u, 1u, 40000u}) {  // 40000: the lifted sample leaves 16 bits
        FramedRow want(n), got(n);
        scalar.logCode(all.data() + 65536 - n, want.Row(), n, k);
        vector.logCode(all.data() + 65536 - n, got.Row(), n, k);
        ASSERT_EQ(want.data, got.data) << "log code, " << n << " samples, k " << k;
      }
      FramedRow want(n), got(n);
      std::memcpy(want.Row(), all.data() + 65536 - n, n * sizeof(u16));
      std::memcpy(got.Row(), all.data() + 65536 - n, n * sizeof(u16));
      scalar.linear(want.Row(), n);
      vector.linear(got.Row(), n);
      ASSERT_EQ(want.data, got.data) << "linear, " << n << " samples";
    }
  });
}

TEST(BayerQuickDemosaicSimd, RowStepsMatchOnRandomRows) {
  const QuickDemosaicRowSteps& scalar = QuickDemosaicScalarSteps();
  const QuickDemosaicRowSteps& vector = QuickDemosaicVectorSteps();
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  const f32 gains[][3] = {{1, 1, 1}, {1.7f, 0.93f, 2.31f}, {nan, -1.0f, 3e38f}};
  ForEachTarget([&] {
    std::mt19937 gen(1234);
    for (std::ptrdiff_t n = 0; n <= 70; ++n) {
      SCOPED_TRACE(n);
      // Inputs with one sample of reach on each side.
      FramedRow up(n + 2), mid(n + 2), down(n + 2);
      for (FramedRow* r : {&up, &mid, &down}) {
        const std::vector<u16> v = RandomSamples(n + 2, gen);
        std::memcpy(r->Row(), v.data(), v.size() * sizeof(u16));
      }
      for (u32 k : {2u, 65535u, 70000u}) {
        FramedRow wantH(n), wantV(n), gotH(n), gotV(n);
        scalar.gradients(up.Row() + 1, mid.Row() + 1, down.Row() + 1, wantH.Row(), wantV.Row(), n, k);
        vector.gradients(up.Row() + 1, mid.Row() + 1, down.Row() + 1, gotH.Row(), gotV.Row(), n, k);
        ASSERT_EQ(wantH.data, gotH.data) << "gradients, k " << k;
        ASSERT_EQ(wantV.data, gotV.data) << "gradients, k " << k;
      }
      // Interpolation over the pairs of an n-pixel row: the mosaic and luma
      // rows reach 2 columns out, the rows above and below 1.
      std::vector<FramedRow> in;
      for (int i = 0; i < 8; ++i) {
        const std::ptrdiff_t reach = i == 1 || i == 4 ? 2 : 1;
        in.emplace_back(n + 2 * reach);
        const std::vector<u16> v = RandomSamples(n + 2 * reach, gen);
        std::memcpy(in.back().Row(), v.data(), v.size() * sizeof(u16));
      }
      auto at = [&in](int i) { return in[i].Row() + (i == 1 || i == 4 ? 2 : 1); };
      const std::ptrdiff_t end = n & ~std::ptrdiff_t{1};
      for (const auto& wb : gains) {
        for (bool odd : {false, true}) {
          QuickDemosaicRow row;
          row.sAbove = at(0);
          row.s = at(1);
          row.sBelow = at(2);
          row.lumaAbove = at(3);
          row.luma = at(4);
          row.lumaBelow = at(5);
          row.gradH = at(6);
          row.gradV = at(7);
          std::vector<FramedRow> averages(4, FramedRow(n + 2));
          row.hs = averages[0].Row() + 1;
          row.vs = averages[1].Row() + 1;
          row.hl = averages[2].Row() + 1;
          row.vl = averages[3].Row() + 1;
          std::memcpy(row.wb, wb, sizeof row.wb);
          row.odd = odd;
          FramedRow want(3 * n), got(3 * n);
          row.out = want.Row();
          scalar.interpolate(row, 0, end);
          row.out = got.Row();
          vector.interpolate(row, 0, end);
          ASSERT_EQ(want.data, got.data) << "interpolation, odd " << odd << ", gains " << wb[0];
          // The averages stay inside their rows' columns -1 .. n.
          for (const FramedRow& a : averages) {
            for (std::ptrdiff_t j = 0; j < kMargin; ++j) {
              ASSERT_EQ(a.data[j], kCanary);
              ASSERT_EQ(a.data[a.data.size() - 1 - j], kCanary);
            }
          }
        }
      }
    }
  });
}

// Whole tiles of random mosaic, random gains: the operation with the vector
// steps writes the same bytes as with the scalar steps, and nothing outside
// the tile.
TEST(BayerQuickDemosaicSimd, TilesMatchTheScalarSteps) {
  struct Size {
    u32 w, h;
  };
  ForEachTarget([&] {
    std::mt19937 gen(99);
    std::uniform_real_distribution<f32> gain(0.3f, 3.0f);
    for (const Size s : {Size{64, 64}, Size{62, 64}, Size{17, 9}, Size{2, 2}, Size{30, 4}}) {
      SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h));
      GuardedImage src(s.w, s.h, Bayer16, CImgOpBayerQuickDemosaic::kBorder);
      src.FillRandom(gen());
      CProcessingSettings settings;
      for (f32& g : settings.whiteBalance) g = gain(gen);
      const u64 size = CImgOpBayerQuickDemosaic::ScratchBytes(s.w, s.h);
      std::vector<u8> scratch(size);
      BandContext ctx;
      ctx.settings = &settings;
      ctx.scratch = scratch.data();
      ctx.scratchSize = size;
      GuardedImage want(s.w, s.h, Rgb16, 2), got(s.w, s.h, Rgb16, 2);
      CImgOpBayerQuickDemosaic scalarOp(QuickDemosaicScalarSteps());
      CImgOpBayerQuickDemosaic vectorOp(QuickDemosaicVectorSteps());
      scalarOp.ProcessTile(src.view(), want.view(), ctx);
      vectorOp.ProcessTile(src.view(), got.view(), ctx);
      ASSERT_EQ(want.Memory(), got.Memory());
      EXPECT_TRUE(got.UntouchedOutside(0, 0, s.w & ~1u, s.h & ~1u));
    }
  });
}

}  // namespace
}  // namespace Vm::IC

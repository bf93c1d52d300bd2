#include "engine/ops/FindHighFreq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "foundation/Filters.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::BandRunner;
using lumetra::test::GuardedImage;

constexpr int kBx = 42, kBy = 3;

TEST(CImgOpFindHighFreq, WeightTable) {
  CImgOpFindHighFreq op;
  const u32* wt = CImgOpFindHighFreq::Weights();
  const std::pair<u32, u32> points[] = {{0, 25},    {1, 24},    {1000, 21}, {3000, 15}, {6554, 9},
                                        {16384, 4}, {32768, 2}, {50000, 1}, {65535, 1}};
  for (const auto& [i, w] : points) EXPECT_EQ(wt[i], w) << "Wt[" << i << "]";
  for (u32 i = 1; i < CImgOpFindHighFreq::kWeightCount; ++i) ASSERT_LE(wt[i], wt[i - 1]) << i;
}

// A plane of samples addressed by (row, column) of the grown source frame.
struct Plane {
  int w, h;
  std::vector<i32> v;
  Plane(int width, int height) : w(width), h(height), v(static_cast<size_t>(width) * height, 0) {}
  i32& operator()(int y, int x) { return v[static_cast<size_t>(y) * w + x]; }
};

i32 TruncClamp16(f32 s) {
  const f32 c = std::min(std::max(s, -32768.0f), 32767.0f);
  return static_cast<i32>(c);
}

// The map written straight from its definition, every step over its own
// rows and columns of the grown frame (the tile plus 42 columns and 3 rows
// on each side): half level, 3 x 3 mean, |horizontal difference|, level over
// 15 columns, its extremes over 17 x 3, weighted ratio, Gaussian 24 x 1.
std::vector<i32> Model(GuardedImage& s, int w, int h) {
  const int pw = w + 2 * kBx, ph = h + 2 * kBy;
  Plane a(pw, ph), row(pw, ph), mean(pw, ph), grad(pw, ph), level(pw, ph), ratio(pw, ph), vert(pw, ph);
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x) a(y, x) = s.U16(x - kBx, y - kBy) / 2;
  for (int y = 0; y < ph; ++y)
    for (int x = 1; x < pw - 1; ++x) row(y, x) = ((a(y, x - 1) + a(y, x) + a(y, x + 1)) * 21845 + 32768) >> 16;
  for (int y = 1; y < ph - 1; ++y)
    for (int x = 1; x < pw - 1; ++x) mean(y, x) = (row(y - 1, x) + row(y, x) + row(y + 1, x) + 1) / 3;
  for (int y = 1; y < ph - 1; ++y)
    for (int x = 2; x < pw - 2; ++x) grad(y, x) = std::abs(mean(y, x + 1) - mean(y, x));
  for (int y = 1; y < ph - 1; ++y)
    for (int x = 10; x < pw - 10; ++x) {
      i32 sum = 0;
      for (int k = -7; k <= 7; ++k) sum += mean(y, x + k);
      level(y, x) = (sum + 8) >> 4;
    }
  const u32* wt = CImgOpFindHighFreq::Weights();
  for (int y = 2; y < ph - 2; ++y)
    for (int x = 18; x < pw - 18; ++x) {
      i32 hi = -32768, lo = 32767;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -8; dx <= 8; ++dx)
          hi = std::max(hi, level(y + dy, x + dx)), lo = std::min(lo, level(y + dy, x + dx));
      ratio(y, x) = ((static_cast<i32>(wt[level(y, x)]) * grad(y, x)) >> 4) * 128 / std::max((hi - lo) >> 2, 200);
    }
  f32 kh[49], kv[3];
  MakeGaussianKernel(kh, 24, 0.6 * 24);
  MakeGaussianKernel(kv, 1, 0.6 * 1);
  for (int y = kBy; y < ph - kBy; ++y)
    for (int x = 18; x < pw - 18; ++x) {
      f32 sum = 0.0f;
      for (int j = 0; j < 3; ++j) sum += kv[j] * static_cast<f32>(ratio(y - 1 + j, x));
      vert(y, x) = TruncClamp16(sum);
    }
  std::vector<i32> out;
  for (int y = kBy; y < ph - kBy; ++y)
    for (int x = kBx; x < pw - kBx; ++x) {
      f32 sum = 0.0f;
      for (int j = 0; j < 49; ++j) sum += kh[j] * static_cast<f32>(vert(y, x - 24 + j));
      out.push_back(TruncClamp16(sum));
    }
  return out;
}

// Smooth ramps with a little noise beside full-range noise and a bright
// step, so that small and large local ranges and every weight come up.
GuardedImage Source(int w, int h, u32 seed) {
  GuardedImage src(static_cast<u32>(w), static_cast<u32>(h), Grey16, kBx);
  src.FillRandom(seed);
  std::mt19937 gen(seed);
  for (int y = -kBy; y < h + kBy; ++y)
    for (int x = -kBx; x < w + kBx; ++x) {
      const int band = ((x + kBx) / 29 + (y + kBy) / 7) % 3;
      if (band == 0) src.U16(x, y) = static_cast<u16>((x * 37 + y * 11 + 4000) % 3000 + gen() % 40);
      if (band == 1 && x % 13 < 6) src.U16(x, y) = 62000;
    }
  return src;
}

std::vector<i32> Result(GuardedImage& dst, int w, int h) {
  std::vector<i32> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.push_back(static_cast<i16>(dst.U16(x, y)));
  return out;
}

struct Frame {
  int w, h;
  u32 bands;
};

// The operation matches the definition on frames of one tile, of two tiles
// across (1024 + 76 columns), and on 1, 3 and 16 bands whose borders reach
// into their neighbours' rows.
TEST(CImgOpFindHighFreq, MatchesTheMapDefinitionForEveryBandSplit) {
  const Frame frames[] = {{20, 8, 1}, {40, 50, 1}, {40, 50, 3}, {40, 50, 16}, {1100, 5, 1}};
  ThreadPool pool("OpsTest", 4);
  for (const Frame& f : frames) {
    SCOPED_TRACE(std::to_string(f.w) + " x " + std::to_string(f.h) + ", " + std::to_string(f.bands) + " bands");
    GuardedImage src = Source(f.w, f.h, static_cast<u32>(f.w * 7 + f.h));
    GuardedImage dst(static_cast<u32>(f.w), static_cast<u32>(f.h), Grey16, 2);
    CProcessingSettings s;
    CImgOpFindHighFreq op;
    BandRunner runner(f.bands, CImgOpFindHighFreq::ScratchBytes(std::min(f.w, 1024), static_cast<u32>(f.h)));
    runner.Run(op, src.view(), dst.view(), s, nullptr, &pool);
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, static_cast<u32>(f.w), static_cast<u32>(f.h)));
    const std::vector<i32> got = Result(dst, f.w, f.h), want = Model(src, f.w, f.h);
    ASSERT_EQ(got, want);
    EXPECT_GT(*std::max_element(got.begin(), got.end()), 0);  // the frame has structure to find
  }
}

TEST(CImgOpFindHighFreq, FlatImageHasNoHighFrequencies) {
  GuardedImage src(30, 10, Grey16, kBx);
  src.FillU16(23456);
  GuardedImage dst(30, 10, Grey16);
  CProcessingSettings s;
  CImgOpFindHighFreq op;
  BandRunner(1, CImgOpFindHighFreq::ScratchBytes(30, 10)).Run(op, src.view(), dst.view(), s, nullptr, nullptr);
  EXPECT_EQ(Result(dst, 30, 10), std::vector<i32>(300, 0));
}

// A dark step 1000 | 3400 between columns 59 and 60 (dark levels weigh
// most): every row peaks at the step, falls off on both sides over the
// blur's radius and is 0 beyond it.
TEST(CImgOpFindHighFreq, StepEdgeGivesAPeakAtTheEdge) {
  constexpr int w = 120, h = 6, step = 60;
  GuardedImage src(w, h, Grey16, kBx);
  for (int y = -kBy; y < h + kBy; ++y)
    for (int x = -kBx; x < w + kBx; ++x) src.U16(x, y) = x < step ? 1000 : 3400;
  GuardedImage dst(w, h, Grey16);
  CProcessingSettings s;
  CImgOpFindHighFreq op;
  BandRunner(1, CImgOpFindHighFreq::ScratchBytes(w, h)).Run(op, src.view(), dst.view(), s, nullptr, nullptr);
  const std::vector<i32> out = Result(dst, w, h);
  for (int y = 0; y < h; ++y) {
    SCOPED_TRACE(y);
    const auto row = out.begin() + y * w;
    const int peak = static_cast<int>(std::max_element(row, row + w) - row);
    EXPECT_GT(row[peak], 0);
    // The largest value is reached at the step (the blurred and truncated
    // values may stay at it for a few columns).
    EXPECT_EQ(*std::max_element(row + step - 1, row + step + 1), row[peak]);
    EXPECT_LE(2 * row[step - 20], row[peak]);
    EXPECT_LE(2 * row[step + 20], row[peak]);
    for (int x = 1; x <= peak; ++x) EXPECT_GE(row[x], row[x - 1]) << x;
    for (int x = peak + 1; x < w; ++x) EXPECT_LE(row[x], row[x - 1]) << x;
    // The 3 x 3 mean spreads the step over two differences, the blur over 24
    // columns more.
    for (int x = 0; x < w; ++x) {
      if (x < step - 27 || x > step + 26) {
        EXPECT_EQ(row[x], 0) << x;
      }
    }
  }
}

TEST(CImgOpFindHighFreq, TooLittleScratchLeavesTheTileUnwritten) {
  const GuardedImage src = Source(30, 10, 1);
  GuardedImage dst(30, 10, Grey16, 1);
  CProcessingSettings s;
  CImgOpFindHighFreq op;
  // The band runner rounds scratch up to 32 bytes; 32 less is too little.
  BandRunner runner(1, CImgOpFindHighFreq::ScratchBytes(30, 10) - 32);
  testing::internal::CaptureStdout();
  runner.Run(op, src.view(), dst.view(), s, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CImgOpFindHighFreq: Out of memory \n");
  EXPECT_TRUE(dst.Untouched());
}

}  // namespace
}  // namespace Vm::IC

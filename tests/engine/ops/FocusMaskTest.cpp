#include "engine/ops/FocusMask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::BandRunner;
using lumetra::test::GuardedImage;

TEST(CImgOpFocusMask, StepsOfTheScale) {
  struct Case {
    f32 scale;
    i32 n;
    f32 sy;
  };
  const Case cases[] = {
      {0.9f, 2, 0.5555556f},                                           // no decimation: n = 2 .. 4
      {0.5f, 2, 1.0f},       {0.3f, 3, 1.1111111f}, {0.25f, 4, 1.0f},  // decimated by 2 from here on: n = 2d
      {0.2f, 4, 1.25f},      {0.1f, 8, 1.25f},      {0.05f, 16, 1.25f}, {0.01f, 32, 3.125f},  // n is at most 32
  };
  for (const Case& c : cases) {
    const CImgOpFocusMask::Steps s = CImgOpFocusMask::GetSteps(c.scale);
    EXPECT_EQ(s.n, c.n) << c.scale;
    EXPECT_DOUBLE_EQ(s.sx, 1.0 / static_cast<f64>(c.scale)) << c.scale;
    EXPECT_FLOAT_EQ(s.sy, c.sy) << c.scale;
  }
  for (f32 scale : {0.0f, -0.5f, 1.5f, NAN}) EXPECT_EQ(CImgOpFocusMask::GetSteps(scale).n, 0) << scale;
}

// A Grey16 source of exactly its own size, so that a read past its edges
// shows under the address sanitizer, and a Grey8 destination and mask whose
// regions start at their buffers' origins, with guard bytes around and row
// padding behind.
struct MapFrame {
  std::vector<u16> memory;
  CImageBuffer src;
  GuardedImage dst, mask;
  CProcessingSettings settings;

  MapFrame(u32 srcW, u32 srcH, u32 dstW, u32 dstH, f32 scale)
      : memory(size_t{srcW} * srcH), dst(dstW, dstH, Grey8), mask(dstW, dstH, Grey8) {
    src.SetReference(srcW, srcH, Grey16, srcW * 2, reinterpret_cast<u8*>(memory.data()), false);
    settings.scale = scale;
    mask.FillU16(0);
  }
  u16& At(u32 x, u32 y) { return memory[size_t{y} * src.GetWidth() + x]; }

  void Run(u32 bands, ThreadPool* pool = nullptr, i64 scratchLess = 0) {
    CImgOpFocusMask op;
    const u64 need = CImgOpFocusMask::ScratchBytes(settings.scale, dst.view().GetRoi());
    BandRunner(bands, static_cast<u64>(static_cast<i64>(need) - scratchLess))
        .Run(op, src, dst.view(), settings, nullptr, pool, &mask.view());
  }
  std::vector<u8> Output() { return dst.RegionBytes(); }
};

// At scale 0.25 (four source columns per output column, one decimated row
// per output row) and 0.5 (two columns) each output value is the mean of its
// source columns, rounded half up; a mean above 255 gives 255, not its low
// eight bits.
TEST(CImgOpFocusMask, WholeStepsAverageTheirColumns) {
  for (const u32 k : {4u, 2u}) {
    SCOPED_TRACE("columns per output " + std::to_string(k));
    const u32 w = 7, h = 5;
    MapFrame t(w * k, h, w, h, 1.0f / static_cast<f32>(k));
    std::mt19937 gen(k);
    for (u16& v : t.memory) v = static_cast<u16>(gen() % 400);  // some above 255: they saturate
    t.Run(1);
    std::vector<u8> want;
    for (u32 y = 0; y < h; ++y)
      for (u32 x = 0; x < w; ++x) {
        u32 sum = 0;
        for (u32 i = 0; i < k; ++i) sum += t.At(x * k + i, y);
        want.push_back(static_cast<u8>(std::min<u32>((sum + k / 2) / k, 255)));
      }
    EXPECT_EQ(t.Output(), want);
    EXPECT_TRUE(t.dst.UntouchedOutside(0, 0, w, h));
  }
}

// Fractional steps weigh partly covered samples by their covered part. Each
// pass truncates its weighted sum to whole units before rescaling, which can
// lose up to one unit (1 / sx, then 1 / sy in output terms), and rounds once:
// the result lies within those losses below the exact area mean and within 1
// above it, for any band split.
TEST(CImgOpFocusMask, FractionalStepsFollowTheAreaMeanWhateverTheBandSplit) {
  ThreadPool pool("OpsTest", 4);
  for (const f32 scale : {0.3f, 0.1f, 0.9f}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    const CImgOpFocusMask::Steps steps = CImgOpFocusMask::GetSteps(scale);
    const u32 dstW = 9, dstH = 37;
    const u32 srcW = static_cast<u32>(std::ceil(dstW * steps.sx)) + 1;
    const u32 srcH = static_cast<u32>(std::ceil(dstH * steps.sy)) + 1;
    std::vector<std::vector<u8>> outputs;
    for (const u32 bands : {1u, 3u, 16u}) {
      MapFrame t(srcW, srcH, dstW, dstH, scale);
      std::mt19937 gen(17);
      for (u16& v : t.memory) v = static_cast<u16>(10 + gen() % 230);
      t.Run(bands, &pool);
      outputs.push_back(t.Output());
      if (bands != 1) continue;
      for (u32 y = 0; y < dstH; ++y)
        for (u32 x = 0; x < dstW; ++x) {
          // Exact mean over [x sx, (x + 1) sx) x [y sy, (y + 1) sy).
          const f64 x0 = x * steps.sx, x1 = (x + 1) * steps.sx, y0 = y * f64{steps.sy}, y1 = (y + 1) * f64{steps.sy};
          f64 sum = 0;
          for (u32 r = static_cast<u32>(y0); r < y1; ++r)
            for (u32 c = static_cast<u32>(x0); c < x1; ++c) {
              const f64 cover =
                  (std::min<f64>(c + 1, x1) - std::max<f64>(c, x0)) * (std::min<f64>(r + 1, y1) - std::max<f64>(r, y0));
              sum += cover * t.At(c, r);
            }
          const f64 mean = sum / ((x1 - x0) * (y1 - y0));
          const f64 got = outputs.back()[y * dstW + x];
          const f64 loss = 1.0 / steps.sx + 1.0 / steps.sy + 1.1;
          EXPECT_TRUE(got >= mean - loss && got <= mean + 1.0)
              << got << " for " << mean << " at (" << x << ", " << y << ")";
        }
    }
    EXPECT_EQ(outputs[1], outputs[0]) << "3 bands";
    EXPECT_EQ(outputs[2], outputs[0]) << "16 bands";
  }
}

// The last output column and row may cover source samples past the edge:
// those repeat the edge sample instead of reading beyond the source.
TEST(CImgOpFocusMask, EdgesRepeatTheLastSourceSample) {
  MapFrame t(10, 4, 3, 4, 0.25f);  // column 2 covers source columns 8 .. 11
  for (u32 y = 0; y < 4; ++y)
    for (u32 x = 0; x < 10; ++x) t.At(x, y) = static_cast<u16>(10 * x + y);
  t.Run(1);
  const std::vector<u8> out = t.Output();
  for (u32 y = 0; y < 4; ++y) EXPECT_EQ(out[y * 3 + 2], (t.At(8, y) + 3 * t.At(9, y) + 2) / 4) << y;

  MapFrame v(4, 4, 1, 4, 0.3f);  // row 3 covers source rows 3.33 .. 4.44
  for (u32 y = 0; y < 4; ++y)
    for (u32 x = 0; x < 4; ++x) v.At(x, y) = static_cast<u16>(50 * (y + 1));
  v.Run(1);
  EXPECT_NEAR(v.Output()[3], 200, 1);
}

TEST(CImgOpFocusMask, MarksBytesAtOrAboveTheThreshold) {
  struct Case {
    i32 threshold;
    u8 in;
    bool marked;
  };
  const Case cases[] = {{128, 127, false}, {128, 128, true},  {128, 255, true},
                        {0, 0, true},      {255, 254, false}, {384, 128, true}};  // compared as a byte: 384 is 128
  for (const Case& c : cases) {
    MapFrame t(2, 1, 1, 1, 0.5f);
    t.At(0, 0) = t.At(1, 0) = c.in;
    t.settings.focusMaskThreshold = c.threshold;
    t.mask.U8(0, 0) = 8 | 2;
    t.Run(1);
    EXPECT_EQ(t.Output()[0], c.in);
    EXPECT_EQ(t.mask.U8(0, 0), (8 | 2) | (c.marked ? kMaskInFocus : 0)) << c.threshold << " " << int{c.in};
  }
}

// Strong detail stays strong: a value past one byte saturates at 255 (its
// low byte would make 256 the weakest of all) and is marked as in focus.
TEST(CImgOpFocusMask, ValuesAboveAByteSaturate) {
  struct Case {
    u16 in;
    u8 out;
  };
  for (const Case c : {Case{254, 254}, Case{255, 255}, Case{256, 255}, Case{300, 255}, Case{65535, 255}}) {
    MapFrame t(2, 1, 1, 1, 0.5f);
    t.At(0, 0) = t.At(1, 0) = c.in;
    t.settings.focusMaskThreshold = 200;
    t.mask.U8(0, 0) = 0;
    t.Run(1);
    EXPECT_EQ(t.Output()[0], c.out) << c.in;
    EXPECT_EQ(t.mask.U8(0, 0), kMaskInFocus) << c.in;
  }
}

TEST(CImgOpFocusMask, TooLittleScratchLeavesTheTileUnwritten) {
  MapFrame t(40, 10, 10, 10, 0.25f);
  testing::internal::CaptureStdout();
  t.Run(1, nullptr, 64);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CImgOpFocusMask: Out of memory \n");
  EXPECT_TRUE(t.dst.Untouched());
}

}  // namespace
}  // namespace Vm::IC

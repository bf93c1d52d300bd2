#include "engine/ops/Threshold.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::BandRunner;
using lumetra::test::GuardedImage;
using Pixel = std::array<u16, 3>;

// Bits already in the mask (clipped, in focus and an unused one) that the
// thresholds must keep.
constexpr u8 kEarlierBits = 8 | 16 | 1;

struct Case {
  const char* what;
  i32 high, low;
  Pixel pixel;
  u8 bits;  // the threshold bits expected in the mask
};

TEST(CImgOpThreshold, MarksChannelsAboveHighAndPixelsBelowLow) {
  const std::vector<Case> cases = {
      {"high 200: a channel above 51200", 200, -1, {0, 51201, 0}, kMaskAboveHigh},
      {"high 200: 51200 itself is not above", 200, -1, {51200, 51200, 51200}, 0},
      {"high 200: any one channel will do", 200, -1, {65535, 0, 0}, kMaskAboveHigh},
      {"low -1: nothing is below, not even 0", 200, -1, {0, 0, 0}, 0},
      {"low 10: every channel below 2560", -1, 10, {2000, 2000, 2500}, kMaskBelowLow},
      {"low 10: 2560 itself is not below", -1, 10, {2000, 2000, 2560}, 0},
      {"low 10: one channel bright enough", -1, 10, {0, 0, 60000}, 0},
      {"high -1: never exceeded", -1, -1, {65535, 65535, 65535}, 0},
      {"both at once: high 0 and low 255", 0, 255, {1, 1, 1}, kMaskAboveHigh | kMaskBelowLow},
      // Thresholds far beyond 8 bits must not wrap into small or negative limits.
      {"high 2^24: no 16-bit value is above", 1 << 24, -1, {65535, 65535, 65535}, 0},
      {"low 2^24: every 16-bit value is below", -1, 1 << 24, {65535, 65535, 65535}, kMaskBelowLow},
  };
  for (const Case& c : cases) {
    CProcessingSettings s;
    s.thresholdHigh = c.high;
    s.thresholdLow = c.low;
    GuardedImage src(3, 2, Rgb16, 1), dst(3, 2, Rgb16, 1), mask(3, 2, Grey8, 1);
    src.FillU16(0);
    for (int c2 = 0; c2 < 3; ++c2) src.U16(1, 1, c2) = c.pixel[c2];
    mask.U8(1, 1) = kEarlierBits;
    CImgOpThreshold op;
    BandRunner(1, 0).Run(op, src.view(), dst.view(), s, nullptr, nullptr, &mask.view());
    EXPECT_EQ(mask.U8(1, 1), kEarlierBits | c.bits) << c.what;
    EXPECT_TRUE(mask.UntouchedOutside(1, 1, 1, 1)) << c.what << ": other mask bytes changed";
    EXPECT_TRUE(dst.Untouched()) << c.what << ": the image is passed through, never written";
  }
}

// Every pixel of a frame of several tiles gets its bits at its own place in
// the mask, for any band split. As in the chain, image and mask buffers share
// one layout, the regions inside the same border.
TEST(CImgOpThreshold, EveryPixelAtItsPlaceWhateverTheBandSplit) {
  constexpr u32 w = 130, h = 75;
  CProcessingSettings s;
  s.thresholdHigh = 180;
  s.thresholdLow = 40;
  GuardedImage src(w, h, Rgb16, 2), dst(w, h, Rgb16, 2);
  src.FillRandom(4);
  GuardedImage before(w, h, Grey8, 2);
  before.FillRandom(8);  // bits of earlier steps
  GuardedImage expected = before;
  for (u32 y = 0; y < h; ++y) {
    for (u32 x = 0; x < w; ++x) {
      const auto v = [&](int c) { return src.U16(static_cast<int>(x), static_cast<int>(y), c); };
      if (v(0) > 46080 || v(1) > 46080 || v(2) > 46080) expected.U8(static_cast<int>(x), static_cast<int>(y)) |= 2;
      if (v(0) < 10240 && v(1) < 10240 && v(2) < 10240) expected.U8(static_cast<int>(x), static_cast<int>(y)) |= 4;
    }
  }
  CImgOpThreshold op;
  EXPECT_TRUE(op.IsPassThrough());
  ThreadPool pool("OpsTest", 4);
  for (u32 bands : {1u, 3u, 16u}) {
    GuardedImage mask = before;
    BandRunner(bands, 0).Run(op, src.view(), dst.view(), s, nullptr, &pool, &mask.view());
    EXPECT_EQ(mask.Memory(), expected.Memory()) << bands << " bands";
  }
  EXPECT_TRUE(dst.Untouched());
}

TEST(CImgOpThreshold, RunWithoutMaskWritesNothing) {
  CProcessingSettings s;
  s.thresholdHigh = 1;
  GuardedImage src(4, 4, Rgb16), dst(4, 4, Rgb16);
  src.FillU16(65535);
  CImgOpThreshold op;
  BandRunner(1, 0).Run(op, src.view(), dst.view(), s, nullptr, nullptr);
  EXPECT_TRUE(dst.Untouched());
}

}  // namespace
}  // namespace Vm::IC

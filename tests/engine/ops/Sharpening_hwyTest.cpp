#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/ops/SharpeningRows.h"
#include "hwy/targets.h"

namespace Vm::IC {
namespace {

using namespace sharpening_rows;

constexpr size_t kMargin = 16;  // canary samples on each side of an output
constexpr u16 kCanary = 0xCAFE;

// Random samples, a quarter of them black or white.
std::vector<u16> Samples(size_t n, u32 seed) {
  std::mt19937 gen(seed);
  std::vector<u16> v(n);
  for (u16& s : v) {
    const u32 r = gen();
    s = r % 8 == 0 ? 0 : (r % 8 == 1 ? 65535 : static_cast<u16>(r >> 16));
  }
  return v;
}

// Every compiled instruction set, on rows whose lengths cover whole vectors
// and every remainder, gives the scalar loop's bits and writes nothing
// outside its output: the luma, the additive mode for factors on both sides
// of the vector path's limit, and the ratio mode up to infinite strengths.
TEST(SharpeningSimd, RowKernelsBitIdenticalToScalarOnEveryTarget) {
  const i32 widths[] = {0, 1, 3, 7, 8, 15, 16, 17, 33, 64, 101, 512};
  const i32 factors[] = {0, 1, 307, 2048, 32768, 32769, std::numeric_limits<i32>::max()};
  const f32 strengths[] = {0.0f, 0.05f, 1.0f, 3.7f, 1e30f, std::numeric_limits<f32>::infinity(),
                           std::numeric_limits<f32>::quiet_NaN()};
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string where = std::string(", target ") + hwy::TargetName(target);
    u32 seed = 1;
    for (const i32 width : widths) {
      const size_t w = static_cast<size_t>(width);
      const std::vector<u16> rgb = Samples(3 * w, seed++);
      std::vector<u16> want(w + 2 * kMargin, kCanary), got = want;
      LumaRow(rgb.data(), width, want.data() + kMargin);
      simd::LumaRow(rgb.data(), width, got.data() + kMargin);
      ASSERT_EQ(want, got) << "luma, " << width << " pixels" << where;

      // Luma rows with one sample of margin on each side.
      const std::vector<u16> up = Samples(w + 2, seed++), mid = Samples(w + 2, seed++), down = Samples(w + 2, seed++);
      const std::vector<u16> blank(3 * w + 2 * kMargin, kCanary);
      for (const i32 f : factors) {
        std::vector<u16> a = blank, b = blank;
        SharpenAddRow(rgb.data(), up.data() + 1, mid.data() + 1, down.data() + 1, width, f,
                                    a.data() + kMargin);
        simd::SharpenAddRow(rgb.data(), up.data() + 1, mid.data() + 1, down.data() + 1, width, f, b.data() + kMargin);
        ASSERT_EQ(a, b) << "additive, factor " << f << ", " << width << " pixels" << where;
      }
      for (const f32 strength : strengths) {
        std::vector<u16> a = blank, b = blank;
        SharpenRatioRow(rgb.data(), up.data() + 1, mid.data() + 1, down.data() + 1, width, strength,
                                      a.data() + kMargin);
        simd::SharpenRatioRow(rgb.data(), up.data() + 1, mid.data() + 1, down.data() + 1, width, strength,
                              b.data() + kMargin);
        ASSERT_EQ(a, b) << "ratio, strength " << strength << ", " << width << " pixels" << where;
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace Vm::IC

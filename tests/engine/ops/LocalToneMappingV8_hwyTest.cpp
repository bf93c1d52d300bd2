#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/ops/LocalToneMappingV8.h"
#include "hwy/targets.h"

namespace Vm::IC {
namespace {

constexpr int kMargin = 24;  // canary samples on each side of a row
constexpr u16 kCanary = 0xCAFE;

// Map values as the upsampled maps hold them (the float convolutions' lower
// bound, gains around 1, very large ones) mixed with values no map holds but
// the row must still handle: zero, infinity, not-a-number.
std::vector<f32> MapValues(size_t n, std::mt19937& gen) {
  std::uniform_real_distribution<f32> gain(0.05f, 5.0f);
  const f32 specials[] = {1.1754944e-38f, 3.4028235e38f, 1.0f, 0.0f, std::numeric_limits<f32>::infinity(),
                          std::numeric_limits<f32>::quiet_NaN(), 1e-30f, 65535.0f};
  std::vector<f32> v(n);
  for (f32& x : v) x = gen() % 5 == 0 ? specials[gen() % std::size(specials)] : gain(gen);
  return v;
}

// Every compiled instruction set, on rows whose lengths cover whole vectors
// and every remainder and amounts inside and outside 0..1, gives the scalar
// loop's bits and writes nothing outside the row.
TEST(LocalToneMappingSimd, GainRowBitIdenticalToScalarOnEveryTarget) {
  const f32 amounts[][2] = {{0.0f, 0.0f}, {1.0f, 0.6f}, {0.37f, 0.21f}, {2.5f, 1.7f}, {-0.5f, 1.0f}};
  const int widths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 67, 256};
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string where = std::string(", target ") + hwy::TargetName(target);
    for (int width : widths) {
      std::mt19937 gen(static_cast<u32>(width) * 7919u + 11u);
      const size_t pixels = static_cast<size_t>(width);
      const std::vector<f32> shadow = MapValues(pixels, gen), highlight = MapValues(pixels, gen);
      std::vector<u16> src(3 * pixels);
      for (u16& s : src) s = gen() % 7 == 0 ? u16{65535} : static_cast<u16>(gen());
      for (const auto& a : amounts) {
        std::vector<u16> want(3 * pixels + 2 * kMargin, kCanary), got = want;
        ApplyGainMapsRow(src.data(), want.data() + kMargin, shadow.data(), highlight.data(), width, a[0], a[1]);
        simd::ApplyGainMapsRow(src.data(), got.data() + kMargin, shadow.data(), highlight.data(), width, a[0], a[1]);
        ASSERT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(u16)), 0)
            << width << " pixels, amounts " << a[0] << " " << a[1] << where;
        for (int i = 0; i < kMargin; ++i) {
          ASSERT_EQ(want[i], kCanary);
          ASSERT_EQ(want[want.size() - 1 - i], kCanary);
        }
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace Vm::IC

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/ops/ClarityRows.h"
#include "hwy/targets.h"

namespace Vm::IC {
namespace {

using namespace clarity_rows;

constexpr int kMargin = 24;  // canary samples on each side of an output row
constexpr u16 kCanary = 0xCAFE;

// Samples with the extremes and the values around a blurred level that
// equals the pixel's (the branch points of the formulas) mixed in.
std::vector<u16> TestSamples(size_t n, std::mt19937& gen) {
  std::vector<u16> v(n);
  for (u16& s : v) {
    const u32 r = gen();
    s = r % 8 == 0   ? u16{0}
        : r % 8 == 1 ? u16{65535}
        : r % 8 == 2 ? static_cast<u16>(r % 64)
                     : static_cast<u16>(r >> 8);
  }
  return v;
}

// Blurred codes near 255 x sqrt(level + 4) of the source pixels, so that
// both signs of the difference come up, and random codes besides.
std::vector<u16> BlurredFor(const std::vector<u16>& src, int channels, size_t n, std::mt19937& gen) {
  std::vector<u16> v(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t p = channels == 3 ? i : 3 * i;
    const f32 level = static_cast<f32>(src[p % src.size()]) + 16.0f;
    const i32 code = static_cast<i32>(255.0f * std::sqrt(level)) + static_cast<i32>(gen() % 9) - 4;
    v[i] = gen() % 4 == 0 ? static_cast<u16>(gen()) : static_cast<u16>(std::clamp(code, 0, 65535));
  }
  return v;
}

// Both margins of an output row still hold the canary.
bool MarginsIntact(const std::vector<u16>& row) {
  for (int i = 0; i < kMargin; ++i) {
    if (row[size_t(i)] != kCanary || row[row.size() - 1 - size_t(i)] != kCanary) return false;
  }
  return true;
}

struct RowCase {
  std::string name;
  int blurredChannels;  // 1 grey, 3 per channel
  std::function<void(const u16*, const u16*, u16*, int)> scalar, vector;
};

std::vector<RowCase> FormulaCases() {
  std::vector<RowCase> cases;
  for (const f32 k : {0.6f, 0.012f, 0.0f, -0.15f, -1.0f}) {
    const std::string at = " k " + std::to_string(k);
    cases.push_back(
        {"method 0" + at, 1,
         [k](const u16* s, const u16* b, u16* d, int w) { ClarityRowMethod0(s, b, d, w, k, 0.25f); },
         [k](const u16* s, const u16* b, u16* d, int w) { simd::ClarityRowMethod0(s, b, d, w, k, 0.25f); }});
    cases.push_back({"method 1" + at, 3,
                     [k](const u16* s, const u16* b, u16* d, int w) { ClarityRowMethod1(s, b, d, w, k, 4.0f); },
                     [k](const u16* s, const u16* b, u16* d, int w) { simd::ClarityRowMethod1(s, b, d, w, k, 4.0f); }});
    cases.push_back({"method 2" + at, 1,
                     [k](const u16* s, const u16* b, u16* d, int w) { ClarityRowMethod2(s, b, d, w, k); },
                     [k](const u16* s, const u16* b, u16* d, int w) { simd::ClarityRowMethod2(s, b, d, w, k); }});
  }
  return cases;
}

// Every compiled instruction set, on rows whose lengths cover whole vectors
// and every remainder, gives the scalar loops' bits and writes nothing
// outside the row.
TEST(Clarity2012Simd, FormulasBitIdenticalOnEveryTarget) {
  const int widths[] = {1, 3, 7, 8, 15, 16, 17, 31, 33, 64, 100, 517};
  std::mt19937 gen(7);
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (const RowCase& c : FormulaCases()) {
      for (const int w : widths) {
        const std::vector<u16> src = TestSamples(3 * size_t(w), gen);
        const std::vector<u16> blurred = BlurredFor(src, c.blurredChannels, size_t(c.blurredChannels) * w, gen);
        std::vector<u16> expect(3 * size_t(w) + 2 * kMargin, kCanary), got = expect;
        c.scalar(src.data(), blurred.data(), expect.data() + kMargin, w);
        c.vector(src.data(), blurred.data(), got.data() + kMargin, w);
        ASSERT_EQ(std::memcmp(expect.data(), got.data(), got.size() * 2), 0)
            << c.name << ", width " << w << ", target " << hwy::TargetName(target);
        ASSERT_TRUE(MarginsIntact(expect)) << c.name << ", width " << w;
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// The enlargement of one row pair, for both channel counts, every row
// weight pair and low-resolution widths that end inside and at the end of a
// vector and of the kernel's column chunks.
TEST(Clarity2012Simd, EnlargementBitIdenticalOnEveryTarget) {
  const int counts[] = {1, 2, 3, 5, 8, 13, 255, 256, 257, 600};
  const u32 weights[][2] = {{7, 9}, {1, 15}, {15, 1}, {9, 7}};
  std::mt19937 gen(11);
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (const int channels : {1, 3}) {
      for (const int count : counts) {
        // Low-resolution rows with their column of margin on each side.
        const std::vector<u16> a = TestSamples(size_t(channels) * (count + 2), gen);
        const std::vector<u16> b = TestSamples(size_t(channels) * (count + 2), gen);
        for (const auto& w : weights) {
          const size_t n = size_t(8) * count * channels;
          std::vector<u16> expect(n + 2 * kMargin, kCanary), got = expect;
          UpsampleRow8x(a.data() + channels, b.data() + channels, w[0], w[1], count, channels, expect.data() + kMargin);
          simd::UpsampleRow8x(a.data() + channels, b.data() + channels, w[0], w[1], count, channels,
                              got.data() + kMargin);
          ASSERT_EQ(std::memcmp(expect.data(), got.data(), got.size() * 2), 0)
              << channels << " channels, count " << count << ", target " << hwy::TargetName(target);
          ASSERT_TRUE(MarginsIntact(expect)) << channels << " channels, count " << count;
        }
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace Vm::IC

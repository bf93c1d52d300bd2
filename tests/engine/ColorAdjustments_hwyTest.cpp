/*
 * Runs each colour row step twice, once as a scalar loop and once through `simd::`, and requires
 * the two results to match bit for bit. `Twins` pairs the two versions under one name and set of
 * parameters, `TestPixels` makes the input, and `Framed` surrounds it with canaries so that stray
 * writes show. The test repeats this for each instruction set Highway reports and for many row
 * lengths. The target choice is state global to Highway, so it is set before the steps run and
 * cleared at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/ColorAdjustments.h"
#include "hwy/targets.h"

namespace Vm::IC {
namespace {

using namespace color_adjustments_rows;

constexpr int kMargin = 16;  // canary floats on each side of the row
constexpr f32 kCanary = -777.0f;

// Random triplets mixed with the values where the branches turn: zeros of
// both signs, greys, tied channels, exact 1, values above 1 and below 0.
std::vector<f32> TestPixels(int count, u32 seed) {
  // The seed alone decides the row, so both versions, and all targets for one length, work on the
  // same pixels.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<f32> wide(-0.2f, 1.6f);
  std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
  const f32 specials[] = {0.0f, -0.0f, 1.0f, 0.33f, 0.8f, 1e-7f, 2.5f, -0.05f};
  std::vector<f32> px(3 * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    f32* p = &px[3 * static_cast<size_t>(i)];
    // Values 4 and 5 both reach the default, so about a third of the pixels are plain colours in
    // the unit range.
    switch (gen() % 6) {
      case 0: p[0] = p[1] = p[2] = unit(gen); break;  // grey
      case 1: p[0] = p[1] = unit(gen), p[2] = unit(gen); break;  // two channels tied
      case 2:
        for (int c = 0; c < 3; ++c) p[c] = specials[gen() % std::size(specials)];
        break;
      case 3:
        for (int c = 0; c < 3; ++c) p[c] = wide(gen);
        break;
      default:
        for (int c = 0; c < 3; ++c) p[c] = unit(gen);
    }
  }
  return px;
}

using RowStep = std::function<void(int, f32*)>;

// Both steps change the row in place and take a count of pixels, not floats: a count of 3 covers 9
// floats.
struct Twin {
  std::string name;
  RowStep scalar;
  RowStep vector;
};

PreparedColorBalance Prepared(std::array<f32, 9> v) { return PrepareColorBalance(v); }

std::vector<Twin> Twins() {
  std::vector<Twin> twins;
  // The lambdas outlive the loop, so they must capture the parameter by value.
  for (f32 k : {0.0f, 0.5f, 0.9f})
    twins.push_back({"SaturationDecrease " + std::to_string(k),
                     [k](int n, f32* r) { ApplySaturationDecrease(n, k, r); },
                     [k](int n, f32* r) { simd::ApplySaturationDecrease(n, k, r); }});
  for (f32 k : {1.16f, 1.8f, 2.6f})
    twins.push_back({"SaturationIncrease " + std::to_string(k),
                     [k](int n, f32* r) { ApplySaturationIncrease(n, k, r); },
                     [k](int n, f32* r) { simd::ApplySaturationIncrease(n, k, r); }});
  for (f32 c : {-1.0f, -0.3f, 0.0f, 0.18f, 2.0f})
    twins.push_back({"Contrast " + std::to_string(c), [c](int n, f32* r) { ApplyContrast(n, c, r); },
                     [c](int n, f32* r) { simd::ApplyContrast(n, c, r); }});
  for (f32 k : {0.25f, 1.0f, 1.9f, 3.4822022f})
    twins.push_back({"Brightness " + std::to_string(k), [k](int n, f32* r) { ApplyBrightness(n, k, r); },
                     [k](int n, f32* r) { simd::ApplyBrightness(n, k, r); }});
  const std::vector<std::pair<std::string, PreparedColorBalance>> records = {
      {"neutral", Prepared({1, 1, 1, 1, 1, 1, 1, 1, 1})},
      {"shadows", Prepared({1.2f, 1.0f, 0.9f, 1, 1, 1, 1, 1, 1})},
      {"midtones", Prepared({1, 1, 1, 1.1f, 1.0f, 0.95f, 1, 1, 1})},
      {"highlights up", Prepared({1, 1, 1, 1, 1, 1, 1.3f, 1.1f, 1.0f})},
      {"highlights down", Prepared({1, 1, 1, 1, 1, 1, 0.9f, 0.8f, 0.85f})},
      {"everything", Prepared({0.0f, 0.9f, 1.1f, 0.97f, 1.02f, 1.0f, 0.5f, 0.45f, 0.4f})},
  };
  // A named copy, not a structured binding: clang 14 cannot capture bindings.
  for (const auto& record : records) {
    const PreparedColorBalance cb = record.second;
    twins.push_back({"ColorBalance " + record.first, [cb](int n, f32* r) { ApplyColorBalance(n, cb, r); },
                     [cb](int n, f32* r) { simd::ApplyColorBalance(n, cb, r); }});
  }
  return twins;
}

// An empty input still gives 32 canaries, so a write for a count of 0 is caught as well.
std::vector<f32> Framed(const std::vector<f32>& pixels) {
  std::vector<f32> row(pixels.size() + 2 * kMargin, kCanary);
  std::copy(pixels.begin(), pixels.end(), row.begin() + kMargin);
  return row;
}

// Every compiled instruction set, on rows whose lengths cover whole vectors
// and every possible remainder, gives the scalar loop's bits and writes
// nothing outside the row.
TEST(ColorAdjustmentsSimd, BitIdenticalToScalarOnEveryTarget) {
  const std::vector<Twin> twins = Twins();
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    // Limits Highway's dispatch to this one target, so the `simd::` calls below can't pick a
    // better one.
    hwy::SetSupportedTargetsForTest(target);
    for (int count : {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 64, 67, 512}) {
      const std::vector<f32> pixels = TestPixels(count, static_cast<u32>(count) * 7919u + 1u);
      for (const Twin& t : twins) {
        std::vector<f32> want = Framed(pixels);
        std::vector<f32> got = Framed(pixels);
        t.scalar(count, want.data() + kMargin);
        t.vector(count, got.data() + kMargin);
        // Comparing bytes tells 0.0 from -0.0, which a float comparison would not. It spans the
        // margins too.
        ASSERT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(f32)), 0)
            << t.name << ", " << count << " pixels, target " << hwy::TargetName(target);
        // The byte comparison alone would pass if both versions overran the row in the same way,
        // so the margins are also checked against the canary itself.
        for (int j = 0; j < kMargin; ++j) {
          ASSERT_EQ(got[j], kCanary);
          ASSERT_EQ(got[got.size() - 1 - j], kCanary);
        }
      }
    }
  }
  // Zero lifts the restriction, giving later tests in this process the normal dispatch again.
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace Vm::IC

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/ops/NoiseReductionRows.h"
#include "hwy/targets.h"

namespace Vm::IC {
namespace {

using namespace noise_reduction_rows;

constexpr size_t kMargin = 16;  // canary elements on each side of an output
constexpr u16 kCanary16 = 0xCAFE;
constexpr u32 kCanary32 = 0xDEADBEEF;
constexpr f32 kCanaryF = -777.0f;

template <typename T>
std::vector<T> Framed(size_t n, T canary) {
  return std::vector<T>(n + 2 * kMargin, canary);
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Rows of flat runs, gentle noise, strong noise and jumps, so that the
// distance steps take every value from 1 to radius + 1 and the windows
// end anywhere; black and white come up as well.
std::vector<u16> MixedRow(size_t pixels, u32 seed) {
  std::mt19937 gen(seed);
  std::vector<u16> row(3 * pixels);
  const int amplitudes[] = {0, 20, 200, 3000};
  int level[3] = {20000, 12000, 30000};
  int amplitude = 20;
  for (size_t i = 0; i < pixels; ++i) {
    if (gen() % 16 == 0) amplitude = amplitudes[gen() % 4];
    for (int c = 0; c < 3; ++c) {
      if (gen() % 23 == 0) level[c] = static_cast<int>(gen() % 65536);
      const int noise = amplitude ? static_cast<int>(gen() % static_cast<u32>(2 * amplitude + 1)) - amplitude : 0;
      const int v = gen() % 97 == 0 ? (gen() % 2 ? 65535 : 0) : level[c] + noise;
      row[3 * i + c] = static_cast<u16>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
    }
  }
  return row;
}

struct Model {
  const char* name;
  f32 a, b;
  f32 gains[3];
};

// The default model at the first pass's strength, one without noise (the
// reciprocal square root of 0), and ones that are not numbers or infinite.
const Model kModels[] = {
    {"default", 2.8867514f, 0.57735026f, {1.9f, 1.0f, 1.45f}},
    {"no noise", 0, 0, {1, 1, 1}},
    {"negative gain", 3, 0.5f, {-2, 1, 0}},
    {"infinite", std::numeric_limits<f32>::infinity(), 1, {1, 0, 1}},
    {"not a number", std::numeric_limits<f32>::quiet_NaN(), 1, {1, 1, 1}},
};

// Every compiled instruction set, on rows whose lengths cover whole vectors
// and every remainder, gives the scalar code's bits and writes nothing
// outside its output.
TEST(NoiseReductionSimd, RowKernelsBitIdenticalToScalarOnEveryTarget) {
  const i32 widths[] = {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 33, 64, 101, 300};
  const i32 radii[] = {1, 2, 4, 5, 9, 31};
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string where = std::string(", target ") + hwy::TargetName(target);
    u32 seed = 1;
    for (const i32 width : widths) {
      for (const i32 radius : radii) {
        const i32 count = width + 2 * radius;
        const std::vector<u16> row = MixedRow(static_cast<size_t>(count), seed++);
        const u16* at = row.data() + 3 * radius;  // position 0
        const std::string what = std::to_string(width) + " pixels, radius " + std::to_string(radius) + where;
        for (const Model& m : kModels) {
          const NoiseModel model =
              MakeNoiseModel(m.a, m.b, m.gains, static_cast<f32>(radius) / 3.0f);
          // The float sums bit for bit, before truncation hides small differences.
          std::vector<f32> wantSums = Framed(static_cast<size_t>(count), kCanaryF), gotSums = wantSums;
          ExcessSums(row.data(), count, model, wantSums.data() + kMargin);
          simd::ExcessSums(row.data(), count, model, gotSums.data() + kMargin);
          ASSERT_TRUE(SameBits(wantSums, gotSums)) << "excess sums, " << m.name << ", " << what;

          std::vector<u32> want = Framed(static_cast<size_t>(count), kCanary32), got = want;
          RowDistances(at, width, radius, model, want.data() + kMargin);
          simd::RowDistances(at, width, radius, model, got.data() + kMargin);
          ASSERT_TRUE(SameBits(want, got)) << "distances, " << m.name << ", " << what;

          std::vector<u16> wantMean = Framed(3 * static_cast<size_t>(width), kCanary16), gotMean = wantMean;
          MeanRow(at, width, radius, want.data() + kMargin, wantMean.data() + kMargin);
          simd::MeanRow(at, width, radius, want.data() + kMargin, gotMean.data() + kMargin);
          ASSERT_TRUE(SameBits(wantMean, gotMean)) << "mean, " << m.name << ", " << what;
        }
      }
      // Luminance restoration, reference and image both with extremes.
      const std::vector<u16> ref = MixedRow(static_cast<size_t>(width), seed++);
      const std::vector<u16> img = MixedRow(static_cast<size_t>(width), seed++);
      std::vector<u16> framed = Framed(3 * static_cast<size_t>(width), kCanary16);
      std::copy(img.begin(), img.end(), framed.begin() + kMargin);
      for (const bool ratio : {false, true}) {
        std::vector<u16> want = framed, got = framed;
        if (ratio) {
          RestoreLuminanceRatioRow(ref.data(), width, want.data() + kMargin);
          simd::RestoreLuminanceRatioRow(ref.data(), width, got.data() + kMargin);
        } else {
          RestoreLuminanceAddRow(ref.data(), width, want.data() + kMargin);
          simd::RestoreLuminanceAddRow(ref.data(), width, got.data() + kMargin);
        }
        ASSERT_TRUE(SameBits(want, got)) << (ratio ? "ratio, " : "difference, ") << width << " pixels" << where;
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace Vm::IC

#include <gtest/gtest.h>

#include <algorithm>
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

using namespace local_tone_mapping_rows;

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

template <typename T>
std::vector<T> Framed(const std::vector<T>& values, T canary) {
  std::vector<T> row(values.size() + 2 * kMargin, canary);
  std::copy(values.begin(), values.end(), row.begin() + kMargin);
  return row;
}

// Means, deviations and means of squares as the guided passes hold them:
// means of squares around the mean's square over 65536 (so that the
// variance both wraps and does not), deviations from 0 to 65535, and values
// drawn at random.
struct Moments {
  std::vector<u16> mean, deviation, meanOfSquares;
};
Moments RandomMoments(size_t n, std::mt19937& gen) {
  Moments m{std::vector<u16>(n), std::vector<u16>(n), std::vector<u16>(n)};
  for (size_t i = 0; i < n; ++i) {
    const u32 mean = gen() % 4 == 0 ? (gen() % 2 ? 65535u : 0u) : gen() % 65536;
    const i64 square = (i64{mean} * mean) >> 16;
    const i64 q = gen() % 3 == 0 ? static_cast<i64>(gen() % 65536) : square + static_cast<i64>(gen() % 3000) - 3;
    m.mean[i] = static_cast<u16>(mean);
    m.meanOfSquares[i] = static_cast<u16>(std::clamp<i64>(q, 0, 65535));
    m.deviation[i] = gen() % 5 == 0 ? (gen() % 2 ? u16{65535} : u16{0}) : static_cast<u16>(gen() % 8000);
  }
  return m;
}

// The 16-bit row steps of the guided passes and the luminance run, on every
// compiled instruction set, give the scalar loops' bits and write nothing
// outside the row.
TEST(LocalToneMappingSimd, GuidedRowsBitIdenticalToScalarOnEveryTarget) {
  const int counts[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 65, 300};
  const u32 thresholds[] = {1, 51, 207, 65535, (1u << 31) - (1u << 16) - 1, 1u << 31, 0xFFFFFFFFu};
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string where = std::string(", target ") + hwy::TargetName(target);
    for (int count : counts) {
      std::mt19937 gen(static_cast<u32>(count) * 104729u + 5u);
      const size_t n = static_cast<size_t>(count);
      const auto at = [](std::vector<u16>& v) { return v.data() + kMargin; };

      std::vector<u8> codes(n);
      for (u8& c : codes) c = static_cast<u8>(gen());
      std::vector<u16> wantLuma = Framed(std::vector<u16>(n, 0), kCanary), gotLuma = wantLuma;
      LumaRun(codes.data(), at(wantLuma), count);
      simd::LumaRun(codes.data(), at(gotLuma), count);
      ASSERT_EQ(gotLuma, wantLuma) << "luma, " << count << where;

      std::vector<u16> a(n), b(n), image(n);
      for (size_t i = 0; i < n; ++i) {
        a[i] = gen() % 6 == 0 ? u16{65535} : static_cast<u16>(gen());
        b[i] = gen() % 6 == 0 ? u16{65535} : static_cast<u16>(gen());
        image[i] = gen() % 6 == 0 ? u16{65535} : static_cast<u16>(gen());
      }
      std::vector<u16> wantDiff = Framed(b, kCanary), gotDiff = wantDiff;
      AbsDiffRow(a.data(), at(wantDiff), count);
      simd::AbsDiffRow(a.data(), at(gotDiff), count);
      ASSERT_EQ(gotDiff, wantDiff) << "abs diff, " << count << where;

      std::vector<u16> wantImage = Framed(image, kCanary), gotImage = wantImage;
      GuidedApplyRow(a.data(), b.data(), at(wantImage), count);
      simd::GuidedApplyRow(a.data(), b.data(), at(gotImage), count);
      ASSERT_EQ(gotImage, wantImage) << "apply, " << count << where;

      const Moments moments = RandomMoments(n, gen);
      for (u32 e : thresholds) {
        std::vector<u16> wantF = Framed(moments.deviation, kCanary), gotF = wantF;
        std::vector<u16> wantQ = Framed(moments.meanOfSquares, kCanary), gotQ = wantQ;
        GuidedCoefficientsRow(moments.mean.data(), at(wantF), at(wantQ), count, e);
        simd::GuidedCoefficientsRow(moments.mean.data(), at(gotF), at(gotQ), count, e);
        ASSERT_EQ(gotF, wantF) << "coefficient a, e " << e << ", " << count << where;
        ASSERT_EQ(gotQ, wantQ) << "coefficient b, e " << e << ", " << count << where;
      }
      for (const std::vector<u16>* row : {&wantLuma, &wantDiff, &wantImage}) {
        ASSERT_TRUE(std::all_of(row->begin(), row->begin() + kMargin, [](u16 v) { return v == kCanary; }));
        ASSERT_TRUE(std::all_of(row->end() - kMargin, row->end(), [](u16 v) { return v == kCanary; }));
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace Vm::IC

/*
 * Compares the vector row functions in the simd namespace with their scalar namesakes bit for bit,
 * once per instruction set that Highway has compiled in and the CPU supports. Rows get canary
 * margins from Framed, both versions run on equal buffers, and SameBits compares the whole
 * buffers, so a wrong value and a stray write fail the same check. The first test takes the steps
 * one at a time, the second takes DevelopRow, which fuses them. The chosen target is process-wide
 * state, so both tests lift the restriction at their end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/ops/ColorManagement.h"
#include "engine/ops/ColorManagementRows.h"
#include "hwy/targets.h"
#include "support/CurveTables.h"

namespace Vm::IC {
namespace {

using namespace color_management_rows;

// Counted in elements, not bytes: 64 bytes for f32 and u32 rows, but 32 bytes for u16 rows.
constexpr int kMargin = 16;  // canary elements on each side of a row
constexpr f32 kCanary = -777.0f;
constexpr u16 kCanary16 = 0xCAFE;
constexpr u32 kCanaryBin = 0xDEADBEEF;

// Random floats mixed with the values where the branches turn: both zeros,
// the encoding curve's knee and its neighbours, exact 1, values just below
// 1 and above it, negative values, infinities and not-a-number.
std::vector<f32> TestValues(size_t n, u32 seed) {
  // The generator is seeded by the caller, so the same n and seed give the same row for each
  // target.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<f32> wide(-0.3f, 1.4f);
  const f32 inf = std::numeric_limits<f32>::infinity();
  const f32 specials[] = {0.0f, -0.0f, 0.01947f, std::nextafter(0.01947f, 1.0f), std::nextafter(0.01947f, 0.0f),
                          1.0f, std::nextafter(1.0f, 0.0f), 1.0f / 65535.0f, 65535.0f, -1e-30f, 1e-30f, inf, -inf,
                          std::numeric_limits<f32>::quiet_NaN()};
  std::vector<f32> v(n);
  // About one value in four is a special; the rest are spread evenly from -0.3 to 1.4, past both
  // ends of the 0 to 1 range.
  for (f32& x : v) x = gen() % 4 == 0 ? specials[gen() % std::size(specials)] : wide(gen);
  return v;
}

// The values start at data() + kMargin, which is the pointer the tests pass on. An empty input
// still yields 2 x kMargin canaries, so a row of 0 pixels is checked for stray writes too.
template <typename T>
std::vector<T> Framed(const std::vector<T>& values, T canary) {
  std::vector<T> row(values.size() + 2 * kMargin, canary);
  std::copy(values.begin(), values.end(), row.begin() + kMargin);
  return row;
}

// Bytes are compared because == would fail on equal not-a-number values and would accept 0.0 in
// place of -0.0.
template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// A float step over count triplets, scalar and vector.
struct Twin {
  std::string name;
  // The int is a number of triplets, so the row holds three times as many floats, and the step
  // changes them in place.
  std::function<void(int, f32*)> scalar, vector;
};

// The lambdas keep references to both curves, which must therefore outlive the returned list; the
// matrix is local and is captured by value.
std::vector<Twin> FloatTwins(const CurveLut& curve, const CurveLut& empty) {
  // Each group of three sums to 1, and the negative entries can push results below 0.
  const f32 matrix[9] = {1.6f, -0.45f, -0.15f, -0.2f, 1.4f, -0.2f, 0.02f, -0.5f, 1.48f};
  return {
      {"matrix", [matrix](int n, f32* r) { ApplyColorMatrix(n, matrix, r); },
       [matrix](int n, f32* r) { simd::ApplyColorMatrix(n, matrix, r); }},
      {"curve", [&curve](int n, f32* r) { ApplyCurveToAll(n, curve, r); },
       [&curve](int n, f32* r) { simd::ApplyCurveToAll(n, curve, r); }},
      {"curve never built", [&empty](int n, f32* r) { ApplyCurveToAll(n, empty, r); },
       [&empty](int n, f32* r) { simd::ApplyCurveToAll(n, empty, r); }},
      {"encoding curve", [](int n, f32* r) { ApplyEncodingCurve(n, r); },
       [](int n, f32* r) { simd::ApplyEncodingCurve(n, r); }},
  };
}

// Every compiled instruction set, on rows whose lengths cover whole vectors
// and every remainder, gives the scalar loop's bits and writes nothing
// outside the row.
TEST(ColorManagementSimd, BitIdenticalToScalarOnEveryTarget) {
  const CurveLut curve = lumetra::test::MakeCurveLut(11, [](f32 x) { return x * x; });
  const CurveLut empty;
  const std::vector<Twin> twins = FloatTwins(curve, empty);
  const int counts[] = {0, 1, 3, 4, 5, 7, 8, 15, 16, 17, 33, 67, 512};
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    // Limits Highway's dynamic dispatch to this one target, so the simd calls below run its code
    // rather than the best the CPU offers.
    hwy::SetSupportedTargetsForTest(target);
    const std::string where = std::string(", target ") + hwy::TargetName(target);
    for (int count : counts) {
      const size_t values = 3 * static_cast<size_t>(count);
      // The seed depends on the count alone: 3 for no pixels, 7922 for one.
      const std::vector<f32> input = TestValues(values, static_cast<u32>(count) * 7919u + 3u);
      for (const Twin& t : twins) {
        std::vector<f32> want = Framed(input, kCanary), got = Framed(input, kCanary);
        t.scalar(count, want.data() + kMargin);
        t.vector(count, got.data() + kMargin);
        ASSERT_TRUE(SameBits(want, got)) << t.name << ", " << count << " pixels" << where;
      }

      // Rgb16 samples to floats, spare slots filled up to the next multiple of four.
      std::vector<u16> samples(values);
      // Keeps bits 7 to 22 of the product, which scatters the samples over the 16-bit range
      // without a generator: sample 0 is 0, sample 1 is 28403.
      for (size_t i = 0; i < values; ++i) samples[i] = static_cast<u16>(i * 2654435761u >> 7);
      // Rounds up to a multiple of four: 5 pixels take 8 slots, 4 take 4 and 0 take none.
      const int slots = (count + 3) / 4 * 4;
      const std::vector<f32> blank(3 * static_cast<size_t>(slots), 0.0f);
      std::vector<f32> wantRow = Framed(blank, kCanary), gotRow = Framed(blank, kCanary);
      // With no pixels the sample vector is empty, so neither reader is called and the two
      // untouched frames compare equal.
      if (count > 0) {
        ReadRgb16Row(samples.data(), count, slots, wantRow.data() + kMargin);
        simd::ReadRgb16Row(samples.data(), count, slots, gotRow.data() + kMargin);
      }
      ASSERT_TRUE(SameBits(wantRow, gotRow)) << "read, " << count << " pixels" << where;

      // Floats to Rgb16 samples, out-of-range values and not-a-number included.
      const std::vector<u16> blank16(values, 0);
      std::vector<u16> want16 = Framed(blank16, kCanary16), got16 = Framed(blank16, kCanary16);
      WriteRgb16Row(input.data(), count, want16.data() + kMargin);
      simd::WriteRgb16Row(input.data(), count, got16.data() + kMargin);
      ASSERT_TRUE(SameBits(want16, got16)) << "write, " << count << " pixels" << where;

      // Histogram bins, for the conversion's 512 and for an odd count.
      for (u32 bins : {512u, 1000u}) {
        const std::vector<u32> none(values, 0);
        std::vector<u32> wantBins = Framed(none, kCanaryBin), gotBins = Framed(none, kCanaryBin);
        // The highest bin index, 511 for 512 bins.
        const f32 top = static_cast<f32>(bins - 1);
        // This function counts single values, not pixels, hence 3 x count here.
        HistogramBins(input.data(), static_cast<int>(values), static_cast<f32>(bins), top, wantBins.data() + kMargin);
        simd::HistogramBins(input.data(), static_cast<int>(values), static_cast<f32>(bins), top,
                            gotBins.data() + kMargin);
        ASSERT_TRUE(SameBits(wantBins, gotBins)) << "bins " << bins << ", " << count << " pixels" << where;
      }
    }
  }
  // Zero removes the override, so later tests in this process get normal dispatch again.
  hwy::SetSupportedTargetsForTest(0);
}

// The fused front of the pipeline against its steps run one after another:
// every set of steps, row widths below one vector, around whole vectors and
// with every remainder, each of the outputs alone and both together. Nothing
// is written outside the row buffer's slots or the output row.
TEST(ColorManagementSimd, FusedFrontMatchesTheStepsOnEveryTarget) {
  const CurveLut curve = lumetra::test::MakeCurveLut(14, [](f32 x) { return std::sqrt(x); });
  const CurveLut empty;
  const f32 matrix[9] = {1.6f, -0.45f, -0.15f, -0.2f, 1.4f, -0.2f, 0.02f, -0.5f, 1.48f};
  // Far smaller entries than in the matrix above: 65535 x 7.0e-5 is about 4.59.
  const f32 bright[9] = {7.0e-5f, 1.0e-6f, 0.0f, -2.0e-6f, 4.0e-5f, 0.0f, 0.0f, -1.0e-6f, 3.0e-5f};
  const struct {
    const char* name;
    // Holds pointers to the matrices and curves above, so those must stay alive while the cases
    // run; a null curve leaves that step out.
    FrontSteps steps;
  } cases[] = {
      {"matrix alone (linear)", {matrix, nullptr, false}},
      {"matrix and curve", {matrix, &curve, false}},
      {"matrix, curve and encoding", {matrix, &curve, true}},
      {"bright matrix, curve and encoding", {bright, &curve, true}},
      {"curve never built, encoding", {matrix, &empty, true}},
  };
  enum Outputs { kRowOnly, kOutputOnly, kBoth };
  const int widths[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 33, 67, 512};
  std::mt19937 gen(97);
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string where = std::string(", target ") + hwy::TargetName(target);
    for (int width : widths) {
      const int slots = (width + 3) / 4 * 4;
      const size_t values = 3 * static_cast<size_t>(width);
      std::vector<u16> src(values);
      // About one sample in five is an extreme, 0 or 65535 with equal chance.
      for (u16& v : src) v = gen() % 5 == 0 ? (gen() % 2 ? u16{65535} : u16{0}) : static_cast<u16>(gen());
      for (const auto& c : cases) {
        const std::vector<f32> blank(3 * static_cast<size_t>(slots), 0.0f);
        std::vector<f32> wantRow = Framed(blank, kCanary);
        std::vector<u16> want16 = Framed(std::vector<u16>(values, 0), kCanary16);
        // The scalar pass fills both outputs once, and these serve as reference for all three
        // output choices below.
        DevelopRow(src.data(), width, slots, c.steps, wantRow.data() + kMargin, want16.data() + kMargin);

        // Histogram bins straight from the pass, three planes at a stride of
        // `slots`, for the conversion's 512 bins and an odd count.
        for (u32 binCount : {512u, 1000u}) {
          const std::vector<u32> none(3 * static_cast<size_t>(slots), 0);
          // gotBins copies the framed wantBins before either pass runs, so both start out equal.
          std::vector<u32> wantBins = Framed(none, kCanaryBin), gotBins = wantBins;
          const f32 top = static_cast<f32>(binCount - 1);
          const BinPlanes wantPlanes{wantBins.data() + kMargin, slots, static_cast<f32>(binCount), top};
          const BinPlanes gotPlanes{gotBins.data() + kMargin, slots, static_cast<f32>(binCount), top};
          std::vector<u16> scratch16(values);
          // Without a row buffer the pass must produce the bins by itself; the samples in
          // scratch16 are not compared.
          DevelopRow(src.data(), width, slots, c.steps, nullptr, scratch16.data(), &wantPlanes);
          simd::DevelopRow(src.data(), width, slots, c.steps, nullptr, scratch16.data(), &gotPlanes);
          ASSERT_TRUE(SameBits(wantBins, gotBins)) << "bins " << binCount << ", " << c.name << ", " << width
                                                   << " pixels" << where;
          for (int i = 0; i < width; ++i) {
            for (int ch = 0; ch < 3; ++ch) {
              // Ties the planar bins to the interleaved float row, which the comparison of the two
              // passes alone would not do. At width 5 there are 8 slots, so channel 1 of pixel 2
              // is float 7 of the row and bin 10 of the planes.
              const u32 bin = HistogramBin(wantRow[kMargin + 3 * static_cast<size_t>(i) + ch],
                                           static_cast<f32>(binCount), top);
              ASSERT_EQ(gotBins[kMargin + static_cast<size_t>(ch * slots + i)], bin) << "pixel " << i << where;
            }
          }
        }
        for (Outputs outputs : {kRowOnly, kOutputOnly, kBoth}) {
          std::vector<f32> gotRow = Framed(blank, kCanary);
          std::vector<u16> got16 = Framed(std::vector<u16>(values, 0), kCanary16);
          // A null pointer switches that output off.
          f32* row = outputs == kOutputOnly ? nullptr : gotRow.data() + kMargin;
          u16* dst = outputs == kRowOnly ? nullptr : got16.data() + kMargin;
          simd::DevelopRow(src.data(), width, slots, c.steps, row, dst);
          const std::string what = std::string(c.name) + ", " + std::to_string(width) + " pixels, outputs " +
                                   std::to_string(outputs) + where;
          // An output that was switched off is expected to be still the blank frame, the other to
          // equal the scalar reference, spare slots and margins included.
          ASSERT_TRUE(SameBits(row ? wantRow : Framed(blank, kCanary), gotRow)) << "row buffer, " << what;
          ASSERT_TRUE(SameBits(dst ? want16 : Framed(std::vector<u16>(values, 0), kCanary16), got16))
              << "output, " << what;
        }
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace Vm::IC

// The vector loops give the same bits as the plain loops, on every compiled
// target the processor supports, for random samples (extremes and special
// floats included) and row lengths that leave every kind of tail; nothing
// outside the destination region is written.
#include "foundation/FilterKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "FilterTestImage.h"
#include "foundation/Filters.h"
#include "hwy/targets.h"

namespace Vm::IC::filter_kernels {
namespace {

using lumetra::test::FilterTestImage;
using std::ptrdiff_t;

// Widths around every vector length (up to 64 floats in four AVX-512
// vectors) so that full vectors, four-vector blocks and tails all occur.
const std::vector<u32> kWidths = {1, 3, 15, 16, 17, 31, 33, 63, 64, 65, 100, 130};

void ForEachTarget(const std::function<void()>& check) {
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    check();
  }
  hwy::SetSupportedTargetsForTest(0);
}

template <typename T>
Plane<T> PlaneOf(FilterTestImage<T>& img) {
  return Plane<T>{&img.at(0, 0), img.pitch(), static_cast<ptrdiff_t>(img.width()) * img.channels(),
                  static_cast<ptrdiff_t>(img.height())};
}

// Mostly uniform samples, with the range ends and, for floats, zeros of both
// signs, huge values, infinities and NaN mixed in.
template <typename T>
T Sample(std::mt19937& gen) {
  const u32 pick = gen() % 16;
  if constexpr (std::is_same_v<T, f32>) {
    const f32 specials[] = {0.0f, -0.0f, 3e38f, -3e38f, std::numeric_limits<f32>::infinity(), std::nanf(""),
                            1e-40f, 65535.0f};
    if (pick < 2) return specials[gen() % 8];
    return std::uniform_real_distribution<f32>(-70000.0f, 70000.0f)(gen);
  } else {
    if (pick == 0) return std::numeric_limits<T>::max();
    if (pick == 1) return std::numeric_limits<T>::min();
    return static_cast<T>(gen());
  }
}

template <typename T>
FilterTestImage<T> Filled(FilterTestImage<T> img, u32 seed) {
  std::mt19937 gen(seed);
  img.fillAll([&] { return Sample<T>(gen); });
  return img;
}

// Two destinations with the same random content, one for the plain loop and
// one (snapshotted) for the vector loop.
template <typename T>
struct Pair {
  Pair(u32 w, u32 h, u32 channels, u32 seed)
      : plain(Filled(FilterTestImage<T>(w, h, 2, channels), seed)), vector(plain) {
    vector.snapshot();
  }
  FilterTestImage<T> plain, vector;
};

// A random source with a pair of destinations.
template <typename T>
struct Trio : Pair<T> {
  Trio(u32 w, u32 h, u32 margin, u32 channels, u32 seed)
      : Pair<T>(w, h, channels, seed), src(Filled(FilterTestImage<T>(w, h, margin, channels), seed + 1)) {}
  FilterTestImage<T> src;
};

template <typename T>
void ExpectSame(FilterTestImage<T>& plain, FilterTestImage<T>& vector) {
  EXPECT_TRUE(vector.unchangedOutsideRegion());
  EXPECT_TRUE(plain.sameMemory(vector));
}

std::vector<f32> RandomKernel(std::mt19937& gen, i32 taps, f32 scale) {
  std::vector<f32> k(static_cast<size_t>(taps));
  for (f32& v : k) v = std::uniform_real_distribution<f32>(-scale, scale)(gen);
  return k;
}

template <typename T>
void CheckFloatConvolution(u32 channels, u32 seed) {
  struct Case {
    i32 taps, centre;
    f32 scale;
  };
  const std::vector<Case> cases = {{1, 0, 1.5f}, {3, 1, 1.0f}, {5, 2, 0.6f}, {5, 0, 1.0f},  {7, 3, 4.0f},
                                   {4, 1, 1.0f}, {49, 24, 0.1f}, {273, 136, 0.01f}};
  std::mt19937 gen(seed);
  for (const Case& c : cases) {
    std::vector<f32> kernel = RandomKernel(gen, c.taps, c.scale);
    if (c.taps == 5 && c.centre == 2) MakeGaussianKernel(kernel.data(), 2, 1.2);
    // One source for all widths: the narrower planes start at its region's
    // origin and read the margin and the columns beyond them.
    FilterTestImage<T> src(kWidths.back(), 3, static_cast<u32>(c.taps), channels);
    src.fillAll([&] { return Sample<T>(gen); });
    for (const u32 w : kWidths) {
      Plane<const T> in = PlaneOf(src);
      in.width = static_cast<ptrdiff_t>(w) * channels;
      for (const bool vertical : {true, false}) {
        SCOPED_TRACE(testing::Message() << (vertical ? "vertical" : "horizontal") << " taps " << c.taps
                                        << " centre " << c.centre << " width " << w);
        ForEachTarget([&] {
          Pair<T> t(w, 3, channels, gen());
          const auto step = static_cast<i32>(channels);
          if (vertical) {
            scalar::ConvolveVertical(in, PlaneOf(t.plain), kernel.data(), c.taps, c.centre);
            simd::ConvolveVertical(in, PlaneOf(t.vector), kernel.data(), c.taps, c.centre);
          } else {
            scalar::ConvolveHorizontal(in, PlaneOf(t.plain), kernel.data(), c.taps, c.centre, step);
            simd::ConvolveHorizontal(in, PlaneOf(t.vector), kernel.data(), c.taps, c.centre, step);
          }
          ExpectSame(t.plain, t.vector);
        });
      }
    }
  }
}

TEST(FilterKernelsSimd, FloatConvolutionsMatchThePlainLoops) {
  CheckFloatConvolution<i16>(1, 1);
  CheckFloatConvolution<u16>(1, 2);
  CheckFloatConvolution<u16>(3, 3);
  CheckFloatConvolution<f32>(1, 4);
}

TEST(FilterKernelsSimd, IntegerConvolutionsMatchThePlainLoops) {
  struct Case {
    const char* name;
    std::vector<i32> kernel;
    u32 divisor;
  };
  std::mt19937 gen(5);
  const auto randomKernel = [&](i32 taps, i32 limit) {
    std::vector<i32> k(static_cast<size_t>(taps));
    for (i32& v : k) v = std::uniform_int_distribution<i32>(-limit, limit)(gen);
    return k;
  };
  const std::vector<Case> cases = {
      {"luma", {-102, 256, 716, 256, -102}, 1024},
      {"binomial", {1, 2, 1}, 4},
      {"non power of two", {1, 1, 1}, 3},
      {"divisor 1", randomKernel(5, 3000), 1},
      {"divisor 65536", randomKernel(7, 6000), 65536},
      {"sums beyond 32 bits", {40000, 40000, 40000, 40000, 40000}, 65536},
      {"most negative taps", {std::numeric_limits<i32>::min(), 1, 1}, 2},
      {"small random", randomKernel(5, 6000), 256},
      {"long", randomKernel(31, 1000), 8192},
  };
  ForEachTarget([&] {
    for (const Case& c : cases) {
      const i32 taps = static_cast<i32>(c.kernel.size());
      for (const u32 w : kWidths) {
        for (const bool vertical : {true, false}) {
          SCOPED_TRACE(testing::Message() << c.name << (vertical ? " vertical" : " horizontal") << " width " << w);
          Trio<u16> t(w, 3, static_cast<u32>(taps), 1, gen());
          if (vertical) {
            scalar::ConvolveVerticalInt(PlaneOf(t.src), PlaneOf(t.plain), c.kernel.data(), taps, taps / 2, c.divisor);
            simd::ConvolveVerticalInt(PlaneOf(t.src), PlaneOf(t.vector), c.kernel.data(), taps, taps / 2, c.divisor);
          } else {
            scalar::ConvolveHorizontalInt(PlaneOf(t.src), PlaneOf(t.plain), c.kernel.data(), taps, taps / 2,
                                          c.divisor);
            simd::ConvolveHorizontalInt(PlaneOf(t.src), PlaneOf(t.vector), c.kernel.data(), taps, taps / 2,
                                        c.divisor);
          }
          ExpectSame(t.plain, t.vector);
        }
      }
    }
  });
}

TEST(FilterKernelsSimd, BoxVerticalPassMatchesThePlainLoop) {
  std::mt19937 gen(6);
  std::vector<u32> widths = kWidths;
  widths.insert(widths.end(), {4096, 4100, 8200});  // strips of column sums
  ForEachTarget([&] {
    for (const i32 ry : {0, 1, 2, 3, 7, 14}) {
      for (const u32 w : widths) {
        SCOPED_TRACE(testing::Message() << "ry " << ry << " width " << w);
        Trio<u16> t(w, 6, static_cast<u32>(ry), 1, gen());
        scalar::BoxVertical(PlaneOf(t.src), PlaneOf(t.plain), ry);
        simd::BoxVertical(PlaneOf(t.src), PlaneOf(t.vector), ry);
        ExpectSame(t.plain, t.vector);
      }
    }
  });
}

TEST(FilterKernelsSimd, RankFiltersMatchThePlainLoops) {
  struct Case {
    FilterSize size;
    FilterAnchor anchor;
  };
  const std::vector<Case> cases = {
      {{1, 1}, {0, 0}}, {{3, 3}, {1, 1}}, {{17, 3}, {8, 1}}, {{5, 2}, {0, 1}}, {{2, 4}, {1, 3}},
  };
  std::mt19937 gen(7);
  ForEachTarget([&] {
    for (const Case& c : cases) {
      for (const u32 w : kWidths) {
        for (const bool max : {true, false}) {
          SCOPED_TRACE(testing::Message() << (max ? "max " : "min ") << c.size.columns << "x" << c.size.rows
                                          << " width " << w);
          Trio<i16> t(w, 4, 17, 1, gen());
          if (max) {
            scalar::MaxFilter(PlaneOf(t.src), PlaneOf(t.plain), c.size, c.anchor);
            simd::MaxFilter(PlaneOf(t.src), PlaneOf(t.vector), c.size, c.anchor);
          } else {
            scalar::MinFilter(PlaneOf(t.src), PlaneOf(t.plain), c.size, c.anchor);
            simd::MinFilter(PlaneOf(t.src), PlaneOf(t.vector), c.size, c.anchor);
          }
          ExpectSame(t.plain, t.vector);
        }
      }
    }
  });
}

TEST(FilterKernelsSimd, SquareShiftMatchesThePlainLoop) {
  std::mt19937 gen(8);
  ForEachTarget([&] {
    for (const u32 shift : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 24u, 31u, 32u, 33u}) {
      for (const u32 w : kWidths) {
        SCOPED_TRACE(testing::Message() << "shift " << shift << " width " << w);
        Trio<u16> t(w, 3, 0, 1, gen());
        scalar::SquareShift(PlaneOf(t.src), PlaneOf(t.plain), shift);
        simd::SquareShift(PlaneOf(t.src), PlaneOf(t.vector), shift);
        ExpectSame(t.plain, t.vector);
      }
      // In place, and over the same row one sample to either side, where
      // each result depends on the order in which samples are written.
      for (const ptrdiff_t offset : {0, 1, -1}) {
        SCOPED_TRACE(testing::Message() << "shift " << shift << " offset " << offset);
        Trio<u16> t(100, 3, 2, 1, gen());
        FilterTestImage<u16> a(t.src), b(t.src);
        Plane<u16> pa = PlaneOf(a), pb = PlaneOf(b);
        scalar::SquareShift(pa, Plane<u16>{pa.origin + offset, pa.pitch, pa.width, pa.height}, shift);
        simd::SquareShift(pb, Plane<u16>{pb.origin + offset, pb.pitch, pb.width, pb.height}, shift);
        EXPECT_TRUE(a.sameMemory(b));
      }
    }
  });
}

}  // namespace
}  // namespace Vm::IC::filter_kernels

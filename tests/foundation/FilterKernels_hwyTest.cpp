// The vector loops give the same bits as the plain loops, on every compiled
// target the processor supports, for random samples (extremes and unusual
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
// vectors) so that full vectors, four-vector blocks and tails all occur, and
// one row longer than two chunks of the converted rows of the horizontal
// float convolutions (2048 samples).
const std::vector<u32> kWidths = {1, 3, 15, 16, 17, 31, 33, 63, 64, 65, 100, 130, 4133};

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
    const f32 unusual[] = {0.0f, -0.0f, 3e38f, -3e38f, std::numeric_limits<f32>::infinity(), std::nanf(""),
                            1e-40f, 65535.0f};
    if (pick < 2) return unusual[gen() % 8];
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
    u32 maxWidth;
    bool rowsOnly;
  };
  // The last kernel reaches further along a row than a converted chunk holds.
  const std::vector<Case> cases = {
      {1, 0, 1.5f, 4133, false},   {3, 1, 1.0f, 4133, false},      {5, 2, 0.6f, 4133, false},
      {5, 0, 1.0f, 4133, false},   {7, 3, 4.0f, 4133, false},      {4, 1, 1.0f, 4133, false},
      {49, 24, 0.1f, 4133, false}, {273, 136, 0.01f, 4133, false}, {2101, 1050, 0.001f, 65, true}};
  std::mt19937 gen(seed);
  for (const Case& c : cases) {
    std::vector<f32> kernel = RandomKernel(gen, c.taps, c.scale);
    if (c.taps == 5 && c.centre == 2) MakeGaussianKernel(kernel.data(), 2, 1.2);
    // One source for all widths: the narrower planes start at its region's
    // origin and read the margin and the columns beyond them.
    const u32 reach = static_cast<u32>(c.taps);
    FilterTestImage<T> src(c.maxWidth, 3, reach, c.rowsOnly ? 0 : reach, channels, T{});
    src.fillAll([&] { return Sample<T>(gen); });
    for (const u32 w : kWidths) {
      if (w > c.maxWidth) continue;
      Plane<const T> in = PlaneOf(src);
      in.width = static_cast<ptrdiff_t>(w) * channels;
      for (const bool vertical : {true, false}) {
        if (vertical && c.rowsOnly) continue;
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

TEST(FilterKernelsSimd, BoxHorizontalPassMatchesThePlainLoop) {
  std::mt19937 gen(9);
  std::vector<u32> widths = kWidths;
  widths.insert(widths.end(), {4096, 4097, 8200});  // chunks of a row
  // 2048 is the largest radius of the vector loop, 2049 takes the plain one.
  for (const i32 rx : {1, 2, 3, 7, 14, 48, 2048, 2049}) {
    // Rows of exactly the samples the widest plane reads, so that a read
    // past them leaves the allocation.
    const ptrdiff_t height = 5, pitch = widths.back() + 2 * ptrdiff_t{rx};
    std::vector<u16> rows(static_cast<size_t>(pitch * height));
    for (u16& v : rows) v = Sample<u16>(gen);
    for (const u32 w : widths) {
      SCOPED_TRACE(testing::Message() << "rx " << rx << " width " << w);
      const Plane<const u16> src{rows.data() + rx, pitch, w, height};
      ForEachTarget([&] {
        Pair<u16> t(w, height, 1, gen());
        scalar::BoxHorizontal(src, PlaneOf(t.plain), rx);
        simd::BoxHorizontal(src, PlaneOf(t.vector), rx);
        ExpectSame(t.plain, t.vector);
      });
    }
  }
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

// The resizers with the vector kernels against the same resizers with the
// scalar loops, at every vector target of this build and processor, on
// random images in guarded memory: every byte, guards and borders included,
// must come out the same.
#include <gtest/gtest.h>

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cmath>
#include <random>
#include <vector>

#include "foundation/ResizeKernels.h"
#include "support/GuardedImage.h"

namespace Vm::IC::resize_detail {
namespace {

using lumetra::test::GuardedImage;

// Runs the body once per vector target that is both compiled in and supported by the processor.
// Restricting the supported set has no effect on dispatch until the chosen target is updated from
// it, so the two calls belong together and in this order.
template <typename F>
void ForEachTarget(F body) {
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    // Names the target in each failure. A fatal assertion in the body returns from the body alone,
    // so the loop still goes on to the next target and reaches the reset below.
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  // Zero lifts the restriction, and the update makes dispatch choose from the full set again;
  // without both, later tests in this process would stay on the last target.
  hwy::SetSupportedTargetsForTest(0);
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

// Widths around every vector length and its tails, and a wide one.
const std::vector<u32> kWidths = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 97, 130, 261};

TEST(ResizeVector, Reduce2xMatchesTheScalarLoops) {
  ForEachTarget([] {
    // The seed starts over for each target, so all targets see the same images and a failure on
    // one can be compared with another.
    u32 seed = 1;
    for (u32 format : {Grey16, Rgb16}) {
      for (u32 w : kWidths) {
        for (u32 h : {1u, 2u, 5u}) {
          for (u32 border : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << format << ": " << w << " x " << h << " border " << border);
            GuardedImage src(w, h, format, border);
            src.FillRandom(++seed);
            // Halves round up, so an odd last column or row still gets a destination pixel: width
            // 5 gives 3, and width 1 gives 1.
            GuardedImage scalar((w + 1) / 2, (h + 1) / 2, format, 1);
            // Copying before either run gives both destinations the same starting bytes, which
            // lets the comparison cover guards and borders as well as pixels.
            GuardedImage vector = scalar;
            if (format == Grey16) {
              Reduce2x_U16(ScalarKernels(), src.view(), scalar.view());
              Reduce2x_U16(VectorKernels(), src.view(), vector.view());
            } else {
              Reduce2x_U16x3(ScalarKernels(), src.view(), scalar.view());
              Reduce2x_U16x3(VectorKernels(), src.view(), vector.view());
            }
            ASSERT_EQ(vector.Memory(), scalar.Memory());
            // Checking the scalar result is enough here, since the vector memory was just found
            // equal to it.
            ASSERT_TRUE(scalar.UntouchedOutside(0, 0, (w + 1) / 2, (h + 1) / 2));
          }
        }
      }
    }
  });
}

TEST(ResizeVector, ResizeAreaMatchesTheScalarLoops) {
  // Steps are source pixels per destination pixel, and offsets are source pixels before the first
  // one, as the source size computed below shows.
  struct Steps {
    f64 stepX, stepY, offsetX, offsetY;
  };
  std::vector<Steps> steps = {
      {2, 2, 0, 0}, {1.5, 1.5, 0.25, 0.75}, {10.0 / 9, 10.0 / 9, 0, 0}, {1, 10.0 / 9, 0, 0},
      {3.3, 1.07, 1.2, 0.4}, {4.0, 3.0, 0, 0}, {64, 64, 3, 7}, {70, 1.25, 0, 0.5},
  };
  std::mt19937 gen(5);
  std::uniform_real_distribution<f64> step(1.0, 4.0), frac(0.0, 1.0);
  // Offsets stay below one step on their axis, and the fixed generator seed repeats the same cases
  // on each run.
  for (int i = 0; i < 12; ++i) {
    const f64 sx = step(gen), sy = step(gen);
    steps.push_back({sx, sy, frac(gen) * sx, frac(gen) * sy});
  }
  ForEachTarget([&] {
    u32 seed = 100;
    for (const Steps& s : steps) {
      for (u32 dw : {1u, 5u, 16u, 33u, 70u}) {
        for (bool white : {false, true}) {
          SCOPED_TRACE(testing::Message() << s.stepX << " " << s.stepY << " " << s.offsetX << " " << s.offsetY
                                          << " width " << dw << (white ? " white" : ""));
          const u32 dh = 3;
          // The source covers the last destination pixel's area plus one spare column. Five pixels
          // at step 1.5 and offset 0.25 end at 7.75, which rounds up to 8 and gives a width of 9.
          const u32 sw = static_cast<u32>(std::ceil(dw * s.stepX + s.offsetX)) + 1;
          const u32 sh = static_cast<u32>(std::ceil(dh * s.stepY + s.offsetY)) + 1;
          GuardedImage src(sw, sh, Rgb16, 1);
          // An all-white source drives the weighted sums to their largest values, which random
          // pixels hardly ever reach.
          if (white) {
            src.FillU16(65535);
          } else {
            src.FillRandom(++seed);
          }
          // Each run reads its own copy of the source, so a write to it by one run cannot feed the
          // other and shows up when the two copies are compared.
          GuardedImage scalarSrc = src, vectorSrc = src;
          GuardedImage scalar(dw, dh, Rgb16, 1);
          GuardedImage vector = scalar;
          ResizeArea_U16x3(ScalarKernels(), scalarSrc.view(), scalar.view(), s.stepX, s.stepY, s.offsetX,
                           s.offsetY);
          ResizeArea_U16x3(VectorKernels(), vectorSrc.view(), vector.view(), s.stepX, s.stepY, s.offsetX,
                           s.offsetY);
          ASSERT_EQ(vector.Memory(), scalar.Memory());
          ASSERT_EQ(vectorSrc.Memory(), scalarSrc.Memory());
          ASSERT_TRUE(scalar.UntouchedOutside(0, 0, dw, dh));
        }
      }
    }
  });
}

// Every combination of a readable column right of and row below the source
// region (the extent reaching one pixel further, or not), and destination
// regions of twice the source or one less on each axis.
TEST(ResizeVector, Upsample2xMatchesTheScalarLoops) {
  struct Margin {
    u32 right, below;
  };
  ForEachTarget([] {
    u32 seed = 200;
    for (u32 w : kWidths) {
      for (u32 h : {1u, 2u, 3u}) {
        for (Margin margin : {Margin{0, 0}, Margin{1, 0}, Margin{0, 1}, Margin{1, 1}}) {
          for (u32 less : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << w << " x " << h << " right " << margin.right << " below "
                                            << margin.below << " less " << less);
            GuardedImage src(w + margin.right, h + margin.below, Rgb16);
            src.FillRandom(++seed);
            // The region stays w by h while the image may extend one pixel further. That extra
            // column or row holds random values, so kernels that treat it differently give
            // different bytes.
            src.view().SetRoi(ImageRect{0, 0, w, h});
            // One less than double drops the last column and row: a source width of 5 gives 10 or
            // 9, and width 1 still leaves 1.
            const u32 dw = 2 * w - less, dh = 2 * h - less;
            GuardedImage scalar(dw, dh, Rgb16, 1);
            GuardedImage vector = scalar;
            Upsample2x_U16x3(ScalarKernels(), src.view(), scalar.view());
            Upsample2x_U16x3(VectorKernels(), src.view(), vector.view());
            ASSERT_EQ(vector.Memory(), scalar.Memory());
            ASSERT_TRUE(scalar.UntouchedOutside(0, 0, dw, dh));
          }
        }
      }
    }
    // The largest sums: the quarter of four samples of 65535, and of 65535
    // next to 65533 (remainders of 3 and 1).
    for (u16 other : {u16{65535}, u16{65533}, u16{0}}) {
      GuardedImage src(40, 2, Rgb16, 1);
      src.FillU16(65535);
      // Changing only the odd columns of one row puts unlike samples side by side. Four samples of
      // 65535 add up to 262140, which needs 18 bits, so a sum kept in 16 bits would wrap.
      for (int x = 1; x < 40; x += 2) src.U16(x, 1, 1) = other;
      GuardedImage scalar(80, 4, Rgb16), vector(80, 4, Rgb16);
      Upsample2x_U16x3(ScalarKernels(), src.view(), scalar.view());
      Upsample2x_U16x3(VectorKernels(), src.view(), vector.view());
      ASSERT_EQ(vector.Memory(), scalar.Memory()) << other;
    }
  });
}

TEST(ResizeVector, TransposeMatchesThePixelByPixelLoop) {
  struct Size {
    u32 w, h;
  };
  u32 seed = 300;
  for (Size size : {Size{1, 1}, Size{1, 9}, Size{9, 1}, Size{2, 2}, Size{33, 2}, Size{2, 65}, Size{32, 32},
                    Size{70, 45}, Size{130, 17}}) {
    for (u32 border : {0u, 2u}) {
      SCOPED_TRACE(testing::Message() << size.w << " x " << size.h << " border " << border);
      GuardedImage src(size.w, size.h, Rgb16, border);
      src.FillRandom(++seed);
      // Width and height swap in the destination: a 70 x 45 source needs one of 45 x 70.
      GuardedImage scalar(size.h, size.w, Rgb16, 1);
      GuardedImage vector = scalar;
      Transpose_U16x3(ScalarKernels(), src.view(), scalar.view());
      Transpose_U16x3(VectorKernels(), src.view(), vector.view());
      ASSERT_EQ(vector.Memory(), scalar.Memory());
      ASSERT_TRUE(vector.UntouchedOutside(0, 0, size.h, size.w));
    }
  }
}

}  // namespace
}  // namespace Vm::IC::resize_detail

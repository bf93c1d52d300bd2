#include <gtest/gtest.h>

#include <limits>

#include "engine/ops/CreateBaseProxy.h"

namespace Vm::IC {
namespace {

TEST(DecimationFactor, ScalesMapToTheirRowStep) {
  struct Case {
    f32 scale;
    i32 factor;
  };
  for (const Case c : {Case{1.0f, 1}, Case{0.5f, 1}, Case{0.26f, 1}, Case{0.25f, 2}, Case{0.2f, 2},
                       Case{0.15f, 3}, Case{0.125f, 4}, Case{0.1f, 4}, Case{0.07f, 7}, Case{0.0625f, 8},
                       Case{0.05f, 8}, Case{0.04f, 12}, Case{0.03f, 16}, Case{0.01f, 16}, Case{1e-30f, 16},
                       Case{0.0f, 16}, Case{2.0f, 1},
                       // 1 / scale is below 4 for every negative scale.
                       Case{-1.0f, 1}, Case{-0.01f, 1}, Case{-1e-30f, 1}, Case{-0.0f, 1},
                       Case{-std::numeric_limits<f32>::infinity(), 1},
                       // Scales a hair above 1 / n in single precision: 1 / scale truncates to n - 1.
                       Case{1.0f / 3, 1}, Case{1.0f / 6, 2}, Case{1.0f / 12, 5}, Case{1.0f / 24, 8},
                       Case{1.0f / 32, 16},  // a power of two is exact
                       Case{std::numeric_limits<f32>::quiet_NaN(), 16},
                       Case{std::numeric_limits<f32>::infinity(), 1}}) {
    EXPECT_EQ(CImgOpCreateBaseProxy::GetDecimationFactor(c.scale), c.factor) << c.scale;
  }
}

TEST(DecimationFactor, OnlyScalesOfAQuarterAndBelowDecimate) {
  // Starts just above 0.25, because 0.25 itself already gives 2.
  for (f32 s = 0.2501f; s <= 4.0f; s += 0.0137f) EXPECT_EQ(CImgOpCreateBaseProxy::GetDecimationFactor(s), 1) << s;
}

}  // namespace
}  // namespace Vm::IC

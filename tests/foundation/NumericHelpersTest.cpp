/*
 * Checks vector norms, seeded random fills, small matrix and polynomial solvers and rectangle
 * scaling against results worked out by hand. Several tests keep their inputs in a table of local
 * Case structs and loop over it, naming the failing case. The random fill has no fixed answer, so
 * its expected values are rebuilt from the same generator and seed. The inputs lean towards
 * extremes: overflow, underflow, aliased outputs, singular systems, NaN and empty vectors.
 */
#include "foundation/NumericHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include "foundation/ImageBuffer.h"
#include "foundation/Platform.h"
#include "foundation/UniformRandom.h"

namespace Vm::IC {
namespace {

TEST(VecNorm, RobustNormAvoidsOverflowAndUnderflow) {
  struct Case {
    std::vector<double> v;
    double expected;
  };
  const std::vector<Case> cases = {
      {{3, 4}, 5.0},
      {{1e200, 1e200}, 1.4142135623730951e200},
      {{-1e200, 1e200, 1e200, 1e200}, 2e200},
      {{1e-200, 1e-200}, 1.4142135623730951e-200},  // the squares underflow to 0
      {{3e-320, 4e-320}, 5e-320},                   // subnormal values
      {{0, 0, 0}, 0.0},
      {{}, 0.0},
  };
  for (const Case& c : cases) {
    const double norm = VecNorm2(c.v.data(), static_cast<int>(c.v.size()));
    // The tolerance scales with the expected value. For 0 and for 5e-320 it comes out as 0, since
    // 5e-335 is below the smallest double, so those norms must match exactly.
    EXPECT_NEAR(norm, c.expected, c.expected * 1e-15) << c.expected;
  }
  const float f[3] = {1e20f, 2e20f, 2e20f};  // squares overflow float, not double
  EXPECT_FLOAT_EQ(VecNorm2f(f, 3), 3e20f);
}

TEST(VecNorm, NormalizeScalesToUnitLength) {
  double v[2] = {3, 4};
  EXPECT_EQ(VecNormalize(v, 2), 5.0);
  EXPECT_DOUBLE_EQ(v[0], 0.6);
  EXPECT_DOUBLE_EQ(v[1], 0.8);

  float s[3] = {1, -2, 0.5f};
  VecScalef(s, 3, 4.0f);
  EXPECT_EQ(s[0], 4.0f);
  EXPECT_EQ(s[1], -8.0f);
  EXPECT_EQ(s[2], 2.0f);
}

TEST(VecNorm, ZeroVectorBecomesARandomUnitVector) {
  std::vector<double> v(5, 0.0);
  // The old length 0 is returned although the vector now holds a direction, so a caller can still
  // tell that the input was zero.
  EXPECT_EQ(VecNormalize(v.data(), 5), 0.0);
  EXPECT_NEAR(VecNorm2(v.data(), 5), 1.0, 1e-15);
  for (double x : v) EXPECT_GE(x, 0.0);
  // An empty vector has no random direction either; the call must return.
  EXPECT_EQ(VecDivideByNorm(v.data(), 0, 0.0), 0.0);
  EXPECT_EQ(VecDivideByNorm(v.data(), -3, 0.0), 0.0);
}

TEST(VecFillRandom, PairsTwoDrawsPerValueInBlocksOf64) {
  // 130 values: two full blocks and a block of 2. Rebuilt here from a
  // generator seeded the same way, retried if a second boundary intervenes.
  constexpr int n = 130;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::tm local{};
    const i64 before = SystemTimeTicks() / 10'000'000;
    ASSERT_TRUE(LocalCalendarTime(before, local));
    std::vector<double> v(n);
    VecFillRandom(v.data(), n);
    // If the second changed during the call, the fill may have been seeded from either one, so
    // this attempt proves nothing and is dropped.
    if (SystemTimeTicks() / 10'000'000 != before) continue;

    u32 ij = 0;
    u32 kl = 0;
    CUniformRandom::SeedsFromCalendar(local, ij, kl);
    CUniformRandom random;
    ASSERT_FALSE(random.Init(ij, kl));
    std::vector<float> draws(2 * n);
    // The draws are taken in the portions the fill uses: 2 * 64, 2 * 64 and 2 * 2, 260 in all.
    // Value 64 thus opens the second portion with draws 128 and 129.
    random.Fill(draws.data(), 128);
    random.Fill(draws.data() + 128, 128);
    random.Fill(draws.data() + 256, 4);
    for (int k = 0; k < n; ++k) {
      // The sum is rounded to float before it is widened. Done in double it would keep digits that
      // float drops, and the exact comparison below would fail.
      const float expected = draws[2 * k] + draws[2 * k + 1] * 1.1920929e-7f;
      ASSERT_EQ(v[k], static_cast<double>(expected)) << k;
      ASSERT_GE(v[k], 0.0);
      ASSERT_LT(v[k], 1.0);
    }
    return;
  }
  ADD_FAILURE() << "every attempt straddled a second boundary";
}

TEST(SmallMath, CrossProduct) {
  const double a[3] = {1, 2, 3};
  const double b[3] = {4, 5, 6};
  double out[3];
  Cross3(a, b, out);
  EXPECT_EQ(out[0], -3.0);
  EXPECT_EQ(out[1], 6.0);
  EXPECT_EQ(out[2], -3.0);
}

// Multiplies into a separate output, then over the left input, the right input, and both at once.
// Matrices are stored row by row: AB[0] = 1 * -1 + 2 * 3 + 3 * 0.25 = 5.75. A product written
// straight into A would then read 5.75 in place of 1 and get 16.875 for AB[1] instead of 14.5. The
// products are exact in float too, hence EXPECT_EQ.
template <class T, class F>
void CheckMatMulAliasing(F mul) {
  const T A[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  const T B[9] = {-1, 0.5, 2, 3, 1, -2, 0.25, 4, 1};
  const T AB[9] = {5.75, 14.5, 1, 12.5, 31, 4, 19.5, 51.5, 8};
  const T AA[9] = {30, 36, 45, 66, 81, 102, 109, 134, 169};
  T apart[9];
  mul(A, B, apart);
  T intoA[9];
  std::copy(A, A + 9, intoA);
  mul(intoA, B, intoA);
  T intoB[9];
  std::copy(B, B + 9, intoB);
  mul(A, intoB, intoB);
  T square[9];
  std::copy(A, A + 9, square);
  mul(square, square, square);
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(apart[k], AB[k]) << k;
    EXPECT_EQ(intoA[k], AB[k]) << k;
    EXPECT_EQ(intoB[k], AB[k]) << k;
    EXPECT_EQ(square[k], AA[k]) << k;
  }
}

TEST(SmallMath, MatMul3x3OutputMayBeAnInput) {
  CheckMatMulAliasing<float>(MatMul3x3f);
  CheckMatMulAliasing<double>(MatMul3x3d);
}

TEST(SmallMath, Solve2x2) {
  struct Case {
    double M[4];  // column by column
    double b[2];
    int result;
    double x[2];
  };
  // The second determinant is 1 * 4 - 2 * 2 = 0. The third is only 1e-60 and must still be solved,
  // so a fixed cutoff above that cannot decide what is singular.
  const std::vector<Case> cases = {
      {{2, 1, 1, 3}, {3, 5}, 0, {0.8, 1.4}},          // [[2, 1], [1, 3]]
      {{1, 2, 2, 4}, {1, 1}, -1, {0, 0}},             // [[1, 2], [2, 4]] singular
      {{1e-30, 0, 0, 1e-30}, {1e-30, 2e-30}, 0, {1, 2}},  // tiny but well conditioned
  };
  for (const Case& c : cases) {
    double x[2] = {-99, -99};
    EXPECT_EQ(Solve2x2(c.M, x, c.b), c.result);
    if (c.result == 0) {
      EXPECT_DOUBLE_EQ(x[0], c.x[0]);
      EXPECT_DOUBLE_EQ(x[1], c.x[1]);
    } else {
      EXPECT_NE(x[0], -99.0) << "a singular system still writes x";
    }
  }
}

TEST(SmallMath, PolyRoots) {
  struct Case {
    const char* name;
    int degree;
    std::vector<double> c;
    int count;
    std::vector<double> roots;  // sorted
  };
  // Coefficients start with the constant: {4, 2} is 4 + 2t, with root -2. A quadratic's double
  // root is counted twice, a cubic's triple root once, and a degree outside 1 to 3 gives -1.
  const std::vector<Case> cases = {
      {"linear", 1, {4, 2}, 1, {-2}},
      {"quadratic, c1 < 0", 2, {2, -3, 1}, 2, {1, 2}},
      {"quadratic, c1 > 0", 2, {2, 3, 1}, 2, {-2, -1}},
      {"quadratic without real roots", 2, {1, 0, 1}, 0, {}},
      {"double root at 0", 2, {0, 0, 3}, 2, {0, 0}},
      {"three real roots", 3, {-6, 11, -6, 1}, 3, {1, 2, 3}},
      {"one real root", 3, {-2, 1, -2, 1}, 1, {2}},  // (t - 2)(t^2 + 1)
      {"triple root", 3, {-1, 3, -3, 1}, 1, {1}},
      {"degree 4", 4, {1, 1, 1, 1, 1}, -1, {}},
      {"degree 0", 0, {1}, -1, {}},
  };
  for (const Case& c : cases) {
    double roots[3] = {};
    const int count = PolyRoots(c.degree, c.c.data(), roots);
    ASSERT_EQ(count, c.count) << c.name;
    if (count <= 0) continue;
    std::vector<double> got(roots, roots + count);
    std::sort(got.begin(), got.end());
    for (int k = 0; k < count; ++k) {
      // The double root at 0 is the risky case: q is 0 there, and c0 / q would be 0 / 0.
      EXPECT_FALSE(std::isnan(got[k])) << c.name;
      EXPECT_NEAR(got[k], c.roots[k], 1e-12) << c.name << " root " << k;
    }
  }
  // The quadratic's roots come as q / c2, then c0 / q.
  double roots[2];
  PolyRoots(2, std::vector<double>{2, -3, 1}.data(), roots);
  EXPECT_EQ(roots[0], 2.0);
  EXPECT_EQ(roots[1], 1.0);
}

TEST(SmallMath, SignedDistanceToRect) {
  struct Case {
    double x, y;
    double expected;
  };
  // Rectangle [0, 10] x [0, 20].
  const std::vector<Case> cases = {
      {5, 5, 5},      {2, 15, 2},    {9, 10, 1},     {5, 19.5, 0.5},  // inside
      {13, 24, -5},   {-3, -4, -5},                                  // beyond corners
      {15, 5, -5},    {-2, 19, -2},                                  // beside
      {5, 23, -3},    {1, -0.5, -0.5},                               // above, below
      {10, 5, 0},     {0, 0, 0},     {4, 20, 0},                     // on the sides
  };
  for (const Case& c : cases) {
    // Inside, the result is the distance to the nearest side; outside, it is minus the
    // straight-line distance. The point (13, 24) is 3 and 4 past the corner (10, 20), which gives
    // -5.
    EXPECT_DOUBLE_EQ(SignedDistanceToRect(c.x, c.y, 0, 10, 0, 20), c.expected) << c.x << "," << c.y;
    EXPECT_DOUBLE_EQ(SignedDistanceToRect(c.x, c.y, 10, 0, 20, 0), c.expected) << "reversed bounds";
  }
}

// Rectangle fields scaled as signed numbers: a rectangle grown past 0 scales
// to a position before 0, and no result leaves the range of a view's sizes.
TEST(ScaledRectangles, FieldsScaleAsSignedNumbers) {
  struct Case {
    const char* what;
    u32 value;
    f32 scale;
    i32 floor;
    u32 ceil;
  };
  const u32 grownPast0 = GrownRect(ImageRect{0, 0, 4, 4}, 2, 2).top;  // -2
  const f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
  const f32 kInf = std::numeric_limits<f32>::infinity();
  // 2147483520 is 2^31 - 128, the largest float below 2^31. Floors are clamped to plus or minus
  // that value, and NaN becomes 0. Ceilings are not clamped: a negative, too large or NaN product
  // gives kNoScaledSize.
  const std::vector<Case> cases = {
      {"plain", 101, 0.25f, 25, 26},
      {"exact", 100, 0.25f, 25, 25},
      {"zero", 0, 0.3f, 0, 0},
      {"grown past 0", grownPast0, 0.5f, -1, kNoScaledSize},
      {"grown past 0, reduced further", grownPast0, 0.25f, -1, 0},  // ceil(-0.5) is 0
      {"the most negative position", 0x80000000u, 1.0f, -2147483520, kNoScaledSize},
      {"a large upscale", 70000, 40000.0f, 2147483520, kNoScaledSize},
      {"the largest size below 2^31", 0x7FFFFF80u, 1.0f, 2147483520, 2147483520u},
      {"a scale that is not a number", 10, kNaN, 0, kNoScaledSize},
      {"an infinite scale", 10, kInf, 2147483520, kNoScaledSize},
      {"zero times an infinite scale", 0, kInf, 0, kNoScaledSize},
      {"a negative scale", 10, -0.5f, -5, kNoScaledSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FloorScaled(c.value, c.scale), c.floor);
    EXPECT_EQ(CeilScaled(c.value, c.scale), c.ceil);
  }
  // Read as unsigned, the rectangle grown past 0 would land near 2^31.
  EXPECT_GT(std::floor(static_cast<f32>(grownPast0) * 0.5f), 2.0e9f);
}

}  // namespace
}  // namespace Vm::IC

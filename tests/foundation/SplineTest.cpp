/*
 * Exercises CSpline from construction through evaluation, inversion and monotonic classification,
 * mostly with tables of cases whose expected values can be worked out by hand. Points or arrays go
 * into a constructor, which produces knots holding position, value and slope; the tests then read
 * those knots directly or sample the curve they define. The flags passed in choose the end
 * conditions and the continuation outside the knots, and the flags read back show what the
 * constructor settled on. Classification bits appear there after CheckMonotonic has run, unless a
 * monotonic shape was requested at construction, so the order of those calls matters.
 */
#include "foundation/Spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace Vm::IC {
namespace {

using Points = std::vector<std::pair<f64, f64>>;

// Returns the text of a thrown C string so that a test can compare it by content. Exceptions of
// other types are not caught here and fail the calling test.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const char* text) {
    return text;
  }
  return "";
}

// Derivatives of the Hermite cubic of the segment from k0 to k1 (h > 0).
f64 SecondDerivativeAtStart(const SplineKnot& k0, const SplineKnot& k1) {
  const f64 h = k1.x - k0.x;
  // For y = x * x between 0 and 1 the slopes are 0 and 2, giving 6 - 4 = 2, the true second
  // derivative.
  return 6.0 * (k1.y - k0.y) / (h * h) - (4.0 * k0.slope + 2.0 * k1.slope) / h;
}
f64 SecondDerivativeAtEnd(const SplineKnot& k0, const SplineKnot& k1) {
  const f64 h = k1.x - k0.x;
  return -6.0 * (k1.y - k0.y) / (h * h) + (2.0 * k0.slope + 4.0 * k1.slope) / h;
}
// A cubic has one third derivative along its whole length, so no separate start and end versions
// are needed. For y = x * x on 0 to 1 it is 6 * 2 - 12 = 0.
f64 ThirdDerivative(const SplineKnot& k0, const SplineKnot& k1) {
  const f64 h = k1.x - k0.x;
  return (6.0 * (k0.slope + k1.slope) - 12.0 * (k1.y - k0.y) / h) / (h * h);
}

// Samples outside the points check the continuation too. The parabola through 0, 1, 4 has slope 4
// at x = 2, so its tangent gives 4 + 4 = 8 at x = 3, where the parabola itself would give 9.
TEST(Spline, PointListCurvesThroughKnownPoints) {
  struct Case {
    const char* name;
    Points points;
    std::vector<std::pair<f64, f64>> samples;  // x, expected value
  };
  const std::vector<Case> cases = {
      {"no points: identity", {}, {{-3.0, -3.0}, {0.5, 0.5}, {7.0, 7.0}}},
      {"one point: constant", {{2, 5}}, {{-10.0, 5.0}, {2.0, 5.0}, {100.0, 5.0}}},
      {"two points: line", {{0, 0}, {1, 2}}, {{-1.0, -2.0}, {0.5, 1.0}, {3.0, 6.0}}},
      {"three points: parabola, tangents outside",
       {{0, 0}, {1, 1}, {2, 4}},
       {{0.5, 0.25}, {1.5, 2.25}, {1.0, 1.0}, {3.0, 8.0}, {-1.0, 0.0}}},
      {"natural spline, tangents outside",
       {{0, 0}, {1, 1}, {2, 1}, {3, 0}},
       {{0.5, 0.575}, {1.5, 1.15}, {1.0, 1.0}, {2.0, 1.0}, {4.0, -1.2}, {-1.0, -1.2}}},
      {"linear data stays a line",
       {{0, 1}, {1, 3}, {2, 5}, {4, 9}, {7, 15}},
       {{-2.0, -3.0}, {0.3, 1.6}, {3.0, 7.0}, {5.5, 12.0}, {9.0, 19.0}}},
  };
  for (const Case& c : cases) {
    const CSpline spline(c.points);
    EXPECT_EQ(spline.IsEmpty(), c.points.empty()) << c.name;
    for (const auto& [x, expected] : c.samples) {
      EXPECT_NEAR(spline.Evaluate(x), expected, 1e-12) << c.name << " at x = " << x;
    }
  }
}

TEST(Spline, PointListSortsAndSolvesNaturalSlopes) {
  // Given out of order: the knots come out sorted with the natural slopes and
  // tangent copies of both ends.
  const CSpline spline(Points{{2, 1}, {0, 0}, {3, 0}, {1, 1}});
  EXPECT_EQ(spline.GetFlags(), CSpline::kPointListFlags);
  // Four points plus one tangent copy at each end. This is an ASSERT because the indexing below
  // relies on the count.
  ASSERT_EQ(spline.GetKnotCount(), 6);
  const SplineKnot* k = spline.GetKnots();
  // The natural spline through 0, 1, 1, 0 has second derivative -1.2 at both inner knots and 0 at
  // the ends. The first slope is therefore 1 + 1.2 / 6 = 1.2, and the next is 1.2 - 1.2 / 2 = 0.6.
  const f64 slopes[4] = {1.2, 0.6, -0.6, -1.2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(k[i + 1].x, static_cast<f64>(i));
    EXPECT_NEAR(k[i + 1].slope, slopes[i], 1e-15) << i;
  }
  // The copy shares position and slope with the end knot, making a zero-length segment at each
  // end.
  EXPECT_EQ(k[0].x, k[1].x);
  EXPECT_EQ(k[0].slope, k[1].slope);
  EXPECT_EQ(k[5].x, k[4].x);
  EXPECT_EQ(k[5].slope, k[4].slope);

  EXPECT_EQ(CSpline(Points{{0, 0}, {1, 1}, {2, 4}}).GetFlags(), CSpline::kThreePointFlags);
}

// Every pair of end conditions, on uneven spacing, for the smallest system
// (three knots, where both end rows meet the same interior row) and a larger one.
TEST(Spline, SlopeSolveMeetsEndConditionsAndIsTwiceDifferentiable) {
  struct Data {
    std::vector<f64> x, y;
  };
  const std::vector<Data> data = {
      {{0.0, 0.7, 2.0}, {0.2, 1.5, 0.4}},
      {{-1.0, 0.25, 1.0, 2.5, 2.75, 5.0}, {3.0, -1.0, 0.5, 0.5, 2.0, -4.0}},
  };
  const f64 s = 0.75;
  const f64 e = -1.5;
  // The first entry belongs to the start condition and the second to the end condition. Condition
  // 0 takes no value.
  const f64 values[2] = {s, e};
  for (const Data& d : data) {
    const int n = static_cast<int>(d.x.size());
    for (u32 start = 0; start < 4; ++start) {
      for (u32 end = 0; end < 4; ++end) {
        // With three knots both not-a-knot conditions speak about the same middle knot and are the
        // same equation, so they cannot fix two end slopes.
        if (n == 3 && start == 0 && end == 0) continue;  // three knots take one parabola instead
        // The start condition sits in bits 0 and 1, the end condition in bits 2 and 3: start 1
        // with end 2 gives 9. The higher continuation bits stay clear, so no outer knots are added
        // and the count remains n.
        const u32 flags = start | (end << 2);
        const CSpline spline(static_cast<u32>(n), flags, d.x.data(), d.y.data(), values);
        ASSERT_EQ(spline.GetKnotCount(), n);
        const SplineKnot* k = spline.GetKnots();
        const std::string where = "n " + std::to_string(n) + " start " + std::to_string(start) +
                                  " end " + std::to_string(end);
        // Neighbouring segments share a knot's value and slope, so those already agree; the second
        // derivative is what the slope solve has to match.
        for (int i = 1; i + 1 < n; ++i) {
          EXPECT_NEAR(SecondDerivativeAtEnd(k[i - 1], k[i]),
                      SecondDerivativeAtStart(k[i], k[i + 1]), 1e-9)
              << where << " knot " << i;
        }
        // Indexed by the condition code: 0 is the jump in third derivative at the second knot, 1
        // the slope, 2 the second derivative and 3 the third derivative at the end itself. The
        // jump must be 0; the others must equal the value passed in.
        const f64 startValue[4] = {ThirdDerivative(k[0], k[1]) - ThirdDerivative(k[1], k[2]),
                                   k[0].slope, SecondDerivativeAtStart(k[0], k[1]),
                                   ThirdDerivative(k[0], k[1])};
        const f64 endValue[4] = {
            ThirdDerivative(k[n - 2], k[n - 1]) - ThirdDerivative(k[n - 3], k[n - 2]),
            k[n - 1].slope, SecondDerivativeAtEnd(k[n - 2], k[n - 1]),
            ThirdDerivative(k[n - 2], k[n - 1])};
        EXPECT_NEAR(startValue[start], start == 0 ? 0.0 : s, 1e-9) << where;
        EXPECT_NEAR(endValue[end], end == 0 ? 0.0 : e, 1e-9) << where;
        for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(spline.Evaluate(d.x[i]), d.y[i]) << where;
      }
    }
  }
}

// Not-a-knot ends make a spline through samples of one cubic equal to that cubic. The sampling
// runs one unit past both ends, which also shows that clear continuation bits extend the end
// cubics. No values array is needed for these conditions.
TEST(Spline, NotAKnotReproducesACubic) {
  const auto cubic = [](f64 x) { return x * x * x - 2.0 * x + 1.0; };
  const std::vector<f64> x = {-1.0, 0.5, 1.0, 3.0, 4.0};
  std::vector<f64> y;
  for (f64 v : x) y.push_back(cubic(v));
  const CSpline spline(5, 0, x.data(), y.data(), nullptr);
  for (f64 v = -2.0; v <= 5.0; v += 0.25) EXPECT_NEAR(spline.Evaluate(v), cubic(v), 1e-9) << v;
}

// Covers counts too small for the general slope solve, including the null arrays accepted there.
TEST(Spline, GeneralConstructorSmallCounts) {
  const f64 x1[1] = {2.0};
  const f64 y1[1] = {5.0};
  const f64 x2[2] = {0.0, 1.0};
  const f64 y2[2] = {0.0, 1.0};
  const f64 x3[3] = {0.0, 1.0, 2.0};
  const f64 y3[3] = {0.0, 1.0, 4.0};
  const f64 slopes[2] = {3.0, -1.0};
  const f64 zero[2] = {0.0, 0.0};
  struct Case {
    const char* name;
    u32 count;
    u32 flags;
    const f64* x;
    const f64* y;
    const f64* values;
    i32 knotCount;
    u32 flagsAfter;
    std::vector<std::pair<f64, f64>> samples;
  };
  // The one-point samples are lines through (2, 5): start slope 3 gives 5 - 2 * 3 = -1 at x = 0,
  // and end slope -1 gives 5 - 2 = 3 at x = 4. If only one slope is given it serves both sides. A
  // missing y array counts as value 0 here. For two points with both slopes 0, the cubic 3x^2 -
  // 2x^3 gives 0.15625 at 0.25.
  const std::vector<Case> cases = {
      {"no points: zero everywhere", 0, 0x5A, nullptr, nullptr, nullptr, 2, 0xC000,
       {{-5.0, 0.0}, {0.0, 0.0}, {9.0, 0.0}}},
      {"one point, no slope condition: constant", 1, 0x5A, x1, y1, slopes, 2, 0xC000,
       {{-5.0, 5.0}, {2.0, 5.0}, {9.0, 5.0}}},
      {"one point, start slope on both sides", 1, 0x1, x1, y1, slopes, 4, 0xC000,
       {{0.0, -1.0}, {2.0, 5.0}, {4.0, 11.0}}},
      {"one point, end slope on both sides", 1, 0x4, x1, y1, slopes, 4, 0xC000,
       {{0.0, 7.0}, {2.0, 5.0}, {4.0, 3.0}}},
      {"one point, two slopes", 1, 0x5, x1, y1, slopes, 4, 0xC000,
       {{0.0, -1.0}, {2.0, 5.0}, {4.0, 3.0}}},
      {"one point, no values array", 1, 0x5, x1, nullptr, nullptr, 4, 0xC000,
       {{0.0, 0.0}, {9.0, 0.0}}},
      {"two points, chord slopes", 2, 0, x2, y2, nullptr, 2, 0x8000,
       {{-1.0, -1.0}, {0.25, 0.25}, {2.0, 2.0}}},
      {"two points, both end slopes 0", 2, 0x5, x2, y2, zero, 2, 0x8005,
       {{0.25, 0.15625}, {0.5, 0.5}, {0.75, 0.84375}}},
      {"two points, start slope, chord at the end, constant after", 2, 0x81, x2, y2, slopes, 4,
       0x8081, {{0.5, 0.75}, {1.0, 1.0}, {5.0, 1.0}}},
      {"three points, no conditions: one parabola continued", 3, 0, x3, y3, nullptr, 3, 0xF,
       {{0.5, 0.25}, {3.0, 9.0}, {-2.0, 4.0}}},
  };
  for (const Case& c : cases) {
    const CSpline spline(c.count, c.flags, c.x, c.y, c.values);
    // Even a count of 0 is not empty through this constructor: it yields the zero function,
    // whereas an empty point list yields the identity.
    EXPECT_FALSE(spline.IsEmpty()) << c.name;
    EXPECT_EQ(spline.GetKnotCount(), c.knotCount) << c.name;
    // The flags can differ from those passed in. Three points without conditions come back as 0xF,
    // a third derivative condition at both ends, which a parabola meets with 0.
    EXPECT_EQ(spline.GetFlags(), c.flagsAfter) << c.name;
    for (const auto& [x, expected] : c.samples) {
      EXPECT_NEAR(spline.Evaluate(x), expected, 1e-12) << c.name << " at x = " << x;
    }
  }
}

// Bits 4 and 5 select the continuation before the first knot, bits 6 and 7 the one after the last:
// 1 is the tangent, 2 a constant, 3 the end cubic.
TEST(Spline, ContinuationOutsideTheKnots) {
  struct Case {
    const char* name;
    u32 flags;
    f64 shift;  // added to every position
    std::vector<std::pair<f64, f64>> samples;
    // Tangent knots repeat the end position, while constant ones lie further out. A first position
    // of 3 puts the front knot at 0, and one of -5 puts it at -10; a last position of 5 puts the
    // back knot at 10, and one of -3 puts it at 0. The samples at -40 and -100 lie beyond even
    // these knots and must still be constant.
    f64 outerFront;
    f64 outerBack;
  };
  // y = x^2 sampled at shift + 0, 1, 2 as one parabola (conditions 0xF).
  const std::vector<Case> cases = {
      {"tangents", 0xF | 0x10 | 0x40, 0.0, {{-1.0, 0.0}, {3.0, 8.0}}, 0.0, 2.0},
      {"constant from x = 3", 0xF | 0x20 | 0x80, 3.0, {{2.0, 0.0}, {-40.0, 0.0}, {9.0, 4.0}},
       0.0, 10.0},
      {"constant, negative positions", 0xF | 0x20 | 0x80, -5.0,
       {{-6.0, 0.0}, {-100.0, 0.0}, {-2.0, 4.0}}, -10.0, 0.0},
      {"end cubic continues", 0xF | 0x30 | 0xC0, 0.0, {{-1.0, 1.0}, {3.0, 9.0}}, 0.0, 2.0},
  };
  for (const Case& c : cases) {
    const f64 x[3] = {c.shift, c.shift + 1.0, c.shift + 2.0};
    const f64 y[3] = {0.0, 1.0, 4.0};
    const CSpline spline(3, c.flags, x, y, nullptr);
    for (const auto& [at, expected] : c.samples) {
      EXPECT_NEAR(spline.Evaluate(at), expected, 1e-12) << c.name << " at x = " << at;
    }
    const SplineKnot* k = spline.GetKnots();
    const i32 n = spline.GetKnotCount();
    EXPECT_EQ(k[0].x, c.outerFront) << c.name;
    EXPECT_EQ(k[n - 1].x, c.outerBack) << c.name;
    // Equal neighbours are allowed because a tangent knot shares the position of the end knot.
    for (i32 i = 1; i < n; ++i) EXPECT_LE(k[i - 1].x, k[i].x) << c.name;
  }
}

TEST(Spline, RefusesPointsThatWouldMakeTheCurveNonFinite) {
  const f64 nan = std::numeric_limits<f64>::quiet_NaN();
  const f64 inf = std::numeric_limits<f64>::infinity();
  struct Case {
    Points points;
    const char* text;
  };
  // In the third case the two positions 0.3 are not adjacent as given, so the repeat has to be
  // found whatever the input order. The last case shows that a single point is checked too,
  // although its curve would be a constant.
  const std::vector<Case> cases = {
      {{{0.5, 0}, {0.5, 1}}, CSpline::kRepeatedPosition},
      {{{0, 0}, {0.5, 0.2}, {0.5, 0.8}}, CSpline::kRepeatedPosition},
      {{{0.3, 0}, {0.1, 0.2}, {0.9, 0.5}, {0.3, 0.6}, {1, 1}}, CSpline::kRepeatedPosition},
      {{{0, 0}, {nan, 0.5}, {1, 1}}, CSpline::kBadPoint},
      {{{0, 0}, {0.5, inf}, {1, 1}}, CSpline::kBadPoint},
      {{{-inf, 0}}, CSpline::kBadPoint},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownText([&] { CSpline spline(c.points); }), c.text) << c.points.size();
  }
  const f64 x[2] = {0, 1};
  // From two points on, missing arrays are refused, unlike the one-point case that accepts a null
  // y.
  EXPECT_EQ(ThrownText([] { CSpline spline(2, 0, nullptr, nullptr, nullptr); }),
            CSpline::kMissingArray);
  EXPECT_EQ(ThrownText([&] { CSpline spline(2, CSpline::kSlopesGiven, x, nullptr, nullptr); }),
            CSpline::kMissingArray);
}

TEST(Spline, GivenSlopesAllowZeroLengthSegments) {
  // A repeated position with given slopes is a corner: each side follows its
  // own cubic, and at the corner itself the curve takes the mean of the two
  // tangent lines.
  const f64 x[4] = {0.0, 1.0, 1.0, 2.0};
  const f64 y[4] = {0.0, 1.0, 1.0, 0.0};
  // With kSlopesGiven this array holds one slope per knot, not two end values. The order of the
  // two entries at x = 1 matters: slope 1 belongs to the segment on the left and -1 to the one on
  // the right.
  const f64 slopes[4] = {1.0, 1.0, -1.0, -1.0};
  CSpline spline(4, CSpline::kSlopesGiven | CSpline::kSorted, x, y, slopes);
  EXPECT_NEAR(spline.Evaluate(0.5), 0.5, 1e-15);
  EXPECT_NEAR(spline.Evaluate(1.5), 0.5, 1e-15);
  EXPECT_EQ(spline.Evaluate(1.0), 1.0);
  EXPECT_EQ(spline.CheckMonotonic(), 0);
  // Read after CheckMonotonic, which is the call that records the class in the flags.
  EXPECT_EQ(spline.GetFlags() & CSpline::kClassMask, CSpline::kRisingAndFalling);
}

TEST(Spline, MonotonicClassification) {
  struct Case {
    const char* name;
    std::vector<f64> x, y, slopes;  // no slopes: natural spline with tangent ends
    u32 extraFlags;
    i32 result;
    u32 cls;
  };
  // Rising knot values alone do not make a curve increasing. With slopes 5 and 5 on a unit segment
  // the slope halfway is 1.5 - 10 / 4 = -1. With 0.3 and 1.8 the slope is 0.3 + 1.2x + 0.3x^2,
  // positive inside the segment but zero near x = -0.27, so the result depends on whether the end
  // cubic or its tangent continues.
  const std::vector<Case> cases = {
      {"increasing", {0, 1, 2, 3}, {0, 0.5, 0.8, 1}, {}, 0, 1, CSpline::kIncreasing},
      {"decreasing", {0, 1, 2, 3}, {1, 0.5, 0.2, 0}, {}, 0, -1, CSpline::kDecreasing},
      {"flat segment", {0, 1, 2, 3}, {0, 1, 1, 2}, {}, 0, 0, CSpline::kNotMonotonic},
      {"zero slope at a knot", {0, 1, 2}, {0, 1, 0}, {}, 0, 0, CSpline::kNotMonotonic},
      {"dip inside a rising segment", {0, 1}, {0, 1}, {5, 5}, 0, 0, CSpline::kNotMonotonic},
      // The cubic of this segment turns down before its start.
      {"end cubic extrapolated", {0, 1}, {0, 1}, {0.3, 1.8}, 0, 0, CSpline::kNotMonotonic},
      {"same segment, tangent ends", {0, 1}, {0, 1}, {0.3, 1.8}, 0x50, 1, CSpline::kIncreasing},
  };
  for (const Case& c : cases) {
    const u32 n = static_cast<u32>(c.x.size());
    const bool given = !c.slopes.empty();
    CSpline spline(n, given ? CSpline::kSlopesGiven | c.extraFlags : CSpline::kPointListFlags,
                   c.x.data(), c.y.data(), given ? c.slopes.data() : nullptr);
    // The class bits stay clear until the first CheckMonotonic; the repeated call below must
    // return the same answer once they are set.
    EXPECT_EQ(spline.GetFlags() & CSpline::kClassMask, 0u) << c.name;
    EXPECT_EQ(spline.CheckMonotonic(), c.result) << c.name;
    EXPECT_EQ(spline.GetFlags() & CSpline::kClassMask, c.cls) << c.name;
    EXPECT_EQ(spline.CheckMonotonic(), c.result) << c.name << " (cached)";
  }
  CSpline empty(Points{});
  // The result 0 is also returned for curves that are not monotonic, so the class bits are what
  // identifies this case.
  EXPECT_EQ(empty.CheckMonotonic(), 0);
  EXPECT_EQ(empty.GetFlags() & CSpline::kClassMask, CSpline::kConstant);
}

TEST(Spline, MonotonicRequestFlattensTheKnots) {
  const f64 x[5] = {0, 1, 2, 3, 4};
  const f64 y[5] = {0, 2, 1, 3, 2.5};
  struct Case {
    u32 request;
    i32 result;
  };
  for (const Case c : {Case{CSpline::kIncreasing, 1}, Case{CSpline::kDecreasing, -1}}) {
    f64 yy[5];
    // Negating the values mirrors the curve, so one data set serves both requests, and multiplying
    // by the result below turns both into the same non-negative checks.
    for (int i = 0; i < 5; ++i) yy[i] = c.request == CSpline::kIncreasing ? y[i] : -y[i];
    CSpline spline(5, CSpline::kPointListFlags | c.request, x, yy, nullptr);
    const SplineKnot* k = spline.GetKnots();
    for (i32 i = 0; i < spline.GetKnotCount(); ++i) {
      if (i > 0) {
        EXPECT_GE(c.result * (k[i].y - k[i - 1].y), 0.0) << i;
      }
      EXPECT_GE(c.result * k[i].slope, 0.0) << i;
    }
    // Index 3 is the knot at x = 2, because the front tangent copy shifts the given points by one.
    // Its value goes from 1 to 2 in the increasing case.
    EXPECT_EQ(k[3].y, c.result * 2.0);  // the dip at x = 2 is raised to its neighbour
    // Flat stretches leave it unclassified by the walk; the request is kept.
    EXPECT_EQ(spline.GetFlags() & CSpline::kClassMask, c.request);
    EXPECT_EQ(spline.CheckMonotonic(), c.result);
  }
}

TEST(Spline, InverseRoundTrip) {
  struct Case {
    const char* name;
    Points points;
  };
  const std::vector<Case> cases = {
      {"increasing tone curve", {{0, 0}, {0.25, 0.12}, {0.5, 0.45}, {0.75, 0.8}, {1, 1}}},
      {"decreasing", {{0, 1}, {0.3, 0.75}, {0.6, 0.35}, {1, 0}}},
      {"three points", {{0, 0.1}, {0.5, 0.4}, {1, 1}}},
      {"line", {{0, 0}, {1, 2}}},
  };
  for (const Case& c : cases) {
    CSpline spline(c.points);
    ASSERT_NE(spline.CheckMonotonic(), 0) << c.name;
    // The range reaches half a unit beyond the points, so the tangent continuations are inverted
    // as well. The step is a power of two, so the loop hits its end points without rounding drift.
    for (f64 x = -0.5; x <= 1.5; x += 1.0 / 64.0) {
      const f64 y = spline.Evaluate(x);
      EXPECT_NEAR(spline.EvaluateInverse(y), x, 1e-8 * (1.0 + std::fabs(x))) << c.name << " " << x;
    }
    for (const auto& [x, y] : c.points) EXPECT_NEAR(spline.EvaluateInverse(y), x, 1e-12) << c.name;
  }

  CSpline empty(Points{});
  EXPECT_EQ(empty.EvaluateInverse(0.25), 0.25);
  CSpline bump(Points{{0, 0}, {1, 1}, {2, 1}, {3, 0}});
  // This curve takes the value 0.25 on both its rising and its falling side, so there is no single
  // inverse and the one-argument form returns 0.
  EXPECT_EQ(bump.EvaluateInverse(0.25), 0.0);
}

TEST(Spline, FailedInverseIsToldFromARootAtZero) {
  struct Case {
    const char* name;
    Points points;
    f64 y;
    bool found;
    f64 x;
  };
  const std::vector<Case> cases = {
      {"not monotonic", {{0, 0}, {1, 1}, {2, 1}, {3, 0}}, 0.25, false, 0.0},
      {"root at 0", {{-1, -1}, {1, 1}}, 0.0, true, 0.0},
      {"root at 0, decreasing", {{-2, 3}, {0, 1}, {2, -1}}, 1.0, true, 0.0},
      {"empty", {}, 0.75, true, 0.75},
  };
  for (const Case& c : cases) {
    // The class is found at construction: a const spline inverts, and its
    // flags stay as built until CheckMonotonic records the class.
    const CSpline spline(c.points);
    // A start value that no case expects shows that the output is written on failure too, where it
    // becomes 0. Only the returned bool separates that from a genuine root at 0.
    f64 x = 99.0;
    EXPECT_EQ(spline.EvaluateInverse(c.y, x), c.found) << c.name;
    EXPECT_NEAR(x, c.x, 1e-12) << c.name;
    // The one-argument form must give the same number, but without the success flag.
    EXPECT_EQ(spline.EvaluateInverse(c.y), x) << c.name;
    if (!c.points.empty()) {
      EXPECT_EQ(spline.GetFlags() & CSpline::kClassMask, 0u) << c.name;
    }
  }
}

// The single precision overload must equal the double result rounded once at the end, so the
// comparison is exact. The samples run from 0 to 65504 / 65535 in steps of 32 / 65535.
TEST(Spline, SinglePrecisionEvaluationWidensAndNarrows) {
  const CSpline spline(Points{{0, 0}, {0.2, 0.35}, {0.6, 0.7}, {1, 1}});
  for (int i = 0; i < 2048; ++i) {
    const f32 x = static_cast<f32>(i * 32) / 65535.0f;
    EXPECT_EQ(spline.Evaluate(x), static_cast<f32>(spline.Evaluate(static_cast<f64>(x)))) << i;
  }
}

TEST(Spline, SegmentCoefficientsMatchEvaluation) {
  const CSpline spline(Points{{0, 0}, {0.3, 0.5}, {1.1, 0.6}, {2, 2}});
  const SplineKnot* k = spline.GetKnots();
  // The bounds skip the zero-length tangent segments at both ends: six knots leave the segments
  // starting at 1, 2 and 3.
  for (i32 i = 1; i + 2 < spline.GetKnotCount(); ++i) {
    f64 centre = 0.0;
    f64 c[4];
    CSpline::GetSegmentCoefficients(k[i], k[i + 1], centre, c);
    EXPECT_EQ(centre, (k[i].x + k[i + 1].x) / 2.0);
    for (f64 t = 0.0; t <= 1.0; t += 0.125) {
      const f64 x = k[i].x + t * (k[i + 1].x - k[i].x);
      // The coefficients are in powers of the distance from the segment's centre, not of x or of
      // the distance from its start.
      const f64 u = x - centre;
      EXPECT_NEAR(c[0] + c[1] * u + c[2] * u * u + c[3] * u * u * u, spline.Evaluate(x), 1e-12)
          << i << " " << t;
    }
  }
  // A zero-length segment is the mean tangent line.
  f64 centre = 0.0;
  f64 c[4];
  // Both knots lie at x = 2, so there is no length to divide by. The values 1 and 5 average to 3
  // and the slopes 3 and 1 to 2, with no higher terms.
  CSpline::GetSegmentCoefficients({2, 1, 3}, {2, 5, 1}, centre, c);
  EXPECT_EQ(centre, 2.0);
  EXPECT_EQ(c[0], 3.0);
  EXPECT_EQ(c[1], 2.0);
  EXPECT_EQ(c[2], 0.0);
  EXPECT_EQ(c[3], 0.0);
}

TEST(Spline, CompareDoubleOrdersByValue) {
  struct Case {
    f64 a, b;
    int result;
  };
  // The two zeros differ in their sign bit yet must compare equal. The arguments are passed by
  // address, as a C sort callback receives them.
  for (const Case c : {Case{1, 2, -1}, Case{2, 1, 1}, Case{3, 3, 0}, Case{-0.0, 0.0, 0},
                       Case{-1e300, 1e300, -1}}) {
    EXPECT_EQ(CompareDouble(&c.a, &c.b), c.result) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace Vm::IC

/*
 * Checks CResampler's mapping of points and rectangles between the input, centred, output and
 * scaled output frames. Make runs Init, which must come first; setters then adjust the object and
 * bring its derived terms up to date at once. Map wraps p2p, and its results are compared with
 * formulas written out here and with the way back through the inverse direction. Later tests build
 * on that mapping for bounding boxes, the largest-rectangle fit, clipping, flips, keystone and
 * degenerate sizes. Rectangles passed in are given as centre x, centre y, width, height.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/NumericHelpers.h"
#include "foundation/Resampler.h"

namespace Vm::IC {
namespace {

using R = CResampler;

// Init reads three floats in this order. Scales, flips and keystone stay at their defaults until a
// test sets them.
CResampler Make(float width, float height, float degrees) {
  const float params[3] = {width, height, degrees};
  CResampler r;
  r.Init(params);
  return r;
}

// Bad arguments are reported by throwing a plain C string, so only that type is caught; another
// exception would escape and fail the test. An empty result means that nothing was thrown.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const char* text) {
    return text;
  }
  return "";
}

struct Point {
  double x, y;
};

// Maps a copy of p; the outside result goes to outside when given.
Point Map(CResampler& r, int direction, Point p, bool* outside = nullptr) {
  // p2p overwrites the coordinates in place and returns whether the point lies outside. Taking p
  // by value keeps the caller's point intact for the comparison after a round trip.
  const bool out = r.p2p(direction, p.x, p.y);
  if (outside != nullptr) *outside = out;
  return p;
}

// Rotation by the kit's degree factor, written out: output = inverse
// rotation of the centred point, shifted by half the frame.
Point Rotated(double w, double h, double degrees, Point p) {
  // The factor is about 2e-11 below pi / 180. At 90 degrees the angle is short by 1.8e-9 rad,
  // which moves a point 4000 away by about 7e-6. The tolerances for quarter turns allow for this.
  const double a = degrees * 0.0174532925;
  const double c = std::cos(a);
  const double s = std::sin(a);
  // The frame is the bounding box of the turned input: a 100 x 100 square at 30 degrees gives 86.6
  // + 50 = 136.6 on each side.
  const double frameW = w * std::fabs(c) + h * std::fabs(s);
  const double frameH = w * std::fabs(s) + h * std::fabs(c);
  const double u = p.x - w * 0.5;
  const double v = p.y - h * 0.5;
  return {u * c - v * s + frameW * 0.5, u * s + v * c + frameH * 0.5};
}

// Each argument is evaluated once, so a Map call inside it runs once. The loop that runs a single
// time makes the macro one statement. A braced Point passed directly as an argument needs
// parentheses around it, because the preprocessor would split it at its comma.
#define EXPECT_POINT_NEAR(actual, expected, tolerance) \
  do {                                                 \
    const Point a_ = (actual);                         \
    const Point e_ = (expected);                       \
    EXPECT_NEAR(a_.x, e_.x, tolerance);                \
    EXPECT_NEAR(a_.y, e_.y, tolerance);                \
  } while (0)

// Quarter turns: the output is a pure permutation of coordinates.
struct QuarterTurn {
  float degrees;
  float w, h;
  // Expected size of the output; a turn by 90 degrees swaps width and height.
  double frameW, frameH;
  // Value expected from TransformKind: 0 for no turn, 1 for the other quarter turns.
  int kind;
  // Maps an input point to the output, given the input size.
  Point (*expected)(double w, double h, Point p);
};

class QuarterTurns : public testing::TestWithParam<QuarterTurn> {};

Point Turn0(double, double, Point p) { return p; }
// The input's top-left corner goes to the top right: with h = 3000, (0, 0) becomes (3000, 0), and
// (4000, 0) becomes (3000, 4000).
Point Turn90(double, double h, Point p) { return {h - p.y, p.x}; }
Point TurnMinus90(double w, double, Point p) { return {p.y, w - p.x}; }
Point Turn180(double w, double h, Point p) { return {w - p.x, h - p.y}; }

// 270 degrees must give the same mapping as -90. The small odd sizes have half-integer centres, so
// a centre rounded to whole pixels would show.
const QuarterTurn kQuarterTurns[] = {
    {0, 4000, 3000, 4000, 3000, 0, Turn0},
    {90, 4000, 3000, 3000, 4000, 1, Turn90},
    {-90, 4000, 3000, 3000, 4000, 1, TurnMinus90},
    {180, 4000, 3000, 4000, 3000, 1, Turn180},
    {270, 5, 7, 7, 5, 1, TurnMinus90},
    {90, 7, 5, 5, 7, 1, Turn90},
};
INSTANTIATE_TEST_SUITE_P(Resampler, QuarterTurns, testing::ValuesIn(kQuarterTurns),
                         [](const testing::TestParamInfo<QuarterTurn>& info) {
                           const QuarterTurn& c = info.param;
                           // Test names may hold only letters, digits and underscores, so the sign
                           // is spelled out, as in minus90_4000x3000.
                           return (c.degrees < 0 ? "minus" : "") + std::to_string(int(std::fabs(c.degrees))) + "_" +
                                  std::to_string(int(c.w)) + "x" + std::to_string(int(c.h));
                         });

TEST_P(QuarterTurns, MapsPointsInEveryDirectionAndBack) {
  const QuarterTurn& c = GetParam();
  // The four corners, the centre, one inner point and two points outside; the mapping has to hold
  // beyond the input too.
  const std::vector<Point> points = {
      {0, 0}, {c.w, 0}, {c.w, c.h}, {0, c.h}, {c.w * 0.5, c.h * 0.5}, {1.25, 2.5}, {-10, 3}, {c.w + 7, c.h + 3},
  };
  // The scale may affect only the directions that involve the scaled output; the others must give
  // the same results in all three passes.
  for (const double scale : {1.0, 0.5, 2.5}) {
    SCOPED_TRACE(scale);
    CResampler r = Make(c.w, c.h, c.degrees);
    r.SetMapScale(scale);
    EXPECT_EQ(r.TransformKind(), c.kind);
    // The degree factor is not exactly pi / 180: 1e-5 per quarter turn.
    const double frameTolerance = 1e-5 * std::max(1.0, std::fabs(c.degrees) / 90.0);
    EXPECT_NEAR(r.GetOutputWidth(), c.frameW, frameTolerance);
    EXPECT_NEAR(r.GetOutputHeight(), c.frameH, frameTolerance);
    // The offset is minus half the frame, so the output is centred on the origin.
    EXPECT_NEAR(r.GetOutputOffsetX(), -c.frameW / 2, frameTolerance);
    EXPECT_NEAR(r.GetOutputOffsetY(), -c.frameH / 2, frameTolerance);

    for (const Point p : points) {
      SCOPED_TRACE(testing::Message() << p.x << ", " << p.y);
      // The comparisons are strict: a point exactly on the input's edge counts as inside.
      const bool beyond = p.x < 0 || p.y < 0 || p.x > c.w || p.y > c.h;
      // Back from the output, a point on the input's edge may land a rounding error outside.
      const bool onEdge = p.x == 0 || p.y == 0 || p.x == c.w || p.y == c.h;
      bool outside = false;
      const Point out = Map(r, R::kInputToOutput, p, &outside);
      EXPECT_POINT_NEAR(out, c.expected(c.w, c.h, p), 2e-5);
      EXPECT_EQ(outside, beyond);
      // Much tighter than the 2e-5 above: both ways use the same angle, so the error of the degree
      // factor cancels and only rounding remains.
      EXPECT_POINT_NEAR(Map(r, R::kOutputToInput, out, &outside), p, 1e-9);
      if (!onEdge) {
        EXPECT_EQ(outside, beyond);
      }

      const Point scaled = Map(r, R::kInputToScaledOutput, p, &outside);
      // Exact equality holds because the scaled result is the plain output multiplied by the
      // scale.
      EXPECT_EQ(scaled.x, out.x * scale);
      EXPECT_EQ(scaled.y, out.y * scale);
      EXPECT_EQ(outside, beyond);
      EXPECT_POINT_NEAR(Map(r, R::kScaledOutputToInput, scaled, &outside), p, 1e-9);
      if (!onEdge) {
        EXPECT_EQ(outside, beyond);
      }
      EXPECT_POINT_NEAR(Map(r, R::kScaledOutputToScaledInput, scaled), p, 1e-9);  // source scale 1

      const Point centred = Map(r, R::kInputToCentred, p);
      EXPECT_EQ(centred.x, p.x - c.w * 0.5);
      EXPECT_EQ(centred.y, p.y - c.h * 0.5);
      EXPECT_POINT_NEAR(Map(r, R::kCentredToOutput, centred), out, 1e-9);
      EXPECT_POINT_NEAR(Map(r, R::kOutputToCentred, out), centred, 1e-9);
      // This direction leaves the point unchanged; its use lies in the outside flag.
      const Point same = Map(r, R::kOutputToOutput, out);
      EXPECT_EQ(same.x, out.x);
      EXPECT_EQ(same.y, out.y);

      // Every invertible direction undoes itself through InverseDir.
      for (int d : {1, 2, 3, 4, 6, 7, 8, 9, 10}) {
        SCOPED_TRACE(testing::Message() << "direction " << d);
        // The same p serves as a point of whichever frame the direction starts from. This works
        // because the mapping is not limited to the frame's area. Direction 5 is left out because
        // InverseDir throws for it.
        EXPECT_POINT_NEAR(Map(r, R::InverseDir(d), Map(r, d, p)), p, 1e-9);
      }
    }
  }
}

// Rotations that are not quarter turns, checked against the rotation written out.
TEST(Resampler, OtherAnglesGiveTheBoxOfTheRotatedInput) {
  struct Case {
    float w, h, degrees;
  };
  // Covers a square, both orientations of a rectangle, a negative angle beyond 90 degrees, a tiny
  // input and a nearly quarter turn of a narrow strip. These must take the general path, kind 2.
  const Case cases[] = {{100, 100, 30}, {4000, 3000, 45}, {640, 480, -137.5f}, {1, 1, 17}, {3, 1000, 89}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " at " << c.degrees);
    CResampler r = Make(c.w, c.h, c.degrees);
    EXPECT_EQ(r.TransformKind(), 2);
    const double a = c.degrees * 0.0174532925;
    const double frameW = c.w * std::fabs(std::cos(a)) + c.h * std::fabs(std::sin(a));
    const double frameH = c.w * std::fabs(std::sin(a)) + c.h * std::fabs(std::cos(a));
    EXPECT_NEAR(r.GetOutputWidth(), frameW, 1e-9 * frameW);
    EXPECT_NEAR(r.GetOutputHeight(), frameH, 1e-9 * frameH);
    EXPECT_NEAR(r.GetOutputOffsetX(), -frameW / 2, 1e-9 * frameW);
    EXPECT_NEAR(r.GetOutputOffsetY(), -frameH / 2, 1e-9 * frameH);
    // The corners, an inner point and one outside point.
    const Point points[] = {{0, 0}, {c.w, 0}, {c.w, c.h}, {0, c.h}, {c.w * 0.3, c.h * 0.8}, {-5, c.h + 2}};
    for (const Point p : points) {
      const Point out = Map(r, R::kInputToOutput, p);
      // The tolerance grows with the frame because rounding errors grow with the coordinates.
      EXPECT_POINT_NEAR(out, Rotated(c.w, c.h, c.degrees, p), 1e-9 * frameW);
      EXPECT_POINT_NEAR(Map(r, R::kOutputToInput, out), p, 1e-9 * frameW);
    }
  }
  EXPECT_NEAR(Make(100, 100, 30).GetOutputWidth(), 136.6, 0.01);
}

TEST(Resampler, RandomPointsRoundTripBetweenInputAndOutput) {
  // The fixed seed repeats the same points on each run, so a failure can be reproduced.
  std::mt19937 random(20251219);
  constexpr double kW = 4000, kH = 3000;
  // The points span three times the input on each axis, so many of them lie outside it.
  std::uniform_real_distribution<double> x(-kW, 2 * kW), y(-kH, 2 * kH);
  for (const float degrees : {0.0f, 30.0f, 90.0f, -90.0f, 180.0f}) {
    SCOPED_TRACE(degrees);
    CResampler r = Make(static_cast<float>(kW), static_cast<float>(kH), degrees);
    r.SetMapScale(0.75);
    for (int i = 0; i < 2000; ++i) {
      const Point p{x(random), y(random)};
      // Input to output and back (1, 2); input to scaled output and back (3, 4).
      EXPECT_POINT_NEAR(Map(r, R::kOutputToInput, Map(r, R::kInputToOutput, p)), p, 1e-8);
      EXPECT_POINT_NEAR(Map(r, R::kScaledOutputToInput, Map(r, R::kInputToScaledOutput, p)), p, 1e-8);
      // And from the output side.
      EXPECT_POINT_NEAR(Map(r, R::kInputToOutput, Map(r, R::kOutputToInput, p)), p, 1e-8);
      EXPECT_POINT_NEAR(Map(r, R::kInputToScaledOutput, Map(r, R::kScaledOutputToInput, p)), p, 1e-8);
    }
  }
}

// The kind is 0 without a turn, 1 for a multiple of 90 degrees, 2 for other angles, and 3 once a
// keystone or stretch term counts, whatever the angle. Note the borders: 1e-9 degrees is no turn,
// 89.999 is already a general angle, and -360 stays kind 1 although it ends where it began.
TEST(Resampler, TransformKindClassifiesAngleAndKeystone) {
  struct Case {
    float degrees;
    double keystoneH, keystoneV, stretch;
    int kind;
  };
  // The last case: a keystone term below 0.0001 counts as none.
  const Case cases[] = {
      {0, 0, 0, 0, 0},     {1e-9f, 0, 0, 0, 0}, {90, 0, 0, 0, 1},     {-90, 0, 0, 0, 1},      {180, 0, 0, 0, 1},
      {270, 0, 0, 0, 1},   {-360, 0, 0, 0, 1},  {45, 0, 0, 0, 2},     {0.01f, 0, 0, 0, 2},    {89.999f, 0, 0, 0, 2},
      {0, 0.001, 0, 0, 3}, {90, 0, -0.5, 0, 3}, {0, 0, 0, -0.001, 3}, {90, 0.00005, 0, 0, 1},
  };
  for (const Case& c : cases) {
    CResampler r = Make(10, 10, c.degrees);
    r.SetKeystone(c.keystoneH, c.keystoneV, c.stretch);
    EXPECT_EQ(r.TransformKind(), c.kind) << c.degrees << " degrees, keystone " << c.keystoneH << " " << c.keystoneV
                                         << " " << c.stretch;
  }
}

// Directions that start from the input or the centred frame accept their edges, while direction 10
// tests the output frame and rejects them: (40, 30) is inside for direction 6, but (40, 0) is
// outside for direction 10. The cases for 5, 8 and 9 expect no flag, even at 1e9 for the last two.
TEST(Resampler, OutsideFlagsIncludeTheEdgesOfBoundsAndExcludeThoseOfTheFrame) {
  struct Case {
    int direction;
    Point p;
    bool outside;
  };
  // Angle 0 on 40 x 30: the frame is the input, centred at (20, 15).
  const Case cases[] = {
      {6, {40, 30}, false}, {6, {0, 0}, false},     {6, {40.001, 0}, true},      {6, {0, -0.001}, true},
      {7, {20, 15}, false}, {7, {-20, -15}, false}, {7, {20.5, 0}, true},        {1, {41, 0}, true},
      {2, {-1, 0}, true},   {2, {40, 30}, false},   {3, {0, 31}, true},          {4, {-0.5, 3}, true},
      {5, {10, 10}, false}, {8, {1e9, 1e9}, false}, {9, {-1e9, 0}, false},       {10, {0, 0}, false},
      {10, {40, 0}, true},  {10, {0, 30}, true},    {10, {39.99, 29.99}, false}, {10, {-0.001, 5}, true},
  };
  CResampler r = Make(40, 30, 0);
  for (const Case& c : cases) {
    // Starting from the opposite value proves that the flag was really written.
    bool outside = !c.outside;
    Map(r, c.direction, c.p, &outside);
    EXPECT_EQ(outside, c.outside) << "direction " << c.direction << " (" << c.p.x << ", " << c.p.y << ")";
  }
}

TEST(Resampler, BadArgumentsThrowTheirTexts) {
  CResampler r = Make(40, 30, 90);
  // The lambdas capture x and y by reference, so the checks at the end see any change made by a
  // call that threw.
  double x = 1;
  double y = 2;
  const double xs[1] = {0};
  const double rect[4] = {0, 0, 10, 10};
  double box[4];
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  // The fit needs a way back from its frame, so it rejects direction 5 just as InverseDir does.
  // CircumscribeRect passes its direction on and reports an unknown one with the text of p2p.
  const std::vector<Case> cases = {
      {"p2p 0", [&] { r.p2p(0, x, y); }, R::kUnknownDirection},
      {"p2p 11", [&] { r.p2p(11, x, y); }, R::kUnknownDirection},
      {"p2p -1", [&] { r.p2p(-1, x, y); }, R::kUnknownDirection},
      {"InverseDir 5", [] { R::InverseDir(5); }, R::kNotInvertible},
      {"InverseDir 0", [] { R::InverseDir(0); }, R::kNotInvertible},
      {"InverseDir 11", [] { R::InverseDir(11); }, R::kNotInvertible},
      {"PolyCircum 1", [&] { r.PolyCircum(box, 1, xs, xs, 1); }, R::kNotEnoughPoints},
      {"PolyCircum 0", [&] { r.PolyCircum(box, 1, xs, xs, 0); }, R::kNotEnoughPoints},
      {"PolyCircum -3", [&] { r.PolyCircum(box, 1, xs, xs, -3); }, R::kNotEnoughPoints},
      {"PolyCircum 11", [&] { r.CircumscribeRect(box, 11, rect); }, R::kUnknownDirection},
      {"FitRect 5", [&] { r.FitRect(box, rect, rect, 5, 0, 0); }, R::kNotInvertible},
      {"FitRect mode 9", [&] { r.FitRect(box, rect, rect, 6, 9, 0); }, R::kUnknownFitMode},
      {"FitRect mode -1", [&] { r.FitRect(box, rect, rect, 6, -1, 3); }, R::kUnknownFitMode},
  };
  for (const Case& c : cases) EXPECT_EQ(ThrownText(c.call), c.text) << c.name;
  // The table compares with the constants themselves and would follow a change of their text;
  // these lines pin the wording.
  EXPECT_EQ(std::string(R::kUnknownDirection), "CResampler::p2p: Unknown direction.");
  EXPECT_EQ(std::string(R::kNotInvertible), "CResampler::InverseDir: transformation can not be inverted.");
  EXPECT_EQ(std::string(R::kNotEnoughPoints), "CResampler::PolyCircum: Not enough input points.");
  // A failed call leaves the point as it was.
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
}

TEST(Resampler, CircumscribedRectanglesOfTurnedRectangles) {
  struct Case {
    float degrees;
    int direction;
    // Centre x, centre y, width, height, here and in box. At 90 degrees {50, 25, 100, 50} covers x
    // 0..100 and y 0..50 of the output. An output point (x, y) comes from input (y, 3000 - x), so
    // the source covers x 0..50 and y 2900..3000, which is {25, 2950, 50, 100}.
    double rect[4];
    double box[4];
  };
  constexpr double W = 4000;
  constexpr double H = 3000;
  // Side of the box around a 100 x 100 square turned by 30 degrees, about 136.6.
  const double k = 100 * (std::cos(30 * 0.0174532925) + std::sin(30 * 0.0174532925));
  const Case cases[] = {
      // Output to input, as the rotation step asks for the source of an output rectangle.
      {90, 2, {1500, 2000, 3000, 4000}, {2000, 1500, 4000, 3000}},
      {90, 2, {50, 25, 100, 50}, {25, 2950, 50, 100}},
      {-90, 2, {50, 25, 100, 50}, {3975, 50, 50, 100}},
      {180, 2, {50, 25, 100, 50}, {3950, 2975, 100, 50}},
      {0, 2, {W + 8, 5.5, 5, 10}, {W + 8, 5.5, 5, 10}},  // beyond the clip: corners are not cut
      {90, 1, {25, 2950, 50, 100}, {50, 25, 100, 50}},
      {90, 4, {25, 12.5, 50, 25}, {25, 2950, 50, 100}},  // map scale 0.5 below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.degrees << " degrees, direction " << c.direction);
    CResampler r = Make(W, H, c.degrees);
    // Matters only to direction 4: the scaled rectangle {25, 12.5, 50, 25} is {50, 25, 100, 50} in
    // full output pixels, so its source equals that of the second case.
    r.SetMapScale(0.5);
    const double clip[4] = {W / 2, H / 2, W, H};
    double box[4];
    r.CircumscribeRect(box, c.direction, c.rect, clip);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(box[i], c.box[i], 1e-4) << i;
  }
  CResampler r = Make(100, 100, 30);
  const double input[4] = {50, 50, 100, 100};
  double box[4];
  r.CircumscribeRect(box, 1, input);
  EXPECT_NEAR(box[0], k / 2, 1e-9);
  EXPECT_NEAR(box[1], k / 2, 1e-9);
  EXPECT_NEAR(box[2], k, 1e-9);
  EXPECT_NEAR(box[3], k, 1e-9);
}

TEST(Resampler, PolyCircumReportsExtremePointsAndUsesAtMostFiftyPoints) {
  // At 30 degrees each corner of the square sets one side of the box.
  CResampler r = Make(100, 100, 30);
  // A closed outline: the fifth point repeats the first and must not change the box.
  const double xs[5] = {0, 100, 100, 0, 0};
  const double ys[5] = {0, 0, 100, 100, 0};
  double box[4];
  // Four records of four numbers: input x, input y, mapped x, mapped y, for the points that set
  // the left, right, top and bottom of the box.
  double extremes[16];
  r.PolyCircum(box, 1, xs, ys, 5, nullptr, extremes);
  const Point inputs[4] = {{0, 100}, {100, 0}, {0, 0}, {100, 100}};  // min x, max x, min y, max y
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(extremes[4 * k], inputs[k].x) << k;
    EXPECT_EQ(extremes[4 * k + 1], inputs[k].y) << k;
    // The mapped half of a record must equal a direct p2p call bit for bit.
    const Point mapped = Map(r, 1, inputs[k]);
    EXPECT_EQ(extremes[4 * k + 2], mapped.x) << k;
    EXPECT_EQ(extremes[4 * k + 3], mapped.y) << k;
  }
  EXPECT_NEAR(extremes[2], 0, 1e-9);
  // The box starts at 0, so the largest mapped x equals its width.
  EXPECT_NEAR(extremes[6], box[2], 1e-9);

  // Fifty points on the input's outline, then one far away that is ignored.
  std::vector<double> px;
  std::vector<double> py;
  // The first 25 points run along the top from x = 0 to 96, the next 25 down the right side from y
  // = 0 to 96.
  for (int i = 0; i < 50; ++i) {
    px.push_back(i < 25 ? 4.0 * i : 100.0);
    py.push_back(i < 25 ? 0.0 : 4.0 * (i - 25));
  }
  px.push_back(1e6);
  py.push_back(1e6);
  CResampler flat = Make(100, 100, 0);
  // The surplus point is dropped with a message on standard output, not with an exception; the
  // capture also keeps it out of the test log.
  testing::internal::CaptureStdout();
  flat.PolyCircum(box, 6, px.data(), py.data(), 51);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Too many points (51); only the first 50 are used.");
  EXPECT_EQ(box[0], 0.0);   // x from 0 to 100, centred
  // Centring subtracts 50, so y runs from -50 to 46: middle -2, height 96. Had the point at 1e6
  // been used, the box would be far larger.
  EXPECT_EQ(box[1], -2.0);  // y from 0 to 96, centred
  EXPECT_EQ(box[2], 100.0);
  EXPECT_EQ(box[3], 96.0);
}

// The largest-rectangle fit, in the centred frame at angle 0 (direction 6,
// inverse 7 onto the input) and in the output frame at 45 degrees (direction
// 8, inverse 9 onto the centred input).
TEST(Resampler, FitRectShrinksTowardTheAnchorUntilTheImageFits) {
  struct Case {
    const char* name;
    float degrees;
    // In these cases mode 0 anchors the rectangle at its centre and mode 1 at its top-left corner.
    // Variant 0 shrinks both sides by one factor, 1 only the height, 2 only the width, 3 each side
    // separately, and 4 each side first and then one axis.
    int direction, mode, variant;
    // Centre and size, in the frame that the direction leads to.
    double start[4];
    double expected[4];
    double tolerance;
  };
  constexpr double W = 4000;
  constexpr double H = 3000;
  // The turned square is a diamond with half diagonal s / 2. An upright square fits when half its
  // width plus half its height is at most s / 2, so the largest has side s / 2, about 707.
  const double s = 1000 * std::sqrt(2.0);  // frame of a 1000 square at 45 degrees
  // Top-left anchor worked out: the start is 4500 x 3200 with its corner at (-2000, -1500), the
  // corner of the centred input. The width forces the factor 4000 / 4500 = 8/9, so the height
  // becomes 3200 * 8/9 = 2844.4, which fits in 3000. With the corner held, the centre lies half
  // the new size away, at x = 0 and y = -1500 + 3200 * 4/9.
  const Case cases[] = {
      {"fits already", 0, 6, 0, 0, {10, -5, 100, 50}, {10, -5, 100, 50}, 0},
      {"uniform toward the centre", 0, 6, 0, 0, {0, 0, 2 * W, 2 * H}, {0, 0, W, H}, 0.02},
      {"each side on its own", 0, 6, 0, 3, {0, 0, 5 * W, 5 * H}, {0, 0, W, H}, 0.02},
      {"horizontal only", 0, 6, 0, 2, {0, 0, 2 * W, H / 2}, {0, 0, W, H / 2}, 0.1},
      {"vertical only", 0, 6, 0, 1, {0, 0, W / 2, 2 * H}, {0, 0, W / 2, H}, 0.1},
      {"per side, then one axis", 0, 6, 0, 4, {0, 0, 2 * W, 2 * H}, {0, 0, W, H}, 0.1},
      // Anchored at the top-left corner of the input, growing right and down.
      {"top-left anchor",
       0,
       6,
       1,
       0,
       {250, 100, W + 500, H + 200},
       {0, -H / 2 + 3200 * 4 / 9.0, W, 3200 * 8 / 9.0},
       0.1},
      {"anchor outside", 0, 6, 0, 3, {10 * W, 0, 100, 100}, {10 * W, 0, 0, 0}, 0},
      {"square in a turned square", 45, 8, 0, 0, {s / 2, s / 2, s, s}, {s / 2, s / 2, s / 2, s / 2}, 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CResampler r = c.degrees == 45 ? Make(1000, 1000, 45) : Make(W, H, c.degrees);
    // The target belongs to the frame reached by the inverse direction. For direction 6 that is
    // the input, whose centre is at half its size; for direction 8 it is the centred input, whose
    // centre is the origin.
    const double target[4] = {c.direction == 6 ? r.GetInputWidth() / 2.0 : 0.0,
                              c.direction == 6 ? r.GetInputHeight() / 2.0 : 0.0, double(r.GetInputWidth()),
                              double(r.GetInputHeight())};
    double out[4];
    r.FitRect(out, c.start, target, c.direction, c.mode, c.variant);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], c.expected[i], c.tolerance) << i;

    if (out[2] == 0 && out[3] == 0) continue;  // nothing fits: the empty rectangle at the anchor
    // The result lies in the start and its image in the target, up to the overhang.
    const double l = out[0] - out[2] / 2, rt = out[0] + out[2] / 2, t = out[1] - out[3] / 2, b = out[1] + out[3] / 2;
    EXPECT_GE(l, c.start[0] - c.start[2] / 2 - 1e-9);
    EXPECT_LE(rt, c.start[0] + c.start[2] / 2 + 1e-9);
    for (const Point corner : {Point{l, t}, Point{rt, t}, Point{rt, b}, Point{l, b}}) {
      const Point image = Map(r, R::InverseDir(c.direction), corner);
      // The distance is negative outside, so -0.05 lets a corner stick out by at most 0.05. The
      // fit approaches the border within a tolerance and need not stop exactly on it.
      EXPECT_GE(SignedDistanceToRect(image.x, image.y, target[0] - target[2] / 2, target[0] + target[2] / 2,
                                     target[1] - target[3] / 2, target[1] + target[3] / 2),
                -0.05);
    }
  }
}

TEST(Resampler, ClipRectangleAndClippedFrame) {
  CResampler r = Make(4000, 3000, 90);
  double clip[4];
  r.GetClipRect(clip);  // fitted from five times the bounds
  // Order here is left, right, top, bottom, unlike the centre and size used for other rectangles.
  // The values are centred input coordinates, so the 90 degree turn does not swap them.
  const double bounds[4] = {-2000, 2000, -1500, 1500};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(clip[i], bounds[i], 0.02) << i;

  r.SetFlags(R::kFitWithoutEnlarging);  // clipping on, the bounds themselves
  r.GetClipRect(clip);
  // With this flag no fit is involved, so the comparison can be exact.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(clip[i], bounds[i]) << i;
  EXPECT_NEAR(r.GetOutputWidth(), 3000, 1e-5);
  EXPECT_NEAR(r.GetOutputHeight(), 4000, 1e-5);

  // With clipping on, the output frame is derived from the fitted rectangle and inherits its small
  // error; the tolerance is therefore wider than the 1e-5 above.
  r.SetFlags(R::kClipToFit);  // the fitted rectangle: within its overhang of the input
  EXPECT_NEAR(r.GetOutputWidth(), 3000, 0.05);
  EXPECT_NEAR(r.GetOutputHeight(), 4000, 0.05);
  EXPECT_NEAR(r.GetOutputOffsetX(), -1500, 0.05);
}

TEST(Resampler, FlipsMirrorTheOutputAxes) {
  struct Case {
    float degrees;
    bool flipX, flipY;
    // The mirror acts on the output, after the turn. At 90 degrees a point first goes to (30 - y,
    // x); mirroring in the frame width of 30 then gives (y, x). A mirror of the input's x would
    // give (30 - y, 40 - x) instead.
    Point (*expected)(Point p);
  };
  // 40 x 30 input.
  const Case cases[] = {
      {0, true, false,
       [](Point p) {
         return Point{40 - p.x, p.y};
       }},
      {0, false, true,
       [](Point p) {
         return Point{p.x, 30 - p.y};
       }},
      {0, true, true,
       [](Point p) {
         return Point{40 - p.x, 30 - p.y};
       }},
      {90, true, false,
       [](Point p) {
         return Point{p.y, p.x};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.degrees << " " << c.flipX << c.flipY);
    CResampler r = Make(40, 30, c.degrees);
    r.SetFlip(c.flipX, c.flipY);
    for (const Point p : {Point{0, 0}, Point{40, 0}, Point{12.5, 7}, Point{40, 30}}) {
      const Point out = Map(r, R::kInputToOutput, p);
      EXPECT_POINT_NEAR(out, c.expected(p), 1e-6);
      // The way back has to undo the flip before the turn, or the point would not return.
      EXPECT_POINT_NEAR(Map(r, R::kOutputToInput, out), p, 1e-9);
    }
  }
}

TEST(Resampler, KeystoneAndStretchKeepTheFrameOnTheMappedInput) {
  struct Case {
    double keystoneH, keystoneV, stretch;
    f32 focalLength;
  };
  const Case cases[] = {{10, 0, 0, 0},       {0, -8, 0, 0},  {5, 5, 0, 0},   {5, 5, 0, 1.5f},
                        {-12, 3, 0.2, 0.8f}, {0, 0, 0.5, 0}, {0, 0, -0.5, 0}};
  constexpr double W = 400;
  constexpr double H = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keystoneH << " " << c.keystoneV << " " << c.stretch << " " << c.focalLength);
    CResampler r = Make(W, H, 0);
    r.SetKeystone(c.keystoneH, c.keystoneV, c.stretch);
    r.SetFocalLength(c.focalLength);
    // One keystone or stretch term is enough for kind 3, even at angle 0.
    EXPECT_EQ(r.TransformKind(), 3);
    const double w = r.GetOutputWidth();
    const double h = r.GetOutputHeight();
    // Guards the checks below: if the settings were ignored, the plain 400 x 300 frame would pass
    // them all.
    EXPECT_GT(std::fabs(w - W) + std::fabs(h - H), 1.0) << "no correction";
    // The frame is the box of the mapped input: every corner inside, each side touched.
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
    for (const Point p : {Point{0, 0}, Point{W, 0}, Point{W, H}, Point{0, H}}) {
      const Point out = Map(r, R::kInputToOutput, p);
      minX = std::min(minX, out.x);
      maxX = std::max(maxX, out.x);
      minY = std::min(minY, out.y);
      maxY = std::max(maxY, out.y);
      EXPECT_POINT_NEAR(Map(r, R::kOutputToInput, out), p, 1e-8);
    }
    // The smallest mapped corner must be at 0 and the largest at the frame size, so the frame is
    // neither shifted nor larger than needed.
    EXPECT_NEAR(minX, 0, 1e-8);
    EXPECT_NEAR(maxX, w, 1e-8);
    EXPECT_NEAR(minY, 0, 1e-8);
    EXPECT_NEAR(maxY, h, 1e-8);
  }
  // The stretch divides one axis of the output by 1 + |stretch|.
  CResampler tall = Make(W, H, 0);
  // A positive stretch shortens the height: 300 / 1.5 = 200, and y = 60 moves to 40 while x stays.
  tall.SetKeystone(0, 0, 0.5);
  EXPECT_NEAR(tall.GetOutputHeight(), H / 1.5, 1e-9);
  EXPECT_POINT_NEAR(Map(tall, R::kInputToOutput, Point{30, 60}), (Point{30, 40}), 1e-9);
  CResampler wide = Make(W, H, 0);
  // A negative one shortens the width in the same way: x = 30 moves to 20 while y stays.
  wide.SetKeystone(0, 0, -0.5);
  EXPECT_NEAR(wide.GetOutputWidth(), W / 1.5, 1e-9);
  EXPECT_POINT_NEAR(Map(wide, R::kInputToOutput, Point{30, 60}), (Point{20, 60}), 1e-9);
}

TEST(Resampler, DegenerateSizesMapToFinitePoints) {
  struct Case {
    float w, h, degrees;
    double frameW, frameH;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},      {0, 0, 90, 0, 0},  {0, 0, 30, 0, 0},   {1, 0, 90, 0, 1},
      {0, 500, 90, 500, 0}, {1, 1, 180, 1, 1}, {-5, 10, 0, 0, 10},  // a negative size counts as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " at " << c.degrees);
    CResampler r = Make(c.w, c.h, c.degrees);
    // For 0 x 500 at 90 degrees the inexact degree factor leaves a height of about 9e-7 instead of
    // 0, just within this tolerance.
    EXPECT_NEAR(r.GetOutputWidth(), c.frameW, 1e-6);
    EXPECT_NEAR(r.GetOutputHeight(), c.frameH, 1e-6);
    for (int d : {1, 2, 3, 4, 5, 8, 9}) {
      // With an empty frame the coordinates carry no meaning, but they must not become infinite or
      // NaN, which a division by a zero size would cause.
      const Point p = Map(r, d, Point{0.5, 0.25});
      EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y)) << "direction " << d;
    }
    EXPECT_POINT_NEAR(Map(r, R::kOutputToInput, Map(r, R::kInputToOutput, Point{0, 0})), (Point{0, 0}), 1e-9);
  }
}

TEST(Resampler, ScalesAreAppliedWhenSetAndCopiesKeepTheDerivedTerms) {
  CResampler r = Make(4000, 3000, 90);
  EXPECT_TRUE(r.IsUpToDate());
  const Point p{123, 456};
  const Point full = Map(r, R::kInputToScaledOutput, p);

  r.SetMapScale(0.5);
  EXPECT_TRUE(r.IsUpToDate());
  const Point half = Map(r, R::kInputToScaledOutput, p);
  EXPECT_EQ(half.x, full.x * 0.5);
  EXPECT_EQ(half.y, full.y * 0.5);
  EXPECT_POINT_NEAR(Map(r, R::kScaledOutputToInput, half), p, 1e-9);

  r.SetSourceScale(2);
  // half maps back to p in the input, and the source scale doubles it to (246, 912).
  EXPECT_POINT_NEAR(Map(r, R::kScaledOutputToScaledInput, half), (Point{246, 912}), 1e-9);

  r.SetRectScale(0.25);
  EXPECT_EQ(r.GetRectScale(), 0.25);
  const CResampler copy = r;
  EXPECT_TRUE(copy.IsUpToDate());
  CResampler mapped = copy;
  // The copy maps correctly without a new Init or setter call, so the derived terms travel with
  // it.
  EXPECT_EQ(Map(mapped, R::kInputToScaledOutput, p).x, half.x);
  // Every setter, not only the scales.
  for (const auto& set : std::vector<std::function<void(CResampler&)>>{
           [](CResampler& t) { t.SetRectScale(0.5); }, [](CResampler& t) { t.SetSourceScale(3); },
           [](CResampler& t) { t.SetKeystone(1, 2, 0); }, [](CResampler& t) { t.SetFocalLength(2); },
           [](CResampler& t) { t.SetFlip(true, false); }, [](CResampler& t) { t.SetFlags(1); }}) {
    // A fresh object for each setter, so that one cannot hide a missing update in another.
    CResampler t = Make(40, 30, 30);
    set(t);
    EXPECT_TRUE(t.IsUpToDate());
  }

  // Init starts over: scales, flips and keystone return to their defaults.
  r.SetFlip(true, true);
  r.SetKeystone(3, 0, 0);
  const float params[3] = {4000, 3000, 90};
  r.Init(params);
  EXPECT_EQ(r.GetMapScale(), 1.0);
  EXPECT_EQ(r.GetRectScale(), 1.0);
  EXPECT_EQ(r.GetSourceScale(), 1.0);
  EXPECT_EQ(r.TransformKind(), 1);
  // The same result as before the first setter call, so no earlier scale, flip or keystone
  // survives Init.
  EXPECT_POINT_NEAR(Map(r, R::kInputToScaledOutput, p), full, 1e-12);

  // A scale that is not positive has no inverse: the scaled output collapses to its origin.
  r.SetMapScale(0);
  // Both sides take the same path from the output origin, so the tolerance is 0.
  EXPECT_POINT_NEAR(Map(r, R::kScaledOutputToInput, Point{77, 88}), Map(r, R::kOutputToInput, Point{0, 0}), 0);
}

}  // namespace
}  // namespace Vm::IC

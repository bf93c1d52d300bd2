#pragma once
// One-dimensional interpolating cubic spline in Hermite form: sorted knots
// (x, y, slope) with a cubic between neighbours. Slopes are given or solved for
// a twice continuously differentiable curve; extra knots at either end choose
// how the curve continues outside the knots. Failures are thrown as plain
// texts naming the class and method.
#include <utility>
#include <vector>

#include "foundation/Types.h"

namespace Vm::IC {

struct SplineKnot {
  f64 x;
  f64 y;
  f64 slope;
};

class CSpline {
 public:
  // Conditions for the slope solve at the first knot (value s) ...
  static constexpr u32 kStartNotAKnot = 0x0;  // equal third derivative on the first two segments
  static constexpr u32 kStartSlope = 0x1;
  static constexpr u32 kStartSecondDerivative = 0x2;
  static constexpr u32 kStartThirdDerivative = 0x3;
  static constexpr u32 kStartMask = 0x3;
  // ... and at the last knot (value e).
  static constexpr u32 kEndNotAKnot = 0x0;
  static constexpr u32 kEndSlope = 0x4;
  static constexpr u32 kEndSecondDerivative = 0x8;
  static constexpr u32 kEndThirdDerivative = 0xC;
  static constexpr u32 kEndMask = 0xC;
  // Continuation before the first / after the last knot; other values of the
  // masks continue the end segment's cubic.
  static constexpr u32 kBeforeTangent = 0x10;
  static constexpr u32 kBeforeConstant = 0x20;
  static constexpr u32 kBeforeMask = 0x30;
  static constexpr u32 kAfterTangent = 0x40;
  static constexpr u32 kAfterConstant = 0x80;
  static constexpr u32 kAfterMask = 0xC0;
  // Monotonic class: a request to the constructor (increasing / decreasing),
  // or the cached result of CheckMonotonic (all five values).
  static constexpr u32 kIncreasing = 0x100;
  static constexpr u32 kDecreasing = 0x200;
  static constexpr u32 kConstant = 0x300;
  static constexpr u32 kRisingAndFalling = 0x400;
  static constexpr u32 kNotMonotonic = 0x500;
  static constexpr u32 kClassMask = 0x700;
  static constexpr u32 kSorted = 0x4000;       // the given knots are in ascending order
  static constexpr u32 kSlopesGiven = 0x8000;  // values holds one slope per knot

  // Flags of the point-list constructor: three points make one parabola
  // (third derivative 0 at both ends), other counts the natural spline; both
  // continue along the end tangents.
  static constexpr u32 kThreePointFlags = 0x5F;
  static constexpr u32 kPointListFlags = 0x5A;

  static constexpr const char* kOutOfMemory = "CSpline::CSpline: Out of memory.";
  static constexpr const char* kNoTempStorage =
      "CSpline::UpdateDerivatives: Could not allocate temp storage.";
  // Points come from callers and style texts. Non-finite numbers or repeated
  // positions (where the slopes are computed from them) would make the curve
  // non-finite, so they are refused.
  static constexpr const char* kBadPoint = "CSpline::CSpline: Point is not a finite number.";
  static constexpr const char* kRepeatedPosition =
      "CSpline::CSpline: Two points share a position.";
  static constexpr const char* kMissingArray = "CSpline::CSpline: Missing positions or slopes.";
  static constexpr const char* kTooManyPoints = "CSpline::CSpline: Too many points.";

  // count positions in x and values in y (null: all 0). With kSlopesGiven,
  // values holds count slopes; otherwise values[0] and values[1] are the
  // start and end values of the conditions (null: 0 and 0).
  CSpline(u32 count, u32 flags, const f64* x, const f64* y, const f64* values);
  // No points give an empty spline; otherwise kThreePointFlags for three
  // points and kPointListFlags for any other count.
  explicit CSpline(const std::vector<std::pair<f64, f64>>& points);
  ~CSpline() = default;

  // knots points into storage: a copy or move would leave one of them dangling.
  CSpline(const CSpline&) = delete;
  CSpline& operator=(const CSpline&) = delete;

  // The curve at x; an empty spline returns x.
  f64 Evaluate(f64 x) const;
  f32 Evaluate(f32 x) const { return static_cast<f32>(Evaluate(static_cast<f64>(x))); }
  // An x with Evaluate(x) = y on a monotonic spline; 0 when the spline is not
  // monotonic, y for an empty spline.
  f64 EvaluateInverse(f64 y) const;
  // The same x; false (x = 0) when the spline is not monotonic, so that a
  // failure can be told from a root at 0.
  bool EvaluateInverse(f64 y, f64& x) const;
  // 1 increasing, -1 decreasing, 0 constant or not monotonic. The class is
  // found at construction; this call also records it in the flags.
  i32 CheckMonotonic();
  bool IsEmpty() const { return knots == nullptr; }

  // The cubic of the segment from k0 to k1 in powers of (x - centre).
  static void GetSegmentCoefficients(const SplineKnot& k0, const SplineKnot& k1, f64& centre,
                                     f64 c[4]);
  // Solves the slopes of the knots in use (at least three) from the start and
  // end conditions of the flags.
  void UpdateDerivatives(f64 startValue, f64 endValue);

  u32 GetFlags() const { return flags; }
  i32 GetKnotCount() const { return knotCount; }
  const SplineKnot* GetKnots() const { return knots; }

 private:
  // The general constructor's work, shared by both constructors.
  void Build(u32 count, u32 flags, const f64* x, const f64* y, const f64* values);
  // The monotonic class of the knots (one of the five class values).
  u32 Classify() const;
  i32 Direction() const { return shape == kIncreasing ? 1 : shape == kDecreasing ? -1 : 0; }
  // The inverse on a spline of that direction.
  f64 Invert(f64 y, bool decreasing) const;

  u32 flags = 0;
  u32 shape = kConstant;  // the class, fixed at construction
  i32 knotCount = 0;
  SplineKnot* knots = nullptr;
  std::vector<SplineKnot> storage;
};

// qsort comparator of doubles (a knot's first double is its x): -1 when the
// value at b is greater, 1 when the value at a is greater, else 0.
int CompareDouble(const void* a, const void* b);

}  // namespace Vm::IC

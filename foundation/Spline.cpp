#include "foundation/Spline.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>

#include "foundation/NumericHelpers.h"

namespace Vm::IC {

int CompareDouble(const void* a, const void* b) {
  const f64 va = *static_cast<const f64*>(a);
  const f64 vb = *static_cast<const f64*>(b);
  if (vb > va) return -1;
  if (va > vb) return 1;
  return 0;
}

CSpline::CSpline(u32 count, u32 flagsIn, const f64* x, const f64* y, const f64* values) {
  Build(count, flagsIn, x, y, values);
}

void CSpline::Build(u32 count, u32 flagsIn, const f64* x, const f64* y, const f64* values) {
  storage.clear();
  flags = flagsIn;
  knots = nullptr;
  knotCount = 0;

  const bool slopesGiven = (flagsIn & kSlopesGiven) != 0;
  if (count > 0 && (x == nullptr || (slopesGiven && values == nullptr))) throw kMissingArray;
  // Non-finite positions would also break the sort's ordering.
  for (u32 i = 0; i < count; ++i) {
    if (!std::isfinite(x[i]) || (y != nullptr && !std::isfinite(y[i]))) throw kBadPoint;
  }

  // Start and end values of the conditions. A slope array holds only count
  // entries, so a single given slope serves both ends.
  f64 s = 0.0;
  f64 e = 0.0;
  if (values != nullptr && (!slopesGiven || count >= 2)) {
    s = values[0];
    e = values[1];
  } else if (values != nullptr && count == 1) {
    s = values[0];
    e = values[0];
  }

  // Knots made here for zero or one point (they replace the given points).
  SplineKnot made[4];
  u32 madeCount = 0;
  f64 pairSlopes[2] = {0.0, 0.0};
  const f64* slopes = slopesGiven ? values : nullptr;

  if (count == 0) {
    made[0] = {-1.0, 0.0, 0.0};
    made[1] = {1.0, 0.0, 0.0};
    madeCount = 2;
    flags = kSorted | kSlopesGiven;
  } else if (count == 1) {
    const f64 x0 = x[0];
    const f64 y0 = y != nullptr ? y[0] : 0.0;
    if ((flags & 0x1) != 0 || (flags & 0x4) != 0) {
      if ((flags & 0x1) == 0) s = e;
      if ((flags & 0x4) == 0) e = s;
      made[0] = {x0 - 1.0, y0 - s, s};
      made[1] = {x0, y0, s};
      made[2] = {x0, y0, e};
      made[3] = {x0 + 1.0, y0 + e, e};
      madeCount = 4;
    } else {
      made[0] = {x0 - 1.0, y0, 0.0};
      made[1] = {x0 + 1.0, y0, 0.0};
      madeCount = 2;
    }
    flags = kSorted | kSlopesGiven;
  } else if (count == 2) {
    // Given slopes are kept; otherwise each end takes its condition's slope
    // (conditions 1 and 3 at the start, 4 and 12 at the end) or the chord's.
    if (!slopesGiven) {
      const bool startSlope = (flags & 0x1) != 0;
      const bool endSlope = (flags & 0x4) != 0;
      f64 chord = 0.0;
      if (!startSlope || !endSlope) {
        if (x[1] == x[0]) throw kRepeatedPosition;
        const f64 y0 = y != nullptr ? y[0] : 0.0;
        const f64 y1 = y != nullptr ? y[1] : 0.0;
        chord = (y1 - y0) / (x[1] - x[0]);
      }
      pairSlopes[0] = startSlope ? s : chord;
      pairSlopes[1] = endSlope ? e : chord;
      slopes = pairSlopes;
    }
    flags |= kSlopesGiven;
  } else if (count == 3 && (flags & 0xF) == 0) {
    // Third derivative 0 at both ends: the three points lie on one parabola.
    flags |= 0xF;
  }

  const u64 given = madeCount != 0 ? madeCount : count;
  const u32 before = flags & kBeforeMask;
  const u32 after = flags & kAfterMask;
  const u64 front = before == kBeforeTangent ? 1 : before == kBeforeConstant ? 2 : 0;
  const u64 back = after == kAfterTangent ? 1 : after == kAfterConstant ? 2 : 0;
  const u64 total = given + front + back;
  if (total > static_cast<u64>(INT_MAX)) throw kTooManyPoints;
  try {
    storage.assign(static_cast<std::size_t>(total), SplineKnot{0.0, 0.0, 0.0});
  } catch (const std::bad_alloc&) {
    throw kOutOfMemory;
  }

  SplineKnot* first = storage.data() + front;
  if (madeCount != 0) {
    std::copy(made, made + madeCount, first);
  } else {
    for (u32 i = 0; i < count; ++i) {
      first[i] = {x[i], y != nullptr ? y[i] : 0.0, slopes != nullptr ? slopes[i] : 0.0};
    }
  }
  const i32 n = static_cast<i32>(given);

  if ((flags & kSorted) == 0) std::qsort(first, given, sizeof(SplineKnot), CompareDouble);

  if ((flags & kSlopesGiven) == 0) {
    // Equal neighbours make a zero-length segment, which the slope system
    // cannot hold (its rows divide by the segment length).
    for (i32 i = 0; i + 1 < n; ++i) {
      if (first[i].x == first[i + 1].x) throw kRepeatedPosition;
    }
    knots = first;
    knotCount = n;
    UpdateDerivatives(s, e);
  }

  knots = storage.data();
  knotCount = static_cast<i32>(total);
  const SplineKnot firstKnot = first[0];
  const SplineKnot lastKnot = first[n - 1];
  if (front == 1) {
    storage[0] = firstKnot;
  } else if (front == 2) {
    storage[0] = {firstKnot.x, firstKnot.y, 0.0};
    storage[1] = storage[0];
    f32 outer = std::min(0.0f, static_cast<f32>(firstKnot.x));
    if (outer < 0.0f) outer *= 2.0f;
    storage[0].x = outer;
  }
  if (back == 1) {
    storage[total - 1] = lastKnot;
  } else if (back == 2) {
    storage[total - 1] = {lastKnot.x, lastKnot.y, 0.0};
    storage[total - 2] = storage[total - 1];
    f32 outer = std::max(0.0f, static_cast<f32>(lastKnot.x));
    if (outer > 0.0f) outer *= 2.0f;
    storage[total - 1].x = outer;
  }

  const u32 requested = flags & kClassMask;
  if (requested == kIncreasing || requested == kDecreasing) {
    const bool up = requested == kIncreasing;
    for (i32 i = 0; i < knotCount; ++i) {
      SplineKnot& k = knots[i];
      if (i > 0) k.y = up ? std::max(k.y, knots[i - 1].y) : std::min(k.y, knots[i - 1].y);
      if (up ? k.slope < 0.0 : k.slope > 0.0) k.slope = 0.0;
    }
    // A flattened curve (constant stretches) still counts as the class asked for.
    const u32 walked = Classify();
    flags = (flags & ~kClassMask) | (walked == kIncreasing || walked == kDecreasing ? walked : requested);
  }
  // Classified once here, so that evaluating and inverting only read.
  shape = (flags & kClassMask) != 0 ? flags & kClassMask : Classify();
}

CSpline::CSpline(const std::vector<std::pair<f64, f64>>& points) {
  if (points.empty()) return;
  if (points.size() > static_cast<std::size_t>(INT_MAX)) throw kTooManyPoints;
  std::vector<f64> xs;
  std::vector<f64> ys;
  try {
    xs.resize(points.size());
    ys.resize(points.size());
  } catch (const std::bad_alloc&) {
    throw kOutOfMemory;
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    xs[i] = points[i].first;
    ys[i] = points[i].second;
  }
  const u32 count = static_cast<u32>(points.size());
  Build(count, count == 3 ? kThreePointFlags : kPointListFlags, xs.data(), ys.data(), nullptr);
}

void CSpline::UpdateDerivatives(f64 s, f64 e) {
  const i32 n = knotCount;
  // The conditions below read at least two segments.
  if (n < 3 || knots == nullptr) return;
  std::vector<f64> b;
  std::vector<f64> c;
  std::vector<f64> r;
  try {
    b.resize(static_cast<std::size_t>(n));
    c.resize(static_cast<std::size_t>(n));
    r.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    throw kNoTempStorage;
  }
  const auto h = [this](i32 i) { return knots[i + 1].x - knots[i].x; };
  const auto d = [this](i32 i) { return knots[i + 1].y - knots[i].y; };

  // Interior rows: continuity of the second derivative. c[i] couples s_i and
  // s_{i+1} in both rows i and i + 1.
  for (i32 i = 1; i <= n - 2; ++i) {
    const f64 hp = h(i - 1);
    const f64 hi = h(i);
    c[i] = 1.0 / hi;
    b[i] = 2.0 * (1.0 / hp + 1.0 / hi);
    r[i] = 3.0 * (d(i - 1) / (hp * hp) + d(i) / (hi * hi));
  }
  c[0] = 1.0 / h(0);

  // First row: b0 s0 + c01 s1 = r0.
  f64 b0 = 0.0;
  f64 c01 = 0.0;
  f64 r0 = 0.0;
  {
    const f64 h0 = h(0);
    const f64 d0 = d(0);
    switch (flags & kStartMask) {
      case kStartSlope:
        b0 = 1.0;
        c01 = 0.0;
        r0 = s;
        break;
      case kStartSecondDerivative:
        b0 = 2.0 / h0;
        c01 = 1.0 / h0;
        r0 = 3.0 * d0 / (h0 * h0) - s / 2.0;
        break;
      case kStartThirdDerivative:
        b0 = 6.0 / (h0 * h0);
        c01 = 6.0 / (h0 * h0);
        r0 = 12.0 * d0 / (h0 * h0 * h0) + s;
        break;
      default: {  // not-a-knot; the s2 term is removed with row 1
        const f64 h1 = h(1);
        const f64 d1 = d(1);
        const f64 q0 = 6.0 / (h0 * h0);
        const f64 q1 = 6.0 / (h1 * h1);
        const f64 f = -q1 / c[1];
        b0 = q0 - f * c[0];
        c01 = (q0 - q1) - f * b[1];
        r0 = 12.0 * (d0 / (h0 * h0 * h0) - d1 / (h1 * h1 * h1)) - f * r[1];
        break;
      }
    }
  }

  // Last row: dl s_{n-2} + bl s_{n-1} = rl.
  f64 dl = 0.0;
  f64 bl = 0.0;
  f64 rl = 0.0;
  {
    const f64 hl = h(n - 2);
    const f64 dd = d(n - 2);
    switch (flags & kEndMask) {
      case kEndSlope:
        dl = 0.0;
        bl = 1.0;
        rl = e;
        break;
      case kEndSecondDerivative:
        dl = 1.0 / hl;
        bl = 2.0 / hl;
        rl = 3.0 * dd / (hl * hl) + e / 2.0;
        break;
      case kEndThirdDerivative:
        dl = 6.0 / (hl * hl);
        bl = 6.0 / (hl * hl);
        rl = 12.0 * dd / (hl * hl * hl) + e;
        break;
      default: {  // not-a-knot; the s_{n-3} term is removed with row n-2
        const f64 hp = h(n - 3);
        const f64 dp = d(n - 3);
        const f64 qp = 6.0 / (hp * hp);
        const f64 ql = 6.0 / (hl * hl);
        const f64 g = -qp / c[n - 3];
        dl = (ql - qp) - g * b[n - 2];
        bl = ql - g * c[n - 2];
        rl = 12.0 * (dd / (hl * hl * hl) - dp / (hp * hp * hp)) - g * r[n - 2];
        break;
      }
    }
  }

  // Fit both end rows to the symmetric storage: either scale the row so its
  // off-diagonal equals the neighbour's coupling, or adopt the row's own
  // coefficient and correct the neighbour row to match.
  if (std::fabs(c01) >= std::fabs(b0)) {
    const f64 k = c[0] / c01;
    b[0] = b0 * k;
    r[0] = r0 * k;
  } else {
    const f64 f = (c[0] - c01) / b0;
    c[0] = c01;
    b[1] -= f * c01;
    r[1] -= f * r0;
    b[0] = b0;
    r[0] = r0;
  }
  if (std::fabs(dl) >= std::fabs(bl)) {
    const f64 k = c[n - 2] / dl;
    b[n - 1] = bl * k;
    r[n - 1] = rl * k;
  } else {
    const f64 f = (c[n - 2] - dl) / bl;
    c[n - 2] = dl;
    b[n - 2] -= f * dl;
    r[n - 2] -= f * rl;
    b[n - 1] = bl;
    r[n - 1] = rl;
  }

  // Symmetric tridiagonal elimination without pivoting, then back substitution.
  for (i32 i = 1; i <= n - 1; ++i) {
    const f64 m = c[i - 1] / b[i - 1];
    r[i] -= m * r[i - 1];
    b[i] -= m * c[i - 1];
  }
  knots[n - 1].slope = r[n - 1] / b[n - 1];
  for (i32 i = n - 2; i >= 0; --i) knots[i].slope = (r[i] - c[i] * knots[i + 1].slope) / b[i];
}

f64 CSpline::Evaluate(f64 x) const {
  if (knots == nullptr) return x;
  i32 lo = 0;
  i32 hi = knotCount - 1;
  while (hi - lo > 1) {
    const i32 mid = lo + (hi - lo) / 2;
    if (x == knots[mid].x) {
      lo = mid;
      break;
    }
    if (knots[mid].x > x) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  const SplineKnot& k0 = knots[lo];
  const SplineKnot& k1 = knots[lo + 1];
  const f64 h = k1.x - k0.x;
  if (h == 0.0) {
    // Zero-length segment: the mean of the two tangent lines.
    return ((k0.slope + k1.slope) * (x - k0.x) + (k0.y + k1.y)) / 2.0;
  }
  const f64 t = (x - k0.x) / h;
  return (t * k1.slope + (t - 1.0) * k0.slope) * t * (t - 1.0) * h +
         t * t * (k1.y - k0.y) * (3.0 - 2.0 * t) + k0.y;
}

void CSpline::GetSegmentCoefficients(const SplineKnot& k0, const SplineKnot& k1, f64& centre,
                                     f64 c[4]) {
  centre = (k0.x + k1.x) / 2.0;
  const f64 w = (k1.x - k0.x) / 2.0;
  if (w == 0.0) {
    c[0] = (k0.y + k1.y) / 2.0;
    c[1] = (k0.slope + k1.slope) / 2.0;
    c[2] = 0.0;
    c[3] = 0.0;
    return;
  }
  const f64 dy = k1.y - k0.y;
  c[0] = (k0.y + k1.y) / 2.0 - (k1.slope - k0.slope) * w / 4.0;
  c[1] = 3.0 * dy / (4.0 * w) - (k0.slope + k1.slope) / 4.0;
  c[2] = (k1.slope - k0.slope) / (4.0 * w);
  c[3] = ((k0.slope + k1.slope) - dy / w) / (4.0 * w * w);
}

i32 CSpline::CheckMonotonic() {
  flags = (flags & ~kClassMask) | shape;
  return Direction();
}

u32 CSpline::Classify() const {
  u32 result = 0;
  if (knotCount < 2) {
    result = kConstant;
  } else {
    bool rising = false;
    bool falling = false;
    for (i32 i = 0; i + 1 < knotCount; ++i) {
      const SplineKnot& k0 = knots[i];
      const SplineKnot& k1 = knots[i + 1];
      if (k1.x == k0.x) continue;
      if (k1.y > k0.y && k0.slope > 0.0 && k1.slope > 0.0) {
        rising = true;
      } else if (k0.y > k1.y && k0.slope < 0.0 && k1.slope < 0.0) {
        falling = true;
      } else {
        result = kNotMonotonic;
        break;
      }
      // The derivative is extreme at the inflection point; the end segments
      // are judged over their extrapolated side as well.
      f64 m = 0.0;
      f64 cf[4];
      GetSegmentCoefficients(k0, k1, m, cf);
      const f64 u = -cf[2] / (3.0 * cf[3]);
      const bool afterStart = i == 0 || u > k0.x - m;
      const bool beforeEnd = i + 2 == knotCount || u < k1.x - m;
      if (afterStart && beforeEnd) {
        const f64 slope = cf[1] + 2.0 * cf[2] * u + 3.0 * cf[3] * u * u;
        if ((k0.slope > 0.0 && slope < 0.0) || (k0.slope < 0.0 && slope > 0.0)) {
          result = kNotMonotonic;
          break;
        }
      }
    }
    if (result == 0) {
      if (!rising && !falling) {
        result = kConstant;
      } else if (!falling) {
        result = kIncreasing;
      } else if (!rising) {
        result = kDecreasing;
      } else {
        result = kRisingAndFalling;
      }
    }
  }
  return result;
}

f64 CSpline::EvaluateInverse(f64 y) const {
  f64 x = 0.0;
  EvaluateInverse(y, x);
  return x;
}

bool CSpline::EvaluateInverse(f64 y, f64& x) const {
  x = y;
  if (knots == nullptr) return true;
  x = 0.0;
  const i32 direction = Direction();
  if (direction == 0) return false;
  x = Invert(y, direction < 0);
  return true;
}

f64 CSpline::Invert(f64 y, bool decreasing) const {

  i32 lo = 0;
  i32 hi = knotCount - 1;
  while (hi - lo > 1) {
    const i32 mid = lo + (hi - lo) / 2;
    if (y == knots[mid].y) {
      lo = mid;
      break;
    }
    if (decreasing ? y > knots[mid].y : knots[mid].y > y) {
      hi = mid;
    } else {
      lo = mid;
    }
  }

  // Roots of the segment's cubic minus y, oriented so that it rises.
  SplineKnot k0 = knots[lo];
  SplineKnot k1 = knots[lo + 1];
  k0.y -= y;
  k1.y -= y;
  if (k0.y > k1.y) {
    k0.y = -k0.y;
    k1.y = -k1.y;
    k0.slope = -k0.slope;
    k1.slope = -k1.slope;
  }
  f64 m = 0.0;
  f64 c[4];
  GetSegmentCoefficients(k0, k1, m, c);
  const f64 u0 = k0.x - m;
  const f64 u1 = k1.x - m;

  // Drop leading coefficients that are negligible over the segment's scale.
  const f64 tol = (std::fabs(k0.y) + std::fabs(k1.y)) * 1e-8;
  const f64 L = std::fabs(u0) + std::fabs(u1) + std::fabs(k0.slope + k1.slope);
  int degree = 3;
  if (tol >= std::fabs(c[3]) * L * L * L) {
    degree = 2;
    if (tol >= std::fabs(c[2]) * L * L) {
      degree = 1;
      if (tol >= std::fabs(c[1]) * L) return m;
    }
  }

  f64 roots[3];
  const int found = PolyRoots(degree, c, roots);
  if (found <= 0) return m;
  if (found == 1) return roots[0] + m;
  for (int i = 0; i < found; ++i) {
    if (u0 <= roots[i] && roots[i] <= u1) return roots[i] + m;
  }
  // A root at a segment end (y equal to a knot's value) can come out of the
  // solve a rounding error outside the segment; it is still the one wanted.
  const f64 margin = (u1 - u0) * 1e-8;
  for (int i = 0; i < found; ++i) {
    if (u0 - margin <= roots[i] && roots[i] <= u1 + margin) return roots[i] + m;
  }
  // No root on the segment: take the nearest one on the side the curve
  // continues to, or else the outermost one on the other side.
  f64 pick = roots[0];
  bool have = false;
  for (int i = 0; i < found; ++i) {
    const f64 v = roots[i];
    if (!decreasing && v > u1 && (!have || v < pick)) {
      pick = v;
      have = true;
    } else if (decreasing && v < u0 && (!have || v > pick)) {
      pick = v;
      have = true;
    }
  }
  if (!have) {
    pick = roots[0];
    for (int i = 1; i < found; ++i) {
      pick = decreasing ? std::min(pick, roots[i]) : std::max(pick, roots[i]);
    }
  }
  return pick + m;
}

}  // namespace Vm::IC

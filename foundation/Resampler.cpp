/*
 * Maps points between an input image and the output made by rotating, tilting, stretching and
 * flipping it, and works out how large that output is. The setters store their values and call
 * Update, which derives the matrix terms, then the clip rectangle, and last the output frame,
 * which needs both. Points pass through a centred frame with the input's centre at (0, 0): Project
 * leads from output to centred, InverseProject back, and p2p chains them with shifts and scales.
 * FitRect and PolyCircum map through p2p as well, although Update itself calls them, so the order
 * of steps in Update matters.
 */
#include "foundation/Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "foundation/NumericHelpers.h"

namespace Vm::IC {
namespace {

// Keystone terms are percentages; the factor is the single-precision 0.01.
constexpr double kPercent = static_cast<double>(0.01f);
// Smallest keystone term that counts as a correction.
constexpr double kKeystoneEpsilon = 0.0001;
// Evaluations of one side search of the fit.
constexpr int kFitSteps = 51;

// Drops the fraction and clamps first, because converting a float outside the range of u32 is
// undefined: 640.7 gives 640, and 2^32 or more gives the largest u32.
u32 TruncateSize(float v) {
  if (!(v > 0.0f)) return 0;  // negative and NaN
  if (v >= 4294967296.0f) return std::numeric_limits<u32>::max();
  return static_cast<u32>(v);
}

// Rectangles are held as {centre x, centre y, width, height}, with top the smaller y. {10, 20, 6,
// 8} spans x from 7 to 13 and y from 16 to 24. StoreRect goes the other way, from sides to centre
// and size.
double Left(const double r[4]) { return r[0] - r[2] * 0.5; }
double Right(const double r[4]) { return r[0] + r[2] * 0.5; }
double Top(const double r[4]) { return r[1] - r[3] * 0.5; }
double Bottom(const double r[4]) { return r[1] + r[3] * 0.5; }

void StoreRect(double out[4], double left, double right, double top, double bottom) {
  out[0] = (left + right) * 0.5;
  out[1] = (top + bottom) * 0.5;
  out[2] = right - left;
  out[3] = bottom - top;
}

void CopyRect(double out[4], const double in[4]) { std::copy(in, in + 4, out); }

}  // namespace

// Takes width, height and an angle in degrees. The assignment discards earlier settings, so the
// setters have to be called after Init.
void CResampler::Init(const float params[3]) {
  *this = CResampler();
  inputWidth_ = TruncateSize(params[0]);
  inputHeight_ = TruncateSize(params[1]);
  boundsRight_ = static_cast<i32>(inputWidth_);
  boundsBottom_ = static_cast<i32>(inputHeight_);
  angle_ = static_cast<double>(params[2]) * kDegreesToRadians;
  // The centre comes from the untruncated size: a width of 640.7 puts it at 320.35 although the
  // bounds end at 640.
  centreX_ = params[0] * 0.5f;
  centreY_ = params[1] * 0.5f;
  // Every setter brings the derived terms up to date at once, so that a
  // transform that is set up is only read by its mappings.
  Update();
}

void CResampler::SetRectScale(double scale) {
  rectScale_ = scale;
  Update();
}

void CResampler::SetMapScale(double scale) {
  mapScale_ = scale;
  Update();
}

void CResampler::SetSourceScale(double scale) {
  sourceScale_ = scale;
  Update();
}

// The first two terms are percentages. The stretch is a plain fraction whose sign picks the axis
// that Update stretches.
void CResampler::SetKeystone(double horizontal, double vertical, double stretch) {
  keystoneH_ = horizontal;
  keystoneV_ = vertical;
  keystoneStretch_ = stretch;
  Update();
}

// A value above 0 turns perspective on and multiplies the keystone terms; 0 or less leaves them as
// they are.
void CResampler::SetFocalLength(f32 focalLength) {
  focalLength_ = focalLength;
  Update();
}

void CResampler::SetFlip(bool flipX, bool flipY) {
  flipX_ = flipX;
  flipY_ = flipY;
  Update();
}

void CResampler::SetFlags(u32 flags) {
  flags_ = flags;
  Update();
}

void CResampler::Update() {
  double kx = keystoneH_ * kPercent;
  double ky = keystoneV_ * kPercent;
  const bool perspective = focalLength_ > 0.0f;
  if (perspective) {
    kx *= focalLength_;
    ky *= focalLength_;
  }
  // The keystone tilts the image plane about the axis (dx, dy).
  const double length = std::sqrt(kx * kx + ky * ky);
  double dx = 1.0;
  double dy = 0.0;
  // Terms of 3 and 4 percent give kx 0.03, ky 0.04, length 0.05 and the axis (-0.8, 0.6), at right
  // angles to (kx, ky). A length near 0 has no usable direction, so the axis stays (1, 0).
  if (length > 1e-8) {
    dx = -ky / length;
    dy = kx / length;
  }

  // A factor of 0 stands for no stretch, as Project and InverseProject act only on factors above
  // 1. A stretch of 0.25 makes Project multiply y by 1.25; -0.25 swaps the roles of the axes
  // through cosine 0 and sine 1, so x is multiplied by 1.25 instead.
  stretchCos_ = 1.0;
  stretchSin_ = 0.0;
  stretchFactor_ = 0.0;
  if (keystoneStretch_ > kKeystoneEpsilon) {
    stretchFactor_ = 1.0 + keystoneStretch_;
  } else if (keystoneStretch_ < -kKeystoneEpsilon) {
    stretchCos_ = 0.0;
    stretchSin_ = 1.0;
    stretchFactor_ = 1.0 - keystoneStretch_;
  }

  const double tilt[3] = {kx, ky, 1.0};
  const double axis[3] = {dx, dy, 0.0};
  double normal[3];
  Cross3(tilt, axis, normal);
  if (perspective) VecNormalize(normal, 3);

  // Without keystone the axis is (1, 0), psi is just minus the angle and normal[2] is 0, so q_[2]
  // and q_[5] vanish and Project divides by 1.
  const double psi = -std::atan2(dy, dx) - angle_;
  const double c = std::cos(psi);
  const double s = std::sin(psi);
  q_[0] = normal[0] * s + c * dx;
  q_[1] = normal[1] * s + c * dy;
  q_[3] = normal[0] * c - s * dx;
  q_[4] = normal[1] * c - s * dy;
  const double w = inputWidth_;
  const double h = inputHeight_;
  // Dividing the perspective terms by the diagonal ties them to the image size, so that one
  // keystone setting bends small and large inputs alike.
  double diagonal = std::sqrt(w * w + h * h);
  if (perspective) diagonal *= focalLength_;
  // An empty input has no diagonal: its perspective terms are left at 0
  // rather than 0 / 0, which would make every mapped point NaN.
  q_[2] = diagonal > 0.0 ? normal[2] * s / diagonal : 0.0;
  q_[5] = diagonal > 0.0 ? normal[2] * c / diagonal : 0.0;

  // A scale of 0 or less gets the inverse 0 instead of a division by zero; mapping from the scaled
  // output then sends every point to output (0, 0).
  inverseSourceScale_ = sourceScale_ > 0.0 ? 1.0 / sourceScale_ : 0.0;
  inverseMapScale_ = mapScale_ > 0.0 ? 1.0 / mapScale_ : 0.0;
  // The output box below is measured through InverseProject, which subtracts these offsets. Values
  // left from an earlier update would shift the new box.
  outputOffsetX_ = 0.0;
  outputOffsetY_ = 0.0;
  // Set before the mappings below, which would otherwise come back here.
  upToDate_ = true;

  // Clip rectangle: the bounds in the centred frame, fitted to the input.
  const bool fitOnly = (flags_ & kFitWithoutEnlarging) == kFitWithoutEnlarging;
  // FitRect only shrinks, so the start is made five times as large to let the clip grow past the
  // bounds. For 640 by 480 it is 3200 by 2400, and the sides come in from 1600 to about 320 either
  // side of the centre.
  const double enlarge = fitOnly ? 1.0 : 5.0;
  const double start[4] = {
      (static_cast<double>(boundsLeft_) + boundsRight_) * 0.5 - centreX_,
      (static_cast<double>(boundsTop_) + boundsBottom_) * 0.5 - centreY_,
      (static_cast<double>(boundsRight_) - boundsLeft_) * enlarge,
      (static_cast<double>(boundsBottom_) - boundsTop_) * enlarge,
  };
  const double target[4] = {w * 0.5, h * 0.5, w, h};
  double clip[4];
  // The anchor is the start's centre (mode 0). Variant 3 moves each side on its own, while variant
  // 0 shrinks all of them by one factor and so keeps the proportions.
  FitRect(clip, start, target, kInputToCentred, 0, fitOnly ? 0 : 3);
  clipLeft_ = Left(clip);
  clipRight_ = Right(clip);
  clipTop_ = Top(clip);
  clipBottom_ = Bottom(clip);

  // Output frame: the bounding box of the image of the input (or of the clip
  // rectangle), with output pixel (0, 0) at its top-left corner.
  double xs[5];
  double ys[5];
  int direction;
  if ((flags_ & kClipToFit) != 0) {
    // The first corner is repeated because PolyCircum looks only at edges between neighbouring
    // points and does not close the outline.
    const double cx[5] = {clipLeft_, clipRight_, clipRight_, clipLeft_, clipLeft_};
    const double cy[5] = {clipTop_, clipTop_, clipBottom_, clipBottom_, clipTop_};
    std::copy(cx, cx + 5, xs);
    std::copy(cy, cy + 5, ys);
    direction = kCentredToOutput;
  } else {
    const double cx[5] = {0.0, w, w, 0.0, 0.0};
    const double cy[5] = {0.0, 0.0, h, h, 0.0};
    std::copy(cx, cx + 5, xs);
    std::copy(cy, cy + 5, ys);
    direction = kInputToOutput;
  }
  double box[4];
  PolyCircum(box, direction, xs, ys, 5);
  outputWidth_ = box[2];
  outputHeight_ = box[3];
  // For an unrotated 640 by 480 input without clipping the box is {0, 0, 640, 480} and the offsets
  // are -320 and -240: output (0, 0) is the centred point (-320, -240), which is input (0, 0).
  outputOffsetX_ = box[0] - box[2] * 0.5;
  outputOffsetY_ = box[1] - box[3] * 0.5;
}

// Output to centred frame: offset, flip, stretch, then the projective division. InverseProject
// undoes the same steps in reverse order, so a change to one has to be mirrored in the other.
void CResampler::Project(double& x, double& y) const {
  double a = x + outputOffsetX_;
  double b = y + outputOffsetY_;
  if (flipX_) a = -a;
  if (flipY_) b = -b;
  if (stretchFactor_ > 1.0) {
    const double r = stretchCos_ * a + stretchSin_ * b;
    const double q = (stretchCos_ * b - stretchSin_ * a) * stretchFactor_;
    a = stretchCos_ * r - stretchSin_ * q;
    b = stretchCos_ * q + stretchSin_ * r;
  }
  const double d = 1.0 + a * q_[2] + b * q_[5];
  x = (a * q_[0] + b * q_[3]) / d;
  y = (a * q_[1] + b * q_[4]) / d;
}

void CResampler::InverseProject(double& x, double& y) const {
  const double u = x;
  // Project gives u = (a q0 + b q3) / (1 + a q2 + b q5). Multiplying out leaves a (q0 - q2 u) + b
  // (q3 - q5 u) = u, and likewise for v: two linear equations for a and b.
  const double v = y;
  // Column by column: rows (q0 - q2 u, q3 - q5 u) and (q1 - q2 v, q4 - q5 v).
  const double m[4] = {q_[0] - q_[2] * u, q_[1] - q_[2] * v, q_[3] - q_[5] * u, q_[4] - q_[5] * v};
  const double rhs[2] = {u, v};
  double ab[2];
  // Singular only on the keystone's vanishing line; the solution is used as it comes.
  (void)Solve2x2(m, ab, rhs);
  double a = ab[0];
  double b = ab[1];
  if (stretchFactor_ > 1.0) {
    const double r = stretchCos_ * a + stretchSin_ * b;
    const double q = (stretchCos_ * b - stretchSin_ * a) / stretchFactor_;
    a = stretchCos_ * r - stretchSin_ * q;
    b = stretchCos_ * q + stretchSin_ * r;
  }
  if (flipX_) a = -a;
  if (flipY_) b = -b;
  x = a - outputOffsetX_;
  y = b - outputOffsetY_;
}

// Takes input coordinates; points exactly on an edge count as inside.
bool CResampler::OutsideBounds(double x, double y) const {
  return x < boundsLeft_ || x > boundsRight_ || y < boundsTop_ || y > boundsBottom_;
}

// Takes centred coordinates. Without kClipToFit nothing is outside the clip.
bool CResampler::OutsideClip(double u, double v) const {
  if ((flags_ & kClipToFit) == 0) return false;
  return u < clipLeft_ || u > clipRight_ || v < clipTop_ || v > clipBottom_;
}

// Converts x and y in place and returns true when the point is outside the bounds or the clip; the
// coordinates are converted even then. The update check comes first because the cases below use
// the derived terms directly.
bool CResampler::p2p(int direction, double& x, double& y) {
  UpdateIfNeeded();
  switch (direction) {
    case kInputToOutput: {
      const bool outside = p2p(kInputToCentred, x, y);
      InverseProject(x, y);
      return outside;
    }
    case kOutputToInput:
      Project(x, y);
      return p2p(kCentredToInput, x, y);
    case kInputToScaledOutput: {
      const bool outside = p2p(kInputToOutput, x, y);
      x *= mapScale_;
      y *= mapScale_;
      return outside;
    }
    case kScaledOutputToInput:
      x *= inverseMapScale_;
      y *= inverseMapScale_;
      Project(x, y);
      return p2p(kCentredToInput, x, y);
    case kScaledOutputToScaledInput: {
      const bool outside = p2p(kScaledOutputToInput, x, y);
      x *= sourceScale_;
      y *= sourceScale_;
      return outside;
    }
    case kInputToCentred: {
      // Bounds are in input coordinates and the clip in centred ones, so the two tests stand on
      // opposite sides of the shift, here and, in reverse, in kCentredToInput.
      const bool outside = OutsideBounds(x, y);
      x -= centreX_;
      y -= centreY_;
      return OutsideClip(x, y) || outside;
    }
    case kCentredToInput: {
      const bool outside = OutsideClip(x, y);
      x += centreX_;
      y += centreY_;
      return OutsideBounds(x, y) || outside;
    }
    case kCentredToOutput:
      InverseProject(x, y);
      return false;
    case kOutputToCentred:
      Project(x, y);
      return false;
    case kOutputToOutput:
      // Moves nothing and only tests the frame, whose far edges are excluded: at a width of 640, x
      // = 639.9 is inside and 640 is outside.
      return x < 0.0 || y < 0.0 || x >= outputWidth_ || y >= outputHeight_;
    default:
      throw kUnknownDirection;
  }
}

// kScaledOutputToScaledInput has no partner and ends in the throw, so FitRect, which asks for the
// inverse first, cannot take it either.
int CResampler::InverseDir(int direction) {
  switch (direction) {
    case kInputToOutput:
      return kOutputToInput;
    case kOutputToInput:
      return kInputToOutput;
    case kInputToScaledOutput:
      return kScaledOutputToInput;
    case kScaledOutputToInput:
      return kInputToScaledOutput;
    case kInputToCentred:
      return kCentredToInput;
    case kCentredToInput:
      return kInputToCentred;
    case kCentredToOutput:
      return kOutputToCentred;
    case kOutputToCentred:
      return kCentredToOutput;
    case kOutputToOutput:
      return kOutputToOutput;
    default:
      throw kNotInvertible;
  }
}

// Returns 3 for any keystone or stretch, 0 for no rotation, 1 for multiples of a quarter turn and
// 2 for other angles. Flips and scales do not count.
int CResampler::TransformKind() const {
  if (std::fabs(keystoneH_) > kKeystoneEpsilon || std::fabs(keystoneV_) > kKeystoneEpsilon ||
      std::fabs(keystoneStretch_) > kKeystoneEpsilon) {
    return 3;
  }
  const double a = std::fabs(angle_);
  if (a < 1e-10) return 0;
  // 90 degrees gives 1 and counts as whole; 45 gives 0.5 and does not. 360 degrees gives 4, so a
  // full turn is kind 1, not 0.
  const double quarters = a * 2.0 / std::numbers::pi;
  return std::fabs(quarters - std::round(quarters)) <= 1e-8 ? 1 : 2;
}

// Finds the box around the image of a polyline. Straight input edges may have images that reach
// beyond their mapped ends, so testing the vertices alone is not enough and edges are subdivided
// where needed. If given, extremes receives 16 doubles.
void CResampler::PolyCircum(double box[4], int direction, const double* x, const double* y, int count,
                            const double* clip, double* extremes) {
  if (count < 2) throw kNotEnoughPoints;
  if (count > kMaxPolygonPoints) {
    std::printf(kTooManyPoints, count);
    std::fflush(stdout);
    count = kMaxPolygonPoints;
  }

  // Both positions are kept: splitting needs the input point, and callers may ask for either
  // through extremes.
  struct Point {
    double ix, iy;  // input
    double mx, my;  // mapped
  };
  auto map = [&](double px, double py) {
    Point p{px, py, px, py};
    p2p(direction, p.mx, p.my);
    return p;
  };

  // The points that set min x, max x, min y and max y; the box is read from them.
  enum { kMinX, kMaxX, kMinY, kMaxY };
  Point extreme[4];
  Point stack[kMaxRefinePoints];
  int size = 0;
  for (int i = 0; i < count; ++i) {
    const Point p = map(x[i], y[i]);
    // Nothing checks the stack size here, so kMaxPolygonPoints must not exceed kMaxRefinePoints.
    stack[size++] = p;
    if (i == 0) {
      std::fill(extreme, extreme + 4, p);
      continue;
    }
    if (p.mx < extreme[kMinX].mx) extreme[kMinX] = p;
    if (p.mx > extreme[kMaxX].mx) extreme[kMaxX] = p;
    if (p.my < extreme[kMinY].my) extreme[kMinY] = p;
    if (p.my > extreme[kMaxY].my) extreme[kMaxY] = p;
  }

  // Edges whose images bend outward are split at their midpoints, last edge
  // first; the top two stack entries are the edge at work.
  while (size >= 2) {
    const Point a = stack[size - 2];
    const Point b = stack[size - 1];
    // The midpoint is taken in input coordinates and mapped afresh, since under perspective it
    // need not fall halfway between the mapped ends.
    const Point m = map((a.ix + b.ix) * 0.5, (a.iy + b.iy) * 0.5);
    bool split = false;
    if (m.mx < extreme[kMinX].mx) {
      extreme[kMinX] = m;
      split = true;
    }
    if (m.mx > extreme[kMaxX].mx) {
      extreme[kMaxX] = m;
      split = true;
    }
    if (m.my < extreme[kMinY].my) {
      extreme[kMinY] = m;
      split = true;
    }
    if (m.my > extreme[kMaxY].my) {
      extreme[kMaxY] = m;
      split = true;
    }
    if (!split) {
      // Distance from the chord against 5% of the distance from the box,
      // compared as squares.
      const double nearest = std::max(1.0, std::min({m.mx - extreme[kMinX].mx, extreme[kMaxX].mx - m.mx,
                                                     m.my - extreme[kMinY].my, extreme[kMaxY].my - m.my}));
      const double chordX = b.mx - a.mx;
      const double chordY = b.my - a.my;
      const double cross = chordX * (m.my - a.my) - chordY * (m.mx - a.mx);
      // cross divided by the chord length is the distance from the chord. With m 20 from the
      // nearest box side, the edge is split once that distance exceeds 1; the floor of 1 on
      // nearest keeps the limit from dropping below 0.05.
      split = cross * cross > (chordX * chordX + chordY * chordY) * nearest * nearest * 0.0025;
    }
    if (split && clip != nullptr) {
      const double left = Left(clip);
      const double right = Right(clip);
      const double top = Top(clip);
      const double bottom = Bottom(clip);
      if (m.mx < left || m.mx > right || m.my < top || m.my > bottom) {
        // Beyond the clip rectangle the box stops at its sides.
        split = false;
        if (m.mx <= left) {
          extreme[kMinX] = m;
          extreme[kMinX].mx = left;
        }
        if (m.mx >= right) {
          extreme[kMaxX] = m;
          extreme[kMaxX].mx = right;
        }
        if (m.my <= top) {
          extreme[kMinY] = m;
          extreme[kMinY].my = top;
        }
        if (m.my >= bottom) {
          extreme[kMaxY] = m;
          extreme[kMaxY].my = bottom;
        }
      }
    }
    // A full stack ends the refinement of this edge, so the arrays cannot overflow.
    if (split && size < kMaxRefinePoints) {
      // The later half (m, b) is on top and is refined first.
      stack[size - 1] = m;
      stack[size] = b;
      ++size;
    } else {
      // Dropping b leaves a on top as the end of the preceding edge; the loop ends when a single
      // point remains.
      --size;
    }
  }

  StoreRect(box, extreme[kMinX].mx, extreme[kMaxX].mx, extreme[kMinY].my, extreme[kMaxY].my);
  if (extremes != nullptr) {
    for (int k = 0; k < 4; ++k) {
      // Four rows in the order min x, max x, min y, max y, each holding input x, input y, mapped
      // x, mapped y.
      extremes[4 * k] = extreme[k].ix;
      extremes[4 * k + 1] = extreme[k].iy;
      extremes[4 * k + 2] = extreme[k].mx;
      extremes[4 * k + 3] = extreme[k].my;
    }
  }
}

void CResampler::CircumscribeRect(double box[4], int direction, const double rect[4], const double* clip) {
  const double left = Left(rect);
  const double right = Right(rect);
  const double top = Top(rect);
  const double bottom = Bottom(rect);
  const double xs[5] = {left, right, right, left, left};
  const double ys[5] = {top, top, bottom, bottom, top};
  PolyCircum(box, direction, xs, ys, 5, clip);
}

// Shrinks the triangle of anchor and side c1 to c2 towards the anchor by t, maps its outline and
// returns the least signed distance of its four extreme points to the target. Callers read larger
// values as further inside. An axis that is not scaled keeps its full extent even at t = 0.
double CResampler::TriangleDistance(int inverse, const double anchor[2], const double c1[2], const double c2[2],
                                    double t, bool scaleX, bool scaleY, const double target[4]) {
  const double fx = scaleX ? t : 1.0;
  const double fy = scaleY ? t : 1.0;
  const double xs[4] = {anchor[0], anchor[0] + fx * (c1[0] - anchor[0]), anchor[0] + fx * (c2[0] - anchor[0]),
                        anchor[0]};
  const double ys[4] = {anchor[1], anchor[1] + fy * (c1[1] - anchor[1]), anchor[1] + fy * (c2[1] - anchor[1]),
                        anchor[1]};
  double box[4];
  double ext[16];
  PolyCircum(box, inverse, xs, ys, 4, nullptr, ext);
  double distance = std::numeric_limits<double>::infinity();
  for (int k = 0; k < 4; ++k) {
    const double d =
        SignedDistanceToRect(ext[4 * k + 2], ext[4 * k + 3], Left(target), Right(target), Top(target), Bottom(target));
    distance = std::min(distance, d);
  }
  return distance;
}

// Looks for the fraction t of the way from anchor to side at which the mapped triangle just keeps
// the tolerance. Returns 1 when the whole side fits and 0 when even t = 0 does not.
double CResampler::FitSide(int inverse, const double anchor[2], const double c1[2], const double c2[2], bool scaleX,
                           bool scaleY, double tolerance, const double target[4]) {
  const double extent = std::max(std::max({anchor[0], c1[0], c2[0]}) - std::min({anchor[0], c1[0], c2[0]}),
                                 std::max({anchor[1], c1[1], c2[1]}) - std::min({anchor[1], c1[1], c2[1]}));
  // A triangle smaller than 0.01 is not worth a search; the negated test also catches NaN.
  if (!(extent >= 0.01)) return 1.0;

  auto distance = [&](double t) { return TriangleDistance(inverse, anchor, c1, c2, t, scaleX, scaleY, target); };
  double t = 1.0;
  double d = distance(t);
  if (d >= tolerance) return t;
  double tOut = t;
  double dOut = d;
  double tIn = 0.0;
  double dIn = distance(tIn);
  if (!(dIn >= tolerance)) return 0.0;

  // Secant through the bracket, halving when one end is far off or the
  // inside end already overhangs.
  for (int step = 1; step < kFitSteps && (tOut - tIn) * extent >= 0.01; ++step) {
    const double gapIn = dIn - tolerance;
    const double gapOut = tolerance - dOut;
    // When gapIn is 0 the last test holds and the bracket is halved, where the secant would return
    // tIn again and again.
    if (dIn < 0.0 || gapIn > 5.0 * gapOut || gapOut > 5.0 * gapIn) {
      t = 0.5 * (tIn + tOut);
    } else {
      // With tolerance 0, dIn 100 and dOut -50 on the bracket 0 to 1, the next try is 100 / 150,
      // about 0.67.
      t = tIn + (tOut - tIn) * gapIn / (gapIn + gapOut);
    }
    d = distance(t);
    if (d >= tolerance) {
      tIn = t;
      dIn = d;
    } else {
      tOut = t;
      dOut = d;
    }
  }
  return t;
}

// Shrinks start about an anchor until its image under the inverse of direction lies in target.
// Start and result are in the frame direction leads to, target in the one it comes from. Variant 0
// uses one factor for all sides, 1 changes only the height, 2 only the width, 3 treats the sides
// separately, and 4 picks the larger of a width-only and a height-only fit.
void CResampler::FitRect(double out[4], const double start[4], const double target[4], int direction, int mode,
                         int variant) {
  if (mode < 0 || mode > 8) throw kUnknownFitMode;
  const int inverse = InverseDir(direction);
  // out may be start or target.
  double r[4];
  double bounds[4];
  CopyRect(r, start);
  CopyRect(bounds, target);
  const double left = Left(r);
  const double right = Right(r);
  const double top = Top(r);
  const double bottom = Bottom(r);

  enum { kTop, kBottom, kLeft, kRight };
  bool onSide[4] = {false, false, false, false};
  // Mode 0 keeps this centre. Modes 1 to 4 anchor at a corner, 5 to 8 at the middle of a side.
  double anchor[2] = {r[0], r[1]};
  // Anchor of each mode and the sides it lies on.
  switch (mode) {
    case 1:
      anchor[0] = left;
      anchor[1] = top;
      onSide[kTop] = onSide[kLeft] = true;
      break;
    case 2:
      anchor[0] = right;
      anchor[1] = top;
      onSide[kTop] = onSide[kRight] = true;
      break;
    case 3:
      anchor[0] = left;
      anchor[1] = bottom;
      onSide[kBottom] = onSide[kLeft] = true;
      break;
    case 4:
      anchor[0] = right;
      anchor[1] = bottom;
      onSide[kBottom] = onSide[kRight] = true;
      break;
    case 5:
      anchor[1] = top;
      onSide[kTop] = true;
      break;
    case 6:
      anchor[1] = bottom;
      onSide[kBottom] = true;
      break;
    case 7:
      anchor[0] = right;
      onSide[kRight] = true;
      break;
    case 8:
      anchor[0] = left;
      onSide[kLeft] = true;
      break;
    default:
      break;
  }

  double mx = anchor[0];
  double my = anchor[1];
  p2p(inverse, mx, my);
  const double d = SignedDistanceToRect(mx, my, Left(bounds), Right(bounds), Top(bounds), Bottom(bounds));
  double tolerance = -0.02;
  if (d < 0.02) {
    // An anchor that is itself outside leaves nothing to shrink towards, so the result is a
    // rectangle of zero size at the anchor.
    if ((mode == 0 && d <= 0.0) || d <= -0.05) {
      StoreRect(out, anchor[0], anchor[0], anchor[1], anchor[1]);
      return;
    }
    // Keeps the tolerance below the anchor's own distance, or the search would fail at t = 0. A
    // distance of 0.01 gives -0.03, and -0.03 gives the floor of -0.05.
    tolerance = std::max(-0.05, d - 0.04);
  }
  double toleranceV = tolerance;  // top and bottom sides
  double toleranceH = tolerance;  // left and right sides
  bool refine = true;
  if (variant == 2) toleranceH = -0.05;
  if (variant == 1) toleranceV = -0.05;
  // These cases fit exactly and do not refine. The refining calls at the end use mode 0 with
  // variant 0 or 3, so the recursion stops here.
  if (mode == 0 && (variant == 0 || variant == 3 || variant == 4)) {
    toleranceV = 0.0;
    toleranceH = 0.0;
    refine = false;
  }

  const double corners[4][2][2] = {
      {{left, top}, {right, top}},
      {{left, bottom}, {right, bottom}},
      {{left, top}, {left, bottom}},
      {{right, top}, {right, bottom}},
  };
  const bool scaleX = variant != 1;
  const bool scaleY = variant != 2;
  double t[4] = {1.0, 1.0, 1.0, 1.0};
  for (int side = 0; side < 4; ++side) {
    // A side through the anchor does not move when scaled about it, so it keeps t = 1 and does not
    // limit tMin.
    if (onSide[side]) continue;
    const double sideTolerance = side == kTop || side == kBottom ? toleranceV : toleranceH;
    t[side] = FitSide(inverse, anchor, corners[side][0], corners[side][1], scaleX, scaleY, sideTolerance, bounds);
  }
  const double tMin = std::min({t[0], t[1], t[2], t[3]});
  // A start that already fits comes back unchanged, without the refining pass.
  if (tMin >= 1.0) {
    CopyRect(out, r);
    return;
  }

  double f[4];
  if (variant == 3 || variant == 4) {
    std::copy(t, t + 4, f);
  } else {
    // One factor for all sides means the tightest side decides; variants 1 and 2 then restore the
    // axis they must not touch.
    std::fill(f, f + 4, tMin);
    if (variant == 1) f[kLeft] = f[kRight] = 1.0;
    if (variant == 2) f[kTop] = f[kBottom] = 1.0;
  }
  double result[4];
  StoreRect(result, anchor[0] + f[kLeft] * (left - anchor[0]), anchor[0] + f[kRight] * (right - anchor[0]),
            anchor[1] + f[kTop] * (top - anchor[1]), anchor[1] + f[kBottom] * (bottom - anchor[1]));

  if (variant == 4) {
    // Back to the start's columns, then shrink one axis or the other.
    const double widened[4] = {r[0], result[1], r[2], result[3]};
    double horizontal[4];
    double vertical[4];
    FitRect(horizontal, widened, bounds, direction, 0, 2);
    FitRect(vertical, widened, bounds, direction, 0, 1);
    // The larger area wins, and a tie goes to the fit that shrank the width.
    CopyRect(result, horizontal[2] * horizontal[3] >= vertical[2] * vertical[3] ? horizontal : vertical);
  }

  if (refine) {
    // The first pass let the image overhang slightly; this one fits the result again about its own
    // centre with tolerance 0.
    FitRect(out, result, bounds, direction, 0, variant <= 0 ? 0 : 3);
    return;
  }
  CopyRect(out, result);
}

double CResampler::GetOutputWidth() {
  UpdateIfNeeded();
  return outputWidth_;
}

double CResampler::GetOutputHeight() {
  UpdateIfNeeded();
  return outputHeight_;
}

double CResampler::GetOutputOffsetX() {
  UpdateIfNeeded();
  return outputOffsetX_;
}

double CResampler::GetOutputOffsetY() {
  UpdateIfNeeded();
  return outputOffsetY_;
}

// The order is left, right, top, bottom in the centred frame, not the centre and size form that
// FitRect and CircumscribeRect take.
void CResampler::GetClipRect(double out[4]) {
  UpdateIfNeeded();
  out[0] = clipLeft_;
  out[1] = clipRight_;
  out[2] = clipTop_;
  out[3] = clipBottom_;
}

}  // namespace Vm::IC

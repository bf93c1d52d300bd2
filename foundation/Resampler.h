#pragma once
// Geometric relation between an input image and the output frame of a
// conversion: a rotation about the input centre, an optional keystone
// (perspective) correction and mirror flips, an output scale and a rectangle
// scale. Maps single points in ten directions, polygons and rectangles to
// their bounding boxes, and sizes the output frame. Failures are thrown as
// plain texts naming the class and method.
//
// A rectangle handed to the polygon functions is four doubles
// {centre x, centre y, width, height}.
#include "foundation/Types.h"

namespace Vm::IC {

class CResampler {
 public:
  // Directions of p2p. Frames: input (pixels of the input image), centred
  // (input minus the rotation centre), output (unscaled output frame, origin
  // at its top-left), scaled output (output x mapScale), scaled input (input
  // x sourceScale).
  static constexpr int kInputToOutput = 1;
  static constexpr int kOutputToInput = 2;
  static constexpr int kInputToScaledOutput = 3;
  static constexpr int kScaledOutputToInput = 4;
  static constexpr int kScaledOutputToScaledInput = 5;
  static constexpr int kInputToCentred = 6;
  static constexpr int kCentredToInput = 7;
  static constexpr int kCentredToOutput = 8;
  static constexpr int kOutputToCentred = 9;
  static constexpr int kOutputToOutput = 10;

  // flags: bit 1 clips to the fitted rectangle; both low bits set fits that
  // rectangle without enlarging the bounds.
  static constexpr u32 kClipToFit = 2;
  static constexpr u32 kFitWithoutEnlarging = 3;

  static constexpr double kDegreesToRadians = 0.0174532925;
  // Points a polygon may have; the refinement stack holds at most twice that.
  static constexpr int kMaxPolygonPoints = 50;
  static constexpr int kMaxRefinePoints = 100;

  static constexpr const char* kUnknownDirection = "CResampler::p2p: Unknown direction.";
  static constexpr const char* kNotInvertible = "CResampler::InverseDir: transformation can not be inverted.";
  static constexpr const char* kNotEnoughPoints = "CResampler::PolyCircum: Not enough input points.";
  static constexpr const char* kUnknownFitMode = "CResampler::FitRect: Unknown mode.";
  // Printed on standard output, without a line end, with the point count.
  static constexpr const char* kTooManyPoints = "Too many points (%i); only the first 50 are used.";

  CResampler() = default;

  // params: width, height, angle in degrees. The sizes are truncated (negative
  // or NaN gives 0); every other term returns to its default.
  void Init(const float params[3]);
  void SetRectScale(double scale);
  void SetMapScale(double scale);
  // The terms below are off in every conversion; they complete the model.
  void SetSourceScale(double scale);
  // Keystone corrections in percent; stretch stretches one axis.
  void SetKeystone(double horizontal, double vertical, double stretch);
  // Perspective distance in image diagonals; 0 or less: none.
  void SetFocalLength(f32 focalLength);
  void SetFlip(bool flipX, bool flipY);
  void SetFlags(u32 flags);

  // Recomputes the derived terms. Init and every setter call it, so a
  // transform that has been set up is only read when it maps.
  void Update();

  // Maps (x, y) in place; true when the point falls outside (the point is
  // mapped all the same). Throws kUnknownDirection for a direction not in 1-10.
  bool p2p(int direction, double& x, double& y);
  // 1 <-> 2, 3 <-> 4, 6 <-> 7, 8 <-> 9, 10 -> 10; throws kNotInvertible otherwise.
  static int InverseDir(int direction);
  // 0: identity, 1: a whole number of quarter turns, 2: any other rotation,
  // 3: keystone correction.
  int TransformKind() const;

  // Bounding box of the image of a closed polygon (the caller repeats the
  // first point at the end). With clip, edges are not refined beyond it.
  // extremes, when given, receives 16 doubles: for the points that set
  // min x, max x, min y and max y in that order, their input x, input y,
  // mapped x and mapped y. Throws kNotEnoughPoints for fewer than 2 points.
  void PolyCircum(double box[4], int direction, const double* x, const double* y, int count,
                  const double* clip = nullptr, double* extremes = nullptr);
  // PolyCircum of the rectangle's corners, top-left first, clockwise, closed.
  void CircumscribeRect(double box[4], int direction, const double rect[4], const double* clip = nullptr);
  // A large axis-aligned rectangle inside start whose image under the inverse
  // of direction lies inside target, up to a small overhang. mode 0 shrinks
  // toward the centre; 1-8 toward the top-left, top-right, bottom-left and
  // bottom-right corners, the top, bottom, right and left side midpoints.
  // variant 0: both axes by one factor; 1: vertical only; 2: horizontal only;
  // 3: each side by its own factor; 4: as 3, then the better of 1 and 2 over
  // the start's columns. Throws kUnknownFitMode for another mode.
  void FitRect(double out[4], const double start[4], const double target[4], int direction, int mode, int variant);

  u32 GetInputWidth() const { return inputWidth_; }
  u32 GetInputHeight() const { return inputHeight_; }
  double GetAngle() const { return angle_; }
  double GetCentreX() const { return centreX_; }
  double GetCentreY() const { return centreY_; }
  double GetRectScale() const { return rectScale_; }
  double GetMapScale() const { return mapScale_; }
  double GetSourceScale() const { return sourceScale_; }
  u32 GetFlags() const { return flags_; }
  bool IsUpToDate() const { return upToDate_; }

  // Derived terms, brought up to date first.
  double GetOutputWidth();
  double GetOutputHeight();
  double GetOutputOffsetX();
  double GetOutputOffsetY();
  // {left, right, top, bottom} of the fitted clip rectangle in the centred frame.
  void GetClipRect(double out[4]);

 private:
  void UpdateIfNeeded() {
    if (!upToDate_) Update();
  }
  // Directions 9 and 8.
  void Project(double& x, double& y) const;
  void InverseProject(double& x, double& y) const;
  bool OutsideBounds(double x, double y) const;
  bool OutsideClip(double u, double v) const;
  // Signed distance to target of the image of triangle anchor, c1, c2 after
  // scaling it by t toward anchor on the axes chosen: the smallest of the
  // distances of its four extreme points.
  double TriangleDistance(int inverse, const double anchor[2], const double c1[2], const double c2[2], double t,
                          bool scaleX, bool scaleY, const double target[4]);
  double FitSide(int inverse, const double anchor[2], const double c1[2], const double c2[2], bool scaleX, bool scaleY,
                 double tolerance, const double target[4]);

  u32 inputWidth_ = 0;
  u32 inputHeight_ = 0;
  f32 focalLength_ = 0.0f;
  i32 boundsLeft_ = 0;
  i32 boundsRight_ = 0;
  i32 boundsTop_ = 0;
  i32 boundsBottom_ = 0;
  double sourceScale_ = 1.0;
  double mapScale_ = 1.0;
  double rectScale_ = 1.0;
  double angle_ = 0.0;
  double centreX_ = 0.0;
  double centreY_ = 0.0;
  double keystoneH_ = 0.0;
  double keystoneV_ = 0.0;
  double keystoneStretch_ = 0.0;
  double stretchCos_ = 1.0;
  double stretchSin_ = 0.0;
  double stretchFactor_ = 0.0;
  bool flipX_ = false;
  bool flipY_ = false;
  bool upToDate_ = false;
  double q_[6] = {};
  double outputOffsetX_ = 0.0;
  double outputOffsetY_ = 0.0;
  double outputWidth_ = 0.0;
  double outputHeight_ = 0.0;
  double inverseMapScale_ = 1.0;
  double inverseSourceScale_ = 1.0;
  u32 flags_ = 0;
  double clipLeft_ = 0.0;
  double clipRight_ = 0.0;
  double clipTop_ = 0.0;
  double clipBottom_ = 0.0;
};

}  // namespace Vm::IC

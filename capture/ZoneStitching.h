#pragma once
// Zone stitching: some sensors are read out in rectangular zones whose gains
// differ slightly. The step measures the brightness step across every seam
// between zones, solves one least-squares system for a bilinear log-gain
// surface per zone and colour, and multiplies each zone's black-subtracted
// signal by its surface. ZoneAdjustment (declared with the other steps in
// StaticCalibration.h) runs it; the functions below are its stages.
#include <array>
#include <atomic>
#include <optional>
#include <vector>

#include "capture/CalibrationFrame.h"
#include "capture/RawImageRep.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CStaticCalibration;

// Process-wide switches, read once per run and written by nothing in the kit.
// ZoneAdjustMode: 0 the zone mode is the representation's zone count; 1 zone
// mode 1 whatever the count; 2 stop after reading the zone bounds; 3 measure
// no horizontal seams; 4 no vertical seams; 5 after correcting a zone whose
// row and column differ in parity, halve its pixels; 6 before correcting,
// replace every active pixel by the mean of its place in the 2 x 2 colour
// pattern; 7 as 6, then stop.
inline std::atomic<i32> ZoneAdjustMode{0};
// 1 or more: a trace per seam; 2 or more: the solved gains; 3 or more: the
// normal equations. All on standard output.
inline std::atomic<i32> ZoneAdjustTraceLevel{0};

inline constexpr char kZoneAdjustBannerFormat[] = "ZoneAdjust %d zones on %d threads \n";
// Printed when the representation's zone bounds do not fit the frame.
inline constexpr char kZoneBoundsText[] = "ZoneAdjust: zone bounds do not fit the frame, nothing corrected\n";
inline constexpr char kHorizontalSeamTraceFormat[] =
    "Edge %2i at (%i,%i): quality = [%.2f; %.2f; %.2f] -> %.2f, width = %.2f  (horizontal)";
inline constexpr char kVerticalSeamTraceFormat[] =
    "Edge %2i at (%i,%i): quality = [%.2f; %.2f; %.2f] -> %.2f, width = %.2f (vertical)";
inline constexpr char kHorizontalTieTraceFormat[] = "Edge %2i at (%i,%i): stitch color %i (q=%.2f) (horizontal)";
inline constexpr char kVerticalTieTraceFormat[] = "Edge %2i at (%i,%i): stitch color %i (q=%.2f) (vertical)";

// A seam's profiles run this many lines into each of its two zones, in
// bands of 8 lines.
inline constexpr u32 kSeamReach = 320;
inline constexpr u32 kProfileSamples = 80;
// Bounds per direction a representation may report (the zone grid is at most
// 7 x 7 zones, which keeps the dense equations of every task to a few MiB).
inline constexpr u32 kMaxZoneBounds = 8;

// Zone bounds relative to the first active pixel: zone (i, j) covers columns
// [columns[j], columns[j + 1]) and rows [rows[i], rows[i + 1]); zones are
// numbered row by row. Each zone owns four corners of a grid of
// GridWidth() x GridHeight() log-gains per colour.
struct ZoneGrid {
  u32 columnCount = 0;
  u32 rowCount = 0;
  std::array<u32, kMaxZoneBounds> columns{};
  std::array<u32, kMaxZoneBounds> rows{};

  u32 ZoneColumns() const { return columnCount - 1; }
  u32 ZoneRows() const { return rowCount - 1; }
  u32 Zones() const { return ZoneColumns() * ZoneRows(); }
  u32 GridWidth() const { return 2 * ZoneColumns(); }
  u32 GridHeight() const { return 2 * ZoneRows(); }
  // Corners per colour (K) and unknowns in all (N = 3 K).
  u32 Corners() const { return GridWidth() * GridHeight(); }
  u32 Unknowns() const { return 3 * Corners(); }
  // The largest zone width or height.
  u32 MaxZoneDim() const;
  // Colour-0 index of the top-left corner of zone (i, j); TR is +1, BL
  // +GridWidth(), BR +GridWidth() + 1.
  u32 TopLeft(u32 i, u32 j) const { return 2 * i * GridWidth() + 2 * j; }
  // At least one zone, bounds strictly increasing and inside an active area
  // of width x height, and every inner bound at least kSeamReach from both
  // ends so that its seam profiles stay in the frame.
  bool Fits(u64 width, u64 height) const;
};

// What the step takes from the sensor representation.
struct ZoneSensor {
  u32 black = 0;
  f32 stepTolerance = 0;  // 2^e x 0.015 + 0.035 with e the gain exponent
  bool monochrome = false;
};
ZoneSensor ZoneSensorOf(const CRawImageRep& rep);

// Dense normal equations A x = B of the N log-gains; A is column-major, and
// holds only its upper triangle until MirrorUpperTriangle.
struct ZoneEquations {
  u32 n = 0;
  std::vector<double> a;
  std::vector<double> b;
};

// Adds sum_k weights[k] x(indices[k]) = rhs: A(i_k, i_l) += w_k w_l for every
// pair with i_k <= i_l, B(i_k) += w_k rhs. An index may appear more than once.
void AddNormalEquation(double* A, double* B, u32 N, int count, const u32* indices, const double* weights, double rhs);
void MirrorUpperTriangle(double* A, u32 N);

// Two-sided exponential smoothing of n floats in place; scratch holds n.
void SmoothAlongEdge(float* data, float* scratch, int n);
// Fits level + slope + step to each of positions profiles of samples values
// (profile p at profiles + p x samples) and weighs the fit; quality (one per
// position) is lowered where the step exceeds stepTolerance x level.
void FitEdgeProfile(const float* profiles, int positions, int samples, float stepTolerance, float* levels,
                    float* slopes, float* steps, float* weights, float* quality);
// Spread of the weights over their n positions: 1 for a uniform spread, 0 for
// a single position or no weight; at most 1.
float ProfileWidth(const float* w, int n);

// The equations of the whole grid: level anchors, then one pool task per zone
// (planarity and the seams below and to the right of it) whose sums are
// added in zone order, so the result does not depend on the pool. Prints the
// banner. Empty when the memory cannot be had.
std::optional<ZoneEquations> BuildZoneEquations(CStaticCalibration& calibration, const CalibrationFrame& frame,
                                                const ZoneGrid& grid, const ZoneSensor& sensor, i32 mode,
                                                i32 traceLevel);
// Mirrors A, solves by QR and turns the log-gains into gains of at least 1.
// A failing factorisation throws its text.
std::vector<float> SolveZoneGains(ZoneEquations& equations);
// Multiplies the black-subtracted signal of zone (i, j) by the gain surface
// of its four corners.
void CorrectZone(const CalibrationFrame& frame, const ZoneGrid& grid, u32 i, u32 j, const std::vector<float>& gains,
                 u32 black);

}  // namespace Vm::IC

// Zone stitching (ZoneAdjustment): evens out the gain steps between the
// sensor's readout zones.
//
// Every seam between two zones is crossed by 80 bands of 8 lines; per colour
// and per 8 pixels along the seam, the band means form a profile across it,
// and a fit of level, slope and step to each profile gives the log-ratio of
// the two sides. The ratios, with planarity, continuity, flatness and colour
// ties, form one least-squares system for the log-gains at the zone corners.
// The step runs only for a representation that reports readout zones or when
// ZoneAdjustMode forces it; no sensor of the kit reports any.
#include "capture/ZoneStitching.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <new>

#include "capture/StaticCalibration.h"
#include "foundation/NumMatrix.h"
#include "foundation/NumericHelpers.h"

namespace Vm::IC {
namespace {

constexpr double kDiagonalLoad = 1e-6;
constexpr double kAnchorWeight = 0.1;
constexpr double kPlanarityWeight = 0.1;
constexpr float kSampleScale = 1.0f;
constexpr float kWeightCap = 5.0f;
constexpr float kQualityLimit = 5.0f;
constexpr float kContinuityFactor = 1.0f;
constexpr float kAlongSeamFactor = 2.0f;
constexpr float kMonochromeTie = 25.0f;
constexpr float kColourTie = 1.0f;

constexpr u32 kBandLines = 8;
constexpr u32 kPositionPixels = 8;  // pixels along the seam per profile position
constexpr u32 kRunLength = 4;       // of them, of one parity
constexpr int kUnweightedEnds = 5;  // positions at each end of a seam that carry no weight

// Profile fit: the first window, the growth test and the variance cap.
constexpr int kFirstWindowBefore = 3;
constexpr int kFirstWindowAfter = 2;
constexpr double kOutlierFactor = 0.05;
constexpr double kVarianceCap = 1e9;

// Gains above 1 + this saturate every pixel above the black level within one
// count anyway; the cap keeps the fixed-point products within 64 bits.
constexpr float kMaxGainExcess = 65535.0f;

constexpr char kEquationsHeader[] = "Equation system:\nA=[";
constexpr char kEquationsMiddle[] = "];\nB=[";
constexpr char kVectorEnd[] = "]';\n";
constexpr char kElementFormat[] = "% 10.7f%s";
constexpr char kGainsHeaderFormat[] = "Gains for color %i:\nGain=[";

u16 ClampSample(i64 v) { return static_cast<u16>(std::clamp<i64>(v, 0, 65535)); }

// Truncated and clamped; a value that is not a number gives 0.
u16 TruncateSample(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<u16>(v);
}

float GainExcess(float gain) {
  const float u = gain - 1.0f;
  if (!(u > 0.0f)) return 0.0f;
  return std::min(u, kMaxGainExcess);
}

u16* PixelAt(const CalibrationFrame& f, u64 x, u64 y) { return f.ActiveRow(y) + x; }

struct ZoneEdgeJob;

// Adds the tasks' sums in zone order, whichever task finishes first: a task
// marks itself finished and folds every finished zone that is next in line.
// Guarded by the calibration object's mutex.
struct ZoneFold {
  std::vector<ZoneEdgeJob>* jobs = nullptr;
  std::vector<u8> finished;
  u32 next = 0;
  ZoneEquations* equations = nullptr;
};

struct ZoneEdgeJob {
  u32 zone = 0;
  const ZoneGrid* grid = nullptr;
  u32 gridWidth = 0;            // Wc
  u32 unknowns = 0;             // N
  u32 corners = 0;              // K
  const u16* pixels = nullptr;  // first active pixel
  u64 pitch = 0;
  u32 black = 0;
  float stepTolerance = 0;
  bool monochrome = false;
  float colourTie = kColourTie;
  i32 mode = 0;
  i32 traceLevel = 0;
  CStaticCalibration* calibration = nullptr;
  ZoneFold* fold = nullptr;

  // Scratch, allocated before the task runs: three colour profiles, the
  // smoothing line, per colour and position level, slope, step and weight,
  // the shared quality per position, and the local equations.
  std::vector<float> profiles;
  std::vector<float> line;
  std::vector<float> fit;
  std::vector<float> quality;
  std::vector<double> localA;
  std::vector<double> localB;
  // Seam traces, printed when the zone is folded so they come in zone order.
  std::array<char, 1024> trace{};
  size_t traceLength = 0;

  void Trace(const char* format, ...) {
    if (traceLength + 1 >= trace.size()) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(trace.data() + traceLength, trace.size() - traceLength, format, args);
    va_end(args);
    if (n > 0) traceLength = std::min(traceLength + static_cast<size_t>(n), trace.size() - 1);
  }
};

// The corners a seam joins, colour-0 indices: on this zone's side and on the
// other zone's side, first at the seam's start (left or top end), second at
// its end.
struct SeamCorners {
  u32 thisFirst, thisSecond, otherFirst, otherSecond;
};

void AddEquation(ZoneEdgeJob& job, std::initializer_list<u32> indices, std::initializer_list<double> weights,
                 double rhs) {
  AddNormalEquation(job.localA.data(), job.localB.data(), job.unknowns, static_cast<int>(indices.size()),
                    indices.begin(), weights.begin(), rhs);
}

// Adds run sums of 4 consecutive smoothed values to the band's entry of each
// position.
void AddRuns(const float* line, u32 positions, u32 samples, u32 band, float* profile) {
  for (u32 p = 0; p < positions; ++p) {
    const float* run = line + kRunLength * p;
    profile[p * samples + band] += run[0] + run[1] + run[2] + run[3];
  }
}

// Red and blue entries hold 16 pixels of an 8 x 8 block, green ones 32.
void ScaleProfiles(float* profiles, u32 positions, u32 samples, float scale) {
  const u64 perColour = u64{positions} * samples;
  for (u32 k = 0; k < 3; ++k) {
    const float s = (k == 1 ? 1.0f / 32.0f : 1.0f / 16.0f) * scale;
    float* c = profiles + k * perColour;
    for (u64 i = 0; i < perColour; ++i) c[i] *= s;
  }
}

// A seam along row y + 320: bands of rows from row y down, positions along
// the columns from column x. Profiles: 3 colours x positions x samples.
void SampleHorizontalEdge(const u16* pixels, u64 pitch, float* profiles, float* line, u32 positions, u32 samples,
                          float scale, u32 x, u32 y, u32 black) {
  const u32 n = kRunLength * positions;
  float* scratch = line + n;
  const float bl = static_cast<float>(black);
  const u64 perColour = u64{positions} * samples;
  std::fill(profiles, profiles + 3 * perColour, 0.0f);
  for (u32 s = 0; s < samples; ++s) {
    for (u32 l = 0; l < kBandLines; ++l) {
      const u64 row = u64{y} + u64{s} * kBandLines + l;
      const u16* src = pixels + row * pitch;
      for (u32 q = 0; q < 2; ++q) {
        const u64 first = u64{x} + q;
        for (u32 t = 0; t < n; ++t) line[t] = static_cast<float>(src[first + 2 * u64{t}]) - bl;
        SmoothAlongEdge(line, scratch, static_cast<int>(n));
        const u32 colour = static_cast<u32>((first & 1) + (row & 1));
        AddRuns(line, positions, samples, s, profiles + colour * perColour);
      }
    }
  }
  ScaleProfiles(profiles, positions, samples, scale);
}

// A seam along column x + 320: bands of columns from column x, positions
// down the rows from row y.
void SampleVerticalEdge(const u16* pixels, u64 pitch, float* profiles, float* line, u32 positions, u32 samples,
                        float scale, u32 x, u32 y, u32 black) {
  const u32 n = kRunLength * positions;
  float* scratch = line + n;
  const float bl = static_cast<float>(black);
  const u64 perColour = u64{positions} * samples;
  std::fill(profiles, profiles + 3 * perColour, 0.0f);
  for (u32 s = 0; s < samples; ++s) {
    for (u32 l = 0; l < kBandLines; ++l) {
      const u64 column = u64{x} + u64{s} * kBandLines + l;
      for (u32 q = 0; q < 2; ++q) {
        const u64 first = u64{y} + q;
        const u16* src = pixels + first * pitch + column;
        for (u32 t = 0; t < n; ++t) line[t] = static_cast<float>(src[2 * u64{t} * pitch]) - bl;
        SmoothAlongEdge(line, scratch, static_cast<int>(n));
        const u32 colour = static_cast<u32>((column & 1) + (first & 1));
        AddRuns(line, positions, samples, s, profiles + colour * perColour);
      }
    }
  }
  ScaleProfiles(profiles, positions, samples, scale);
}

// Measures one seam and adds its equations to the job's local system.
void MeasureSeam(ZoneEdgeJob& job, bool horizontal, u32 zi, u32 zj, int number, const SeamCorners& c) {
  const ZoneGrid& g = *job.grid;
  const u32 x0 = g.columns[zj], x1 = g.columns[zj + 1];
  const u32 y0 = g.rows[zi], y1 = g.rows[zi + 1];
  const u32 edge = horizontal ? x1 - x0 : y1 - y0;
  const u32 positions = edge / kPositionPixels;
  const int P = static_cast<int>(positions);
  const u32 samples = kProfileSamples;
  if (horizontal) {
    SampleHorizontalEdge(job.pixels, job.pitch, job.profiles.data(), job.line.data(), positions, samples, kSampleScale,
                         x0, y1 - kSeamReach, job.black);
  } else {
    SampleVerticalEdge(job.pixels, job.pitch, job.profiles.data(), job.line.data(), positions, samples, kSampleScale,
                       x1 - kSeamReach, y0, job.black);
  }

  float* quality = job.quality.data();
  std::fill(quality, quality + P, 1.0f);
  float* levels[3];
  float* steps[3];
  float* weights[3];
  for (u32 k = 0; k < 3; ++k) {
    float* base = job.fit.data() + 4 * k * positions;
    levels[k] = base;
    float* slopes = base + positions;
    steps[k] = base + 2 * positions;
    weights[k] = base + 3 * positions;
    FitEdgeProfile(job.profiles.data() + u64{k} * positions * samples, P, static_cast<int>(samples), job.stepTolerance,
                   levels[k], slopes, steps[k], weights[k], quality);
  }
  for (u32 k = 0; k < 3; ++k)
    for (int p = 0; p < P; ++p) weights[k][p] *= quality[p];

  float h[3];
  float width = 0.0f;
  for (u32 k = 0; k < 3; ++k) {
    h[k] = VecNorm2f(weights[k], P);
    width += ProfileWidth(weights[k], P);
  }
  width /= 3.0f;
  const float T = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
  if (T > kWeightCap)
    for (u32 k = 0; k < 3; ++k) VecScalef(weights[k], P, kWeightCap / T);
  if (job.traceLevel >= 1) {
    job.Trace(horizontal ? kHorizontalSeamTraceFormat : kVerticalSeamTraceFormat, number, static_cast<int>(zi),
              static_cast<int>(zj), h[0], h[1], h[2], T, width);
  }

  const u32 K = job.corners;
  const float E = static_cast<float>(edge);
  for (u32 k = 0; k < 3; ++k) {
    const u32 o = k * K;
    for (int p = 0; p < P; ++p) {
      const float w = weights[k][p];
      if (!(w > 0.0f)) continue;
      const float f = static_cast<float>(kPositionPixels * p + kPositionPixels / 2) / E;
      const float L = levels[k][p];
      const float d = steps[k][p];
      const float rhs = w * (std::log(L + d) - std::log(L - d));
      AddEquation(job, {c.otherFirst + o, c.thisFirst + o, c.otherSecond + o, c.thisSecond + o},
                  {w * (1.0f - f), -(w * (1.0f - f)), w * f, -(w * f)}, rhs);
    }
  }
  if (T < kQualityLimit) {
    const double s = std::sqrt(kQualityLimit * kQualityLimit - T * T) * kContinuityFactor;
    for (u32 k = 0; k < 3; ++k) {
      const u32 o = k * K;
      AddEquation(job, {c.otherFirst + o, c.thisFirst + o}, {s, -s}, 0.0);
      AddEquation(job, {c.otherSecond + o, c.thisSecond + o}, {s, -s}, 0.0);
    }
  }
  if (width < 1.0f) {
    const double s = std::sqrt(1.0f - width * width) * kAlongSeamFactor;
    for (u32 k = 0; k < 3; ++k) {
      const u32 o = k * K;
      AddEquation(job, {c.otherFirst + o, c.otherSecond + o}, {s, -s}, 0.0);
      AddEquation(job, {c.thisFirst + o, c.thisSecond + o}, {s, -s}, 0.0);
    }
  }
  for (u32 k = 0; k < 3; ++k) {
    float q;
    if (job.monochrome) {
      q = job.colourTie;
    } else if (h[k] < kQualityLimit) {
      q = std::sqrt(kQualityLimit * kQualityLimit - h[k] * h[k]) * job.colourTie;
    } else {
      continue;
    }
    if (job.traceLevel >= 1) {
      job.Trace(horizontal ? kHorizontalTieTraceFormat : kVerticalTieTraceFormat, number, static_cast<int>(zi),
                static_cast<int>(zj), static_cast<int>(k), q);
    }
    for (u32 corner : {c.thisFirst, c.thisSecond, c.otherFirst, c.otherSecond}) {
      AddEquation(job, {corner, corner + K, corner + 2 * K, corner + k * K}, {q, q, q, -3.0f * q}, 0.0);
    }
  }
}

void FoldFinished(ZoneEdgeJob& job) {
  ZoneFold& fold = *job.fold;
  std::lock_guard<std::mutex> lock(job.calibration->Mutex());
  fold.finished[job.zone] = 1;
  ZoneEquations& eq = *fold.equations;
  while (fold.next < fold.finished.size() && fold.finished[fold.next]) {
    const ZoneEdgeJob& done = (*fold.jobs)[fold.next];
    for (size_t e = 0; e < eq.a.size(); ++e) eq.a[e] += done.localA[e];
    for (size_t e = 0; e < eq.b.size(); ++e) eq.b[e] += done.localB[e];
    if (done.traceLength) std::fwrite(done.trace.data(), 1, done.traceLength, stdout);
    ++fold.next;
  }
}

// The pool task of one zone.
void ZoneAdjustEdge(ZoneEdgeJob& job) {
  std::fill(job.localA.begin(), job.localA.end(), 0.0);
  std::fill(job.localB.begin(), job.localB.end(), 0.0);
  const ZoneGrid& g = *job.grid;
  const u32 nc = g.columnCount, nr = g.rowCount;
  const u32 zi = job.zone / g.ZoneColumns();
  const u32 zj = job.zone % g.ZoneColumns();
  const u32 Wc = job.gridWidth;
  const u32 K = job.corners;
  const u32 TL = g.TopLeft(zi, zj), TR = TL + 1, BL = TL + Wc, BR = TL + Wc + 1;

  for (u32 k = 0; k < 3; ++k) {
    const u32 o = k * K;
    AddEquation(job, {TL + o, TR + o, BL + o, BR + o},
                {kPlanarityWeight, -kPlanarityWeight, -kPlanarityWeight, kPlanarityWeight}, 0.0);
  }
  // Seams of zone row zi are numbered from (2 nc - 3) zi; the last zone row
  // has vertical seams only.
  const int rowStart = static_cast<int>((2 * nc - 3) * zi);
  const bool lastRow = zi + 2 >= nr;
  if (job.mode != 3 && !lastRow) {
    const u32 below = g.TopLeft(zi + 1, zj);
    MeasureSeam(job, true, zi, zj, rowStart + static_cast<int>(2 * zj), {BL, BR, below, below + 1});
  }
  if (job.mode != 4 && zj + 2 < nc) {
    const u32 right = g.TopLeft(zi, zj + 1);
    const int number = lastRow ? rowStart + static_cast<int>(zj) : rowStart + static_cast<int>(2 * zj) + 1;
    MeasureSeam(job, false, zi, zj, number, {TR, BR, right, right + Wc});
  }
  FoldFinished(job);
}

// Ties the level of the corners that meet at every crossing of inner bounds
// and at both ends of every inner bound: the surfaces are otherwise free up
// to a constant.
void AddLevelAnchors(ZoneEquations& eq, const ZoneGrid& g) {
  const u32 Wc = g.GridWidth(), Hc = g.GridHeight(), K = g.Corners();
  const auto at = [Wc](u32 row, u32 column) { return row * Wc + column; };
  const double w = kAnchorWeight;
  for (u32 k = 0; k < 3; ++k) {
    const u32 o = k * K;
    for (u32 i = 1; i + 1 < g.rowCount; ++i) {
      for (u32 j = 1; j + 1 < g.columnCount; ++j) {
        const u32 idx[] = {at(2 * i - 1, 2 * j - 1) + o, at(2 * i - 1, 2 * j) + o, at(2 * i, 2 * j - 1) + o,
                           at(2 * i, 2 * j) + o};
        const double ws[] = {w, w, w, w};
        AddNormalEquation(eq.a.data(), eq.b.data(), eq.n, 4, idx, ws, 0.0);
      }
    }
    const double ws[] = {w, w};
    for (u32 j = 1; j + 1 < g.columnCount; ++j) {
      const u32 top[] = {at(0, 2 * j - 1) + o, at(0, 2 * j) + o};
      const u32 bottom[] = {at(Hc - 1, 2 * j - 1) + o, at(Hc - 1, 2 * j) + o};
      AddNormalEquation(eq.a.data(), eq.b.data(), eq.n, 2, top, ws, 0.0);
      AddNormalEquation(eq.a.data(), eq.b.data(), eq.n, 2, bottom, ws, 0.0);
    }
    for (u32 i = 1; i + 1 < g.rowCount; ++i) {
      const u32 left[] = {at(2 * i - 1, 0) + o, at(2 * i, 0) + o};
      const u32 right[] = {at(2 * i - 1, Wc - 1) + o, at(2 * i, Wc - 1) + o};
      AddNormalEquation(eq.a.data(), eq.b.data(), eq.n, 2, left, ws, 0.0);
      AddNormalEquation(eq.a.data(), eq.b.data(), eq.n, 2, right, ws, 0.0);
    }
  }
}

void PrintRow(const double* v, size_t n, size_t stride) {
  for (size_t i = 0; i < n; ++i) std::printf(kElementFormat, v[i * stride], i + 1 < n ? ", " : "\n");
}

void PrintEquations(const ZoneEquations& eq) {
  std::fputs(kEquationsHeader, stdout);
  for (u32 r = 0; r < eq.n; ++r) PrintRow(eq.a.data() + r, eq.n, eq.n);
  std::fputs(kEquationsMiddle, stdout);
  PrintRow(eq.b.data(), eq.n, 1);
  std::fputs(kVectorEnd, stdout);
}

void PrintGains(const std::vector<float>& gains, u32 K) {
  for (u32 k = 0; k < 3; ++k) {
    std::printf(kGainsHeaderFormat, static_cast<int>(k));
    for (u32 i = 0; i < K; ++i)
      std::printf(kElementFormat, static_cast<double>(gains[k * K + i]), i + 1 < K ? ", " : "\n");
    std::fputs(kVectorEnd, stdout);
  }
  std::fflush(stdout);
}

// Diagnostic: every active pixel becomes the mean of its place in the 2 x 2
// colour pattern.
void ReplaceByPatternMeans(const CalibrationFrame& f) {
  u64 sum[4] = {};
  u64 count[4] = {};
  for (u64 y = 0; y < f.height; ++y) {
    const u16* row = f.ActiveRow(y);
    for (u64 x = 0; x < f.width; ++x) {
      const u32 place = static_cast<u32>((x & 1) + 2 * (y & 1));
      sum[place] += row[x];
      ++count[place];
    }
  }
  for (u64 y = 0; y < f.height; ++y) {
    u16* row = f.ActiveRow(y);
    for (u64 x = 0; x < f.width; ++x) {
      const u32 place = static_cast<u32>((x & 1) + 2 * (y & 1));
      row[x] = static_cast<u16>(sum[place] / count[place]);
    }
  }
}

// Diagnostic: halves the pixels of zone (i, j).
void HalveZone(const CalibrationFrame& f, const ZoneGrid& g, u32 i, u32 j) {
  for (u64 y = g.rows[i]; y < g.rows[i + 1]; ++y) {
    u16* row = f.ActiveRow(y);
    for (u64 x = g.columns[j]; x < g.columns[j + 1]; ++x) row[x] = static_cast<u16>((u32{row[x]} * 512) >> 10);
  }
}

}  // namespace

u32 ZoneGrid::MaxZoneDim() const {
  u32 m = 0;
  for (u32 j = 0; j + 1 < columnCount; ++j) m = std::max(m, columns[j + 1] - columns[j]);
  for (u32 i = 0; i + 1 < rowCount; ++i) m = std::max(m, rows[i + 1] - rows[i]);
  return m;
}

bool ZoneGrid::Fits(u64 width, u64 height) const {
  const auto fits = [](const u32* bounds, u32 count, u64 extent) {
    if (count < 2 || count > kMaxZoneBounds) return false;
    for (u32 i = 1; i < count; ++i)
      if (bounds[i] <= bounds[i - 1]) return false;
    if (bounds[count - 1] > extent) return false;
    for (u32 i = 1; i + 1 < count; ++i)
      if (u64{bounds[i]} < kSeamReach || u64{bounds[i]} + kSeamReach > extent) return false;
    return true;
  };
  return fits(columns.data(), columnCount, width) && fits(rows.data(), rowCount, height);
}

ZoneSensor ZoneSensorOf(const CRawImageRep& rep) {
  ZoneSensor s;
  rep.GetBlackLevel(s.black);
  // 2^e overflows to infinity long before e reaches 255: no step is then too steep.
  const int e = static_cast<int>(std::min<u32>(rep.GetGainExponent(), 255));
  s.stepTolerance = std::ldexp(1.0f, e) * 0.015f + 0.035f;
  s.monochrome = rep.IsMonochrome();
  return s;
}

void AddNormalEquation(double* A, double* B, u32 N, int count, const u32* indices, const double* weights, double rhs) {
  for (int k = 0; k < count; ++k) {
    B[indices[k]] += weights[k] * rhs;
    for (int l = 0; l < count; ++l)
      if (indices[k] <= indices[l]) A[indices[k] + static_cast<size_t>(indices[l]) * N] += weights[k] * weights[l];
  }
}

void MirrorUpperTriangle(double* A, u32 N) {
  for (size_t c = 0; c < N; ++c)
    for (size_t r = c + 1; r < N; ++r) A[r + c * N] = A[c + r * N];
}

void SmoothAlongEdge(float* data, float* scratch, int n) {
  if (n <= 0) return;
  float s = data[0];
  for (int i = 0; i < n; ++i) {
    s = 0.95f * s + 0.05f * data[i];
    scratch[i] = s;
  }
  s = data[n - 1];
  for (int i = n - 1; i >= 0; --i) {
    s = 0.95f * s + 0.05f * data[i];
    data[i] = (s + scratch[i] - 0.05f * data[i]) * 0.51282054f;  // 1 / 1.95
  }
}

namespace {

// Sums of the model y = a + b (s - c) + d sg over a window that is symmetric
// about the centre c, where the sums of (s - c) and of sg vanish.
struct ProfileSums {
  double n = 0, y = 0, yy = 0, xx = 0, gx = 0, gg = 0, yx = 0, yg = 0;
  void Add(double value, double x, double g) {
    n += 1;
    y += value;
    yy += value * value;
    xx += x * x;
    gx += g * x;
    gg += g * g;
    yx += value * x;
    yg += value * g;
  }
};

struct ProfileFit {
  double a = 0, b = 0, d = 0, rss = 0;
};

ProfileFit Fit(const ProfileSums& s) {
  ProfileFit f;
  f.a = s.y / s.n;
  const double D = s.gg * s.xx - s.gx * s.gx;
  f.b = (s.yx * s.gg - s.yg * s.gx) / D;
  f.d = (s.yg * s.xx - s.yx * s.gx) / D;
  const double rss = s.yy + s.n * f.a * f.a + f.b * f.b * s.xx + f.d * f.d * s.gg + 2 * f.b * f.d * s.gx -
                     2 * (f.a * s.y + f.b * s.yx + f.d * s.yg);
  // A sum of squares: the expanded form can only dip below 0 by rounding.
  f.rss = std::max(rss, 0.0);
  return f;
}

}  // namespace

void FitEdgeProfile(const float* profiles, int positions, int samples, float stepTolerance, float* levels,
                    float* slopes, float* steps, float* weights, float* quality) {
  if (positions <= 0) return;
  const int half = samples / 2;
  const double centre = (samples - 1) / 2.0;
  const auto side = [half](int s) { return s < half ? 1.0 : -1.0; };
  for (int p = 0; p < positions; ++p) {
    const float* y = profiles + static_cast<size_t>(p) * samples;
    int lo = half - kFirstWindowBefore;
    int hi = half + kFirstWindowAfter;
    ProfileSums sums;
    for (int s = lo; s <= hi; ++s) sums.Add(y[s], s - centre, side(s));
    ProfileFit fit = Fit(sums);
    double v = fit.rss / (sums.n - 3);
    double V = std::min(v, kVarianceCap);
    const auto outlier = [&](int s) {
      const double predicted = fit.a + fit.b * (s - centre) + fit.d * side(s);
      const float diff = static_cast<float>(predicted - y[s]);
      return kOutlierFactor * (diff * diff) > V;
    };
    while (lo > 0 && hi + 1 < samples) {
      if (outlier(lo - 1) || outlier(hi + 1)) break;
      --lo;
      ++hi;
      sums.Add(y[lo], lo - centre, side(lo));
      sums.Add(y[hi], hi - centre, side(hi));
      fit = Fit(sums);
      v = fit.rss / (sums.n - 3);
      V = std::min(V, v);
    }

    double a = fit.a;
    double k = 1.0;
    if (a > 32767) k = (65535 - a) / 32768;
    if (a < 64) {
      a = std::max(1.0, a);
      k = k * a / 64;
    }
    const double df = sums.n - 3;
    const double R = 10 * v + df * a;
    double w = k * df * a / R;
    const double d = fit.d;
    if (std::fabs(d) > stepTolerance * a) {
      quality[p] = std::min(quality[p], static_cast<float>(1 - k * df * a / R));
      w = k * df * a * stepTolerance * a / (R * std::fabs(d));
    }
    levels[p] = static_cast<float>(std::max(std::fabs(d) + 1, a));
    slopes[p] = static_cast<float>(fit.b);
    steps[p] = static_cast<float>(d);
    weights[p] = static_cast<float>(w);
  }

  // Dark positions weigh less; the ends of the seam not at all.
  float M = 128.0f;
  for (int p = 0; p < positions; ++p) M = std::max(M, levels[p]);
  const float dark = M / 8;
  for (int p = 0; p < positions; ++p) {
    if (levels[p] < dark) {
      const float r = levels[p] / dark;
      weights[p] *= r * r;
    }
  }
  for (int p = 0; p < std::min(kUnweightedEnds, positions); ++p) weights[p] = 0.0f;
  for (int p = std::max(0, positions - kUnweightedEnds); p < positions; ++p) weights[p] = 0.0f;
}

float ProfileWidth(const float* w, int n) {
  double S = 0, moment = 0;
  for (int i = 0; i < n; ++i) {
    S += w[i];
    moment += static_cast<double>(i) * w[i];
  }
  if (S == 0) return 0.0f;
  const double m = moment / S;
  double spread = 0;
  for (int i = 0; i < n; ++i) spread += (i - m) * (i - m) * w[i];
  // 0.28867513 n is the deviation of a uniform spread over n positions.
  const double width = std::sqrt(spread / S) / (0.28867513 * n);
  return static_cast<float>(std::min(width, 1.0));
}

std::optional<ZoneEquations> BuildZoneEquations(CStaticCalibration& calibration, const CalibrationFrame& frame,
                                                const ZoneGrid& grid, const ZoneSensor& sensor, i32 mode,
                                                i32 traceLevel) {
  const u32 N = grid.Unknowns();
  const u32 Z = grid.Zones();
  const u32 maxPositions = grid.MaxZoneDim() / kPositionPixels;
  ZoneEquations eq;
  std::vector<ZoneEdgeJob> jobs;
  ZoneFold fold;
  try {
    eq.n = N;
    eq.a.assign(static_cast<size_t>(N) * N, 0.0);
    eq.b.assign(N, 0.0);
    for (u32 i = 0; i < N; ++i) eq.a[i + static_cast<size_t>(i) * N] += kDiagonalLoad;
    AddLevelAnchors(eq, grid);

    jobs.resize(Z);
    for (u32 z = 0; z < Z; ++z) {
      ZoneEdgeJob& job = jobs[z];
      job.zone = z;
      job.grid = &grid;
      job.gridWidth = grid.GridWidth();
      job.unknowns = N;
      job.corners = grid.Corners();
      job.pixels = frame.ActiveRow(0);
      job.pitch = frame.pitch;
      job.black = sensor.black;
      job.stepTolerance = sensor.stepTolerance;
      job.monochrome = sensor.monochrome;
      job.colourTie = sensor.monochrome ? kMonochromeTie : kColourTie;
      job.mode = mode;
      job.traceLevel = traceLevel;
      job.calibration = &calibration;
      job.fold = &fold;
      job.profiles.resize(3 * static_cast<size_t>(maxPositions) * kProfileSamples);
      job.line.resize(2 * static_cast<size_t>(kRunLength) * maxPositions);
      job.fit.resize(12 * static_cast<size_t>(maxPositions));
      job.quality.resize(maxPositions);
      job.localA.resize(static_cast<size_t>(N) * N);
      job.localB.resize(N);
    }
    fold.jobs = &jobs;
    fold.finished.assign(Z, 0);
    fold.equations = &eq;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }

  ThreadPool* pool = calibration.Pool();
  std::printf(kZoneAdjustBannerFormat, static_cast<int>(Z), static_cast<int>(pool ? pool->GetThreadCount() : 1));
  if (pool) {
    for (ZoneEdgeJob& job : jobs) pool->AddTask([&job] { ZoneAdjustEdge(job); });
    pool->Run();
  } else {
    for (ZoneEdgeJob& job : jobs) ZoneAdjustEdge(job);
  }
  return eq;
}

std::vector<float> SolveZoneGains(ZoneEquations& eq) {
  MirrorUpperTriangle(eq.a.data(), eq.n);
  std::vector<double> x(eq.n, 0.0);
  {
    CNumMatrix m(eq.n, eq.n, eq.a.data(), CNumMatrix::kColumnMajor);
    m.FactorQR();
    m.solve(x.data(), eq.b.data());
  }
  double lowest = 0.0;
  for (double v : x) lowest = std::min(lowest, v);
  std::vector<float> gains(eq.n);
  for (u32 i = 0; i < eq.n; ++i) gains[i] = static_cast<float>(std::exp(x[i] - lowest));
  return gains;
}

void CorrectZone(const CalibrationFrame& f, const ZoneGrid& g, u32 i, u32 j, const std::vector<float>& gains,
                 u32 black) {
  const u64 x0 = g.columns[j], x1 = g.columns[j + 1];
  const u64 y0 = g.rows[i], y1 = g.rows[i + 1];
  const u32 K = g.Corners();
  const u32 TL = g.TopLeft(i, j);
  const u32 cornerOffset[4] = {0, 1, g.GridWidth(), g.GridWidth() + 1};  // TL, TR, BL, BR
  float u[3][4];
  for (u32 k = 0; k < 3; ++k)
    for (u32 c = 0; c < 4; ++c) u[k][c] = GainExcess(gains[k * K + TL + cornerOffset[c]]);
  enum { kTL, kTR, kBL, kBR };
  const float bl = static_cast<float>(black);
  const float width = static_cast<float>(x1 - x0);
  const float height = static_cast<float>(y1 - y0);
  const auto scaled = [bl](u16 p, float excess) {
    const float v = static_cast<float>(p);
    return TruncateSample(v + excess * (v - bl));
  };

  // Odd first or last rows, then odd first or last columns, are walked pixel
  // by pixel; the even-aligned rest goes in 2 x 2 cells.
  const u64 ya = y0 + (y0 & 1), yb = y1 - (y1 & 1);
  const u64 xa = x0 + (x0 & 1), xb = x1 - (x1 & 1);
  const auto singleRow = [&](u64 y) {
    const float wt = static_cast<float>(y1 - y) / height;
    const float wb = static_cast<float>(y - y0) / height;
    float run[2], inc[2];
    for (u32 q = 0; q < 2; ++q) {
      const u32 k = q + static_cast<u32>(y & 1);
      const float l = u[k][kTL] * wt + u[k][kBL] * wb;
      const float r = u[k][kTR] * wt + u[k][kBR] * wb;
      run[q] = l;
      inc[q] = 2.0f * (r - l) / width;
    }
    u16* row = f.ActiveRow(y);
    for (u64 x = x0; x < x1; ++x) {
      const u32 q = static_cast<u32>(x & 1);
      row[x] = scaled(row[x], run[q]);
      run[q] += inc[q];
    }
  };
  const auto singleColumn = [&](u64 x) {
    const float wl = static_cast<float>(x1 - x) / width;
    const float wr = static_cast<float>(x - x0) / width;
    float run[2], inc[2];
    for (u32 q = 0; q < 2; ++q) {
      const u32 k = static_cast<u32>(x & 1) + q;
      const float top = u[k][kTL] * wl + u[k][kTR] * wr;
      const float bottom = u[k][kBL] * wl + u[k][kBR] * wr;
      run[q] = top;
      inc[q] = 2.0f * (bottom - top) / height;
    }
    for (u64 y = ya; y < yb; ++y) {
      const u32 q = static_cast<u32>(y & 1);
      u16* p = PixelAt(f, x, y);
      *p = scaled(*p, run[q]);
      run[q] += inc[q];
    }
  };
  if (y0 & 1) singleRow(y0);
  if (y1 & 1) singleRow(y1 - 1);
  if (x0 & 1) singleColumn(x0);
  if (x1 & 1) singleColumn(x1 - 1);

  // Cells: gain excess per colour in 2.30 fixed point, stepped per cell. The
  // products are taken in 64 bits: an excess of 2 or more does not fit 2.30
  // in 32 bits.
  const i64 blackLevel = black;
  const auto apply = [blackLevel](u16& p, i64 acc) { p = ClampSample(p + (((acc >> 16) * (p - blackLevel)) >> 14)); };
  for (u64 y = ya; y < yb; y += 2) {
    const float t = (static_cast<float>(y - y0) + 0.5f) / height;
    i64 acc[3], step[3];
    for (u32 k = 0; k < 3; ++k) {
      const float l = u[k][kTL] * (1.0f - t) + u[k][kBL] * t;
      const float r = u[k][kTR] * (1.0f - t) + u[k][kBR] * t;
      step[k] = static_cast<i64>(std::trunc(static_cast<double>((r - l) / width) * 2147483648.0));
      acc[k] = static_cast<i64>(std::trunc(static_cast<double>(step[k]) * static_cast<double>(xa - x0) +
                                           static_cast<double>(l) * 1073741824.0));
    }
    u16* even = f.ActiveRow(y);
    u16* odd = f.ActiveRow(y + 1);
    for (u64 x = xa; x < xb; x += 2) {
      apply(even[x], acc[0]);
      apply(even[x + 1], acc[1]);
      apply(odd[x], acc[1]);
      apply(odd[x + 1], acc[2]);
      for (u32 k = 0; k < 3; ++k) acc[k] += step[k];
    }
  }
}

StepOutcome ZoneAdjustment(CStaticCalibration& calibration, CRawImageRep* rep, POBitmapImageRep* frame) {
  if (!rep) return StepOutcome::kSkipped;
  const i32 mode = ZoneAdjustMode.load();
  const i32 traceLevel = ZoneAdjustTraceLevel.load();
  int zoneMode = rep->GetZoneCount();
  if (mode == 1) {
    zoneMode = 1;
  } else if (zoneMode < 1) {
    return StepOutcome::kSkipped;
  }

  ZoneGrid grid;
  if (!rep->GetSegments(static_cast<u32>(zoneMode), grid.columnCount, grid.columns.data(), grid.rowCount,
                        grid.rows.data()) ||
      mode == 2) {
    return StepOutcome::kSkipped;
  }
  const std::optional<CalibrationFrame> view = frame ? CalibrationFrame::From(*frame) : std::nullopt;
  if (!view) return StepOutcome::kSkipped;
  const CalibrationFrame& f = *view;
  if (!grid.Fits(f.width, f.height)) {
    std::fputs(kZoneBoundsText, stdout);
    return StepOutcome::kSkipped;
  }
  const ZoneSensor sensor = ZoneSensorOf(*rep);

  std::vector<float> gains;
  {
    std::optional<ZoneEquations> eq = BuildZoneEquations(calibration, f, grid, sensor, mode, traceLevel);
    if (!eq) return StepOutcome::kUnavailable;
    gains = SolveZoneGains(*eq);
    if (traceLevel >= 3) PrintEquations(*eq);
  }
  if (traceLevel >= 2) PrintGains(gains, grid.Corners());

  if (mode == 6 || mode == 7) {
    ReplaceByPatternMeans(f);
    if (mode == 7) return StepOutcome::kApplied;
  }
  for (u32 i = 0; i < grid.ZoneRows(); ++i) {
    for (u32 j = 0; j < grid.ZoneColumns(); ++j) {
      CorrectZone(f, grid, i, j, gains, sensor.black);
      if (mode == 5 && ((i ^ j) & 1)) HalveZone(f, grid, i, j);
    }
  }
  return StepOutcome::kApplied;
}

}  // namespace Vm::IC

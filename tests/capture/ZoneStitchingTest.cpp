/*
 * Synthetic frames with known gains per zone go through ZoneAdjustment, and the tests check which
 * frames it touches, how far it levels the seams, and that the outcome does not depend on the
 * thread count. A ZonedScene supplies both the samples and the zone bounds; ZonedRep hands the
 * same bounds to the code under test, so the two describe one layout. The mode and trace level are
 * process-wide, so a Switches object has to be alive around each call that depends on them. The
 * later tests drive the building blocks directly: the edge fit, the profile width, the normal
 * equations and the correction of a single zone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "capture/CalibrationFrame.h"
#include "capture/StaticCalibration.h"
#include "capture/ZoneStitching.h"
#include "support/BayerFrame.h"
#include "support/CalibrationInputs.h"
#include "support/TagMapBuilder.h"

namespace Vm::IC {
namespace {

using lumetra::test::BayerFrame;
using lumetra::test::CaptureGeometry;
using lumetra::test::CaptureTags;

constexpr u32 kBlack = 128;
constexpr u32 kGainExponentTag = 523;
const float kLevels[3] = {1000, 2000, 1500};  // red, green, blue above black

// A representation that reports the zone bounds it is given for zone mode 1.
class ZonedRep final : public CRawImageRep {
 public:
  // The lists hold bounds, not sizes, so n zones need n + 1 entries: {0, 400, 800} describes two
  // zones of 400.
  ZonedRep(const CaptureGeometry& g, std::vector<u32> columns, std::vector<u32> rows, bool monochrome = false)
      : CRawImageRep(Tags(g)), columns_(std::move(columns)), rows_(std::move(rows)), monochrome_(monochrome) {}

  bool IsMonochrome() const override { return monochrome_; }
  // For modes other than 1 the outputs stay untouched. The counts are those of the full lists even
  // when fewer entries are copied, so a caller has to check the count before it reads the arrays.
  bool GetSegments(u32 mode, u32& columnCount, u32 columns[], u32& rowCount, u32 rows[]) const override {
    if (mode != 1) return false;
    columnCount = static_cast<u32>(columns_.size());
    rowCount = static_cast<u32>(rows_.size());
    // The caller's arrays hold kMaxZoneBounds entries; a longer list is
    // reported by its count only.
    std::copy_n(columns_.begin(), std::min<size_t>(columns_.size(), kMaxZoneBounds), columns);
    std::copy_n(rows_.begin(), std::min<size_t>(rows_.size(), kMaxZoneBounds), rows);
    return true;
  }
  f32 GetGain() const override { return 1.0f; }
  u32 GetSensorProfileKey() const override { return 0; }

 private:
  // Static because it runs while the base class is being constructed, before columns_, rows_ and
  // monochrome_ exist.
  static TagMap Tags(const CaptureGeometry& g) {
    lumetra::test::TagMapBuilder b = CaptureTags(g, &kBlack);
    b.value(kGainExponentTag, 0);
    return b.map();
  }
  std::vector<u32> columns_;
  std::vector<u32> rows_;
  bool monochrome_;
};

// Sets the process-wide switches for one scope.
class Switches {
 public:
  Switches(i32 mode, i32 trace = 0) {
    ZoneAdjustMode = mode;
    ZoneAdjustTraceLevel = trace;
  }
  // Puts both switches back to 0, not to the values found at construction, so these scopes must
  // not be nested. As a destructor it also runs when an ASSERT leaves the test early, which keeps
  // a mode from leaking into the next test.
  ~Switches() {
    ZoneAdjustMode = 0;
    ZoneAdjustTraceLevel = 0;
  }
};

// The flush comes before the capture ends so that text still in the stdio buffer lands in the
// returned string. GoogleTest allows one stdout capture at a time, so run must not start another.
std::string RunCapturingOutput(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Deterministic noise in [-amplitude, amplitude].
int Noise(u64 x, u64 y, int amplitude) {
  if (amplitude == 0) return 0;
  u32 h = static_cast<u32>(x * 73856093u ^ y * 19349663u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  // With amplitude 4 the remainder is taken modulo 9, giving 0 to 8, and the subtraction shifts it
  // to -4 to 4.
  return static_cast<int>(h % static_cast<u32>(2 * amplitude + 1)) - amplitude;
}

// Zones are half-open, so a bound belongs to the zone it starts: with {0, 400, 800}, 399 is in
// zone 0 and 400 in zone 1. The loop stops at the last zone, so a value at or past the final bound
// stays there.
u32 ZoneOf(const std::vector<u32>& bounds, u64 v) {
  u32 z = 0;
  while (z + 2 < bounds.size() && v >= bounds[z + 1]) ++z;
  return z;
}

// A frame whose active area is a flat level per colour, times a gain per
// zone, plus noise; outside the active area random samples.
struct ZonedScene {
  CaptureGeometry geometry;
  std::vector<u32> columns;
  std::vector<u32> rows;
  std::vector<float> zoneGains;  // row by row
  int noise = 0;

  // The random fill comes first and the active area is then overwritten, which leaves random
  // samples around it that reveal stray writes. Noise depends on position alone; tests that call
  // this more than once rely on getting identical frames.
  std::unique_ptr<BayerFrame> Frame() const {
    const CaptureGeometry& g = geometry;
    auto f = std::make_unique<BayerFrame>(g.fullWidth, g.fullHeight, g.left, g.top, g.activeWidth, g.activeHeight);
    f->FillRandom(11);
    for (u64 y = 0; y < g.activeHeight; ++y)
      for (u64 x = 0; x < g.activeWidth; ++x) {
        // There is one zone fewer than there are bounds in each direction. In the nine-zone scene
        // x = 900, y = 500 lies in zone column 2 and zone row 1, so the index is 1 * 3 + 2 = 5 and
        // the gain 0.98.
        const u32 zone = ZoneOf(rows, y) * static_cast<u32>(columns.size() - 1) + ZoneOf(columns, x);
        // The sum of the parities is 0 for red, 1 for both green positions and 2 for blue. The
        // gain scales the signal without the black level: green at gain 1.05 becomes 128 + 2000 *
        // 1.05 = 2228 before noise.
        const float v = kBlack + kLevels[(x & 1) + (y & 1)] * zoneGains[zone] + Noise(x, y, noise);
        f->active(x, y) = static_cast<u16>(std::lround(v));
      }
    return f;
  }
};

// 800 x 800 active at an odd origin, 2 x 2 zones of 400.
CaptureGeometry SquareGeometry(u32 side) { return {side + 10, side + 6, 5, 3, side, side}; }

// Gains are given as top left, top right, bottom left, bottom right.
ZonedScene FourZones(std::vector<float> gains, int noise = 0) {
  return {SquareGeometry(800), {0, 400, 800}, {0, 400, 800}, std::move(gains), noise};
}

ZonedScene NineZones(int noise) {
  return {SquareGeometry(1200),
          {0, 400, 800, 1200},
          {0, 400, 800, 1200},
          {1.0f, 1.02f, 0.99f, 1.03f, 1.01f, 0.98f, 1.0f, 1.04f, 1.02f},
          noise};
}

// Mean black-subtracted level of colour k over [x0, x1) x [y0, y1).
double MeanLevel(BayerFrame& f, u32 k, u64 x0, u64 x1, u64 y0, u64 y1) {
  double sum = 0;
  u64 n = 0;
  for (u64 y = y0; y < y1; ++y)
    for (u64 x = x0; x < x1; ++x)
      if ((x & 1) + (y & 1) == k) {
        // Subtracting in double keeps a sample below black negative; with the unsigned kBlack the
        // difference would wrap to a huge value.
        sum += f.active(x, y) - double{kBlack};
        ++n;
      }
  // The rectangle must contain at least one sample of the colour, or this divides zero by zero.
  // The strips used below are 48 wide, which covers both parities equally.
  return sum / n;
}

// The largest level ratio across any seam, over strips of 48 lines on each
// side, for any colour: 0 for a frame without steps.
double WorstSeamStep(BayerFrame& f, const ZonedScene& s) {
  constexpr u64 kStrip = 48, kMargin = 64;
  double worst = 0;
  for (u32 k = 0; k < 3; ++k) {
    // Seams between zone columns, taken separately in each zone row because the gain ratio differs
    // from row to row. Gains of 1.0 and 1.03 side by side give a ratio of 1.03 and so a step of
    // 0.03.
    for (size_t i = 0; i + 1 < s.rows.size(); ++i)
      for (size_t j = 1; j + 1 < s.columns.size(); ++j) {
        const u64 c = s.columns[j], y0 = s.rows[i] + kMargin, y1 = s.rows[i + 1] - kMargin;
        const double r = MeanLevel(f, k, c, c + kStrip, y0, y1) / MeanLevel(f, k, c - kStrip, c, y0, y1);
        worst = std::max(worst, std::fabs(r - 1));
      }
    // The same for seams between zone rows: the strip below the seam over the strip above it.
    for (size_t i = 1; i + 1 < s.rows.size(); ++i)
      for (size_t j = 0; j + 1 < s.columns.size(); ++j) {
        const u64 r0 = s.rows[i], x0 = s.columns[j] + kMargin, x1 = s.columns[j + 1] - kMargin;
        const double r = MeanLevel(f, k, x0, x1, r0, r0 + kStrip) / MeanLevel(f, k, x0, x1, r0 - kStrip, r0);
        worst = std::max(worst, std::fabs(r - 1));
      }
  }
  return worst;
}

// before must be a copy of the same frame's samples, since both vectors are indexed with this
// frame's pitch. The guards are checked first because they are not part of that comparison.
testing::AssertionResult OnlyActiveChanged(const BayerFrame& f, const std::vector<u16>& before) {
  if (!f.GuardsIntact()) return testing::AssertionFailure() << "guard samples overwritten";
  const std::vector<u16> after = f.Samples();
  for (u64 i = 0; i < after.size(); ++i)
    if (!f.InActiveArea(i % f.pitch(), i / f.pitch()) && after[i] != before[i])
      return testing::AssertionFailure() << "column " << i % f.pitch() << ", row " << i / f.pitch() << " changed";
  return testing::AssertionSuccess();
}

// Copies without checking lengths, so the scene's bounds must fit the grid's arrays.
ZoneGrid GridOf(const ZonedScene& s) {
  ZoneGrid g;
  g.columnCount = static_cast<u32>(s.columns.size());
  g.rowCount = static_cast<u32>(s.rows.size());
  std::copy(s.columns.begin(), s.columns.end(), g.columns.begin());
  std::copy(s.rows.begin(), s.rows.end(), g.rows.begin());
  return g;
}

TEST(ZoneAdjustment, GateLeavesTheFrameAlone) {
  const CaptureGeometry g = SquareGeometry(800);
  struct Case {
    std::string name;
    u32 sensorType;  // 0: the test representation with four zones
    int zoneCount;
    i32 mode;
  };
  std::vector<Case> cases = {
      {"four-zone sensor, normal mode", 27, 0, 0},
      {"mode 1 on a sensor without zone bounds", 25, 0, 1},
      {"mode 2 stops after the bounds", 0, 1, 2},
      {"mode 2 forces nothing", 0, 0, 2},
  };
  // Without a zone count only mode 1 opens the gate; the four-zone sensor's
  // bounds would not even fit this frame.
  for (i32 mode = 3; mode <= 7; ++mode)
    cases.push_back({"four-zone sensor, mode " + std::to_string(mode), 27, 0, mode});
  // Each case starts from the opposite outcome, kApplied, so that kSkipped can only come from the
  // call itself. The frame has real steps between its zones, so an adjustment that ran by mistake
  // would alter samples.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CRawImageRep> rep;
    if (c.sensorType == 0) {
      rep = std::make_shared<ZonedRep>(g, std::vector<u32>{0, 400, 800}, std::vector<u32>{0, 400, 800});
    } else {
      lumetra::test::TagMapBuilder tags = CaptureTags(g, &kBlack);
      tags.value(259, c.sensorType);
      rep = CreateRawImageRep(tags.map());
    }
    ASSERT_TRUE(rep);
    rep->SetZoneCount(c.zoneCount);
    ThreadPool pool("ZoneGateTest", 2);
    // The calibration receives raw pointers to the pool and the representation, so it is declared
    // after both and destroyed before them.
    CStaticCalibration calibration(&pool, rep.get());
    auto frame = FourZones({1.0f, 1.05f, 0.95f, 1.0f}, 4).Frame();
    const std::vector<u16> before = frame->Samples();
    const Switches on(c.mode);
    StepOutcome outcome = StepOutcome::kApplied;
    EXPECT_EQ(RunCapturingOutput([&] { outcome = ZoneAdjustment(calibration, rep.get(), &frame->rep()); }), "");
    EXPECT_EQ(outcome, StepOutcome::kSkipped);
    EXPECT_EQ(frame->Samples(), before);
  }
}

TEST(ZoneAdjustment, ZoneBoundsMustFitTheFrame) {
  const CaptureGeometry g = SquareGeometry(800);
  struct Case {
    std::string name;
    std::vector<u32> columns, rows;
  };
  const std::vector<u32> ok = {0, 400, 800};
  // Each case breaks one rule and leaves the other direction valid. A seam at row 319 has 319 rows
  // above it, and one at column 481 has 800 - 481 = 319 columns to its right: too few for a
  // profile, while the seams at 400 used elsewhere fit. The bound 4294967295 is the largest 32-bit
  // value, so a check that adds to it in 32 bits would wrap and let it through.
  const std::vector<Case> cases = {
      {"columns past the active width", {0, 400, 801}, ok},
      {"rows past the active height", ok, {0, 400, 4294967295u}},
      {"bounds not increasing", {0, 400, 400, 800}, ok},
      {"seam profiles reaching past the top", ok, {0, 319, 800}},
      {"seam profiles reaching past the right end", {0, 481, 800}, ok},
      {"a single bound", {0}, ok},
      {"more bounds than the grid holds", {0, 1, 2, 3, 4, 5, 6, 7, 800}, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZonedRep rep(g, c.columns, c.rows);
    CStaticCalibration calibration(nullptr, &rep);
    auto frame = FourZones({1.0f, 1.05f, 0.95f, 1.0f}, 4).Frame();
    const std::vector<u16> before = frame->Samples();
    const Switches on(1);
    StepOutcome outcome = StepOutcome::kApplied;
    EXPECT_EQ(RunCapturingOutput([&] { outcome = ZoneAdjustment(calibration, &rep, &frame->rep()); }), kZoneBoundsText);
    EXPECT_EQ(outcome, StepOutcome::kSkipped);
    EXPECT_EQ(frame->Samples(), before);
  }
}

TEST(ZoneAdjustment, EvensOutTheSeams) {
  struct Case {
    std::string name;
    ZonedScene scene;
    bool monochrome;
  };
  const std::vector<Case> cases = {
      {"no seams", FourZones({1, 1, 1, 1}), false},
      {"zones a few percent apart", FourZones({1.0f, 1.03f, 0.98f, 1.02f}, 6), false},
      {"monochrome sensor", FourZones({1.0f, 0.97f, 1.02f, 1.01f}, 6), true},
      {"nine zones", NineZones(6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZonedRep rep(c.scene.geometry, c.scene.columns, c.scene.rows, c.monochrome);
    ThreadPool pool("ZoneTest", 3);
    CStaticCalibration calibration(&pool, &rep);
    auto frame = c.scene.Frame();
    const std::vector<u16> before = frame->Samples();
    // Measured ahead of the call because ZoneAdjustment changes the samples in place.
    const double stepBefore = WorstSeamStep(*frame, c.scene);
    const Switches on(1);
    StepOutcome outcome = StepOutcome::kSkipped;
    const std::string out = RunCapturingOutput([&] { outcome = ZoneAdjustment(calibration, &rep, &frame->rep()); });
    EXPECT_EQ(outcome, StepOutcome::kApplied);
    char banner[64];
    // The whole output has to equal this one line; the zone count comes from the number of gains,
    // 4 or 9 here.
    std::snprintf(banner, sizeof banner, kZoneAdjustBannerFormat, static_cast<int>(c.scene.zoneGains.size()), 3);
    EXPECT_EQ(out, banner);
    EXPECT_TRUE(OnlyActiveChanged(*frame, before));
    EXPECT_LT(WorstSeamStep(*frame, c.scene), 0.003) << "before: " << stepBefore;
    // Equal gains without noise give strips with identical means, so the step is exactly 0. Such a
    // frame must come back bit for bit, not merely within the tolerance above.
    if (stepBefore == 0) {
      EXPECT_EQ(frame->Samples(), before);
    }

    // Gains are at least 1: signal above the black level only grows.
    const auto& geo = c.scene.geometry;
    u64 wrongWay = 0;
    for (u64 y = 0; y < geo.activeHeight; ++y)
      for (u64 x = 0; x < geo.activeWidth; ++x) {
        // before is indexed in full-frame coordinates, hence the active origin is added, while
        // active() already counts from that origin. A gain of 1 or more stretches the distance to
        // black, so a sample at or below 128 may stay or fall but not rise.
        const i64 was = before[(geo.top + y) * frame->pitch() + geo.left + x];
        const i64 now = frame->active(x, y);
        if ((was > kBlack && now < was) || (was <= kBlack && now > was)) ++wrongWay;
      }
    EXPECT_EQ(wrongWay, 0u);
  }
}

TEST(ZoneAdjustment, SameResultOnEveryPoolSize) {
  const ZonedScene scene = NineZones(20);
  ZonedRep rep(scene.geometry, scene.columns, scene.rows);
  const ZoneGrid grid = GridOf(scene);
  const ZoneSensor sensor = ZoneSensorOf(rep);
  std::optional<ZoneEquations> first;
  std::vector<u16> firstFrame;
  // 16 threads twice: tasks finish in a different order from run to run.
  for (u32 threads : {1u, 3u, 16u, 16u}) {
    SCOPED_TRACE(threads);
    ThreadPool pool("ZonePoolTest", threads);
    CStaticCalibration calibration(&pool, &rep);
    auto frame = scene.Frame();
    const CalibrationFrame view = *CalibrationFrame::From(frame->rep());
    std::optional<ZoneEquations> eq;
    const Switches on(1);
    RunCapturingOutput([&] {
      // The equations are built before the adjustment, which rewrites the samples that the view
      // refers to.
      eq = BuildZoneEquations(calibration, view, grid, sensor, 0, 0);
      EXPECT_EQ(ZoneAdjustment(calibration, &rep, &frame->rep()), StepOutcome::kApplied);
    });
    ASSERT_TRUE(eq);
    // The single-thread pass comes first and becomes the reference for the others.
    if (!first) {
      first = std::move(eq);
      firstFrame = frame->Samples();
      continue;
    }
    // Bytes are compared instead of using a tolerance. Floating-point sums depend on the order of
    // addition, so adding up task results as they finish would show here as differing last bits.
    EXPECT_EQ(std::memcmp(eq->a.data(), first->a.data(), eq->a.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(eq->b.data(), first->b.data(), eq->b.size() * sizeof(double)), 0);
    EXPECT_EQ(frame->Samples(), firstFrame);
  }
}

TEST(ZoneAdjustment, SeamsMeasuredFollowTheGridAndTheMode) {
  struct Case {
    i32 mode;
    std::vector<std::string> edges;  // number, zone row and column, direction
  };
  // Numbers run zone by zone along the rows, the seam below a zone before the one to its right.
  // Zone (0,1) has no right neighbour and zone (1,0) none below, so four seams remain. Modes 3 and
  // 4 each measure one direction, yet the seams keep the numbers they have in the full grid.
  const std::vector<Case> cases = {
      {1, {"0 0 0 horizontal", "1 0 0 vertical", "2 0 1 horizontal", "3 1 0 vertical"}},
      {3, {"1 0 0 vertical", "3 1 0 vertical"}},
      {4, {"0 0 0 horizontal", "2 0 1 horizontal"}},
  };
  const ZonedScene scene = FourZones({1.0f, 1.03f, 0.98f, 1.02f}, 6);
  // The groups capture number, zone row, zone column and direction; the measured quality and width
  // are matched but not compared.
  const std::regex seam(
      R"(Edge +(\d+) at \((\d+),(\d+)\): quality = \[[^\]]*\] -> [0-9.]+, width = [0-9.]+ +\((\w+)\))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ZonedRep rep(scene.geometry, scene.columns, scene.rows);
    rep.SetZoneCount(1);  // modes other than 1 need a representation that reports zones
    ThreadPool pool("ZoneTraceTest", 4);
    CStaticCalibration calibration(&pool, &rep);
    auto frame = scene.Frame();
    const Switches on(c.mode, 3);
    const std::string out = RunCapturingOutput([&] { ZoneAdjustment(calibration, &rep, &frame->rep()); });
    std::vector<std::string> edges;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), seam); it != std::sregex_iterator(); ++it)
      edges.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
    EXPECT_EQ(edges, c.edges);

    // 2 x 2 zones: 4 x 4 corners per colour, 48 unknowns.
    const size_t a = out.find("Equation system:\nA=[");
    const size_t b = out.find("];\nB=[");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    const std::string rows = out.substr(a, b - a);
    // One line break follows the heading and one ends each of the 48 matrix rows, the last
    // included. Each row separates its 48 values with 47 commas.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1 + 48);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), ','), 48 * 47);
    for (int k = 0; k < 3; ++k)
      EXPECT_NE(out.find("Gains for color " + std::to_string(k) + ":\nGain=["), std::string::npos);
  }
}

TEST(ZoneAdjustment, DiagnosticModes) {
  const ZonedScene scene = FourZones({1.0f, 1.03f, 0.98f, 1.02f});
  // Runs one mode on a fresh copy of the scene and returns the changed frame. The calibration has
  // no thread pool here, and the adjustment is still expected to apply.
  const auto run = [&](i32 mode, StepOutcome expected) {
    ZonedRep rep(scene.geometry, scene.columns, scene.rows);
    rep.SetZoneCount(1);
    CStaticCalibration calibration(nullptr, &rep);
    auto frame = scene.Frame();
    const Switches on(mode);
    RunCapturingOutput([&] { EXPECT_EQ(ZoneAdjustment(calibration, &rep, &frame->rep()), expected) << mode; });
    return frame;
  };
  const auto normal = run(0, StepOutcome::kApplied);
  const auto halved = run(5, StepOutcome::kApplied);
  const auto means = run(7, StepOutcome::kApplied);
  const auto meansCorrected = run(6, StepOutcome::kApplied);

  // The gains the normal run applied, put over the pattern means instead.
  ZonedRep rep(scene.geometry, scene.columns, scene.rows);
  CStaticCalibration calibration(nullptr, &rep);
  auto original = scene.Frame();
  const ZoneGrid grid = GridOf(scene);
  std::vector<float> gains;
  RunCapturingOutput([&] {
    // The gains are derived from the untouched scene, not from the means: a frame of means has no
    // seams left to measure.
    auto eq = BuildZoneEquations(calibration, *CalibrationFrame::From(original->rep()), grid, ZoneSensorOf(rep), 0, 0);
    gains = SolveZoneGains(*eq);
  });
  BayerFrame expected(scene.geometry.fullWidth, scene.geometry.fullHeight, scene.geometry.left, scene.geometry.top,
                      scene.geometry.activeWidth, scene.geometry.activeHeight);
  const std::vector<u16> meanSamples = means->Samples();
  // Fill works in full-frame coordinates, so the samples around the active area are carried over
  // too. CorrectZone then edits this frame through the view, one zone at a time.
  expected.Fill([&](u64 x, u64 y) { return meanSamples[y * expected.pitch() + x]; });
  for (u32 i = 0; i < 2; ++i)
    for (u32 j = 0; j < 2; ++j) CorrectZone(*CalibrationFrame::From(expected.rep()), grid, i, j, gains, kBlack);

  // Unlike the colour index, x parity plus twice y parity keeps the two green positions apart.
  // Each of the four positions occurs 400 * 400 times in the 800 x 800 area.
  double patternSum[4] = {};
  for (u64 y = 0; y < 800; ++y)
    for (u64 x = 0; x < 800; ++x) patternSum[(x & 1) + 2 * (y & 1)] += original->active(x, y);
  for (u64 y = 0; y < 800; ++y)
    for (u64 x = 0; x < 800; ++x) {
      const u32 zone = ZoneOf(scene.rows, y) * 2 + ZoneOf(scene.columns, x);
      const u32 oddZone = zone == 1 || zone == 2;
      // Zones 1 and 2 are the top right and bottom left ones. The halving applies to the corrected
      // sample with its black level included, as an integer division.
      ASSERT_EQ(halved->active(x, y), oddZone ? normal->active(x, y) / 2 : normal->active(x, y)) << x << ", " << y;
      // The mean spans all zones and is cut off, not rounded. For red the zones hold 1128, 1158,
      // 1108 and 1148, whose mean 1135.5 becomes 1135.
      ASSERT_EQ(means->active(x, y), static_cast<u16>(patternSum[(x & 1) + 2 * (y & 1)] / (400 * 400)))
          << x << ", " << y;
      ASSERT_EQ(meansCorrected->active(x, y), expected.active(x, y)) << x << ", " << y;
    }
}

TEST(FitEdgeProfile, MeasuresTheStepAcrossTheSeam) {
  struct Case {
    std::string name;
    float before, after, slope;  // levels on each side, change per band
    double ratio;                // (level + step) / (level - step)
    bool withinTolerance;        // step below 0.05 of the level
  };
  // For 2000 against 1000 the level is 1500 and the step 500, a third of the level and far over
  // the tolerance. For 1020 against 1000 they are 1010 and 10, about 0.01 of it. The step is
  // positive when the side before the seam is brighter.
  const std::vector<Case> cases = {
      {"no step", 1000, 1000, 0, 1.0, true},
      {"slope without a step", 1000, 1000, 2.5f, 1.0, true},
      {"gentle step", 1020, 1000, 0, 1.02, true},
      {"one side twice as bright", 2000, 1000, 0, 2.0, false},
  };
  constexpr int kPositions = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> profiles(kPositions * kProfileSamples);
    for (int p = 0; p < kPositions; ++p)
      for (u32 s = 0; s < kProfileSamples; ++s)
        profiles[p * kProfileSamples + s] = (s < 40 ? c.before : c.after) + c.slope * (s - 39.5f);
    std::vector<float> levels(kPositions), slopes(kPositions), steps(kPositions), weights(kPositions);
    std::vector<float> quality(kPositions, 1.0f);
    FitEdgeProfile(profiles.data(), kPositions, kProfileSamples, 0.05f, levels.data(), slopes.data(), steps.data(),
                   weights.data(), quality.data());
    for (int p = 0; p < kPositions; ++p) {
      EXPECT_NEAR((levels[p] + steps[p]) / (levels[p] - steps[p]), c.ratio, 1e-4) << p;
      EXPECT_NEAR(slopes[p], c.slope, 1e-3) << p;
      if (c.withinTolerance) {
        EXPECT_EQ(quality[p], 1.0f) << p;
      } else {
        EXPECT_LT(quality[p], 0.01f) << p;
      }
      // Five positions at each end get no weight, so of the twelve only 5 and 6 can count. Their
      // weight is left unchecked when the step exceeds the tolerance.
      const bool end = p < 5 || p >= kPositions - 5;
      if (end) {
        EXPECT_EQ(weights[p], 0.0f) << p;
      } else if (c.withinTolerance) {
        EXPECT_NEAR(weights[p], 1.0f, 1e-3) << p;
      }
    }
  }
}

TEST(FitEdgeProfile, DarkPositionsWeighLess) {
  // Twelve positions leave 5 and 6 as the ones that carry weight: one stays at full brightness,
  // the other is darkened.
  constexpr int kPositions = 12;
  std::vector<float> profiles(kPositions * kProfileSamples, 1600.0f);
  // Position 6 at a sixteenth of the brightest level: (1/2)^2 of the weight.
  std::fill_n(profiles.begin() + 6 * kProfileSamples, kProfileSamples, 100.0f);
  std::vector<float> levels(kPositions), slopes(kPositions), steps(kPositions), weights(kPositions);
  std::vector<float> quality(kPositions, 1.0f);
  FitEdgeProfile(profiles.data(), kPositions, kProfileSamples, 0.05f, levels.data(), slopes.data(), steps.data(),
                 weights.data(), quality.data());
  EXPECT_NEAR(weights[5], 1.0f, 1e-3);
  EXPECT_NEAR(weights[6], 0.25f, 1e-3);
}

TEST(ProfileWidth, SpreadOfTheWeights) {
  struct Case {
    std::string name;
    std::vector<float> w;
    float low, high;
  };
  std::vector<float> uniform(50, 1.0f);
  std::vector<float> ends(50, 0.0f);
  ends.front() = ends.back() = 1.0f;
  std::vector<float> spike(50, 0.0f);
  spike[20] = 3.0f;
  // Equal low and high demand an exact result. Weight at both ends spreads wider than a uniform
  // profile and must stop at 1; a single position has no spread whatever its weight; and a zero
  // total must yield 0 instead of the result of a division by zero.
  const std::vector<Case> cases = {
      {"uniform", uniform, 0.99f, 1.0f},
      {"both ends only: capped", ends, 1.0f, 1.0f},
      {"one position", spike, 0.0f, 0.0f},
      {"no weight", std::vector<float>(50, 0.0f), 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float width = ProfileWidth(c.w.data(), static_cast<int>(c.w.size()));
    EXPECT_GE(width, c.low);
    EXPECT_LE(width, c.high);
  }
}

TEST(NormalEquations, AccumulateOuterProductsWithRepeatedIndices) {
  constexpr u32 N = 5;
  struct Equation {
    std::vector<u32> indices;
    std::vector<double> weights;
    double rhs;
  };
  // The second equation names index 2 twice, as a colour tie names its own colour.
  const std::vector<Equation> equations = {{{0, 3, 1}, {0.5, -1.5, 2.0}, 0.25}, {{2, 4, 0, 2}, {1, 1, 1, -3}, -1.0}};
  std::vector<double> A(N * N, 0.0), B(N, 0.0);
  double denseA[N][N] = {}, denseB[N] = {};
  for (const Equation& e : equations) {
    AddNormalEquation(A.data(), B.data(), N, static_cast<int>(e.indices.size()), e.indices.data(), e.weights.data(),
                      e.rhs);
    double row[N] = {};
    // The reference adds repeated weights together first and then forms the full outer product.
    for (size_t k = 0; k < e.indices.size(); ++k) row[e.indices[k]] += e.weights[k];
    for (u32 r = 0; r < N; ++r) {
      denseB[r] += row[r] * e.rhs;
      for (u32 c = 0; c < N; ++c) denseA[r][c] += row[r] * row[c];
    }
  }
  // The whole matrix is compared, so the lower half has to be filled in first. After that it is
  // symmetric, and the index order used below does not matter.
  MirrorUpperTriangle(A.data(), N);
  for (u32 r = 0; r < N; ++r) {
    EXPECT_NEAR(B[r], denseB[r], 1e-12) << r;
    for (u32 c = 0; c < N; ++c) EXPECT_NEAR(A[r + c * N], denseA[r][c], 1e-12) << r << ", " << c;
  }
}

TEST(CorrectZone, ScalesTheSignalByTheCornerGains) {
  struct Case {
    std::string name;
    u32 x0, x1, y0, y1;
    float tl, tr, bl, br;  // gains at the zone's corners, every colour alike
  };
  // Odd bounds begin or end a zone in the middle of a 2 x 2 colour cell. A gain of 4 in 2.30 fixed
  // point would be 4 * 2^30 = 2^32, one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"even bounds", 100, 300, 50, 250, 1.2f, 1.2f, 1.2f, 1.2f},
      {"odd first row and column", 101, 301, 51, 251, 1.2f, 1.2f, 1.2f, 1.2f},
      {"odd last row and column", 100, 301, 50, 251, 1.2f, 1.2f, 1.2f, 1.2f},
      {"odd everywhere", 101, 300, 51, 250, 1.2f, 1.2f, 1.2f, 1.2f},
      {"gain of 4, beyond 2.30 in 32 bits", 100, 300, 50, 250, 4.0f, 4.0f, 4.0f, 4.0f},
      {"a surface over the zone", 100, 300, 50, 250, 1.0f, 1.1f, 1.05f, 1.15f},
  };
  constexpr u32 kZoneBlack = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BayerFrame frame(410, 306, 3, 2, 400, 300);
    frame.FillRandom(7, 0, 4000);
    const std::vector<u16> before = frame.Samples();
    ZoneGrid grid;
    grid.columnCount = grid.rowCount = 2;
    grid.columns[0] = c.x0;
    grid.columns[1] = c.x1;
    grid.rows[0] = c.y0;
    grid.rows[1] = c.y1;
    // Two bounds in each direction make a single zone, with four corner gains for each of three
    // colours. The order is colour first, then top left, top right, bottom left, bottom right.
    std::vector<float> gains(grid.Unknowns());
    for (u32 k = 0; k < 3; ++k) {
      gains[4 * k + 0] = c.tl;
      gains[4 * k + 1] = c.tr;
      gains[4 * k + 2] = c.bl;
      gains[4 * k + 3] = c.br;
    }
    CorrectZone(*CalibrationFrame::From(frame.rep()), grid, 0, 0, gains, kZoneBlack);
    EXPECT_TRUE(OnlyActiveChanged(frame, before));

    // The largest gain change per pixel along the top or left side. The surface case has 0.1 over
    // 200 pixels, or 0.0005; the other cases are flat and give 0.
    const float slope = std::max(std::fabs(c.tr - c.tl), std::fabs(c.bl - c.tl)) / 200.0f;
    u64 off = 0;
    for (u64 y = 0; y < 300; ++y)
      for (u64 x = 0; x < 400; ++x) {
        const double p = before[(2 + y) * frame.pitch() + 3 + x];
        const double now = frame.active(x, y);
        // Outside the half-open bounds the samples must be exactly as before, so a correction that
        // widened an odd bound to a whole colour cell would be counted.
        if (x < c.x0 || x >= c.x1 || y < c.y0 || y >= c.y1) {
          if (now != p) ++off;
          continue;
        }
        const double fx = double(x - c.x0) / (c.x1 - c.x0), fy = double(y - c.y0) / (c.y1 - c.y0);
        const double g = (c.tl * (1 - fx) + c.tr * fx) * (1 - fy) + (c.bl * (1 - fx) + c.br * fx) * fy;
        // The expected value is interpolated between the corners and clamped to 16 bits. A sample
        // of 0 at gain 4 would be 200 - 800 = -600 and has to end at 0 instead of wrapping.
        const double want = std::clamp(kZoneBlack + g * (p - kZoneBlack), 0.0, 65535.0);
        // Rounding, and a gain taken up to three pixels away.
        if (std::fabs(now - want) > 2 + 3 * slope * std::fabs(p - kZoneBlack)) ++off;
      }
    EXPECT_EQ(off, 0u);
  }
}

}  // namespace
}  // namespace Vm::IC

/*
 * Checks the dust healing step on synthetic Bayer frames whose shadows lie at known places. The
 * first tests pin down the arithmetic the step rests on: disk size from a recorded value, f-number
 * index, lens shift factor and search start. The later ones go through one path: a defect list
 * becomes a calibration blob, the blob joins the capture tags, a frame is filled from a formula,
 * and the step runs on it. The samples kept from before the run are then compared with those after
 * it, so a test can tell where the step wrote and how much it brightened.
 */
#include "capture/DustSpots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/StaticCalibration.h"
#include "support/BayerFrame.h"
#include "support/CalibrationBlobWriter.h"
#include "support/CalibrationInputs.h"
#include "support/TagMapBuilder.h"

namespace Vm::IC {
namespace {

using lumetra::test::BayerFrame;
using lumetra::test::BlobDefect;
using lumetra::test::CalibrationBlobWriter;
using lumetra::test::CaptureGeometry;
using lumetra::test::CaptureTags;
using lumetra::test::TagMapBuilder;

// Type codes of defect entries. A list holding only the second one makes the step report kSkipped,
// as if there were no list.
constexpr u16 kDust = 139;
constexpr u16 kPointDefect = 129;
constexpr u32 kApertureTag = 1025;  // APEX
constexpr u32 kFocalLengthTag = 1027;
constexpr u32 kLensNameTag = 1042;

// Frame 420 x 400, active 400 x 380 at (11, 9): an odd origin, so that the
// even alignment shows.
constexpr CaptureGeometry kGeometry{420, 400, 11, 9, 400, 380};

// Narrows the position to the 16 bits of a defect entry, so coordinates above 65535 would wrap.
// The value is the recorded size that SpotSize decodes.
BlobDefect Spot(u32 x, u32 y, u16 value) { return {static_cast<u16>(x), static_cast<u16>(y), kDust, value}; }

// A Bayer scene: three site levels with a little fixed noise, and dust
// shadows that darken it smoothly by up to depth around their centres.
struct Shadow {
  // Positions are in frame coordinates, not relative to the active area. Depth is the fraction of
  // light lost at the centre: 0.3 leaves 70 percent there.
  double column, row, sigma, depth;
};

u16 Scene(u64 column, u64 row, const std::vector<Shadow>& shadows) {
  // The four sites average (3000 + 4200 + 4200 + 2600) / 4 = 3500, the unshadowed level that the
  // brightness checks compare with.
  const double level = (row % 2 == 0) ? (column % 2 == 0 ? 3000 : 4200) : (column % 2 == 0 ? 4200 : 2600);
  // The noise depends on the position alone, so two runs over the same shadows start from
  // identical frames and can be compared sample by sample. It stays within -20 to +20.
  const u64 h = (column * 73856093u) ^ (row * 19349663u);
  double v = level + static_cast<double>(h % 41) - 20.0;
  for (const Shadow& s : shadows) {
    // The subtraction happens in double because the shadow's centre is one; unsigned positions
    // left of or above the centre therefore give negative distances instead of wrapping.
    const double d2 = (column - s.column) * (column - s.column) + (row - s.row) * (row - s.row);
    v *= 1.0 - s.depth * std::exp(-d2 / (2 * s.sigma * s.sigma));
  }
  return static_cast<u16>(v);
}

// What the capture tags say about the optics. A field left unset writes no tag at all, which
// differs from a tag holding zero.
struct Capture {
  std::optional<f32> apex;  // the aperture tag; none gives f/1
  std::optional<f32> focalLength;
  std::string lens;  // empty: no lens tag
};

// Owns the frame after the step has run, next to a copy of its samples from just before, so that
// the helpers below can compare the two.
struct SpotRun {
  std::unique_ptr<BayerFrame> frame;
  std::vector<u16> before;
  StepOutcome outcome = StepOutcome::kSkipped;
};

// Runs the step over the scene with the calibration blob given.
SpotRun RunDustWithBlob(const CaptureGeometry& g, std::vector<u8> blob, const std::vector<Shadow>& shadows,
                        const Capture& capture = {}) {
  // The tags have to be complete before the representation is created from their map, and the
  // representation before the calibration that reads it.
  TagMapBuilder tags = CaptureTags(g);
  tags.block(272, std::move(blob));
  if (capture.apex) tags.floatValue(kApertureTag, *capture.apex);
  if (capture.focalLength) tags.floatValue(kFocalLengthTag, *capture.focalLength);
  if (!capture.lens.empty()) tags.text(kLensNameTag, capture.lens, capture.lens.size() + 1);
  const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
  // The step is called directly instead of through the calibration's own run, and no thread pool
  // is passed.
  CStaticCalibration calibration(nullptr, rep.get());
  // Expected even for a blob cut inside its header, so the malformed cases do reach the step. A
  // fatal assertion cannot be used here because the function returns a value.
  EXPECT_NE(calibration.Calibration(), nullptr);
  SpotRun run;
  run.frame = std::make_unique<BayerFrame>(g.fullWidth, g.fullHeight, g.left, g.top, g.activeWidth, g.activeHeight);
  run.frame->Fill([&](u64 c, u64 r) { return Scene(c, r, shadows); });
  // Has to sit between filling and healing; taken any later, the copy would hide the changes.
  run.before = run.frame->Samples();
  run.outcome = AdaptiveSpotFix(calibration, &run.frame->rep());
  // Checked in each run, so spots near or past the frame's edge also test for writes outside the
  // samples.
  EXPECT_TRUE(run.frame->GuardsIntact());
  return run;
}

SpotRun RunDust(const CaptureGeometry& g, const std::vector<BlobDefect>& defects, const std::vector<Shadow>& shadows,
                const Capture& capture = {}) {
  CalibrationBlobWriter w;
  // Without defects no list entry is written, not even an empty one. The value entry below still
  // goes in, so the blob has content.
  if (!defects.empty()) w.Defects(defects);
  w.Value(1026, 0);
  return RunDustWithBlob(g, w.Build(), shadows, capture);
}

// Sensor positions whose samples changed.
struct Changes {
  u64 count = 0;
  // The starting limits are reversed so that the first changed sample sets all four. With a count
  // of 0 they mean nothing, so callers look at the count first.
  i64 minColumn = std::numeric_limits<i64>::max(), maxColumn = -1, minRow = std::numeric_limits<i64>::max(),
      maxRow = -1;
};

Changes ChangesOf(const SpotRun& run) {
  const std::vector<u16> after = run.frame->Samples();
  const u64 pitch = run.frame->pitch();
  Changes c;
  for (u64 i = 0; i < after.size(); ++i) {
    if (after[i] == run.before[i]) continue;
    ++c.count;
    // Samples are stored row by row, pitch apart, so the index splits into frame coordinates, the
    // same ones in which spots and shadows are given.
    const i64 column = static_cast<i64>(i % pitch), row = static_cast<i64>(i / pitch);
    c.minColumn = std::min(c.minColumn, column);
    c.maxColumn = std::max(c.maxColumn, column);
    c.minRow = std::min(c.minRow, row);
    c.maxRow = std::max(c.maxRow, row);
  }
  return c;
}

// Mean of the samples of sensor rows and columns [c - r, c + r).
double MeanAround(const std::vector<u16>& samples, u64 pitch, i64 column, i64 row, i64 r) {
  // The window is 2r wide and high, so it holds each Bayer site equally often whatever the parity
  // of its corner: r = 2 gives 16 samples, four per site. It must lie inside the frame, as the
  // indices are cast to unsigned unchecked.
  double sum = 0;
  for (i64 y = row - r; y < row + r; ++y)
    for (i64 x = column - r; x < column + r; ++x) sum += samples[static_cast<u64>(y) * pitch + static_cast<u64>(x)];
  return sum / static_cast<double>(4 * r * r);
}

bool SameSamples(const SpotRun& a, const SpotRun& b) { return a.frame->Samples() == b.frame->Samples(); }

// A recorded value below 256 is multiplied by 256, so 5 becomes 1280; the strength is the value
// divided by 256. In these rows the reach is 1.5 R and the diagonal 0.75 R, both cut down to even
// numbers: R = 6 gives 9 -> 8 and 4.5 -> 4.
TEST(DustSpotSize, FromTheRecordedValue) {
  struct Case {
    u16 recorded;
    u32 value, strength;
    i32 R, k, t;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 4, 6, 2},          {5, 1280, 5, 8, 12, 6},        {255, 65280, 255, 132, 198, 98},
      {256, 256, 1, 6, 8, 4},      {1280, 1280, 5, 8, 12, 6},     {1024, 1024, 4, 6, 8, 4},
      {65535, 65535, 255, 132, 198, 98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    const DustSpotSize s = SpotSize(c.recorded);
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.strength, c.strength);
    EXPECT_EQ(s.radius, c.R);
    EXPECT_EQ(s.reach, c.k);
    EXPECT_EQ(s.diagonal, c.t);
  }
}

// The index is the nearest whole f-number, held between 0 and 13. Halves go down here (12.5 gives
// 12), and NaN and negative numbers end at 0 rather than in an undefined conversion.
TEST(DustShift, FNumberIndex) {
  const std::vector<std::pair<f64, i32>> cases = {
      {-3.0, 0}, {std::nan(""), 0}, {0.5, 0}, {0.6, 1}, {2.8, 3}, {5.6, 6}, {12.5, 12}, {12.6, 13}, {22.0, 13},
      {std::numeric_limits<f64>::infinity(), 13},
  };
  for (const auto& [f, a] : cases) EXPECT_EQ(FNumberIndex(f), a) << f;
}

TEST(DustShift, FactorByLensOrFocalLength) {
  struct Case {
    std::string lens;
    f64 fNumber, focalLength;
    f32 factor;
  };
  // Without a lens name the focal length decides. Some lengths have a factor of their own; 100 is
  // interpolated between 75 (-1.4) and 150 (-7.2), giving about -3.33. Lengths just outside that
  // span, such as 74 and 151, give 0, and so do NaN and huge values.
  const std::vector<Case> cases = {
      {"Halvorn AX 35mm f/3.5", 0.5, 35, 0.0f},  // f-number index 0: no shift
      {"Halvorn AX 35mm f/3.5", 8, 0, 7.0f},
      {"Tervane WR 150mm f/5.6", 8, 0, -7.2f},
      {"Halvorn AX 1", 8, 0, -4.7f},          // the first row that begins with the name
      {"Halvorn AX 35mm f/3.5 II", 8, 0, 0.0f},  // longer than every row
      {"unknown", 8, 35, 0.0f},               // no lens named: no row, focal length unused
      {"", 8, 35, 7.0f},
      {"AX", 8, 80, 1.8f},
      {"", 8, 120, -4.7f},
      {"", 8, 150, -7.2f},
      {"", 8, 210, -5.0f},
      {"", 8, 300, -7.2f},
      {"", 8, 74.95, -1.4f},  // whole millimetres after + 0.1
      {"", 8, 100, -1.4f - (25.0f * 5.8f) / 75.0f},
      {"", 8, 74, 0.0f},
      {"", 8, 151, 0.0f},
      {"", 8, std::nan(""), 0.0f},
      {"", 8, 1e300, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lens + " f/" + std::to_string(c.fNumber) + " " + std::to_string(c.focalLength) + " mm");
    // Compared exactly, so the interpolated expectation is spelled out in float arithmetic instead
    // of as a rounded decimal.
    EXPECT_EQ(DustShiftFactor(c.lens, c.fNumber, c.focalLength), c.factor);
  }
}

// The shift is the distance from the centre times half the factor, per thousand pixels, cut toward
// zero. The offset from the origin is then aligned down to even: 2011 + 3 = 2014 is 2003 past
// column 11, so 2002 is used and the start is 2013.
TEST(DustShift, SearchStartsAtTheShiftedEvenPosition) {
  struct Case {
    u16 x, y;
    f32 factor;
    u16 startX, startY;
  };
  // Centre (1011, 509), origin (11, 9).
  const std::vector<Case> cases = {
      {200, 190, 0.0f, 199, 189},     // factor 0: only aligned to even offsets from the origin
      {199, 189, 0.0f, 199, 189},
      {2011, 1509, 7.0f, 2013, 1511}, // 1000 x 3.5 / 1000 = 3.5 -> 3, then aligned
      {11, 9, 7.0f, 7, 7},            // -3.5 -> -3 and -1.75 -> -1, aligned down past the origin
      {2011, 509, -7.2f, 2007, 509},  // -3.6 -> -3, aligned down
      {0, 0, 0.0f, 65535, 65535},     // before the origin: 16-bit arithmetic wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << " factor " << c.factor);
    const DustSearchStart s = SearchStart(c.x, c.y, c.factor, 1011, 509, 11, 9);
    EXPECT_EQ(s.x, c.startX);
    EXPECT_EQ(s.y, c.startY);
  }
}

// Where a spot's healing may write: its disk, 2R wide, around the blot.
testing::AssertionResult HealedAround(const Changes& c, i64 column, i64 row, i64 R) {
  // Tested first because the limits are still at their starting values when nothing changed, and
  // the last check would then report a wrong reason.
  if (c.count == 0) return testing::AssertionFailure() << "nothing healed";
  // The last changed column minus the first is one less than the width, so R = 8 allows 16 columns
  // at most.
  if (c.maxColumn - c.minColumn >= 2 * R || c.maxRow - c.minRow >= 2 * R)
    return testing::AssertionFailure() << "changes reach past the disk: [" << c.minColumn << ", " << c.maxColumn
                                       << "] x [" << c.minRow << ", " << c.maxRow << "]";
  if (c.minColumn > column || c.maxColumn < column || c.minRow > row || c.maxRow < row)
    return testing::AssertionFailure() << "the disk [" << c.minColumn << ", " << c.maxColumn << "] x [" << c.minRow
                                       << ", " << c.maxRow << "] misses the blot";
  return testing::AssertionSuccess();
}

TEST(AdaptiveSpotFix, HealsTheBlotWhereItLies) {
  const Shadow blot{200, 190, 4, 0.3};
  struct Case {
    std::string name;
    BlobDefect spot;
    i64 R;
  };
  // The radii follow from SpotSize: 1280 has strength 5 and R = 8, while 3000 has strength 11 and
  // R = 10.
  const std::vector<Case> cases = {
      {"recorded on the blot", Spot(200, 190, 1280), 8},
      {"recorded on an odd position", Spot(201, 191, 1280), 8},
      {"recorded 12 columns to the right: the search moves to the blot", Spot(212, 190, 1280), 8},
      {"recorded 6 columns and 4 rows off", Spot(206, 194, 1280), 8},
      {"value 0: the smallest disk", Spot(200, 190, 0), 4},
      {"a large value: a larger disk", Spot(200, 190, 3000), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpotRun run = RunDust(kGeometry, {c.spot}, {blot});
    EXPECT_EQ(run.outcome, StepOutcome::kApplied);
    EXPECT_TRUE(HealedAround(ChangesOf(run), 200, 190, c.R));
    const double before = MeanAround(run.before, run.frame->pitch(), 200, 190, 2);
    const double after = MeanAround(run.frame->Samples(), run.frame->pitch(), 200, 190, 2);
    // With a mean of 2500 before, the missing light is 1000 and the mean after has to exceed 2750.
    EXPECT_GT(after, before + 0.25 * (3500 - before)) << "the shadow's centre was brightened by less than a quarter";
    // Guards against overshoot: healing may not leave the centre clearly brighter than the 3500
    // around it.
    EXPECT_LT(after, 3600);
  }
  // A value below 256 counts in units of 256.
  EXPECT_TRUE(SameSamples(RunDust(kGeometry, {Spot(200, 190, 5)}, {blot}),
                          RunDust(kGeometry, {Spot(200, 190, 1280)}, {blot})));
}

TEST(AdaptiveSpotFix, LeavesWhatItCannotOrNeedNotHeal) {
  const Shadow blot{200, 190, 4, 0.3};
  struct Case {
    std::string name;
    CaptureGeometry geometry;
    std::vector<BlobDefect> defects;
    std::vector<Shadow> shadows;
    StepOutcome outcome;
  };
  using enum StepOutcome;
  // The outcome tells whether there were dust entries to work on, not whether anything was healed:
  // kApplied with no changed sample means that each spot was looked at and left alone. The corner
  // spot at (16, 12) is 5 columns and 3 rows from the active origin, less than its radius of 8.
  const std::vector<Case> cases = {
      {"no defect list", kGeometry, {}, {blot}, kSkipped},
      {"point defects only", kGeometry, {{200, 190, kPointDefect, 0}}, {blot}, kSkipped},
      {"a flat scene has no blot", kGeometry, {Spot(200, 190, 1280)}, {}, kApplied},
      {"a shadow too faint for the box test", kGeometry, {Spot(200, 190, 1280)}, {{200, 190, 4, 0.01}}, kApplied},
      {"a shadow far from the recorded position", kGeometry, {Spot(100, 100, 1280)}, {{300, 300, 4, 0.3}}, kApplied},
      {"positions outside the frame", kGeometry, {Spot(65535, 65535, 1280), Spot(5000, 100, 65535)}, {blot},
       kApplied},
      {"a blot at the active area's corner: its disk would reach outside", kGeometry, {Spot(16, 12, 1280)},
       {{16, 12, 4, 0.3}}, kApplied},
      {"a blot at the far corner", kGeometry, {Spot(408, 386, 1280)}, {{408, 386, 4, 0.3}}, kApplied},
      {"an active area without a safe area", {40, 30, 3, 2, 20, 20}, {Spot(12, 12, 1280)}, {{12, 12, 3, 0.3}},
       kApplied},
      {"an active area past the frame", {40, 30, 35, 25, 20, 20}, {Spot(38, 27, 0)}, {{38, 27, 3, 0.3}}, kApplied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpotRun run = RunDust(c.geometry, c.defects, c.shadows);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(ChangesOf(run).count, 0u);
  }
}

TEST(AdaptiveSpotFix, MalformedDustRecords) {
  const Shadow blot{200, 190, 4, 0.3};
  // One dust entry on the blot: x, y, type, value, little-endian.
  const std::vector<u8> entry = {200, 0, 190, 0, kDust, 0, 0x00, 0x05};
  // Twelve bytes: one whole entry of eight and four left over. The whole entry's value bytes 0x00,
  // 0x05 read as 1280, hence the radius of 8 expected below.
  std::vector<u8> withStray = entry;
  withStray.insert(withStray.end(), {0xFF, 0xFF, kDust, 0});  // half an entry
  struct Case {
    std::string name;
    std::vector<u8> blob;
    bool healed;
  };
  // In the first two cases offset plus length exceeds 32 bits: 0xFFFFFF00 + 800 would wrap to 544
  // and 0xFFFFFFF8 + 20 to 12, small enough to pass a bounds check done in 32-bit arithmetic.
  const std::vector<Case> cases = {
      {"a defect list outside the blob", CalibrationBlobWriter().RawEntry(1024, 800, 0xFFFFFF00).Build(), false},
      {"a defect list running past the blob's end", CalibrationBlobWriter().RawEntry(1024, 0xFFFFFFF8, 20).Build(),
       false},
      {"a stray half entry after a whole one", CalibrationBlobWriter().Block(1024, withStray).Build(), true},
      {"a blob cut inside its header", {'I', 'I', 'I', 'I', 20, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpotRun run = RunDustWithBlob(kGeometry, c.blob, {blot});
    if (c.healed) {
      EXPECT_EQ(run.outcome, StepOutcome::kApplied);
      EXPECT_TRUE(HealedAround(ChangesOf(run), 200, 190, 8));
    } else {
      EXPECT_EQ(run.outcome, StepOutcome::kSkipped);
      EXPECT_EQ(ChangesOf(run).count, 0u);
    }
  }
}

TEST(AdaptiveSpotFix, OnlyTheFirstHundredSpots) {
  const Shadow blot{200, 190, 4, 0.3};
  // Indices 99 and 100 sit on either side of the limit; 0 and 149 are the ends of the list.
  for (u64 at : {u64{0}, u64{99}, u64{100}, u64{149}}) {
    SCOPED_TRACE(at);
    // 150 spots over flat ground; one of them on the blot.
    std::vector<BlobDefect> spots(150, Spot(100, 300, 1280));
    // The other entries point at ground without a blot and change nothing, so a changed sample can
    // only come from this one.
    spots[at] = Spot(200, 190, 1280);
    const Changes c = ChangesOf(RunDust(kGeometry, spots, {blot}));
    if (at < 100) {
      EXPECT_TRUE(HealedAround(c, 200, 190, 8));
    } else {
      EXPECT_EQ(c.count, 0u);
    }
  }
}

TEST(AdaptiveSpotFix, SpotsSeeThePreviousOnesHealed) {
  // The second spot on the same blot finds it already brightened.
  const Shadow blot{200, 190, 4, 0.3};
  const SpotRun once = RunDust(kGeometry, {Spot(200, 190, 1280)}, {blot});
  const SpotRun twice = RunDust(kGeometry, {Spot(200, 190, 1280), Spot(200, 190, 1280)}, {blot});
  // Had the second spot worked from the unhealed samples, it would have repeated the first result
  // and the frames would be equal.
  EXPECT_FALSE(SameSamples(once, twice));
  const u64 pitch = once.frame->pitch();
  EXPECT_GE(MeanAround(twice.frame->Samples(), pitch, 200, 190, 2),
            MeanAround(once.frame->Samples(), pitch, 200, 190, 2));
}

TEST(AdaptiveSpotFix, ReadsTheLensAndTheAperture) {
  // Far from the centre, the lens factor moves the search start by a few
  // pixels; the aperture changes how softly the disk is blended.
  const CaptureGeometry wide{2100, 400, 11, 9, 2060, 380};
  // Column 1900 is 859 columns right of the active area's middle, 11 + 1030 = 1041. Measured from
  // there, a factor of -7.2 gives 859 x -3.6 / 1000, about -3.1, cut to -3; near the middle the
  // shift would vanish.
  const Shadow blot{1900, 190, 4, 0.3};
  const std::vector<BlobDefect> spots = {Spot(1900, 190, 1280)};
  // The tag holds the APEX value, twice the base-2 logarithm of the f-number: f/5.6 is stored as
  // about 4.97.
  const f32 f56 = 2 * std::log2(5.6f);  // APEX
  const SpotRun unknownLens = RunDust(wide, spots, {blot}, {f56, {}, ""});
  const SpotRun shifting = RunDust(wide, spots, {blot}, {f56, {}, "Tervane WR 150mm f/5.6"});
  // Each variant differs from the first run in one input, the lens name or the aperture, so an
  // unequal frame below can be traced to that tag.
  const SpotRun f1 = RunDust(wide, spots, {blot}, {});
  for (const SpotRun* run : {&unknownLens, &shifting, &f1}) EXPECT_TRUE(HealedAround(ChangesOf(*run), 1900, 190, 8));
  EXPECT_FALSE(SameSamples(unknownLens, shifting));
  EXPECT_FALSE(SameSamples(unknownLens, f1));
}

}  // namespace
}  // namespace Vm::IC

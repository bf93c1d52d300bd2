/*
 * Checks the static calibration pass on synthetic raw frames. The tests fill a tag map, build an
 * image representation from it, construct CStaticCalibration on that, and then run either a single
 * step or the whole pass in place on a frame. Block 272 carries the calibration blob, and the pass
 * runs no step without it, so tests of the black and line gain tables alone still attach an empty
 * blob. The tables travel in their own tag blocks, and a separate count value can change how a
 * table is indexed. The representation and the thread pool are passed as plain pointers, so both
 * stay in locals that outlive the pass.
 */
#include "capture/StaticCalibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/CalibrationFrame.h"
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
using lumetra::test::GainMapGeometry;
using lumetra::test::I16Block;
using lumetra::test::TagMapBuilder;

// Frame 12 x 8, active 8 x 6 at (2, 1).
constexpr CaptureGeometry kGeometry{12, 8, 2, 1, 8, 6};

// Carries no gain maps and no defects. It is enough to make the calibration data present, so that
// a sample changes only through the tables a test adds.
std::vector<u8> EmptyBlob() { return CalibrationBlobWriter().Value(1026, 0).Build(); }

// A luma map of one gain over the whole active area of kGeometry.
std::vector<u8> LumaBlob(f32 gain) {
  // The gain vector is sized by g.Cells(), so it follows the geometry instead of repeating the
  // cell count.
  const GainMapGeometry g{kGeometry.left, kGeometry.top, kGeometry.activeWidth, kGeometry.activeHeight, 1, 1};
  return CalibrationBlobWriter().FloatGainMap(g, std::vector<f32>(g.Cells(), gain)).Build();
}

std::unique_ptr<BayerFrame> FrameOf(const CaptureGeometry& g) {
  return std::make_unique<BayerFrame>(g.fullWidth, g.fullHeight, g.left, g.top, g.activeWidth, g.activeHeight);
}

// Rounds down, as an arithmetic shift by 4 does.
i32 Floor16(i32 v) { return static_cast<i32>(std::floor(v / 16.0)); }

// Walks the whole sample buffer by linear index, where i % pitch is the column and i / pitch the
// row, so samples outside the active area are compared too. `before` must be a copy from the same
// frame, since both vectors share one index. Guards are checked first, and the first stray change
// ends the search with its position.
testing::AssertionResult OnlyActiveChanged(const BayerFrame& f, const std::vector<u16>& before) {
  if (!f.GuardsIntact()) return testing::AssertionFailure() << "guard samples overwritten";
  const std::vector<u16> after = f.Samples();
  for (u64 i = 0; i < after.size(); ++i)
    if (!f.InActiveArea(i % f.pitch(), i / f.pitch()) && after[i] != before[i])
      return testing::AssertionFailure() << "column " << i % f.pitch() << ", row " << i / f.pitch() << " changed";
  return testing::AssertionSuccess();
}

// Only one stdout capture can be open at a time, so `run` must not start its own. The flush pushes
// out text still held in the stdio buffer before the capture is read.
std::string RunCapturingOutput(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Each expected offset is computed from the same generator that filled the table, so a wrong index
// shows up as a wrong sample value. The generators give neighbouring entries different values,
// which keeps row, column, split and parity mistakes apart.
TEST(BlackClamp, OffsetsFollowTheTableKinds) {
  constexpr u32 kLeft = kGeometry.left, kTop = kGeometry.top;
  // The entries read run through both signs: row(1) is -163 and row(6) is 22. Negative values
  // matter for the kinds in sixteenths, where -163 / 16 must become -11 and not -10.
  const auto row = [](u64 i) { return static_cast<i16>(i * 37) - 200; };
  const auto column = [](u64 i) { return static_cast<i16>(i * 29) - 300; };
  // Entries 0 to 7 are 0 and the later ones 50. Active columns would index entries 4 to 19, yet
  // the case using this table expects no column offset anywhere, even where the entry is 50.
  const auto zeroInRange = [](u64 i) { return static_cast<i16>(i < 8 ? 0 : 50); };
  // An empty count means that the count tag is left out of the map, which differs from writing a
  // value. In `offset`, x and y are relative to the active area, while r is the sensor row kTop +
  // y that indexes the tables.
  struct Case {
    std::string name;
    u32 rowKind;
    std::optional<u32> rowCount;
    int columnKind;  // -1: none
    std::optional<u32> columnCount;
    std::function<i16(u64)> columnValue;
    std::function<i32(u32 x, u32 y, u32 r)> offset;  // r: sensor row
  };
  // A split count is a sensor column. With kLeft + 3 = 5 and r = 1, x = 0 to 2 take row(2) = -126
  // and x = 3 to 7 take row(3) = -89. Row and column offsets in sixteenths are rounded separately
  // before they are added: for x = 1, r = 1 the kind 2 pair gives -89 -> -6 and -97 -> -7, so -13,
  // whereas rounding the sum -186 would give -12.
  const std::vector<Case> cases = {
      {"kind 0, one value per row", 0, {}, -1, {}, {}, [&](u32, u32, u32 r) { return row(r); }},
      {"kind 0 split at the count", 0, kLeft + 3, -1, {}, {},
       [&](u32 x, u32, u32 r) { return x < 3 ? row(2 * r) : row(2 * r + 1); }},
      {"kind 1 in sixteenths, rounded down", 1, {}, -1, {}, {}, [&](u32, u32, u32 r) { return Floor16(row(r)); }},
      {"kind 2 with a count: even and odd columns", 2, 1, -1, {}, {},
       [&](u32 x, u32, u32 r) { return Floor16(row(2 * r + x % 2)); }},
      {"kind 2 without a count: even columns only", 2, {}, -1, {}, {},
       [&](u32 x, u32, u32 r) { return x % 2 ? 0 : Floor16(row(r)); }},
      {"column kind 1 by halves of the active area", 0, {}, 1, 1, column,
       [&](u32 x, u32 y, u32 r) { return row(r) + column(2 * (kLeft + x) + (y >= 3 ? 1 : 0)); }},
      {"column kind 2 by row parity", 2, 1, 2, 1, column,
       [&](u32 x, u32, u32 r) { return Floor16(row(2 * r + x % 2)) + Floor16(column(2 * (kLeft + x) + r % 2)); }},
      {"column table unused while its count is 0", 0, {}, 2, {}, column, [&](u32, u32, u32 r) { return row(r); }},
      {"column table zero over the pass's index range", 0, {}, 1, 1, zeroInRange,
       [&](u32, u32, u32 r) { return row(r); }},
      {"split before the active area", 0, 1, -1, {}, {}, [&](u32, u32, u32 r) { return row(2 * r + 1); }},
      {"split past the active area", 0, 1000, -1, {}, {}, [&](u32, u32, u32 r) { return row(2 * r); }},
  };
  ThreadPool pool("BlackClampTest", 4);  // 6 rows: bands of 1, 1, 1 and 3
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 black = 0;
    TagMapBuilder tags = CaptureTags(kGeometry, &black);
    tags.block(272, EmptyBlob());
    // A count, or kind 2 by itself, gets two entries per sensor row, 16 in place of 8. The highest
    // index the cases expect is 2 * 6 + 1 = 13, for the last active row.
    const bool twoPerRow = c.rowCount.has_value() || c.rowKind == 2;
    tags.block(lumetra::test::kRowBlackTableTags[c.rowKind], I16Block(kGeometry.fullHeight * (twoPerRow ? 2 : 1), row));
    if (c.rowCount) tags.value(lumetra::test::kRowBlackCountTag, *c.rowCount);
    if (c.columnKind >= 0) {
      tags.block(lumetra::test::kColumnBlackTableTags[c.columnKind], I16Block(2 * kGeometry.fullWidth, c.columnValue));
      if (c.columnCount) tags.value(lumetra::test::kColumnBlackCountTag, *c.columnCount);
    }
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    CStaticCalibration calibration(&pool, rep.get());
    auto frame = FrameOf(kGeometry);
    // The range leaves headroom at both ends. The offsets of these cases stay within a few
    // hundred, so no sample saturates and the check below can use plain addition.
    frame->FillRandom(11, 2000, 60000);
    const std::vector<u16> before = frame->Samples();
    ASSERT_EQ(BlackClamp(calibration, &frame->rep()), StepOutcome::kApplied);
    EXPECT_TRUE(OnlyActiveChanged(*frame, before));
    for (u32 y = 0; y < kGeometry.activeHeight; ++y)
      for (u32 x = 0; x < kGeometry.activeWidth; ++x) {
        // Converts active coordinates to an index into the full buffer. The row step is the pitch
        // and not the active width, because `before` holds whole rows.
        const u64 at = (kTop + y) * frame->pitch() + kLeft + x;
        EXPECT_EQ(frame->active(x, y), before[at] + c.offset(x, y, kTop + y)) << "x " << x << ", y " << y;
      }
  }
}

// The table covers the rounding and both limits: -17 sixteenths rounds down to -2, so 1000 becomes
// 998; 1 - 5 stops at 0; 65530 + 10 stops at 65535. Sums that land exactly on 0 or 65535 are
// included, and 65535 - 1 must give 65534, so a full-scale input is still corrected.
TEST(BlackClamp, SaturatesAtBothEnds) {
  struct Case {
    u32 rowKind;
    i16 value;
    u16 in, out;
  };
  const std::vector<Case> cases = {
      {1, -17, 1000, 998},   {0, -5, 1, 0},        {0, -5, 5, 0},
      {0, 10, 65530, 65535}, {0, 5, 65530, 65535}, {0, -1, 65535, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " on " << c.in);
    const u32 black = 0;
    TagMapBuilder tags = CaptureTags(kGeometry, &black);
    tags.block(272, EmptyBlob()).block(lumetra::test::kRowBlackTableTags[c.rowKind],
                                       I16Block(kGeometry.fullHeight, [&](u64) { return c.value; }));
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    // With no pool the step must still run and give the same kind of result.
    CStaticCalibration calibration(nullptr, rep.get());
    auto frame = FrameOf(kGeometry);
    frame->Fill([&](u64, u64) { return c.in; });
    BlackClamp(calibration, &frame->rep());
    EXPECT_EQ(frame->active(5, 4), c.out);
  }
}

// The 3072 x 2048 area at (22, 5) is clamped from sensor column 26 on, as
// far as the frame and the column table reach.
TEST(BlackClamp, ShiftedColumnsOfTheWideSensorStayInTheFrame) {
  struct Case {
    u32 fullWidth;
    u32 lastCorrected;  // sensor column
  };
  // The shifted range would end at column 26 + 3072 - 1 = 3097. A frame 3100 wide holds all of it,
  // while one 3094 wide ends at column 3093, so there the last four columns of the range drop out.
  for (const Case& c : {Case{3100, 3097}, Case{3094, 3093}}) {
    SCOPED_TRACE(c.fullWidth);
    const CaptureGeometry g{c.fullWidth, 2054, 22, 5, 3072, 2048};
    const u32 black = 0;
    TagMapBuilder tags = CaptureTags(g, &black);
    // Row offsets of +7 (even columns) and +9 (odd), column offsets of +1 in
    // sixteenths of 16; the column table covers exactly the frame's columns.
    tags.block(272, EmptyBlob())
        .block(602, I16Block(2 * g.fullHeight, [](u64 i) { return static_cast<i16>(i % 2 ? 9 * 16 : 7 * 16); }))
        .value(546, 1)
        .block(618, I16Block(2 * u64{g.fullWidth}, [](u64) { return i16{16}; }))
        .value(548, 1);
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    ThreadPool pool("ShiftTest", 3);
    CStaticCalibration calibration(&pool, rep.get());
    BayerFrame frame(g.fullWidth, g.fullHeight, g.left, g.top, g.activeWidth, g.activeHeight);
    frame.Fill([](u64, u64) { return u16{1000}; });
    BlackClamp(calibration, &frame.rep());
    ASSERT_TRUE(frame.GuardsIntact());
    // Mismatches are counted and asserted once, since a check per sample would run over six
    // million times for each frame and could flood the log.
    u64 wrong = 0;
    for (u64 r = 0; r < frame.rep().GetPaddedHeight(); ++r)
      for (u64 col = 0; col < frame.pitch(); ++col) {
        // Rows 5 to 2052 are corrected. Column 26 becomes 1000 + 1 + 7 = 1008 and column 27
        // becomes 1010. Columns 22 to 25 lie in the active area but must keep 1000.
        const bool corrected = r >= 5 && r < 5 + 2048 && col >= 26 && col <= c.lastCorrected;
        const u16 expected = corrected ? static_cast<u16>(1000 + 1 + ((col - 26) % 2 ? 9 : 7)) : 1000;
        wrong += frame.at(col, r) != expected;
      }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(LineGain, ScalesTheDistanceAboveBlack) {
  struct Case {
    i16 gain;
    u16 in, out;
  };
  // A gain of 16384 stands for 1.0, and the gain applies to the part above the black level of 200:
  // 24576 is 1.5, so 1000 becomes 200 + 800 * 1.5 = 1400. Samples at or below black, such as 200
  // and 150, stay as they are, and the last case saturates at 65535.
  const std::vector<Case> cases = {
      {16384, 1000, 1000}, {24576, 1000, 1400}, {24576, 200, 200}, {24576, 150, 150}, {32767, 65535, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gain << " on " << c.in);
    const u32 black = 200;
    TagMapBuilder tags = CaptureTags(kGeometry, &black);
    tags.block(272, EmptyBlob()).block(608, I16Block(kGeometry.fullHeight, [&](u64) { return c.gain; }));
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    CStaticCalibration calibration(nullptr, rep.get());
    auto frame = FrameOf(kGeometry);
    frame->Fill([&](u64, u64) { return c.in; });
    const std::vector<u16> before = frame->Samples();
    EXPECT_EQ(LineGainTable(calibration, &frame->rep()), StepOutcome::kApplied);
    EXPECT_TRUE(OnlyActiveChanged(*frame, before));
    // Checks the first and last active samples, so both the first and the last corrected row are
    // covered.
    EXPECT_EQ(frame->active(0, 0), c.out);
    EXPECT_EQ(frame->active(7, 5), c.out);
  }
}

// Offsets of +100 and a luma gain of 2.0 over 1000: the clamp comes first.
TEST(CalibrationPass, StepsRunInOrderBehindTheirGates) {
  struct Case {
    std::string name;
    bool skipClamp, skipGains, withDefects;
    u16 out;
    std::vector<StepOutcome> outcomes;
  };
  using enum StepOutcome;
  // A step is skipped both when its flag turns it off and when the tags give it nothing to do, as
  // with LineGainTable here, where no line gain block is set.
  const StepOutcome kOff = kSkipped;
  // The output value shows which steps ran and in which order: (1000 + 100) * 2 = 2200, while gain
  // before offset would give 2100. Gain alone gives 2000 and offset alone 1100. The row with
  // defects expects kApplied for FixSpots and AdaptiveSpotFix with the same 2200 in the whole
  // active area.
  const std::vector<Case> cases = {
      {"every step", false, false, false, 2200, {kApplied, kApplied, kOff, kOff, kOff, kOff}},
      {"clamp done while decoding", true, false, false, 2000, {kOff, kApplied, kOff, kOff, kOff, kOff}},
      {"gains done while decoding", false, true, false, 1100, {kApplied, kOff, kOff, kOff, kOff, kOff}},
      {"both done while decoding", true, true, false, 1000, {kOff, kOff, kOff, kOff, kOff, kOff}},
      {"defects and dust are reported as left alone", false, false, true, 2200,
       {kApplied, kApplied, kApplied, kOff, kApplied, kOff}},
  };
  // Parallel to the `outcomes` lists: index i names the step whose outcome is outcomes[i], so the
  // order here is the order in which the pass must report.
  const std::vector<std::string> labels = {"BlackClamp",     "Chroma/Luma Calibration", "FixSpots",
                                           "ZoneAdjustment", "AdaptiveSpotFix",         "LineGainTable"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GainMapGeometry g{kGeometry.left, kGeometry.top, kGeometry.activeWidth, kGeometry.activeHeight, 1, 1};
    CalibrationBlobWriter w;
    w.FloatGainMap(g, std::vector<f32>(g.Cells(), 2.0f));
    if (c.withDefects) w.Defects({{3, 3, 129, 0}, {5, 4, 139, 1280}});
    const u32 black = 0;
    TagMapBuilder tags = CaptureTags(kGeometry, &black);
    tags.block(272, w.Build()).block(547, I16Block(kGeometry.fullHeight, [](u64) { return i16{100}; }));
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    ThreadPool pool("PassTest", 3);
    CStaticCalibration calibration(&pool, rep.get());
    auto frame = FrameOf(kGeometry);
    frame->Fill([](u64, u64) { return u16{1000}; });
    const std::vector<CalibrationStepResult> results =
        calibration.RunCalibrationSteps(&frame->rep(), c.skipClamp, c.skipGains);
    ASSERT_EQ(results.size(), labels.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].label, labels[i]);
      EXPECT_EQ(results[i].outcome, c.outcomes[i]) << labels[i];
    }
    for (u32 y = 0; y < kGeometry.activeHeight; ++y)
      for (u32 x = 0; x < kGeometry.activeWidth; ++x) EXPECT_EQ(frame->active(x, y), c.out) << x << ", " << y;
  }
}

// The tags do hold a row black table, but without block 272 it must not be picked up. The pass
// reports the problem on stdout, returns no results and leaves the frame as it was.
TEST(CalibrationPass, WithoutCalibrationDataNothingRuns) {
  const u32 black = 0;
  TagMapBuilder tags = CaptureTags(kGeometry, &black);
  tags.block(547, I16Block(kGeometry.fullHeight, [](u64) { return i16{100}; }));
  const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
  CStaticCalibration calibration(nullptr, rep.get());
  EXPECT_EQ(calibration.Calibration(), nullptr);
  EXPECT_FALSE(calibration.RowTable());
  auto frame = FrameOf(kGeometry);
  frame->FillRandom(3);
  const std::vector<u16> before = frame->Samples();
  std::vector<CalibrationStepResult> results;
  EXPECT_EQ(RunCapturingOutput([&] { results = calibration.RunCalibrationSteps(&frame->rep(), false, false); }),
            "Calibration Data error\n");
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(frame->Samples(), before);
}

TEST(CalibrationPass, HandsTheCorrectionBlockToTheRepresentation) {
  // Words 0, 4 and 8 are the diagonal of a 3 x 3 matrix stored row by row. A block of kind 4 must
  // come back as that matrix, while kind 3 with the same words must leave the identity.
  std::array<f32, 21> words{};
  words[0] = 2;
  words[4] = 3;
  words[8] = 4;
  struct Case {
    u16 kind;
    std::vector<float> matrix;
  };
  for (const Case& c : {Case{4, {2, 0, 0, 0, 3, 0, 0, 0, 4}}, Case{3, {1, 0, 0, 0, 1, 0, 0, 0, 1}}}) {
    SCOPED_TRACE(c.kind);
    TagMapBuilder tags = CaptureTags(kGeometry);
    tags.block(272, CalibrationBlobWriter().Correction(c.kind, words).Build());
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    // A correction left by an earlier pass is replaced.
    const u32 earlier[CRawImageRep::kCorrectionWords] = {0x40A00000, 0, 0, 0, 0x40A00000, 0, 0, 0, 0x40A00000};
    rep->SetCorrection(1, earlier);
    CStaticCalibration calibration(nullptr, rep.get());
    // The correction has to reach the representation even when there is no frame to work on.
    EXPECT_TRUE(calibration.RunCalibrationSteps(nullptr, false, false).empty());  // no frame: no step
    EXPECT_EQ(rep->GetColorMatrix(), c.matrix);
  }
}

TEST(CalibrationPass, FramesItCannotCorrect) {
  const u32 black = 0;
  TagMapBuilder tags = CaptureTags(kGeometry, &black);
  tags.block(272, LumaBlob(2.0f)).block(547, I16Block(kGeometry.fullHeight, [](u64) { return i16{100}; }));
  // Gives the line gain step a table to apply. Without it that step would be skipped and its
  // message about missing pixels would not be expected below.
  tags.block(608, I16Block(kGeometry.fullHeight, [](u64) { return i16{16384}; }));
  const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
  CStaticCalibration calibration(nullptr, rep.get());

  POBitmapImageRep noPixels(nullptr, 12, 8, 1, 2, 8, 6, 16, 1, false, 0, 0);
  std::vector<CalibrationStepResult> results;
  EXPECT_EQ(RunCapturingOutput([&] { results = calibration.RunCalibrationSteps(&noPixels, false, false); }),
            std::string(kNoPixelsAtBlackClampText) + kNoPixelsAtLineGainText);
  // A frame without pixels still yields one result per step, none of them applied. The 8-bit frame
  // further down is turned away as a whole and yields no results.
  ASSERT_EQ(results.size(), 6u);
  for (const CalibrationStepResult& r : results) EXPECT_NE(r.outcome, StepOutcome::kApplied) << r.label;

  BayerFrame eightBit(12, 8, 2, 1, 8, 6, 0, 8);
  eightBit.FillRandom(5);
  const std::vector<u16> before = eightBit.Samples();
  EXPECT_EQ(RunCapturingOutput([&] { results = calibration.RunCalibrationSteps(&eightBit.rep(), false, false); }),
            kCalibrationFrameFormatText);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(eightBit.Samples(), before);
}

// Malformed or mismatched inputs: the pass keeps to the frame and to the
// tables it was given, and refuses defect lists no frame could hold.
TEST(CalibrationPass, DefectListsAreCappedByTheFramePixels) {
  struct Case {
    std::string name;
    std::vector<BlobDefect> defects;
    bool refused;
  };
  // The cap counts expanded entries, not list records: a single run of 96 gives 96 point defects
  // and is accepted, although no row or column of the frame is that long. One more point makes 97
  // and is refused.
  const u16 pixels = kGeometry.fullWidth * kGeometry.fullHeight;  // 96
  const std::vector<Case> cases = {
      {"one run as long as the frame has pixels", {{3, 0, 132, pixels}}, false},
      {"one more point", {{3, 0, 132, pixels}, {4, 4, 129, 0}}, true},
      {"more dust spots than pixels", std::vector<BlobDefect>(pixels + 1, {4, 4, 139, 300}), true},
      // 262 KB asking for 2^31 - 32768 points: 16 GiB of entries.
      {"billions of points from a small blob", std::vector<BlobDefect>(32768, {0, 0, 132, 65535}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 black = 0;
    TagMapBuilder tags = CaptureTags(kGeometry, &black);
    tags.block(272, CalibrationBlobWriter().Defects(c.defects).Build());
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    std::unique_ptr<CStaticCalibration> calibration;
    // The message is printed during construction, so the object is built inside the capture and
    // held by a pointer declared outside it, which lets the checks below use it.
    const std::string out =
        RunCapturingOutput([&] { calibration = std::make_unique<CStaticCalibration>(nullptr, rep.get()); });
    ASSERT_NE(calibration->Calibration(), nullptr);
    // A refused list does not discard the calibration data: the object stays available with its
    // error code set and both defect lists empty.
    const CCalibrationData& data = *calibration->Calibration();
    EXPECT_EQ(out, c.refused ? kCalibrationListTooLongText : "");
    EXPECT_EQ(data.errorCode, c.refused ? kCalibrationListTooLong : 0u);
    EXPECT_EQ(data.pointDefects.size(), c.refused ? 0u : pixels);
    EXPECT_TRUE(data.dustSpots.empty());
  }
}

TEST(CalibrationPass, StaysInsideMismatchedFramesAndTables) {
  const u32 black = 0;
  TagMapBuilder tags = CaptureTags(kGeometry, &black);
  tags.block(272, LumaBlob(2.0f)).block(547, I16Block(kGeometry.fullHeight, [](u64) { return i16{100}; }));
  tags.block(600, I16Block(2 * kGeometry.fullWidth, [](u64) { return i16{10}; })).value(548, 1);
  const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
  ThreadPool pool("MismatchTest", 3);
  CStaticCalibration calibration(&pool, rep.get());

  // Taller and wider than the tables: sensor rows from 8 on and columns from
  // 12 on have no table entries and keep their black offsets out.
  {
    BayerFrame frame(16, 12, 2, 1, 12, 10);
    frame.Fill([](u64, u64) { return u16{1000}; });
    calibration.RunCalibrationSteps(&frame.rep(), false, false);
    ASSERT_TRUE(frame.GuardsIntact());
    for (u32 y = 0; y < 10; ++y)
      for (u32 x = 0; x < 12; ++x) {
        // A sample needs both its row and its column entry, or it gets neither offset. At (10, 0)
        // the row has an entry but sensor column 12 has none, so the sample stays 1000. At (9, 6)
        // it becomes 1110, outside the gain map, and at (7, 5) it becomes 2220.
        const bool offsets = 1 + y < 8 && 2 + x < 12;
        const bool gained = x < 8 && y < 6;  // the luma map covers kGeometry's active area
        const u16 base = offsets ? 1110 : 1000;
        EXPECT_EQ(frame.active(x, y), gained ? 2 * base : base) << x << ", " << y;
      }
  }
  // A stride shorter than the active rows: each row is corrected only up to
  // its end, never into the next row or past the frame.
  {
    BayerFrame frame(12, 8, 2, 1, 8, 6, 16);  // 8 samples a row
    // Values grow with the column, so a correction written to the wrong column would be visible.
    // The active area starts at column 2 and would run to column 9, but a row ends after column 7,
    // leaving six samples to correct; column 2 becomes 2 * (1002 + 110) = 2224.
    frame.Fill([](u64 column, u64) { return static_cast<u16>(1000 + column); });
    calibration.RunCalibrationSteps(&frame.rep(), false, false);
    ASSERT_TRUE(frame.GuardsIntact());
    for (u32 r = 0; r < 8; ++r)
      for (u32 col = 0; col < 8; ++col) {
        const bool corrected = r >= 1 && r < 7 && col >= 2;
        const u16 in = static_cast<u16>(1000 + col);
        EXPECT_EQ(frame.at(col, r), corrected ? 2 * (in + 110) : in) << col << ", " << r;
      }
  }
}

// The same frame and calibration give bit-identical results on pools of 1, 3
// and 16 threads.
TEST(CalibrationPass, ResultDoesNotDependOnThePoolSize) {
  // The 77 active rows divide evenly by neither 3 nor 16, so the bands cannot all have the same
  // height, and a mistake at a band edge would make the results differ.
  const CaptureGeometry g{220, 90, 5, 3, 203, 77};
  const u32 black = 64;
  TagMapBuilder tags = CaptureTags(g, &black);
  tags.block(272, lumetra::test::MixedGainMapBlob(g, 21, true))
      .block(602, lumetra::test::RandomI16Block(2 * g.fullHeight, 1, -1600, 1600))
      .value(546, 1)
      .block(618, lumetra::test::RandomI16Block(2 * g.fullWidth, 2, -800, 800))
      .value(548, 1);
  std::optional<std::vector<u16>> reference;
  std::vector<u16> input;
  for (u32 threads : {1u, 3u, 16u}) {
    SCOPED_TRACE(threads);
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    ThreadPool pool("PoolSizeTest", threads);
    CStaticCalibration calibration(&pool, rep.get());
    ASSERT_NE(calibration.Calibration(), nullptr);
    EXPECT_EQ(calibration.Calibration()->errorCode, 0u);
    BayerFrame frame(g.fullWidth, g.fullHeight, g.left, g.top, g.activeWidth, g.activeHeight);
    // The same seed on each turn gives each pool size identical input, which the comparison with
    // the reference relies on.
    frame.FillRandom(9);
    input = frame.Samples();
    calibration.RunCalibrationSteps(&frame.rep(), false, false);
    EXPECT_TRUE(OnlyActiveChanged(frame, input));
    if (!reference) {
      reference = frame.Samples();
      // Guards against an empty success: if the pass changed nothing, the three results would
      // agree as well.
      EXPECT_NE(*reference, input);
    } else {
      EXPECT_EQ(frame.Samples(), *reference);
    }
  }
}

}  // namespace
}  // namespace Vm::IC

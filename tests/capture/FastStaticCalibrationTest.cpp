/*
 * Exercises the calibration that is applied to pairs of rows while a frame is being decoded. An
 * object is built from a capture's tags, told the frame's geometry, and then called once per row
 * pair, possibly from several threads at once. The tests settle which tag combinations enable it,
 * how offsets round, add and saturate, which gain maps it leaves alone, and that samples outside
 * the active area survive. One test runs the separate whole-frame pass on the same input and
 * demands identical samples.
 */
#include "capture/FastStaticCalibration.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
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
using lumetra::test::CalibrationBlobWriter;
using lumetra::test::CaptureGeometry;
using lumetra::test::CaptureTags;
using lumetra::test::GainMapGeometry;
using lumetra::test::I16Block;
using lumetra::test::RandomI16Block;
using lumetra::test::TagMapBuilder;

// Frame 12 x 8, active 8 x 6 at (2, 1).
constexpr CaptureGeometry kGeometry{12, 8, 2, 1, 8, 6};
// Handed to CaptureTags by address. With a black of 0 the expected samples are simply input plus
// offset.
constexpr u32 kBlack = 0;

// The samples still have to be filled by the caller before the frame is used.
std::unique_ptr<BayerFrame> FrameOf(const CaptureGeometry& g) {
  return std::make_unique<BayerFrame>(g.fullWidth, g.fullHeight, g.left, g.top, g.activeWidth, g.activeHeight);
}

// Every row pair of the active area, the way the decoder hands them over:
// spread over the pool's workers, concurrently.
void ApplyToEveryPair(const CFastStaticCalibration& fast, BayerFrame& frame, ThreadPool& pool) {
  const u32 height = frame.rep().GetActiveHeight();
  const u32 jobs = pool.GetThreadCount();
  // Job j takes pairs j, j + jobs, j + 2 jobs and so on: with 3 jobs and 6 rows they start at rows
  // 0, 2 and 4. No two jobs share a row, so the frame needs no lock. The job number is captured by
  // value because the loop variable changes before the tasks are done.
  for (u32 j = 0; j < jobs; ++j)
    pool.AddTask([&, j] {
      for (u32 L = 2 * j; L < height; L += 2 * jobs) fast.Apply(frame.activeRow(L), L);
    });
  // Must finish before this function returns, since the tasks hold references to its locals.
  pool.Run();
}

// Says nothing about whether the active samples changed; callers test that separately, or a run
// that did nothing would pass.
testing::AssertionResult OnlyActiveChanged(const BayerFrame& f, const std::vector<u16>& before) {
  if (!f.GuardsIntact()) return testing::AssertionFailure() << "guard samples overwritten";
  const std::vector<u16> after = f.Samples();
  for (u64 i = 0; i < after.size(); ++i)
    if (!f.InActiveArea(i % f.pitch(), i / f.pitch()) && after[i] != before[i])
      return testing::AssertionFailure() << "column " << i % f.pitch() << ", row " << i / f.pitch() << " changed";
  return testing::AssertionSuccess();
}

// The row table has to come from tag 602. A column table of tag 618 may go with it, but one of tag
// 600 disables the object unless its entries over the active width are zero.
TEST(FastStaticCalibration, EnabledOnlyForTheOffsetForm) {
  const auto nonZero = [](u64 i) { return static_cast<i16>(16 * (i % 5) - 32); };
  // The table has 24 entries, of which the first 8 are zero; the 48s after them must not count.
  const auto zeroOverActiveWidth = [](u64 i) { return static_cast<i16>(i < kGeometry.activeWidth ? 0 : 48); };
  struct Case {
    std::string name;
    std::optional<u32> rowTag, columnTag;
    // Left empty in the cases without a column tag, where it is never called.
    std::function<i16(u64)> column;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"row table of tag 602", 602, {}, {}, true},
      {"row table of tag 547", 547, {}, {}, false},
      {"row table of tag 601", 601, {}, {}, false},
      {"no row table", {}, {}, {}, false},
      {"602 with 618", 602, 618, nonZero, true},
      {"602 with 600 zero over its first active-width values", 602, 600, zeroOverActiveWidth, true},
      {"602 with 600", 602, 600, nonZero, false},
  };
  ThreadPool pool("FastEnabledTest", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagMapBuilder tags = CaptureTags(kGeometry, &kBlack);
    const auto rowValue = [](u64 i) { return static_cast<i16>(16 * (i % 7)); };
    // Two entries per row of the full frame, one for even and one for odd columns.
    if (c.rowTag) tags.block(*c.rowTag, I16Block(2 * kGeometry.fullHeight, rowValue));
    if (c.columnTag) tags.block(*c.columnTag, I16Block(2 * kGeometry.fullWidth, c.column));
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    CFastStaticCalibration fast(*rep);
    EXPECT_EQ(fast.IsEnabled(), c.enabled);

    auto frame = FrameOf(kGeometry);
    frame->FillRandom(4, 1000, 60000);
    const std::vector<u16> before = frame->Samples();
    fast.SetGeometry(frame->rep());
    ApplyToEveryPair(fast, *frame, pool);
    // Geometry and rows are passed in the disabled cases too, which shows that Apply then leaves
    // the samples as they were and callers need not ask first.
    EXPECT_EQ(frame->Samples() != before, c.enabled);
    EXPECT_TRUE(OnlyActiveChanged(*frame, before));
  }
}

TEST(FastStaticCalibration, BlackOffsetsPerRowPair) {
  struct Case {
    std::string name;
    i16 even, odd;  // row table values for every row, in sixteenths
    std::optional<i16> column;  // column table value for every entry
    u16 inEven, inOdd, outEven, outOdd;
  };
  // Each offset is divided by 16 and rounded down before they are added: -17 gives -2 and 40 gives
  // 2, so 1000 stays 1000. Adding first would give 23 / 16 -> 1 and 1001. Rounding toward zero
  // would turn -17 into -1 and 998 into 999.
  const std::vector<Case> cases = {
      {"sixteenths rounded down", -17, 33, {}, 1000, 1000, 998, 1002},
      {"saturation", -320, 160, {}, 10, 65530, 0, 65535},
      {"row and column offsets add", -17, 33, 40, 1000, 1000, 1000, 1004},
  };
  ThreadPool pool("FastOffsetTest", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagMapBuilder tags = CaptureTags(kGeometry, &kBlack);
    tags.block(602, I16Block(2 * kGeometry.fullHeight, [&](u64 i) { return i % 2 ? c.odd : c.even; }));
    if (c.column) tags.block(618, I16Block(2 * kGeometry.fullWidth, [&](u64) { return *c.column; }));
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    CFastStaticCalibration fast(*rep);
    // Fatal, because a disabled object would leave the frame alone and fail at pixel after pixel
    // below.
    ASSERT_TRUE(fast.IsEnabled());
    auto frame = FrameOf(kGeometry);
    // Parity is counted from the active area's left edge. Left of it the unsigned subtraction
    // wraps, which keeps the parity intact.
    frame->Fill([&](u64 column, u64) { return (column - kGeometry.left) % 2 ? c.inOdd : c.inEven; });
    fast.SetGeometry(frame->rep());
    ApplyToEveryPair(fast, *frame, pool);
    for (u32 y = 0; y < kGeometry.activeHeight; ++y)
      for (u32 x = 0; x < kGeometry.activeWidth; ++x)
        EXPECT_EQ(frame->active(x, y), x % 2 ? c.outOdd : c.outEven) << x << ", " << y;
  }
}

// With the offset form the black clamp of the pass and the offsets of the
// decoder agree, and the gain maps are the pass's own arithmetic restricted
// to each pair: the frames must be identical, whatever the pool.
TEST(FastStaticCalibration, MatchesThePass) {
  const std::vector<CaptureGeometry> geometries = {
      {220, 90, 5, 3, 203, 76},  // odd active width
      {220, 90, 4, 2, 202, 77},  // odd active height: the last pair's second row is outside the area
  };
  for (const CaptureGeometry& g : geometries) {
    SCOPED_TRACE(testing::Message() << g.activeWidth << " x " << g.activeHeight);
    const u32 black = 64;
    TagMapBuilder tags = CaptureTags(g, &black);
    // Gain maps, row offsets and column offsets are all present, so their order and rounding have
    // to agree as well. In sixteenths, the tables reach about 100 and 50 sample units either way.
    tags.block(272, lumetra::test::MixedGainMapBlob(g, 33))
        .block(602, RandomI16Block(2 * g.fullHeight, 3, -1600, 1600))
        .value(546, 1)
        .block(618, RandomI16Block(2 * g.fullWidth, 4, -800, 800))
        .value(548, 1);
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());

    // The reference is computed once, on a single thread, and each pool size below is held against
    // it.
    ThreadPool one("PassTest", 1);
    CStaticCalibration pass(&one, rep.get());
    BayerFrame passed(g.fullWidth, g.fullHeight, g.left, g.top, g.activeWidth, g.activeHeight);
    passed.FillRandom(12);
    const std::vector<u16> input = passed.Samples();
    pass.RunCalibrationSteps(&passed.rep(), false, false);
    // Keeps the comparison from passing emptily when neither path has altered the frame.
    ASSERT_NE(passed.Samples(), input);

    for (u32 threads : {1u, 3u, 16u}) {
      SCOPED_TRACE(threads);
      ThreadPool pool("FastTest", threads);
      CFastStaticCalibration fast(*rep);
      ASSERT_TRUE(fast.IsEnabled());
      BayerFrame decoded(g.fullWidth, g.fullHeight, g.left, g.top, g.activeWidth, g.activeHeight);
      // The same argument as for the reference frame reproduces its input, on which both
      // comparisons below depend.
      decoded.FillRandom(12);
      // Needed before GetGeometry and Apply, which work from what is stored here.
      fast.SetGeometry(decoded.rep());
      u32 left = 0, top = 0, width = 0, height = 0;
      fast.GetGeometry(left, top, width, height);
      EXPECT_EQ(std::vector<u32>({left, top, width, height}),
                std::vector<u32>({g.left, g.top, g.activeWidth, g.activeHeight}));
      ApplyToEveryPair(fast, decoded, pool);
      // Tested ahead of the full comparison so that a stray write is reported with its column and
      // row.
      EXPECT_TRUE(OnlyActiveChanged(decoded, input));
      EXPECT_EQ(decoded.Samples(), passed.Samples());
    }
  }
}

// Lone maps with a step of 1 in both directions and at least 3 x 3 pixels
// are not applied during decoding; narrower ones are.
TEST(FastStaticCalibration, PerPixelLoneMapsAreNotApplied) {
  struct Case {
    GainMapGeometry map;
    bool applied;
  };
  for (const Case& c : {Case{{3, 2, 5, 4, 1, 1}, false}, Case{{3, 2, 2, 4, 1, 1}, true}, Case{{3, 2, 5, 2, 1, 1}, true},
                        Case{{3, 2, 6, 4, 2, 1}, true}}) {
    SCOPED_TRACE(testing::Message() << c.map.width << " x " << c.map.height << ", step " << c.map.stepX);
    TagMapBuilder tags = CaptureTags(kGeometry, &kBlack);
    tags.block(272, CalibrationBlobWriter().FloatGainMap(c.map, std::vector<f32>(c.map.Cells(), 2.0f)).Build());
    // All offsets are zero: the table switches the object on without altering a sample, so a
    // change can only come from the gain map.
    tags.block(602, I16Block(2 * kGeometry.fullHeight, [](u64) { return i16{0}; }));
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    CFastStaticCalibration fast(*rep);
    auto frame = FrameOf(kGeometry);
    frame->Fill([](u64, u64) { return u16{1000}; });
    const std::vector<u16> before = frame->Samples();
    fast.SetGeometry(frame->rep());
    for (u32 L = 0; L < kGeometry.activeHeight; L += 2) fast.Apply(frame->activeRow(L), L);
    EXPECT_EQ(frame->Samples() != before, c.applied);
    // The map starts at frame position (3, 2), which is (1, 1) in an active area that begins at
    // (2, 1). A gain of 2 turns 1000 into 2000 there.
    EXPECT_EQ(frame->active(1, 1), c.applied ? 2000 : 1000);
  }
}

TEST(FastStaticCalibration, TouchesNothingOutsideItsGeometry) {
  TagMapBuilder tags = CaptureTags(kGeometry, &kBlack);
  // 160 sixteenths add 10 to each sample that is reached, which makes a processed row easy to
  // tell.
  tags.block(602, I16Block(2 * kGeometry.fullHeight, [](u64) { return i16{160}; }));
  const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
  CFastStaticCalibration fast(*rep);
  auto frame = FrameOf(kGeometry);
  frame->Fill([](u64, u64) { return u16{1000}; });
  const std::vector<u16> before = frame->Samples();

  fast.Apply(frame->activeRow(0), 0);  // no geometry yet
  BayerFrame eightBit(12, 8, 2, 1, 8, 6, 0, 8);
  // An 8-bit frame is accepted as an argument but yields no usable geometry, so the call after it
  // still does nothing.
  fast.SetGeometry(eightBit.rep());
  fast.Apply(frame->activeRow(0), 0);
  EXPECT_EQ(frame->Samples(), before);

  fast.SetGeometry(frame->rep());
  fast.Apply(nullptr, 0);
  // The pointer is to frame row 7, the last one, so the memory is valid; it is the row number,
  // equal to the active height, that must stop the call.
  fast.Apply(frame->activeRow(0) + 6 * frame->pitch(), 6);  // past the active height
  EXPECT_EQ(frame->Samples(), before);
  fast.Apply(frame->activeRow(4), 4);
  // Row 5 was not passed itself: it is the second row of the pair that starts at row 4. Row 3
  // belongs to the pair before and keeps its value.
  EXPECT_EQ(frame->active(0, 5), 1010);
  EXPECT_EQ(frame->active(0, 3), 1000);
}

TEST(FastStaticCalibration, HandsTheCorrectionBlockToTheRepresentation) {
  std::array<f32, 21> words{};
  // Words 0, 4 and 8 are the diagonal of a 3 x 3 matrix stored row by row in the first nine words.
  words[0] = 2;
  words[4] = 3;
  words[8] = 4;
  TagMapBuilder tags = CaptureTags(kGeometry);
  tags.block(272, CalibrationBlobWriter().Correction(4, words).Build());
  const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
  // Construction alone writes the matrix into the representation, without geometry or rows, and
  // does so even though the object ends up disabled.
  const CFastStaticCalibration fast(*rep);
  EXPECT_FALSE(fast.IsEnabled());  // no black tables
  EXPECT_EQ(rep->GetColorMatrix(), (std::vector<float>{2, 0, 0, 0, 3, 0, 0, 0, 4}));
}

}  // namespace
}  // namespace Vm::IC

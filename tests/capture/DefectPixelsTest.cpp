#include "capture/DefectPixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <set>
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

constexpr u16 kPointDefect = 129;
constexpr u16 kColumnRun = 132;
constexpr u16 kHot = 60000;

// Sensor column, row and value.
struct Pixel {
  u32 column, row;
  u16 value;
};

BlobDefect Point(u32 column, u32 row) { return {static_cast<u16>(column), static_cast<u16>(row), kPointDefect, 0}; }

// A column run of count defects at a column far outside every frame here:
// it only makes the list longer.
BlobDefect Padding(u32 count) { return {5000, 0, kColumnRun, static_cast<u16>(count)}; }

struct Repair {
  std::unique_ptr<BayerFrame> frame;
  std::vector<u16> before;
  StepOutcome outcome = StepOutcome::kSkipped;
  std::string output;
};

// Runs the step over a frame of the geometry filled with fill, or with
// random samples when random is set, and pixels set on top.
Repair RunFixSpots(const CaptureGeometry& g, const std::vector<BlobDefect>& defects, u16 fill,
                   const std::vector<Pixel>& pixels, u32 stride = 0, bool random = false) {
  TagMapBuilder tags = CaptureTags(g);
  tags.block(272, CalibrationBlobWriter().Defects(defects).Build());
  const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
  CStaticCalibration calibration(nullptr, rep.get());
  EXPECT_NE(calibration.Calibration(), nullptr);
  EXPECT_EQ(calibration.Calibration()->errorCode, 0u);

  Repair r;
  r.frame =
      std::make_unique<BayerFrame>(g.fullWidth, g.fullHeight, g.left, g.top, g.activeWidth, g.activeHeight, stride);
  if (random)
    r.frame->FillRandom(17, 1000, 50000);
  else
    r.frame->Fill([&](u64, u64) { return fill; });
  for (const Pixel& p : pixels) r.frame->at(p.column, p.row) = p.value;
  r.before = r.frame->Samples();
  testing::internal::CaptureStdout();
  r.outcome = FixSpots(calibration, &r.frame->rep());
  std::fflush(stdout);
  r.output = testing::internal::GetCapturedStdout();
  return r;
}

// Guards intact and no sample changed but those at the given positions.
testing::AssertionResult OnlyThese(const Repair& r, const std::set<std::pair<u64, u64>>& allowed) {
  if (!r.frame->GuardsIntact()) return testing::AssertionFailure() << "guard samples overwritten";
  const std::vector<u16> after = r.frame->Samples();
  const u64 pitch = r.frame->pitch();
  for (u64 i = 0; i < after.size(); ++i)
    if (after[i] != r.before[i] && !allowed.count({i % pitch, i / pitch}))
      return testing::AssertionFailure() << "column " << i % pitch << ", row " << i / pitch << " changed";
  return testing::AssertionSuccess();
}

TEST(DefectPixels, ScatteredOrderVisitsEveryDefectOnce) {
  std::vector<u32> order;
  ScatteredOrder(5, order);
  EXPECT_EQ(order.size(), 8u);
  EXPECT_EQ(std::vector<u32>(order.begin(), order.begin() + 5), (std::vector<u32>{0, 1, 4, 3, 2}));
  ScatteredOrder(8, order);
  EXPECT_EQ(order, (std::vector<u32>{0, 1, 5, 3, 7, 2, 6, 4}));

  for (u32 n : {1u, 2u, 3u, 7u, 9u, 1000u, 65535u, 65536u, 65537u, 1048575u, 1048576u}) {
    SCOPED_TRACE(n);
    ScatteredOrder(n, order);
    EXPECT_GE(order.size(), n);
    EXPECT_LT(order.size() / 2, std::max(n, 1u));
    std::vector<u32> first(order.begin(), order.begin() + n);
    std::sort(first.begin(), first.end());
    std::vector<u32> expected(n);
    std::iota(expected.begin(), expected.end(), 0u);
    EXPECT_EQ(first, expected);
  }
}

// Keys that all land in one bucket make it grow past its first room twice;
// duplicates are held and removed together.
TEST(DefectPixels, SetOfPackedCoordinates) {
  std::vector<u32> colliding;
  const u32 bucket = simple32set::Bucket(0x00100020);
  for (u32 k = 0; colliding.size() < 40; ++k)
    if (simple32set::Bucket(k) == bucket) colliding.push_back(k);
  const u32 elsewhere = [&] {
    u32 k = 0;
    while (simple32set::Bucket(k) == bucket) ++k;
    return k;
  }();
  std::vector<u32> keys = colliding;
  keys.push_back(colliding[7]);
  keys.push_back(colliding[7]);
  keys.push_back(elsewhere);
  simple32set set(keys.data(), static_cast<i32>(keys.size()));

  for (u32 k : keys) EXPECT_TRUE(set.Contains(k)) << k;
  EXPECT_FALSE(set.Contains(colliding.back() + 1));
  set.Remove(colliding[7]);
  EXPECT_FALSE(set.Contains(colliding[7]));
  for (u32 k : colliding) EXPECT_EQ(set.Contains(k), k != colliding[7]) << k;
  for (u32 k : colliding) set.Remove(k);
  for (u32 k : colliding) EXPECT_FALSE(set.Contains(k)) << k;
  EXPECT_TRUE(set.Contains(elsewhere));
  set.Remove(12345678);  // not held: nothing happens
  EXPECT_TRUE(set.Contains(elsewhere));
}

// Frame 40 x 40, active 32 x 32 at (4, 3). The sites named in each case
// are the defects; every other pixel holds fill unless set.
constexpr CaptureGeometry kSmall{40, 40, 4, 3, 32, 32};

struct Fixture {
  std::string name;
  u16 fill;
  std::vector<Pixel> pixels;
  std::vector<Pixel> expected;  // the defects and the values they get
};

void CheckFixtures(const CaptureGeometry& g, const std::vector<Fixture>& fixtures, u32 padding) {
  for (const Fixture& c : fixtures) {
    SCOPED_TRACE(c.name);
    std::vector<BlobDefect> defects;
    if (padding) defects.push_back(Padding(padding - static_cast<u32>(c.expected.size())));
    std::set<std::pair<u64, u64>> sites;
    for (const Pixel& d : c.expected) {
      defects.push_back(Point(d.column, d.row));
      sites.insert({d.column, d.row});
    }
    const Repair r = RunFixSpots(g, defects, c.fill, c.pixels);
    EXPECT_EQ(r.outcome, StepOutcome::kApplied);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(OnlyThese(r, sites));
    for (const Pixel& d : c.expected) EXPECT_EQ(r.frame->at(d.column, d.row), d.value) << d.column << ", " << d.row;
  }
}

// The second pass overwrites the first; a first-pass value shows in the
// second pass of the defect above it when that one comes earlier in the
// order. On an even field the ratios are all 512 and an even site's estimate
// is the mean of the pixels above and below.
TEST(DefectPixels, TwoPassRepair) {
  const std::vector<Fixture> fixtures = {
      // Ratios 640, 512, 409 and 256 at the diagonals (1000 over neighbour
      // sums of 1600, 2000, 2500 and 4000): (512 + 409) x (900 + 1300) / 2048.
      {"even site: middle ratios times the pixels above and below",
       1000,
       {{16, 13, kHot},
        {14, 10, 800},
        {14, 12, 800},
        {14, 14, 1250},
        {14, 16, 1250},
        {18, 14, 2000},
        {18, 16, 2000},
        {16, 12, 900},
        {16, 14, 1300}},
       {{16, 13, 989}}},
      {"a dark field gives at least 20, on even and odd sites", 0, {}, {{16, 13, 20}, {23, 13, 20}}},
      // The odd site's first pass takes its diagonals (900 + 1300) / 2 = 1100;
      // the site above gets (1000 + 1100) / 2, the odd site then
      // ((1050 + 1000) / 2 + 1000) / 2.
      {"odd site: first pass from the diagonals at distance 1",
       1000,
       {{17, 12, 50000}, {17, 13, kHot}, {16, 12, 600}, {18, 12, 900}, {16, 14, 1300}, {18, 14, 1500}},
       {{17, 12, 1050}, {17, 13, 1012}}},
      // (17, 13) comes first and leaves out its defective diagonal (18, 14):
      // the median of 600, 1300 and 1500. (18, 14) then takes the repaired
      // 1300 with 500, 2000 and 2500: 1650, which (18, 13) averages with
      // the 1300 above it.
      {"a defect repaired first serves its neighbour, not the other way round",
       1000,
       {{17, 13, 50000},
        {18, 13, 40000},
        {18, 14, kHot},
        {16, 12, 600},
        {18, 12, 1300},
        {16, 14, 1500},
        {19, 13, 500},
        {17, 15, 2000},
        {19, 15, 2500}},
       {{17, 13, 1000}, {18, 13, 1475}, {18, 14, 1118}}},
      // (6, 18) is 2 columns inside the active area: its first pass takes
      // the diagonals at distance 6 and 12 to the right (700, 1100, 1500,
      // 3000), not those outside the area nor its near diagonals. Its second
      // pass would reach outside the area: the first pass's value stays.
      {"near the active area's border: distant diagonals inside it",
       1000,
       {{6, 18, kHot},
        {12, 12, 700},
        {12, 24, 1100},
        {18, 6, 1500},
        {18, 30, 3000},
        {0, 12, 9000},
        {0, 24, 9000},
        {5, 17, 5000},
        {7, 17, 5000},
        {5, 19, 5000},
        {7, 19, 5000}},
       {{6, 18, 1300}}},
  };
  CheckFixtures(kSmall, fixtures, 0);
}

// Frame 272 x 256 (enough pixels for a list of 65536), active 256 x 248 at
// (8, 4). Each list is padded to exactly 65536 defects outside the frame.
constexpr CaptureGeometry kLarge{272, 256, 8, 4, 256, 248};

TEST(DefectPixels, OnePassRepair) {
  std::vector<Pixel> block;  // 9 x 9 defects at the active area's corner
  for (u32 row = 4; row < 13; ++row)
    for (u32 column = 8; column < 17; ++column) block.push_back({column, row, kHot});
  const std::vector<Fixture> fixtures = {
      // 900, 1000, 1100, 1300: (1000 + 1100 + 1300) / 3, spread too wide for
      // the mean; 1000 .. 1030 lie close: their mean.
      {"middle three of the same-colour ring, or the mean when close",
       1000,
       {{40, 40, kHot},
        {40, 38, 900},
        {38, 40, 1000},
        {42, 40, 1100},
        {40, 42, 1300},
        {80, 40, kHot},
        {80, 38, 1000},
        {78, 40, 1010},
        {82, 40, 1020},
        {80, 42, 1030}},
       {{40, 40, 1133}, {80, 40, 1015}}},
      // Each leaves the other out, repaired or not: 3 + 4 candidates.
      {"defects never serve as candidates",
       1000,
       {{40, 60, kHot},
        {42, 60, kHot},
        {40, 58, 900},
        {38, 60, 1100},
        {40, 62, 1300},
        {38, 58, 700},
        {42, 58, 1000},
        {38, 62, 1600},
        {42, 62, 1800},
        {44, 60, 1200},
        {44, 58, 2000},
        {44, 62, 1400}},
       {{40, 60, 1133}, {42, 60, 1300}}},
      // On the area's left edge: 3 of ring 0 and 2 of ring 1 are inside it,
      // (900 .. 1300): (1000 + 1100 + 1200) / 3. The pixels left of the area
      // are not used.
      {"neighbours outside the active area are no candidates",
       1000,
       {{8, 40, kHot},
        {8, 38, 900},
        {10, 40, 1000},
        {8, 42, 1100},
        {10, 38, 1200},
        {10, 42, 1300},
        {6, 40, 9000},
        {6, 38, 9000},
        {6, 42, 9000},
        {4, 40, 9000}},
       {{8, 40, 1100}}},
      {"the active area's first and last rows are left alone",
       1000,
       {{100, 4, kHot}, {100, 5, kHot}, {100, 250, kHot}, {100, 251, kHot}},
       {{100, 4, kHot}, {100, 5, 1000}, {100, 250, 1000}, {100, 251, kHot}}},
  };
  CheckFixtures(kLarge, fixtures, 65536);

  // The centre of the block has no neighbour within 4 that is not a defect:
  // the diagonals at distance 6, clamped into the active area, give 1200,
  // 1300, 1400 and 5000: (1300 + 1400 + 5000) / 3.
  std::vector<BlobDefect> defects = {Padding(65536 - 81)};
  std::set<std::pair<u64, u64>> sites;
  for (const Pixel& p : block) {
    defects.push_back(Point(p.column, p.row));
    sites.insert({p.column, p.row});
  }
  std::vector<Pixel> pixels = block;
  pixels.insert(pixels.end(), {{8, 4, 1200}, {18, 14, 1300}, {18, 4, 1400}, {8, 14, 5000}});
  const Repair r = RunFixSpots(kLarge, defects, 1000, pixels);
  EXPECT_EQ(r.outcome, StepOutcome::kApplied);
  EXPECT_TRUE(OnlyThese(r, sites));
  EXPECT_EQ(r.frame->at(12, 8), 2566);
}

// The same isolated defect: the two-pass method gives the mean of the pixels
// above and below, the one-pass method the middle three of its ring.
TEST(DefectPixels, ListsOf65536AndMoreTakeTheOnePassMethod) {
  const std::vector<Pixel> ring = {{40, 40, kHot}, {40, 38, 900}, {38, 40, 1000}, {42, 40, 1100}, {40, 42, 1300}};
  for (u32 n : {65535u, 65536u}) {
    SCOPED_TRACE(n);
    const Repair r = RunFixSpots(kLarge, {Padding(n - 1), Point(40, 40)}, 1000, ring);
    EXPECT_EQ(r.outcome, StepOutcome::kApplied);
    EXPECT_EQ(r.frame->at(40, 40), n < 65536 ? 1000 : 1133);
  }
}

// Defects outside the active area, on its edges, outside the frame and past
// the end of short rows: only the defects inside the area change, and
// nothing outside it is read (the sanitizer build checks the frame's bounds).
TEST(DefectPixels, KeepsToTheActiveArea) {
  struct Case {
    std::string name;
    CaptureGeometry g;
    u32 stride;
    std::vector<BlobDefect> defects;
    bool repairs;  // whether most of the defects in the area get a value
  };
  // Corners, edges and the sites just outside the frame; a column run from
  // row 2 through the frame and far beyond it.
  const auto edges = [](u32 w, u32 h, u16 run) {
    std::vector<BlobDefect> d;
    for (u32 c : {0u, 1u, 2u, 3u, 4u, 5u, w / 2, w - 6, w - 5, w - 4, w - 3, w - 2, w - 1})
      for (u32 r : {0u, 1u, 3u, 4u, h / 2, h - 5, h - 4, h - 2, h - 1}) d.push_back(Point(c, r));
    for (u32 c : {w, w + 1, w + 6, 65535u}) d.push_back(Point(c, h / 2));
    for (u32 r : {h, h + 3, 65535u}) d.push_back(Point(w / 2, r));
    d.push_back(Point(65535, 65535));
    d.push_back({static_cast<u16>(w / 3), 2, kColumnRun, run});
    return d;
  };
  // Lists are capped by the frame's pixel count.
  std::vector<BlobDefect> longList = edges(272, 256, 3000);
  longList.push_back(Padding(65535));
  const std::vector<Case> cases = {
      {"active area over the whole frame", {24, 20, 0, 0, 24, 20}, 0, edges(24, 20, 240), true},
      {"frame past the active area", {40, 40, 4, 3, 32, 32}, 0, edges(40, 40, 800), true},
      {"one pass, active area over the whole frame", {272, 256, 0, 0, 272, 256}, 0, longList, true},
      {"one pass, frame past the active area", {272, 256, 8, 4, 256, 248}, 0, longList, true},
      // Rows of 8 samples: columns 8 to 11 of the description are not in
      // memory. An active area 6 pixels across has nothing to estimate from.
      {"rows shorter than the sensor",
       {12, 8, 2, 1, 8, 6},
       16,
       {Point(7, 3), Point(8, 3), Point(9, 4), Point(11, 6), Point(4, 7), Point(5, 2), Point(1, 3)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u64 columns = c.stride ? c.stride / 2 : c.g.fullWidth;
    const auto inArea = [&](u64 column, u64 row) {
      return column >= c.g.left && column < std::min<u64>(columns, c.g.left + c.g.activeWidth) && row >= c.g.top &&
             row < c.g.top + c.g.activeHeight;
    };
    std::set<std::pair<u64, u64>> sites;
    std::vector<Pixel> hot;
    for (const BlobDefect& d : c.defects) {
      const u32 run = d.type == kColumnRun ? std::min<u32>(d.value, 65536 - d.y) : 1;
      for (u32 k = 0; k < run; ++k) {
        const u64 row = d.y + k;
        if (d.x < columns && row < c.g.fullHeight) hot.push_back({d.x, static_cast<u32>(row), kHot});
        if (inArea(d.x, row)) sites.insert({d.x, row});
      }
    }
    const Repair r = RunFixSpots(c.g, c.defects, 0, hot, c.stride, true);
    EXPECT_EQ(r.outcome, StepOutcome::kApplied);
    EXPECT_TRUE(OnlyThese(r, sites));
    u64 repaired = 0;
    for (const auto& [column, row] : sites) repaired += r.frame->at(column, row) != kHot;
    if (c.repairs)
      EXPECT_GT(repaired, sites.size() / 2);
    else
      EXPECT_EQ(repaired, 0u);
  }
}

// More than 1,048,576 defects: the message, and only the first 1,048,576 of
// the list (not of its sorted order) are repaired.
TEST(DefectPixels, ListsAreCutAt1048576) {
  const CaptureGeometry g{1040, 1024, 8, 8, 1024, 1008};  // 1,064,960 pixels
  std::vector<BlobDefect> defects = {Point(300, 100)};
  for (int i = 0; i < 16; ++i) defects.push_back({2000, 0, kColumnRun, 65535});
  for (u16 k = 0; k < 15; ++k) defects.push_back(Point(3000, k));
  defects.push_back(Point(200, 100));  // the 1,048,577th
  const Repair r = RunFixSpots(g, defects, 1000, {{300, 100, kHot}, {200, 100, kHot}});
  EXPECT_EQ(r.outcome, StepOutcome::kApplied);
  EXPECT_EQ(r.output, kTooManyDefectsText);
  EXPECT_EQ(r.frame->at(300, 100), 1000);
  EXPECT_EQ(r.frame->at(200, 100), kHot);
  EXPECT_TRUE(OnlyThese(r, {{300, 100}}));
}

TEST(DefectPixels, NothingToRepair) {
  const Repair r = RunFixSpots(kSmall, {{10, 10, 139, 300}}, 1000, {});  // a dust spot only
  EXPECT_EQ(r.outcome, StepOutcome::kSkipped);
  EXPECT_EQ(r.frame->Samples(), r.before);
}

}  // namespace
}  // namespace Vm::IC

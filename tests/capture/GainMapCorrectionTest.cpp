/*
 * Runs synthetic Bayer frames through the gain-map functions and compares the samples with fixed
 * tables or with a slower per-pixel computation; the planning test compares only pointers and
 * needs no frame. Gains are Q13, so 8192 stands for 1.0. A frame test builds maps from a geometry
 * and cells, wraps the frame in a target with a black level, corrects it in place and reads it
 * back. Maps act as a set of chroma A, chroma B, luma and optional divisor, or alone by family,
 * and the two ways differ in sites and interpolation. Map origins are sensor coordinates,
 * expectations active-area ones.
 */
#include "capture/GainMapCorrection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/BayerFrame.h"

namespace Vm::IC {
namespace {

using lumetra::test::BayerFrame;

// Position and size are in sensor pixels, not cells: a width of 8 with a step of 4 gives two cells
// across. The order of the fields matters because the tests use positional initialisation.
struct Geometry {
  u16 x0, y0, width, height, stepX, stepY;
};

// A single value fills the whole map; otherwise the cells are given row by row, and at() throws
// when there are fewer than the geometry needs.
GainMap Map(const Geometry& g, const std::vector<u16>& cells) {
  GainMap m;
  m.x0 = g.x0;
  m.y0 = g.y0;
  m.width = g.width;
  m.height = g.height;
  m.stepX = g.stepX;
  m.stepY = g.stepY;
  // The cell count is derived from the size and steps, so those fields have to be set before this
  // call.
  const u64 n = m.CellCount();
  m.cells.reset(new u16[n]);
  for (u64 i = 0; i < n; ++i) m.cells[i] = cells.size() == 1 ? cells[0] : cells.at(i);
  m.capacity = static_cast<u32>(n);
  return m;
}

// The correction writes through the target into the samples of f, so f has to outlive the target.
GainMapTarget TargetOf(BayerFrame& f, i64 black) {
  return GainMapTarget::ForFrame(*CalibrationFrame::From(f.rep()), black);
}

// Active 12 x 8 at (2, 1) in a 16 x 10 frame.
constexpr u32 kLeft = 2, kTop = 1, kWidth = 12, kHeight = 8;
// The margins are two columns on the left and right and one row above and below. A write that
// strays a little past the active area therefore lands in samples that OnlyActiveChanged compares.
std::unique_ptr<BayerFrame> SmallFrame(u16 value) {
  auto f = std::make_unique<BayerFrame>(16, 10, kLeft, kTop, kWidth, kHeight);
  f->Fill([value](u64, u64) { return value; });
  return f;
}

// Every sample outside the active area is as it was, and so are the guards.
testing::AssertionResult OnlyActiveChanged(const BayerFrame& f, const std::vector<u16>& before) {
  if (!f.GuardsIntact()) return testing::AssertionFailure() << "guard samples overwritten";
  const u64 pitch = f.pitch();
  const std::vector<u16> after = f.Samples();
  // The samples are one run of pitch-wide rows, so the remainder by the pitch is the column and
  // the quotient the row. The snapshot must come from a frame of the same layout, as both vectors
  // share the index.
  for (u64 i = 0; i < after.size(); ++i)
    if (!f.InActiveArea(i % pitch, i / pitch) && after[i] != before[i])
      return testing::AssertionFailure() << "sample at column " << i % pitch << ", row " << i / pitch << " changed";
  return testing::AssertionSuccess();
}

// A set takes the maps at one index of the chroma A, chroma B and luma lists, and only while their
// geometries agree. The first mismatch ends the pairing, and what is left is applied alone in
// ascending family number. A divisor is optional: a set whose geometry it does not match is still
// formed, without one.
TEST(GainMapCorrection, PlanPairsEqualGeometriesAndOrdersTheRest) {
  const Geometry a{0, 0, 8, 8, 4, 4}, b{2, 0, 8, 8, 4, 4};
  struct Case {
    std::string name;
    std::vector<Geometry> chromaA, chromaB, luma, divisor;
    std::vector<int> setDivisors;                // per set: divisor index or -1
    std::vector<std::pair<u32, int>> lone;       // family, index in its family
  };
  const std::vector<Case> cases = {
      {"two sets with divisors", {a, b}, {a, b}, {a, b}, {a, b}, {0, 1}, {}},
      {"chroma B elsewhere: no set", {a}, {b}, {a}, {}, {}, {{1, 0}, {2, 0}, {4, 0}}},
      {"pairing stops at the first mismatch", {a, a}, {a, b}, {a, a}, {}, {-1}, {{1, 1}, {2, 1}, {4, 1}}},
      {"a divisor that fits no set is dropped below the last taken one", {a, b}, {a, b}, {a, b}, {b, b}, {-1, 1}, {}},
      {"divisors after the last taken one go alone", {a, b}, {a, b}, {a, b}, {a, a, a}, {0, -1}, {{3, 1}, {3, 2}}},
      {"luma maps beyond the sets go alone", {a}, {a}, {a, b, a}, {}, {-1}, {{4, 1}, {4, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto build = [](const std::vector<Geometry>& gs) {
      std::vector<GainMap> maps;
      for (const Geometry& g : gs) maps.push_back(Map(g, {8192}));
      return maps;
    };
    const std::vector<GainMap> ca = build(c.chromaA), cb = build(c.chromaB), l = build(c.luma), d = build(c.divisor);
    const GainMapPlan plan = PlanGainMaps(ca, cb, l, d);
    ASSERT_EQ(plan.sets.size(), c.setDivisors.size());
    // Addresses are compared, not contents, because the maps built from equal geometries here are
    // identical in value. With divisors {b, b}, only the address tells that the second set took
    // the second one.
    for (size_t k = 0; k < plan.sets.size(); ++k) {
      EXPECT_EQ(plan.sets[k].chromaA, &ca[k]);
      EXPECT_EQ(plan.sets[k].chromaB, &cb[k]);
      EXPECT_EQ(plan.sets[k].luma, &l[k]);
      EXPECT_EQ(plan.sets[k].divisor, c.setDivisors[k] < 0 ? nullptr : &d[static_cast<size_t>(c.setDivisors[k])]);
    }
    // Indexed by family number, which starts at 1, hence the empty first entry. The divisor family
    // comes before luma here, unlike the order of PlanGainMaps' arguments.
    const std::vector<GainMap>* families[] = {nullptr, &ca, &cb, &d, &l};
    ASSERT_EQ(plan.lone.size(), c.lone.size());
    for (size_t k = 0; k < plan.lone.size(); ++k) {
      EXPECT_EQ(plan.lone[k].family, c.lone[k].first);
      EXPECT_EQ(plan.lone[k].map, &(*families[c.lone[k].first])[static_cast<size_t>(c.lone[k].second)]);
    }
  }
}

// The gain each site of the quads gets from uniform maps, as a factor of
// the pixel's distance from black (v = 1000, black 0).
TEST(GainMapCorrection, SitesOfASet) {
  struct Case {
    std::string name;
    u16 chromaA, chromaB, luma;
    int divisor;  // -1: none
    u16 x0;       // sensor column of the maps
    // Expected sample per site: top-left, top-right, bottom-left, bottom-right
    // of the quads anchored at the map's origin.
    std::array<u16, 4> quad;
  };
  // A chroma site gets chroma times luma, then times 16384 / (divisor + 8192) when a divisor is
  // present. Divisor 8192 thus changes nothing, while divisor 0 turns a chroma gain of 2.0 into
  // 4.0 and 1000 into 4000. The two sites off the diagonal get luma alone.
  const std::vector<Case> cases = {
      {"unity", 8192, 8192, 8192, 8192, kLeft, {1000, 1000, 1000, 1000}},
      {"chroma on the diagonal", 16384, 24576, 8192, -1, kLeft, {2000, 1000, 1000, 3000}},
      {"luma scales the chroma sites too", 8192, 8192, 16384, -1, kLeft, {2000, 2000, 2000, 2000}},
      {"divisor 8192 keeps the chroma gain", 16384, 8192, 8192, 8192, kLeft, {2000, 1000, 1000, 1000}},
      {"divisor 0 doubles it", 16384, 16384, 8192, 0, kLeft, {4000, 1000, 1000, 4000}},
      {"origin at an odd column", 16384, 24576, 8192, -1, kLeft + 1, {2000, 1000, 1000, 3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = SmallFrame(1000);
    // The last step in each direction supplies only interpolation nodes, so 8 x 6 with steps of 2
    // corrects 8 - 2 = 6 columns and 6 - 2 = 4 rows.
    const Geometry g{c.x0, kTop, 8, 6, 2, 2};  // processed: 6 x 4 pixels
    const GainMap a = Map(g, {c.chromaA}), b = Map(g, {c.chromaB}), l = Map(g, {c.luma});
    const GainMap d = Map(g, {static_cast<u16>(c.divisor < 0 ? 0 : c.divisor)});
    ApplyGainMapSetRows(TargetOf(*frame, 0), {&a, &b, &l, c.divisor < 0 ? nullptr : &d});
    const u32 ox = c.x0 - kLeft;
    for (u32 y = 0; y < kHeight; ++y)
      for (u32 x = 0; x < kWidth; ++x) {
        const bool inside = x >= ox && x < ox + 6 && y < 4;
        // The site is counted from the map's origin, not from the active area. With the origin one
        // column to the right, active column 1 becomes a left site and takes the chroma A gain on
        // even rows.
        const u16 expected = inside ? c.quad[((x - ox) & 1) + 2 * (y & 1)] : 1000;
        EXPECT_EQ(frame->active(x, y), expected) << "x " << x << ", y " << y;
      }
  }
}

// Uniform maps make every gain that of the pixel's site alone: a pixel met
// by a second cell, or given the gain of another site, shows. Chroma A 2.0,
// chroma B 3.0 and luma 1.5 give 3.0 on chroma A sites, 4.5 on chroma B
// sites and 1.5 on the others.
TEST(GainMapCorrection, ASetCorrectsEveryPixelOnceWithTheGainOfItsSite) {
  struct Case {
    u16 stepX, stepY;
    u16 x0, y0;  // sensor position of the maps
  };
  // Odd steps are the hard cases. With step 3, a cell's second 2-pixel block starts at offset 2
  // and would reach into the next cell if it were not cut to one column. The next cell starts at
  // offset 3, an odd column, so its first pixel is not a chroma A column.
  const std::vector<Case> cases = {
      {2, 2, kLeft, kTop},     {4, 4, kLeft, kTop},     {1, 1, kLeft, kTop},         {3, 3, kLeft, kTop},
      {3, 1, kLeft, kTop},     {1, 4, kLeft, kTop},     {5, 3, kLeft + 1, kTop + 1}, {3, 3, kLeft + 1, kTop},
      {1, 1, kLeft - 1, kTop}, {3, 5, kLeft - 1, kTop - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "steps " << c.stepX << " x " << c.stepY << ", origin " << c.x0 << ", "
                                    << c.y0);
    const Geometry g{c.x0, c.y0, 9, 7, c.stepX, c.stepY};
    const GainMap a = Map(g, {16384}), b = Map(g, {24576}), l = Map(g, {12288});
    // One thread and three must agree. A row corrected by two bands would show as a squared gain,
    // for example 9000 instead of 3000 on a chroma A site.
    for (u32 threads : {1u, 3u}) {
      auto frame = SmallFrame(1000);
      const std::vector<u16> before = frame->Samples();
      ThreadPool pool("GainMapSites", threads);
      ApplyGainMapSet(TargetOf(*frame, 0), {&a, &b, &l, nullptr}, &pool);
      EXPECT_TRUE(OnlyActiveChanged(*frame, before));
      // Signed, because a map may start one pixel before the active area, giving an origin of -1
      // here.
      const i64 ox = i64{c.x0} - kLeft, oy = i64{c.y0} - kTop;
      // A step of 1 needs no pixels between nodes, so nothing is held back and the full width is
      // processed. With step 5 and origin 1, the end is 1 + 9 - 5 = 5.
      const i64 xEnd = ox + 9 - (c.stepX == 1 ? 0 : c.stepX), yEnd = oy + 7 - (c.stepY == 1 ? 0 : c.stepY);
      for (i64 y = 0; y < kHeight; ++y)
        for (i64 x = 0; x < kWidth; ++x) {
          u16 expected = 1000;
          if (x >= ox && x < xEnd && y >= oy && y < yEnd) {
            const bool oddX = (x - ox) & 1, oddY = (y - oy) & 1;
            expected = !oddX && !oddY ? 3000 : (oddX && oddY ? 4500 : 1500);
          }
          EXPECT_EQ(frame->active(static_cast<u64>(x), static_cast<u64>(y)), expected)
              << "x " << x << ", y " << y << ", " << threads << " threads";
        }
    }
  }
}

// Gains of a set computed directly for each pixel: the cell holding it, its
// 2 x 2 step (i, j) from the cell's first pixel, the truncated slopes, and
// the site counted from the map's origin.
u16 DirectSetSample(const GainMapSet& set, i64 ox, i64 oy, i64 x, i64 y, u16 v, i64 black) {
  const GainMap& m = *set.luma;
  const i64 stepX = m.stepX, stepY = m.stepY, cellsX = m.CellsX(), cellsY = m.CellsY();
  const i64 cx = (x - ox) / stepX, cy = (y - oy) / stepY;
  const i64 i = (x - ox - cx * stepX) / 2, j = (y - oy - cy * stepY) / 2;
  // The last cell has no neighbour beyond it, so it serves as its own. That keeps the index inside
  // the grid and makes the slope across that edge zero.
  const i64 nx = std::min(cx + 1, cellsX - 1), ny = std::min(cy + 1, cellsY - 1);
  const bool oddX = (x - ox) & 1, oddY = (y - oy) & 1;
  const GainMap* chroma = !oddX && !oddY ? set.chromaA : (oddX && oddY ? set.chromaB : nullptr);
  // Chroma, luma and divisor are combined at the nodes first, and only the resulting gains are
  // interpolated. Interpolating each map and multiplying afterwards would give other values. The
  // added 8192 keeps the denominator positive even for a zero divisor.
  auto node = [&](i64 nxi, i64 nyi) -> i64 {
    const u64 k = static_cast<u64>(nyi * cellsX + nxi);
    const i64 luma = set.luma->cells[k];
    if (!chroma) return luma;
    const i64 p = (i64{chroma->cells[k]} * luma) >> 13;
    return set.divisor ? (p << 14) / (i64{set.divisor->cells[k]} + 8192) : p;
  };
  const i64 c00 = node(cx, cy), c10 = node(nx, cy), c01 = node(cx, ny), c11 = node(nx, ny);
  // Slopes are per 2-pixel step with 10 fractional bits, hence 2 x 1024, and 4 x 1024 for the
  // cross term. From 8192 to 16384 over a step of 16, sx is 1048576; at i = 2, four pixels in, the
  // gain rises by 2048 to 10240.
  const i64 sx = (2048 * (c10 - c00)) / stepX, sy = (2048 * (c01 - c00)) / stepY;
  const i64 sxy = (4096 * (c11 - c01 - c10 + c00)) / (stepX * stepY);
  // The order of the shifts is part of the result. Division truncates toward zero but the shift
  // rounds a negative value down, so merging the terms before shifting could change the last bit,
  // and the comparison is exact.
  const i64 gain = c00 + ((i * (sx + j * sxy)) >> 10) + ((j * sy) >> 10);
  return ApplyQ13Gain(v, gain, black);
}

// The geometries mix even, odd and unit steps with origins before, at and inside the active area,
// whose 81 x 63 size leaves an unpaired last column and row. Running each with and without a
// divisor covers both node formulas.
TEST(GainMapCorrection, SetGainsAreTheStepInterpolationOfTheirCell) {
  const std::vector<Geometry> geometries = {
      {3, 2, 90, 60, 16, 8}, {5, 4, 70, 50, 4, 2}, {0, 0, 120, 80, 3, 5},
      {6, 3, 41, 37, 1, 1},  {4, 1, 101, 55, 7, 2}, {9, 8, 60, 40, 1, 3},
  };
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(testing::Message() << "steps " << g.stepX << " x " << g.stepY);
    // The seed depends only on the steps, so a failing geometry gets the same cells on every run.
    std::mt19937 gen(g.stepX * 17 + g.stepY);
    std::uniform_int_distribution<u32> cell(4000, 14000);
    const u64 n = Map(g, {0}).CellCount();
    auto cells = [&] {
      std::vector<u16> v(n);
      for (u16& c : v) c = static_cast<u16>(cell(gen));
      return v;
    };
    const GainMap a = Map(g, cells()), b = Map(g, cells()), l = Map(g, cells()), d = Map(g, cells());
    for (const GainMap* divisor : {static_cast<const GainMap*>(nullptr), &d}) {
      const GainMapSet set{&a, &b, &l, divisor};
      BayerFrame f(90, 70, 5, 4, 81, 63);
      f.FillRandom(3, 0, 65535);
      const std::vector<u16> input = f.Samples();
      ApplyGainMapSetRows(TargetOf(f, 64), set);
      const i64 ox = i64{g.x0} - 5, oy = i64{g.y0} - 4;
      const i64 xEnd = std::min<i64>(81, ox + g.width - (g.stepX == 1 ? 0 : g.stepX));
      const i64 yEnd = std::min<i64>(63, oy + g.height - (g.stepY == 1 ? 0 : g.stepY));
      int mismatches = 0;
      for (i64 y = 0; y < 63; ++y)
        for (i64 x = 0; x < 81; ++x) {
          const u64 column = static_cast<u64>(x) + 5, row = static_cast<u64>(y) + 4;
          const u16 in = input[row * f.pitch() + column];
          // The range is clipped at both ends. Besides skipping untouched pixels, this keeps x -
          // ox and y - oy non-negative, which DirectSetSample needs for its divisions and parity
          // tests.
          const bool covered = x >= std::max<i64>(ox, 0) && x < xEnd && y >= std::max<i64>(oy, 0) && y < yEnd;
          const u16 expected = covered ? DirectSetSample(set, ox, oy, x, y, in, 64) : in;
          // Every mismatch is counted, but only the first five are printed, so a wrong slope does
          // not flood the log.
          if (f.at(column, row) != expected && ++mismatches <= 5)
            ADD_FAILURE() << "x " << x << ", y " << y << ": " << f.at(column, row) << " != " << expected
                          << (divisor ? " with divisor" : "");
        }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// A lone map does not share the site rule of a set. Chroma A counts from the map's origin, chroma
// B takes the odd rows and columns of the active area wherever the map starts, and the divisor
// counts columns from the origin but rows from the active area.
TEST(GainMapCorrection, LoneFamiliesVisitTheirSites) {
  struct Case {
    std::string name;
    u32 family;
    u16 x0, y0;
    std::function<bool(u32 x, u32 y, u32 ox, u32 oy)> visited;
  };
  const auto fromOrigin = [](u32 x, u32 y, u32 ox, u32 oy) { return ((x - ox) % 2 == 0) && ((y - oy) % 2 == 0); };
  const auto oddOdd = [](u32 x, u32 y, u32, u32) { return x % 2 == 1 && y % 2 == 1; };
  const auto diagonal = [](u32 x, u32 y, u32 ox, u32) { return (x - ox) % 2 == y % 2; };
  const std::vector<Case> cases = {
      {"chroma A from the origin", kGainFamilyChromaA, kLeft, kTop, fromOrigin},
      {"chroma A at an odd column corrects odd columns", kGainFamilyChromaA, kLeft + 1, kTop, fromOrigin},
      {"chroma B on odd rows and columns", kGainFamilyChromaB, kLeft, kTop, oddOdd},
      {"chroma B at an odd origin keeps the odd sites", kGainFamilyChromaB, kLeft + 1, kTop + 1, oddOdd},
      {"divisor on the diagonal sites", kGainFamilyDivisor, kLeft, kTop, diagonal},
      {"luma everywhere", kGainFamilyLuma, kLeft + 1, kTop + 1, [](u32, u32, u32, u32) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = SmallFrame(1000);
    // 0 as a divisor is a gain of 2, 16384 in the other families.
    const GainMap m = Map({c.x0, c.y0, 8, 6, 2, 2}, {static_cast<u16>(c.family == kGainFamilyDivisor ? 0 : 16384)});
    ApplyGainMap(TargetOf(*frame, 0), m, c.family);
    const u32 ox = c.x0 - kLeft, oy = c.y0 - kTop;
    for (u32 y = 0; y < kHeight; ++y)
      for (u32 x = 0; x < kWidth; ++x) {
        const bool inside = x >= ox && x < ox + 6 && y >= oy && y < oy + 4;
        EXPECT_EQ(frame->active(x, y), inside && c.visited(x, y, ox, oy) ? 2000 : 1000) << "x " << x << ", y " << y;
      }
  }
}

// Luma corners 8192, 16384 (right), 8192 (below), 8192; chroma A 16384 at the
// lower-left corner; one 4 x 4 cell processed, the other cells only nodes.
TEST(GainMapCorrection, InterpolationOverACell) {
  const Geometry g{kLeft, kTop, 8, 8, 4, 4};
  const GainMap luma = Map(g, {8192, 16384, 8192, 8192});
  const GainMap chromaA = Map(g, {8192, 8192, 16384, 8192});
  const GainMap chromaB = Map(g, {8192});
  // A set moves in steps of two pixels, so neighbouring columns share a weight. At (2, 0) the
  // weight is one half between nodes 8192 and 16384, giving 12288 and 1500. At (3, 2) luma alone
  // averages its four corners to 10240, giving 1250.
  const std::vector<std::vector<u16>> set = {
      {1000, 1000, 1500, 1500},
      {1000, 1000, 1500, 1500},
      {1500, 1000, 1500, 1250},
      {1000, 1000, 1250, 1250},
  };
  // The lone path computes each gain directly, bilinearly.
  const std::vector<std::vector<u16>> lone = {
      {1000, 1250, 1500, 1750},
      {1000, 1188, 1375, 1563},
      {1000, 1125, 1250, 1375},
      {1000, 1063, 1125, 1188},
  };
  auto setFrame = SmallFrame(1000);
  ApplyGainMapSetRows(TargetOf(*setFrame, 0), {&chromaA, &chromaB, &luma, nullptr});
  auto loneFrame = SmallFrame(1000);
  ApplyGainMap(TargetOf(*loneFrame, 0), luma, kGainFamilyLuma);
  for (u32 y = 0; y < kHeight; ++y)
    for (u32 x = 0; x < kWidth; ++x) {
      const bool inside = x < 4 && y < 4;
      EXPECT_EQ(setFrame->active(x, y), inside ? set[y][x] : 1000) << "set, x " << x << ", y " << y;
      EXPECT_EQ(loneFrame->active(x, y), inside ? lone[y][x] : 1000) << "lone, x " << x << ", y " << y;
    }
}

// The end of the range is the width minus one step, except for a step of 1. For width 10 and step
// 16 the difference is negative, which must mean no columns at all rather than wrap to a huge
// count.
TEST(GainMapCorrection, ProcessedRangeLeavesTheLastCellsAsNodes) {
  struct Case {
    std::string name;
    u16 width, stepX;
    u32 endColumn;  // first active column left alone
  };
  const std::vector<Case> cases = {
      {"step 16, width 160", 160, 16, 144},
      {"step 1 processes the whole width", 150, 1, 150},
      {"narrower than one step", 10, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BayerFrame f(208, 4, 0, 0, 200, 2);
    f.Fill([](u64, u64) { return u16{1000}; });
    const GainMap m = Map({0, 0, c.width, 2, c.stepX, 1}, {16384});
    ApplyGainMap(TargetOf(f, 0), m, kGainFamilyLuma);
    for (u32 x = 0; x < 200; ++x) EXPECT_EQ(f.active(x, 0), x < c.endColumn ? 2000 : 1000) << x;
  }
}

// The gain scales the signed distance from black: 300 with black 100 and gain 2.0 gives 100 + 200
// x 2 = 500, while 40 gives 100 - 60 x 2 = -20 and is clamped to 0. The 4000000000 case needs a
// wide black level, since as a signed 32-bit value it would turn negative and drive the sample to
// 65535.
TEST(GainMapCorrection, GainFormulaSaturatesAndKeepsBlackSide) {
  struct Case {
    std::string name;
    u16 gain;
    i64 black;
    u16 in, out;
  };
  const std::vector<Case> cases = {
      {"unity", 8192, 100, 777, 777},
      {"double above black", 16384, 100, 300, 500},
      {"below black moves twice as far below", 16384, 100, 90, 80},
      {"clamped at 0", 16384, 100, 40, 0},
      {"clamped at 65535", 8200, 0, 65535, 65535},
      {"rounds half up", 12288, 0, 1, 2},
      // A black level from the file beyond 16 bits: no sample lies above it.
      {"black level beyond 16 bits", 16384, 4'000'000'000, 65535, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = SmallFrame(c.in);
    // With steps of 1 the whole active area is processed, so the pixel read below is certain to be
    // corrected.
    const GainMap m = Map({kLeft, kTop, kWidth, kHeight, 1, 1}, {c.gain});
    ApplyGainMap(TargetOf(*frame, c.black), m, kGainFamilyLuma);
    EXPECT_EQ(frame->active(3, 2), c.out);
  }
}

// Chroma and luma at their stored maximum with a zero divisor make gains of
// about 8.0 on the chroma sites; the product with a full-scale sample needs
// more than 32 bits.
TEST(GainMapCorrection, LargestSetGainsSaturate) {
  auto frame = SmallFrame(65535);
  // Full-scale samples end at the clamp and hide the exact gain, so two pixels get a smaller value
  // that stays below it.
  frame->active(0, 0) = 5000;
  frame->active(1, 0) = 5000;
  const Geometry g{kLeft, kTop, kWidth, kHeight, 2, 2};
  const GainMap top = Map(g, {16383}), zero = Map(g, {0});
  // The chroma gain is 16383 x 16383 >> 13 = 32764, doubled by the zero divisor to 65528. Times
  // 65535 that is 4294377480, beyond a signed 32-bit integer.
  ApplyGainMapSetRows(TargetOf(*frame, 0), {&top, &top, &top, &zero});
  EXPECT_EQ(frame->active(0, 0), 39995);  // (5000 x 65528 + 4096) >> 13
  EXPECT_EQ(frame->active(1, 0), 9999);   // luma 16383
  EXPECT_EQ(frame->active(1, 1), 65535);
}

// Maps whose origin or size reach outside the active area correct only the
// active pixels they cover, each with the gain of its place in the map.
TEST(GainMapCorrection, MapsAreClippedToTheActiveArea) {
  struct Case {
    std::string name;
    Geometry g;
    // Doubled by a set of doubling chroma maps (empty: not checked), and by
    // the lone doubling luma map.
    std::function<bool(u32 x, u32 y)> chromaSite;
    std::function<bool(u32 x, u32 y)> covered;
  };
  const auto none = [](u32, u32) { return false; };
  const auto all = [](u32, u32) { return true; };
  const auto oddSum = [](u32 x, u32 y) { return (x + y) % 2 == 1; };
  // Origins before the active area shift the parity: from (-2, -1), a pixel with both offsets even
  // has an even x and an odd y, hence the odd sums. The far step leaves no processed range, as
  // 65535 - 65535 is 0.
  const std::vector<Case> cases = {
      {"origin above and left, size past the frame", {kLeft - 2, kTop - 1, 400, 300, 2, 2}, oddSum, all},
      // The last quads reach one column past the active area.
      {"odd origin left of the frame", {kLeft - 1, kTop, 400, 300, 2, 2}, oddSum, all},
      {"origin at sensor 0, odd steps", {0, 0, 20, 20, 3, 3}, {}, all},
      {"origin past the frame", {60000, 60000, 100, 100, 2, 2}, none, none},
      {"origin past the frame's right end only", {kLeft + kWidth, kTop, 100, 100, 1, 1}, none, none},
      {"far step", {0, 0, 65535, 65535, 65535, 65535}, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto setFrame = SmallFrame(1000);
    auto loneFrame = SmallFrame(1000);
    // Both frames start out alike, so one snapshot serves for both checks.
    const std::vector<u16> before = setFrame->Samples();
    const GainMap doubled = Map(c.g, {16384}), unity = Map(c.g, {8192});
    // Without a pool the set must still be applied in full.
    ApplyGainMapSet(TargetOf(*setFrame, 0), {&doubled, &doubled, &unity, nullptr}, nullptr);
    ApplyGainMap(TargetOf(*loneFrame, 0), doubled, kGainFamilyLuma);
    EXPECT_TRUE(OnlyActiveChanged(*setFrame, before));
    EXPECT_TRUE(OnlyActiveChanged(*loneFrame, before));
    for (u32 y = 0; y < kHeight; ++y)
      for (u32 x = 0; x < kWidth; ++x) {
        if (c.chromaSite) {
          EXPECT_EQ(setFrame->active(x, y), c.chromaSite(x, y) ? 2000 : 1000) << "set, x " << x << ", y " << y;
        }
        EXPECT_EQ(loneFrame->active(x, y), c.covered(x, y) ? 2000 : 1000) << "lone, x " << x << ", y " << y;
      }
  }
}

// The split into bands, or into the row pairs of decoding, must not change
// the gain a pixel gets, whatever the steps (odd steps put cell boundaries
// inside row pairs).
TEST(GainMapCorrection, SetResultDoesNotDependOnTheSplit) {
  const std::vector<Geometry> geometries = {
      {3, 2, 90, 60, 16, 8},   // even steps, origin inside
      {0, 0, 120, 80, 3, 5},   // odd steps from outside the active area
      {6, 3, 41, 37, 1, 1},    // per pixel: every interior pixel met by four cells
      {4, 1, 101, 55, 7, 2},   // odd step across, odd width
  };
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(testing::Message() << "steps " << g.stepX << " x " << g.stepY);
    std::mt19937 gen(g.stepX * 31 + g.stepY);
    std::uniform_int_distribution<u32> cell(4000, 14000);
    auto cells = [&](u64 n) {
      std::vector<u16> v(n);
      for (u16& c : v) c = static_cast<u16>(cell(gen));
      return v;
    };
    GainMap probe = Map(g, {0});
    const u64 n = probe.CellCount();
    const GainMap a = Map(g, cells(n)), b = Map(g, cells(n)), l = Map(g, cells(n)), d = Map(g, cells(n));
    const GainMapSet set{&a, &b, &l, &d};

    BayerFrame reference(90, 70, 5, 4, 81, 63);
    reference.FillRandom(7, 0, 65535);
    const std::vector<u16> input = reference.Samples();
    ApplyGainMapSetRows(TargetOf(reference, 64), set);
    // Guards against a correction that does nothing, which would make all the splits below agree
    // trivially.
    EXPECT_NE(reference.Samples(), input);
    EXPECT_TRUE(OnlyActiveChanged(reference, input));

    for (u32 threads : {3u, 16u}) {
      ThreadPool pool("GainMapTest", threads);
      BayerFrame f(90, 70, 5, 4, 81, 63);
      // The same seed as the reference frame, so any difference in the output comes from the
      // split.
      f.FillRandom(7, 0, 65535);
      ApplyGainMapSet(TargetOf(f, 64), set, &pool);
      EXPECT_EQ(f.Samples(), reference.Samples()) << threads << " threads";
    }
    BayerFrame pairs(90, 70, 5, 4, 81, 63);
    pairs.FillRandom(7, 0, 65535);
    const GainMapTarget whole = TargetOf(pairs, 64);
    // The height is 63, so the last window holds a single row. For the map with vertical step 5
    // starting four rows above the active area, a cell begins at active row 1, inside the first
    // pair. Its 2-row blocks then straddle the windows, so gains have to follow the position in
    // the map, not the start of the window.
    for (i64 y = 0; y < whole.height; y += 2) ApplyGainMapSetRows(whole.Window(y, std::min(y + 2, whole.height)), set);
    EXPECT_EQ(pairs.Samples(), reference.Samples()) << "row pairs";
  }
}

}  // namespace
}  // namespace Vm::IC

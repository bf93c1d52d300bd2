/*
 * Builds deterministic inputs for calibration tests: noise blocks and mixed gain maps drawn from a
 * seeded generator, and blobs in which many directory entries point at one copy of the data. The
 * blob builders queue entries on a local CalibrationBlobWriter and return the bytes of its Build
 * call.
 */
#include "support/CalibrationInputs.h"

#include <random>

#include "support/CalibrationBlobWriter.h"

namespace lumetra::test {

std::vector<u8> RandomI16Block(u64 n, u32 seed, i16 low, i16 high) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(low, high);
  return I16Block(n, [&](u64) { return static_cast<i16>(dist(gen)); });
}

std::vector<u8> MixedGainMapBlob(const CaptureGeometry& g, u32 seed, bool perPixelLuma) {
  std::mt19937 gen(seed);
  // Q13 gains, where 8192 is unity. Q15Cells shifts them left by 2, so 11000 becomes 44000 and
  // still fits a u16; a bound above 16383 would overflow.
  std::uniform_int_distribution<u32> gain(6000, 11000);
  auto cells = [&](const GainMapGeometry& m) {
    std::vector<u16> q13(m.Cells());
    for (u16& c : q13) c = static_cast<u16>(gain(gen));
    return q13;
  };
  // Narrowing wraps, so set0 needs left and top of at least 1: a left of 0 would give x0 = 65535.
  auto at = [](u32 v) { return static_cast<u16>(v); };
  const u32 l = g.left, t = g.top, w = g.activeWidth, h = g.activeHeight;
  // Set 0 starts left of and above the active area and ends past it.
  const GainMapGeometry set0{at(l - 1), at(t - 1), at(w + 40), at(h + 30), 16, 8};
  const GainMapGeometry set1{at(l + 7), at(t + 5), at(w / 2 + 1), at(h / 2 + 3), 3, 5};
  const GainMapGeometry loneChroma{at(l + 9), at(t + 2), at(w / 3), at(h / 3), 4, 2};
  const GainMapGeometry loneLuma = perPixelLuma ? GainMapGeometry{at(l + 3), at(t + 4), 21, 13, 1, 1}
                                                : GainMapGeometry{at(l + 3), at(t + 4), at(w / 2), at(h / 2), 2, 6};
  const GainMapGeometry loneDivisor{at(l + 2), at(t + 1), at(w / 2), at(h), 8, 8};

  CalibrationBlobWriter writer;
  for (const GainMapGeometry& m : {set0, set1, loneChroma}) writer.GainMap(1035, m, Q15ChromaCells(cells(m), cells(m)));
  for (const GainMapGeometry& m : {set0, set1, loneLuma}) writer.GainMap(1040, m, Q15Cells(cells(m)));
  for (const GainMapGeometry& m : {set0, loneDivisor}) writer.GainMap(1046, m, Q15Cells(cells(m)));
  return writer.Build();
}

std::vector<u8> RepeatedDefectListBlob(u16 left, u16 top, u16 columns, u16 rows, u32 entries) {
  constexpr u16 kColumnRun = 132;
  std::vector<BlobDefect> runs;
  // The run length travels in the defect's value field.
  for (u32 c = 0; c < columns; ++c) runs.push_back({static_cast<u16>(left + c), top, kColumnRun, rows});
  CalibrationBlobWriter w;
  w.Defects(runs);
  // Starts at 1 because Defects already wrote entry 0, the one shared here.
  for (u32 i = 1; i < entries; ++i) w.SharedEntry(1024, 0);
  return w.Build();
}

std::vector<u8> RepeatedGainMapBlob(const GainMapGeometry& geometry, u32 entries) {
  constexpr u16 kUnityQ15 = 32768;
  const std::vector<u16> unity(geometry.Cells(), kUnityQ15);
  CalibrationBlobWriter w;
  w.GainMap(1040, geometry, unity).GainMap(1083, geometry, unity);
  // The index i % 2 picks the entry with the same tag: i = 2 reuses entry 0 (1040), i = 3 entry 1
  // (1083). Fewer than 2 requested entries still give two.
  for (u32 i = 2; i < entries; ++i) w.SharedEntry(i % 2 ? 1083 : 1040, i % 2);
  return w.Build();
}

}  // namespace lumetra::test

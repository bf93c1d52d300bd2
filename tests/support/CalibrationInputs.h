#pragma once
// Inputs of the calibration steps as the image object hands them over: the
// capture's geometry and black level in a tag map, black-clamp and line-gain
// tables as tag blocks of i16 values, and the gain-map cells of a blob.
#include <functional>
#include <vector>

#include "foundation/Types.h"
#include "support/CalibrationBlobWriter.h"
#include "support/TagMapBuilder.h"

namespace lumetra::test {

// Capture tags of the black tables: the index is the table's kind.
inline constexpr u32 kRowBlackTableTags[] = {547, 601, 602};
inline constexpr u32 kColumnBlackTableTags[] = {549, 600, 618};
inline constexpr u32 kRowBlackCountTag = 546;
inline constexpr u32 kColumnBlackCountTag = 548;
inline constexpr u32 kLineGainTableTag = 608;
inline constexpr u32 kBlackLevelTag = 541;
inline constexpr u32 kCalibrationBlobTagNumber = 272;

struct CaptureGeometry {
  u32 fullWidth = 0, fullHeight = 0;
  u32 left = 0, top = 0;
  u32 activeWidth = 0, activeHeight = 0;
};

// Sensor type 25 with the geometry and, when given, a black level.
inline TagMapBuilder CaptureTags(const CaptureGeometry& g, const u32* blackLevel = nullptr) {
  TagMapBuilder b;
  b.value(259, 25).value(264, g.fullWidth).value(265, g.fullHeight).value(266, g.left).value(267, g.top);
  b.value(268, g.activeWidth).value(269, g.activeHeight);
  if (blackLevel) b.value(kBlackLevelTag, *blackLevel);
  return b;
}

// n i16 values as the bytes of a tag block.
inline std::vector<u8> I16Block(u64 n, const std::function<i16(u64)>& value) {
  std::vector<u8> bytes(2 * n);
  for (u64 i = 0; i < n; ++i) {
    const u16 v = static_cast<u16>(value(i));
    bytes[2 * i] = static_cast<u8>(v);
    bytes[2 * i + 1] = static_cast<u8>(v >> 8);
  }
  return bytes;
}

inline std::vector<u8> I16Block(const std::vector<i16>& values) {
  return I16Block(values.size(), [&](u64 i) { return values[i]; });
}

// Q13 gains as a blob stores them (Q15).
inline std::vector<u16> Q15Cells(const std::vector<u16>& q13) {
  std::vector<u16> out;
  out.reserve(q13.size());
  for (u16 v : q13) out.push_back(static_cast<u16>(v << 2));
  return out;
}

// Chroma cells of tag 1035: A and B interleaved, in Q15.
inline std::vector<u16> Q15ChromaCells(const std::vector<u16>& a, const std::vector<u16>& b) {
  std::vector<u16> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    out.push_back(static_cast<u16>(a[i] << 2));
    out.push_back(static_cast<u16>(b[i] << 2));
  }
  return out;
}

// n values drawn uniformly from [low, high].
std::vector<u8> RandomI16Block(u64 n, u32 seed, i16 low, i16 high);

// A calibration blob whose gain maps exercise every path of the correction
// over the geometry's active area: a set with a divisor reaching past the
// area's top-left, a set with odd steps at an odd origin, chroma maps and a
// divisor map applied alone, and a luma map applied alone. With
// perPixelLuma the lone luma map has a step of 1 in both directions. Cells
// are drawn around unity.
std::vector<u8> MixedGainMapBlob(const CaptureGeometry& g, u32 seed, bool perPixelLuma = false);

// Blobs of a few entries' worth of data under many entries that all read the
// same bytes: each entry is sound on its own, together they ask for far more
// than the blob holds.
// entries tag-1024 entries over one list of `columns` column runs (type 132)
// of `rows` pixels each, side by side from (left, top). With 200 entries and
// 2000 runs of 2000 rows the blob is about 18 KB.
std::vector<u8> RepeatedDefectListBlob(u16 left, u16 top, u16 columns, u16 rows, u32 entries);
// entries entries alternately over one luma map (tag 1040) and one lens luma
// map (tag 1083) of the given geometry, both at unity gain, so that every
// luma map a parse keeps is merged with every lens map. Over 2000 x 2000
// pixels with steps 1 x 2 the blob is about 8 MB.
std::vector<u8> RepeatedGainMapBlob(const GainMapGeometry& geometry, u32 entries);

}  // namespace lumetra::test

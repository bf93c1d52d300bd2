#pragma once
// Gain-map correction of the decoded Bayer frame ("Chroma/Luma Calibration"):
// luma maps scale every pixel, the chroma maps one diagonal pair of sites of
// each 2 x 2 quad, divisor maps divide the chroma gains. Maps of the four
// families that share one geometry are applied together as a set on the pool;
// the others one by one. Gains are Q13 (8192 = 1.0); a gain g moves a pixel v
// to (((v - b) x g + 4096) >> 13) + b, clamped to [0, 65535], b being the
// black level.
//
// Map origins and sizes come from the raw file. Every map is clipped to the
// active area and to the rows its target allows, so no pixel outside them is
// read or written, wherever the map claims to lie. The same functions serve
// the pass over the whole frame and the correction of single row pairs
// during decoding, which therefore give identical pixels.
#include <span>
#include <vector>

#include "capture/CalibrationData.h"
#include "capture/CalibrationFrame.h"
#include "foundation/ThreadPool.h"
#include "foundation/Types.h"

namespace Vm::IC {

// Families as the lone-map path numbers them.
inline constexpr u32 kGainFamilyChromaA = 1;  // top-left sites
inline constexpr u32 kGainFamilyChromaB = 2;  // odd rows and columns
inline constexpr u32 kGainFamilyDivisor = 3;  // top-left and bottom-right sites, as 2^27 / (c + 8192)
inline constexpr u32 kGainFamilyLuma = 4;     // every pixel

// Pixels a correction may change: the active area (width x height at
// sensor position (left, top)) and, within it, active rows [rowBegin,
// rowEnd). rows points at active column 0 of row rowBegin.
struct GainMapTarget {
  u16* rows = nullptr;
  u64 pitch = 0;  // samples per frame row
  i64 rowBegin = 0;
  i64 rowEnd = 0;
  i64 width = 0;
  i64 height = 0;
  i64 left = 0;
  i64 top = 0;
  i64 black = 0;

  u16* Row(i64 y) const { return rows + static_cast<std::ptrdiff_t>((y - rowBegin) * static_cast<i64>(pitch)); }
  // The same target narrowed to rows [begin, end) (inside the current window).
  GainMapTarget Window(i64 begin, i64 end) const;
  // Every active row of the frame.
  static GainMapTarget ForFrame(const CalibrationFrame& frame, i64 black);
};

// Maps of equal geometry applied together; divisor may be null.
struct GainMapSet {
  const GainMap* chromaA = nullptr;
  const GainMap* chromaB = nullptr;
  const GainMap* luma = nullptr;
  const GainMap* divisor = nullptr;
};

struct LoneGainMap {
  const GainMap* map = nullptr;
  u32 family = 0;
};

// The sets and, after them, the maps applied alone, in the order they run.
struct GainMapPlan {
  std::vector<GainMapSet> sets;
  std::vector<LoneGainMap> lone;
};

// Pairs map k of the chroma A, chroma B and luma families while all three
// have a map k and the three share one geometry; divisor map k joins set k
// when its geometry matches. The rest is applied alone: chroma A maps from
// the first unpaired index, then chroma B, then divisor maps from one past
// the last set that took one, then luma. A divisor map of a set it did not
// fit is not applied at all.
GainMapPlan PlanGainMaps(std::span<const GainMap> chromaA, std::span<const GainMap> chromaB,
                         std::span<const GainMap> luma, std::span<const GainMap> divisor);

// A map the correction can read: a non-zero step and all of its cells.
bool IsUsableGainMap(const GainMap& map);

// One set over the target's rows, split into bands of cell rows on the pool
// (inline without one).
void ApplyGainMapSet(const GainMapTarget& target, const GainMapSet& set, ThreadPool* pool);
// One set over the target's rows on the calling thread. Every pixel of the
// processed range is corrected once, by the cell that holds it, with the
// gain of its site counted from the map's origin, whatever the step and the
// window.
void ApplyGainMapSetRows(const GainMapTarget& target, const GainMapSet& set);
// One map alone on the calling thread.
void ApplyGainMap(const GainMapTarget& target, const GainMap& map, u32 family);
// Every set, then every lone map.
void ApplyGainMapPlan(const GainMapTarget& target, const GainMapPlan& plan, ThreadPool* pool);

// The gain formula. The product is taken in 64 bits: set gains reach 2^18
// and black levels come from the file, where 32 bits would overflow.
inline u16 ApplyQ13Gain(u16 v, i64 gain, i64 black) {
  const i64 out = ((((i64{v} - black) * gain) + 4096) >> 13) + black;
  return static_cast<u16>(out <= 0 ? 0 : out >= 65535 ? 65535 : out);
}

}  // namespace Vm::IC

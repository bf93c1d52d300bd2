#pragma once
// Building blocks of the dust-spot healing (AdaptiveSpotFix, declared with
// the other calibration steps) worth holding on their own: the size of a
// spot's disk, the lens-dependent radial shift of the recorded positions and
// where the search for a spot starts.
#include <string_view>

#include "foundation/Types.h"

namespace Vm::IC {

// Only the first spots of the list are treated.
inline constexpr u64 kMaxDustSpots = 100;

// Radial shift factors by lens name: a positive factor moves the spots away
// from the image centre. A lens name matches the first row that begins with it.
struct DustShiftRow {
  std::string_view lens;
  f32 factor;
};

inline constexpr DustShiftRow kDustShiftLenses[] = {
    {"Halvorn AX 35mm f/3.5", 7.0f},
    {"Halvorn AX 80mm f/2.8", 1.8f},
    {"Halvorn AX 120mm f/4.0 Macro", -4.7f},
    {"Halvorn AX 150mm f/3.5", -7.2f},
    {"Halvorn AX 240mm f/4.5", -5.0f},
    {"Tervane WR 150mm f/5.6", -7.2f},
};

// The disk of one spot from its recorded value: a value below 256 is read
// as value x 256; the strength s is its high byte.
struct DustSpotSize {
  u32 value = 0;  // after the scaling of small values
  u32 strength = 0;
  i32 radius = 0;    // R: even, at least 4
  i32 reach = 0;     // k: how far the healing samples its surroundings
  i32 diagonal = 0;  // t: the diagonal offset of the reference samples
};
DustSpotSize SpotSize(u16 value);

// The f-number as an index from 0 to 13 (0 when it is negative or not a number).
i32 FNumberIndex(f64 fNumber);

// Factor by focal length in whole millimetres.
f32 FocalLengthShiftFactor(i64 focalLength);

// The shift factor for a capture: 0 below f-number index 1; otherwise from
// the lens name when it has at least three characters (0 when no row
// matches), else from the focal length.
f32 DustShiftFactor(std::string_view lensName, f64 fNumber, f64 focalLength);

// Where the search for a recorded spot starts: the position moved radially by
// the factor from the image centre (cx, cy), then aligned to even offsets
// from the active origin (left, top); 16-bit sensor coordinates.
struct DustSearchStart {
  u16 x = 0;
  u16 y = 0;
};
DustSearchStart SearchStart(u16 x, u16 y, f32 factor, i64 cx, i64 cy, u32 left, u32 top);

}  // namespace Vm::IC

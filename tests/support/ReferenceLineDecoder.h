#pragma once
// A line decoder that reads one bit at a time and follows the line layout
// field by field, with no tables and no bit buffer: the yardstick the fast
// decoders are held to. It also counts what a line used (kept and coded
// widths, raw groups, clamped running values), so that tests can show that
// their lines exercise what they claim to.
#include <span>

#include "foundation/Types.h"

namespace lumetra::test {

struct ReferenceLineStats {
  u64 groups = 0;
  u64 keptWidths = 0;   // a channel's width kept from the previous group
  u64 codedWidths = 0;  // a channel's width from a width code
  u64 movedWidths = 0;  // quantized family: a width moved by -1 or +1
  u64 rawGroups = 0;    // groups where a channel has width 9
  u64 clamps = 0;       // running values that left their range and were clamped
  bool invalid = false; // curve mode: a width above 4 ended the line
  // Bits were consumed past the last whole 32-bit word of the data (they
  // read as zeros).
  bool overran = false;
};

// Decodes one line of width samples in the given mode (3, 8, 11: dedicated
// delta decoder; 6, 12: dedicated quantized decoder; 9: generic quantized;
// 5: curve; any other: generic delta, as mode 8 from widths -2 with clamping).
// Shift counts taken from the line keep their low 5 bits; a curve line that
// ends at an invalid width sets every sample from that group on to 1.
ReferenceLineStats ReferenceDecodeLine(std::span<const u8> line, u32 width, u32 mode, u16* out);

}  // namespace lumetra::test

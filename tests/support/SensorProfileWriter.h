#pragma once
// Writes sensor colour-profile files (".tab"): a u32 kind, then for kind 1 one
// header {max R, max G, max B, byte size} and its table; for kind 0 a u32
// count and per entry that header and its table; for kind 2 and above a u32
// count and per entry a header {key, max R, max G, max B, byte size} and its
// table. Little-endian; each table follows its header and the next header
// follows the table.
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

struct ProfileEntry {
  u32 key = 0;  // written for kinds 2 and above only
  u32 maxR = 0;
  u32 maxG = 0;
  u32 maxB = 0;
  std::vector<u8> table;
  std::optional<u32> byteSize;  // the header's byte size; the table's size when not given
};

// kind 1 writes the first entry only; count overrides the entry count of the
// other kinds.
std::vector<u8> WriteSensorProfile(u32 kind, const std::vector<ProfileEntry>& entries,
                                   std::optional<u32> count = std::nullopt);

// A cubic identity table with gridMax + 1 nodes per axis: node (r, g, b)
// holds (r, g, b) x 65535 / gridMax, rounded. Node order: red slowest, blue
// fastest, node (r, g, b) at index ((r n + g) n + b), n = gridMax + 1; each
// node is three u16 R, G, B.
std::vector<u8> IdentityColorTable(u32 gridMax);

// One entry with an identity table under key.
ProfileEntry IdentityProfileEntry(u32 key, u32 gridMax);

// The seven profile files (name, sensor-profile key) the engine looks for.
struct ProfileFileKey {
  const char* name;
  u32 key;
};
const std::vector<ProfileFileKey>& SensorProfileFileKeys();

// Writes all seven files into folder (created when missing), each of kind 2
// with one identity table of gridMax + 1 nodes per axis under its sensor's key.
void WriteSensorProfileSet(const std::filesystem::path& folder, u32 gridMax = 16);

}  // namespace lumetra::test

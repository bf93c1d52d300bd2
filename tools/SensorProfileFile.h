#pragma once
// Writes sensor colour-profile files (".tab"), little-endian: a u32 kind,
// then for kind 1 one header {max R, max G, max B, byte size} and its table;
// for kind 0 a u32 count and per entry that header and its table; for kind 2
// and above a u32 count and per entry a header {key, max R, max G, max B,
// byte size} and its table. Each table follows its header and the next header
// follows the table. Also builds the identity tables the kit ships.
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/Types.h"

namespace Vm::IC {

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

// Node order of every table below: red slowest, blue fastest, node (r, g, b)
// at index ((r n + g) n + b), n = gridMax + 1; each node is three u16 R, G, B.
// The node at index i of an axis stands for the 16-bit input i x 65535 / gridMax.

// Each node holds its own input: (r, g, b) x 65535 / gridMax, rounded.
std::vector<u8> IdentityColorTable(u32 gridMax);

// The colour-managed image the table is applied to carries the colour
// pipeline's output encoding (1.075 sqrt(x) - 0.075, linear near black),
// while the table's results are ProPhoto RGB in the ProPhoto curve (the
// engine converts them from there to the output space). This table leaves
// every colour as it is: each node holds its input decoded from the
// pipeline's encoding and encoded with the ProPhoto curve, rounded.
std::vector<u8> ProPhotoIdentityColorTable(u32 gridMax);

// Linear light of a value of the colour pipeline's output encoding (0 to 1).
f64 DecodeOutputEncoding(f64 y);

// Writes bytes to path (replacing it); false when that fails.
bool WriteProfileFile(const std::filesystem::path& path, const std::vector<u8>& bytes);

}  // namespace Vm::IC

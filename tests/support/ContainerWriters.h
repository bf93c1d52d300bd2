#pragma once
// Writers of the simple container kinds: a ZIP wrapper of stored entries and
// the headerless raw form (u16 width, u16 height, then 16-bit samples).
#include <string>
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

struct ZipEntry {
  std::string name;
  std::vector<u8> data;
  u16 method = 0;  // 0 = stored
  std::vector<u8> extra;
};

// Local file headers with their data, then a central directory. Offsets of
// the entries' data are returned in dataOffsets when given.
std::vector<u8> BuildZip(const std::vector<ZipEntry>& entries, std::vector<u32>* dataOffsets = nullptr);

// Little-endian u16 width and height, then the samples.
std::vector<u8> BuildHeaderless(u16 width, u16 height, const std::vector<u16>& samples);

}  // namespace lumetra::test

/*
 * Builds small container files in memory by appending little-endian fields to a ByteWriter and
 * returning its bytes. The ZIP path writes each local header and its data while noting where the
 * header began, then lists the entries again in a central directory that points back to those
 * positions, and closes with the end record. The headerless path writes the two dimensions and
 * then the samples, whose number is taken as given.
 */
#include "support/ContainerWriters.h"

#include "support/ByteWriter.h"

namespace lumetra::test {

namespace {
u32 Crc32(const std::vector<u8>& data) {
  u32 crc = 0xFFFFFFFFu;
  for (u8 b : data) {
    crc ^= b;
    // The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
}  // namespace

std::vector<u8> BuildZip(const std::vector<ZipEntry>& entries, std::vector<u32>* dataOffsets) {
  ByteWriter w(false);
  std::vector<u32> headerOffsets;
  for (const ZipEntry& e : entries) {
    headerOffsets.push_back(static_cast<u32>(w.size()));
    const u32 crc = Crc32(e.data);
    w.u32v(0x04034B50).u16v(10).u16v(0).u16v(e.method).u16v(0).u16v(0);
    // Both size fields hold the same number because the data is written as given, whatever method
    // says.
    w.u32v(crc).u32v(static_cast<u32>(e.data.size())).u32v(static_cast<u32>(e.data.size()));
    w.u16v(static_cast<u16>(e.name.size())).u16v(static_cast<u16>(e.extra.size()));
    w.text(e.name).raw(e.extra);
    if (dataOffsets) dataOffsets->push_back(static_cast<u32>(w.size()));
    w.raw(e.data);
  }
  const u32 central = static_cast<u32>(w.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    w.u32v(0x02014B50).u16v(20).u16v(10).u16v(0).u16v(e.method).u16v(0).u16v(0);
    w.u32v(Crc32(e.data)).u32v(static_cast<u32>(e.data.size())).u32v(static_cast<u32>(e.data.size()));
    // The extra length is zero here even when the local header has an extra field, so the data
    // position must be worked out from the local header.
    w.u16v(static_cast<u16>(e.name.size())).u16v(0).u16v(0).u16v(0).u16v(0).u32v(0).u32v(headerOffsets[i]);
    w.text(e.name);
  }
  const u32 centralSize = static_cast<u32>(w.size()) - central;
  w.u32v(0x06054B50).u16v(0).u16v(0).u16v(static_cast<u16>(entries.size())).u16v(static_cast<u16>(entries.size()));
  w.u32v(centralSize).u32v(central).u16v(0);
  return w.bytes();
}

std::vector<u8> BuildHeaderless(u16 width, u16 height, const std::vector<u16>& samples) {
  ByteWriter w(false);
  w.u16v(width).u16v(height);
  for (u16 s : samples) w.u16v(s);
  return w.bytes();
}

}  // namespace lumetra::test

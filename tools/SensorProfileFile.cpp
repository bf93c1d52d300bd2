/*
 * Serialises colour tables into sensor-profile bytes and computes the identity tables that go into
 * them. WriteSensorProfile appends each header and table through WriteHeaderAndTable, while both
 * table builders give SeparableTable a function for the level at a node, the ProPhoto one going
 * through DecodeOutputEncoding. Everything is built in memory; WriteProfileFile is the step that
 * touches the disk.
 */
#include "tools/SensorProfileFile.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "foundation/ColorSpace.h"

namespace Vm::IC {
namespace {

// Shifting the bytes out low first gives the same file on any host byte order.
void PutU16(std::vector<u8>& out, u16 v) {
  out.push_back(static_cast<u8>(v));
  out.push_back(static_cast<u8>(v >> 8));
}
void PutU32(std::vector<u8>& out, u32 v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<u8>(v >> shift));
}

// A given byteSize changes the header alone; the whole table is still written.
void WriteHeaderAndTable(std::vector<u8>& out, const ProfileEntry& e, bool withKey) {
  if (withKey) PutU32(out, e.key);
  PutU32(out, e.maxR);
  PutU32(out, e.maxG);
  PutU32(out, e.maxB);
  PutU32(out, e.byteSize ? *e.byteSize : static_cast<u32>(e.table.size()));
  out.insert(out.end(), e.table.begin(), e.table.end());
}

// A cubic table whose node along each axis holds level(node index).
template <class Level>
std::vector<u8> SeparableTable(u32 gridMax, Level level) {
  const u32 n = gridMax + 1;
  std::vector<u16> levels(n);
  // Computed once per axis node: 33 calls for a gridMax of 32, not one for each of the 35937 table
  // nodes.
  for (u32 i = 0; i < n; ++i) levels[i] = level(i);
  std::vector<u8> out;
  out.reserve(u64{n} * n * n * 6);
  for (u32 r = 0; r < n; ++r)
    for (u32 g = 0; g < n; ++g)
      for (u32 b = 0; b < n; ++b) {
        PutU16(out, levels[r]);
        PutU16(out, levels[g]);
        PutU16(out, levels[b]);
      }
  return out;
}

}  // namespace

std::vector<u8> WriteSensorProfile(u32 kind, const std::vector<ProfileEntry>& entries, std::optional<u32> count) {
  std::vector<u8> out;
  PutU32(out, kind);
  if (kind == 1) {
    if (!entries.empty()) WriteHeaderAndTable(out, entries.front(), false);
    return out;
  }
  PutU32(out, count ? *count : static_cast<u32>(entries.size()));
  for (const ProfileEntry& e : entries) WriteHeaderAndTable(out, e, kind >= 2);
  return out;
}

std::vector<u8> IdentityColorTable(u32 gridMax) {
  return SeparableTable(gridMax, [&](u32 i) {
    // Adding gridMax / 2 rounds to nearest: node 1 of gridMax 2 gives 65536 / 2 = 32768. A gridMax
    // of 0 would divide by zero, so its single node is 0.
    return static_cast<u16>(gridMax == 0 ? 0 : (u64{i} * 65535 + gridMax / 2) / gridMax);
  });
}

f64 DecodeOutputEncoding(f64 y) {
  // The encoding: 3.8521 x up to x = 0.01947, then 1.075 sqrt(x) - 0.07500005
  // (the two meet at y = 0.0750004).
  if (y <= 0) return 0;
  if (y <= 3.8521 * 0.01947) return y / 3.8521;
  const f64 root = (y + 0.07500005) / 1.075;
  return root * root;
}

std::vector<u8> ProPhotoIdentityColorTable(u32 gridMax) {
  return SeparableTable(gridMax, [&](u32 i) {
    if (gridMax == 0) return u16{0};
    const f64 linear = DecodeOutputEncoding(static_cast<f64>(i) / gridMax);
    // An input of 1 decodes to slightly more than 1, since 1.07500005 / 1.075 exceeds 1, hence the
    // min.
    const f64 coded = ProPhotoEncode(static_cast<f32>(std::min(linear, 1.0)));
    return static_cast<u16>(std::lround(std::clamp(coded, 0.0, 1.0) * 65535.0));
  });
}

bool WriteProfileFile(const std::filesystem::path& path, const std::vector<u8>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error still shows in the state returned.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace Vm::IC

#include "support/SensorProfileWriter.h"

#include <fstream>
#include <stdexcept>

#include "support/ByteWriter.h"

namespace lumetra::test {
namespace {

void WriteHeaderAndTable(ByteWriter& out, const ProfileEntry& e, bool withKey) {
  if (withKey) out.u32v(e.key);
  out.u32v(e.maxR).u32v(e.maxG).u32v(e.maxB);
  out.u32v(e.byteSize ? *e.byteSize : static_cast<u32>(e.table.size()));
  out.raw(e.table);
}

}  // namespace

std::vector<u8> WriteSensorProfile(u32 kind, const std::vector<ProfileEntry>& entries, std::optional<u32> count) {
  ByteWriter out;
  out.u32v(kind);
  if (kind == 1) {
    if (!entries.empty()) WriteHeaderAndTable(out, entries.front(), false);
    return out.bytes();
  }
  out.u32v(count ? *count : static_cast<u32>(entries.size()));
  for (const ProfileEntry& e : entries) WriteHeaderAndTable(out, e, kind >= 2);
  return out.bytes();
}

std::vector<u8> IdentityColorTable(u32 gridMax) {
  const u32 n = gridMax + 1;
  ByteWriter out;
  const auto level = [&](u32 i) {
    return static_cast<u16>(gridMax == 0 ? 0 : (u64{i} * 65535 + gridMax / 2) / gridMax);
  };
  for (u32 r = 0; r < n; ++r)
    for (u32 g = 0; g < n; ++g)
      for (u32 b = 0; b < n; ++b) out.u16v(level(r)).u16v(level(g)).u16v(level(b));
  return out.bytes();
}

ProfileEntry IdentityProfileEntry(u32 key, u32 gridMax) {
  return ProfileEntry{key, gridMax, gridMax, gridMax, IdentityColorTable(gridMax), std::nullopt};
}

const std::vector<ProfileFileKey>& SensorProfileFileKeys() {
  static const std::vector<ProfileFileKey> files = {
      {"SensorID25_VelmoraPhotoRGB", 0xBCCB27B4u}, {"SensorID27_VelmoraPhotoRGB", 0x3A38376Fu},
      {"SensorID28_VelmoraPhotoRGB", 0xD2134D54u}, {"SensorID29_VelmoraPhotoRGB", 0x7E10D32Eu},
      {"SensorID30_VelmoraPhotoRGB", 0xADA5FE0Eu}, {"SensorID31_VelmoraPhotoRGB", 0x977A7850u},
      {"SensorID34_VelmoraPhotoRGB", 0xADA5FE0Eu},
  };
  return files;
}

void WriteSensorProfileSet(const std::filesystem::path& folder, u32 gridMax) {
  std::filesystem::create_directories(folder);
  for (const ProfileFileKey& file : SensorProfileFileKeys()) {
    const std::vector<u8> bytes = WriteSensorProfile(2, {IdentityProfileEntry(file.key, gridMax)});
    const std::filesystem::path path = folder / (std::string(file.name) + ".tab");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace lumetra::test

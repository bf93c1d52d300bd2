/*
 * Writes placeholder sensor profiles by pairing a fixed table of names and keys with an identity
 * colour table, one entry per file.
 */
#include "support/SensorProfileWriter.h"

#include <stdexcept>

namespace lumetra::test {

ProfileEntry IdentityProfileEntry(u32 key, u32 gridMax) {
  return ProfileEntry{key, gridMax, gridMax, gridMax, IdentityColorTable(gridMax), std::nullopt};
}

const std::vector<ProfileFileKey>& SensorProfileFileKeys() {
  // Two names share the key 0xADA5FE0E, so a key alone does not tell which file it belongs to.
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
    const std::filesystem::path path = folder / (std::string(file.name) + ".tab");
    // The first failed write ends the loop, and files already written stay in the folder.
    if (!Vm::IC::WriteProfileFile(path, WriteSensorProfile(2, {IdentityProfileEntry(file.key, gridMax)})))
      throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace lumetra::test

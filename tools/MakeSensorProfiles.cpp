// Writes the kit's own sensor-profile files into a folder: one file under
// each name the engine looks for, of kind 2, holding one colour table under
// the sensor-profile key of the sensor type in its name. The tables leave
// colours as the colour pipeline makes them (see ProPhotoIdentityColorTable).
//   lumetra_make_profiles <folder>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "capture/CaptureTags.h"
#include "capture/RawImageRep.h"
#include "engine/EngineContext.h"
#include "tools/SensorProfileFile.h"

namespace {

using namespace Vm::IC;

// 33 nodes an axis: the tone step between the two encodings is followed to
// within 0.13 % above the darkest grid interval.
constexpr u32 kGridMax = 32;
constexpr char kNamePrefix[] = "SensorID";

// The sensor type named by "SensorID<type>_...", or 0.
u32 SensorTypeOf(const std::string& name) {
  const std::string prefix = kNamePrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  return static_cast<u32>(std::strtoul(name.c_str() + prefix.size(), nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  const std::vector<u8> table = ProPhotoIdentityColorTable(kGridMax);
  for (const std::string& name : SensorProfileNames()) {
    TagMap tags;
    tags[CaptureTag::SensorType] = TagValue{TagValue::kValue, SensorTypeOf(name), nullptr};
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags);
    if (!rep) {
      std::fprintf(stderr, "no sensor type in the profile name %s\n", name.c_str());
      return 1;
    }
    const ProfileEntry entry{rep->GetSensorProfileKey(), kGridMax, kGridMax, kGridMax, table, std::nullopt};
    const std::filesystem::path path = folder / (name + EngineContext::kProfileExtension);
    if (!WriteProfileFile(path, WriteSensorProfile(2, {entry}))) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

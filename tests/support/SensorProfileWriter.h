#pragma once
// Sensor colour-profile files for tests: the kit's writer of the format (well
// formed or, through an entry's byte size and the count, malformed) and the
// test set of seven files with plain identity tables.
#include <filesystem>
#include <vector>

#include "foundation/Types.h"
#include "tools/SensorProfileFile.h"

namespace lumetra::test {

using Vm::IC::IdentityColorTable;
using Vm::IC::ProfileEntry;
using Vm::IC::WriteSensorProfile;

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

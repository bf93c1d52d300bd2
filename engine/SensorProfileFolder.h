#pragma once
// The process-wide folder of the sensor colour-profile files: the kit's one
// setting. It is read when the engine context is created.
#include <string>

namespace Vm::IC {

inline constexpr char kDefaultSensorProfileFolder[] = "./SensorProfiles/";

// Stores path, with "/" appended when it ends in neither '/' nor '\'. An
// empty path stays empty: the files are then looked up in the current folder.
void SetSensorProfileFolder(const std::string& path);
std::string GetSensorProfileFolder();

}  // namespace Vm::IC

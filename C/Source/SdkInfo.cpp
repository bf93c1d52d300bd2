// Version, build identification, last-error queries and the sensor-profile
// folder of the flat interface.
#include <exception>

#include "C/Source/ErrorTexts.h"
#include "C/Source/LastError.h"
#include "engine/SensorProfileFolder.h"
#include "lumetra/LumetraC.h"

#ifndef LUMETRA_BUILD_REVISION
// Used when the build defines no revision. A definition from the build must be a quoted string,
// since LumetraC_GetBuildRevision returns it as text.
#define LUMETRA_BUILD_REVISION "00000000"
#endif

extern "C" {

int LumetraC_SetSensorProfilesLocation(const char* path) {
  if (!path) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", Vm::LumetraC::kNullPath);
  try {
    Vm::IC::SetSensorProfileFolder(path);
  } catch (const std::exception& e) {
    // The exception text goes in as an argument, so a percent sign in it is not read as a format.
    return LUMETRA_FAIL(LumetraC_RuntimeError, "%s", e.what());
  }
  return 0;
}

LumetraC_SdkVersion LumetraC_GetVersion(void) { return LumetraC_SdkVersion{2, 1, 5}; }

const char* LumetraC_GetBuildDate(void) { return "May  4 2022 09:42:05"; }

const char* LumetraC_GetBuildRevision(void) { return LUMETRA_BUILD_REVISION; }

// A successful LumetraC_SetSensorProfilesLocation leaves the record unchanged, so test a call's
// own result first.
int LumetraC_GetLastErrorCode(void) { return Vm::LumetraC::ThreadLastError().code; }

// Points into this thread's record: copy the text before another failure replaces it.
const char* LumetraC_GetLastErrorMessage(void) { return Vm::LumetraC::ThreadLastError().message.c_str(); }

}  // extern "C"

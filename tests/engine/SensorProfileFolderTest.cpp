/*
 * Checks that setting the sensor profile folder adds a slash to a path without a closing separator
 * and leaves an empty path empty.
 */
#include "engine/SensorProfileFolder.h"

#include <gtest/gtest.h>

namespace Vm::IC {
namespace {

TEST(SensorProfileFolder, SeparatorIsAppendedOnlyWhenMissing) {
  EXPECT_EQ(GetSensorProfileFolder(), kDefaultSensorProfileFolder);
  struct Case {
    const char* in;
    const char* stored;
  };
  for (const Case c : {Case{"C:\\profiles", "C:\\profiles/"}, Case{"C:\\profiles\\", "C:\\profiles\\"},
                       Case{"./p/", "./p/"}, Case{"/opt/lumetra", "/opt/lumetra/"}, Case{"", ""}}) {
    SetSensorProfileFolder(c.in);
    EXPECT_EQ(GetSensorProfileFolder(), c.stored) << c.in;
  }
  // The folder is process-wide, so the default goes back for later tests.
  SetSensorProfileFolder(kDefaultSensorProfileFolder);
}

}  // namespace
}  // namespace Vm::IC

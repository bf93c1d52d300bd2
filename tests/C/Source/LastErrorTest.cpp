/*
 * Checks the error record behind the flat interface. A failure stores its code and formatted text,
 * a later successful call clears neither, and a new thread starts with code 0 and an empty text.
 * The last test pins the version numbers and the form of the build texts.
 */
#include "C/Source/LastError.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lumetra/LumetraC.h"

namespace {

TEST(LastError, RecordsCodeAndMessageAndKeepsThemOnSuccess) {
  // The macro yields the code it records, so a caller can return the expression as its status.
  EXPECT_EQ(LUMETRA_FAIL(LumetraC_NullArgument, "%s", "image argument cannot be a null pointer"), 3);
  EXPECT_EQ(LumetraC_GetLastErrorCode(), 3);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), "image argument cannot be a null pointer");
  EXPECT_EQ(LumetraC_SetSensorProfilesLocation("./SensorProfiles/"), 0);  // a successful call
  EXPECT_EQ(LumetraC_GetLastErrorCode(), 3);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), "image argument cannot be a null pointer");
  EXPECT_NE(Vm::LumetraC::ThreadLastError().sourceFile, nullptr);
}

TEST(LastError, MessagesAreCutAt255Characters) {
  const std::string longText(300, 'm');
  LUMETRA_FAIL(LumetraC_RuntimeError, "%s", longText.c_str());
  EXPECT_EQ(std::string(LumetraC_GetLastErrorMessage()), longText.substr(0, 255));
}

TEST(LastError, EachThreadHasItsOwnRecord) {
  LUMETRA_FAIL(LumetraC_TagNotFound, "Could not find Capture tag %d (0x%x)", 600, 600);
  int otherCode = -1;
  std::string otherMessage;
  std::thread([&] {
    otherCode = LumetraC_GetLastErrorCode();  // a fresh record
    otherMessage = LumetraC_GetLastErrorMessage();
    // Recorded on the other thread only; after the join this thread must still read its own code
    // 14.
    LUMETRA_FAIL(LumetraC_ReadError, "other");
  }).join();
  EXPECT_EQ(otherCode, 0);
  EXPECT_EQ(otherMessage, "");
  // Both arguments reach the text: 600 is 2*256 + 5*16 + 8, hence 0x258.
  EXPECT_EQ(LumetraC_GetLastErrorCode(), 14);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), "Could not find Capture tag 600 (0x258)");
}

TEST(SdkInfo, VersionAndBuildTexts) {
  const LumetraC_SdkVersion v = LumetraC_GetVersion();
  EXPECT_EQ(v.major, 2u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.patch, 5u);
  EXPECT_STREQ(LumetraC_GetBuildDate(), "May  4 2022 09:42:05");
  const std::string revision = LumetraC_GetBuildRevision();
  EXPECT_EQ(revision.size(), 8u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace

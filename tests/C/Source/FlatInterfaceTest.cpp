#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "C/Source/ErrorTexts.h"
#include "lumetra/LumetraC.h"
#include "support/CaptureFormatWriter.h"
#include "support/TempFiles.h"

namespace {
using lumetra::test::WriteTempFile;
namespace L = Vm::LumetraC;

std::string SmallContainer(const std::string& name) {
  lumetra::test::CaptureFormatWriter w(false);
  w.Value(259, 25).Value(264, 16).Value(265, 8).Value(268, 12).Value(269, 6).Value(256, 1);
  w.Data(271, 2, std::vector<u8>(256, 7));
  return WriteTempFile(name, w.Build()).string();
}

TEST(FlatInterface, NullArgumentsAreReported) {
  u32 w, h;
  u8 buf[4];
  LumetraC_Bitmap bmp{};
  struct Case {
    int status;
    const char* message;
  };
  const Case cases[] = {
      {LumetraC_ReleaseImage(nullptr), L::kNullImage},
      {LumetraC_GetImageSize(nullptr, &w, &h), L::kNullImage},
      {LumetraC_GetThumbnail(nullptr, nullptr, &bmp), L::kNullImage},
      {LumetraC_GetTiffTagInfo(nullptr, 1, nullptr, nullptr, nullptr, nullptr), L::kNullImage},
      {LumetraC_ReadTiffTag(nullptr, 1, buf, 4), L::kNullImage},
      {LumetraC_GetCaptureTagInfo(nullptr, 1, nullptr, nullptr, nullptr, nullptr), L::kNullImage},
      {LumetraC_ReadCaptureTag(nullptr, 1, buf, 4), L::kNullImage},
      {LumetraC_OpenImage(nullptr, nullptr), L::kNullPath},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, LumetraC_NullArgument) << c.message;
  LumetraC_ReleaseImage(nullptr);
  EXPECT_EQ(LumetraC_GetLastErrorCode(), 3);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kNullImage);
}

TEST(FlatInterface, OpenReadAndRelease) {
  LumetraC_Image* image = nullptr;
  ASSERT_EQ(LumetraC_OpenImage(SmallContainer("flat.oxr").c_str(), &image), 0);
  ASSERT_NE(image, nullptr);
  u32 w = 0, h = 0;
  EXPECT_EQ(LumetraC_GetImageSize(image, &w, &h), 0);
  EXPECT_EQ(w, 6u);  // turned by a quarter
  EXPECT_EQ(h, 12u);
  u8 buf[4];
  EXPECT_EQ(LumetraC_ReadTiffTag(image, 700, nullptr, 4), LumetraC_NullArgument);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kNullBuffer);
  EXPECT_EQ(LumetraC_ReadCaptureTag(image, 264, buf, 4), 0);
  LumetraC_Bitmap bmp{};
  EXPECT_EQ(LumetraC_GetThumbnail(image, nullptr, nullptr), LumetraC_NullArgument);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kNullThumbnailBitmap);
  (void)bmp;
  EXPECT_EQ(LumetraC_ReleaseImage(image), 0);
}

TEST(FlatInterface, OpenFailuresCarryTheirTextLiterally) {
  LumetraC_Image* image = reinterpret_cast<LumetraC_Image*>(0x1);
  const std::string missing = (lumetra::test::TempDir() / "no%sfile%d.oxr").string();
  EXPECT_EQ(LumetraC_OpenImage(missing.c_str(), &image), LumetraC_RuntimeError);
  EXPECT_EQ(image, reinterpret_cast<LumetraC_Image*>(0x1));  // untouched on failure
  const std::string message = LumetraC_GetLastErrorMessage();
  EXPECT_EQ(message.rfind("Failed to open file (" + missing + "), errno: 2", 0), 0u) << message;

  const auto bad = WriteTempFile("bad%n.oxr", {'I', 'I', 'I', 'I', 'R', 'a', 'w', 'Q', 0, 0, 0, 0});
  EXPECT_EQ(LumetraC_OpenImage(bad.c_str(), &image), LumetraC_OpenFailed);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), "failed to attach file accessor to CaptureFile");
}

TEST(FlatInterface, ThreadsReadTheirOwnLastError) {
  LumetraC_ReleaseImage(nullptr);
  int other = 0;
  std::thread([&] {
    LumetraC_Image* image = nullptr;
    LumetraC_OpenImage((lumetra::test::TempDir() / "absent").c_str(), &image);
    other = LumetraC_GetLastErrorCode();
  }).join();
  EXPECT_EQ(other, LumetraC_RuntimeError);
  EXPECT_EQ(LumetraC_GetLastErrorCode(), LumetraC_NullArgument);
}

}  // namespace

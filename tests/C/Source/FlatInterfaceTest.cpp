/*
 * Exercises the C interface from the caller's side and checks status codes, last-error texts and
 * what a call leaves in its output arguments. Tests that need an image write a small container to
 * a temp file, open it into a handle, pass that handle to the calls and release it at the end. A
 * failed call returns a status and stores a code and message for the calling thread, while a
 * successful one leaves them as they were. A message therefore has to be read before the next
 * failing call replaces it.
 */
#include <gtest/gtest.h>

#include <string>
#include <stdexcept>
#include <thread>

#include "C/Source/ErrorTexts.h"
#include "lumetra/LumetraC.h"
#include "support/CaptureFormatWriter.h"
#include "support/RawContainers.h"
#include "support/TempFiles.h"

namespace {
using lumetra::test::WriteTempFile;
namespace L = Vm::LumetraC;

// Tags 268 and 269 carry 12 and 6, the two sides that OpenReadAndRelease gets back swapped as
// width 6 and height 12. Callers pass different file names so that one test does not overwrite
// another's container.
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
  // The calls run in the listed order while the array is built, so by the time of the loop only
  // the last one's error is still stored. That is why the loop compares statuses and uses the
  // texts merely to label a failure.
  const Case cases[] = {
      {LumetraC_ReleaseImage(nullptr), L::kNullImage},
      {LumetraC_GetImageSize(nullptr, &w, &h), L::kNullImage},
      {LumetraC_GetThumbnail(nullptr, nullptr, &bmp), L::kNullImage},
      {LumetraC_GetTiffTagInfo(nullptr, 1, nullptr, nullptr, nullptr, nullptr), L::kNullImage},
      {LumetraC_ReadTiffTag(nullptr, 1, buf, 4), L::kNullImage},
      {LumetraC_GetCaptureTagInfo(nullptr, 1, nullptr, nullptr, nullptr, nullptr), L::kNullImage},
      {LumetraC_ReadCaptureTag(nullptr, 1, buf, 4), L::kNullImage},
      {LumetraC_OpenImage(nullptr, nullptr), L::kNullPath},
      {LumetraC_SetSensorProfilesLocation(nullptr), L::kNullPath},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, LumetraC_NullArgument) << c.message;
  // A fresh failing call sets a known last error, so the code and text read next belong to it. The
  // literal 3 pins the number behind LumetraC_NullArgument.
  LumetraC_ReleaseImage(nullptr);
  EXPECT_EQ(LumetraC_GetLastErrorCode(), 3);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kNullImage);
}

// Plays the caller's allocator and owns each buffer until the process ends, so the tests free
// nothing. When the outer vector grows it moves the inner ones, whose heap blocks stay in place,
// so pointers handed out earlier remain valid.
u8* Allocate(u32 size) {
  static std::vector<std::vector<u8>> buffers;
  return buffers.emplace_back(size).data();
}

TEST(FlatInterface, NullOutputPointersOfAnOpenImageAreReported) {
  LumetraC_Image* image = nullptr;
  const std::string path = SmallContainer("nulls.oxr");
  ASSERT_EQ(LumetraC_OpenImage(path.c_str(), &image), 0);
  u32 w = 0, h = 0, size = 0;
  // The request is filled in, with a 12 x 6 crop wished at the same 12 x 6, so that a refusal
  // comes from the null pointer and not from an empty request.
  LumetraC_ConvertRequest request{};
  request.cropWidth = request.wishWidth = 12;
  request.cropHeight = request.wishHeight = 6;
  request.outputFormat = LumetraC_Rgb24;
  LumetraC_Bitmap converted{};
  struct Case {
    int status;
    const char* message;
  };
  const Case cases[] = {
      {LumetraC_OpenImage(path.c_str(), nullptr), L::kNullImageOut},
      {LumetraC_GetImageSize(image, nullptr, &h), L::kNullSize},
      {LumetraC_GetImageSize(image, &w, nullptr), L::kNullSize},
      {LumetraC_GetTiffTagInfo(image, 700, nullptr, nullptr, nullptr, nullptr), L::kNullByteSize},
      {LumetraC_GetCaptureTagInfo(image, 264, nullptr, nullptr, nullptr, nullptr), L::kNullByteSize},
      {LumetraC_ReadCaptureTag(image, 264, nullptr, 4), L::kNullBuffer},
      {LumetraC_ConvertImage(nullptr, Allocate, &request, &converted), L::kNullImage},
      {LumetraC_ConvertImage(image, Allocate, nullptr, &converted), L::kNullRequest},
      {LumetraC_ConvertImage(image, Allocate, &request, nullptr), L::kNullBitmap},
      {LumetraC_ConvertImage(image, nullptr, &request, &converted), L::kNullAllocator},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, LumetraC_NullArgument) << c.message;
  }
  // Repeated outside the table so that its text can be read before another failure replaces it.
  // The record started zeroed, so the 8 and 3 expected below show that a failed call still writes
  // to it.
  EXPECT_EQ(LumetraC_ConvertImage(image, nullptr, &request, &converted), LumetraC_NullArgument);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kNullAllocator);
  EXPECT_EQ(converted.width, 0u);  // the empty record
  EXPECT_EQ(converted.bitsPerSample, 8);
  EXPECT_EQ(converted.samplesPerPixel, 3);
  // Each check reports its own message.
  EXPECT_EQ(LumetraC_GetCaptureTagInfo(image, 264, nullptr, nullptr, nullptr, nullptr), LumetraC_NullArgument);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kNullByteSize);
  EXPECT_EQ(LumetraC_GetImageSize(image, nullptr, nullptr), LumetraC_NullArgument);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kNullSize);
  // Type, count and value are optional.
  EXPECT_EQ(LumetraC_GetCaptureTagInfo(image, 264, nullptr, nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 4u);
  LumetraC_Bitmap bmp{};
  // The bitmap record is given this time, so the missing allocator alone causes the refusal.
  EXPECT_EQ(LumetraC_GetThumbnail(image, nullptr, &bmp), LumetraC_NullArgument);
  EXPECT_EQ(LumetraC_ReleaseImage(image), 0);
}

TEST(FlatInterface, SuccessfulCallsLeaveTheLastErrorAlone) {
  // Plants an error first: if a later success reset the stored code, the checks at the end would
  // no longer find this one.
  LumetraC_ReleaseImage(nullptr);
  LumetraC_Image* image = nullptr;
  ASSERT_EQ(LumetraC_OpenImage(SmallContainer("keep.oxr").c_str(), &image), 0);
  u32 w, h, size, value;
  u16 type;
  u8 buf[4];
  // The initialisers run from top to bottom, so ReleaseImage has to stay last; the calls above it
  // still use the handle.
  const int statuses[] = {
      LumetraC_GetImageSize(image, &w, &h),
      LumetraC_GetCaptureTagInfo(image, 264, &type, &w, &value, &size),
      LumetraC_ReadCaptureTag(image, 264, buf, 4),
      LumetraC_GetTiffTagInfo(image, 700, &type, &w, &value, &size),
      LumetraC_SetSensorProfilesLocation("./SensorProfiles/"),
      LumetraC_ReleaseImage(image),
  };
  for (int status : statuses) EXPECT_EQ(status, 0);
  EXPECT_EQ(LumetraC_GetLastErrorCode(), LumetraC_NullArgument);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kNullImage);
}

// A caller's callback that throws: the exception stops at the flat call.
u8* ThrowingAlloc(u32) { throw std::runtime_error("the caller's allocator threw"); }
// An int has no what() text, so this reaches the handling of exceptions not derived from
// std::exception, which reports a fixed text.
u8* ThrowingAllocWithoutText(u32) { throw 42; }

TEST(FlatInterface, NoExceptionCrossesTheFlatCall) {
  // The capture is built with a thumbnail so that GetThumbnail gets as far as calling the
  // allocator, which is where the exception starts.
  const auto thumb = lumetra::test::PatternRgb(8, 4, 1);
  lumetra::test::CaptureFormatWriter w(false);
  w.Value(259, 25).Value(264, 16).Value(265, 8).Data(271, 2, std::vector<u8>(256, 7));
  const auto built = lumetra::test::BuildExifCapture(false, w.Build(), thumb);
  const auto path = WriteTempFile("throws.oxr", built.bytes);
  LumetraC_Image* image = nullptr;
  ASSERT_EQ(LumetraC_OpenImage(path.c_str(), &image), 0);
  LumetraC_Bitmap bmp{};
  EXPECT_EQ(LumetraC_GetThumbnail(image, ThrowingAlloc, &bmp), LumetraC_RuntimeError);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), "the caller's allocator threw");
  EXPECT_EQ(LumetraC_GetThumbnail(image, ThrowingAllocWithoutText, &bmp), LumetraC_RuntimeError);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kUnknownException);
  // The handle is still usable after both exceptions and is released as usual.
  EXPECT_EQ(LumetraC_ReleaseImage(image), 0);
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
  // Allocator and bitmap are both null and the bitmap's message wins, which pins the order of the
  // two checks.
  EXPECT_EQ(LumetraC_GetThumbnail(image, nullptr, nullptr), LumetraC_NullArgument);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kNullThumbnailBitmap);
  (void)bmp;
  EXPECT_EQ(LumetraC_ReleaseImage(image), 0);
}

TEST(FlatInterface, OpenFailuresCarryTheirTextLiterally) {
  // A marker address that is compared but never dereferenced, so that a write to the output on
  // failure would show.
  LumetraC_Image* image = reinterpret_cast<LumetraC_Image*>(0x1);
  // The %s and %d would be expanded, reading arguments that do not exist, if the path ever became
  // part of a printf format.
  const std::string missing = (lumetra::test::TempDir() / "no%sfile%d.oxr").string();
  EXPECT_EQ(LumetraC_OpenImage(missing.c_str(), &image), LumetraC_RuntimeError);
  EXPECT_EQ(image, reinterpret_cast<LumetraC_Image*>(0x1));  // untouched on failure
  const std::string message = LumetraC_GetLastErrorMessage();
  // With position 0, rfind can match only at the start, so this tests a prefix and leaves the rest
  // of the message open. An errno of 2 is ENOENT, no such file.
  EXPECT_EQ(message.rfind("Failed to open file (" + missing + "), errno: 2", 0), 0u) << message;

  // This file exists but its content is refused, which gives OpenFailed, whereas the path that
  // could not be opened gave RuntimeError.
  const auto bad = WriteTempFile("bad%n.oxr", {'I', 'I', 'I', 'I', 'R', 'a', 'w', 'Q', 0, 0, 0, 0});
  EXPECT_EQ(LumetraC_OpenImage(bad.c_str(), &image), LumetraC_OpenFailed);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), "failed to attach file accessor to CaptureFile");
}

TEST(FlatInterface, ThreadsReadTheirOwnLastError) {
  LumetraC_ReleaseImage(nullptr);
  int other = 0;
  // The join comes before other is read, so the threads do not race on it. The worker fails in a
  // different way from the main thread; with one slot shared by both, the last check would find
  // RuntimeError.
  std::thread([&] {
    LumetraC_Image* image = nullptr;
    LumetraC_OpenImage((lumetra::test::TempDir() / "absent").c_str(), &image);
    other = LumetraC_GetLastErrorCode();
  }).join();
  EXPECT_EQ(other, LumetraC_RuntimeError);
  EXPECT_EQ(LumetraC_GetLastErrorCode(), LumetraC_NullArgument);
}

}  // namespace

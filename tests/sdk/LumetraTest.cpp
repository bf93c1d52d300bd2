/*
 * Exercises the C++ object interface end to end on generated raw files: opening, reading tags,
 * converting, and writing TIFFs that are checked through libtiff. The suite setup writes a profile
 * set and two sample files once, and the tests share their paths. Successful conversions go
 * through a fixture helper that opens the sample afresh and swallows what is printed meanwhile.
 * Expected failures mostly go through a second helper that hands back the exception, so that a
 * test can check its code and text together. Expected sizes follow from the 320 x 240 active area
 * chosen in the setup.
 */
#include "lumetra/Lumetra.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "foundation/Platform.h"
#include "sdk/ConvertConfigData.h"
#include "sdk/ConvertThreadRegistry.h"
#include "support/CaptureFormatWriter.h"
#include "support/SampleRaw.h"
#include "support/SensorProfileWriter.h"
#include "support/TempFiles.h"

namespace Vm::Lumetra {
namespace {
using lumetra::test::TempDir;
using lumetra::test::WriteTempFile;

class ObjectInterface : public testing::Test {
 protected:
  // Runs once for the whole suite, so a test must leave both files and the profile location as
  // they are.
  static void SetUpTestSuite() {
    const auto folder = TempDir() / "profiles";
    lumetra::test::WriteSensorProfileSet(folder);
    SetSensorProfilesLocation(folder.string());
    lumetra::test::SampleRawOptions o;
    o.activeWidth = 320;
    o.activeHeight = 240;
    o.threads = 4;
    samplePath_ = WriteTempFile("sample.oxr", lumetra::test::BuildSampleRaw(o)).string();
    // The options are reused, so the second file is built with the same size and thread count and
    // differs in lacking the packet.
    o.withXmp = false;
    noXmpPath_ = WriteTempFile("noxmp.oxr", lumetra::test::BuildSampleRaw(o)).string();
  }

  // Returns a copy of the SdkException that f throws. If f returns normally, the failure is
  // recorded without ending the test, and the LumetraC_NoError exception lets the caller's checks
  // run on. Exceptions of other types pass through to GoogleTest.
  template <class F>
  static SdkException Thrown(F&& f) {
    try {
      f();
    } catch (const SdkException& e) {
      return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return SdkException(LumetraC_NoError, "");
  }

  // Converts the sample with the given configuration and keeps standard output out of the test
  // log. Exceptions reach the caller unchanged.
  static BitmapImage Convert(const ConvertConfig& config) {
    testing::internal::CaptureStdout();
    BitmapImage b;
    try {
      b = RawImage(samplePath_).Convert(config);
    } catch (...) {
      // The capture must end on this path too: GoogleTest allows one capture of standard output at
      // a time, and one left open would make the next CaptureStdout abort.
      testing::internal::GetCapturedStdout();
      throw;
    }
    testing::internal::GetCapturedStdout();
    return b;
  }

  static std::string samplePath_, noXmpPath_;
};
std::string ObjectInterface::samplePath_, ObjectInterface::noXmpPath_;

TEST_F(ObjectInterface, VersionAndBuild) {
  const SdkVersion v = GetVersion();
  EXPECT_EQ(v.major, 2u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.patch, 5u);
  EXPECT_EQ(GetBuildDate(), "May  4 2022 09:42:05");
  EXPECT_EQ(GetBuildRevision().size(), 8u);
}

TEST_F(ObjectInterface, EmptyHandlesThrowInvalidObject) {
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  // The handle types share one code but have a message each. The WriteTiff case passes a real raw
  // image, so the empty bitmap alone accounts for its failure.
  const Case cases[] = {
      {"Raw image not referencing a real image", [] { RawImage().Size(); }},
      {"Raw image not referencing a real image", [] { RawImage().Convert(ConvertConfig()); }},
      {"Raw image not referencing a real image", [] { RawImage().GetTag({}); }},
      {"Raw image not referencing a real image", [] { GetCaptureImageHandle(RawImage()); }},
      {"Bitmap image is not a real image object", [] { BitmapImage().Width(); }},
      {"Bitmap image is not a real image object", [] { BitmapImage().Height(); }},
      {"Bitmap image is not a real image object", [] { BitmapImage().DataSize(); }},
      {"Bitmap image is not a real image object", [] { BitmapImage().Format(); }},
      {"Bitmap image is not a real image object", [] { BitmapImage().Data(); }},
      {"Bitmap image is not a real image object",
       [] { WriteTiff((TempDir() / "never.tiff").wstring(), BitmapImage(), RawImage(samplePath_), nullptr); }},
      {"ImageTag not initialized correctly", [] { ImageTag().ToString(); }},
      {"ImageTag not initialized correctly", [] { ImageTag().Data(); }},
      {"ImageTag not initialized correctly", [] { ImageTag().Type(); }},
      {"ImageTag not initialized correctly", [] { ImageTag().Tag(); }},
  };
  for (const Case& c : cases) {
    const SdkException e = Thrown(c.call);
    EXPECT_EQ(e.Code(), LumetraC_InvalidObject);
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.Index(), -1);
    EXPECT_EQ(e.Detail(), "");
  }
}

TEST_F(ObjectInterface, OpenFailureCarriesTheFlatError) {
  const SdkException e = Thrown([] { RawImage((TempDir() / "missing.oxr").string()); });
  EXPECT_EQ(e.Code(), LumetraC_RuntimeError);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(std::string(e.what()).rfind("Failed to open file (", 0), 0u);
}

TEST_F(ObjectInterface, TagsAndTheirTexts) {
  RawImage image(samplePath_);
  ImageTag xmp = image.GetTag(TagRequest{TagType::Tiff, 700, 0});
  EXPECT_EQ(xmp.Type(), 1);
  EXPECT_EQ(xmp.ToString(), lumetra::test::SampleXmpPacket());
  EXPECT_EQ(xmp.Tag().id, 700);

  ImageTag serial = image.GetTag(TagRequest{TagType::Capture, 258, 0});
  EXPECT_EQ(serial.ToString(), "LX00421337");
  ImageTag width = image.GetTag(TagRequest{TagType::Capture, 268, 0});
  const SdkException notText = Thrown([&] { width.ToString(); });
  EXPECT_EQ(notText.Code(), LumetraC_WrongTagType);
  EXPECT_STREQ(notText.what(), "Cannot not convert to string, for tags that are not string or byte types");
  u32 w = 0;
  // Copying the bytes out avoids assumptions about the buffer's alignment. The value is the
  // activeWidth given in the suite setup.
  std::memcpy(&w, width.Data().get(), 4);
  EXPECT_EQ(w, 320u);

  // An absent capture tag makes GetTag itself throw, unlike the absent TIFF tag further down.
  const SdkException missing = Thrown([&] { image.GetTag(TagRequest{TagType::Capture, 9999, 0}); });
  EXPECT_EQ(missing.Code(), LumetraC_TagNotFound);
  EXPECT_STREQ(missing.what(), "Could not find Capture tag 9999 (0x270f)");
  // A tag type outside the supported ones is refused as such, not reported as a tag that was not
  // found.
  const SdkException badType = Thrown([&] { image.GetTag(TagRequest{static_cast<TagType>(7), 1, 0}); });
  EXPECT_EQ(badType.Code(), LumetraC_NotSupported);
  EXPECT_STREQ(badType.what(), "Meta tag type is not supported!");

  // A text tag without values is the empty text.
  lumetra::test::SampleRawOptions o;
  o.activeWidth = o.activeHeight = 64;
  o.xmpPacket = "";
  RawImage empty(WriteTempFile("emptyxmp.oxr", lumetra::test::BuildSampleRaw(o)).string());
  ImageTag emptyXmp = empty.GetTag(TagRequest{TagType::Tiff, 700, 0});
  EXPECT_EQ(emptyXmp.Type(), 1);
  EXPECT_EQ(emptyXmp.ToString(), "");

  // A file without an XMP packet: the tag exists as nothing.
  RawImage plain(noXmpPath_);
  ImageTag none = plain.GetTag(TagRequest{TagType::Tiff, 700, 0});
  // GetTag has succeeded by now, and the failure comes from using its result: ToString objects to
  // the type, Data to the missing buffer.
  EXPECT_EQ(Thrown([&] { none.ToString(); }).Code(), LumetraC_WrongTagType);
  const SdkException noData = Thrown([&] { none.Data(); });
  EXPECT_EQ(noData.Code(), LumetraC_NullArgument);
  EXPECT_STREQ(noData.what(), "buffer argument cannot be a null pointer");
}

TEST_F(ObjectInterface, ConfigurationIsCheckedBeforeConverting) {
  ConvertConfig config;
  EXPECT_EQ(config.GetOutputFormat(), 1u);
  // The setter does not throw on 3 but leaves 0 behind. Convert refuses that later, which is why
  // its message names 0 and not 3.
  config.SetOutputFormat(3);
  EXPECT_EQ(config.GetOutputFormat(), 0u);
  SdkException e = Thrown([&] { RawImage(samplePath_).Convert(config); });
  EXPECT_EQ(e.Code(), LumetraC_NotSupported);
  EXPECT_STREQ(e.what(), "Unsupported OutputFormat value configured. Value is 0");

  // No size follows from these; one beyond 32 bits has no request form.
  for (const double scale : {0.0, -1.0, std::nan(""), 1e300, HUGE_VAL}) {
    // The setter takes even NaN and infinity without complaint; the refusal comes from Convert.
    const ConvertConfig bad = ConvertConfig().SetOutputScale(scale);
    e = Thrown([&] { RawImage(samplePath_).Convert(bad); });
    EXPECT_EQ(e.Code(), LumetraC_NotSupported) << scale;
    EXPECT_STREQ(e.what(), "Scaling parameter(s) out of bounds") << scale;
  }
}

TEST_F(ObjectInterface, ConfigurationsCopyDeep) {
  ConvertConfig a;
  // The setter changes a and also returns a configuration with data of its own.
  const ConvertConfig returned = a.SetOutputFormat(2);
  ConvertConfig copied(a);
  ConvertConfig assigned;
  assigned = a;
  // Comparing the addresses of the data, not the values, shows a shared block even while the
  // contents are still equal.
  for (const ConvertConfig* c : std::initializer_list<const ConvertConfig*>{&returned, &copied, &assigned}) EXPECT_NE(&c->Data(), &a.Data());

  // The first setter changes a in place; the second works on the copy the
  // first returned.
  const ConvertConfig chained = a.SetOutputFormat(1).SetOutputScale(0.25);
  // These three were taken while the format was 2, so a's later change to 1 must not show in them,
  // nor may the scale set on the chained copy.
  for (const ConvertConfig* c : std::initializer_list<const ConvertConfig*>{&returned, &copied, &assigned}) {
    EXPECT_EQ(c->GetOutputFormat(), 2u);
    EXPECT_EQ(c->Data().scaleMode, 0);
  }
  EXPECT_EQ(a.GetOutputFormat(), 1u);
  EXPECT_EQ(a.Data().scaleMode, 0);
  EXPECT_EQ(chained.GetOutputFormat(), 1u);
  EXPECT_EQ(chained.Data().scaleMode, 1);
  EXPECT_EQ(chained.Data().scale, 0.25);

  // Self-assignment, through a reference so that clang does not flag it.
  const ConvertConfig& self = assigned;
  // An assignment that released its own data before copying from the source would lose the format
  // here.
  assigned = self;
  EXPECT_EQ(assigned.GetOutputFormat(), 2u);
}

TEST_F(ObjectInterface, ConvertingThreadLeavesTheRegistry) {
  const u32 self = IC::CurrentThreadId();
  // The registry outlives a single test, so this also shows that earlier conversions on this
  // thread left no entry behind.
  EXPECT_FALSE(IsConvertingThread(self));
  // The pixel buffer is only handed to a registered thread, so a conversion
  // that succeeds was registered while it ran.
  EXPECT_EQ(Convert(ConvertConfig().SetOutputScale(0.25)).Width(), 80u);
  EXPECT_FALSE(IsConvertingThread(self));

  // Failures before the flat call (a refused configuration) and inside it (a
  // request with no output size).
  for (const ConvertConfig& failing :
       {ConvertConfig().SetOutputFormat(3), ConvertConfig().SetOutputScale(1e300), ConvertConfig().SetOutputScale(1e-9)}) {
    // The entry must be gone after an exception as well, otherwise the thread would count as
    // converting from then on.
    EXPECT_THROW(Convert(failing), SdkException);
    EXPECT_FALSE(IsConvertingThread(self));
  }
}

TEST_F(ObjectInterface, ConversionsAndTheirBuffers) {
  const BitmapImage full = Convert(ConvertConfig());
  EXPECT_EQ(full.Width(), 320u);
  EXPECT_EQ(full.Height(), 240u);
  EXPECT_EQ(full.Format(), 1u);
  // Format 1 takes 3 bytes per pixel, so the full image has 320 * 240 * 3 = 230400 bytes. Format
  // 2, used below, takes 6.
  EXPECT_EQ(full.DataSize(), 320u * 240 * 3);

  // Declared outside the block so that it still holds the buffer after the bitmap is destroyed.
  std::shared_ptr<uint8_t> pixels;
  {
    const BitmapImage half = Convert(ConvertConfig().SetOutputScale(0.5).SetOutputFormat(2));
    EXPECT_EQ(half.Width(), 160u);
    EXPECT_EQ(half.Height(), 120u);
    EXPECT_EQ(half.Format(), 2u);
    pixels = half.Data();
  }
  // The buffer outlives its bitmap.
  ASSERT_NE(pixels, nullptr);
  u64 sum = 0;
  // Reads the whole buffer, 160 * 120 * 6 = 115200 bytes, and the sum then shows that it is not
  // all zeros.
  for (u32 i = 0; i < 160u * 120 * 6; ++i) sum += pixels.get()[i];
  EXPECT_GT(sum, 0u);
}

TEST_F(ObjectInterface, WriteTiffStoresTheBitmap) {
  const BitmapImage bitmap = Convert(ConvertConfig().SetOutputFormat(2));
  const auto path = TempDir() / "object.tiff";
  TiffWriteOptions options{};
  options.writeExif = options.writeGps = options.writeXmp = options.writeIptc = 1;
  options.xmpPacketSize = 16384;
  testing::internal::CaptureStdout();
  WriteTiff(path.wstring(), bitmap, RawImage(samplePath_), &options);
  testing::internal::GetCapturedStdout();
  // The c in the mode turns off libtiff's strip chopping, so that the strips are seen as they are
  // stored.
  TIFF* tiff = TIFFOpen(path.c_str(), "rc");
  ASSERT_NE(tiff, nullptr);
  // The zeros make a missing field fail the checks below, because TIFFGetField leaves its outputs
  // alone when a tag is absent.
  u32 w = 0, h = 0;
  u16 bits = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
  EXPECT_EQ(bits, 16);
  std::vector<u8> row(TIFFScanlineSize(tiff));
  ASSERT_EQ(TIFFReadScanline(tiff, row.data(), 100, 0), 1);
  // Row 100 starts at byte 100 * 320 * 6 = 192000 of the bitmap. A row from inside the image also
  // catches rows stored in the wrong order or at a wrong pitch.
  EXPECT_EQ(std::memcmp(row.data(), bitmap.Data().get() + 100u * 320 * 6, row.size()), 0);
  TIFFClose(tiff);
  // The bitmap is valid here, so it is the empty raw image that must be refused.
  EXPECT_THROW(WriteTiff(path.wstring(), bitmap, RawImage(), &options), SdkException);

  // Without options: the same image and its thumbnail, no optional metadata.
  const auto bare = TempDir() / "object-bare.tiff";
  testing::internal::CaptureStdout();
  WriteTiff(bare.wstring(), bitmap, RawImage(samplePath_), nullptr);
  testing::internal::GetCapturedStdout();
  tiff = TIFFOpen(bare.c_str(), "rc");
  ASSERT_NE(tiff, nullptr);
  // The row buffer keeps the size taken from the first file, which fits because both files hold
  // the same bitmap.
  ASSERT_EQ(TIFFReadScanline(tiff, row.data(), 100, 0), 1);
  EXPECT_EQ(std::memcmp(row.data(), bitmap.Data().get() + 100u * 320 * 6, row.size()), 0);
  toff_t exif = 0;
  u32 length = 0;
  void* xmp = nullptr;
  // TIFFGetField returns 0 for a tag the directory lacks. The XMP packet is asked for with two
  // outputs because libtiff passes its length along with the pointer.
  EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exif), 0);
  EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_XMLPACKET, &length, &xmp), 0);
  EXPECT_EQ(TIFFNumberOfDirectories(tiff), 2);  // the image and the thumbnail
  TIFFClose(tiff);
}

}  // namespace
}  // namespace Vm::Lumetra

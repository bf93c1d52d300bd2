/*
 * Runs whole conversions of generated raw files and checks the status, the printed text and the
 * pixels that come back. A test writes a sample, fills a request and converts it either with an
 * engine instance of its own or through the C entry points. Most expectations compare two
 * conversions: other pool sizes, formats, turns, or a crop against the full picture. The pixel
 * buffers stay in one list for the life of the process, so results can be compared after their
 * image and engine are gone. The suite setup must set the profile folder before anything converts.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "C/Source/CaptureImage.h"
#include "C/Source/ErrorTexts.h"
#include "engine/SdkInstance.h"
#include "engine/SensorProfileFolder.h"
#include "lumetra/LumetraC.h"
#include "support/CalibrationBlobWriter.h"
#include "support/SampleRaw.h"
#include "support/SensorProfileWriter.h"
#include "support/TempFiles.h"

namespace Vm::LumetraC {
namespace {
using lumetra::test::BuildSampleRaw;
using lumetra::test::SampleRawOptions;
using lumetra::test::TempDir;
using lumetra::test::WriteTempFile;

// Small engine blocks: the sample frames need far less than the real 3.75 GiB.
constexpr IC::EngineMemorySizes kTestMemory{384u << 20, 32u << 20};

// Owns the pixel buffers handed to conversions. Nothing here removes an entry, so a bitmap's data
// pointer stays good for the rest of the process. The list may grow and move its entries without
// moving the pixels.
std::vector<std::unique_ptr<std::vector<u8>>> g_buffers;
u8* Allocate(u32 size) {
  // The vector fills the buffer with zeros, so bytes that a conversion leaves unwritten read as 0
  // and not as random values that would differ from run to run.
  g_buffers.push_back(std::make_unique<std::vector<u8>>(size));
  return g_buffers.back()->data();
}

// The profile folder is a setting of the whole process, not of one engine instance. The test
// framework runs this setup once for each suite, and the suites of the derived fixtures inherit
// it, so each of them writes the profile set and points the engine at it again.
class ConvertImage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto folder = TempDir() / "profiles";
    lumetra::test::WriteSensorProfileSet(folder);
    IC::SetSensorProfileFolder(folder.string());
  }
  static void TearDownTestSuite() { IC::SetSensorProfileFolder(IC::kDefaultSensorProfileFolder); }

  static std::string Sample(const std::string& name, const SampleRawOptions& o) {
    return WriteTempFile(name, BuildSampleRaw(o)).string();
  }

  // The argument is the file's orientation code, not an angle. The tests below pair 1 with 90
  // degrees, 2 with -90 and 3 with 180. The active size stays 320 x 240 whatever the code, so a
  // request for a file turned by 90 or -90 has to ask for 240 x 320.
  static SampleRawOptions Small(u32 orientation = 0) {
    SampleRawOptions o;
    o.activeWidth = 320;
    o.activeHeight = 240;
    o.orientation = orientation;
    o.threads = 4;
    return o;
  }

  // Crop and wish are equal and the crop starts at (0, 0), so the scale is 1 until a test changes
  // a field. The value-initialised struct leaves the adjustment flags at 0, which means a test has
  // to set a flag along with its value for the value to count.
  static LumetraC_ConvertRequest Request(u32 width, u32 height, u32 format = LumetraC_Rgb48) {
    LumetraC_ConvertRequest r{};
    r.cropWidth = r.wishWidth = width;
    r.cropHeight = r.wishHeight = height;
    r.outputFormat = format;
    r.histogramTap = 7;
    return r;
  }

  // The status starts at -1, so a conversion that was never started, as when the file does not
  // open, does not read as the success value 0.
  struct Result {
    int status = -1;
    LumetraC_Bitmap bitmap{};
    std::string output;
    // Copies the bytes, so that comparing two results compares pixels and not addresses. Call it
    // only after a successful conversion, when data points at dataSize bytes.
    std::vector<u8> pixels() const { return std::vector<u8>(bitmap.data, bitmap.data + bitmap.dataSize); }
  };

  // Each call makes a new engine instance and opens the file again, so nothing cached by an
  // earlier conversion can help or spoil this one. The image is declared after the instance it was
  // opened with and is therefore destroyed before it.
  static Result Convert(const std::string& path, const LumetraC_ConvertRequest& request, u32 threads = 4) {
    IC::SdkInstance sdk(threads, kTestMemory);
    CaptureImage image(&sdk, path);
    Result r;
    // Only the conversion's own output is captured; what opening the file prints is not part of
    // it. The framework allows one stdout capture at a time, so the capture has to be ended before
    // the next one starts.
    testing::internal::CaptureStdout();
    r.status = image.Convert(&sdk, Allocate, &request, &r.bitmap);
    r.output = testing::internal::GetCapturedStdout();
    return r;
  }

  static u16 Sample16(const Result& r, u32 x, u32 y, u32 c) {
    u16 v;
    // Rows follow each other without padding, 6 bytes a pixel, with red, green and blue at c = 0,
    // 1 and 2. In a 320-wide result pixel (60, 20) starts at byte (20 x 320 + 60) x 6 = 38760 and
    // its blue at 38764. The coordinates are not checked, and the layout holds for Rgb48 results
    // only.
    std::memcpy(&v, r.bitmap.data + (u64{y} * r.bitmap.width + x) * 6 + c * 2, 2);
    return v;
  }
};

TEST_F(ConvertImage, FullSizeSixteenBitResultLooksLikeTheScene) {
  const Result r = Convert(Sample("full.oxr", Small()), Request(320, 240));
  ASSERT_EQ(r.status, 0) << LumetraC_GetLastErrorMessage() << r.output;
  EXPECT_EQ(r.bitmap.width, 320u);
  EXPECT_EQ(r.bitmap.height, 240u);
  EXPECT_EQ(r.bitmap.bitsPerSample, 16);
  EXPECT_EQ(r.bitmap.samplesPerPixel, 3);
  EXPECT_EQ(r.bitmap.dataSize, 320u * 240 * 6);
  EXPECT_EQ(r.bitmap.converted, 1u);
  // Sky at the top is blue; the meadow below is green.
  EXPECT_GT(Sample16(r, 60, 20, 2), Sample16(r, 60, 20, 0));
  EXPECT_GT(Sample16(r, 250, 200, 1), Sample16(r, 250, 200, 2));
  // The chart's grey patches come out neutral: the white balance and matrix act.
  const u32 gx = static_cast<u32>((0.06 + 0.36 * (3.5 / 6)) * 320), gy = static_cast<u32>((0.62 + 0.30 * (3.5 / 4)) * 240);
  // The point works out at (86, 211). Red and blue may each differ from green by an eighth of it
  // plus 600: for a green of 16000 that is 2600. The fixed part keeps the bound from shrinking to
  // nothing on a dark patch.
  const int rr = Sample16(r, gx, gy, 0), gg = Sample16(r, gx, gy, 1), bb = Sample16(r, gx, gy, 2);
  EXPECT_NEAR(rr, gg, gg / 8 + 600) << rr << " " << gg << " " << bb;
  EXPECT_NEAR(bb, gg, gg / 8 + 600) << rr << " " << gg << " " << bb;
  EXPECT_NE(r.output.find("Wish for scale: 1.000000\n"), std::string::npos);
}

// The one-thread result is the reference and the others must equal it byte for byte, so how the
// work is split among threads may not show in the pixels. Both a whole picture and a crop of a
// turned one go through five scales.
TEST_F(ConvertImage, SameResultForPoolsOfOneThreeAndSixteen) {
  // A failed ASSERT leaves only this lambda, not the test, so the remaining scales still run.
  const auto expectSameForEveryPool = [](const std::string& path, const LumetraC_ConvertRequest& request,
                                         const std::string& what) {
    const Result one = Convert(path, request, 1);
    ASSERT_EQ(one.status, 0) << what << " " << LumetraC_GetLastErrorMessage();
    for (u32 threads : {3u, 16u}) {
      const Result other = Convert(path, request, threads);
      ASSERT_EQ(other.status, 0);
      EXPECT_EQ(one.pixels(), other.pixels()) << what << ", " << threads << " threads";
    }
  };
  const std::string path = Sample("pools.oxr", Small());
  // A crop at an odd place of a turned file, with tone mapping over the
  // frame's edge.
  const std::string turned = Sample("pools180.oxr", Small(3));
  for (f32 scale : {1.0f, 0.5f, 0.25f, 0.75f, 1.5f}) {
    LumetraC_ConvertRequest request = Request(320, 240);
    request.wishWidth = static_cast<u32>(320 * scale);
    request.wishHeight = static_cast<u32>(240 * scale);
    request.sharpeningEnabled = 1;
    request.sharpening = 1.5f;
    expectSameForEveryPool(path, request, "scale " + std::to_string(scale));
    // Starts from a new request so that nothing carries over from the full-frame one. The file is
    // turned by 180 degrees, so the picture is still 320 x 240 and the 120 x 90 crop at (101, 37)
    // lies inside it.
    request = Request(120, 90);
    request.cropX = 101;
    request.cropY = 37;
    request.wishWidth = static_cast<u32>(120 * scale);
    // The cast cuts fractions off: 90 x 0.75 = 67.5 becomes 67. The height's quotient 67 / 90 is
    // then the smaller one, so the scale used here is about 0.744 and not 0.75.
    request.wishHeight = static_cast<u32>(90 * scale);
    request.shadowRecoveryFlag = 1;
    request.shadowRecovery = 0.4f;
    request.sharpeningEnabled = 1;
    request.sharpening = 1.0f;
    expectSameForEveryPool(turned, request, "turned crop, scale " + std::to_string(scale));
  }
}

// An 8-bit sample is the 16-bit one shifted right by 8, cut and not rounded: 0x12FF becomes 0x12.
// Each format is a separate conversion of the same file, so the test also relies on conversions
// being repeatable.
TEST_F(ConvertImage, EightBitFormatsAreTheHighBytesInTheirOrder) {
  const std::string path = Sample("formats.oxr", Small());
  const Result wide = Convert(path, Request(320, 240, LumetraC_Rgb48));
  ASSERT_EQ(wide.status, 0);
  struct Case {
    u32 format;
    u32 bytes;
    int r, g, b, first;  // byte positions; first = -1 when there is no constant byte
  };
  // Bgr24 puts red at byte 2 and blue at byte 0. Argb32 begins with a constant byte and has red,
  // green and blue at 1, 2 and 3.
  for (const Case c : {Case{LumetraC_Rgb24, 3, 0, 1, 2, -1}, Case{LumetraC_Bgr24, 3, 2, 1, 0, -1},
                       Case{LumetraC_Argb32, 4, 1, 2, 3, 0}}) {
    const Result narrow = Convert(path, Request(320, 240, c.format));
    ASSERT_EQ(narrow.status, 0) << c.format;
    EXPECT_EQ(narrow.bitmap.dataSize, 320u * 240 * c.bytes);
    EXPECT_EQ(narrow.bitmap.bitsPerSample, 8);
    EXPECT_EQ(narrow.bitmap.samplesPerPixel, c.bytes == 4 ? 4 : 3);
    // Mismatches are added up and checked once, so a wrong format gives one failure and not up to
    // 230400 of them.
    u64 mismatches = 0;
    for (u32 i = 0; i < 320u * 240; ++i) {
      const u8* p = narrow.bitmap.data + u64{i} * c.bytes;
      for (u32 ch = 0; ch < 3; ++ch) {
        const int at = ch == 0 ? c.r : ch == 1 ? c.g : c.b;
        u16 v;
        std::memcpy(&v, wide.bitmap.data + u64{i} * 6 + ch * 2, 2);
        mismatches += p[at] != (v >> 8);
      }
      if (c.first >= 0) mismatches += p[c.first] != 0xFF;
    }
    EXPECT_EQ(mismatches, 0u) << c.format;
  }
}

// The turned file stores the same picture with another orientation code, so the straight result
// can be checked against it pixel by pixel. A band of 8 pixels along each edge is left out; inside
// it the 16-bit values must be identical.
TEST_F(ConvertImage, QuarterTurnsTurnTheDevelopedImage) {
  const Result straight = Convert(Sample("r0.oxr", Small(0)), Request(320, 240));
  ASSERT_EQ(straight.status, 0);
  struct Case {
    u32 code;
    int degrees;
  };
  for (const Case c : {Case{1, 90}, Case{2, -90}, Case{3, 180}}) {
    const bool quarter = c.degrees != 180;
    const u32 w = quarter ? 240 : 320, h = quarter ? 320 : 240;
    const Result turned = Convert(Sample("rt.oxr", Small(c.code)), Request(w, h));
    ASSERT_EQ(turned.status, 0) << c.degrees << " " << LumetraC_GetLastErrorMessage();
    ASSERT_EQ(turned.bitmap.width, w);
    ASSERT_EQ(turned.bitmap.height, h);
    // Interior pixels: the turned image holds the straight image's pixels.
    u64 mismatches = 0;
    for (u32 y = 8; y + 8 < 240; ++y)
      for (u32 x = 8; x + 8 < 320; ++x) {
        u32 tx, ty;
        // At 90 degrees the top row becomes the right column: (8, 8) of the straight image lands
        // at (231, 8). At -90 degrees the top row becomes the left column, so the same pixel lands
        // at (8, 311).
        if (c.degrees == 90) {
          tx = 239 - y;
          ty = x;
        } else if (c.degrees == -90) {
          tx = y;
          ty = 319 - x;
        } else {
          tx = 319 - x;
          ty = 239 - y;
        }
        for (u32 ch = 0; ch < 3; ++ch) mismatches += Sample16(straight, x, y, ch) != Sample16(turned, tx, ty, ch);
      }
    EXPECT_EQ(mismatches, 0u) << c.degrees;
  }
}

// The quotients are 150 / 300 = 0.5 and 50 / 200 = 0.25. The smaller one is used for both sides,
// so the result is 75 wide although 150 was wished. The bitmap reports the crop as it was asked
// for, and the printed line shows the wish, not the final size.
TEST_F(ConvertImage, CropAndWishGiveTheScaleMarginAndSize) {
  const std::string path = Sample("crop.oxr", Small());
  LumetraC_ConvertRequest request = Request(300, 200);
  request.cropX = 10;
  request.cropY = 20;
  request.wishWidth = 150;
  request.wishHeight = 50;
  const Result r = Convert(path, request);
  ASSERT_EQ(r.status, 0) << LumetraC_GetLastErrorMessage();
  EXPECT_EQ(r.bitmap.width, 75u);  // s = 1/4, the smaller quotient
  EXPECT_EQ(r.bitmap.height, 50u);
  EXPECT_EQ(r.bitmap.cropX, 10u);
  EXPECT_EQ(r.bitmap.cropWidth, 300u);
  EXPECT_NE(r.output.find("Quor Process (Request): {10, 20}-{300, 200} -> {150, 50}\n"), std::string::npos) << r.output;
}

TEST_F(ConvertImage, RequestLinesAndRoundedAdjustments) {
  LumetraC_ConvertRequest request = Request(320, 240);
  request.contrastFlag = 1;
  request.contrast = 0.5f;
  request.saturationFlag = 1;
  request.saturation = -0.125f;
  request.exposureFlag = 1;
  request.exposure = 0.3f;
  const Result r = Convert(Sample("adjust.oxr", Small()), request);
  ASSERT_EQ(r.status, 0);
  // Contrast and exposure are multiplied by 50: 0.5 gives 25 and 0.3 gives 15. Saturation is
  // multiplied by 100, and -12.5 is rounded away from zero to -13. The newline in each search text
  // keeps 25 from matching a longer number such as 250.
  const size_t contrast = r.output.find("contrast: 25\n");
  const size_t exposure = r.output.find("exposure: 15\n");
  const size_t saturation = r.output.find("saturation: -13\n");
  ASSERT_NE(contrast, std::string::npos) << r.output;
  ASSERT_NE(exposure, std::string::npos);
  ASSERT_NE(saturation, std::string::npos);
  // The lines come in the engine's own order. The request fields were set in another one, with
  // saturation before exposure.
  EXPECT_LT(contrast, exposure);
  EXPECT_LT(exposure, saturation);
  EXPECT_NE(r.output.find("Sharpening enabled: 0\n"), std::string::npos);
}

TEST_F(ConvertImage, FailuresAreReportedWithTheirCodes) {
  const std::string path = Sample("fail.oxr", Small());
  // Both values must be refused as formats. The expected message is built from the same format
  // string that the library exports, so a change of wording there does not break the test.
  for (u32 format : {0u, 5u}) {
    const Result r = Convert(path, Request(320, 240, format));
    EXPECT_EQ(r.status, LumetraC_NotSupported) << format;
    char expected[96];
    std::snprintf(expected, sizeof expected, kUnsupportedOutputFormat, format);
    EXPECT_STREQ(LumetraC_GetLastErrorMessage(), expected);
    EXPECT_EQ(r.bitmap.width, 0u);
    EXPECT_EQ(r.bitmap.data, nullptr);
  }

  SampleRawOptions unknown = Small();
  unknown.sensorType = 99;
  const Result r = Convert(Sample("unknown.oxr", unknown), Request(320, 240));
  EXPECT_EQ(r.status, LumetraC_ProcessingFailed);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), kUnsupportedSensor);
  // An unknown sensor type stops the conversion before the wished output is printed, so a later
  // stage cannot have run.
  EXPECT_EQ(r.output.find("Wish for output"), std::string::npos);
  EXPECT_NE(r.output.find("Unsupported sensor - no raw rep\n"), std::string::npos);
}

// The sensor type is a known one here and only its profile is absent. The printed text therefore
// speaks of a failed validation, while the unknown type above gives the line about no raw rep.
TEST_F(ConvertImage, MissingProfileFailsValidation) {
  const auto empty = TempDir() / "no-profiles";
  std::filesystem::create_directories(empty);
  const std::string saved = IC::GetSensorProfileFolder();
  IC::SetSensorProfileFolder(empty.string());
  const Result r = Convert(Sample("noprofile.oxr", Small()), Request(320, 240));
  // The folder goes back before any check runs. It is shared by the whole process, so later tests
  // would fail too if it stayed on the empty one.
  IC::SetSensorProfileFolder(saved);
  EXPECT_EQ(r.status, LumetraC_ProcessingFailed);
  EXPECT_NE(r.output.find("Unsupported sensor - validation failed\n"), std::string::npos);
}

TEST_F(ConvertImage, TruncatedFrameIsNotReportedAsSuccess) {
  SampleRawOptions o = Small();
  o.frameTruncation = 20000;  // the last rows' lines now run past the data
  const Result r = Convert(Sample("truncated.oxr", o), Request(320, 240));
  EXPECT_EQ(r.status, LumetraC_ProcessingFailed);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), kConversionFailed);
  EXPECT_NE(r.output.find("row pairs rejected"), std::string::npos) << r.output;
  // The frame could be read in part, yet no partial picture is handed out: the status is a failure
  // and the data pointer stays null.
  EXPECT_EQ(r.bitmap.data, nullptr);
}

// Clarity and shadow recovery together are run with one thread and with sixteen, and the pixels
// must agree. The two texts that must not appear would tell of a pyramid of the wrong size or of a
// piece missing from the cache.
TEST_F(ConvertImage, ClarityAndRecoveryUseThePyramidAndStayDeterministic) {
  const std::string path = Sample("pyramid.oxr", Small());
  LumetraC_ConvertRequest request = Request(320, 240);
  request.clarityFlag = 1;
  request.clarity = 40;
  request.shadowRecoveryFlag = 1;
  request.shadowRecovery = 0.5f;
  const Result one = Convert(path, request, 1);
  ASSERT_EQ(one.status, 0) << LumetraC_GetLastErrorMessage() << one.output;
  EXPECT_EQ(one.output.find("Pyramid size error"), std::string::npos) << one.output;
  EXPECT_EQ(one.output.find("missing cacheitem"), std::string::npos);
  const Result sixteen = Convert(path, request, 16);
  ASSERT_EQ(sixteen.status, 0);
  EXPECT_EQ(one.pixels(), sixteen.pixels());
  const Result plain = Convert(path, Request(320, 240), 4);
  // The adjusted picture must differ from the plain one. Without this check the test would also
  // pass if both flags were ignored.
  EXPECT_NE(one.pixels(), plain.pixels());
}

}  // namespace
}  // namespace Vm::LumetraC

namespace Vm::LumetraC {
namespace {

using lumetra::test::BuildMosaicRaw;
using lumetra::test::MosaicColor;

// Counts what the kit asks for, so that a failure can be seen to leave
// nothing allocated.
struct CountingAllocator {
  // The counters are static because the callback is a plain function pointer and has no object to
  // keep them in. They are shared by the whole process, so a test has to reset them before each
  // conversion it measures.
  static inline u32 calls = 0;
  static inline bool refuse = false;
  static u8* Allocate(u32 size) {
    // Counts before refusing, so a refused request still shows up as one call while g_buffers
    // stays as long as it was.
    ++calls;
    if (refuse) return nullptr;
    g_buffers.push_back(std::make_unique<std::vector<u8>>(size));
    return g_buffers.back()->data();
  }
};

class FlatConversion : public ConvertImage {
 protected:
  // Through the flat entry and the process-wide instance.
  static Result ConvertFlat(const std::string& path, const LumetraC_ConvertRequest& request) {
    // A file that does not open returns the untouched Result with status -1 and no output. After a
    // conversion the image is released at once; the pixels outlive it because Allocate placed them
    // in g_buffers.
    LumetraC_Image* image = nullptr;
    Result r;
    if (LumetraC_OpenImage(path.c_str(), &image) != 0) return r;
    testing::internal::CaptureStdout();
    r.status = LumetraC_ConvertImage(image, Allocate, &request, &r.bitmap);
    r.output = testing::internal::GetCapturedStdout();
    LumetraC_ReleaseImage(image);
    return r;
  }

  static std::string Mosaic(const std::string& name, u32 width, u32 height,
                            const std::function<MosaicColor(u32, u32)>& picture, u32 orientation = 0) {
    // The picture function gets coordinates of the straight image. The orientation is only written
    // into the file, so a test can use one function for all four turns and expect the engine to do
    // the turning.
    SampleRawOptions o;
    o.activeWidth = width;
    o.activeHeight = height;
    o.orientation = orientation;
    o.threads = 4;
    return WriteTempFile(name, BuildMosaicRaw(o, picture)).string();
  }

  // Mean of one channel of a 16-bit result over a rectangle.
  static f64 Mean(const Result& r, u32 x0, u32 y0, u32 x1, u32 y1, u32 c) {
    // Covers columns x0 to x1 - 1 and rows y0 to y1 - 1. The rectangle must not be empty, since
    // its area is the divisor.
    f64 sum = 0;
    for (u32 y = y0; y < y1; ++y)
      for (u32 x = x0; x < x1; ++x) sum += Sample16(r, x, y, c);
    return sum / (static_cast<f64>(x1 - x0) * (y1 - y0));
  }

  // Which side of a 16-bit result is the bluest: 0 top, 1 right, 2 bottom, 3 left.
  static int BluestSide(const Result& r) {
    // Compares strips a sixth of the picture deep along each side; for 192 x 128 they are 32
    // columns and 21 rows. The measure is blue minus red, so a side that is merely bright does not
    // win. On a tie the earlier side stays. Both sides of the result need at least 6 pixels, or a
    // strip would be empty.
    const u32 w = r.bitmap.width, h = r.bitmap.height, bw = w / 6, bh = h / 6;
    const u32 boxes[4][4] = {{0, 0, w, bh}, {w - bw, 0, w, h}, {0, h - bh, w, h}, {0, 0, bw, h}};
    int best = 0;
    f64 bestValue = -1e30;
    for (int side = 0; side < 4; ++side) {
      const u32* b = boxes[side];
      const f64 v = Mean(r, b[0], b[1], b[2], b[3], 2) - Mean(r, b[0], b[1], b[2], b[3], 0);
      if (v > bestValue) {
        bestValue = v;
        best = side;
      }
    }
    return best;
  }
};

// The sky tells which way the picture was turned without a reference image: with code 1, 90
// degrees, it has to end up on the right, which is side 1. Four rotations, two scales and four
// formats make 32 conversions through the C entry points.
TEST_F(FlatConversion, EveryFormatScaleAndRotationThroughTheFlatEntry) {
  struct Rotation {
    u32 code;
    int degrees;
    int skySide;  // where the sky, the top of the straight image, ends up
  };
  for (const Rotation rot : {Rotation{0, 0, 0}, Rotation{1, 90, 1}, Rotation{2, -90, 3}, Rotation{3, 180, 2}}) {
    SampleRawOptions o;
    o.activeWidth = 192;
    o.activeHeight = 128;
    o.orientation = rot.code;
    o.threads = 4;
    const std::string path = Sample("flat" + std::to_string(rot.code) + ".oxr", o);
    const bool quarter = rot.degrees == 90 || rot.degrees == -90;
    const u32 width = quarter ? 128 : 192, height = quarter ? 192 : 128;
    for (const f32 scale : {1.0f, 0.75f}) {
      SCOPED_TRACE(testing::Message() << "rotation " << rot.degrees << ", scale " << scale);
      LumetraC_ConvertRequest request = Request(width, height, LumetraC_Rgb48);
      // At 0.75 the sizes 192 and 128 become 144 and 96 exactly, so the result must have precisely
      // the wished size.
      request.wishWidth = static_cast<u32>(width * scale);
      request.wishHeight = static_cast<u32>(height * scale);
      const Result wide = ConvertFlat(path, request);
      ASSERT_EQ(wide.status, 0) << LumetraC_GetLastErrorMessage() << wide.output;
      ASSERT_EQ(wide.bitmap.width, request.wishWidth);
      ASSERT_EQ(wide.bitmap.height, request.wishHeight);
      EXPECT_EQ(wide.bitmap.format, u32{LumetraC_Rgb48});
      EXPECT_EQ(BluestSide(wide), rot.skySide);
      // The other formats are the same conversion in their own layout.
      struct Format {
        u32 format;
        u32 bytes;
        int r, g, b, first;
      };
      for (const Format f : {Format{LumetraC_Rgb24, 3, 0, 1, 2, -1}, Format{LumetraC_Bgr24, 3, 2, 1, 0, -1},
                             Format{LumetraC_Argb32, 4, 1, 2, 3, 0}}) {
        // Only the format changes from one conversion to the next. Crop, wish and file stay those
        // of the 16-bit result, which makes the comparison of its high bytes possible.
        request.outputFormat = f.format;
        const Result narrow = ConvertFlat(path, request);
        ASSERT_EQ(narrow.status, 0) << f.format;
        ASSERT_EQ(narrow.bitmap.width, wide.bitmap.width);
        ASSERT_EQ(narrow.bitmap.height, wide.bitmap.height);
        ASSERT_EQ(narrow.bitmap.dataSize, wide.bitmap.width * wide.bitmap.height * f.bytes);
        u64 mismatches = 0;
        for (u64 i = 0; i < u64{wide.bitmap.width} * wide.bitmap.height; ++i) {
          const u8* p = narrow.bitmap.data + i * f.bytes;
          const int at[3] = {f.r, f.g, f.b};
          for (u32 ch = 0; ch < 3; ++ch) {
            u16 v;
            std::memcpy(&v, wide.bitmap.data + i * 6 + ch * 2, 2);
            mismatches += p[at[ch]] != (v >> 8);
          }
          if (f.first >= 0) mismatches += p[f.first] != 0xFF;
        }
        EXPECT_EQ(mismatches, 0u) << f.format;
      }
    }
  }
}

// Interpolating between equal values gives that value again, so a one-colour mosaic must come out
// as one colour. The comparison with pixel (0, 0) takes in the borders, where neighbours beyond
// the frame have to be made up.
TEST_F(FlatConversion, ConstantMosaicGivesAFlatColour) {
  struct Case {
    const char* what;
    MosaicColor color;
  };
  const Case cases[] = {{"grey", {0.3, 0.3, 0.3}}, {"brighter grey", {0.6, 0.6, 0.6}}, {"orange", {0.6, 0.3, 0.1}}};
  std::vector<std::array<f64, 3>> means;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Mosaic("flatcolour.oxr", 96, 64, [&](u32, u32) { return c.color; });
    const Result r = ConvertFlat(path, Request(96, 64));
    ASSERT_EQ(r.status, 0) << LumetraC_GetLastErrorMessage();
    // Every pixel holds the same colour.
    u64 differing = 0;
    for (u32 y = 0; y < 64; ++y)
      for (u32 x = 0; x < 96; ++x)
        for (u32 ch = 0; ch < 3; ++ch) differing += Sample16(r, x, y, ch) != Sample16(r, 0, 0, ch);
    EXPECT_EQ(differing, 0u);
    means.push_back({static_cast<f64>(Sample16(r, 0, 0, 0)), static_cast<f64>(Sample16(r, 0, 0, 1)),
                     static_cast<f64>(Sample16(r, 0, 0, 2))});
  }
  // Neutral stays neutral, brighter is brighter, and the orange keeps its order.
  for (int i : {0, 1}) {
    // Neutral greys may differ between channels by one step of 65535. The margins of 2000 further
    // down are about 3 % of the range, enough to show a real difference in brightness or hue.
    EXPECT_NEAR(means[i][0], means[i][1], 1.0) << i;
    EXPECT_NEAR(means[i][2], means[i][1], 1.0) << i;
  }
  EXPECT_GT(means[1][1], means[0][1] + 2000);
  EXPECT_GT(means[2][0], means[2][1] + 2000);
  EXPECT_GT(means[2][1], means[2][2] + 2000);
}

// A flat grey frame under a set of gain maps over the whole active area: a
// uniform luma gain of 1.5 with neutral chroma maps. Whatever the cell size
// and the maps' origin, every pixel is corrected once with the same gain, so
// the result is one colour, the same for every case and pool size, and
// brighter than the frame without maps.
TEST_F(FlatConversion, AGainMapSetOverAFlatFrameGivesOneColourForEveryCellSize) {
  struct Case {
    const char* what;
    u16 step;
    u16 dx, dy;  // the maps start this far left of and above the active area
  };
  const Case cases[] = {{"cells of 2", 2, 0, 0},
                        {"cells of 1", 1, 0, 0},
                        {"cells of 3", 3, 0, 0},
                        {"cells of 4", 4, 0, 0},
                        {"cells of 3 at an odd origin", 3, 1, 1},
                        {"cells of 1 at an odd origin", 1, 1, 0},
                        {"cells of 5 at an odd column", 5, 1, 0}};
  constexpr u32 kW = 96, kH = 64;
  const MosaicColor grey{0.3, 0.3, 0.3};
  SampleRawOptions o;
  o.activeWidth = kW;
  o.activeHeight = kH;
  o.threads = 4;
  // Converted before the loop gives the options a calibration blob; later frames made from the
  // same options would carry gain maps.
  const Result plain = Convert(WriteTempFile("gainset-none.oxr", BuildMosaicRaw(o, [&](u32, u32) { return grey; }))
                                   .string(),
                               Request(kW, kH));
  ASSERT_EQ(plain.status, 0) << LumetraC_GetLastErrorMessage();

  std::vector<u8> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With a step above 1 the last cells only give nodes: the maps reach one
    // step past the active area so that they correct all of it.
    const u16 reach = c.step == 1 ? 0 : c.step;
    // Moving the origin left by dx also widens the maps by dx, or they would end short on the
    // right. Cells of 5 at an odd column start one column before the active area and are 96 + 1 +
    // 5 = 102 wide. The shifts must not exceed the frame's margins, as the unsigned origin would
    // wrap.
    const lumetra::test::GainMapGeometry g{static_cast<u16>(o.marginLeft - c.dx), static_cast<u16>(o.marginTop - c.dy),
                                           static_cast<u16>(kW + c.dx + reach), static_cast<u16>(kH + c.dy + reach),
                                           c.step, c.step};
    const u32 cells = g.Cells();
    lumetra::test::CalibrationBlobWriter blob;
    // 8192 << 2 stands for a gain of 1 and 12288 << 2 for 12288 / 8192 = 1.5; both still fit 16
    // bits. The first map holds two values for each cell and the second one, so their lengths have
    // to follow the cell count of the geometry.
    blob.GainMap(1035, g, std::vector<u16>(2 * cells, 8192 << 2)).GainMap(1040, g, std::vector<u16>(cells, 12288 << 2));
    o.calibrationBlob = blob.Build();
    const std::string path =
        WriteTempFile(std::string("gainset-") + std::to_string(c.step) + "-" + std::to_string(c.dx) + ".oxr",
                      BuildMosaicRaw(o, [&](u32, u32) { return grey; }))
            .string();
    for (u32 threads : {1u, 3u, 16u}) {
      const Result r = Convert(path, Request(kW, kH), threads);
      ASSERT_EQ(r.status, 0) << LumetraC_GetLastErrorMessage();
      std::set<std::array<u16, 3>> colours;
      for (u32 y = 0; y < kH; ++y)
        for (u32 x = 0; x < kW; ++x) colours.insert({Sample16(r, x, y, 0), Sample16(r, x, y, 1), Sample16(r, x, y, 2)});
      EXPECT_EQ(colours.size(), 1u) << threads << " threads";
      // The first result becomes the reference for all later cell sizes and pool sizes. Only this
      // one is checked to be brighter than the frame without maps, because the others have to
      // equal it.
      if (reference.empty()) {
        reference = r.pixels();
        EXPECT_GT(Sample16(r, 0, 0, 1), Sample16(plain, 0, 0, 1) + 2000);
      }
      // The comparison is made outside the macro so that a failure prints the thread count and not
      // two whole pictures.
      EXPECT_TRUE(r.pixels() == reference) << threads << " threads";
    }
  }
}

TEST_F(FlatConversion, PictureComesBackWithinTheStatedPsnr) {
  // Six flat patches in a 3 x 2 grid; each converted alone gives the colour
  // its patch must have in the picture.
  const MosaicColor patches[6] = {{0.20, 0.20, 0.20}, {0.55, 0.30, 0.15}, {0.10, 0.30, 0.50},
                                  {0.15, 0.45, 0.15}, {0.70, 0.70, 0.65}, {0.40, 0.10, 0.30}};
  constexpr u32 kW = 144, kH = 96;
  // Numbers the patches row by row, each 48 x 48: pixel (100, 60) is in row 1 and column 2, which
  // is patch 5.
  auto patchOf = [](u32 x, u32 y) { return (y / (kH / 2)) * 3 + x / (kW / 3); };
  u16 expected[6][3];
  // Each colour is converted as a small picture of its own to learn its final value. One pixel is
  // enough, because a constant mosaic gives a flat result.
  for (u32 p = 0; p < 6; ++p) {
    const Result flat = ConvertFlat(Mosaic("patch.oxr", 48, 32, [&](u32, u32) { return patches[p]; }), Request(48, 32));
    ASSERT_EQ(flat.status, 0);
    for (u32 ch = 0; ch < 3; ++ch) expected[p][ch] = Sample16(flat, 0, 0, ch);
  }
  const Result picture =
      ConvertFlat(Mosaic("picture.oxr", kW, kH, [&](u32 x, u32 y) { return patches[patchOf(x, y)]; }), Request(kW, kH));
  ASSERT_EQ(picture.status, 0);
  // Over the whole picture, and away from the patch boundaries, where the
  // demosaicking blends neighbouring patches.
  f64 squared[2] = {0, 0};
  u64 counted[2] = {0, 0};
  for (u32 y = 0; y < kH; ++y)
    for (u32 x = 0; x < kW; ++x) {
      // Distance to the nearest edge of the patch: column 50 is 2 into the second patch, so dx is
      // 2 and the pixel does not count as inner. Pixels within 4 of the picture's own edge are let
      // in all the same, as no other patch lies beyond it.
      const u32 dx = std::min(x % (kW / 3), kW / 3 - 1 - x % (kW / 3));
      const u32 dy = std::min(y % (kH / 2), kH / 2 - 1 - y % (kH / 2));
      const bool inner = (dx >= 4 || x < 4 || x >= kW - 4) && (dy >= 4 || y < 4 || y >= kH - 4);
      for (u32 ch = 0; ch < 3; ++ch) {
        const f64 d = static_cast<f64>(Sample16(picture, x, y, ch)) - expected[patchOf(x, y)][ch];
        // An inner pixel is added to both sums and the others only to the first, which covers the
        // whole picture.
        for (int k = 0; k < (inner ? 2 : 1); ++k) {
          squared[k] += d * d;
          ++counted[k];
        }
      }
    }
  // The floor of 1e-9 keeps an exact match from dividing by zero. A bound of 60 dB allows a root
  // mean square error of about 66 out of 65535, and 26 dB about 3300.
  const auto psnr = [](f64 sum, u64 n) { return 10.0 * std::log10(65535.0 * 65535.0 / std::max(sum / n, 1e-9)); };
  const f64 whole = psnr(squared[0], counted[0]), inner = psnr(squared[1], counted[1]);
  RecordProperty("psnr_db", std::to_string(whole));
  RecordProperty("psnr_inner_db", std::to_string(inner));
  // The whole picture gets the loose bound since blended patch borders count in it. Away from them
  // the colour has to be nearly exact.
  EXPECT_GT(whole, 26.0);
  EXPECT_GT(inner, 60.0);
}

// One image and one engine instance serve three conversions, so the later ones may use what the
// first left in the caches. The pixels must not depend on that: the second run has to equal the
// first, and the warm crop has to equal the same crop made with empty caches.
TEST_F(FlatConversion, WarmSecondConversionGivesTheSameBitmap) {
  IC::SdkInstance sdk(3, kTestMemory);
  CaptureImage image(&sdk, Sample("warm.oxr", Small()));
  LumetraC_ConvertRequest request = Request(320, 240);
  testing::internal::CaptureStdout();
  LumetraC_Bitmap first{}, second{}, third{};
  ASSERT_EQ(image.Convert(&sdk, Allocate, &request, &first), 0);
  ASSERT_EQ(image.Convert(&sdk, Allocate, &request, &second), 0);
  // The crop now covers rows 40 to 239 and still ends at the picture's lower edge. The wish
  // shrinks with it, which keeps the scale at 1.
  request.cropY = 40;  // rows partly cached, partly new
  request.cropHeight = request.wishHeight = 200;
  ASSERT_EQ(image.Convert(&sdk, Allocate, &request, &third), 0);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output.find("ImageFormat"), output.rfind("ImageFormat"));  // the frame is read once
  ASSERT_EQ(first.dataSize, second.dataSize);
  EXPECT_EQ(std::memcmp(first.data, second.data, first.dataSize), 0);
  // The same picture: cropped cold, it matches the warm crop.
  IC::SdkInstance cold(3, kTestMemory);
  CaptureImage fresh(&cold, Sample("warm.oxr", Small()));
  LumetraC_Bitmap coldThird{};
  testing::internal::CaptureStdout();
  ASSERT_EQ(fresh.Convert(&cold, Allocate, &request, &coldThird), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(third.dataSize, coldThird.dataSize);
  EXPECT_EQ(std::memcmp(third.data, coldThird.data, third.dataSize), 0);
}

// Each case gives a request or file that must fail, and expects the exact code and message, an
// emptied bitmap and no buffer left behind. The cases differ in how far they get: some are refused
// before the settings are made, others only while converting or when the buffer is asked for.
TEST_F(FlatConversion, MalformedRequestsAndFilesLeaveNothingAllocated) {
  const std::string small = Sample("malformed.oxr", Small());
  SampleRawOptions unknown = Small();
  unknown.sensorType = 99;
  const std::string unsupported = Sample("malformed-sensor.oxr", unknown);
  SampleRawOptions large = Small();
  large.activeWidth = 640;
  large.activeHeight = 480;
  const std::string big = Sample("malformed-big.oxr", large);
  const std::string turned = Sample("malformed-turned.oxr", Small(1));
  // Processing memory of 256 KiB: less than the 640 x 480 frame, enough for the 320 x 240 one.
  constexpr IC::EngineMemorySizes kTiny{(80u << 20) + (256u << 10), 32u << 20};

  auto request = [&](u32 cw, u32 ch, u32 ww, u32 wh) {
    LumetraC_ConvertRequest r = Request(cw, ch);
    r.wishWidth = ww;
    r.wishHeight = wh;
    return r;
  };
  // The wish equals the crop here, so these cases run at scale 1 and only the position or size of
  // the crop can be at fault.
  auto crop = [&](u32 x, u32 y, u32 cw, u32 ch) {
    LumetraC_ConvertRequest r = Request(cw, ch);
    r.cropX = x;
    r.cropY = y;
    return r;
  };
  // The last two numbers are the size of the picture as the user sees it. For the turned file they
  // are 240 x 320, although its sensor is 320 x 240.
  auto outside = [](u32 x, u32 y, u32 cw, u32 ch, u32 w, u32 h) {
    char message[160];
    std::snprintf(message, sizeof message, kCropOutsideImage, x, y, cw, ch, w, h);
    return std::string(message);
  };
  struct Case {
    const char* what;
    std::string path;
    LumetraC_ConvertRequest request;
    IC::EngineMemorySizes memory;
    bool refuseBuffer;
    int status;
    std::string message;
    // Tells whether the line with the orientation is printed, which marks how far the request got
    // before it failed.
    bool configured;  // the request reached the settings
  };
  // A 320 x 2 crop wished as 1 x 1 has scale 1 / 320 and leaves no row. The 12800 x 12800 upscale
  // needs 983040000 bytes at 6 a pixel, which fits a 32-bit size but not the 384 MiB block, so it
  // fails later and with another message than the huge scale. The crop at 0xFFFFFFF0 would end at
  // column 16 in 32-bit arithmetic and seem to lie inside the picture.
  const std::vector<Case> cases = {
      {"zero crop", small, request(0, 240, 320, 240), kTestMemory, false, LumetraC_NotSupported,
       kScalingOutOfBounds, false},
      {"zero wish", small, request(320, 240, 320, 0), kTestMemory, false, LumetraC_NotSupported,
       kScalingOutOfBounds, false},
      {"rounds to nothing", small, request(320, 2, 1, 1), kTestMemory, false, LumetraC_NotSupported,
       kScalingOutOfBounds, true},
      {"huge scale", small, request(16, 16, 0xFFFFFFFFu, 0xFFFFFFFFu), kTestMemory, false, LumetraC_NotSupported,
       kOutputTooLarge, true},
      {"upscale beyond the memory", small, request(64, 64, 12800, 12800), kTestMemory, false,
       LumetraC_ProcessingFailed, kConversionFailed, true},
      {"unsupported sensor", unsupported, request(320, 240, 320, 240), kTestMemory, false, LumetraC_ProcessingFailed,
       kUnsupportedSensor, false},
      {"frame too large for the memory", big, request(640, 480, 640, 480), kTiny, false, LumetraC_ProcessingFailed,
       kConversionFailed, true},
      {"no buffer from the callback", small, request(320, 240, 320, 240), kTestMemory, true,
       LumetraC_ProcessingFailed, kOutputAllocFailed, true},
      {"crop wholly right of the image", small, crop(330, 0, 40, 30), kTestMemory, false, LumetraC_NotSupported,
       outside(330, 0, 40, 30, 320, 240), true},
      {"crop one column past the edge", small, crop(1, 0, 320, 240), kTestMemory, false, LumetraC_NotSupported,
       outside(1, 0, 320, 240, 320, 240), true},
      {"crop one row past the edge", small, crop(0, 200, 64, 41), kTestMemory, false, LumetraC_NotSupported,
       outside(0, 200, 64, 41, 320, 240), true},
      {"crop whose end wraps 32 bits", small, crop(0xFFFFFFF0u, 0, 32, 32), kTestMemory, false,
       LumetraC_NotSupported, outside(0xFFFFFFF0u, 0, 32, 32, 320, 240), true},
      {"sensor-sized crop of a turned image", turned, crop(0, 0, 320, 240), kTestMemory, false,
       LumetraC_NotSupported, outside(0, 0, 320, 240, 240, 320), true},
  };
  // A request value in use that is not a finite number is refused by name.
  const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
  // A setter raises the flag together with the value, because a value without its flag is not
  // looked at. The field name is also the word expected in the error message.
  struct NonFinite {
    const char* field;
    void (*set)(LumetraC_ConvertRequest&, f32);
    f32 value;
  };
  // The two colour entries put the bad value in the third and second element, so a check of the
  // first element alone would let them through.
  const NonFinite nonFinite[] = {
      {"brightness", [](LumetraC_ConvertRequest& r, f32 v) { r.brightnessFlag = 1, r.brightness = v; }, nan},
      {"exposure", [](LumetraC_ConvertRequest& r, f32 v) { r.exposureFlag = 1, r.exposure = v; }, inf},
      {"contrast", [](LumetraC_ConvertRequest& r, f32 v) { r.contrastFlag = 1, r.contrast = v; }, -inf},
      {"saturation", [](LumetraC_ConvertRequest& r, f32 v) { r.saturationFlag = 1, r.saturation = v; }, nan},
      {"gain", [](LumetraC_ConvertRequest& r, f32 v) { r.gainFlag = 1, r.gain = v; }, inf},
      {"noiseModelB", [](LumetraC_ConvertRequest& r, f32 v) { r.noiseModelFlag = 1, r.noiseModelB = v; }, nan},
      {"shadowRecovery", [](LumetraC_ConvertRequest& r, f32 v) { r.shadowRecoveryFlag = 1, r.shadowRecovery = v; },
       inf},
      {"highlightRecovery",
       [](LumetraC_ConvertRequest& r, f32 v) { r.highlightRecoveryFlag = 1, r.highlightRecovery = v; }, nan},
      {"clarity", [](LumetraC_ConvertRequest& r, f32 v) { r.clarityFlag = 1, r.clarity = v; }, -inf},
      {"sharpening", [](LumetraC_ConvertRequest& r, f32 v) { r.sharpeningEnabled = 1, r.sharpening = v; }, nan},
      {"targetShadowColor",
       [](LumetraC_ConvertRequest& r, f32 v) { r.targetShadowColorFlag = 1, r.targetShadowColor[2] = v; }, inf},
      {"cbMidtone", [](LumetraC_ConvertRequest& r, f32 v) { r.cbMidtoneFlag = 1, r.cbMidtone[1] = v; }, nan},
  };
  std::vector<Case> all = cases;
  for (const NonFinite& n : nonFinite) {
    LumetraC_ConvertRequest r = request(320, 240, 320, 240);
    n.set(r, n.value);
    char message[128];
    std::snprintf(message, sizeof message, kRequestValueNotFinite, n.field);
    // These are refused before anything is configured, so no orientation line may appear.
    all.push_back({n.field, small, r, kTestMemory, false, LumetraC_NotSupported, message, false});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    IC::SdkInstance sdk(4, c.memory);
    CaptureImage image(&sdk, c.path);
    LumetraC_Bitmap out;
    // Filled with a pattern, so that the zero sizes, the 8 bits and the 3 samples checked below
    // must have been written by the failing call and were not there before. The pointer alone
    // starts as null, since the pattern would make it point nowhere.
    std::memset(&out, 0x5A, sizeof out);
    out.data = nullptr;
    CountingAllocator::calls = 0;
    CountingAllocator::refuse = c.refuseBuffer;
    const size_t buffersBefore = g_buffers.size();
    testing::internal::CaptureStdout();
    const int status = image.Convert(&sdk, CountingAllocator::Allocate, &c.request, &out);
    const std::string output = testing::internal::GetCapturedStdout();
    // The switch is static, so it goes back at once and later conversions get their buffers again.
    CountingAllocator::refuse = false;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(LumetraC_GetLastErrorCode(), c.status);
    EXPECT_EQ(LumetraC_GetLastErrorMessage(), c.message);
    EXPECT_EQ(out.width, 0u);
    EXPECT_EQ(out.height, 0u);
    EXPECT_EQ(out.bitsPerSample, 8);
    EXPECT_EQ(out.samplesPerPixel, 3);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(g_buffers.size(), buffersBefore);
    // Only the case with the refusing callback gets as far as asking for memory. The others have
    // to fail before that, since the library has no way here to give a buffer back.
    EXPECT_EQ(CountingAllocator::calls, c.refuseBuffer ? 1u : 0u);
    EXPECT_EQ(output.find("Orientation:") != std::string::npos, c.configured) << output;
  }
}

// Values far outside what a caller means are held to the engine's range:
// the integer adjustments and the recovery percentages to 32 bits. A value
// whose flag is not set is not looked at.
TEST_F(FlatConversion, HugeRequestValuesAreHeldToTheEngineRange) {
  LumetraC_ConvertRequest request = Request(320, 240);
  request.contrastFlag = request.exposureFlag = request.brightnessFlag = request.saturationFlag = 1;
  // Above 2^31 - 1 the value is held at 2147483520, the largest single-precision number below
  // 2^31. The lower limit -2147483648 can be represented exactly and is printed as it is.
  request.contrast = 1e30f;
  request.exposure = -1e30f;
  request.brightness = std::numeric_limits<f32>::max();
  request.saturation = -3e38f;
  request.shadowRecoveryFlag = request.highlightRecoveryFlag = 1;
  request.shadowRecovery = 3e38f;  // x 100 is infinite in single precision
  request.highlightRecovery = -1e37f;
  request.gain = std::numeric_limits<f32>::quiet_NaN();  // gainFlag is 0
  const Result r = ConvertFlat(Sample("huge.oxr", Small()), request);
  ASSERT_EQ(r.status, 0) << LumetraC_GetLastErrorMessage() << r.output;
  for (const char* line : {"contrast: 2147483520\n", "exposure: -2147483648\n", "brightness: 2147483520\n",
                           "saturation: -2147483648\n", "shadow rec: 2147483520.000000\n",
                           "highlight rec: -2147483648.000000\n"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
  // The gain is not a number here, yet the request succeeds and no gain line is printed, because
  // its flag is 0.
  EXPECT_EQ(r.output.find("gain:"), std::string::npos);
}

// The brightness factor 2^(brightness / 50 x 1.8) passes the largest float
// from a request brightness of 71.12 on; the image still comes out bright,
// with no pixel black that is not black without the brightness.
TEST_F(FlatConversion, LargeBrightnessGivesABrightImage) {
  const std::string path = Sample("bright.oxr", Small());
  // A pixel counts as black only when all three channels are 0. A strongly coloured pixel may have
  // one channel at 0 without being counted.
  const auto blackPixels = [](const Result& r) {
    u64 n = 0;
    for (u32 y = 0; y < r.bitmap.height; ++y)
      for (u32 x = 0; x < r.bitmap.width; ++x)
        n += Sample16(r, x, y, 0) == 0 && Sample16(r, x, y, 1) == 0 && Sample16(r, x, y, 2) == 0;
    return n;
  };
  const Result plain = ConvertFlat(path, Request(320, 240));
  ASSERT_EQ(plain.status, 0);
  // 71.2 lies just past the limit, as 71.2 x 1.8 = 128.16 and the largest float is just under
  // 2^128. 200 lies far beyond it, at an exponent of 360.
  for (const f32 brightness : {71.2f, 200.0f}) {
    SCOPED_TRACE(brightness);
    LumetraC_ConvertRequest request = Request(320, 240);
    request.brightnessFlag = 1;
    request.brightness = brightness;
    const Result r = ConvertFlat(path, request);
    ASSERT_EQ(r.status, 0) << LumetraC_GetLastErrorMessage();
    EXPECT_LE(blackPixels(r), blackPixels(plain));
    for (u32 c = 0; c < 3; ++c) {
      // Each channel has to average above 49151, which a picture with large dark areas cannot
      // reach even if the rest is white.
      EXPECT_GT(Mean(r, 0, 0, 320, 240, c), 0.75 * 65535) << c;
      EXPECT_GT(Mean(r, 0, 0, 320, 240, c), Mean(plain, 0, 0, 320, 240, c)) << c;
    }
  }
}


// A picture with detail at every scale: light from deep shadow to near white,
// waves a few pixels long, hard edges and a little grain, so that an image
// moved by one pixel differs almost everywhere.
MosaicColor Detailed(u32 x, u32 y) {
  // Runs from 1 / 32 at the top left to about 0.83 at the bottom right of a 256 x 224 picture. Far
  // wider pictures would pass 1, so a caller has to keep the coordinates small.
  const f64 light = std::exp2(-5.0 + 5.0 * (0.6 * x + 0.4 * y) / 256.0);
  const f64 wave = 0.5 + 0.5 * std::sin(0.9 * x + 0.4 * y) * std::cos(0.55 * y - 0.3 * x);
  // The products wrap in 32 bits on purpose and the top byte becomes a value from 0 to 1. It
  // depends on the position alone, so every file made from this function has the same grain.
  const f64 grain = static_cast<f64>(((x * 73856093u) ^ (y * 19349663u)) >> 24) / 255.0;
  const f64 edge = ((x / 23 + y / 17) % 2 == 0) ? 1.0 : 0.55;
  // The three weights add up to 1, so the value never exceeds the light at that place. The wave
  // also shifts the hue, which makes mixed-up channels visible.
  const f64 v = light * edge * (0.35 + 0.5 * wave + 0.15 * grain);
  return {v * (0.8 + 0.2 * wave), v, v * (1.0 - 0.3 * wave)};
}

// Position in a turned result of the straight image's pixel (x, y), the
// straight image being w x h.
void TurnedPosition(int degrees, u32 w, u32 h, u32 x, u32 y, u32& tx, u32& ty) {
  // With a straight image of 256 x 224, pixel (10, 20) goes to (203, 10) at 90 degrees, to (20,
  // 245) at -90 and to (245, 203) at 180. Any other angle leaves the position as it is.
  switch (degrees) {
    case 90: tx = h - 1 - y; ty = x; break;
    case -90: tx = y; ty = w - 1 - x; break;
    case 180: tx = w - 1 - x; ty = h - 1 - y; break;
    default: tx = x; ty = y; break;
  }
}

struct Orientation {
  u32 code;
  int degrees;
};
constexpr Orientation kOrientations[] = {{0, 0}, {1, 90}, {2, -90}, {3, 180}};

// Requests that bring in the operations whose pixels depend on where their
// tiles lie: the pyramid's users, with sharpening's border around them.
struct Variant {
  const char* name;
  f32 shadowRecovery;
  f32 clarity;
};
constexpr Variant kVariants[] = {{"plain", 0, 0}, {"shadow recovery", 0.4f, 0}, {"clarity", 0, 40}};

void Apply(const Variant& v, LumetraC_ConvertRequest& r) {
  // The plain variant leaves the request alone, so sharpening is off there too. In the others it
  // is on, and an amount of 0 leaves the matching flag unset.
  if (v.shadowRecovery == 0 && v.clarity == 0) return;
  r.shadowRecoveryFlag = v.shadowRecovery != 0;
  r.shadowRecovery = v.shadowRecovery;
  r.clarityFlag = v.clarity != 0;
  r.clarity = v.clarity;
  r.sharpeningEnabled = 1;
  r.sharpening = 1.0f;
}

struct CropOrigin {
  u32 x, y;
};
// Even and odd columns and rows are mixed, as a crop may start on any colour of the mosaic. A 64 x
// 48 crop from any of these places ends at column 165 and row 113 at most, which is inside both
// 256 x 224 and the turned 224 x 256.
constexpr CropOrigin kCropOrigins[] = {{0, 0}, {1, 3}, {2, 2}, {3, 0}, {101, 37}, {64, 65}};

class CropConversion : public FlatConversion {
 protected:
  static constexpr u32 kWidth = 256, kHeight = 224;  // sensor
  static constexpr u32 kCropWidth = 64, kCropHeight = 48;

  // A 16-bit result's w x h pixels from (x0, y0), row by row.
  static std::vector<u16> Window(const Result& r, u32 x0, u32 y0, u32 w, u32 h) {
    // Puts red, green and blue of each pixel one after the other, so two windows of equal size
    // compare as plain vectors. The rectangle must lie inside the result; reading past it is not
    // caught.
    std::vector<u16> out;
    for (u32 y = y0; y < y0 + h; ++y)
      for (u32 x = x0; x < x0 + w; ++x)
        for (u32 c = 0; c < 3; ++c) out.push_back(Sample16(r, x, y, c));
    return out;
  }

  // Mean difference between a crop and the full conversion's pixels from
  // (x0, y0).
  static f64 MeanDifference(const Result& full, const Result& crop, u32 x0, u32 y0) {
    // The full result must hold the whole crop when it is laid at (x0, y0). The mean is taken over
    // all samples, in steps of the 16-bit range.
    const std::vector<u16> a = Window(crop, 0, 0, crop.bitmap.width, crop.bitmap.height);
    const std::vector<u16> b = Window(full, x0, y0, crop.bitmap.width, crop.bitmap.height);
    f64 sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
    return sum / static_cast<f64>(a.size());
  }

  static std::string Picture(const Orientation& o) {
    return Mosaic("crop" + std::to_string(o.code) + ".oxr", kWidth, kHeight, Detailed, o.code);
  }
  // The oriented image's size.
  static u32 Width(const Orientation& o) { return o.degrees == 90 || o.degrees == -90 ? kHeight : kWidth; }
  // Quarter turns swap the sides, so a 256 x 224 sensor gives a picture of 224 x 256.
  static u32 Height(const Orientation& o) { return o.degrees == 90 || o.degrees == -90 ? kWidth : kHeight; }
};

// Cropping may only choose pixels, not change them. The full picture is converted once for each
// turn and variant, then six crops are compared with it sample by sample. With clarity or shadow
// recovery this holds only if a pixel's surroundings are treated the same whatever part is asked
// for.
TEST_F(CropConversion, EveryCropAtScaleOneIsTheSameRectangleOfTheFullConversion) {
  for (const Orientation& o : kOrientations) {
    const std::string path = Picture(o);
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(testing::Message() << "rotation " << o.degrees << ", " << v.name);
      LumetraC_ConvertRequest whole = Request(Width(o), Height(o));
      Apply(v, whole);
      const Result full = ConvertFlat(path, whole);
      ASSERT_EQ(full.status, 0) << LumetraC_GetLastErrorMessage() << full.output;
      for (const CropOrigin& at : kCropOrigins) {
        LumetraC_ConvertRequest request = Request(kCropWidth, kCropHeight);
        request.cropX = at.x;
        request.cropY = at.y;
        Apply(v, request);
        // The crop uses the same file and the same adjustments as the full picture, so position
        // and size are the only differences between the two requests.
        const Result crop = ConvertFlat(path, request);
        ASSERT_EQ(crop.status, 0) << LumetraC_GetLastErrorMessage() << crop.output;
        ASSERT_EQ(crop.bitmap.width, kCropWidth);
        ASSERT_EQ(crop.bitmap.height, kCropHeight);
        EXPECT_EQ(crop.output.find("Pyramid size error"), std::string::npos);
        const bool same = Window(crop, 0, 0, kCropWidth, kCropHeight) ==
                          Window(full, at.x, at.y, kCropWidth, kCropHeight);
        EXPECT_TRUE(same) << "crop at (" << at.x << ", " << at.y << "): mean difference "
                          << MeanDifference(full, crop, at.x, at.y);
      }
    }
  }
}

// Below scale 1 a crop's pixels are blocks or samples on a grid that need
// not fall on the full conversion's pixels: at 0.5 and below the blocks
// start at the crop's even column and its row on the decimation step, and a
// turned crop starts at the nearest whole pixel. On a grey ramp every output
// value tells where in the full conversion it lies; no crop pixel may lie a
// pixel or more from its place.
TEST_F(CropConversion, ReducedCropsLieWithinAPixelOfTheFullConversion) {
  // Keeps the worst offset for each scale over all turns, ramps and crops, for the report at the
  // end.
  f64 largest[3] = {0, 0, 0};
  const f32 scales[3] = {0.75f, 0.5f, 0.25f};
  for (const bool rampAlongX : {true, false}) {
    const auto ramp = [rampAlongX](u32 x, u32 y) {
      // Rises from 0.05 towards 0.95, away from black and white, where clipping would make
      // neighbouring pixels equal and a place on the ramp impossible to find.
      const f64 v = 0.05 + 0.9 * (rampAlongX ? x / f64{kWidth} : y / f64{kHeight});
      return MosaicColor{v, v, v};
    };
    for (const Orientation& o : kOrientations) {
      const std::string path = Mosaic("ramp.oxr", kWidth, kHeight, ramp, o.code);
      // The output axis along which the ramp runs.
      const bool alongX = rampAlongX == (o.degrees == 0 || o.degrees == 180);
      for (int k = 0; k < 3; ++k) {
        const f32 scale = scales[k];
        SCOPED_TRACE(testing::Message() << "rotation " << o.degrees << ", scale " << scale << ", ramp along "
                                        << (rampAlongX ? "x" : "y"));
        LumetraC_ConvertRequest whole = Request(Width(o), Height(o));
        // The scales are exact binary fractions and divide these sizes evenly: 256 and 224 become
        // 192 and 168 at 0.75, so both quotients equal the scale.
        whole.wishWidth = static_cast<u32>(Width(o) * scale);
        whole.wishHeight = static_cast<u32>(Height(o) * scale);
        const Result full = ConvertFlat(path, whole);
        ASSERT_EQ(full.status, 0) << LumetraC_GetLastErrorMessage();
        // Green of the full conversion along the ramp's axis, at index i
        // there and j across it.
        const auto profile = [&](u32 i, u32 j) {
          return static_cast<f64>(alongX ? Sample16(full, i, j, 1) : Sample16(full, j, i, 1));
        };
        const u32 length = alongX ? full.bitmap.width : full.bitmap.height;
        const u32 across = alongX ? full.bitmap.height : full.bitmap.width;
        for (const CropOrigin& at : kCropOrigins) {
          LumetraC_ConvertRequest request = Request(kCropWidth, kCropHeight);
          request.cropX = at.x;
          request.cropY = at.y;
          request.wishWidth = static_cast<u32>(kCropWidth * scale);
          request.wishHeight = static_cast<u32>(kCropHeight * scale);
          const Result crop = ConvertFlat(path, request);
          ASSERT_EQ(crop.status, 0) << LumetraC_GetLastErrorMessage();
          ASSERT_EQ(crop.bitmap.width, request.wishWidth);
          ASSERT_EQ(crop.bitmap.height, request.wishHeight);
          // Counts the pixels whose place was found. Without a lower bound on it the test would
          // pass when no value lay on the ramp and no offset was checked; for a 48 x 36 crop at
          // least 1555 of the 1728 pixels are needed.
          u64 placed = 0;
          for (u32 cy = 0; cy < crop.bitmap.height; ++cy)
            for (u32 cx = 0; cx < crop.bitmap.width; ++cx) {
              // Where the pixel belongs in the full conversion, and where
              // its value lies on the full conversion's ramp.
              const f64 wantX = at.x * f64{scale} + cx, wantY = at.y * f64{scale} + cy;
              const f64 want = alongX ? wantX : wantY;
              // The line across the ramp is cut to a whole index and held inside the picture. It
              // matters little which one is taken, as the ramp is constant in that direction.
              const u32 j = std::min(static_cast<u32>(alongX ? wantY : wantX), across - 1);
              const f64 v = Sample16(crop, cx, cy, 1);
              for (u32 i = 0; i + 1 < length; ++i) {
                const f64 a = profile(i, j), b = profile(i + 1, j);
                // Skips steps that do not enclose the value. Equal neighbours are skipped first,
                // since the division below would have a zero divisor. The sign of the product
                // works for falling ramps as well, which a turn produces.
                if (a == b || (v - a) * (v - b) > 0) continue;
                // Interpolates the place between two pixels: with 1000 at index 75 and 1200 at 76,
                // a value of 1050 lies at 75.25, which is 0.5 from a wanted 75.75. Only the first
                // step that encloses the value is used.
                const f64 error = std::fabs(i + (v - a) / (b - a) - want);
                largest[k] = std::max(largest[k], error);
                EXPECT_LT(error, 1.0) << "crop at (" << at.x << ", " << at.y << "), pixel (" << cx << ", " << cy
                                      << ")";
                ++placed;
                break;
              }
            }
          // Only values beyond the ramp's ends (its first and last pixels)
          // have no place.
          EXPECT_GE(placed, u64{crop.bitmap.width} * crop.bitmap.height * 9 / 10);
        }
      }
    }
  }
  for (int k = 0; k < 3; ++k)
    RecordProperty("largest_offset_at_" + std::to_string(scales[k]).substr(0, 4), std::to_string(largest[k]));
}

// Upscales enlarge the straight image and turn it: every pixel of a turned
// upscale is the pixel of the straight upscale that the turn moves there.
TEST_F(CropConversion, UpscalesOfEveryOrientationAreTheStraightUpscaleTurned) {
  constexpr u32 kW = 260, kH = 200;  // 1.3 x both is whole
  const std::string straightPath = Mosaic("up0.oxr", kW, kH, Detailed, 0);
  for (const f32 scale : {1.3f, 1.5f, 2.0f}) {
    LumetraC_ConvertRequest request = Request(kW, kH);
    // Rounds because 1.3 in single precision is slightly below 1.3: 260 times it is 337.99999,
    // which a cast would cut to 337 and not the 338 wanted.
    request.wishWidth = static_cast<u32>(std::lround(kW * f64{scale}));
    request.wishHeight = static_cast<u32>(std::lround(kH * f64{scale}));
    const Result straight = ConvertFlat(straightPath, request);
    ASSERT_EQ(straight.status, 0) << LumetraC_GetLastErrorMessage() << straight.output;
    ASSERT_EQ(straight.bitmap.width, request.wishWidth);
    ASSERT_EQ(straight.bitmap.height, request.wishHeight);
    // Code 0 is included, so the straight upscale is also made a second time from another file and
    // has to come out the same.
    for (const Orientation& o : kOrientations) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << ", rotation " << o.degrees);
      const bool quarter = o.degrees == 90 || o.degrees == -90;
      // Crop and wish both swap sides for a quarter turn. Swapping only one of them would give two
      // unequal quotients and another scale.
      LumetraC_ConvertRequest turnedRequest = Request(quarter ? kH : kW, quarter ? kW : kH);
      turnedRequest.wishWidth = quarter ? request.wishHeight : request.wishWidth;
      turnedRequest.wishHeight = quarter ? request.wishWidth : request.wishHeight;
      const Result turned = ConvertFlat(Mosaic("up.oxr", kW, kH, Detailed, o.code), turnedRequest);
      ASSERT_EQ(turned.status, 0) << LumetraC_GetLastErrorMessage() << turned.output;
      ASSERT_EQ(turned.bitmap.width, turnedRequest.wishWidth);
      ASSERT_EQ(turned.bitmap.height, turnedRequest.wishHeight);
      u64 mismatches = 0;
      for (u32 y = 0; y < straight.bitmap.height; ++y)
        for (u32 x = 0; x < straight.bitmap.width; ++x) {
          u32 tx, ty;
          TurnedPosition(o.degrees, straight.bitmap.width, straight.bitmap.height, x, y, tx, ty);
          // The whole picture is compared, edges included.
          for (u32 c = 0; c < 3; ++c) mismatches += Sample16(straight, x, y, c) != Sample16(turned, tx, ty, c);
        }
      EXPECT_EQ(mismatches, 0u);
    }
  }
}

// Within 0.001 of scale 1 the wish is two columns narrower or wider than a
// 4000-column crop. Just below 1 the scale-1 image is cut to the wish; just
// above it the scale-1 image is enlarged, two of its columns repeated.
TEST_F(CropConversion, WishesTwoColumnsFromTheCropConvert) {
  constexpr u32 kW = 4000, kH = 64;
  // The columns repeat every 256. Detailed at column 4000 would otherwise give values far above 1,
  // and most of the picture would be clipped to white.
  const std::string path = Mosaic("wide.oxr", kW, kH, [](u32 x, u32 y) { return Detailed(x % kWidth, y); }, 0);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    LumetraC_ConvertRequest request = Request(kW, kH);
    Apply(v, request);
    const Result one = ConvertFlat(path, request);
    ASSERT_EQ(one.status, 0) << LumetraC_GetLastErrorMessage() << one.output;
    const auto column = [](const Result& r, u32 x) {
      std::vector<u16> c;
      for (u32 y = 0; y < r.bitmap.height; ++y)
        for (u32 ch = 0; ch < 3; ++ch) c.push_back(Sample16(r, x, y, ch));
      return c;
    };

    // The quotient 3998 / 4000 is the smaller one, since the height's is 1. The 64 rows scaled by
    // 0.9995 are 63.97 and still come out as 64.
    request.wishWidth = kW - 2;  // scale 0.9995
    const Result narrower = ConvertFlat(path, request);
    ASSERT_EQ(narrower.status, 0) << LumetraC_GetLastErrorMessage() << narrower.output;
    EXPECT_EQ(narrower.output.find("Pyramid size error"), std::string::npos);
    ASSERT_EQ(narrower.bitmap.width, kW - 2);
    ASSERT_EQ(narrower.bitmap.height, kH);
    // The run sees the scale: noise reduction, sharpening and clarity act
    // that much less (a mean difference below 10 here). The pixels are the
    // scale-1 image's, not moved: a column off gives a mean of thousands.
    EXPECT_LT(MeanDifference(one, narrower, 0, 0), 32.0);

    request.wishWidth = kW + 2;  // scale 1.0005
    // With a wished height of 64 the height's quotient would be 1 and the scale with it. 65 / 64
    // is about 1.016, so the width's 1.0005 decides and the result still has 64 rows.
    request.wishHeight = kH + 1;  // the width's quotient is the smaller
    const Result wider = ConvertFlat(path, request);
    ASSERT_EQ(wider.status, 0) << LumetraC_GetLastErrorMessage() << wider.output;
    EXPECT_EQ(wider.output.find("Pyramid size error"), std::string::npos);
    ASSERT_EQ(wider.bitmap.width, kW + 2);
    ASSERT_EQ(wider.bitmap.height, kH);
    // Column by column the scale-1 image in order, each column once or twice.
    u32 source = 0, repeated = 0;
    bool ordered = column(wider, 0) == column(one, 0);
    for (u32 x = 1; x < kW + 2 && ordered; ++x) {
      const std::vector<u16> c = column(wider, x);
      if (c == column(one, source)) {
        ++repeated;
      } else if (source + 1 < kW && c == column(one, source + 1)) {
        ++source;
      } else {
        ordered = false;
      }
    }
    EXPECT_TRUE(ordered) << "column " << source;
    // After the first column 4001 remain: 3999 steps forward to the last source column and 2
    // repeats. Both counts together show that no column was skipped.
    EXPECT_EQ(source, kW - 1);
    EXPECT_EQ(repeated, 2u);
  }
}

}  // namespace
}  // namespace Vm::LumetraC

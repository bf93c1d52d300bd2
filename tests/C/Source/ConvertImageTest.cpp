#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "C/Source/CaptureImage.h"
#include "C/Source/ErrorTexts.h"
#include "engine/SdkInstance.h"
#include "engine/SensorProfileFolder.h"
#include "lumetra/LumetraC.h"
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

std::vector<std::unique_ptr<std::vector<u8>>> g_buffers;
u8* Allocate(u32 size) {
  g_buffers.push_back(std::make_unique<std::vector<u8>>(size));
  return g_buffers.back()->data();
}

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

  static SampleRawOptions Small(u32 orientation = 0) {
    SampleRawOptions o;
    o.activeWidth = 320;
    o.activeHeight = 240;
    o.orientation = orientation;
    o.threads = 4;
    return o;
  }

  static LumetraC_ConvertRequest Request(u32 width, u32 height, u32 format = LumetraC_Rgb48) {
    LumetraC_ConvertRequest r{};
    r.cropWidth = r.wishWidth = width;
    r.cropHeight = r.wishHeight = height;
    r.outputFormat = format;
    r.histogramTap = 7;
    return r;
  }

  struct Result {
    int status = -1;
    LumetraC_Bitmap bitmap{};
    std::string output;
    std::vector<u8> pixels() const { return std::vector<u8>(bitmap.data, bitmap.data + bitmap.dataSize); }
  };

  static Result Convert(const std::string& path, const LumetraC_ConvertRequest& request, u32 threads = 4) {
    IC::SdkInstance sdk(threads, kTestMemory);
    CaptureImage image(&sdk, path);
    Result r;
    testing::internal::CaptureStdout();
    r.status = image.Convert(&sdk, Allocate, &request, &r.bitmap);
    r.output = testing::internal::GetCapturedStdout();
    return r;
  }

  static u16 Sample16(const Result& r, u32 x, u32 y, u32 c) {
    u16 v;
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
  const int rr = Sample16(r, gx, gy, 0), gg = Sample16(r, gx, gy, 1), bb = Sample16(r, gx, gy, 2);
  EXPECT_NEAR(rr, gg, gg / 8 + 600) << rr << " " << gg << " " << bb;
  EXPECT_NEAR(bb, gg, gg / 8 + 600) << rr << " " << gg << " " << bb;
  EXPECT_NE(r.output.find("Wish for scale: 1.000000\n"), std::string::npos);
}

TEST_F(ConvertImage, SameResultForPoolsOfOneThreeAndSixteen) {
  const std::string path = Sample("pools.oxr", Small());
  for (f32 scale : {1.0f, 0.5f, 0.25f, 0.75f}) {
    LumetraC_ConvertRequest request = Request(320, 240);
    request.wishWidth = static_cast<u32>(320 * scale);
    request.wishHeight = static_cast<u32>(240 * scale);
    request.sharpeningEnabled = 1;
    request.sharpening = 1.5f;
    const Result one = Convert(path, request, 1);
    ASSERT_EQ(one.status, 0) << scale << " " << LumetraC_GetLastErrorMessage();
    for (u32 threads : {3u, 16u}) {
      const Result other = Convert(path, request, threads);
      ASSERT_EQ(other.status, 0);
      EXPECT_EQ(one.pixels(), other.pixels()) << "scale " << scale << ", " << threads << " threads";
    }
  }
}

TEST_F(ConvertImage, EightBitFormatsAreTheHighBytesInTheirOrder) {
  const std::string path = Sample("formats.oxr", Small());
  const Result wide = Convert(path, Request(320, 240, LumetraC_Rgb48));
  ASSERT_EQ(wide.status, 0);
  struct Case {
    u32 format;
    u32 bytes;
    int r, g, b, first;  // byte positions; first = -1 when there is no constant byte
  };
  for (const Case c : {Case{LumetraC_Rgb24, 3, 0, 1, 2, -1}, Case{LumetraC_Bgr24, 3, 2, 1, 0, -1},
                       Case{LumetraC_Argb32, 4, 1, 2, 3, 0}}) {
    const Result narrow = Convert(path, Request(320, 240, c.format));
    ASSERT_EQ(narrow.status, 0) << c.format;
    EXPECT_EQ(narrow.bitmap.dataSize, 320u * 240 * c.bytes);
    EXPECT_EQ(narrow.bitmap.bitsPerSample, 8);
    EXPECT_EQ(narrow.bitmap.samplesPerPixel, c.bytes == 4 ? 4 : 3);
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
  const size_t contrast = r.output.find("contrast: 25\n");
  const size_t exposure = r.output.find("exposure: 15\n");
  const size_t saturation = r.output.find("saturation: -13\n");
  ASSERT_NE(contrast, std::string::npos) << r.output;
  ASSERT_NE(exposure, std::string::npos);
  ASSERT_NE(saturation, std::string::npos);
  EXPECT_LT(contrast, exposure);
  EXPECT_LT(exposure, saturation);
  EXPECT_NE(r.output.find("Sharpening enabled: 0\n"), std::string::npos);
}

TEST_F(ConvertImage, FailuresAreReportedWithTheirCodes) {
  const std::string path = Sample("fail.oxr", Small());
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
  EXPECT_EQ(r.output.find("Wish for output"), std::string::npos);
  EXPECT_NE(r.output.find("Unsupported sensor - no raw rep\n"), std::string::npos);
}

TEST_F(ConvertImage, MissingProfileFailsValidation) {
  const auto empty = TempDir() / "no-profiles";
  std::filesystem::create_directories(empty);
  const std::string saved = IC::GetSensorProfileFolder();
  IC::SetSensorProfileFolder(empty.string());
  const Result r = Convert(Sample("noprofile.oxr", Small()), Request(320, 240));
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
  EXPECT_EQ(r.bitmap.data, nullptr);
}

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
  EXPECT_NE(one.pixels(), plain.pixels());
}

}  // namespace
}  // namespace Vm::LumetraC

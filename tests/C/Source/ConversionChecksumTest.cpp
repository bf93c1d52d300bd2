// Pins the developed bitmap of the sample frame: any change to decoding,
// calibration, the operation chain, the resize, the rotation or the copy-out
// that alters a single output byte changes its checksum. Pinned from the
// kit's output when the checksums were introduced; a change that is meant to
// alter the output re-pins them in the same commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "C/Source/CaptureImage.h"
#include "engine/SdkInstance.h"
#include "engine/SensorProfileFolder.h"
#include "foundation/PixelCodes.h"
#include "lumetra/LumetraC.h"
#include "support/SampleRaw.h"
#include "support/SensorProfileWriter.h"
#include "support/TempFiles.h"

namespace Vm::LumetraC {
namespace {

constexpr IC::EngineMemorySizes kTestMemory{384u << 20, 32u << 20};

std::vector<std::unique_ptr<std::vector<u8>>> g_buffers;
u8* Allocate(u32 size) {
  g_buffers.push_back(std::make_unique<std::vector<u8>>(size));
  return g_buffers.back()->data();
}

// The sample frame at 1200 x 900 as a raw file of its own.
std::string SampleFile(const std::string& name, u32 orientation = 0, bool calibration = false) {
  lumetra::test::SampleRawOptions o;
  o.activeWidth = 1200;
  o.activeHeight = 900;
  o.orientation = orientation;
  o.withCalibration = calibration;
  return lumetra::test::WriteTempFile(name + ".oxr", lumetra::test::BuildSampleRaw(o)).string();
}

struct Converted {
  int status = 0;
  std::string output;  // what the conversion printed
  LumetraC_Bitmap bitmap{};
  u32 checksum = 0;  // FNV-1a of the bitmap's bytes
};

// The whole image at the wished size as a 16-bit bitmap; adjust may add to
// the request.
Converted ConvertWhole(IC::SdkInstance& sdk, CaptureImage& image, u32 wishWidth, u32 wishHeight,
                       void (*adjust)(LumetraC_ConvertRequest&) = nullptr) {
  LumetraC_ConvertRequest request{};
  request.cropWidth = image.GetWidth();
  request.cropHeight = image.GetHeight();
  request.wishWidth = wishWidth;
  request.wishHeight = wishHeight;
  request.outputFormat = LumetraC_Rgb48;
  if (adjust) adjust(request);
  Converted c;
  testing::internal::CaptureStdout();
  c.status = image.Convert(&sdk, Allocate, &request, &c.bitmap);
  c.output = testing::internal::GetCapturedStdout();
  if (c.status == 0) c.checksum = IC::Fnv1a32_Buffer(c.bitmap.data, c.bitmap.dataSize, IC::kFnv1aOffsetBasis);
  return c;
}

struct Case {
  const char* name;
  u32 orientation;  // capture code: 0 none, 1 a quarter turn
  bool calibration;  // with the sample's calibration blob
  u32 wishWidth, wishHeight;
  u32 width, height;  // of the result
  u32 checksum;       // FNV-1a of the bitmap's bytes
};

class ConversionChecksum : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    const auto folder = lumetra::test::TempDir() / "checksum-profiles";
    lumetra::test::WriteSensorProfileSet(folder);
    IC::SetSensorProfileFolder(folder.string());
  }
  static void TearDownTestSuite() {
    IC::SetSensorProfileFolder(IC::kDefaultSensorProfileFolder);
    g_buffers.clear();
  }
};

TEST_P(ConversionChecksum, BitmapIsPinnedForEveryPoolSize) {
  const Case& c = GetParam();
  const std::string path = SampleFile(std::string("checksum-") + c.name, c.orientation, c.calibration);
  for (u32 threads : {1u, 3u, 16u}) {
    IC::SdkInstance sdk(threads, kTestMemory);
    CaptureImage image(&sdk, path);
    const Converted r = ConvertWhole(sdk, image, c.wishWidth, c.wishHeight);
    ASSERT_EQ(r.status, 0) << LumetraC_GetLastErrorMessage() << r.output;
    ASSERT_EQ(r.bitmap.width, c.width);
    ASSERT_EQ(r.bitmap.height, c.height);
    ASSERT_EQ(r.bitmap.dataSize, c.width * c.height * 6);
    EXPECT_EQ(r.checksum, c.checksum) << c.name << " with " << threads << " threads: 0x" << std::hex << r.checksum;
  }
}

// Giving the processing memory back between two conversions changes nothing
// of the second one: the scratch is faulted in again and the bitmap is the
// pinned one. Before the first conversion there is nothing to give back.
TEST_F(ConversionChecksum, ReleasedProcessingMemoryGivesTheSameBitmapAgain) {
  const std::string path = SampleFile("checksum-release");
  IC::SdkInstance sdk(3, kTestMemory);
  IC::ReleaseProcessingMemory(sdk);
  testing::internal::CaptureStdout();
  IC::EngineContext* context = IC::GetEngineContext(sdk);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Set Size Of Quor Processing Memory: 3758096384\n");
  ASSERT_NE(context, nullptr);
  const u8* scratch = context->GetEngine().GetProcessingMemory();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CaptureImage image(&sdk, path);
    const Converted r = ConvertWhole(sdk, image, image.GetWidth(), image.GetHeight());
    ASSERT_EQ(r.status, 0) << LumetraC_GetLastErrorMessage();
    EXPECT_EQ(r.checksum, 0x49658a97u);
    // The decoded frame lies at the start of the scratch until it is released.
    auto used = [scratch] {
      return std::count_if(scratch, scratch + (u64{2} << 20), [](u8 b) { return b != 0; });
    };
    EXPECT_GT(used(), 0);
    IC::ReleaseProcessingMemory(sdk);
    EXPECT_EQ(used(), 0);
  }
}

// A program that converts once has the scratch, the decoded frame, the
// compressed frame and the row cache given back or left out as early as it
// can. The bitmaps stay the pinned ones on every pool size, also for a second
// conversion of the same image (which reads its frame again) and for one
// made after the program turns that off again.
TEST_P(ConversionChecksum, MemoryReleasedEarlyGivesThePinnedBitmap) {
  const Case& c = GetParam();
  const std::string path = SampleFile(std::string("checksum-early-") + c.name, c.orientation, c.calibration);
  for (u32 threads : {1u, 3u, 16u}) {
    IC::SdkInstance sdk(threads, kTestMemory);
    IC::SetMemoryReleasedEarly(sdk, true);
    CaptureImage image(&sdk, path);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << threads << " threads, round " << round);
      if (round == 2) IC::SetMemoryReleasedEarly(sdk, false);
      const Converted r = ConvertWhole(sdk, image, c.wishWidth, c.wishHeight);
      ASSERT_EQ(r.status, 0) << LumetraC_GetLastErrorMessage() << r.output;
      ASSERT_EQ(r.bitmap.dataSize, c.width * c.height * 6);
      EXPECT_EQ(r.checksum, c.checksum);

      // Released: the compressed frame is read again next time, no rows are
      // cached, and the decoded frame at the start of the scratch is gone.
      const bool released = round < 2;
      const IC::CProcessingEngine& engine = IC::GetEngineContext(sdk)->GetEngine();
      const u8* scratch = engine.GetProcessingMemory();
      const bool scratchClear =
          std::all_of(scratch, scratch + (u64{2} << 20), [](u8 b) { return b == 0; });
      EXPECT_EQ(image.Frame().data == nullptr, released);
      EXPECT_EQ(engine.GetRowCache()->GetItemCount() == 0, released);
      EXPECT_EQ(scratchClear, released);
    }
  }
}

// The pyramid's reduced run decodes the frame before the run that makes the
// result: giving the compressed frame back after the first of them would
// leave the second without it. With clarity and shadow recovery the bitmaps
// are those of the same conversions made without early release.
TEST_F(ConversionChecksum, MemoryReleasedEarlyKeepsThePyramidsRun) {
  const std::string path = SampleFile("checksum-early-pyramid");
  const auto convert = [&path](bool early) {
    IC::SdkInstance sdk(3, kTestMemory);
    IC::SetMemoryReleasedEarly(sdk, early);
    CaptureImage image(&sdk, path);
    std::vector<u32> checksums;
    for (int round = 0; round < 2; ++round) {
      const Converted r = ConvertWhole(sdk, image, image.GetWidth(), image.GetHeight(), [](LumetraC_ConvertRequest& q) {
        q.clarityFlag = 1;
        q.clarity = 40;
        q.shadowRecoveryFlag = 1;
        q.shadowRecovery = 0.4f;
      });
      EXPECT_EQ(r.status, 0) << LumetraC_GetLastErrorMessage() << r.output;
      EXPECT_EQ(r.output.find("Pyramid size error"), std::string::npos) << r.output;
      checksums.push_back(r.checksum);
    }
    return checksums;
  };
  const std::vector<u32> kept = convert(false);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], kept[1]);
  EXPECT_NE(kept[0], 0x49658a97u);  // the adjustments change the picture
  EXPECT_EQ(convert(true), kept);
}

INSTANTIATE_TEST_SUITE_P(SampleFrame, ConversionChecksum,
                         testing::Values(Case{"full", 0, false, 1200, 900, 1200, 900, 0x49658a97u},
                                         Case{"quarterTurn", 1, false, 900, 1200, 900, 1200, 0xde5ba103u},
                                         Case{"half", 0, false, 600, 450, 600, 450, 0xaef6cd45u},
                                         Case{"quarter", 0, false, 300, 225, 300, 225, 0x14a93d95u},
                                         Case{"calibrated", 0, true, 1200, 900, 1200, 900, 0x48856693u}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Vm::LumetraC

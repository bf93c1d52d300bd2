// Conversions at scales of 0.5 and below, where the chain develops the Bayer
// frame straight into reduced RGB: through the flat interface, the image
// has the size the scale asks for, its colours follow the full-size
// development of the same file, and pools of 1, 3 and 16 threads give the
// same bytes as the flat interface's own pool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "C/Source/CaptureImage.h"
#include "engine/SdkInstance.h"
#include "engine/SensorProfileFolder.h"
#include "lumetra/LumetraC.h"
#include "support/SampleRaw.h"
#include "support/SensorProfileWriter.h"
#include "support/TempFiles.h"

namespace Vm::LumetraC {
namespace {

using lumetra::test::SampleRawOptions;

constexpr u32 kWidth = 480, kHeight = 360;

std::vector<std::unique_ptr<std::vector<u8>>> g_buffers;
u8* Allocate(u32 size) {
  g_buffers.push_back(std::make_unique<std::vector<u8>>(size));
  return g_buffers.back()->data();
}

struct Image16 {
  u32 width = 0, height = 0;
  std::vector<u8> bytes;
  f64 At(u32 x, u32 y, u32 c) const {
    u16 v;
    std::memcpy(&v, bytes.data() + (u64{y} * width + x) * 6 + c * 2, 2);
    return v;
  }
};

class ProxyConversion : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto folder = lumetra::test::TempDir() / "proxy-profiles";
    lumetra::test::WriteSensorProfileSet(folder);
    IC::SetSensorProfileFolder(folder.string());
    SampleRawOptions o;
    o.activeWidth = kWidth;
    o.activeHeight = kHeight;
    o.threads = 4;
    path_ = lumetra::test::WriteTempFile("proxy.oxr", lumetra::test::BuildSampleRaw(o)).string();
  }
  static void TearDownTestSuite() { IC::SetSensorProfileFolder(IC::kDefaultSensorProfileFolder); }

  static LumetraC_ConvertRequest Request(f32 scale) {
    LumetraC_ConvertRequest r{};
    r.cropWidth = kWidth;
    r.cropHeight = kHeight;
    r.wishWidth = static_cast<u32>(std::lround(kWidth * scale));
    r.wishHeight = static_cast<u32>(std::lround(kHeight * scale));
    r.outputFormat = LumetraC_Rgb48;
    r.histogramTap = 7;
    return r;
  }

  // Through the flat interface and its process-wide pool.
  static Image16 ConvertFlat(const LumetraC_ConvertRequest& request) {
    LumetraC_Image* image = nullptr;
    EXPECT_EQ(LumetraC_OpenImage(path_.c_str(), &image), 0) << LumetraC_GetLastErrorMessage();
    Image16 out;
    if (image == nullptr) return out;
    LumetraC_Bitmap bitmap{};
    testing::internal::CaptureStdout();
    const int status = LumetraC_ConvertImage(image, Allocate, &request, &bitmap);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << LumetraC_GetLastErrorMessage();
    EXPECT_EQ(LumetraC_ReleaseImage(image), 0);
    if (status != 0) return out;
    EXPECT_EQ(bitmap.dataSize, u64{bitmap.width} * bitmap.height * 6);
    out.width = bitmap.width;
    out.height = bitmap.height;
    out.bytes.assign(bitmap.data, bitmap.data + bitmap.dataSize);
    return out;
  }

  // The same conversion on an instance with a pool of its own.
  static std::vector<u8> ConvertOnPool(const LumetraC_ConvertRequest& request, u32 threads) {
    IC::SdkInstance sdk(threads, IC::EngineMemorySizes{384u << 20, 32u << 20});
    CaptureImage image(&sdk, path_);
    LumetraC_Bitmap bitmap{};
    testing::internal::CaptureStdout();
    const int status = image.Convert(&sdk, Allocate, &request, &bitmap);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << LumetraC_GetLastErrorMessage();
    if (status != 0) return {};
    return std::vector<u8>(bitmap.data, bitmap.data + bitmap.dataSize);
  }

  static std::string path_;
};

std::string ProxyConversion::path_;

TEST_F(ProxyConversion, ReducedImagesHaveTheirSizeFollowTheSampleAndIgnoreThePool) {
  const Image16 full = ConvertFlat(Request(1.0f));
  ASSERT_EQ(full.width, kWidth);
  ASSERT_EQ(full.height, kHeight);
  struct Case {
    f32 scale;
    u32 width, height;
    f64 typical;  // mean absolute difference per pixel, of full scale
  };
  // From 0.25 on only one row pair of every 2d rows is decoded, so a pixel
  // sees less of its footprint.
  for (const Case c : {Case{0.5f, 240, 180, 0.03}, Case{0.25f, 120, 90, 0.05}, Case{0.1f, 48, 36, 0.06}}) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale);
    const LumetraC_ConvertRequest request = Request(c.scale);
    const Image16 reduced = ConvertFlat(request);
    ASSERT_EQ(reduced.width, c.width);
    ASSERT_EQ(reduced.height, c.height);

    // Each reduced pixel against the mean of the full-size pixels it covers:
    // the channels' means agree within 2 % of full scale and the typical
    // pixel within the case's share; the development after the reduction is
    // the same, so only texture finer than a pixel and the edges may differ.
    const u32 step = kWidth / c.width;
    f64 meanReduced[3] = {}, meanFull[3] = {}, absolute[3] = {};
    for (u32 y = 0; y < c.height; ++y) {
      for (u32 x = 0; x < c.width; ++x) {
        for (u32 ch = 0; ch < 3; ++ch) {
          f64 sum = 0;
          for (u32 j = 0; j < step; ++j)
            for (u32 i = 0; i < step; ++i) sum += full.At(x * step + i, y * step + j, ch);
          const f64 reference = sum / (step * step);
          const f64 got = reduced.At(x, y, ch);
          meanReduced[ch] += got;
          meanFull[ch] += reference;
          absolute[ch] += std::fabs(got - reference);
        }
      }
    }
    const f64 n = static_cast<f64>(c.width) * c.height;
    for (u32 ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(meanReduced[ch] / n, meanFull[ch] / n, 0.02 * 65535) << "channel " << ch;
      EXPECT_LT(absolute[ch] / n, c.typical * 65535) << "channel " << ch;
    }
    // The scene's layout survives: blue sky at the top, green meadow below.
    const u32 sx = c.width / 8, sy = c.height / 12, mx = c.width * 25 / 32, my = c.height * 5 / 6;
    EXPECT_GT(reduced.At(sx, sy, 2), reduced.At(sx, sy, 0));
    EXPECT_GT(reduced.At(mx, my, 1), reduced.At(mx, my, 2));

    for (const u32 threads : {1u, 3u, 16u}) {
      EXPECT_EQ(ConvertOnPool(request, threads), reduced.bytes) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace Vm::LumetraC

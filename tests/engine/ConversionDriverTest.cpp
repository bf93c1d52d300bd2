#include <gtest/gtest.h>

#include <vector>

#include "engine/ProcessingEngine.h"
#include "engine/ProcessingSettings.h"
#include "foundation/ThreadPool.h"

namespace Vm::IC {
namespace {

std::vector<u32> Range(u32 first, u32 last, u32 step) {
  std::vector<u32> v;
  for (u32 r = first; r <= last; r += step) v.push_back(r);
  return v;
}

TEST(ConversionDriver, RowsToDecodeFollowScaleAndRectangle) {
  std::vector<u8> block(96u << 20);
  CProcessingEngine engine(block.data(), block.size());
  struct Case {
    f32 scale;
    ImageRect rect;
    u32 activeHeight;
    std::vector<u32> rows;
    bool decimated;
  };
  const std::vector<Case> cases = {
      {0.25f, {0, 0, 100, 100}, 40, Range(0, 36, 4), true},
      {0.75f, {0, 0, 100, 100}, 20, Range(0, 18, 2), false},
      {0.125f, {0, 0, 100, 100}, 40, Range(0, 32, 8), true},
      {1.0f, {1000, 0, 100, 1000}, 8708, Range(960, 2040, 2), false},
      {1.0f, {11, 0, 100, 10}, 40, Range(0, 38, 2), false},
      {1.0005f, {30, 0, 100, 3}, 100, Range(0, 72, 2), false},
  };
  for (const Case& c : cases) {
    CProcessingSettings s;
    s.scale = c.scale;
    s.processingRect = c.rect;
    const DecodeRowList list = engine.GetDecodeRows(s, c.activeHeight);
    EXPECT_EQ(list.rows, c.rows) << c.scale;
    EXPECT_EQ(list.decimated, c.decimated) << c.scale;
  }
}

TEST(ConversionDriver, NothingToProcessIsRefused) {
  std::vector<u8> block(96u << 20);
  CProcessingEngine engine(block.data(), block.size());
  RawFrameDescriptor frame;
  CImageBuffer out;
  CProcessingSettings s;
  s.proxyOnly = 1;  // keeps the rectangle as given
  s.processingRect = ImageRect{0, 0, 0, 10};
  ThreadPool pool("Test", 1);
  AbortFlag abort{0};
  EXPECT_FALSE(engine.Process(frame, out, nullptr, nullptr, s, pool, &abort));
  s.processingRect = ImageRect{0, 0, 10, 10};
  s.scale = 0;
  EXPECT_FALSE(engine.Process(frame, out, nullptr, nullptr, s, pool, &abort));
}

TEST(ConversionDriver, AttachSensorRefusesUnknownSensorsAndMissingProfiles) {
  std::vector<u8> block(96u << 20);
  CProcessingEngine engine(block.data(), block.size());
  TagMap tags;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(engine.AttachSensor(1, tags));
  tags[259] = TagValue{TagValue::kValue, 25, nullptr};
  EXPECT_FALSE(engine.AttachSensor(1, tags));  // no profile registered
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string(kNoRawRepText) + kValidationFailedText);
  EXPECT_NE(engine.GetRawImageRep(), nullptr);  // the representation stays attached
}

}  // namespace
}  // namespace Vm::IC

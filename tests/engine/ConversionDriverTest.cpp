/*
 * Exercises a CProcessingEngine from row selection through sensor attachment to full conversion,
 * comparing results with expected rows, status values or the pixels of another run. The engine
 * works in a memory block owned by the caller, and attaching a sensor fails until a colour profile
 * is registered. OddFrameEngine does that setup around a synthetic frame, and its Run method
 * prepares settings, converts once and hands back packed pixels. Run first fills the working
 * memory with a chosen byte, so equal results from runs with different bytes show that the output
 * does not depend on leftover contents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/ProcessingEngine.h"
#include "engine/ProcessingSettings.h"
#include "engine/RawFrame.h"
#include "engine/SlotCache.h"
#include "foundation/ThreadPool.h"
#include "support/SensorProfileWriter.h"
#include "support/TagMapBuilder.h"

namespace Vm::IC {
namespace {

// Both ends are inclusive, though last appears only if whole steps from first land on it. A first
// above last gives an empty list, and step must not be zero or r would stop advancing.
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
  // Rows are listed by the first row of each pair. With 21 active rows the list ends at 18,
  // because a pair at 20 would need row 21; a single active row gives no pair. At full scale the
  // rows reach 40 past the rectangle on both sides: 1000 to 2000 becomes 960 to 2040, clipped to
  // the active area in the smaller cases.
  const std::vector<Case> cases = {
      {0.25f, {0, 0, 100, 100}, 40, Range(0, 36, 4), true},
      {0.75f, {0, 0, 100, 100}, 20, Range(0, 18, 2), false},
      {0.125f, {0, 0, 100, 100}, 40, Range(0, 32, 8), true},
      {1.0f, {1000, 0, 100, 1000}, 8708, Range(960, 2040, 2), false},
      {1.0f, {11, 0, 100, 10}, 40, Range(0, 38, 2), false},
      {1.0005f, {30, 0, 100, 3}, 100, Range(0, 72, 2), false},
      // Odd active heights: no pair's second row lies past the active area.
      {0.75f, {0, 0, 100, 100}, 21, Range(0, 18, 2), false},
      {0.25f, {0, 0, 100, 100}, 41, Range(0, 36, 4), true},
      {1.0f, {0, 0, 16, 21}, 21, Range(0, 18, 2), false},
      {0.75f, {0, 0, 100, 100}, 1, {}, false},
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
  // The rectangle is made non-empty again so that this second call differs from a plain request by
  // its zero scale.
  s.processingRect = ImageRect{0, 0, 10, 10};
  s.scale = 0;
  EXPECT_FALSE(engine.Process(frame, out, nullptr, nullptr, s, pool, &abort));
}

TEST(ConversionDriver, AttachSensorRefusesUnknownSensorsAndMissingProfiles) {
  std::vector<u8> block(96u << 20);
  CProcessingEngine engine(block.data(), block.size());
  TagMap tags;
  // One capture spans both attempts, so the comparison below also fixes the order of the two
  // messages and rules out extra output.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(engine.AttachSensor(1, tags));
  tags[259] = TagValue{TagValue::kValue, 25, nullptr};
  EXPECT_FALSE(engine.AttachSensor(1, tags));  // no profile registered
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string(kNoRawRepText) + kValidationFailedText);
  EXPECT_NE(engine.GetRawImageRep(), nullptr);  // the representation stays attached
}

// A small sensor with an uncompressed frame and an identity colour profile;
// by default 20 x 21 with a 16 x 21 active area that reaches the frame's
// last row.
struct SensorGeometry {
  u32 fullWidth = 20, fullHeight = 21, left = 2, activeWidth = 16, activeHeight = 21;
};

// Holds what a conversion needs for as long as the engine lives. The constructor cannot use ASSERT
// macros, so it stores the outcome in attached, which tests check before calling Run.
struct OddFrameEngine {
  explicit OddFrameEngine(SensorGeometry g = {})
      : kFullWidth(g.fullWidth), kFullHeight(g.fullHeight), kActiveWidth(g.activeWidth),
        kActiveHeight(g.activeHeight) {
    // Registration has to precede AttachSensor, which otherwise fails for lack of a profile.
    profile = lumetra::test::WriteSensorProfile(2, {lumetra::test::IdentityProfileEntry(0xBCCB27B4u, 16)});
    engine.RegisterColorProfiles(profile.data(), profile.size());
    tags.value(259, 25).value(264, kFullWidth).value(265, kFullHeight).value(266, g.left).value(267, 0);
    tags.value(268, kActiveWidth).value(269, kActiveHeight);
    tags.floats(263, {1, 1, 1}).floats(262, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    TagMap map = tags.map();
    attached = engine.AttachSensor(1, map);
    for (u32 y = 0; y < kFullHeight; ++y) {
      frame.rowOffsets.push_back(y * kFullWidth * 2);
      for (u32 x = 0; x < kFullWidth; ++x) {
        // Gradients in both directions plus a checkerboard step make misplaced rows or columns
        // visible. The largest default sample is 8000 + 17100 + 14000 + 3000 = 42100, which fits
        // 16 bits; a much larger geometry would wrap.
        const u16 v = static_cast<u16>(8000 + 900 * x + 700 * y + ((x ^ y) & 1) * 3000);
        bytes.push_back(static_cast<u8>(v));
        bytes.push_back(static_cast<u8>(v >> 8));
      }
    }
    // Eight spare bytes follow the samples but stay out of byteSize: the default frame has 840
    // bytes in a buffer of 848. The pointer is taken after this resize because growing the vector
    // can move its storage.
    bytes.resize(bytes.size() + 8);
    frame.data = bytes.data();
    frame.byteSize = static_cast<u32>(bytes.size() - 8);
    frame.encodingMode = 0;
  }

  // One run; the processing memory is filled with garbage first, so that
  // anything read without being written would show.
  bool Run(f32 scale, f32 rotation, u8 garbage, std::vector<u8>& result) {
    std::memset(engine.GetProcessingMemory(), garbage, engine.GetProcessingMemorySize());
    CProcessingSettings s;
    // The fields below are assigned after this call so that the test's values are the ones Process
    // receives.
    engine.PrepareSettings(s, 0);
    s.scale = scale;
    s.rotation = rotation;
    s.activeWidth = kActiveWidth;
    s.activeHeight = kActiveHeight;
    // The conversion entry's margin; 5 where the scale is no usable number.
    const bool usable = std::isfinite(scale) && scale > 0.0f;
    // Scales 1.0 and 0.75 both truncate to 1 and give 5, while 0.25 gives 6 * 4 - 1 = 23. The
    // check above also keeps NaN and infinity out of the integer conversion.
    const u32 m = usable ? static_cast<u32>(6 * static_cast<i32>(1.0f / scale) - 1) : 5u;
    const bool quarter = rotation == 90 || rotation == -90;
    // A quarter turn swaps width and height: at margin 5 the default 16 x 21 area gives extents 26
    // and 21 instead of 21 and 26. The negative offset is stored as its unsigned wraparound.
    s.outputRect = ImageRect{0, quarter ? 0u - m : 0u, (quarter ? kActiveHeight : kActiveWidth) + m,
                             (quarter ? kActiveWidth : kActiveHeight) + m};
    s.outputOperation = kOutputRgb16;
    s.focusMaskThreshold = 0;
    CImageBuffer out, mask;
    RgbHistogram histogram(512, false, false);
    AbortFlag abort{0};
    testing::internal::CaptureStdout();
    const bool ok = engine.Process(frame, out, &mask, &histogram, s, pool, &abort);
    output = testing::internal::GetCapturedStdout();
    // Cleared before the early return, so a failed run, or a successful one without pixel data,
    // leaves an empty result.
    result.clear();
    if (!ok || !out.GetData()) return ok;
    for (u32 y = 0; y < out.GetRoiHeight(); ++y) {
      const u8* row = out.GetRoiData() + u64{y} * out.GetStride();
      // Copies just the visible part of each row, leaving stride padding out of later comparisons.
      result.insert(result.end(), row, row + u64{out.GetRoiWidth()} * out.GetBytesPerPixel());
    }
    return ok;
  }

  const u32 kFullWidth, kFullHeight, kActiveWidth, kActiveHeight;
  // Declared before engine, which takes this pointer at construction and is destroyed before the
  // block is freed.
  std::unique_ptr<u8, decltype(&std::free)> block{static_cast<u8*>(std::calloc(96u << 20, 1)), &std::free};
  CProcessingEngine engine{block.get(), 96u << 20};
  ThreadPool pool{"Test", 3};
  std::vector<u8> profile;
  lumetra::test::TagMapBuilder tags;
  bool attached = false;
  RawFrameDescriptor frame;
  std::vector<u8> bytes;
  std::string output;
};

TEST(ConversionDriver, OddActiveHeightAtTheFrameBottomConvertsWithoutStaleRows) {
  OddFrameEngine f;
  ASSERT_TRUE(f.attached);
  for (const f32 scale : {1.0f, 0.75f}) {
    SCOPED_TRACE(scale);
    std::vector<u8> first, second;
    ASSERT_TRUE(f.Run(scale, 0, 0x00, first)) << f.output;
    EXPECT_EQ(f.output.find("rejected"), std::string::npos) << f.output;
    ASSERT_TRUE(f.Run(scale, 0, 0xC7, second)) << f.output;
    // Two empty results would compare equal, so this guards the comparison below.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
  }
}

TEST(ConversionDriver, RowCacheItemsHoldWholeRowsOfTheFrame) {
  // The active area runs 4 columns past the 16-column frame: the frame's
  // rows are padded to 32 samples, twice what the sensor width alone needs.
  OddFrameEngine f(SensorGeometry{16, 20, 4, 16, 20});
  ASSERT_TRUE(f.attached);
  std::vector<u8> rowMemory(1u << 20);
  RawRowCache cache(rowMemory.data(), rowMemory.size());
  std::vector<u8> cold, warm;
  // The reference run happens before the cache is attached; the different fill bytes afterwards
  // would expose cached rows that were only partly restored.
  ASSERT_TRUE(f.Run(1.0f, 0, 0x00, cold)) << f.output;
  f.engine.SetRowCache(&cache);
  std::vector<u8> filling;
  ASSERT_TRUE(f.Run(1.0f, 0, 0x33, filling));  // decodes and fills the cache
  ASSERT_TRUE(f.Run(1.0f, 0, 0x99, warm));     // every pair from the cache
  EXPECT_EQ(cold, filling);
  EXPECT_EQ(cold, warm);
}

TEST(ConversionDriver, RotationThatIsNoQuarterTurnFails) {
  OddFrameEngine f;
  ASSERT_TRUE(f.attached);
  std::vector<u8> result;
  // A valid quarter turn goes first, showing that this setup converts and that the later failures
  // come from the angle.
  EXPECT_TRUE(f.Run(1.0f, 90, 0, result)) << f.output;
  EXPECT_FALSE(result.empty());
  EXPECT_FALSE(f.Run(1.0f, 45, 0, result));
  EXPECT_FALSE(f.Run(1.0f, 30, 0, result));
}

// Run passes the bad scale to Process unchanged and only substitutes its own margin, so the
// refusal is the engine's. A negative scale is finite but must fail too.
TEST(ConversionDriver, ScaleMustBeFinite) {
  OddFrameEngine f;
  ASSERT_TRUE(f.attached);
  std::vector<u8> result;
  for (const f32 scale : {std::numeric_limits<f32>::infinity(), std::numeric_limits<f32>::quiet_NaN(), -1.0f})
    EXPECT_FALSE(f.Run(scale, 0, 0, result)) << scale;
}

}  // namespace
}  // namespace Vm::IC

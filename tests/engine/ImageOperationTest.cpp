/*
 * Tests how an operation's band is cut into tiles, how its input rectangle and scratch check
 * behave, and what new settings, curve tables and histograms hold. RecordingOp stands in for a
 * real operation: ProcessBand hands it the tiles one at a time, and the regions and origins it
 * recorded are then compared with the band's. The curve tests follow a table from its points
 * through Build to Lookup, including points that are refused and values that overflow.
 */
#include "engine/ImageOperation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ProcessingSettings.h"
#include "engine/RawFrame.h"

namespace Vm::IC {
namespace {

// Records each tile it is given and stamps the destination with its index.
class RecordingOp : public CImageOperationBase {
 public:
  RecordingOp(u32 tw, u32 th, u32 bx, u32 by) : tw_(tw), th_(th), bx_(bx), by_(by) {}
  struct Call {
    ImageRect src, dst;
    u32 originTop, originLeft;
  };
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) override {
    // The origin is kept as values, not as a pointer, because ProcessBand moves ctx.origin for
    // each tile and puts it back at the end; a kept pointer would show the restored position for
    // every call.
    calls.push_back({src.GetRoi(), dst.GetRoi(), ctx.origin->top, ctx.origin->left});
    // The call is recorded first, so stamps start at 1 and a 0 left in the destination means no
    // tile wrote there. The largest case has 13 tiles, well within a u8.
    const u8 stamp = static_cast<u8>(calls.size());
    for (u32 y = 0; y < dst.GetRoiHeight(); ++y)
      for (u32 x = 0; x < dst.GetRoiWidth(); ++x) dst.GetRoiData()[y * dst.GetStride() + x] = stamp;
  }
  const char* GetName() const override { return "Recording"; }
  ImageRect GetTileSize() const override { return {0, 0, tw_, th_}; }
  void GetBorder(u32& h, u32& v) const override {
    h = bx_;
    v = by_;
  }
  PixelFormat GetOutputFormat() const override { return Grey8; }
  std::vector<Call> calls;

 private:
  u32 tw_, th_, bx_, by_;
};

TEST(ImageOperation, BandIsCutIntoTilesCoveringEveryPixelOnce) {
  struct Case {
    u32 tw, th, expectedTiles;
  };
  // A tile size of 0 means the band's whole extent on that axis. For the 100 x 100 band, 40 x 0
  // gives columns of 40, 40 and 20, 0 x 8 gives twelve tiles 8 rows high and one of 4, and 200 x
  // 200 is cut down to the band.
  for (const Case c : {Case{64, 64, 4}, Case{0, 0, 1}, Case{40, 0, 3}, Case{0, 8, 13}, Case{200, 200, 1}}) {
    std::vector<u8> srcMem(200 * 120), dstMem(100 * 100, 0);
    CImageBuffer src, dst;
    src.Attach(180, 100, 10, Grey8, 0, srcMem.data());
    dst.Attach(100, 100, 0, Grey8, 0, dstMem.data());
    src.SetRoi(ImageRect{7, 9, 100, 100});  // the source region sits elsewhere in its buffer
    ImageRect origin{500, 300, 100, 100};
    BandContext ctx;
    ctx.origin = &origin;
    RecordingOp op(c.tw, c.th, 0, 0);
    op.ProcessBand(src, dst, ctx);
    EXPECT_EQ(op.calls.size(), c.expectedTiles) << c.tw << "x" << c.th;
    // Every destination pixel written exactly by one tile; origins follow the tiles.
    for (u8 v : dstMem) EXPECT_NE(v, 0);
    // With 64 x 64 tiles, the one at top 64, left 64 in the destination lies at 71, 73 in the
    // source and has its origin at 564, 364.
    for (const auto& call : op.calls) {
      EXPECT_EQ(call.src.width, call.dst.width);
      EXPECT_EQ(call.src.height, call.dst.height);
      EXPECT_EQ(call.src.top - call.dst.top, 7u);
      EXPECT_EQ(call.src.left - call.dst.left, 9u);
      EXPECT_EQ(call.originTop, 500 + call.dst.top);
      EXPECT_EQ(call.originLeft, 300 + call.dst.left);
    }
    EXPECT_EQ(origin.top, 500u);  // restored
    EXPECT_EQ(origin.left, 300u);
  }
}

TEST(ImageOperation, EmptyBandDoesNothing) {
  std::vector<u8> mem(64);
  CImageBuffer src, dst;
  src.Attach(8, 8, 0, Grey8, 0, mem.data());
  // dst is assigned before the source region shrinks, so only the source has zero rows; that alone
  // must keep ProcessTile from being called.
  dst = src;
  src.SetRoiSize(8, 0);
  ImageRect origin{};
  BandContext ctx;
  ctx.origin = &origin;
  RecordingOp op(64, 64, 0, 0);
  op.ProcessBand(src, dst, ctx);
  EXPECT_TRUE(op.calls.empty());
}

TEST(ImageOperation, InputRectGrowsByTheBorder) {
  RecordingOp op(64, 64, 6, 3);
  // Top and height grow by the vertical border 3, left and width by the horizontal 6: 10 - 3, 20 -
  // 6, 100 + 2 x 6, 50 + 2 x 3.
  EXPECT_EQ(op.GetInputRect(ImageRect{10, 20, 100, 50}), (ImageRect{7, 14, 112, 56}));
  CImageBuffer img;
  EXPECT_EQ(op.GetHook()(img, "x"), -1);
}

// The shared scratch check: enough scratch passes silently; too little, or
// none, prints the operation's text (which may show both sizes) and marks
// the band failed.
TEST(ImageOperation, ScratchCheckPrintsAndFlagsAShortage) {
  struct Case {
    const char* what;
    bool memory;
    u64 size, need;
    bool holds;
  };
  // Null memory fails even when nothing is needed, while a need of 0 with memory present holds.
  const std::vector<Case> cases = {
      {"exactly enough", true, 256, 256, true},
      {"more than enough", true, 256, 0, true},
      {"one byte short", true, 255, 256, false},
      {"no memory", false, 256, 1, false},
      {"no memory for nothing", false, 0, 0, false},
      {"a size no view can take", true, 1u << 30, CImageBuffer::kUnrepresentable, false},
  };
  std::vector<u8> scratch(256);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* text : {"Op: out of memory\n", "Op: %zu > %zu\n"}) {
      BandContext ctx;
      ctx.scratch = c.memory ? scratch.data() : nullptr;
      ctx.scratchSize = c.size;
      testing::internal::CaptureStdout();
      EXPECT_EQ(ctx.HasScratch(c.need, text), c.holds);
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(ctx.failed, c.holds ? 0 : 1);
      if (c.holds) {
        EXPECT_EQ(printed, "");
      } else if (text[4] == '%') {
        // The format's first number is the need and its second the size at hand: 256 > 255 when
        // one byte is short.
        EXPECT_EQ(printed, "Op: " + std::to_string(c.need) + " > " + std::to_string(c.size) + "\n");
      } else {
        EXPECT_EQ(printed, text);
      }
    }
  }
}

// An input rectangle grown past 0 holds its position as a negative number.
TEST(ImageOperation, InputRectGrownPastZeroReadsAsNegative) {
  RecordingOp op(64, 64, 2, 2);
  const ImageRect grown = op.GetInputRect(ImageRect{0, 1, 10, 10});
  // 0 - 2 wraps to 4294967294 in the u32 field, so a position has to be cast to i32 before it is
  // read. Width and height stay plain sizes, 10 + 2 x 2.
  EXPECT_EQ(static_cast<i32>(grown.top), -2);
  EXPECT_EQ(static_cast<i32>(grown.left), -1);
  EXPECT_EQ(grown.width, 14u);
  EXPECT_EQ(grown.height, 14u);
}

TEST(ProcessingSettings, DefaultsOfANewRecord) {
  CProcessingSettings s;
  EXPECT_EQ(s.scale, 1.0f);
  EXPECT_EQ(s.outputRect, (ImageRect{0, 0, 11608, 8708}));
  EXPECT_EQ(s.processingRect, (ImageRect{0, 0, 11608, 8708}));
  EXPECT_EQ(s.histogramTap, 7);
  EXPECT_EQ(s.baseCurve.size(), 10u);
  EXPECT_EQ(s.colorMatrix, (std::vector<f32>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(s.noiseModelA, 5.0f);
  EXPECT_FALSE(s.baseLut.active);

  EXPECT_EQ(s.activeWidth, 11608.0f);
  EXPECT_EQ(s.activeHeight, 8708.0f);
  EXPECT_EQ(s.rotation, 0.0f);
  EXPECT_EQ(s.linear, 0);
  EXPECT_EQ(s.outputColorSpace, 0u);
  // The operation chain adds its Threshold step when a limit is above 0, so -1 leaves it out.
  EXPECT_EQ(s.thresholdHigh, -1);
  EXPECT_EQ(s.thresholdLow, -1);
  EXPECT_EQ(s.clipWarningLimit, -1);
  EXPECT_EQ(s.focusMaskThreshold, 0);
  EXPECT_EQ(std::vector<f32>(s.whiteBalance, s.whiteBalance + 3), (std::vector<f32>{1, 1, 1}));
  EXPECT_EQ(s.blackLevel, 0);
  EXPECT_EQ(s.monochrome, 0);
  EXPECT_EQ(s.noiseModelB, 1.0f);
  EXPECT_EQ(s.gain, 1.0f);
  const CurvePoints base = {{0, 0},
                            {0.02850877121090889, 0.037590816617012024},
                            {0.0767543837428093, 0.1416187584400177},
                            {0.12280701845884323, 0.2560279071331024},
                            {0.22587719559669495, 0.4813966453075409},
                            {0.4780701696872711, 0.7993677258491516},
                            {0.609649121761322, 0.8849942088127136},
                            {0.7412280440330505, 0.9399111270904541},
                            {0.8486841917037964, 0.9700526595115662},
                            {1, 1}};
  EXPECT_EQ(s.baseCurve, base);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.gamma[i], 0.0f);
    EXPECT_EQ(s.inputBlack[i], 0.0f);
    EXPECT_EQ(s.inputWhite[i], 1.0f);
    EXPECT_EQ(s.outputBlack[i], 0.0f);
    EXPECT_EQ(s.outputWhite[i], 1.0f);
  }
  for (const CurvePoints* curve : {&s.redCurve, &s.greenCurve, &s.blueCurve, &s.lumaCurve, &s.rgbCurve})
    EXPECT_TRUE(curve->empty());
  EXPECT_EQ(s.styleTableKey, 0u);
  EXPECT_EQ(s.exposure, 0);
  EXPECT_EQ(s.contrast, 0);
  EXPECT_EQ(s.brightness, 0);
  EXPECT_EQ(s.saturation, 0);
  for (const f32 v : s.colorBalance) EXPECT_EQ(v, 1.0f);
  EXPECT_EQ(s.sharpening, 0.0f);
  EXPECT_EQ(s.noiseReductionRadius, 0);
  EXPECT_EQ(s.clarityMethod, 0);
  EXPECT_EQ(s.clarity, 0.0f);
  EXPECT_EQ(s.shadowRecovery, 0.0f);
  EXPECT_EQ(s.highlightRecovery, 0.0f);
  for (const f32 v : s.noiseReductionTuning) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(s.outputOperation, 0);
  EXPECT_EQ(s.colorTable.table, nullptr);
  EXPECT_EQ(s.colorTable.byteSize, 0u);
  EXPECT_EQ(s.colorBalanceOn, 0);
  // The base curve has its ten points, yet the constructor builds no table from them; an inactive
  // table's Lookup returns its input unchanged.
  for (const CurveLut* lut : {&s.baseLut, &s.redLut, &s.greenLut, &s.blueLut, &s.lumaLut, &s.rgbLut}) {
    EXPECT_FALSE(lut->active);
    EXPECT_TRUE(lut->table.empty());
  }
  EXPECT_EQ(s.buildPyramidAfterProxy, 0);
  EXPECT_EQ(s.proxyOnly, 0);
  for (const CImageBuffer* level : s.pyramid) EXPECT_EQ(level, nullptr);
}

TEST(CurveLut, LookupTakesTheNearestLowerEntryOfTheClampedInput) {
  CurveLut lut;
  for (int i = 0; i < 2048; ++i) lut.table.push_back(static_cast<f32>(i));
  lut.lastIndex = 2047;
  lut.active = true;
  // Each entry holds its own index, so the result shows which one was taken: 0.5 x 2047 = 1023.5
  // is cut to 1023. NaN takes entry 0.
  EXPECT_EQ(lut.Lookup(0.5f), 1023.0f);
  EXPECT_EQ(lut.Lookup(-3.0f), 0.0f);
  EXPECT_EQ(lut.Lookup(7.0f), 2047.0f);
  EXPECT_EQ(lut.Lookup(std::numeric_limits<f32>::quiet_NaN()), 0.0f);
  CurveLut empty;
  EXPECT_EQ(empty.Lookup(0.25f), 0.25f);
}

TEST(RgbHistogram, ArraysAreCreatedZeroedAndCleared) {
  // With these two flags third() has no array and fifth() has one.
  RgbHistogram h(512, false, true);
  ASSERT_NE(h.red(), nullptr);
  ASSERT_NE(h.green(), nullptr);
  ASSERT_NE(h.blue(), nullptr);
  EXPECT_EQ(h.third(), nullptr);
  ASSERT_NE(h.fifth(), nullptr);
  EXPECT_EQ(h.red()[511], 0u);
  h.red()[3] = 7;
  h.fifth()[511] = 2;
  h.Clear();
  EXPECT_EQ(h.red()[3], 0u);
  EXPECT_EQ(h.fifth()[511], 0u);
}

}  // namespace
}  // namespace Vm::IC

namespace Vm::IC {
namespace {

TEST(CurveLut, BuildSamplesTheSplineOnTheSixteenBitGrid) {
  CurveLut lut;
  ASSERT_TRUE(lut.Build({{0, 0}, {1, 1}}, 11));
  ASSERT_TRUE(lut.active);
  ASSERT_EQ(lut.table.size(), 2048u);
  EXPECT_EQ(lut.lastIndex, 2047.0f);
  EXPECT_EQ(lut.table[0], 0.0f);
  // 11 bits leave a step of 65536 / 2048 = 32 on the sixteen-bit grid, so entry 2047 samples 2047
  // x 32 = 65504, just short of 1.
  EXPECT_FLOAT_EQ(lut.table[2047], 65504.0f / 65535.0f);
  EXPECT_EQ(lut.Lookup(0.5f), lut.table[1023]);

  // The base curve at 14 bits stays within [0, 1] and rises.
  CurveLut base;
  ASSERT_TRUE(base.Build(DefaultBaseCurve(), 14));
  ASSERT_EQ(base.table.size(), 16384u);
  for (size_t i = 1; i < base.table.size(); ++i) ASSERT_GE(base.table[i], base.table[i - 1]) << i;
  EXPECT_GE(base.table.front(), 0.0f);
  EXPECT_LE(base.table.back(), 1.0f);
}

TEST(CurveLut, EmptyOrRefusedPointsLeaveTheTableInactive) {
  CurveLut lut;
  // No points is a valid curve without a table: Build reports success while active stays false, so
  // its result alone does not tell whether a table exists.
  EXPECT_TRUE(lut.Build({}, 11));
  EXPECT_FALSE(lut.active);
  EXPECT_FALSE(lut.Build({{0.5, 0}, {0.5, 1}}, 11));  // two points at one position
  EXPECT_FALSE(lut.active);
  EXPECT_FALSE(lut.Build({{0, 0}, {std::numeric_limits<f64>::quiet_NaN(), 1}}, 11));
  // The points are good but the size is not: 17 bits would need 131072 entries, twice what a
  // sixteen-bit grid can tell apart.
  EXPECT_FALSE(lut.Build({{0, 0}, {1, 1}}, 17));
  EXPECT_FALSE(lut.active);
  EXPECT_TRUE(lut.table.empty());
}

TEST(CurveLut, CurvesThatOverflowStillGiveEntriesInTheUnitRange) {
  // Finite points whose differences overflow: the spline's values are not
  // finite numbers, yet every entry lies in [0, 1].
  const std::vector<CurvePoints> curves = {
      {{0, 1e308}, {0.5, -1e308}, {1, 1e308}},
      {{0, -1e308}, {0.3, 1e308}, {0.6, -1e308}, {1, 1e308}},
      {{0, 0}, {1, 1e300}},  // beyond single precision
  };
  for (const CurvePoints& points : curves) {
    CurveLut lut;
    ASSERT_TRUE(lut.Build(points, 11));
    ASSERT_EQ(lut.table.size(), 2048u);
    // Written this way the check fails for NaN too, since NaN is neither >= 0 nor <= 1.
    for (const f32 v : lut.table) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    EXPECT_EQ(lut.Lookup(std::numeric_limits<f32>::quiet_NaN()), lut.table[0]);
  }
}

}  // namespace
}  // namespace Vm::IC

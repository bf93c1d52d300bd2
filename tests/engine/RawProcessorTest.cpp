#include "engine/RawProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/OperationChain.h"
#include "engine/ops/BayerBlackSubtract.h"
#include "engine/ops/BayerQuickDemosaic.h"
#include "engine/ops/Clarity2012.h"
#include "engine/ops/ClipWarning.h"
#include "engine/ops/ColorManagement.h"
#include "engine/ops/Convert.h"
#include "engine/ops/ConvertToBgr.h"
#include "engine/ops/ConvertToRgb.h"
#include "engine/ops/ConvertToRgb16.h"
#include "engine/ops/Copy.h"
#include "engine/ops/CopyGtoRB.h"
#include "engine/ops/CreateBaseProxy.h"
#include "engine/ops/FindHighFreq.h"
#include "engine/ops/FocusMask.h"
#include "engine/ops/LocalToneMappingV8.h"
#include "engine/ops/NoiseReduction.h"
#include "engine/ops/Sharpening.h"
#include "engine/ops/Tetrahedral.h"
#include "engine/ops/Threshold.h"
#include "foundation/ThreadPool.h"

namespace Vm::IC {
namespace {

// An operation that says it reads some part of the pyramid, under a name of
// its own.
class NamedReader final : public CImageOperationBase {
 public:
  NamedReader(const char* name, PyramidRole role) : name_(name), role_(role) {}
  void ProcessTile(const CImageBuffer&, CImageBuffer&, BandContext&) override {}
  const char* GetName() const override { return name_; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }
  PyramidRole GetPyramidRole() const override { return role_; }

 private:
  const char* name_;
  PyramidRole role_;
};

// A pyramid built from a 32 x 24 render at full scale: level 0 is 32 x 24 and
// the top image 8 x 6, the sizes a 64 x 48 frame has at scale 1.
struct BuiltPyramid {
  BuiltPyramid() : memory(1 << 16), scratch(1 << 16), item(memory.data(), memory.size()) {
    std::vector<u16> pixels(32 * 24 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u16>(1000 + 37 * i);
    CImageBuffer render;
    render.SetReference(32, 24, Rgb16, 32 * 6, reinterpret_cast<u8*>(pixels.data()), false);
    testing::internal::CaptureStdout();
    built = PyramidItem::Build(item, render, true, scratch.data(), scratch.size());
    testing::internal::GetCapturedStdout();
  }
  std::vector<u8> memory, scratch;
  PyramidItem item;
  bool built = false;
};

CProcessingSettings FrameSettings(f32 width, f32 height) {
  CProcessingSettings s;
  s.scale = 1.0f;
  s.activeWidth = width;
  s.activeHeight = height;
  return s;
}

// A band's column pieces: whole tiles from the band's left, the last piece
// taking the rest, together the band once; the band whole when its tiles
// span it or no split is wanted.
TEST(SplitBandColumns, WholeTilesThatCoverTheBandOnce) {
  struct Case {
    u32 width;
    i32 tile;
    u32 pieces;
    std::vector<u32> widths;
  };
  const std::vector<Case> cases = {
      {11684, 1024, 16, {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 420}},
      {11684, 64, 16, {768, 768, 768, 768, 768, 768, 768, 768, 768, 768, 768, 768, 768, 768, 768, 164}},
      {1000, 512, 16, {512, 488}},
      {65, 64, 16, {64, 1}},
      {64, 64, 16, {64}},
      {100, 128, 16, {100}},
      {100, 0, 16, {100}},
      {100, -1, 16, {100}},
      {1000, 8, 1, {1000}},
      {1000, 8, 3, {336, 336, 328}},
      {0, 64, 16, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " wide, tiles " << c.tile << ", " << c.pieces << " pieces");
    const std::vector<ColumnPiece> columns = SplitBandColumns(c.width, c.tile, c.pieces);
    std::vector<u32> widths;
    u32 next = 0;
    for (const ColumnPiece& piece : columns) {
      EXPECT_EQ(piece.left, next);
      if (c.tile >= 1) {
        EXPECT_EQ(piece.left % static_cast<u32>(c.tile), 0u);
      }
      widths.push_back(piece.width);
      next += piece.width;
    }
    EXPECT_EQ(widths, c.widths);
    EXPECT_LE(columns.size(), std::max(c.pieces, 1u));
  }
}

// The pyramid goes to an operation by the part it says it reads, whatever
// its name: a renamed reader still gets it, and an operation that reads
// nothing of it gets nothing, even under a reader's name.
TEST(PyramidHandOver, FollowsTheRoleNotTheName) {
  BuiltPyramid pyramid;
  ASSERT_TRUE(pyramid.built);
  struct Case {
    const char* name;
    PyramidRole role;
    bool top, levels;
  };
  const std::vector<Case> cases = {
      {"ClarityUnderAnotherName", PyramidRole::kReadsTopImage, true, false},
      {"ToneMappingUnderAnotherName", PyramidRole::kReadsGreyLevels, false, true},
      {"Clarity2012", PyramidRole::kNone, false, false},
      {"LocalToneMappingV8", PyramidRole::kRendersSource, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CProcessingSettings s = FrameSettings(64, 48);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(HandOverPyramid(NamedReader(c.name, c.role), &pyramid.item, s));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s.pyramid[0], c.top ? pyramid.item.GetTopImage() : nullptr);
    for (u32 i = 0; i < PyramidItem::kLevelCount; ++i) {
      EXPECT_EQ(s.pyramid[1 + i], c.levels ? pyramid.item.GetLevel(i) : nullptr) << i;
    }
  }
}

TEST(PyramidHandOver, AMissingOrMisSizedPyramidIsReported) {
  BuiltPyramid pyramid;
  ASSERT_TRUE(pyramid.built);
  struct Case {
    const char* what;
    PyramidRole role;
    bool given;
    f32 width;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"no pyramid for the top image", PyramidRole::kReadsTopImage, false, 64, kMissingCacheItem},
      {"no pyramid for the levels", PyramidRole::kReadsGreyLevels, false, 64, kMissingCacheItem},
      {"a top image of another size", PyramidRole::kReadsTopImage, true, 72, kPyramidSizeError},
      {"levels of another size", PyramidRole::kReadsGreyLevels, true, 66, kPyramidSizeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CProcessingSettings s = FrameSettings(c.width, 48);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(HandOverPyramid(NamedReader("Reader", c.role), c.given ? &pyramid.item : nullptr, s));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
}

// Every operation of the chain says what it reads of the pyramid: only
// clarity and local tone mapping read it, and the base proxy renders what it
// is built from.
TEST(PyramidHandOver, TheOperationsDeclareTheirRoles) {
  struct Case {
    std::shared_ptr<CImageOperationBase> op;
    PyramidRole role;
  };
  const std::vector<Case> cases = {
      {std::make_shared<CImgOpClarity2012>(), PyramidRole::kReadsTopImage},
      {std::make_shared<CImgOpLocalToneMappingV8>(), PyramidRole::kReadsGreyLevels},
      {std::make_shared<CImgOpCreateBaseProxy>(), PyramidRole::kRendersSource},
      {std::make_shared<CImgOpCopy<Bayer16>>(), PyramidRole::kNone},
      {std::make_shared<CImgOpCopy<Grey16>>(), PyramidRole::kNone},
      {std::make_shared<CImgOpBayerBlackSubtract>(), PyramidRole::kNone},
      {std::make_shared<CImgOpClipWarning>(), PyramidRole::kNone},
      {std::make_shared<CImgOpBayerQuickDemosaic>(), PyramidRole::kNone},
      {std::make_shared<CImgOpCopyGtoRB>(), PyramidRole::kNone},
      {std::make_shared<CImgOpNoiseReduction>(), PyramidRole::kNone},
      {std::make_shared<CImgOpSharpening>(), PyramidRole::kNone},
      {std::make_shared<CImgOpColorManagement>(), PyramidRole::kNone},
      {std::make_shared<CImgOpTetrahedral>(), PyramidRole::kNone},
      {std::make_shared<CImgOpThreshold>(), PyramidRole::kNone},
      {std::make_shared<CImgOpConvert>(), PyramidRole::kNone},
      {std::make_shared<CImgOpConvertToBgr>(), PyramidRole::kNone},
      {std::make_shared<CImgOpConvertToRgb>(), PyramidRole::kNone},
      {std::make_shared<CImgOpConvertToRgb16>(), PyramidRole::kNone},
      {std::make_shared<CImgOpFindHighFreq>(), PyramidRole::kNone},
      {std::make_shared<CImgOpFocusMask>(), PyramidRole::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op->GetPyramidRole(), c.role) << c.op->GetName();
}

class RawProcessorPrepare : public testing::Test {
 protected:
  // Room for the tone mapping's tiles at scale 1 in every band.
  static constexpr u64 kBlock = u64{128} << 20;
  void SetUp() override {
    frame_.assign(64 * 48, 3000);
    in_.SetReference(64, 48, Bayer16, 64 * 2, reinterpret_cast<u8*>(frame_.data()), false);
    memory_.resize(kBlock + 32);
    block_ = memory_.data() + (32 - reinterpret_cast<uintptr_t>(memory_.data()) % 32) % 32;
  }
  // The names of the operations that ran, what was printed and the result.
  bool Run(CProcessingSettings& s, PyramidItem* pyramid, std::vector<std::string>& ran, std::string& printed) {
    CRawProcessor processor(block_, kBlock);
    processor.SetOperationTimer([&ran](const char* name, i64) { ran.emplace_back(name); });
    ThreadPool pool("Test", 3);
    AbortFlag abort{0};
    CImageBuffer out;
    testing::internal::CaptureStdout();
    const bool ok = processor.Run(in_, out, nullptr, nullptr, nullptr, s, pool, &abort, pyramid);
    printed = testing::internal::GetCapturedStdout();
    return ok;
  }
  // in_ over a frame of scattered values, kept in frame_.
  void UseScatteredFrame() {
    for (size_t i = 0; i < frame_.size(); ++i) frame_[i] = static_cast<u16>((i * 2654435761u) >> 18);
  }
  // The bytes of a view's region, row after row.
  static std::vector<u8> RegionBytes(const CImageBuffer& view) {
    std::vector<u8> bytes;
    for (u32 y = 0; y < view.GetRoiHeight(); ++y) {
      const u8* row = view.GetRoiRow<const u8>(y);
      bytes.insert(bytes.end(), row, row + u64{view.GetRoiWidth()} * view.GetBytesPerPixel());
    }
    return bytes;
  }
  std::vector<u16> frame_;
  CImageBuffer in_;
  std::vector<u8> memory_;
  u8* block_ = nullptr;
};

// An operation whose Prepare refuses the settings (clarity or tone mapping
// without the pyramid images they read) stops the run before its bands: the
// operations before it ran, none after it, and the run says which one it was.
TEST_F(RawProcessorPrepare, ARefusedPrepareStopsTheRun) {
  struct Case {
    const char* what;
    f32 clarity, shadows;
    const char* stopsAt;
    const char* notice;  // printed by the operation's Prepare, if anything
  };
  const std::vector<Case> cases = {
      {"clarity", 50, 0, "Clarity2012", ""},
      {"local tone mapping", 0, 50, "LocalToneMappingV8", CImgOpLocalToneMappingV8::kMissingLevels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CProcessingSettings s = FrameSettings(64, 48);
    s.processingRect = ImageRect{0, 0, 64, 48};
    s.outputOperation = 3;
    s.clarity = c.clarity;
    s.shadowRecovery = c.shadows;
    const std::vector<std::string> chain = [&] {
      std::vector<std::string> names;
      COperationChain built(s, in_);
      for (i32 i = 0; i < built.GetOperationCount(); ++i) names.emplace_back(built.GetOperation(i)->GetName());
      return names;
    }();
    const auto stop = std::find(chain.begin(), chain.end(), c.stopsAt);
    ASSERT_NE(stop, chain.end());
    ASSERT_NE(stop + 1, chain.end());

    std::vector<std::string> ran;
    std::string printed;
    EXPECT_FALSE(Run(s, nullptr, ran, printed));
    EXPECT_EQ(ran, std::vector<std::string>(chain.begin(), stop));
    const std::string refused = std::string("Vm::IC::CRawProcessor::Run:: ") + c.stopsAt +
                                " cannot run with these settings\n";
    EXPECT_NE(printed.find(kMissingCacheItem), std::string::npos) << printed;
    EXPECT_NE(printed.find(std::string(c.notice) + refused), std::string::npos) << printed;

    // With the pyramid the same run goes through every operation but the
    // 16-bit output's copy, whose work the colour table does into out.
    BuiltPyramid pyramid;
    ASSERT_TRUE(pyramid.built);
    std::vector<std::string> all;
    EXPECT_TRUE(Run(s, &pyramid.item, all, printed)) << printed;
    ASSERT_EQ(chain.back(), "ConvertToRgb16");
    EXPECT_EQ(all, std::vector<std::string>(chain.begin(), chain.end() - 1));
  }
}

// The 16-bit output is the operation before its copy written into out (or,
// when the caller allows it, left where that operation wrote it, provided
// the caller's check of the room behind that image agrees): the same pixels
// the 8-bit outputs take their high bytes from, over the region and in the
// format the copy gives, for pool sizes 1, 3 and 16.
TEST_F(RawProcessorPrepare, TheSixteenBitCopyIsLeftOutAndItsResultKept) {
  UseScatteredFrame();
  enum Room { kNotAsked, kRefused, kGranted };
  struct Case {
    i32 outputOperation;
    bool mayStay;
    u32 threads;
    Room room = kNotAsked;
  };
  const std::vector<Case> cases = {{kOutputRgb16, false, 3}, {kOutputRgb16, true, 3},  {kOutputRgb16, true, 1},
                                   {kOutputRgb16, true, 16}, {kOutputRgb8, true, 3},   {kOutputBgr8, false, 3},
                                   {kOutputRgb16, true, 3, kRefused}, {kOutputRgb16, true, 3, kGranted},
                                   {kOutputRgb8, true, 3, kGranted}};
  std::vector<u8> sixteen;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.outputOperation << (c.mayStay ? " may stay" : "") << " pool " << c.threads);
    CProcessingSettings s = FrameSettings(64, 48);
    s.processingRect = ImageRect{0, 0, 64, 48};
    s.outputOperation = c.outputOperation;
    COperationChain chain(s, in_);
    const bool folded = c.outputOperation == kOutputRgb16;
    std::fill(memory_.begin(), memory_.end(), u8{0x5A});
    std::vector<std::string> ran;
    CImageBuffer out;
    // What the room check was asked about, before which operation.
    const u8* asked = nullptr;
    u32 askedFormat = 0;
    size_t askedAfter = 0;
    {
      CRawProcessor processor(block_, kBlock);
      processor.SetOperationTimer([&ran](const char* name, i64) { ran.emplace_back(name); });
      CRawProcessor::RoomBehind room;
      if (c.room != kNotAsked) {
        room = [&, granted = c.room == kGranted](const CImageBuffer& image, u32 format) {
          asked = image.GetData();
          askedFormat = format;
          askedAfter = ran.size();
          return granted;
        };
      }
      processor.SetResultMayStayInPlace(c.mayStay, room);
      ThreadPool pool("Test", c.threads);
      AbortFlag abort{0};
      testing::internal::CaptureStdout();
      ASSERT_TRUE(processor.Run(in_, out, nullptr, nullptr, nullptr, s, pool, &abort, nullptr));
      testing::internal::GetCapturedStdout();
    }
    ASSERT_EQ(ran.size(), static_cast<size_t>(chain.GetOperationCount()) - (folded ? 1 : 0));
    EXPECT_EQ(out.GetRoi(), chain.GetOutputRect());
    EXPECT_EQ(out.GetFormat(), chain.GetOutputFormat());
    const bool stays = folded && c.mayStay && c.room != kRefused;
    if (folded && c.room != kNotAsked) {
      // Asked once, before the first operation, about the image the result
      // stays in.
      EXPECT_EQ(askedAfter, 0u);
      EXPECT_EQ(askedFormat, chain.GetOutputFormat());
      EXPECT_NE(asked, nullptr);
      if (stays) {
        EXPECT_EQ(out.GetData(), asked);
      }
    } else {
      EXPECT_EQ(asked, nullptr);  // nothing can stay: nothing to ask
    }
    if (stays) {
      // The image out was carved as (at the start of the memory) is untouched.
      EXPECT_GT(out.GetData(), block_);
      const u8* slot = block_;
      EXPECT_TRUE(std::all_of(slot, slot + 64 * 48 * 6, [](u8 b) { return b == 0x5A; }));
    } else {
      EXPECT_EQ(out.GetData(), block_);
    }
    const std::vector<u8> rows = RegionBytes(out);
    if (folded) {
      if (sixteen.empty()) sixteen = rows;
      EXPECT_EQ(rows, sixteen);
      continue;
    }
    // Each 8-bit sample is the 16-bit one's high byte, in RGB or BGR order.
    ASSERT_EQ(sixteen.size(), rows.size() * 2);
    for (size_t p = 0; p < rows.size() / 3; ++p) {
      for (int ch = 0; ch < 3; ++ch) {
        const size_t from = 6 * p + 2 * (c.outputOperation == kOutputBgr8 ? 2 - ch : ch);
        ASSERT_EQ(rows[3 * p + ch], sixteen[from + 1]) << "pixel " << p << " channel " << ch;
      }
    }
  }
}

// The input is read by the first operation alone: the hook runs once, after
// it and before the second, and a run whose input is spoilt there gives the
// same result as one that keeps it, for pool sizes 1, 3 and 16.
TEST_F(RawProcessorPrepare, TheInputIsReadByTheFirstOperationAlone) {
  UseScatteredFrame();
  const std::vector<u16> kept = frame_;
  std::vector<u8> expected;
  for (u32 threads : {1u, 3u, 16u}) {
    for (bool spoil : {false, true}) {
      SCOPED_TRACE(testing::Message() << "pool " << threads << (spoil ? ", input spoilt" : ""));
      frame_ = kept;
      CProcessingSettings s = FrameSettings(64, 48);
      s.processingRect = ImageRect{0, 0, 64, 48};
      s.outputOperation = kOutputRgb8;
      std::vector<std::string> ran;
      std::vector<size_t> calledAfter;
      CImageBuffer out;
      CRawProcessor processor(block_, kBlock);
      processor.SetOperationTimer([&ran](const char* name, i64) { ran.emplace_back(name); });
      if (spoil) {
        processor.SetAfterInputRead([&] {
          calledAfter.push_back(ran.size());
          std::fill(frame_.begin(), frame_.end(), u16{0xFFFF});
        });
      }
      ThreadPool pool("Test", threads);
      AbortFlag abort{0};
      testing::internal::CaptureStdout();
      ASSERT_TRUE(processor.Run(in_, out, nullptr, nullptr, nullptr, s, pool, &abort, nullptr));
      testing::internal::GetCapturedStdout();
      if (spoil) {
        EXPECT_EQ(calledAfter, std::vector<size_t>{1});
      }
      const std::vector<u8> rows = RegionBytes(out);
      if (expected.empty()) expected = rows;
      EXPECT_EQ(rows, expected);
    }
  }
}

}  // namespace
}  // namespace Vm::IC

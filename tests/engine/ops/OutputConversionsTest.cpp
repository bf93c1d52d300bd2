// The four output conversions (Convert, ConvertToBgr, ConvertToRgb,
// ConvertToRgb16), and the table of the operations at the end of the chain.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/ops/Convert.h"
#include "engine/ops/ConvertToBgr.h"
#include "engine/ops/ConvertToRgb.h"
#include "engine/ops/ConvertToRgb16.h"
#include "engine/ops/FindHighFreq.h"
#include "engine/ops/FocusMask.h"
#include "engine/ops/Tetrahedral.h"
#include "engine/ops/Threshold.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::BandRunner;
using lumetra::test::GuardedImage;

// Pairs an operation with an independent statement of its output. The tests run what make returns
// on an image and compare the written bytes with those that bytes builds from the same samples.
struct Conversion {
  // Also matched against the literal cases in BytesOfOnePixel, so it must stay equal to the name
  // there.
  std::string name;
  // Builds a new operation on each call, so no run inherits state from an earlier one.
  std::function<std::unique_ptr<CImageOperationBase>()> make;
  // Lays out the destination image, so its pixel size has to equal the number of values that bytes
  // returns: 4 for Argb8, 3 for Rgb8, 6 for Rgb16.
  PixelFormat format;
  // The bytes of one pixel in memory order, from its R, G and B samples.
  std::function<std::vector<u8>(u16, u16, u16)> bytes;
};

// Truncates and does not round: 511 gives 1, and 65535 gives 255.
u8 Hi(u16 v) { return static_cast<u8>(v / 256); }
u8 Lo(u16 v) { return static_cast<u8>(v & 0xFF); }

// The order matters, because BytesOfOnePixel pairs these entries with its cases by index.
std::vector<Conversion> Conversions() {
  return {
      {"Convert", [] { return std::make_unique<CImgOpConvert>(); }, Argb8,
       [](u16 r, u16 g, u16 b) {
         // The source has no alpha sample, so the leading alpha byte is the constant 0xFF.
         return std::vector<u8>{0xFF, Hi(r), Hi(g), Hi(b)};
       }},
      {"ConvertToBgr", [] { return std::make_unique<CImgOpConvertToBgr>(); }, Rgb8,
       [](u16 r, u16 g, u16 b) {
         return std::vector<u8>{Hi(b), Hi(g), Hi(r)};
       }},
      {"ConvertToRgb", [] { return std::make_unique<CImgOpConvertToRgb>(); }, Rgb8,
       [](u16 r, u16 g, u16 b) {
         return std::vector<u8>{Hi(r), Hi(g), Hi(b)};
       }},
      // Little-endian u16 samples.
      {"ConvertToRgb16", [] { return std::make_unique<CImgOpConvertToRgb16>(); }, Rgb16,
       [](u16 r, u16 g, u16 b) { return std::vector<u8>{Lo(r), Hi(r), Lo(g), Hi(g), Lo(b), Hi(b)}; }},
  };
}

TEST(OutputConversions, BytesOfOnePixel) {
  // The expected bytes are written out by hand, which also checks the Hi and Lo helpers' layouts
  // that the whole-frame test relies on.
  struct Case {
    const char* name;
    std::vector<u8> bytes;
  };
  // (300, 600, 65535): high bytes 1, 2, 255.
  const std::vector<Case> cases = {
      {"Convert", {0xFF, 1, 2, 255}},
      {"ConvertToBgr", {255, 2, 1}},
      {"ConvertToRgb", {1, 2, 255}},
      {"ConvertToRgb16", {0x2C, 0x01, 0x58, 0x02, 0xFF, 0xFF}},
  };
  const std::vector<Conversion> conversions = Conversions();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Conversion& conv = conversions[i];
    // Stops the test if the two lists fall out of step, since later comparisons would use the
    // wrong layout.
    ASSERT_EQ(conv.name, cases[i].name);
    GuardedImage src(1, 1, Rgb16), dst(1, 1, conv.format, 1);
    // 300 is 0x012C and 600 is 0x0258, so every channel has a different high byte and a swapped
    // channel or byte order shows up.
    src.U16(0, 0, 0) = 300, src.U16(0, 0, 1) = 600, src.U16(0, 0, 2) = 65535;
    CProcessingSettings s;
    BandRunner(1, 0).Run(*conv.make(), src.view(), dst.view(), s, nullptr, nullptr);
    EXPECT_EQ(dst.RegionBytes(), cases[i].bytes) << conv.name;
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, 1, 1)) << conv.name;
  }
}

// A frame of several tiles with a region inside its buffers, on 1, 3 and 16
// bands: every pixel in its layout at its place, nothing outside the region.
TEST(OutputConversions, WholeFrameAtItsPlaceWhateverTheBandSplit) {
  // Neither side is a multiple of the 64-pixel tile: the columns are 64, 64 and 22 wide and the
  // rows 64 and 6 high, so partial tiles are covered on both edges.
  constexpr u32 w = 150, h = 70;
  GuardedImage src(w, h, Rgb16, 3);
  src.FillRandom(12);
  ThreadPool pool("OpsTest", 4);
  CProcessingSettings s;
  for (const Conversion& conv : Conversions()) {
    // Built once per conversion, row by row with no padding, since the result must be the same for
    // every band count.
    std::vector<u8> expected;
    for (u32 y = 0; y < h; ++y) {
      for (u32 x = 0; x < w; ++x) {
        const int xi = static_cast<int>(x), yi = static_cast<int>(y);
        const std::vector<u8> px = conv.bytes(src.U16(xi, yi, 0), src.U16(xi, yi, 1), src.U16(xi, yi, 2));
        expected.insert(expected.end(), px.begin(), px.end());
      }
    }
    for (u32 bands : {1u, 3u, 16u}) {
      // A new destination for each band count keeps correct bytes from an earlier run from hiding
      // a pixel that was not written.
      GuardedImage dst(w, h, conv.format, 2);
      BandRunner(bands, 0).Run(*conv.make(), src.view(), dst.view(), s, nullptr, &pool);
      EXPECT_EQ(dst.RegionBytes(), expected) << conv.name << ", " << bands << " bands";
      EXPECT_TRUE(dst.UntouchedOutside(0, 0, w, h)) << conv.name << ", " << bands << " bands";
    }
  }
}

// Names, tiles, borders and formats are what the chain builder lays the
// intermediate buffers out by.
TEST(EndOfChainOperations, NamesTilesBordersAndFormats) {
  struct Row {
    std::unique_ptr<CImageOperationBase> op;
    const char* name;
    u32 tileWidth, tileHeight, borderX, borderY;
    PixelFormat format;
    bool passThrough;
  };
  // A plain array, because the move-only unique_ptr members could not be copied out of a vector's
  // initializer list.
  Row rows[] = {
      {std::make_unique<CImgOpTetrahedral>(), "Tetrahedral", 64, 64, 0, 0, Rgb16, false},
      {std::make_unique<CImgOpThreshold>(), "Threshold", 64, 64, 0, 0, Rgb16, true},
      {std::make_unique<CImgOpConvert>(), "Convert", 64, 64, 0, 0, Argb8, false},
      {std::make_unique<CImgOpConvertToBgr>(), "ConvertToBgr", 64, 64, 0, 0, Rgb8, false},
      {std::make_unique<CImgOpConvertToRgb>(), "ConvertToRgb", 64, 64, 0, 0, Rgb8, false},
      {std::make_unique<CImgOpConvertToRgb16>(), "ConvertToRgb16", 64, 64, 0, 0, Rgb16, false},
      {std::make_unique<CImgOpFindHighFreq>(), "FindHighFreq", 1024, 1024, 42, 3, Grey16, false},
      {std::make_unique<CImgOpFocusMask>(), "FocusMask", 0, 0, 0, 0, Grey8, false},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(r.op->GetName(), r.name);
    const ImageRect tile = r.op->GetTileSize();
    EXPECT_EQ(tile.width, r.tileWidth) << r.name;
    EXPECT_EQ(tile.height, r.tileHeight) << r.name;
    // No row expects 99, so a GetBorder that leaves an argument unset fails even where the
    // expected border is 0.
    u32 bx = 99, by = 99;
    r.op->GetBorder(bx, by);
    EXPECT_EQ(bx, r.borderX) << r.name;
    EXPECT_EQ(by, r.borderY) << r.name;
    EXPECT_EQ(r.op->GetOutputFormat(), r.format) << r.name;
    EXPECT_EQ(r.op->IsPassThrough(), r.passThrough) << r.name;
  }
}

}  // namespace
}  // namespace Vm::IC

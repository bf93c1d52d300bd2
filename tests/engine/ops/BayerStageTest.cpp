// What the chain builder reads of the Bayer-stage operations, and the same
// bytes from them whatever the number of bands (and so the tile boundaries)
// the raw processor cuts them into.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/ops/BayerBlackSubtract.h"
#include "engine/ops/BayerQuickDemosaic.h"
#include "engine/ops/ClipWarning.h"
#include "engine/ops/Copy.h"
#include "engine/ops/CopyGtoRB.h"
#include "support/PooledBandRunner.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::PooledBandRunner;
using lumetra::test::BandRunOptions;
using lumetra::test::GuardedImage;

// With the 64 x 64 tiles checked below, 100 leaves a partial tile of 36 on each axis. It also
// divides evenly by neither 3 nor 16, so the bands cannot all be the same size.
constexpr u32 kSize = 100;  // destination region: not a multiple of the tile size or of 8 x 3

// One operation with the source, region and settings it runs on. The scenario table fills it by
// position, so the order of the fields matters.
struct Scenario {
  std::string name;
  // A factory rather than an operation: the initializer list of a vector copies its elements and a
  // unique_ptr cannot be copied. It also gives each run a new operation, so no state carries over
  // from one band count to the next.
  std::function<std::unique_ptr<CImageOperationBase>()> make;
  PixelFormat srcFormat, dstFormat;
  u32 srcWidth, srcHeight, srcBorder;
  // May be negative. The copy scenarios place rows -7..92 and columns -6..93 over a source of 87
  // rows and 91 columns, so the region passes the edges by 7 rows above, 6 below, 6 columns left
  // and 3 right.
  i32 srcTop, srcLeft;  // source region origin in the source view
  bool first;           // the chain's first operation reads a region of the input frame
  bool mask;
  i32 black, limit;
};

TEST(BayerStageOperations, NamesBordersFormatsAndTiles) {
  struct Row {
    std::unique_ptr<CImageOperationBase> op;
    const char* name;
    u32 border;
    PixelFormat output;
    bool passThrough;
  };
  Row rows[] = {
      {std::make_unique<CImgOpCopy<Bayer16>>(), "CopyBayer", 0, Bayer16, false},
      {std::make_unique<CImgOpCopy<Grey16>>(), "CopyGrey", 0, Grey16, false},
      {std::make_unique<CImgOpBayerBlackSubtract>(), "BayerBlackSubtract", 0, Bayer16, false},
      {std::make_unique<CImgOpClipWarning>(), "ClipWarning", 0, Bayer16, true},
      {std::make_unique<CImgOpBayerQuickDemosaic>(), "BayerQuickDemosaick", 6, Rgb16, false},
      {std::make_unique<CImgOpCopyGtoRB>(), "CopyGtoRB", 0, Rgb16, false},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(r.op->GetName(), r.name);
    // No row expects 99, so a GetBorder that leaves either value unset fails the checks.
    u32 h = 99, v = 99;
    r.op->GetBorder(h, v);
    EXPECT_EQ(h, r.border) << r.name;
    EXPECT_EQ(v, r.border) << r.name;
    EXPECT_EQ(r.op->GetOutputFormat(), r.output) << r.name;
    EXPECT_EQ(r.op->IsPassThrough(), r.passThrough) << r.name;
    EXPECT_EQ(r.op->GetTileSize(), (ImageRect{0, 0, 64, 64})) << r.name;
  }
}

struct Output {
  std::vector<u8> image, mask;
};

// Runs one scenario from scratch. Apart from the band count its inputs are the same on each call,
// including the fixed random seed, so two outputs can be compared byte for byte.
Output RunScenario(const Scenario& s, u32 bands) {
  GuardedImage src(s.srcWidth, s.srcHeight, s.srcFormat, s.srcBorder);
  src.FillRandom(7);
  // The casts wrap a negative origin modulo 2^32: -7 becomes 4294967289, which reads as -7 again
  // when converted back to i32.
  src.view().SetRoi(ImageRect{static_cast<u32>(s.srcTop), static_cast<u32>(s.srcLeft), kSize, kSize});
  GuardedImage dst(kSize, kSize, s.dstFormat, 2);
  GuardedImage mask(kSize, kSize, Grey8, 2);
  CProcessingSettings settings;
  settings.blackLevel = s.black;
  settings.clipWarningLimit = s.limit;
  settings.whiteBalance[0] = 1.83f;
  settings.whiteBalance[2] = 1.37f;
  BandRunOptions options;
  options.firstOperation = s.first;
  options.operationRect = ImageRect{40, 20, kSize, kSize};
  // The mask image exists in every scenario but is handed over only on request; otherwise its
  // memory stays as constructed.
  options.mask = s.mask ? &mask.view() : nullptr;
  std::unique_ptr<CImageOperationBase> op = s.make();
  PooledBandRunner runner(bands, 1 << 20);
  runner.Run(*op, src.view(), dst.view(), settings, options);
  return Output{dst.Memory(), mask.Memory()};
}

TEST(BayerStageBands, OneThreeAndSixteenBandsGiveTheSameBytes) {
  const std::vector<Scenario> scenarios = {
      {"CopyBayer beyond every edge", [] { return std::make_unique<CImgOpCopy<Bayer16>>(); }, Bayer16, Bayer16, 91, 87,
       0, -7, -6, true, false, 0, -1},
      {"CopyGrey beyond every edge", [] { return std::make_unique<CImgOpCopy<Grey16>>(); }, Grey16, Grey16, 91, 87, 0,
       -7, -6, true, false, 0, -1},
      {"BayerBlackSubtract", [] { return std::make_unique<CImgOpBayerBlackSubtract>(); }, Bayer16, Bayer16, kSize,
       kSize, 0, 0, 0, false, false, 20000, -1},
      {"ClipWarning", [] { return std::make_unique<CImgOpClipWarning>(); }, Bayer16, Bayer16, kSize, kSize, 0, 0, 0,
       false, true, 3000, 1},
      {"BayerQuickDemosaick", [] { return std::make_unique<CImgOpBayerQuickDemosaic>(); }, Bayer16, Rgb16, kSize, kSize,
       CImgOpBayerQuickDemosaic::kBorder, CImgOpBayerQuickDemosaic::kBorder, CImgOpBayerQuickDemosaic::kBorder, false,
       false, 0, -1},
      {"CopyGtoRB", [] { return std::make_unique<CImgOpCopyGtoRB>(); }, Bayer16, Rgb16, kSize, kSize, 0, 0, 0, false,
       false, 0, -1},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The single-band result is the reference for the other counts.
    const Output one = RunScenario(s, 1);
    // The operation wrote something: the image, or for the clip warning only
    // the mask.
    const GuardedImage blank(kSize, kSize, s.dstFormat, 2), blankMask(kSize, kSize, Grey8, 2);
    // Without these checks an operation that writes nothing would pass, as its outputs would agree
    // for every band count.
    if (s.mask) {
      EXPECT_EQ(one.image, blank.Memory());
      EXPECT_NE(one.mask, blankMask.Memory());
    } else {
      EXPECT_NE(one.image, blank.Memory());
    }
    for (u32 bands : {3u, 16u}) {
      const Output split = RunScenario(s, bands);
      EXPECT_EQ(split.image, one.image) << bands << " bands";
      EXPECT_EQ(split.mask, one.mask) << bands << " bands";
    }
  }
}

}  // namespace
}  // namespace Vm::IC

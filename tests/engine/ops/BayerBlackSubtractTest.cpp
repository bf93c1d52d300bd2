#include <gtest/gtest.h>

#include <vector>

#include "engine/ops/BayerBlackSubtract.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedImage;

TEST(BayerBlackSubtract, SubtractsTheLevelAndClampsToSixteenBits) {
  struct Case {
    i32 black;
    std::vector<u16> in, out;
  };
  const std::vector<Case> cases = {
      {64, {0, 50, 64, 65, 1000, 65535}, {0, 0, 0, 1, 936, 65471}},
      {1, {0, 1, 2, 65535, 7, 8}, {0, 0, 1, 65534, 6, 7}},
      {70000, {0, 1, 65535, 65535, 30000, 9}, {0, 0, 0, 0, 0, 0}},
      // A negative level (never chosen by the chain) raises samples up to 65535.
      {-10, {0, 65525, 65526, 65535, 3, 100}, {10, 65535, 65535, 65535, 13, 110}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.black);
    // Three samples a row, two rows; the tile sits inside a larger region.
    GuardedImage src(5, 4, Bayer16, 1);
    GuardedImage dst(5, 4, Bayer16, 1);
    for (int i = 0; i < 6; ++i) src.U16(1 + i % 3, 1 + i / 3) = c.in[i];
    src.view().OffsetRoi(1, 1);
    src.view().SetRoiSize(3, 2);
    dst.view().OffsetRoi(1, 1);
    dst.view().SetRoiSize(3, 2);
    CProcessingSettings settings;
    settings.blackLevel = c.black;
    BandContext ctx;
    ctx.settings = &settings;
    CImgOpBayerBlackSubtract op;
    op.ProcessTile(src.view(), dst.view(), ctx);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(dst.U16(i % 3, i / 3), c.out[i]) << "sample " << i;
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, 3, 2));
  }
}

}  // namespace
}  // namespace Vm::IC

/*
 * Copies a 3 x 2 single-channel tile and checks that each sample arrives unchanged in all three
 * output channels, with nothing written outside the tile.
 */
#include <gtest/gtest.h>

#include "engine/ops/CopyGtoRB.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedImage;

TEST(CopyGtoRB, GreyBecomesThreeEqualChannelsWithoutWhiteBalance) {
  GuardedImage src(3, 2, Bayer16, 1);
  const u16 values[6] = {0, 1, 1000, 32768, 65534, 65535};
  for (int i = 0; i < 6; ++i) src.U16(i % 3, i / 3) = values[i];
  GuardedImage dst(3, 2, Rgb16, 2);
  CProcessingSettings settings;
  // Gains other than 1 on the outer channels would make 1000 come out as 2000 and 500 if they were
  // applied.
  settings.whiteBalance[0] = 2.0f;
  settings.whiteBalance[2] = 0.5f;
  BandContext ctx;
  ctx.settings = &settings;
  CImgOpCopyGtoRB op;
  op.ProcessTile(src.view(), dst.view(), ctx);
  for (int i = 0; i < 6; ++i)
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(dst.U16(i % 3, i / 3, ch), values[i]) << i << "/" << ch;
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 3, 2));
}

}  // namespace
}  // namespace Vm::IC

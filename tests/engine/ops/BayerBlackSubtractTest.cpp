/*
 * Checks black level subtraction at two depths: the whole operation on a tile inside a larger
 * image, and the row kernel on its own. The tile test compares against hand-written results,
 * including levels outside the 16-bit range. The row test computes its expected values with wide
 * scalar arithmetic and looks for writes past the row's end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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
  // The level 70000 must not be cut to 16 bits: it would become 4464, and 65535 would give 61071
  // instead of 0.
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
    // Coordinates count from the view's current origin. The source is filled before its region
    // moves, hence the added 1; the result is read after the move, without it.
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

// The row kernel over whole vectors and their tails, at the ends of the
// level range, in place and out of place.
TEST(BayerBlackSubtract, RowKernelMatchesTheClampAtEveryWidth) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(0, 65535);
  for (const u32 black : {0u, 1u, 64u, 4095u, 65534u, 65535u}) {
    for (u32 width = 0; width <= 133; ++width) {
      std::vector<u16> in(width + 1), out(width + 1, 0xABCD);
      for (u16& v : in) v = static_cast<u16>(sample(random));
      // Plants a sample equal to the level, so the exact-zero difference occurs at every width;
      // width 133 puts it at index 66.
      in[width / 2 % (width + 1)] = static_cast<u16>(black);
      bayer_black_subtract_rows::SubtractRow(in.data(), width, static_cast<u16>(black), out.data());
      std::vector<u16> inPlace = in;
      bayer_black_subtract_rows::SubtractRow(inPlace.data(), width, static_cast<u16>(black), inPlace.data());
      for (u32 x = 0; x < width; ++x) {
        // Widening comes first because unsigned 3 - 64 would wrap to a huge value; in i64 it is
        // -61, which clamps to 0.
        const u16 want = static_cast<u16>(std::max<i64>(i64{in[x]} - black, 0));
        ASSERT_EQ(out[x], want) << "black " << black << " width " << width << " x " << x;
        ASSERT_EQ(inPlace[x], want) << "black " << black << " width " << width << " x " << x;
      }
      EXPECT_EQ(out[width], 0xABCD) << "written past the row, width " << width;
      // The in-place row's guard is its extra random sample, so it is compared with the unmodified
      // input.
      EXPECT_EQ(inPlace[width], in[width]) << "written past the row, width " << width;
    }
  }
}

}  // namespace
}  // namespace Vm::IC

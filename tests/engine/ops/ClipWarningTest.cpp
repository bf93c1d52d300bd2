#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/ops/ClipWarning.h"
#include "foundation/Platform.h"
#include "support/GuardedImage.h"
#include "support/ProcessMemory.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedImage;
using lumetra::test::ResidentBytes;

constexpr u32 kSide = 12;

// A dark 12 x 12 mosaic with the given bright samples, its clip-warning mask
// from one tile over the whole buffer, and a destination that must stay as it
// was.
struct ClipFixture {
  GuardedImage src{kSide, kSide, Bayer16};
  GuardedImage dst{kSide, kSide, Bayer16};
  GuardedImage mask{kSide, kSide, Grey8};
  CProcessingSettings settings;

  void Run(i32 limit, i32 black, const std::vector<std::pair<int, int>>& bright, u16 value = 65535) {
    src.FillU16(100);
    for (auto [x, y] : bright) src.U16(x, y) = value;
    settings.clipWarningLimit = limit;
    settings.blackLevel = black;
    BandContext ctx;
    ctx.settings = &settings;
    ctx.mask = mask.view();
    ctx.mask.SetRoi(ImageRect{0, 0, 1, 1});  // the operation takes dst's region
    CImgOpClipWarning op;
    op.ProcessTile(src.view(), dst.view(), ctx);
  }
  // Marked pixels as '#', row by row.
  std::vector<std::string> Marks() {
    std::vector<std::string> rows;
    for (u32 y = 0; y < kSide; ++y) {
      std::string row;
      for (u32 x = 0; x < kSide; ++x) {
        const u8 m = mask.U8(x, y);
        row += m == 8 ? '#' : m == 0 ? '.' : '?';
      }
      rows.push_back(row);
    }
    return rows;
  }
};

// Rows of a 12 x 12 mask: the window rows at rows first .. first + window size
// - 1 and columns first .., every other byte 0.
std::vector<std::string> Expected(u32 first, const std::vector<std::string>& window) {
  std::vector<std::string> rows(kSide, std::string(kSide, '.'));
  for (size_t i = 0; i < window.size(); ++i) rows[first + i].replace(first, window[i].size(), window[i]);
  return rows;
}

TEST(ClipWarning, MarksPixelsWhoseNeighbourhoodHoldsMoreClippedSamplesThanTheLimit) {
  // A 3 x 3 block of clipped samples at columns and rows 4 .. 6: the pixel at
  // (x, y) sees (overlap of x - 1 .. x + 1 with 4 .. 6) x (the same for y).
  const std::vector<std::pair<int, int>> block = {{4, 4}, {5, 4}, {6, 4}, {4, 5}, {5, 5},
                                                  {6, 5}, {4, 6}, {5, 6}, {6, 6}};
  struct Case {
    i32 limit;
    std::vector<std::string> window;  // rows and columns 3 .. 7
  };
  const std::vector<Case> cases = {
      {0, {"#####", "#####", "#####", "#####", "#####"}}, {3, {".....", ".###.", ".###.", ".###.", "....."}},
      {5, {".....", "..#..", ".###.", "..#..", "....."}}, {8, {".....", ".....", "..#..", ".....", "....."}},
      {9, {".....", ".....", ".....", ".....", "....."}}, {-1, {".....", ".....", ".....", ".....", "....."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ClipFixture f;
    f.Run(c.limit, 0, block);
    EXPECT_EQ(f.Marks(), Expected(3, c.window));
    EXPECT_TRUE(f.mask.UntouchedOutside(0, 0, kSide, kSide));
    EXPECT_TRUE(f.dst.Untouched());
  }
}

TEST(ClipWarning, ThresholdIsTheSaturationLessTheBlackLevel) {
  const std::vector<std::string> nine = {"###", "###", "###"};
  const std::vector<std::string> none = {"...", "...", "..."};
  struct Case {
    i32 black;
    u16 value;
    std::vector<std::string> window;  // rows and columns 4 .. 6
  };
  for (const Case& c : {Case{0, 65535, nine}, Case{0, 65534, none}, Case{1000, 64535, nine}, Case{1000, 64534, none},
                        Case{-5, 65535, none}}) {
    SCOPED_TRACE(c.value);
    ClipFixture f;
    f.Run(0, c.black, {{5, 5}}, c.value);
    EXPECT_EQ(f.Marks(), Expected(4, c.window));
  }
  // A level above saturation counts every sample: all nine of every pixel
  // off the buffer's edge.
  ClipFixture all;
  all.Run(8, 70000, {});
  EXPECT_EQ(all.Marks(), Expected(1, std::vector<std::string>(10, "##########")));
}

TEST(ClipWarning, NeighboursOutsideTheSourceBufferCountAsNotClipped) {
  // Clipped samples in three corners and on an edge: every pixel whose
  // neighbourhood holds one is marked at limit 0, the buffer's edge pixels
  // too, each counting only the samples inside the buffer.
  ClipFixture f;
  f.Run(0, 0, {{0, 0}, {11, 11}, {11, 0}, {0, 6}});
  std::vector<std::string> want = {
      "##........##", "##........##", "............", "............", "............", "##..........",
      "##..........", "##..........", "............", "............", "..........##", "..........##",
  };
  EXPECT_EQ(f.Marks(), want);
  // With every sample at the threshold (black level 65435 against samples
  // of 100), a corner pixel counts four samples, an edge pixel six and an
  // inner one nine.
  const std::vector<std::string> allMarked(kSide, std::string(kSide, '#'));
  std::vector<std::string> noCorners = allMarked;
  noCorners[0][0] = noCorners[0][11] = noCorners[11][0] = noCorners[11][11] = '.';
  struct Case {
    i32 limit;
    std::vector<std::string> marks;
  };
  for (const Case& c : {Case{3, allMarked}, Case{4, noCorners}, Case{5, noCorners},
                        Case{6, Expected(1, std::vector<std::string>(10, "##########"))},
                        Case{8, Expected(1, std::vector<std::string>(10, "##########"))},
                        Case{9, Expected(0, {})}}) {
    ClipFixture everything;
    everything.Run(c.limit, 65435, {});
    EXPECT_EQ(everything.Marks(), c.marks) << "limit " << c.limit;
  }
}

TEST(ClipWarning, WithoutALimitEveryByteOfTheRegionIsCleared) {
  // One set byte a row, at every place a row can hold it (the first, the
  // last, inside and outside an 8-byte word), among rows that are already
  // clear.
  for (u32 x = 0; x < kSide; ++x) {
    SCOPED_TRACE(x);
    ClipFixture f;
    for (u32 y = 0; y < kSide; ++y) {
      for (u32 c = 0; c < kSide; ++c) f.mask.U8(c, y) = y % 3 == 1 && c == x ? 8 : 0;
    }
    f.Run(-1, 0, {{5, 5}});
    EXPECT_EQ(f.Marks(), Expected(0, {}));
    EXPECT_TRUE(f.mask.UntouchedOutside(0, 0, kSide, kSide));
  }
}

TEST(ClipWarning, ClearingAMaskThatWasNeverWrittenCommitsNoMemory) {
  // A 64 MiB mask in a fresh block, as the engine carves it: clearing reads
  // it as zero and writes none of its pages.
  constexpr u32 kWidth = 8192, kHeight = 8192;
  ReservedMemory block(u64{kWidth} * kHeight, true);
  ASSERT_NE(block.data(), nullptr);
  CImageBuffer mask;
  mask.Attach(kWidth, kHeight, 0, Grey8, 0, block.data());
  GuardedImage src(kWidth, 64, Bayer16);
  src.FillU16(100);
  CProcessingSettings settings;
  settings.clipWarningLimit = -1;
  BandContext ctx;
  ctx.settings = &settings;
  ctx.mask = mask;
  CImgOpClipWarning op;
  const u64 before = ResidentBytes();
  for (u32 y = 0; y < kHeight; y += 64) {
    CImageBuffer dst = mask;
    dst.SetRoi(ImageRect{y, 0, kWidth, 64});
    CImageBuffer tile = src.view();
    op.ProcessTile(tile, dst, ctx);
  }
  const u64 after = ResidentBytes();
  ASSERT_GE(after, before);
  EXPECT_LT(after - before, u64{8} << 20) << (after - before) / 1024 << " KiB committed";
  for (u64 i = 0; i < u64{kWidth} * kHeight; i += 4099) ASSERT_EQ(block.data()[i], 0) << i;
}

TEST(ClipWarning, ARunWithoutAMaskWritesNothing) {
  GuardedImage src(kSide, kSide, Bayer16);
  GuardedImage dst(kSide, kSide, Bayer16);
  src.FillU16(65535);
  CProcessingSettings settings;
  settings.clipWarningLimit = 0;
  BandContext ctx;
  ctx.settings = &settings;
  CImgOpClipWarning op;
  op.ProcessTile(src.view(), dst.view(), ctx);
  EXPECT_TRUE(dst.Untouched());
}

}  // namespace
}  // namespace Vm::IC

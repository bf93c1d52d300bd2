/*
 * Copies tiles whose source region may lie partly or wholly outside the image and checks which
 * sample fills each padded position. Each case lists the expected source rows and columns, and the
 * numbered source image turns them into expected values. Mosaic padding keeps row and column
 * parity, while grey padding repeats the edge sample.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/ops/Copy.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedImage;

struct CopyCase {
  const char* name;
  PixelFormat format;
  u32 imageWidth, imageHeight;
  i32 top, left;                   // source region origin, possibly outside the image
  std::vector<int> rows, columns;  // the source row of each tile row, the column of each tile column
};

// Source sample (x, y) holds 100 y + x, so every value names its origin.
GuardedImage Numbered(PixelFormat format, u32 width, u32 height) {
  GuardedImage img(width, height, format);
  // Origins stay distinct only while the width is at most 100; (7, 5) gives 507.
  for (u32 y = 0; y < height; ++y)
    for (u32 x = 0; x < width; ++x) img.U16(x, y) = static_cast<u16>(100 * y + x);
  return img;
}

TEST(CopyOperation, PadsRepeatTheNearestMosaicCellOrPixel) {
  // With a mosaic 7 wide, column 7 is odd and reads 5, column 8 is even and reads 6. A single
  // column cannot keep parity, so it serves both.
  const std::vector<CopyCase> cases = {
      {"inside", Bayer16, 8, 6, 1, 2, {1, 2, 3}, {2, 3, 4, 5}},
      {"left pad", Bayer16, 8, 6, 0, -4, {0, 1}, {0, 1, 0, 1, 0, 1, 2, 3}},
      {"left pad grey", Grey16, 8, 6, 0, -4, {0, 1}, {0, 0, 0, 0, 0, 1, 2, 3}},
      // Parity by floor: column -3 is odd, -2 even, -1 odd.
      {"odd origins left and above", Bayer16, 8, 6, -1, -3, {1, 0, 1}, {1, 0, 1, 0, 1, 2}},
      {"right pad", Bayer16, 8, 6, 0, 4, {0}, {4, 5, 6, 7, 6, 7, 6, 7}},
      {"right pad, odd width", Bayer16, 7, 6, 0, 3, {0}, {3, 4, 5, 6, 5, 6, 5}},
      {"right pad grey", Grey16, 8, 6, 0, 4, {0}, {4, 5, 6, 7, 7, 7, 7, 7}},
      {"wholly above", Bayer16, 8, 6, -10, 0, {0, 1, 0, 1, 0}, {0, 1}},
      {"wholly above grey", Grey16, 8, 6, -10, 0, {0, 0, 0}, {0, 1}},
      {"below, odd height", Bayer16, 8, 5, 3, 0, {3, 4, 3, 4, 3}, {0}},
      {"below grey", Grey16, 8, 6, 4, 0, {4, 5, 5, 5}, {0}},
      {"all sides", Bayer16, 3, 3, -3, -2, {1, 0, 1, 0, 1, 2, 1, 2}, {0, 1, 0, 1, 2, 1, 2}},
      {"one sample across", Bayer16, 1, 1, -1, -2, {0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedImage src = Numbered(c.format, c.imageWidth, c.imageHeight);
    const u32 tw = static_cast<u32>(c.columns.size()), th = static_cast<u32>(c.rows.size());
    // A negative origin wraps, -4 becoming 4294967292, so the operation has to take it as signed.
    src.view().SetRoi(ImageRect{static_cast<u32>(c.top), static_cast<u32>(c.left), tw, th});
    GuardedImage dst(tw + 4, th + 4, c.format, 2);
    // The region starts at row 4, column 3, so a write that ignores the region's origin lands
    // outside it and is caught below.
    dst.view().SetRoi(ImageRect{4, 3, tw, th});
    const std::vector<u8> before = src.Memory();
    BandContext ctx;
    std::unique_ptr<CImageOperationBase> op;
    if (c.format == Bayer16) {
      op = std::make_unique<CImgOpCopy<Bayer16>>();
    } else {
      op = std::make_unique<CImgOpCopy<Grey16>>();
    }
    op->ProcessTile(src.view(), dst.view(), ctx);
    for (u32 i = 0; i < th; ++i)
      for (u32 j = 0; j < tw; ++j)
        ASSERT_EQ(dst.U16(j, i), 100 * c.rows[i] + c.columns[j]) << "tile row " << i << ", column " << j;
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, tw, th));
    // The source must stay unmodified, including the memory around its region.
    EXPECT_EQ(src.Memory(), before);
  }
}

}  // namespace
}  // namespace Vm::IC

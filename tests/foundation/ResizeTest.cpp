#include "foundation/Resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedImage;

// Grey16 image whose region holds rows (values given row by row).
GuardedImage GreyImage(u32 w, u32 h, const std::vector<u16>& values) {
  GuardedImage img(w, h, Grey16);
  for (u32 y = 0; y < h; ++y) {
    for (u32 x = 0; x < w; ++x) img.U16(x, y) = values[y * w + x];
  }
  return img;
}

std::vector<u16> GreyRegion(GuardedImage& img) {
  std::vector<u16> out;
  for (u32 y = 0; y < img.view().GetRoiHeight(); ++y) {
    for (u32 x = 0; x < img.view().GetRoiWidth(); ++x) out.push_back(img.U16(x, y));
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(RgbToGrey16, RoundsAtEachHalving) {
  struct Case {
    u16 r, g, b, grey;
  };
  const std::vector<Case> cases = {
      {65535, 65535, 65535, 65535}, {100, 200, 300, 200}, {0, 0, 0, 0},
      {1, 0, 0, 1},                 // ((1 + 1) >> 1) + (1 >> 1) + 1 = 2, >> 1
      {0, 1, 0, 1},  {0, 0, 1, 1},  {1, 0, 1, 1}, {3, 0, 0, 1}, {65535, 0, 0, 16384},
  };
  GuardedImage src(static_cast<u32>(cases.size()), 1, Rgb16);
  GuardedImage dst(static_cast<u32>(cases.size()), 1, Grey16, 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    src.U16(i, 0, 0) = cases[i].r;
    src.U16(i, 0, 1) = cases[i].g;
    src.U16(i, 0, 2) = cases[i].b;
  }
  RgbToGrey16(src.view(), dst.view());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(dst.U16(i, 0), cases[i].grey) << i;
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, static_cast<u32>(cases.size()), 1));
}

TEST(RgbToGrey16, WritesOnlyWhereBothRegionsReach) {
  GuardedImage src(5, 4, Rgb16);
  src.FillU16(1000);
  GuardedImage narrow(3, 6, Grey16, 2);  // fewer columns, more rows than the source
  RgbToGrey16(src.view(), narrow.view());
  EXPECT_TRUE(narrow.UntouchedOutside(0, 0, 3, 4));
  EXPECT_EQ(narrow.U16(2, 3), 1000);
}

// ---------------------------------------------------------------------------

TEST(Reduce2x, WeighsTheNeighbourhoodOneTwoOne) {
  // One output pixel from a 3 x 3 neighbourhood that lies in the extent:
  // column sums 1 + 2*4 + 7, 2 + 2*5 + 8, 3 + 2*6 + 9 give 16 + 40 + 24 = 80;
  // a corner of 24 makes 95, which truncates to 5 as well.
  GuardedImage src(1, 1, Grey16, 1);
  const u16 v[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) src.U16(x, y) = v[y + 1][x + 1];
  }
  GuardedImage dst(1, 1, Grey16, 1);
  Reduce2x_U16(src.view(), dst.view());
  EXPECT_EQ(dst.U16(0, 0), 5);
  src.U16(1, 1) = 24;
  Reduce2x_U16(src.view(), dst.view());
  EXPECT_EQ(dst.U16(0, 0), 5);
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 1, 1));
}

TEST(Reduce2x, RepeatsTheEdgeWhereTheExtentHasNoMargin) {
  // A 3 x 1 source without border: the missing row above and below and the
  // column left of it repeat the edge, and so does column 3 for the odd width.
  GuardedImage src = GreyImage(3, 1, {10, 20, 40});
  GuardedImage dst(2, 1, Grey16);
  Reduce2x_U16(src.view(), dst.view());
  // Column sums are 4 x the samples: (40 + 80 + 80) / 16 and (80 + 320 + 160) / 16.
  EXPECT_EQ(GreyRegion(dst), (std::vector<u16>{12, 35}));
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 2, 1));
}

TEST(Reduce2x, ReadsTheMarginWhereTheExtentHasIt) {
  // The same row with a border of 100: the margins come from the border.
  GuardedImage src(3, 1, Grey16, 1);
  src.FillU16(100);
  src.U16(0, 0) = 10;
  src.U16(1, 0) = 20;
  src.U16(2, 0) = 40;
  GuardedImage dst(2, 1, Grey16);
  Reduce2x_U16(src.view(), dst.view());
  // Column sums: left 400, centre 220, right 240 -> (400 + 440 + 240) / 16;
  // then 240, 280 and 400 -> (240 + 560 + 400) / 16.
  EXPECT_EQ(GreyRegion(dst), (std::vector<u16>{67, 75}));
}

TEST(Reduce2x, ConstantImagesStayConstantAtEverySize) {
  for (u32 w : {1u, 2u, 3u, 8u, 17u, 40u}) {
    for (u32 h : {1u, 2u, 5u}) {
      for (u32 border : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << w << " x " << h << " border " << border);
        const u32 ow = (w + 1) / 2, oh = (h + 1) / 2;
        GuardedImage grey(w, h, Grey16, border);
        grey.FillU16(54321);
        GuardedImage greyOut(ow, oh, Grey16);
        Reduce2x_U16(grey.view(), greyOut.view());
        GuardedImage rgb(w, h, Rgb16, border);
        rgb.FillU16(65535);
        GuardedImage rgbOut(ow, oh, Rgb16);
        Reduce2x_U16x3(rgb.view(), rgbOut.view());
        for (u32 y = 0; y < oh; ++y) {
          for (u32 x = 0; x < ow; ++x) {
            ASSERT_EQ(greyOut.U16(x, y), 54321);
            for (int c = 0; c < 3; ++c) ASSERT_EQ(rgbOut.U16(x, y, c), 65535);
          }
        }
        EXPECT_TRUE(greyOut.UntouchedOutside(0, 0, ow, oh));
        EXPECT_TRUE(rgbOut.UntouchedOutside(0, 0, ow, oh));
      }
    }
  }
}

TEST(Reduce2x, FiltersEachChannelAlone) {
  GuardedImage src(4, 2, Rgb16);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      src.U16(x, y, 0) = 16;
      src.U16(x, y, 1) = static_cast<u16>(x == 1 ? 1600 : 0);  // one bright column
      src.U16(x, y, 2) = 65535;
    }
  }
  GuardedImage dst(2, 1, Rgb16);
  Reduce2x_U16x3(src.view(), dst.view());
  // Column 1 is the right neighbour of output 0 and the left one of output 1:
  // weight 1 of 16 in both, times 4 in the column.
  for (int x = 0; x < 2; ++x) {
    EXPECT_EQ(dst.U16(x, 0, 0), 16);
    EXPECT_EQ(dst.U16(x, 0, 1), 400);
    EXPECT_EQ(dst.U16(x, 0, 2), 65535);
  }
}

TEST(Reduce2x, OutputPastTheDestinationExtentIsNotWritten) {
  GuardedImage src(9, 7, Rgb16);
  src.FillU16(7);
  GuardedImage dst(3, 2, Rgb16);  // 5 x 4 would be the output
  Reduce2x_U16x3(src.view(), dst.view());
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 3, 2));
  EXPECT_EQ(dst.U16(2, 1, 2), 7);
}

// ---------------------------------------------------------------------------

// Rgb16 image whose three channels all hold the given grey rows.
GuardedImage RgbImage(u32 w, u32 h, const std::vector<u16>& values) {
  GuardedImage img(w, h, Rgb16);
  for (u32 y = 0; y < h; ++y) {
    for (u32 x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) img.U16(x, y, c) = static_cast<u16>(values[y * w + x] + c);
    }
  }
  return img;
}

// Channel 0 of the region.
std::vector<u16> Channel0(GuardedImage& img, u32 w, u32 h) {
  std::vector<u16> out;
  for (u32 y = 0; y < h; ++y) {
    for (u32 x = 0; x < w; ++x) out.push_back(img.U16(x, y, 0));
  }
  return out;
}

TEST(ResizeArea, StepTwoRoundsHalfUpAfterEachPass) {
  GuardedImage src = RgbImage(4, 2, {1, 2, 10, 30,  //
                                     3, 4, 11, 31});
  GuardedImage dst(2, 1, Rgb16);
  ResizeArea_U16x3(src.view(), dst.view(), 2.0, 2.0, 0.0, 0.0);
  // Rows: (1 + 2) / 2 -> 2, (3 + 4) / 2 -> 4, (10 + 30) / 2 = 20, (11 + 31) / 2 = 21;
  // columns: (2 + 4) / 2 = 3, (20 + 21) / 2 -> 21.
  EXPECT_EQ(Channel0(dst, 2, 1), (std::vector<u16>{3, 21}));
  EXPECT_EQ(dst.U16(0, 0, 1), 4);   // channel 1: 2, 3 -> 3; 4, 5 -> 5; then 4
  EXPECT_EQ(dst.U16(1, 0, 2), 23);  // channel 2: 12, 32 -> 22; 13, 33 -> 23; 22.5 -> 23
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 2, 1));
  // The source now begins with its horizontally halved rows.
  EXPECT_EQ(src.U16(0, 0), 2);
  EXPECT_EQ(src.U16(1, 0), 20);
  EXPECT_EQ(src.U16(0, 1), 4);
  EXPECT_EQ(src.U16(1, 1), 21);
  EXPECT_EQ(src.U16(2, 1), 11);  // beyond the halved row: as it was
}

TEST(ResizeArea, FractionalStepsWeighPartialPixels) {
  struct Case {
    const char* what;
    f64 stepX, offsetX;
    std::vector<u16> expected;
  };
  // Source row 100, 201, 300, 401, 500, 601; vertical step 1 keeps the row.
  const std::vector<Case> cases = {
      // 1.5: weights 1024 + 512 and 512 + 1024, norm 43690; the first is
      // ((205312 >> 10) x 43690 + 32768) >> 16 = 133 (true 133.7).
      {"step 1.5", 1.5, 0.0, {133, 267, 434, 567}},
      // Half a pixel on: 512 + 512 of two neighbours, truncated by >> 10.
      {"offset 0.5", 1.0, 0.5, {150, 250, 350, 450}},
      // A whole-pixel offset shifts.
      {"offset 2", 1.0, 2.0, {300, 401, 500, 601}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedImage src = RgbImage(6, 1, {100, 201, 300, 401, 500, 601});
    GuardedImage dst(4, 1, Rgb16);
    ResizeArea_U16x3(src.view(), dst.view(), c.stepX, 1.0, c.offsetX, 0.0);
    EXPECT_EQ(Channel0(dst, 4, 1), c.expected);
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, 4, 1));
  }
}

TEST(ResizeArea, ConstantImagesStayConstantAtWholeSteps) {
  struct Case {
    f64 stepX, stepY, offsetX, offsetY;
  };
  const std::vector<Case> cases = {{2, 2, 0, 0}, {1, 2, 3, 0}, {2, 1, 0, 1}, {1, 1, 1, 0}, {2, 2, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stepX << " " << c.stepY << " " << c.offsetX << " " << c.offsetY);
    GuardedImage src(12, 9, Rgb16);
    src.FillU16(65535);
    GuardedImage dst(4, 3, Rgb16);
    ResizeArea_U16x3(src.view(), dst.view(), c.stepX, c.stepY, c.offsetX, c.offsetY);
    for (u8 v : dst.RegionBytes()) ASSERT_EQ(v, 0xFF);
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, 4, 3));
  }
}

TEST(ResizeArea, UnitStepsWithoutOffsetCopy) {
  GuardedImage src(5, 3, Rgb16);
  src.FillRandom(7);
  const std::vector<u8> before = src.RegionBytes();
  GuardedImage dst(5, 3, Rgb16, 2);
  ResizeArea_U16x3(src.view(), dst.view(), 1.0, 1.0, 0.0, 0.0);
  EXPECT_EQ(dst.RegionBytes(), before);
  EXPECT_EQ(src.RegionBytes(), before);
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 5, 3));
}

TEST(ResizeArea, BrightRowsDoNotWrapAround) {
  // At step 10/9 the single-precision row position of output row 8 is
  // 8.8888893, a hair above the true one: a third row with weight 0 joins, the
  // weights exceed the step by one unit and a white column no longer fits the
  // 32-bit product. It must stay white (the truncated norm takes off up to
  // about 50 codes elsewhere), not fall to 11.
  GuardedImage src(1, 14, Rgb16);
  src.FillU16(65535);
  GuardedImage dst(1, 12, Rgb16);
  ResizeArea_U16x3(src.view(), dst.view(), 1.0, 10.0 / 9.0, 0.0, 0.0);
  for (int y = 0; y < 12; ++y) EXPECT_GE(dst.U16(0, y), 65480) << y;
  EXPECT_EQ(dst.U16(0, 8), 65535);
}

TEST(ResizeArea, RowJustBelowAPowerOfTwoGetsItsOwnShare) {
  // Row position 0.99999994 (the last single-precision value below 1): row 0
  // covers almost nothing of output row 0. Adding 1 in single precision would
  // round to 2 and give row 0 a whole pixel's weight.
  const f64 justBelowOne = std::nextafter(1.0f, 0.0f);
  // Rows 1000, 3000, 3000, ...: output row 0 is 3000, not 1000 (step 1) or
  // 2667 (step 1.5, where rows 0 and 1 would both count whole).
  for (f64 stepY : {1.0, 1.5}) {
    SCOPED_TRACE(stepY);
    std::vector<u16> rows(6, 3000);
    rows[0] = 1000;
    GuardedImage src = RgbImage(1, 6, rows);
    GuardedImage dst(1, 2, Rgb16);
    ResizeArea_U16x3(src.view(), dst.view(), 1.0, stepY, 0.0, justBelowOne);
    EXPECT_EQ(dst.U16(0, 0), 3000);
  }
}

TEST(ResizeArea, FootprintsPastTheSourceTakeItsEdge) {
  // The last output of step 2 at offset 1 reaches one column and one row
  // past a 4 x 4 source; the border beyond would read as 0xA5A5.
  GuardedImage src = RgbImage(4, 4, {1, 1, 1, 9,  //
                                     1, 1, 1, 9,  //
                                     1, 1, 1, 9,  //
                                     5, 5, 5, 9});
  GuardedImage dst(2, 2, Rgb16);
  ResizeArea_U16x3(src.view(), dst.view(), 2.0, 2.0, 1.0, 1.0);
  EXPECT_EQ(Channel0(dst, 2, 2), (std::vector<u16>{1, 9, 5, 9}));
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 2, 2));
}

// The area resample as its fixed-point definition reads, pixel by pixel on a
// plain array of one channel: 16.16 positions and 10-bit weights across, the
// single-precision row position down; positions past the source take its
// edge, the first row's share is floor(y) + 1 - y and values stop at 65535.
std::vector<u16> AreaModel(const std::vector<u16>& src, i64 w, i64 h, i64 dw, i64 dh, f64 sx, f64 sy, f64 ox,
                           f64 oy, std::vector<u16>& mid) {
  const auto value = [](u64 sum, u32 norm) { return static_cast<u16>(std::min<u64>(((sum >> 10) * norm + 32768) >> 16, 65535)); };
  const u32 S = static_cast<u32>(sx * 65536), O = static_cast<u32>(ox * 65536);
  const i64 wsx = S >> 6, wsy = static_cast<u32>(sy * 65536) >> 6;
  const u32 nx = static_cast<u32>(65536.0f / static_cast<f32>(sx)), ny = static_cast<u32>(65536.0f / static_cast<f32>(sy));
  mid.assign(h * dw, 0);
  for (i64 y = 0; y < h; ++y) {
    const auto at = [&](i64 k) { return u64{src[y * w + std::min(k, w - 1)]}; };
    for (i64 j = 0; j < dw; ++j) {
      const u32 pos = static_cast<u32>(j) * S + O;
      const i64 first = pos >> 16, last = ((pos + S + 65535) >> 16) - 1;
      const i64 wf = (65536 - (pos & 0xFFFF)) >> 6;
      u64 sum = at(first) * wf;
      if (last > first) {
        for (i64 k = first + 1; k < last; ++k) sum += at(k) * 1024;
        sum += at(last) * std::max<i64>(wsx - wf - 1024 * (last - first - 1), 0);
      }
      mid[y * dw + j] = value(sum, nx);
    }
  }
  std::vector<u16> out(dh * dw);
  for (i64 i = 0; i < dh; ++i) {
    const f32 y = static_cast<f32>(i * sy + oy);
    const i64 first = static_cast<i64>(y), end = static_cast<i64>(std::ceil(static_cast<f64>(y) + sy));
    const i64 wf = static_cast<i64>((static_cast<f32>(first + 1) - y) * 1024.0f + 0.5f);
    for (i64 j = 0; j < dw; ++j) {
      const auto at = [&](i64 r) { return u64{mid[std::min(r, h - 1) * dw + j]}; };
      u64 sum = at(first) * wf;
      if (end - first > 1) {
        for (i64 r = first + 1; r < end - 1; ++r) sum += at(r) * 1024;
        sum += at(end - 1) * std::max<i64>(wsy - wf - 1024 * (end - first - 2), 0);
      }
      out[i * dw + j] = value(sum, ny);
    }
  }
  return out;
}

TEST(ResizeArea, MatchesItsDefinitionOnRandomImages) {
  struct Case {
    f64 stepX, stepY, offsetX, offsetY;
  };
  // Up to five source pixels a column and one more; 2 x 2048 and more
  // columns cross the blocks in which the columns are reduced.
  const std::vector<Case> cases = {
      {1.0, 1.0, 0.5, 0.25}, {1.5, 1.5, 0.0, 0.0}, {2.0, 2.0, 0.3, 1.7}, {10.0 / 9, 10.0 / 9, 0.569, 0.1},
      {3.7, 1.3, 2.2, 0.0},  {4.5, 2.5, 0.1, 0.9}, {1.0000001, 1.75, 0.0, 0.5},
  };
  u32 seed = 40;
  for (const Case& c : cases) {
    for (u32 dw : {7u, 2100u, 4200u}) {
      SCOPED_TRACE(testing::Message() << c.stepX << " " << c.stepY << " " << c.offsetX << " " << c.offsetY << " width " << dw);
      const u32 dh = 3;
      // One column short for the widest: its last footprint takes the edge.
      const u32 sw = static_cast<u32>(dw * c.stepX + c.offsetX) + (dw == 4200 ? 0 : 2);
      const u32 sh = static_cast<u32>(std::ceil(dh * c.stepY + c.offsetY)) + 1;
      GuardedImage src(sw, sh, Rgb16, 1);
      src.FillRandom(++seed);
      std::vector<u16> plane(sw * sh);
      for (u32 y = 0; y < sh; ++y) {
        for (u32 x = 0; x < sw; ++x) plane[y * sw + x] = src.U16(x, y, 1);
      }
      std::vector<u16> mid;
      const std::vector<u16> expected = AreaModel(plane, sw, sh, dw, dh, c.stepX, c.stepY, c.offsetX, c.offsetY, mid);
      GuardedImage dst(dw, dh, Rgb16, 1);
      ResizeArea_U16x3(src.view(), dst.view(), c.stepX, c.stepY, c.offsetX, c.offsetY);
      for (u32 i = 0; i < dh; ++i) {
        for (u32 j = 0; j < dw; ++j) ASSERT_EQ(dst.U16(j, i, 1), expected[i * dw + j]) << j << ", " << i;
      }
      for (u32 y = 0; y < sh; ++y) {
        for (u32 j = 0; j < std::min(dw, sw); ++j) ASSERT_EQ(src.U16(j, y, 1), mid[y * dw + j]) << j << ", " << y;
      }
      EXPECT_TRUE(dst.UntouchedOutside(0, 0, dw, dh));
    }
  }
}

TEST(ResizeArea, StepsOutOfRangeWriteNothing) {
  for (f64 step : {0.5, 0.0, -2.0, 70000.0, std::nan("")}) {
    GuardedImage src(4, 4, Rgb16);
    src.FillU16(9);
    GuardedImage dst(2, 2, Rgb16);
    ResizeArea_U16x3(src.view(), dst.view(), step, 2.0, 0.0, 0.0);
    EXPECT_TRUE(dst.Untouched()) << step;
  }
}

// ---------------------------------------------------------------------------

TEST(ResizeNearest, RoundsPositionsHalfUp) {
  struct Case {
    f64 step, offset;
    std::vector<u8> expected;
  };
  // Source columns hold their own index.
  const std::vector<Case> cases = {
      {1.0 / 0.75, 0.0, {0, 1, 3, 4, 5, 7}},  // 0, 1.33, 2.67, 4, 5.33, 6.67
      {2.0, 0.0, {0, 2, 4, 6, 8, 9}},         // the last position, 10, takes the last column
      {0.5, 0.0, {0, 1, 1, 2, 2, 3}},         // 0.5 rounds up
      {1.0, 0.5, {1, 2, 3, 4, 5, 6}},
      {0.0, 3.0, {3, 3, 3, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    GuardedImage src(10, 1, Grey8);
    for (int x = 0; x < 10; ++x) src.U8(x, 0) = static_cast<u8>(x);
    GuardedImage dst(6, 1, Grey8, 1);
    ResizeNearest_U8(src.view(), dst.view(), c.step, 1.0, c.offset, 0.0);
    EXPECT_EQ(dst.RegionBytes(), c.expected);
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, 6, 1));
  }
}

TEST(ResizeNearest, LastPositionOfAnUpRoundedStepStaysInTheSource) {
  // A 3 x 3 picture at scale 0.75: ceil(2.25) = 3 pixels, and position
  // 2 x 4/3 = 2.67 rounds to 3, one past the picture.
  GuardedImage src(3, 3, Rgb16, 1);
  src.FillU16(0xEEEE);  // the border must not be sampled
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      for (int c = 0; c < 3; ++c) src.U16(x, y, c) = static_cast<u16>(10 * y + x);
    }
  }
  GuardedImage dst(3, 3, Rgb16);
  ResizeNearest_U16x3(src.view(), dst.view(), 1.0 / 0.75, 1.0 / 0.75, 0.0, 0.0);
  const std::vector<u16> expected = {0, 1, 2, 10, 11, 12, 20, 21, 22};
  EXPECT_EQ(Channel0(dst, 3, 3), expected);
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 3, 3));
}

TEST(ResizeNearest, EveryPixelSizeCopiesWholePixels) {
  GuardedImage rgb8(4, 2, Rgb8), quad(4, 2, Argb8), rgb16(4, 2, Rgb16);
  rgb8.FillRandom(1);
  quad.FillRandom(2);
  rgb16.FillRandom(3);
  GuardedImage rgb8Out(2, 2, Rgb8), quadOut(2, 2, Argb8), rgb16Out(2, 2, Rgb16);
  // Columns 0 and 2 (positions 0 and 2), rows 0 and 1 (step 0.5: 0, 0.5 -> 1).
  ResizeNearest_U8x3(rgb8.view(), rgb8Out.view(), 2.0, 0.5, 0.0, 0.0);
  ResizeNearest_U8x4(quad.view(), quadOut.view(), 2.0, 0.5, 0.0, 0.0);
  ResizeNearest_U16x3(rgb16.view(), rgb16Out.view(), 2.0, 0.5, 0.0, 0.0);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      for (int b = 0; b < 3; ++b) EXPECT_EQ(rgb8Out.U8(x, y, b), rgb8.U8(2 * x, y, b));
      for (int b = 0; b < 4; ++b) EXPECT_EQ(quadOut.U8(x, y, b), quad.U8(2 * x, y, b));
      for (int c = 0; c < 3; ++c) EXPECT_EQ(rgb16Out.U16(x, y, c), rgb16.U16(2 * x, y, c));
    }
  }
  EXPECT_TRUE(rgb8Out.UntouchedOutside(0, 0, 2, 2));
  EXPECT_TRUE(quadOut.UntouchedOutside(0, 0, 2, 2));
  EXPECT_TRUE(rgb16Out.UntouchedOutside(0, 0, 2, 2));
}

TEST(ResizeNearest, UnitStepsCopyOrSampleTheSamePicture) {
  GuardedImage src(5, 4, Rgb16, 1);
  src.FillRandom(11);
  GuardedImage copied(5, 4, Rgb16, 1);
  ResizeNearest_U16x3(src.view(), copied.view(), 1.0, 1.0, 0.0, 0.0);
  EXPECT_EQ(copied.RegionBytes(), src.RegionBytes());
  EXPECT_TRUE(copied.UntouchedOutside(0, 0, 5, 4));

  GuardedImage mask(5, 4, Grey8, 1);
  mask.FillRandom(12);
  GuardedImage sampled(5, 4, Grey8, 1);
  ResizeNearest_U8(mask.view(), sampled.view(), 1.0, 1.0, 0.0, 0.0);
  EXPECT_EQ(sampled.RegionBytes(), mask.RegionBytes());
  EXPECT_TRUE(sampled.UntouchedOutside(0, 0, 5, 4));
}

// ---------------------------------------------------------------------------

TEST(ResizeBilinear, EqualWidthsCopyWhateverTheHeights) {
  GuardedImage src(4, 3, Grey16);
  src.FillRandom(5);
  GuardedImage dst(4, 5, Grey16);
  ResizeBilinear_U16(src.view(), dst.view());
  std::vector<u8> region = dst.RegionBytes();
  region.resize(src.RegionBytes().size());
  EXPECT_EQ(region, src.RegionBytes());
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 4, 3));
}

TEST(ResizeBilinear, WeighsTheFourNeighbours) {
  // Doubling: x = (j + 0.5) / 2 - 0.5 is -0.25 (held at 0), 0.25, 0.75, 1.25
  // (held at 1); the same down the rows.
  GuardedImage src = GreyImage(2, 2, {0, 400,  //
                                      800, 1200});
  GuardedImage dst(4, 4, Grey16);
  ResizeBilinear_U16(src.view(), dst.view());
  const std::vector<u16> expected = {0,   100, 300,  400,   //
                                     200, 300, 500,  600,   //
                                     600, 700, 900,  1000,  //
                                     800, 900, 1100, 1200};
  EXPECT_EQ(GreyRegion(dst), expected);
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 4, 4));

  // Halving: each output is the mean of a 2 x 2 block, per channel.
  GuardedImage rgb(4, 2, Rgb16);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c) rgb.U16(x, y, c) = static_cast<u16>(100 * (c + 1) * (x + 2 * y));
    }
  }
  GuardedImage half(2, 1, Rgb16);
  ResizeBilinear_U16x3(rgb.view(), half.view());
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(half.U16(0, 0, c), 150 * (c + 1));  // (0 + 1 + 2 + 3) / 4
    EXPECT_EQ(half.U16(1, 0, c), 350 * (c + 1));  // (2 + 3 + 4 + 5) / 4
  }
  EXPECT_TRUE(half.UntouchedOutside(0, 0, 2, 1));
}

// ---------------------------------------------------------------------------

TEST(Transpose, SwapsRowsAndColumns) {
  GuardedImage src(3, 2, Rgb16, 1);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      for (int c = 0; c < 3; ++c) src.U16(x, y, c) = static_cast<u16>(100 * y + 10 * x + c);
    }
  }
  GuardedImage dst(2, 3, Rgb16, 1);
  Transpose_U16x3(src.view(), dst.view());
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(dst.U16(y, x, c), 100 * y + 10 * x + c);
    }
  }
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 2, 3));
}

TEST(Upsample2x, InterpolatesInTwoByTwoBlocks) {
  // a b | margin
  // c d | margin
  GuardedImage src(2, 2, Rgb16, 1);
  src.FillU16(1000);
  const u16 a = 10, b = 21, c = 30, d = 45;
  src.U16(0, 0) = a;
  src.U16(1, 0) = b;
  src.U16(0, 1) = c;
  src.U16(1, 1) = d;
  GuardedImage dst(4, 4, Rgb16);
  Upsample2x_U16x3(src.view(), dst.view());
  EXPECT_EQ(dst.U16(0, 0), a);
  EXPECT_EQ(dst.U16(1, 0), (a + b + 1) >> 1);           // 16
  EXPECT_EQ(dst.U16(0, 1), (a + c + 1) >> 1);           // 20
  EXPECT_EQ(dst.U16(1, 1), (a + b + c + d + 2) >> 2);   // 27
  EXPECT_EQ(dst.U16(3, 0), (b + 1000 + 1) >> 1);        // the margin column
  EXPECT_EQ(dst.U16(3, 3), (d + 3 * 1000 + 2) >> 2);
  EXPECT_EQ(dst.U16(0, 0, 1), 1000);                    // the other channels
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 4, 4));

  // Without a margin in the extent the edge repeats.
  GuardedImage bare = RgbImage(2, 1, {100, 201});
  GuardedImage out(4, 2, Rgb16);
  Upsample2x_U16x3(bare.view(), out.view());
  EXPECT_EQ(Channel0(out, 4, 2), (std::vector<u16>{100, 151, 201, 201, 100, 151, 201, 201}));
  EXPECT_TRUE(out.UntouchedOutside(0, 0, 4, 2));
}

TEST(Upsample2x, ConstantStaysConstantAndOddRegionsAreFilledExactly) {
  GuardedImage src(3, 2, Rgb16, 1);
  src.FillU16(40000);
  GuardedImage dst(5, 3, Rgb16, 1);  // odd: the last column and row are halves
  Upsample2x_U16x3(src.view(), dst.view());
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(dst.U16(x, y, c), 40000);
    }
  }
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 5, 3));
}

// Larger random images than the cases above, through both of the
// upsampler's paths (column pairs inside the source, clamped pixels at its
// right edge) and across the transpose's 32-pixel tiles.
TEST(Upsample2x, MatchesItsFormulaOnRandomImages) {
  struct Case {
    u32 srcW, srcH, border, dstW, dstH;
  };
  for (const Case& c : {Case{37, 21, 1, 74, 42}, Case{37, 21, 0, 74, 42}, Case{40, 9, 1, 79, 17},
                        Case{8, 5, 0, 21, 13}, Case{1, 1, 0, 2, 2}}) {
    GuardedImage src(c.srcW, c.srcH, Rgb16, c.border);
    src.FillRandom(c.srcW * 31 + c.border);
    GuardedImage dst(c.dstW, c.dstH, Rgb16, 1);
    Upsample2x_U16x3(src.view(), dst.view());
    const int maxCol = static_cast<int>(c.border ? c.srcW : c.srcW - 1);
    const int maxRow = static_cast<int>(c.border ? c.srcH : c.srcH - 1);
    for (int yo = 0; yo < static_cast<int>(c.dstH); ++yo) {
      for (int xo = 0; xo < static_cast<int>(c.dstW); ++xo) {
        const int x = xo / 2, y = yo / 2;
        const int x0 = std::min(x, maxCol), x1 = std::min(x + 1, maxCol);
        const int y0 = std::min(y, maxRow), y1 = std::min(y + 1, maxRow);
        for (int ch = 0; ch < 3; ++ch) {
          const u32 a = src.U16(x0, y0, ch), b = src.U16(x1, y0, ch);
          const u32 cc = src.U16(x0, y1, ch), d = src.U16(x1, y1, ch);
          const u32 want = yo % 2 == 0 ? (xo % 2 == 0 ? a : (a + b + 1) >> 1)
                                       : (xo % 2 == 0 ? (a + cc + 1) >> 1 : (a + b + cc + d + 2) >> 2);
          ASSERT_EQ(dst.U16(xo, yo, ch), want) << c.srcW << "x" << c.srcH << " at " << xo << "," << yo;
        }
      }
    }
    EXPECT_TRUE(dst.UntouchedOutside(0, 0, c.dstW, c.dstH));
  }
}

TEST(Transpose, SwapsRowsAndColumnsAcrossTiles) {
  GuardedImage src(70, 45, Rgb16, 2);
  src.FillRandom(5);
  GuardedImage dst(45, 70, Rgb16, 1);
  Transpose_U16x3(src.view(), dst.view());
  for (int y = 0; y < 45; ++y) {
    for (int x = 0; x < 70; ++x) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(dst.U16(y, x, c), src.U16(x, y, c)) << x << "," << y;
    }
  }
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 45, 70));
}

// ---------------------------------------------------------------------------

TEST(EnlargeNearestInPlace, FillsTheRegionFromTheTopLeftPicture) {
  GuardedImage img(4, 4, Grey8, 1);
  img.U8(0, 0) = 1;
  img.U8(1, 0) = 2;
  img.U8(0, 1) = 3;
  img.U8(1, 1) = 4;
  EnlargeNearestInPlace(img.view(), 2.0f);
  const std::vector<u8> expected = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
  EXPECT_EQ(img.RegionBytes(), expected);
  EXPECT_TRUE(img.UntouchedOutside(0, 0, 4, 4));
}

TEST(EnlargeNearestInPlace, FactorOneOrBelowLeavesTheImage) {
  for (f32 factor : {1.0f, 0.5f, 0.0f, -3.0f}) {
    GuardedImage img(5, 3, Rgb16, 1);
    img.FillRandom(3);
    const std::vector<u8> before = img.Memory();
    EnlargeNearestInPlace(img.view(), factor);
    EXPECT_EQ(img.Memory(), before) << factor;
  }
}

TEST(EnlargeNearestInPlace, NeverSamplesPastThePicture) {
  // A 3 x 3 picture at 1.3 fills ceil(3.9) = 4 rows and columns. Row 3 would
  // sample (3 + 0.5) / 1.3 = 2.69 and column 3 likewise: inside the picture.
  // At 1.1 the region is ceil(3.3) = 4 and (3 + 0.5) / 1.1 = 3.18 would be
  // the stale row 3: it takes row 2, the picture's last.
  struct Case {
    f32 factor;
    std::vector<u16> expected;  // 4 x 4
  };
  const std::vector<Case> cases = {
      {1.3f, {0, 1, 1, 2, 10, 11, 11, 12, 10, 11, 11, 12, 20, 21, 21, 22}},
      {1.1f, {0, 1, 2, 2, 10, 11, 12, 12, 20, 21, 22, 22, 20, 21, 22, 22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    GuardedImage img(4, 4, Rgb16);
    img.FillU16(0xDEAD);  // what lies beyond the picture before the enlargement
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) {
        for (int ch = 0; ch < 3; ++ch) img.U16(x, y, ch) = static_cast<u16>(10 * y + x);
      }
    }
    EnlargeNearestInPlace(img.view(), c.factor);
    EXPECT_EQ(Channel0(img, 4, 4), c.expected);
  }
}

// ---------------------------------------------------------------------------

// A view that fills its heap block exactly: no border, no row padding.
struct TightImage {
  TightImage(const GuardedImage& from) {
    const CImageBuffer& v = from.view();
    CImageBuffer probe;
    probe.Attach(v.GetRoiWidth(), v.GetRoiHeight(), 0, v.GetFormat(), 0, nullptr);
    memory.resize(probe.GetMemorySize());
    view.Attach(v.GetRoiWidth(), v.GetRoiHeight(), 0, v.GetFormat(), 0, memory.data());
    const u32 rowBytes = v.GetRoiWidth() * v.GetBytesPerPixel();
    for (u32 y = 0; y < v.GetRoiHeight(); ++y) {
      std::memcpy(memory.data() + y * rowBytes, v.GetRoiData() + static_cast<size_t>(y) * v.GetStride(), rowBytes);
    }
  }
  std::vector<u8> memory;
  CImageBuffer view;
};

TEST(Resizers, ReadOnlyInsideViewsThatFillTheirMemory) {
  // Every function on views without any memory around them (the sanitizer
  // build reports a read past them) gives what it gives on views of the same
  // extent in guarded memory, whose row padding and guards hold canaries.
  struct Case {
    const char* what;
    u32 srcW, srcH, srcFormat, dstW, dstH, dstFormat;
    std::function<void(CImageBuffer&, CImageBuffer&)> run;
  };
  const std::vector<Case> cases = {
      {"grey", 9, 5, Rgb16, 9, 5, Grey16, [](CImageBuffer& s, CImageBuffer& d) { RgbToGrey16(s, d); }},
      {"reduce", 13, 7, Grey16, 7, 4, Grey16, [](CImageBuffer& s, CImageBuffer& d) { Reduce2x_U16(s, d); }},
      {"reduce rgb", 37, 7, Rgb16, 19, 4, Rgb16, [](CImageBuffer& s, CImageBuffer& d) { Reduce2x_U16x3(s, d); }},
      {"area 2 past", 23, 11, Rgb16, 11, 5, Rgb16,
       [](CImageBuffer& s, CImageBuffer& d) { ResizeArea_U16x3(s, d, 2.0, 2.0, 1.0, 1.0); }},
      {"area 1.37", 41, 13, Rgb16, 30, 9, Rgb16,
       [](CImageBuffer& s, CImageBuffer& d) { ResizeArea_U16x3(s, d, 1.37, 1.37, 0.6, 0.6); }},
      {"area 6", 40, 13, Rgb16, 7, 2, Rgb16,
       [](CImageBuffer& s, CImageBuffer& d) { ResizeArea_U16x3(s, d, 6.0, 6.0, 0.5, 0.5); }},
      {"nearest rgb16", 3, 3, Rgb16, 3, 3, Rgb16,
       [](CImageBuffer& s, CImageBuffer& d) { ResizeNearest_U16x3(s, d, 4.0 / 3, 4.0 / 3, 0.0, 0.0); }},
      {"nearest u8", 7, 3, Grey8, 6, 3, Grey8,
       [](CImageBuffer& s, CImageBuffer& d) { ResizeNearest_U8(s, d, 4.0 / 3, 4.0 / 3, 0.0, 0.0); }},
      {"nearest u8x3", 7, 3, Rgb8, 6, 3, Rgb8,
       [](CImageBuffer& s, CImageBuffer& d) { ResizeNearest_U8x3(s, d, 4.0 / 3, 4.0 / 3, 0.0, 0.0); }},
      {"nearest u8x4", 7, 3, Argb8, 6, 3, Argb8,
       [](CImageBuffer& s, CImageBuffer& d) { ResizeNearest_U8x4(s, d, 4.0 / 3, 4.0 / 3, 0.0, 0.0); }},
      {"bilinear up", 5, 3, Rgb16, 13, 8, Rgb16, [](CImageBuffer& s, CImageBuffer& d) { ResizeBilinear_U16x3(s, d); }},
      {"bilinear down", 16, 9, Grey16, 5, 3, Grey16, [](CImageBuffer& s, CImageBuffer& d) { ResizeBilinear_U16(s, d); }},
      {"transpose", 5, 3, Rgb16, 3, 5, Rgb16, [](CImageBuffer& s, CImageBuffer& d) { Transpose_U16x3(s, d); }},
      {"upsample", 5, 3, Rgb16, 10, 6, Rgb16, [](CImageBuffer& s, CImageBuffer& d) { Upsample2x_U16x3(s, d); }},
      {"enlarge", 1, 1, Grey8, 4, 4, Rgb16,
       [](CImageBuffer&, CImageBuffer& d) { EnlargeNearestInPlace(d, 1.1f); }},
  };
  u32 seed = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedImage src(c.srcW, c.srcH, c.srcFormat), dst(c.dstW, c.dstH, c.dstFormat);
    src.FillRandom(++seed);
    dst.FillRandom(++seed);
    TightImage tightSrc(src), tightDst(dst);
    c.run(src.view(), dst.view());
    c.run(tightSrc.view, tightDst.view);
    EXPECT_EQ(tightDst.memory, dst.RegionBytes());
    EXPECT_EQ(tightSrc.memory, src.RegionBytes());
  }
}

TEST(Resizers, EmptyOrNegativeRegionsWriteNothing) {
  for (u32 size : {0u, 0xFFFFFFFEu}) {  // 0, and -2 read as a signed size
    SCOPED_TRACE(size);
    GuardedImage src(6, 6, Rgb16, 1), grey(6, 6, Grey16, 1), bytes(6, 6, Grey8, 1);
    src.FillU16(500);
    grey.FillU16(500);
    bytes.FillRandom(1);
    GuardedImage dst(6, 6, Rgb16, 1), greyDst(6, 6, Grey16, 1), bytesDst(6, 6, Grey8, 1);
    dst.view().SetRoiSize(6, 0);
    greyDst.view().SetRoiSize(6, 0);
    bytesDst.view().SetRoiSize(6, 0);
    src.view().SetRoiSize(size, 6);
    grey.view().SetRoiSize(size, 6);
    RgbToGrey16(src.view(), greyDst.view());
    Reduce2x_U16x3(src.view(), dst.view());
    Reduce2x_U16(grey.view(), greyDst.view());
    ResizeArea_U16x3(src.view(), dst.view(), 2.0, 2.0, 0.0, 0.0);
    ResizeNearest_U16x3(src.view(), dst.view(), 2.0, 2.0, 0.0, 0.0);
    ResizeNearest_U8(bytes.view(), bytesDst.view(), 2.0, 2.0, 0.0, 0.0);
    ResizeBilinear_U16x3(src.view(), dst.view());
    Transpose_U16x3(src.view(), dst.view());
    Upsample2x_U16x3(src.view(), dst.view());
    EnlargeNearestInPlace(dst.view(), 2.0f);
    EXPECT_TRUE(dst.Untouched());
    EXPECT_TRUE(greyDst.Untouched());
    EXPECT_TRUE(bytesDst.Untouched());
  }
}

}  // namespace
}  // namespace Vm::IC

#include "foundation/ImageBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace Vm::IC {
namespace {

// Bytes and channels need separate tables: Bayer16 has 2 bytes but 4 channels, and GreyFloat 4
// bytes but 1 channel. A format outside the list gives 0 for both rather than an error, and the
// layout, relabelling and copying tests below build on that zero.
TEST(ImageBuffer, SizeTablesKnowOnlyTheListedFormats) {
  struct Case {
    u32 format;
    u32 bytes;
    u32 channels;
  };
  const std::vector<Case> cases = {
      {Bayer16, 2, 4}, {Rgb8, 3, 3},  {Rgb16, 6, 3},  {RgbFloat, 12, 3}, {Argb8, 4, 4},
      {Grey8, 1, 1},   {Grey16, 2, 1}, {GreyFloat, 4, 1}, {Quad8, 4, 4},
      {0, 0, 0},       {6, 0, 0},     {11, 0, 0},    {15, 0, 0},       {18, 0, 0},
      {20, 0, 0},      {0xFFFFFFFFu, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(CImageBuffer::BytesPerPixel(c.format), c.bytes);
    EXPECT_EQ(CImageBuffer::ChannelCount(c.format), c.channels);
  }
}

// An empty view reports IsReference as false and a null data pointer. Attaching turns both around,
// even for memory that the view does not own.
TEST(ImageBuffer, ConstructedViewIsEmpty) {
  const CImageBuffer b;
  EXPECT_FALSE(b.IsReference());
  EXPECT_EQ(b.GetWidth(), 0u);
  EXPECT_EQ(b.GetHeight(), 0u);
  EXPECT_EQ(b.GetRoi(), (ImageRect{0, 0, 0, 0}));
  EXPECT_EQ(b.GetFormat(), 0u);
  EXPECT_EQ(b.GetStride(), 0u);
  EXPECT_EQ(b.GetMemorySize(), 0u);
  EXPECT_EQ(b.GetData(), nullptr);
  EXPECT_EQ(b.GetName(), "N/A");
}

TEST(ImageBuffer, AttachLaysOutBorderedAlignedRows) {
  struct Case {
    u32 width, height, border, format, alignment;
    // The border is added on both sides, so 10 x 4 with border 2 becomes 14 x 8. A row is then 14
    // * 6 = 84 bytes, rounded up to 96, and 96 * 8 gives 768. For the RgbFloat case, 9 * 12 = 108
    // rounds up to 128, and three rows take 384.
    u32 fullWidth, fullHeight, stride, memorySize;
  };
  const std::vector<Case> cases = {
      {10, 4, 2, Rgb16, 32, 14, 8, 96, 768},   // 84 bytes a row, rounded up to 32
      {10, 4, 2, Rgb16, 0, 14, 8, 84, 672},    // no alignment: exact row bytes
      {10, 4, 2, Rgb16, 4, 14, 8, 84, 672},    // already a multiple
      {5, 3, 0, Grey8, 16, 5, 3, 16, 48},
      {7, 1, 1, RgbFloat, 64, 9, 3, 128, 384},
      {10, 4, 2, 7, 32, 14, 8, 0, 0},          // unknown format: no row bytes
      {0, 0, 0, Bayer16, 32, 0, 0, 0, 0},
  };
  std::vector<u8> memory(1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " border " << c.border << " format "
                                    << c.format << " alignment " << c.alignment);
    CImageBuffer b;
    b.Attach(c.width, c.height, c.border, c.format, c.alignment, memory.data());
    EXPECT_EQ(b.GetWidth(), c.fullWidth);
    EXPECT_EQ(b.GetHeight(), c.fullHeight);
    EXPECT_EQ(b.GetStride(), c.stride);
    EXPECT_EQ(b.GetMemorySize(), c.memorySize);
    // The region is the requested area without its border. ImageRect holds top before left, which
    // this case cannot show because both equal the border.
    EXPECT_EQ(b.GetRoi(), (ImageRect{c.border, c.border, c.width, c.height}));
    EXPECT_EQ(b.GetFormat(), c.format);
    EXPECT_EQ(b.GetRowAlignment(), c.alignment);
    EXPECT_EQ(b.GetData(), memory.data());
    EXPECT_TRUE(b.IsReference());
  }
}

// Both the stride and the memory size must stay at or below 2^31 - 1, so the products have to be
// formed in more than 32 bits before they are compared. In the last case 0x7FFFFFF0 is within the
// limit until rounding up to a multiple of 0x40 makes it 0x80000000.
TEST(ImageBuffer, AttachRefusesGeometryThatDoesNotFitThe32BitFields) {
  struct Case {
    u32 width, height, border, format, alignment;
  };
  const u32 kMax = std::numeric_limits<u32>::max();
  const std::vector<Case> cases = {
      {0x2AAAAAABu, 1, 0, Rgb16, 0},  // stride 6 x 0x2AAAAAAB wraps 32 bits to 2
      {0x15555556u, 0, 0, Rgb16, 0},  // stride just above 2^31 even with no rows
      {0x8000, 0x10000, 0, Grey8, 0},  // 2^31 bytes: exactly 2 GiB is too much
      {0x10000, 0x10000, 0, Grey16, 0},  // memory size wraps 32 bits to 0
      {kMax, 1, 1, Grey8, 0},          // width + 2 border overflows
      {kMax, 1, 1, 7, 0},              // even with no bytes per pixel
      {1, kMax, 1, 7, 0},
      {0x7FFFFFF0u, 1, 0, Grey8, 0x40},  // alignment pushes the stride past 2^31 - 1
  };
  // One byte is enough as the base address, even for the 2 GiB view at the end, because Attach
  // must compute the geometry without touching the pixels.
  u8 pixel = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " border " << c.border << " format "
                                    << c.format << " alignment " << c.alignment);
    CImageBuffer b;
    // A valid 2 x 2 view comes first, so that a refused Attach has something to preserve. Attach
    // must finish its checks before it changes the stored fields.
    b.Attach(2, 2, 0, Grey8, 0, &pixel);
    try {
      b.Attach(c.width, c.height, c.border, c.format, c.alignment, &pixel);
      ADD_FAILURE() << "Attach accepted the geometry";
    } catch (const char* text) {
      EXPECT_STREQ(text, CImageBuffer::kAttachTooLarge);
      EXPECT_EQ(std::strncmp(text, "CImageBuffer::Attach: ", 22), 0);
    }
    // The earlier view stays intact.
    EXPECT_EQ(b.GetWidth(), 2u);
    EXPECT_EQ(b.GetStride(), 2u);
    EXPECT_EQ(b.GetMemorySize(), 4u);
  }
  // The largest view that fits is still accepted.
  CImageBuffer big;
  big.Attach(0x7FFFFFFFu, 1, 0, Grey8, 0, &pixel);
  EXPECT_EQ(big.GetMemorySize(), 0x7FFFFFFFu);
}

// RequiredBytes is the memory Attach lays out, for geometries it takes, and
// kUnrepresentable for those it refuses.
TEST(ImageBuffer, RequiredBytesIsTheMemoryAttachLaysOut) {
  struct Case {
    u64 width, height;
    u32 format, alignment;
    u64 bytes;  // 0 for a geometry Attach refuses
  };
  const u64 kMax = std::numeric_limits<u32>::max();
  const std::vector<Case> cases = {
      {14, 8, Rgb16, 32, 768},    {14, 8, Rgb16, 0, 672},       {5, 3, Grey8, 16, 48},
      {9, 3, RgbFloat, 64, 384},  {14, 8, 7, 32, 0},            {0, 0, Bayer16, 32, 0},
      {1, 1, Grey8, 32, 32},      {0x7FFFFFFFu, 1, Grey8, 0, 0x7FFFFFFFu},
      {0x8000, 0x10000, Grey8, 0, 0},  // exactly 2 GiB
      {0x2AAAAAABu, 1, Rgb16, 0, 0},   // a stride past 2^31
      {kMax + 1, 1, 7, 0, 0},          // widths and heights are 32-bit, even without bytes
      {1, kMax + 1, 7, 0, 0},
      {0x7FFFFFF0u, 1, Grey8, 0x40, 0},  // the alignment pushes the stride past 2^31 - 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " format " << c.format << " alignment "
                                    << c.alignment);
    const u64 required = CImageBuffer::RequiredBytes(c.width, c.height, c.format, c.alignment);
    bool attached = false;
    CImageBuffer b;
    if (c.width <= kMax && c.height <= kMax) {
      try {
        b.Attach(static_cast<u32>(c.width), static_cast<u32>(c.height), 0, c.format, c.alignment, nullptr);
        attached = true;
      } catch (const char*) {
      }
    }
    if (attached) {
      EXPECT_EQ(required, b.GetMemorySize());
      EXPECT_EQ(required, c.bytes);
    } else {
      EXPECT_EQ(required, CImageBuffer::kUnrepresentable);
      EXPECT_EQ(c.bytes, 0u);
    }
  }
  // A sum of many refused sizes still compares as larger than any memory.
  EXPECT_GT(64 * CImageBuffer::kUnrepresentable, u64{1} << 40);
}

// A layout fits when stride * (height - 1) + width * bytes per pixel is no more than the memory
// size. The last row needs its pixels but not its padding: with 64 bytes, a stride of 18 needs 3 *
// 18 + 8 = 62 and passes, while 19 would need 65. A refused call changes nothing, not even the
// sizes that would have fitted by themselves.
TEST(ImageBuffer, ChangeFormatAcceptsOnlyFormatsThatFitTheMemory) {
  struct Case {
    const char* what;
    u32 attachedAs;
    u32 relabelledAs;  // 0: not relabelled
    u32 format;
    // Both -1 and 0 keep the current value, as the case with width 2, height 0 and stride 0 shows:
    // it ends as 2 x 4 with stride 16.
    i32 width, height, stride;
    bool accepted;
    u32 expectFormat;
    u32 expectWidth, expectHeight, expectStride;
  };
  // Attached as 8 x 4 with alignment 16, so Grey8 rows are 16 bytes (64 in
  // all) and Rgb16 rows 48 (192 in all).
  const std::vector<Case> cases = {
      {"six-fold rows do not fit a grey view", Grey8, 0, Rgb16, -1, -1, -1, false, Grey8, 8, 4, 16},
      {"memory carved for Rgb16 takes it back", Rgb16, Grey8, Rgb16, -1, -1, -1, true, Rgb16, 8, 4, 48},
      {"narrower rows fit", Grey8, 0, Rgb16, 2, 0, 0, true, Rgb16, 2, 4, 16},
      {"new sizes and stride that fit", Grey8, 0, Grey8, 4, 4, 8, true, Grey8, 4, 4, 8},
      {"a refusal leaves the sizes too", Grey8, 0, Rgb16, 0, 5, 100, false, Grey8, 8, 4, 16},
      {"one more row does not fit", Grey8, 0, Grey8, -1, 5, -1, false, Grey8, 8, 4, 16},
      {"a stride that takes the last row past the memory", Grey8, 0, Grey8, -1, -1, 32, false, Grey8, 8, 4, 16},
      {"the widest stride that fits", Grey8, 0, Grey8, -1, -1, 18, true, Grey8, 8, 4, 18},
      {"unknown format needs no memory", Grey8, 0, 7, -1, -1, -1, true, 7, 8, 4, 16},
      {"a product that wraps 32 bits is refused", Grey8, 0, RgbFloat, 0x40000000, 0x40000000, -1, false, Grey8,
       8, 4, 16},
  };
  std::vector<u8> memory(256);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CImageBuffer b;
    b.Attach(8, 4, 0, c.attachedAs, 16, memory.data());
    // Relabelling to a smaller format must not shrink the recorded memory size. The Rgb16 view
    // keeps its 192 bytes while labelled Grey8, and so 3 * 48 + 48 = 192 still fits when it
    // changes back.
    if (c.relabelledAs != 0) {
      ASSERT_TRUE(b.ChangeFormat(c.relabelledAs, -1, -1, -1));
      ASSERT_EQ(b.GetFormat(), c.relabelledAs);
    }
    EXPECT_EQ(b.ChangeFormat(c.format, c.width, c.height, c.stride), c.accepted);
    EXPECT_EQ(b.GetFormat(), c.expectFormat);
    EXPECT_EQ(b.GetWidth(), c.expectWidth);
    EXPECT_EQ(b.GetHeight(), c.expectHeight);
    EXPECT_EQ(b.GetStride(), c.expectStride);
  }
}

// Positions are passed column first but stored row first, so SetRoi(3, 5, ...) gives top 5 and
// left 3, and OffsetRoi(-1, 3) moves left by -1 and top by 3. Shrinking moves each edge inwards,
// so a border of 1 takes 2 from the width and the height. Growing by 5 and 3 passes through left
// -3 and top -1, and the origin must survive that to be restored.
TEST(ImageBuffer, RegionOperations) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer.
    void (*apply)(CImageBuffer&);
    ImageRect expect;
  };
  // Each case starts from Attach (10, 4, 2, Rgb16, 32): roi {2, 2, 10, 4}, extent 14 x 8.
  const std::vector<Case> cases = {
      {"SetRoi is column first", [](CImageBuffer& b) { b.SetRoi(3, 5, 7, 9); }, {5, 3, 7, 9}},
      {"SetRoi from a rectangle", [](CImageBuffer& b) { b.SetRoi(ImageRect{1, 2, 3, 4}); }, {1, 2, 3, 4}},
      {"ResetRoi", [](CImageBuffer& b) { b.ResetRoi(); }, {0, 0, 14, 8}},
      {"SetRoiSize keeps the origin", [](CImageBuffer& b) { b.SetRoiSize(6, 3); }, {2, 2, 6, 3}},
      {"OffsetRoi", [](CImageBuffer& b) { b.OffsetRoi(-1, 3); }, {5, 1, 10, 4}},
      {"ShrinkRoi", [](CImageBuffer& b) { b.ShrinkRoi(1); }, {3, 3, 8, 2}},
      {"ShrinkRoi by a negative border grows", [](CImageBuffer& b) { b.ShrinkRoi(-2); }, {0, 0, 14, 8}},
      {"ShrinkRoi per axis", [](CImageBuffer& b) { b.ShrinkRoi(2, 1); }, {3, 4, 6, 2}},
      {"growing and shrinking restores", [](CImageBuffer& b) { b.ShrinkRoi(-5, -3); b.ShrinkRoi(5, 3); },
       {2, 2, 10, 4}},
      {"GetRoi is mutable", [](CImageBuffer& b) { b.GetRoi().height += 2; }, {2, 2, 10, 6}},
  };
  std::vector<u8> memory(768);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CImageBuffer b;
    b.Attach(10, 4, 2, Rgb16, 32, memory.data());
    c.apply(b);
    EXPECT_EQ(b.GetRoi(), c.expect);
    EXPECT_EQ(b.GetRoiY(), c.expect.top);
    EXPECT_EQ(b.GetRoiX(), c.expect.left);
    EXPECT_EQ(b.GetRoiWidth(), c.expect.width);
    EXPECT_EQ(b.GetRoiHeight(), c.expect.height);
  }
}

TEST(ImageBuffer, RoiDataAddressesTheRegionsFirstPixel) {
  std::vector<u8> memory(768);
  CImageBuffer b;
  b.Attach(10, 4, 2, Rgb16, 32, memory.data());
  EXPECT_EQ(b.GetRoiData(), memory.data() + 2 * 96 + 2 * 6);
  b.SetRoi(13, 7, 1, 1);
  // Row 7, column 13 is the last pixel of the 14 x 8 extent. It starts at byte 750 and ends at
  // 756, ahead of the 12 padding bytes of the last row.
  EXPECT_EQ(b.GetRoiData(), memory.data() + 7 * 96 + 13 * 6);

  // A view of the inner area, widened by its border, reaches back into the
  // surrounding memory.
  CImageBuffer inner;
  // The inner view starts at pixel (2, 2) but keeps the outer stride of 96. Growing it by 2 puts
  // its origin at (-2, -2), an offset of -204 bytes. The offset must be computed as signed, since
  // a wrapped 32-bit value would land almost 4 GiB further on.
  inner.SetReference(10, 4, Rgb16, 96, b.GetData() + 2 * 96 + 2 * 6, false);
  inner.ShrinkRoi(-2);
  EXPECT_EQ(inner.GetRoiData(), memory.data());
}

TEST(ImageBuffer, RoiRowsAreTypedRowsOfTheRegion) {
  std::vector<u8> memory(768);
  CImageBuffer b;
  b.Attach(10, 4, 2, Rgb16, 32, memory.data());
  // Rows from the region's first one, at its first column; rows above it
  // are reached with negative numbers.
  EXPECT_EQ(b.GetRoiRow<u8>(0), b.GetRoiData());
  EXPECT_EQ(reinterpret_cast<u8*>(b.GetRoiRow<u16>(3)), memory.data() + 5 * 96 + 2 * 6);
  EXPECT_EQ(reinterpret_cast<const u8*>(b.GetRoiRow<const u16>(-2)), memory.data() + 2 * 6);
  // The rows are those the region has after it moves.
  b.SetRoi(ImageRect{1, 4, 3, 2});
  EXPECT_EQ(reinterpret_cast<u8*>(b.GetRoiRow<f32>(1)), memory.data() + 2 * 96 + 4 * 6);
  // A view without memory has no rows.
  const CImageBuffer empty;
  EXPECT_EQ(empty.GetRoiRow<u16>(0), nullptr);
  EXPECT_EQ(empty.GetRoiRow<u16>(5), nullptr);
}

TEST(ImageBuffer, RegionCountsReadSizesAsSigned) {
  struct Case {
    u32 width, height;
    i64 columns, rows;
  };
  const std::vector<Case> cases = {
      {10, 4, 10, 4},
      {0, 0, 0, 0},
      {0x7FFFFFFFu, 1, 0x7FFFFFFF, 1},
      {0xFFFFFFFEu, 0x80000000u, 0, 0},  // -2 and -2^31: nothing to work on
      {3, 0xFFFFFFFFu, 3, 0},
  };
  for (const Case& c : cases) {
    CImageBuffer b;
    b.SetRoi(0, 0, c.width, c.height);
    EXPECT_EQ(b.GetRoiColumnCount(), c.columns) << c.width;
    EXPECT_EQ(b.GetRoiRowCount(), c.rows) << c.height;
  }
}

// A readable region has pixels, lies inside the extent and has rows that fit
// the stride, in the view's own format.
TEST(ImageBuffer, ReadableRegionsLieInsideTheExtentInTheirFormat) {
  std::vector<u8> memory(768);
  CImageBuffer rgb;
  rgb.Attach(10, 4, 2, Rgb16, 32, memory.data());  // 14 x 8, stride 96
  EXPECT_TRUE(rgb.HasReadableRegion(Rgb16));
  EXPECT_FALSE(rgb.HasReadableRegion(Grey8));
  EXPECT_FALSE(CImageBuffer().HasReadableRegion(0));
  struct Case {
    const char* what;
    ImageRect roi;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"the whole extent", {0, 0, 14, 8}, true},
      {"the last pixel", {7, 13, 1, 1}, true},
      {"no columns", {2, 2, 0, 4}, false},
      {"no rows", {2, 2, 10, 0}, false},
      {"one column past the right edge", {0, 1, 14, 8}, false},
      {"one row past the bottom", {1, 0, 14, 8}, false},
      {"grown past 0", {0xFFFFFFFFu, 0, 14, 8}, false},
      {"a width that wraps 32 bits", {0, 2, 0xFFFFFFFFu, 1}, false},
  };
  for (const Case& c : cases) {
    CImageBuffer b = rgb;
    b.SetRoi(c.roi);
    EXPECT_EQ(b.HasReadableRegion(Rgb16), c.readable) << c.what;
  }
  // Rows wider than the stride cannot be read, whatever the region.
  CImageBuffer narrow;
  narrow.SetReference(14, 8, Rgb16, 83, memory.data(), false);
  EXPECT_FALSE(narrow.HasReadableRegion(Rgb16));
  narrow.SetReference(14, 8, Rgb16, 84, memory.data(), false);
  EXPECT_TRUE(narrow.HasReadableRegion(Rgb16));
  // Memory is what makes a region readable.
  CImageBuffer noMemory;
  noMemory.SetReference(14, 8, Rgb16, 96, nullptr, false);
  EXPECT_FALSE(noMemory.HasReadableRegion(Rgb16));
}

TEST(ImageBuffer, GrownCopiesKeepTheViewsOwnRegion) {
  struct Case {
    const char* what;
    i32 horizontal, vertical;
    ImageRect expect;
  };
  // From Attach (10, 4, 2, Rgb16, 32): roi {2, 2, 10, 4}.
  const std::vector<Case> cases = {
      {"grown to the extent", 2, 2, {0, 0, 14, 8}},
      {"shrunk", -1, -1, {3, 3, 8, 2}},
      {"per axis", 1, 0, {2, 1, 12, 4}},
      {"grown past 0", 3, 4, {0xFFFFFFFEu, 0xFFFFFFFFu, 16, 12}},
  };
  std::vector<u8> memory(768);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CImageBuffer b;
    b.Attach(10, 4, 2, Rgb16, 32, memory.data());
    b.SetName("view");
    const CImageBuffer grown = b.Grown(c.horizontal, c.vertical);
    EXPECT_EQ(grown.GetRoi(), c.expect);
    EXPECT_EQ(GrownRect(b.GetRoi(), c.horizontal, c.vertical), c.expect);
    EXPECT_EQ(b.GetRoi(), (ImageRect{2, 2, 10, 4}));
    // Everything else is the same view of the same memory.
    EXPECT_EQ(grown.GetData(), b.GetData());
    EXPECT_EQ(grown.GetStride(), b.GetStride());
    EXPECT_EQ(grown.GetFormat(), b.GetFormat());
    EXPECT_EQ(grown.GetMemorySize(), b.GetMemorySize());
    EXPECT_EQ(grown.GetName(), "view");
    // Growing back gives the region again.
    EXPECT_EQ(grown.Grown(-c.horizontal, -c.vertical).GetRoi(), b.GetRoi());
  }
  EXPECT_EQ(CImageBuffer().Grown(3).GetRoi(), (ImageRect{0xFFFFFFFDu, 0xFFFFFFFDu, 6, 6}));
}

// A region grown past the extent's origin reads its position as signed: its
// first row lies before the view's memory, in memory the caller provides.
TEST(ImageBuffer, RegionGrownPastTheOriginStartsBeforeTheView) {
  std::vector<u8> memory(4 * 96 + 6 * 96);
  CImageBuffer inner;
  inner.SetReference(14, 8, Rgb16, 96, memory.data() + 2 * 96 + 2 * 6, false);
  inner.SetRoi(ImageRect{1, 1, 10, 4});
  const CImageBuffer grown = inner.Grown(3, 2);
  EXPECT_EQ(grown.GetRoiData(), memory.data() + 1 * 96 + 0 * 6);
  EXPECT_EQ(grown.GetRoiRow<u8>(0), memory.data() + 96);
  EXPECT_EQ(grown.GetRoiRow<u8>(-1), memory.data());
  EXPECT_EQ(grown.GetRoiColumnCount(), 16);
  EXPECT_EQ(grown.GetRoiRowCount(), 8);
}

TEST(ImageBuffer, SetReferenceViewsExternalMemory) {
  std::vector<u8> memory(768);
  std::vector<u8> other(64);
  for (bool keepRoi : {false, true}) {
    SCOPED_TRACE(keepRoi);
    CImageBuffer b;
    b.Attach(10, 4, 2, Rgb16, 32, memory.data());
    // With keepRoi the old region stays as it was, even though its width of 10 exceeds the new
    // view's 8. The region is not clipped to the new extent.
    b.SetReference(8, 4, Grey16, 16, other.data(), keepRoi);
    EXPECT_TRUE(b.IsReference());
    EXPECT_EQ(b.GetData(), other.data());
    EXPECT_EQ(b.GetWidth(), 8u);
    EXPECT_EQ(b.GetHeight(), 4u);
    EXPECT_EQ(b.GetFormat(), Grey16);
    EXPECT_EQ(b.GetStride(), 16u);
    EXPECT_EQ(b.GetRoi(), (keepRoi ? ImageRect{2, 2, 10, 4} : ImageRect{0, 0, 8, 4}));
    // The memory size is that of the memory viewed now, not the 768 bytes
    // attached before: a format whose rows do not fit the 64 bytes is refused.
    EXPECT_EQ(b.GetMemorySize(), 64u);
    EXPECT_EQ(b.GetRowAlignment(), 0u);
    // Eight Rgb16 pixels need 3 * 16 + 48 = 96 bytes, more than the 64 available. Four Argb8
    // pixels need 3 * 16 + 16 = 64, which fits exactly.
    EXPECT_FALSE(b.ChangeFormat(Rgb16, -1, -1, -1));
    EXPECT_EQ(b.GetFormat(), Grey16);
    EXPECT_TRUE(b.ChangeFormat(Argb8, 4, -1, -1));
  }
  // A size beyond 32 bits is held as the largest one.
  CImageBuffer huge;
  // The product is 2^33 bytes. SetReference clamps it where Attach would throw.
  huge.SetReference(0x10000, 0x10000, Grey16, 0x20000, other.data(), false);
  EXPECT_EQ(huge.GetMemorySize(), 0xFFFFFFFFu);
}

TEST(ImageBuffer, SetReference2ViewsAnotherBuffersMemory) {
  std::vector<u8> memory(768);
  CImageBuffer source;
  source.Attach(10, 4, 2, Rgb16, 32, memory.data());
  for (bool takeRoi : {false, true}) {
    SCOPED_TRACE(takeRoi);
    CImageBuffer b;
    b.SetReference2(source, takeRoi);
    EXPECT_TRUE(b.IsReference());
    EXPECT_EQ(b.GetData(), memory.data());
    EXPECT_EQ(b.GetWidth(), 14u);
    EXPECT_EQ(b.GetHeight(), 8u);
    EXPECT_EQ(b.GetFormat(), Rgb16);
    EXPECT_EQ(b.GetStride(), 96u);
    EXPECT_EQ(b.GetRoi(), (takeRoi ? ImageRect{2, 2, 10, 4} : ImageRect{0, 0, 14, 8}));
    // The view holds what the source holds, so it can be relabelled like it.
    EXPECT_EQ(b.GetMemorySize(), 768u);
    EXPECT_EQ(b.GetRowAlignment(), 32u);
    // Grey16 rows of 14 pixels need 7 * 96 + 28 = 700 of the 768 bytes. The relabelling affects b
    // alone, so pointing it at the source again works from unchanged geometry.
    EXPECT_TRUE(b.ChangeFormat(Grey16, -1, -1, -1));
    // A reference may be pointed elsewhere again.
    b.SetReference2(source, true);
    EXPECT_EQ(b.GetRoi(), (ImageRect{2, 2, 10, 4}));
  }
}

// Assignment copies the description, name included, but not the pixels. The byte written through b
// must therefore show up through a, and the memory has to outlive both views.
TEST(ImageBuffer, AssignedBuffersShareThePixels) {
  std::vector<u8> memory(768);
  CImageBuffer a;
  a.Attach(10, 4, 2, Rgb16, 32, memory.data());
  a.SetName("band");
  CImageBuffer b;
  b = a;
  EXPECT_EQ(b.GetName(), "band");
  EXPECT_TRUE(b.IsReference());
  EXPECT_EQ(b.GetRoi(), a.GetRoi());
  EXPECT_EQ(b.GetMemorySize(), a.GetMemorySize());
  EXPECT_EQ(b.GetRowAlignment(), a.GetRowAlignment());
  b.GetRoiData()[0] = 0x5A;
  EXPECT_EQ(a.GetRoiData()[0], 0x5A);
}

// Source 3 x 2 Grey16 region of a 5 x 4 view (stride 12), destination region
// at (1, 2) of a 6 x 5 view with stride 16, surrounded by guard bytes.
class ImageBufferCopy : public testing::Test {
 protected:
  void SetUp() override {
    // The source bytes count up from 1 to 48, so a row or column taken from the wrong place shows
    // up as a wrong value.
    std::iota(srcMemory.begin(), srcMemory.end(), u8{1});
    source.SetReference(5, 4, Grey16, 12, srcMemory.data(), false);
    source.SetRoi(1, 1, 3, 2);
    dest.SetReference(6, 5, Grey16, 16, dstMemory.data() + kGuard, false);
    dest.SetRoi(1, 2, 4, 3);
  }
  static constexpr u32 kGuard = 16;
  // The count is given in parentheses inside an explicit vector, because braces would make a
  // vector with the single element 48. The views set in SetUp point into these arrays, so a test
  // must not resize them.
  std::vector<u8> srcMemory = std::vector<u8>(48);
  std::vector<u8> dstMemory = std::vector<u8>(kGuard + 80 + kGuard, 0xEE);
  CImageBuffer source;
  CImageBuffer dest;
};

TEST_F(ImageBufferCopy, CopyFromCopiesTheSourceRegionRowByRow) {
  dest.CopyFrom(source);
  std::vector<u8> expect(dstMemory.size(), 0xEE);
  for (u32 y = 0; y < 2; ++y) {
    // The region starts one Grey16 pixel in, hence the 2 bytes on both sides. The first byte
    // copied goes from source index 12 + 2 = 14 to destination index 16 + 32 + 2 = 50. The
    // destination region is 4 x 3, so here the source's 3 x 2 sets the amount.
    for (u32 x = 0; x < 6; ++x) expect[kGuard + (2 + y) * 16 + 2 + x] = srcMemory[(1 + y) * 12 + 2 + x];
  }
  EXPECT_EQ(dstMemory, expect);
}

// The copy takes the smaller row length in bytes and the smaller row count of the two regions. The
// formats are not converted, so the Grey8 case receives the first 3 raw bytes of each 6-byte
// source row.
TEST_F(ImageBufferCopy, CopyFromStaysInsideTheDestinationRegion) {
  struct Case {
    const char* what;
    u32 destFormat;
    u32 width, height;  // of the destination's region
    u32 rowBytes, rows;  // copied
  };
  const std::vector<Case> cases = {
      {"narrower region", Grey16, 2, 3, 4, 2},
      {"lower region", Grey16, 4, 1, 6, 1},
      {"empty region", Grey16, 0, 0, 0, 0},
      {"larger region", Grey16, 4, 3, 6, 2},
      // Bytes, not pixels: 3 Grey8 pixels take 3 bytes of the 6-byte rows.
      {"smaller pixels", Grey8, 3, 3, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(dstMemory.begin(), dstMemory.end(), u8{0xEE});
    dest.SetReference(6, 5, c.destFormat, 16, dstMemory.data() + kGuard, false);
    dest.SetRoi(1, 2, c.width, c.height);
    const u32 bpp = CImageBuffer::BytesPerPixel(c.destFormat);
    dest.CopyFrom(source);
    std::vector<u8> expect(dstMemory.size(), 0xEE);
    for (u32 y = 0; y < c.rows; ++y) {
      for (u32 x = 0; x < c.rowBytes; ++x) expect[kGuard + (2 + y) * 16 + bpp + x] = srcMemory[(1 + y) * 12 + 2 + x];
    }
    EXPECT_EQ(dstMemory, expect);
  }
}

TEST_F(ImageBufferCopy, CopyFromAnUnknownFormatCopiesNothing) {
  // Keeping the 3 x 2 region makes sure that the copy is empty because of the format's zero bytes
  // per pixel, not because of an empty region.
  source.SetReference(5, 4, 7, 12, srcMemory.data(), true);
  dest.CopyFrom(source);
  EXPECT_EQ(dstMemory, std::vector<u8>(dstMemory.size(), 0xEE));
}

// Source and destination rows are the same bytes here, an overlap that memcpy does not permit.
TEST_F(ImageBufferCopy, CopyFromItselfLeavesThePixels) {
  const std::vector<u8> before = srcMemory;
  source.CopyFrom(source);
  EXPECT_EQ(srcMemory, before);
}

// The value is written to each byte rather than each pixel, so a Grey16 pixel becomes 0x1111. Four
// pixels make 8 bytes in each of the 3 rows.
TEST_F(ImageBufferCopy, FillRoiSetsOnlyTheRegion) {
  dest.FillRoi(0x11);
  std::vector<u8> expect(dstMemory.size(), 0xEE);
  for (u32 y = 0; y < 3; ++y) {
    for (u32 x = 0; x < 8; ++x) expect[kGuard + (2 + y) * 16 + 2 + x] = 0x11;
  }
  EXPECT_EQ(dstMemory, expect);
}

}  // namespace
}  // namespace Vm::IC

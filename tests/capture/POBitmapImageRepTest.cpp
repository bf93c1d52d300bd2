/*
 * Builds image representations from a frame size, an active area and a sample format, and compares
 * the derived padding, stride and byte count with worked-out figures. The cases go from valid
 * shapes, through shapes that must leave the object empty, to one whose byte count needs 64 bits.
 * No pixel is read and only the pointer is compared, so a 32-byte buffer serves for both tables.
 */
#include "capture/POBitmapImageRep.h"

#include <gtest/gtest.h>

#include <vector>

namespace Vm::IC {
namespace {

TEST(POBitmapImageRep, GeometryAndRowPadding) {
  struct Case {
    const char* name;
    u32 fullWidth, fullHeight, top, left, activeWidth, activeHeight, bitsPerSample, channels;
    bool planar;
    u32 stride, bitsPerPixel;
    // expected
    u32 paddedWidth, paddedHeight, outStride, outBitsPerPixel;
  };
  // Widths round up to 16 for 16-bit samples and to 32 for 8-bit ones, so a channel's row fills
  // whole 32-byte units. The frame first grows to hold the active area: left 10 + 60 gives 70,
  // padded to 80, and top 5 + 8 gives 13 rows, which are not padded. A stride or bits per pixel of
  // 0 asks for the computed value.
  const std::vector<Case> cases = {
      {"16-bit Bayer", 100, 50, 0, 0, 100, 50, 16, 1, false, 0, 0, 112, 50, 224, 16},
      {"already aligned", 64, 8, 2, 2, 60, 6, 16, 1, false, 0, 0, 64, 8, 128, 16},
      {"active area past the frame", 64, 10, 5, 10, 60, 8, 16, 1, false, 0, 0, 80, 13, 160, 16},
      {"interleaved RGB8", 10, 4, 0, 0, 10, 4, 8, 3, false, 0, 0, 32, 4, 96, 24},
      {"planar RGB16", 10, 4, 0, 0, 10, 4, 16, 3, true, 0, 0, 16, 4, 32, 16},
      {"given stride and bits per pixel", 100, 4, 0, 0, 100, 4, 16, 3, false, 4096, 48, 112, 4, 4096, 48},
  };
  u8 memory[32];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    POBitmapImageRep rep(memory, c.fullWidth, c.fullHeight, c.top, c.left, c.activeWidth, c.activeHeight,
                         c.bitsPerSample, c.channels, c.planar, c.stride, c.bitsPerPixel);
    EXPECT_EQ(rep.GetData(), memory);
    EXPECT_EQ(rep.GetPaddedWidth(), c.paddedWidth);
    EXPECT_EQ(rep.GetPaddedHeight(), c.paddedHeight);
    EXPECT_EQ(rep.GetStride(), c.outStride);
    EXPECT_EQ(rep.GetBitsPerPixel(), c.outBitsPerPixel);
    EXPECT_EQ(rep.GetTop(), c.top);
    EXPECT_EQ(rep.GetLeft(), c.left);
    EXPECT_EQ(rep.GetActiveWidth(), c.activeWidth);
    EXPECT_EQ(rep.GetActiveHeight(), c.activeHeight);
    // Planar data counts a single plane: 32 x 4 = 128 bytes for the RGB16 case, despite its three
    // channels.
    EXPECT_EQ(rep.GetByteSize(), u64{c.outStride} * c.paddedHeight);
  }
}

TEST(POBitmapImageRep, InvalidOrOversizedGeometryStaysEmpty) {
  struct Case {
    const char* name;
    u32 fullWidth, fullHeight, top, left, activeWidth, activeHeight, bitsPerSample, channels, bitsPerPixel;
  };
  // The offset sums must not wrap: 0xFFFFFFF0 + 100 is 84 in 32 bits, which would pass as narrower
  // than the 100-pixel frame.
  const std::vector<Case> cases = {
      {"6 channels", 100, 50, 0, 0, 100, 50, 16, 6, 0},
      {"no channel", 100, 50, 0, 0, 100, 50, 16, 0, 0},
      {"12 bits per sample", 100, 50, 0, 0, 100, 50, 12, 1, 0},
      {"active wider than the frame", 100, 50, 0, 0, 101, 50, 16, 1, 0},
      {"active taller than the frame", 100, 50, 0, 0, 100, 51, 16, 1, 0},
      {"row bytes past 32 bits", 0xFFFFFFF0u, 2, 0, 0, 16, 2, 16, 1, 0},
      {"width past 32 bits", 100, 50, 0, 0xFFFFFFF0u, 100, 50, 16, 1, 0},
      {"height past 32 bits", 100, 50, 0xFFFFFFF0u, 0, 100, 50, 16, 1, 0},
      {"huge bits per pixel", 100, 50, 0, 0, 100, 50, 16, 1, 0xFFFFFFFFu},
  };
  u8 memory[32];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    POBitmapImageRep rep(memory, c.fullWidth, c.fullHeight, c.top, c.left, c.activeWidth, c.activeHeight,
                         c.bitsPerSample, c.channels, false, 0, c.bitsPerPixel);
    EXPECT_TRUE(rep.IsEmpty());
    EXPECT_EQ(rep.GetData(), nullptr);
    EXPECT_EQ(rep.GetStride(), 0u);
    EXPECT_EQ(rep.GetByteSize(), 0u);
  }
}

TEST(POBitmapImageRep, ByteSizeOfALargeFrameDoesNotWrap) {
  // 2^31 - 16 bytes per row pads to 2^31; 65535 rows need more than 32 bits.
  POBitmapImageRep rep(nullptr, 0x7FFFFFF0u, 0xFFFF, 0, 0, 16, 16, 8, 1, false, 0, 0);
  EXPECT_EQ(rep.GetStride(), 0x80000000u);
  // In 32 bits this product would wrap to 0x80000000, the size of a single row.
  EXPECT_EQ(rep.GetByteSize(), u64{0x80000000u} * 0xFFFF);
}

}  // namespace
}  // namespace Vm::IC

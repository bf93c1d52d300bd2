#include "foundation/ViewCarver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/GuardedBlock.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedBlock;

// Writes every byte of a view's memory.
void FillView(const CImageBuffer& view) { std::memset(view.GetData(), 0xC3, view.GetMemorySize()); }

TEST(ViewCarver, ViewsFollowEachOtherAtAlignedStarts) {
  GuardedBlock range(4096);
  ViewCarver carver(range.block, range.size);
  CImageBuffer a, b, c;
  // 10 x 3 Grey8 rows of 10 bytes: 30 bytes, so the next view starts at 32.
  ASSERT_TRUE(carver.Carve(a, 10, 3, 0, Grey8, 0));
  ASSERT_TRUE(carver.Carve(b, 4, 2, 1, Rgb16, 32));  // 6 x 4 pixels, rows of 36 bytes padded to 64
  ASSERT_TRUE(carver.Carve(c, 1, 1, 0, Grey16, 0));
  EXPECT_EQ(a.GetData(), range.block);
  EXPECT_EQ(a.GetMemorySize(), 30u);
  EXPECT_EQ(b.GetData(), range.block + 32);
  EXPECT_EQ(b.GetRoi(), (ImageRect{1, 1, 4, 2}));
  EXPECT_EQ(b.GetMemorySize(), 256u);
  EXPECT_EQ(c.GetData(), range.block + 32 + 256);
  EXPECT_EQ(carver.Used(), 32u + 256 + 32);
  EXPECT_EQ(carver.Wanted(), carver.Used());
  EXPECT_EQ(carver.Left(), 4096u - carver.Used());
  EXPECT_EQ(carver.Next(), range.block + carver.Used());
  EXPECT_TRUE(carver.Fits());
  for (const CImageBuffer* v : {&a, &b, &c}) FillView(*v);
  EXPECT_TRUE(range.GuardsIntact());
}

// A view that would reach past the memory is refused and left as it was;
// the views after it are refused too, while the bytes they ask for count.
TEST(ViewCarver, CarvingPastTheMemoryIsRefused) {
  struct Case {
    const char* what;
    size_t size;
    u32 width, height, alignment;  // Grey8
    bool fits;
  };
  const std::vector<Case> cases = {
      {"ends at the range's end", 256, 32, 8, 32, true},
      {"one row past it", 256, 32, 9, 32, false},
      {"the next start passes an unaligned end", 250, 10, 25, 0, false},
      {"the next start within an unaligned end", 250, 10, 22, 0, true},
      {"an empty range", 0, 1, 1, 32, false},
      {"no pixels in an empty range", 0, 0, 0, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedBlock range(c.size);
    ViewCarver carver(range.block, c.size);
    CImageBuffer view, before;
    u8 pixel = 0;
    view.Attach(2, 2, 0, Grey16, 0, &pixel);
    before = view;
    EXPECT_EQ(carver.Carve(view, c.width, c.height, 0, Grey8, c.alignment), c.fits);
    EXPECT_EQ(carver.Fits(), c.fits);
    const u64 bytes = CImageBuffer::RequiredBytes(c.width, c.height, Grey8, c.alignment);
    EXPECT_EQ(carver.Wanted(), (bytes + 31) / 32 * 32);
    if (c.fits) {
      EXPECT_EQ(view.GetData(), range.block);
      FillView(view);
    } else {
      EXPECT_EQ(view.GetData(), before.GetData());
      EXPECT_EQ(view.GetWidth(), before.GetWidth());
      EXPECT_EQ(view.GetMemorySize(), before.GetMemorySize());
      EXPECT_EQ(carver.Used(), 0u);
      // Nothing fits after a refusal, not even a view with no pixels.
      CImageBuffer next;
      EXPECT_FALSE(carver.Carve(next, 0, 0, 0, Grey8, 0));
      EXPECT_EQ(next.GetData(), nullptr);
    }
    EXPECT_TRUE(range.GuardsIntact());
  }
}

TEST(ViewCarver, GeometriesNoViewCanTakeAreRefusedUncounted) {
  GuardedBlock range(1024);
  ViewCarver carver(range.block, range.size);
  CImageBuffer view;
  EXPECT_FALSE(carver.Carve(view, 0x40000000u, 2, 0, Grey8, 0));      // 2 GiB
  EXPECT_FALSE(carver.Carve(view, 0xFFFFFFFFu, 1, 1, Grey8, 0));      // the bordered width passes 32 bits
  EXPECT_EQ(view.GetData(), nullptr);
  EXPECT_EQ(carver.Wanted(), 0u);
  EXPECT_FALSE(carver.Fits());
}

TEST(ViewCarver, ANullRangeHoldsNothing) {
  ViewCarver carver(nullptr, 4096);
  CImageBuffer view;
  EXPECT_EQ(carver.Left(), 0u);
  EXPECT_FALSE(carver.Carve(view, 4, 4, 0, Grey8, 0));
  EXPECT_EQ(view.GetData(), nullptr);
}

// After lets a second carver continue behind views carved by a first one;
// a view outside the range leaves it where it was.
TEST(ViewCarver, AfterContinuesBehindAnEarlierView) {
  GuardedBlock range(2048);
  ViewCarver first(range.block, range.size);
  CImageBuffer a, b;
  ASSERT_TRUE(first.Carve(a, 100, 1, 0, Grey8, 0));
  ASSERT_TRUE(first.Carve(b, 10, 10, 0, Grey8, 0));

  ViewCarver second(range.block, range.size);
  second.After(a);
  EXPECT_EQ(second.Used(), 128u);
  second.After(b);
  EXPECT_EQ(second.Used(), 128u + 128);
  second.After(a);  // an earlier view does not move it back
  EXPECT_EQ(second.Used(), 256u);
  std::vector<u8> elsewhere(64);
  CImageBuffer outside;
  outside.SetReference(8, 8, Grey8, 8, elsewhere.data(), false);
  second.After(outside);
  EXPECT_EQ(second.Used(), 256u);
  CImageBuffer c;
  ASSERT_TRUE(second.Carve(c, 4, 4, 0, Grey8, 0));
  EXPECT_EQ(c.GetData(), range.block + 256);
}

}  // namespace
}  // namespace Vm::IC

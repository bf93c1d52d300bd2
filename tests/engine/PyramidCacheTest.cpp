#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/PyramidCache.h"
#include "foundation/PixelCodes.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedImage;

// The byte a level holds at region pixel (x, y) for a 16-bit grey value v.
u8 QuantizedAt(u16 v, u32 x, u32 y) {
  const u32 code = u32{LogCode16(v ? v : 1)} + PyramidItem::kDither[y % 8][x % 8];
  return static_cast<u8>(std::min(code, 65535u) / 256);
}

struct Size {
  u32 w, h;
};

TEST(PyramidItem, BuildsHalvedLevelsAndTheTopImageFromAUniformRender) {
  struct Case {
    Size src;
    bool fullScale;
    Size levels[3];
  };
  const std::vector<Case> cases = {
      {{1001, 667}, false, {{501, 334}, {251, 167}, {126, 84}}},
      {{1001, 667}, true, {{1001, 667}, {501, 334}, {251, 167}}},
      {{1, 1}, false, {{1, 1}, {1, 1}, {1, 1}}},
  };
  // The low byte of this value's log code lets the dither pick between two codes.
  const u16 v = 3000;
  ASSERT_NE(QuantizedAt(v, 0, 0), QuantizedAt(v, 1, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src.w << "x" << c.src.h << (c.fullScale ? " full" : " half"));
    // The render's region sits inside a border, as the driver's result does.
    GuardedImage src(c.src.w, c.src.h, Rgb16, 2);
    src.FillU16(v);
    std::vector<u8> memory(8 << 20), temp(16 << 20);
    PyramidItem item(memory.data(), memory.size());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(PyramidItem::Build(item, src.view(), c.fullScale, temp.data(), temp.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    u8* next = memory.data();
    for (u32 i = 0; i < 3; ++i) {
      const CImageBuffer* level = item.GetLevel(i);
      ASSERT_NE(level, nullptr);
      EXPECT_EQ(level->GetFormat(), Grey8);
      EXPECT_EQ(level->GetRoiWidth(), c.levels[i].w) << i;
      EXPECT_EQ(level->GetRoiHeight(), c.levels[i].h) << i;
      EXPECT_EQ(level->GetStride() % 32, 0u);
      EXPECT_EQ(level->GetData(), next) << i;
      next += level->GetMemorySize();
      u32 wrong = 0;
      for (u32 y = 0; y < level->GetRoiHeight(); ++y)
        for (u32 x = 0; x < level->GetRoiWidth(); ++x)
          wrong += level->GetRoiData()[y * level->GetStride() + x] != QuantizedAt(v, x, y);
      EXPECT_EQ(wrong, 0u) << "level " << i;
    }
    const CImageBuffer* top = item.GetTopImage();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->GetFormat(), Rgb16);
    EXPECT_EQ(top->GetRoiWidth(), c.levels[2].w);
    EXPECT_EQ(top->GetRoiHeight(), c.levels[2].h);
    EXPECT_EQ(top->GetData(), next);
    EXPECT_EQ(item.GetUsed(), static_cast<u64>(next + top->GetMemorySize() - memory.data()));
    const u16* px = reinterpret_cast<const u16*>(top->GetRoiData() + (top->GetRoiHeight() - 1) * top->GetStride());
    EXPECT_EQ(px[0], v);
    EXPECT_EQ(px[3 * top->GetRoiWidth() - 1], v);
    EXPECT_TRUE(src.UntouchedOutside(-2, -2, c.src.w + 4, c.src.h + 4));
  }
}

TEST(PyramidItem, HalvesARampBeforeGreyAndLevels) {
  // Below full scale the render is halved first; at full scale it is used as
  // it is. Columns of a horizontal ramp show which.
  GuardedImage src(16, 8, Rgb16);
  for (u32 y = 0; y < 8; ++y)
    for (u32 x = 0; x < 16; ++x)
      for (int ch = 0; ch < 3; ++ch) src.U16(x, y, ch) = static_cast<u16>(1000 * (x + 1));
  std::vector<u8> memory(1 << 16), temp(1 << 16);
  PyramidItem full(memory.data(), memory.size() / 2);
  PyramidItem half(memory.data() + memory.size() / 2, memory.size() / 2);
  ASSERT_TRUE(PyramidItem::Build(full, src.view(), true, temp.data(), temp.size()));
  ASSERT_TRUE(PyramidItem::Build(half, src.view(), false, temp.data(), temp.size()));
  const CImageBuffer& f0 = *full.GetLevel(0);
  const CImageBuffer& h0 = *half.GetLevel(0);
  EXPECT_EQ(f0.GetRoiData()[3], QuantizedAt(4000, 3, 0));
  // Half-size pixel 2 is the [1 2 1] mean around source column 4: value 5000.
  EXPECT_EQ(h0.GetRoiData()[2], QuantizedAt(5000, 2, 0));
  // Level 1 of the full-scale build is halved the same way, from grey.
  EXPECT_EQ(full.GetLevel(1)->GetRoiData()[2], QuantizedAt(5000, 2, 0));
}

TEST(PyramidItem, QuantizesLogCodesWithTheDitherOfTheRegionPosition) {
  struct Case {
    u16 sample;
    u8 atOrigin;  // dither 2
  };
  const std::vector<Case> cases = {
      {0, 0},  // taken as 1, whose log code is 0 (0 itself would give 9)
      {1, 0},
      {2, 16},       // log code 4096
      {65535, 255},  // 65535 + dither is capped
  };
  for (const Case& c : cases) {
    GuardedImage src(1, 1, Grey16);
    GuardedImage dst(1, 1, Grey8);
    src.U16(0, 0) = c.sample;
    PyramidItem::QuantizeLevel(src.view(), dst.view());
    EXPECT_EQ(dst.U8(0, 0), c.atOrigin) << c.sample;
  }

  // The dither runs from the regions' origins, not the memory's.
  const u16 v = 3000;
  GuardedImage src(10, 9, Grey16, 3);
  GuardedImage dst(10, 9, Grey8, 5);
  src.FillU16(v);
  PyramidItem::QuantizeLevel(src.view(), dst.view());
  u32 wrong = 0;
  for (u32 y = 0; y < 9; ++y)
    for (u32 x = 0; x < 10; ++x) wrong += dst.U8(x, y) != QuantizedAt(v, x, y);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, 10, 9));
}

TEST(PyramidItem, TooLittleMemoryLeavesTheItemWithoutImages) {
  // 64 x 48 render, half scale: levels 32x24, 16x12, 8x6 (Grey8, 32-byte rows:
  // 768 + 384 + 192) and an 8x6 Rgb16 top image (384): 1728 bytes. Work images
  // 32x24, 16x12, 8x6 Grey16: 1536 + 384 + 192 = 2112 bytes; the halved render
  // 32x24 Rgb16: 4608 bytes.
  struct Case {
    u64 capacity, tempSize;
    const char* message;
  };
  const std::vector<Case> cases = {
      {1727, 1 << 20, PyramidItem::kNoMemoryText},
      {1728, 2111, PyramidItem::kNoTempMemoryText},
      {1728, 2112 + 4607, PyramidItem::kNoHalfImageMemoryText},
      {1728, 2112 + 4608, ""},
  };
  GuardedImage src(64, 48, Rgb16);
  src.FillU16(500);
  GuardedImage smaller(32, 24, Rgb16);  // 768 bytes of pyramid
  smaller.FillU16(500);
  std::vector<u8> memory(1 << 16), temp(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    PyramidItem item(memory.data(), c.capacity);
    ASSERT_TRUE(PyramidItem::Build(item, smaller.view(), false, temp.data(), temp.size()));
    testing::internal::CaptureStdout();
    const bool built = PyramidItem::Build(item, src.view(), false, temp.data(), c.tempSize);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(built, *c.message == '\0');
    if (built) {
      EXPECT_EQ(item.GetUsed(), 1728u);
      continue;
    }
    // A rebuild that fails drops the old pyramid too: it belonged to another render.
    EXPECT_EQ(item.GetUsed(), 0u);
    EXPECT_EQ(item.GetTopImage(), nullptr);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(item.GetLevel(i), nullptr);
  }
}

TEST(PyramidCache, KeepsOneImageAndCarvesItFromTheStartOfItsRange) {
  std::vector<u8> memory(1 << 20), temp(1 << 20);
  CPyramidCache cache;
  cache.SetMemory(memory.data(), memory.size());
  EXPECT_EQ(cache.Lookup(1), nullptr);
  cache.Add(1);
  PyramidItem* first = cache.Lookup(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetMemory(), memory.data());
  EXPECT_EQ(first->GetCapacity(), memory.size());

  GuardedImage src(40, 30, Rgb16);
  src.FillU16(100);
  ASSERT_TRUE(PyramidItem::Build(*first, src.view(), true, temp.data(), temp.size()));
  EXPECT_EQ(cache.GetUsedBytes(), first->GetUsed());
  cache.Add(1);
  EXPECT_EQ(cache.Lookup(1), first);
  EXPECT_NE(first->GetLevel(0), nullptr);

  cache.Add(2);
  EXPECT_EQ(cache.Lookup(1), nullptr);
  EXPECT_EQ(cache.GetItemCount(), 1u);
  ASSERT_NE(cache.Lookup(2), nullptr);
  EXPECT_EQ(cache.Lookup(2)->GetMemory(), memory.data());
  EXPECT_EQ(cache.Lookup(2)->GetLevel(0), nullptr);
  EXPECT_EQ(cache.GetUsedBytes(), 0u);
}

}  // namespace
}  // namespace Vm::IC

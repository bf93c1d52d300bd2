#include "foundation/ByteOrder.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/ByteReader.h"

namespace Vm::IC {
namespace {

TEST(ByteOrder, SwapBytesReversesEachWidth) {
  EXPECT_EQ(SwapBytes<u16>(0x0102), 0x0201);
  EXPECT_EQ(SwapBytes<u32>(0x01020304u), 0x04030201u);
  EXPECT_EQ(SwapBytes<u64>(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(SwapBytes<i16>(static_cast<i16>(0xFF00)), 0x00FF);
}

// Elements swapped in place at an odd address, with guard bytes on both
// sides: exactly count elements change, in their own bytes.
TEST(ByteOrder, SwapEachSwapsCountElementsInPlace) {
  struct Case {
    const char* name;
    u32 width;  // bytes per element
    u64 count;
    std::vector<u8> expected;  // the bytes 1 .. 8 after the swap
  };
  const std::vector<Case> cases = {
      {"16-bit, four", 2, 4, {2, 1, 4, 3, 6, 5, 8, 7}},
      {"16-bit, one", 2, 1, {2, 1, 3, 4, 5, 6, 7, 8}},
      {"32-bit, two", 4, 2, {4, 3, 2, 1, 8, 7, 6, 5}},
      {"64-bit, one", 8, 1, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"none", 4, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> bytes = {0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE};
    u8* at = bytes.data() + 1;
    if (c.width == 2) SwapEach<u16>(at, c.count);
    if (c.width == 4) SwapEach<u32>(at, c.count);
    if (c.width == 8) SwapEach<u64>(at, c.count);
    std::vector<u8> expected = {0xEE};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expected.push_back(0xEE);
    EXPECT_EQ(bytes, expected);
  }
}

TEST(ByteOrder, RangeInsideNeverWraps) {
  struct Case {
    u64 offset, count, size;
    bool inside;
  };
  const std::vector<Case> cases = {
      {0, 16, 16, true},           {16, 0, 16, true},          {15, 1, 16, true},
      {15, 2, 16, false},          {17, 0, 16, false},         {0, 17, 16, false},
      {~u64{0}, 2, 16, false},     {2, ~u64{0}, 16, false},    {0, u64{1} << 32, 4096, false},
      {0xFFFFFFFF, 1, 0xFFFFFFFF, false},
  };
  // The reader over memory follows the same rule; contains() reads nothing.
  static const u8 data = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " + " << c.count << " in " << c.size);
    EXPECT_EQ(RangeInside(c.offset, c.count, c.size), c.inside);
    EXPECT_EQ(ByteReader(&data, c.size).contains(c.offset, c.count), c.inside);
  }
}

}  // namespace
}  // namespace Vm::IC

#include "foundation/PixelCodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace Vm::IC {
namespace {

TEST(AverageU16, TruncatesTheHalf) {
  EXPECT_EQ(AverageU16(0, 0), 0);
  EXPECT_EQ(AverageU16(1, 2), 1);
  EXPECT_EQ(AverageU16(65535, 65535), 65535);  // no 16-bit overflow
  EXPECT_EQ(AverageU16(65535, 65534), 65534);
}

TEST(LogCode16, HitsTheTablePoints) {
  struct Case {
    u16 value, code;
  };
  const std::vector<Case> cases = {
      {1, 0}, {2, 4096}, {256, 32768}, {32768, 61440}, {65535, 65535}, {0, 2367},
      {4, 8192}, {4096, 49152}, {16384, 57344},  // powers of two: whole multiples of 4096
  };
  for (const Case& c : cases) EXPECT_EQ(LogCode16(c.value), c.code) << c.value;
}

TEST(LinearFromLogCode16, HitsTheTablePoints) {
  struct Case {
    u16 code, value;
  };
  const std::vector<Case> cases = {
      {0, 1}, {4096, 2}, {32768, 256}, {61440, 32768},
      // p = 5181 + 14733 + 45595 = 65509, (p << 15) >> 16 = 32754, + 32768.
      {65535, 65522},
  };
  for (const Case& c : cases) EXPECT_EQ(LinearFromLogCode16(c.code), c.value) << c.code;
}

TEST(LogCode16, RoundTripsWithinATenthOfAPercentFromOneThousand) {
  double worst = 0;
  for (u32 v = 1000; v <= 65535; ++v) {
    const u16 back = LinearFromLogCode16(LogCode16(static_cast<u16>(v)));
    worst = std::max(worst, std::fabs(static_cast<double>(back) - v) / v);
  }
  EXPECT_LE(worst, 0.0012);
}

TEST(LogCode16, TablesHoldTheComputedCodes) {
  for (u32 v = 0; v <= 65535; ++v) {
    const u16 x = static_cast<u16>(v);
    ASSERT_EQ(LogCode16(x), ComputeLogCode16(x)) << v;
    ASSERT_EQ(LinearFromLogCode16(x), ComputeLinearFromLogCode16(x)) << v;
  }
}

TEST(LogCode16, RisesOverEveryValueFromOne) {
  // The code's three truncated terms rise by less than one code per value in
  // the top octave, so from 57958 on a neighbour can sit one code below the
  // highest code before it (23 places); below that the code never falls, and
  // below 5419 it rises at every step.
  u32 highest = 0;
  for (u32 v = 1; v <= 65535; ++v) {
    const u32 code = LogCode16(static_cast<u16>(v));
    if (v < 57958) {
      ASSERT_GE(code, highest) << v;
    } else {
      ASSERT_GE(code + 1, highest) << v;
    }
    if (v > 1 && v < 5419) {
      ASSERT_GT(code, highest) << v;
    }
    highest = std::max(highest, code);
  }
  EXPECT_EQ(highest, 65535u);
  for (u32 c = 1; c <= 65535; ++c)
    ASSERT_GE(LinearFromLogCode16(static_cast<u16>(c)), LinearFromLogCode16(static_cast<u16>(c - 1))) << c;
}

TEST(LogCode16, FollowsTheBaseTwoLogarithm) {
  // 12 fractional bits of log2: within a few codes of 4096 log2(v) everywhere.
  for (u32 v = 1; v <= 65535; ++v) {
    const double ideal = 4096.0 * std::log2(static_cast<double>(v));
    ASSERT_NEAR(LogCode16(static_cast<u16>(v)), ideal, 8.0) << v;
  }
}

TEST(Fnv1a32, MatchesTheStandardHash) {
  struct Case {
    std::string text;
    u32 hash;
  };
  const std::vector<Case> cases = {
      {"", kFnv1aOffsetBasis}, {"a", 0xE40C292Cu}, {"foobar", 0xBF9CF968u},
  };
  for (const Case& c : cases) EXPECT_EQ(Fnv1a32_String(c.text), c.hash) << c.text;
  // Bytes above 0x7F hash as unsigned bytes.
  const u8 high[] = {0xFF};
  EXPECT_EQ(Fnv1a32_String(std::string(1, '\xFF')), Fnv1a32_Buffer(high, 1, kFnv1aOffsetBasis));
  EXPECT_EQ(Fnv1a32_String(std::string(1, '\xFF')), (kFnv1aOffsetBasis ^ 0xFFu) * kFnv1aPrime);
}

TEST(Fnv1a32, BufferCarriesOnFromItsSeed) {
  const std::string bc = "bc";
  const u8* bytes = reinterpret_cast<const u8*>(bc.data());
  EXPECT_EQ(Fnv1a32_Buffer(bytes, 2, Fnv1a32_String("a")), Fnv1a32_String("abc"));
  EXPECT_EQ(Fnv1a32_Buffer(bytes, 0, 1234u), 1234u);
  EXPECT_EQ(Fnv1a32_Buffer(nullptr, 5, 1234u), 1234u);
}

}  // namespace
}  // namespace Vm::IC

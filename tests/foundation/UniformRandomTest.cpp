/*
 * Draws from the generator under fixed seeds and checks a known sequence, repeatability, the unit
 * interval, refused seeds and seeds made from a calendar time. Init returns true when it refuses a
 * seed pair, so the tests expect false on success. Fill continues from the state that Init or the
 * last Fill left.
 */
#include "foundation/UniformRandom.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace Vm::IC {
namespace {

TEST(UniformRandom, PublishedSequenceForTheReferenceSeed) {
  // The generator's authors give, for seeds 1802 and 9373, the six numbers
  // after the first 20000, times 2^24.
  CUniformRandom random;
  ASSERT_FALSE(random.Init(1802, 9373));
  std::vector<float> skip(20000);
  random.Fill(skip.data(), 20000);
  float next[6];
  random.Fill(next, 6);
  const double expected[6] = {6533892.0, 14220222.0, 7275067.0, 6172232.0, 8354498.0, 10633180.0};
  // A float holds 24 significant bits and the scale 4096 * 4096 = 2^24 is a power of two, so the
  // product in double is exact and needs no tolerance.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(static_cast<double>(next[k]) * 4096.0 * 4096.0, expected[k]) << k;
}

TEST(UniformRandom, SameSeedSameNumbersAllInUnitInterval) {
  CUniformRandom a;
  CUniformRandom b;
  // The highest pair Init accepts: 31329 and 30082 are refused below.
  ASSERT_FALSE(a.Init(31328, 30081));
  ASSERT_FALSE(b.Init(31328, 30081));
  std::vector<float> x(50000);
  std::vector<float> y(50000);
  a.Fill(x.data(), 50000);
  b.Fill(y.data(), 50000);
  EXPECT_EQ(x, y);
  for (float v : x) {
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 1.0f);
  }
}

TEST(UniformRandom, OutOfRangeSeedChangesNothing) {
  struct Case {
    u32 ij, kl;
  };
  for (const Case& c : std::vector<Case>{{31329, 0}, {0, 30082}, {0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    CUniformRandom refused;
    ASSERT_FALSE(refused.Init(7, 11));
    float warm[3];
    refused.Fill(warm, 3);
    // Copied after three draws, so a refused Init that reset the state to its start would show in
    // the next 40 numbers.
    CUniformRandom untouched = refused;
    EXPECT_TRUE(refused.Init(c.ij, c.kl)) << c.ij << "," << c.kl;
    float x[40];
    float y[40];
    refused.Fill(x, 40);
    untouched.Fill(y, 40);
    for (int k = 0; k < 40; ++k) ASSERT_EQ(x[k], y[k]) << k;
  }
}

TEST(UniformRandom, EveryCalendarTimeGivesSeedsInRange) {
  // Extremes of each calendar field, including a leap second and the last
  // day of a leap year.
  u32 maxIJ = 0;
  u32 maxKL = 0;
  for (int yday : {0, 364, 365}) {
    for (int hour : {0, 23}) {
      for (int min : {0, 59}) {
        for (int sec : {0, 59, 60}) {
          std::tm t{};
          t.tm_yday = yday;
          t.tm_hour = hour;
          t.tm_min = min;
          t.tm_sec = sec;
          u32 ij = 0;
          u32 kl = 0;
          CUniformRandom::SeedsFromCalendar(t, ij, kl);
          CUniformRandom random;
          EXPECT_FALSE(random.Init(ij, kl)) << yday << " " << hour << ":" << min << ":" << sec;
          // The running maxima show that the accepted ranges are reached, not merely respected.
          maxIJ = std::max(maxIJ, ij);
          maxKL = std::max(maxKL, kl);
        }
      }
    }
  }
  EXPECT_EQ(maxIJ, CUniformRandom::kMaxIJ);  // reached by the leap second
  EXPECT_EQ(maxKL, CUniformRandom::kMaxKL);  // reached at the year's last second
}

}  // namespace
}  // namespace Vm::IC

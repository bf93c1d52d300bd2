/*
 * Produces a repeatable stream of floats from two integer seeds, by default derived from the local
 * time. Seeding fills a lag table and resets an arithmetic sequence; draws advance both, so
 * successive fills continue one stream. Generators time-seeded within the same second repeat each
 * other.
 */
#include "foundation/UniformRandom.h"

#include "foundation/Platform.h"

namespace Vm::IC {

CUniformRandom::CUniformRandom() { SeedFromTime(); }

bool CUniformRandom::Init(u32 ij, u32 kl) {
  // The limits are 177 * 177 - 1 and 169 * 178 - 1, so each accepted pair gives distinct starting
  // values.
  if (ij > kMaxIJ || kl > kMaxKL) return true;
  u32 i = (ij / 177) % 177 + 2;
  u32 j = ij % 177 + 2;
  u32 k = (kl / 169) % 178 + 1;
  u32 l = kl % 169;
  for (float& entry : u_) {
    float s = 0.0f;
    float t = 0.5f;
    for (int bit = 0; bit < 24; ++bit) {
      const u32 m = ((i * j) % 179 * k) % 179;
      i = j;
      j = k;
      k = m;
      l = (53 * l + 1) % 169;
      // Bit 5 of the product picks each binary digit; 24 digits fit a float exactly.
      if ((l * m) % 64 >= 32) s += t;
      t *= 0.5f;
    }
    entry = s;
  }
  c_ = 362436.0f / 16777216.0f;
  cd_ = 7654321.0f / 16777216.0f;
  cm_ = 16777213.0f / 16777216.0f;
  i97_ = 96;
  j97_ = 32;
  return false;
}

void CUniformRandom::Fill(float* out, int n) {
  for (int x = 0; x < n; ++x) {
    float uni = u_[i97_] - u_[j97_];
    if (uni < 0.0f) uni += 1.0f;
    // Stored before c_ is subtracted, keeping the table independent of the arithmetic sequence.
    u_[i97_] = uni;
    if (--i97_ < 0) i97_ = 96;
    if (--j97_ < 0) j97_ = 96;
    // Wraps within [0, cm_): first 362436 - 7654321 + 16777213 = 9485328, over 16777216.
    c_ -= cd_;
    if (c_ < 0.0f) c_ += cm_;
    uni -= c_;
    if (uni < 0.0f) uni += 1.0f;
    out[x] = uni;
  }
}

void CUniformRandom::SeedsFromCalendar(const std::tm& local, u32& ij, u32& kl) {
  const double min = local.tm_min + 1;
  const double sec = local.tm_sec + 1;
  const double hour = local.tm_hour + 1;
  const double yday = local.tm_yday + 1;
  const double s1 = 60.0 * min + sec + 3600.0 * hour + 86400.0 * yday;
  const double s2 = min / 60.0 + sec + hour / 3600.0 + yday / 86400.0;
  // The divisors are the largest sums for seconds up to 59.
  const float f1 = static_cast<float>(s1) / 31712460.0f;
  const float f2 = static_cast<float>(s2) / 61.010902f;
  kl = static_cast<u32>(30081.0 * static_cast<double>(f1));
  ij = static_cast<u32>(31328.0 * static_cast<double>(f2));
  // A leap second (sec 60) takes ij past its range.
  if (ij > kMaxIJ) ij = kMaxIJ;
}

void CUniformRandom::SeedFromTime() {
  std::tm local{};
  // A zeroed calendar still gives valid seeds: ij 522, kl 85.
  if (!LocalCalendarTime(SystemTimeTicks() / 10'000'000, local)) local = std::tm{};
  u32 ij = 0;
  u32 kl = 0;
  SeedsFromCalendar(local, ij, kl);
  Init(ij, kl);
}

}  // namespace Vm::IC

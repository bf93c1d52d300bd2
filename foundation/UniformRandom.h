#pragma once
// Lagged-Fibonacci uniform generator combined with an arithmetic sequence
// (Marsaglia and Zaman's universal generator), in single precision.
#include <ctime>

#include "foundation/Types.h"

namespace Vm::IC {

class CUniformRandom {
 public:
  static constexpr u32 kMaxIJ = 31328;
  static constexpr u32 kMaxKL = 30081;

  // Seeded from the local time.
  CUniformRandom();

  // Returns true (and changes nothing) when a seed is out of range.
  bool Init(u32 ij, u32 kl);
  // n numbers in [0, 1).
  void Fill(float* out, int n);
  void SeedFromTime();

  // The two seeds SeedFromTime derives from a local calendar time.
  static void SeedsFromCalendar(const std::tm& local, u32& ij, u32& kl);

 private:
  float u_[97] = {};
  float c_ = 0.0f;
  float cd_ = 0.0f;
  float cm_ = 0.0f;
  int i97_ = 0;
  int j97_ = 0;
};

}  // namespace Vm::IC

#pragma once
// Building blocks of the defect-pixel repair (FixSpots, declared with the
// other calibration steps) worth holding on their own: the scattered
// order in which defects are visited, the hash set of packed coordinates
// that tells which neighbours are still defective, and the step's texts.
#include <array>
#include <vector>

#include "foundation/Types.h"

namespace Vm::IC {

// Lists longer than this are cut to their first kMaxSpotFixDefects entries.
inline constexpr u64 kMaxSpotFixDefects = 1048576;
// Lists of this many defects and more are repaired by the one-pass method.
inline constexpr u64 kOnePassSpotFixDefects = 65536;

// Printed on standard output, without a line end.
inline constexpr char kTooManyDefectsText[] =
    "Error in ImgOpStaticCalibration(): The back used for current image has too many bad pixels. The back should be "
    "send to Velmora for a fix to this problem.";
inline constexpr char kSpotFixOrderAllocText[] = "Spot fix array space could not be allocated.";
inline constexpr char kSpotFixPackedAllocText[] = "Spot fix array scrambled space could not be allocated.";
inline constexpr char kSpotFixKeysAllocText[] = "Spot fix array for FMC space could not be allocated.";

// Thrown by simple32set when a bucket cannot be allocated or grown.
inline constexpr char kSetOutOfMemoryText[] = "simple32set::simple32set: out of memory";
inline constexpr char kSetReallocFailedText[] = "simple32set::simple32set: realloc() failed.";

// Fills order (resized to N, the smallest power of two not below n) so that
// its first n entries hold 0 .. n - 1 with neighbouring indices far apart:
// entry 0 is 0, entry p is 1 + the bit reversal of p - 1 over log2(N) bits,
// and entries of n and more are replaced from the end of the array.
void ScatteredOrder(u32 n, std::vector<u32>& order);

// A multiset of packed coordinates (column in the upper, row in the lower 16
// bits) in 4096 buckets.
class simple32set {
 public:
  static constexpr u32 kBuckets = 4096;

  // Inserts every key, duplicates included. Throws kSetOutOfMemoryText or
  // kSetReallocFailedText (as const char*) when memory runs out.
  simple32set(const u32* keys, i32 count);

  bool Contains(u32 key) const;
  // Removes every occurrence of key.
  void Remove(u32 key);

  static u32 Bucket(u32 key) {
    const u32 h = (key >> 6) ^ key;
    const u32 m = h * 9u;
    return ((m >> 11) ^ m) & 0xFFF;
  }

 private:
  void Insert(u32 key);

  std::array<std::vector<u32>, kBuckets> buckets_;
};

}  // namespace Vm::IC

#pragma once
// A 16-bit single-channel frame in memory of its own, described by a
// POBitmapImageRep, with guard samples before and after it so that a write
// outside the frame shows.
#include <functional>
#include <vector>

#include "capture/POBitmapImageRep.h"
#include "foundation/Types.h"

namespace lumetra::test {

class BayerFrame {
 public:
  static constexpr u64 kGuardSamples = 64;
  static constexpr u16 kGuardValue = 0xA5C3;

  // stride 0 gives rows padded to 32 bytes; bitsPerSample other than 16
  // describes the same memory as another layout.
  BayerFrame(u32 fullWidth, u32 fullHeight, u32 left, u32 top, u32 activeWidth, u32 activeHeight, u32 stride = 0,
             u32 bitsPerSample = 16);
  BayerFrame(const BayerFrame&) = delete;
  BayerFrame& operator=(const BayerFrame&) = delete;

  Vm::IC::POBitmapImageRep& rep() { return rep_; }
  u64 pitch() const { return rep_.GetStride() / 2; }
  // Sensor column and row, anywhere in the rows the description holds.
  u16& at(u64 column, u64 row) { return frame()[row * pitch() + column]; }
  u16 at(u64 column, u64 row) const { return frame()[row * pitch() + column]; }
  // Active coordinates.
  u16& active(u64 x, u64 y) { return at(rep_.GetLeft() + x, rep_.GetTop() + y); }
  u16* activeRow(u64 y) { return &active(0, y); }

  // Every sample of every row.
  void Fill(const std::function<u16(u64 column, u64 row)>& value);
  void FillRandom(u32 seed, u16 low = 0, u16 high = 65535);
  // The samples of the whole description, row by row.
  std::vector<u16> Samples() const;
  bool GuardsIntact() const;
  bool InActiveArea(u64 column, u64 row) const;

 private:
  u16* frame() { return memory_.data() + kGuardSamples; }
  const u16* frame() const { return memory_.data() + kGuardSamples; }

  std::vector<u16> memory_;
  u64 samples_ = 0;
  Vm::IC::POBitmapImageRep rep_;
};

}  // namespace lumetra::test

/*
 * One vector holds guard samples, the frame and guard samples again, and the description points at
 * the middle part. Fill and FillRandom write that part whole, row padding included, so
 * GuardsIntact turns false once a write outside it has changed a guard.
 */
#include "support/BayerFrame.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace lumetra::test {

BayerFrame::BayerFrame(u32 fullWidth, u32 fullHeight, u32 left, u32 top, u32 activeWidth, u32 activeHeight, u32 stride,
                       u32 bitsPerSample) {
  // The description is built once to learn its size, then over the memory.
  const Vm::IC::POBitmapImageRep probe(nullptr, fullWidth, fullHeight, top, left, activeWidth, activeHeight,
                                       bitsPerSample, 1, false, stride, 0);
  if (probe.IsEmpty()) throw std::invalid_argument("BayerFrame: geometry the frame description refuses");
  // Rounds an odd byte count up to whole samples, since other bit depths can give one: 15 bytes
  // take 8 samples.
  samples_ = (probe.GetByteSize() + 1) / 2;
  memory_.assign(samples_ + 2 * kGuardSamples, kGuardValue);
  std::fill(frame(), frame() + samples_, u16{0});
  rep_ = Vm::IC::POBitmapImageRep(reinterpret_cast<u8*>(frame()), fullWidth, fullHeight, top, left, activeWidth,
                                  activeHeight, bitsPerSample, 1, false, stride, 0);
}

// The callback gets a column counted over the full pitch, padding included. With a pitch of 4,
// sample 6 is column 2 of row 1.
void BayerFrame::Fill(const std::function<u16(u64, u64)>& value) {
  const u64 p = pitch();
  for (u64 i = 0; i < samples_; ++i) frame()[i] = value(i % p, i / p);
}

void BayerFrame::FillRandom(u32 seed, u16 low, u16 high) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<u32> dist(low, high);
  for (u64 i = 0; i < samples_; ++i) frame()[i] = static_cast<u16>(dist(gen));
}

std::vector<u16> BayerFrame::Samples() const { return {frame(), frame() + samples_}; }

bool BayerFrame::GuardsIntact() const {
  const auto good = [](u16 v) { return v == kGuardValue; };
  return std::all_of(memory_.begin(), memory_.begin() + kGuardSamples, good) &&
         std::all_of(memory_.end() - kGuardSamples, memory_.end(), good);
}

// Ends are exclusive and summed in 64 bits, so they can't wrap: left 4 and width 10 accept columns
// 4 to 13.
bool BayerFrame::InActiveArea(u64 column, u64 row) const {
  return column >= rep_.GetLeft() && column < u64{rep_.GetLeft()} + rep_.GetActiveWidth() && row >= rep_.GetTop() &&
         row < u64{rep_.GetTop()} + rep_.GetActiveHeight();
}

}  // namespace lumetra::test

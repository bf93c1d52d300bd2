#pragma once
// A block of memory, 32-byte aligned, with guard bytes on both sides that
// hold a canary: a test hands the block to the code under test and then asks
// whether anything outside it was written.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

struct GuardedBlock {
  static constexpr u8 kCanary = 0x5A;
  static constexpr size_t kGuard = 4096;
  explicit GuardedBlock(size_t size) : size(size), bytes(kGuard + size + kGuard + 32, kCanary) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(bytes.data() + kGuard);
    block = bytes.data() + kGuard + (32 - at % 32) % 32;
  }
  // True when no byte outside [block, block + size) changed.
  bool GuardsIntact() const {
    for (const u8* p = bytes.data(); p < block; ++p)
      if (*p != kCanary) return false;
    for (const u8* p = block + size; p < bytes.data() + bytes.size(); ++p)
      if (*p != kCanary) return false;
    return true;
  }
  size_t size;
  std::vector<u8> bytes;
  u8* block = nullptr;
};

}  // namespace lumetra::test

#pragma once
// Byte-order helpers. The kit runs on little-endian hosts; file data in the
// other order is swapped on reading.
#include <bit>
#include <cstring>

#include "foundation/Types.h"

static_assert(std::endian::native == std::endian::little, "the kit assumes a little-endian host");

namespace Vm::IC {

inline u16 Swap16(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }
inline u32 Swap32(u32 v) { return __builtin_bswap32(v); }
inline u64 Swap64(u64 v) { return __builtin_bswap64(v); }

// Loads a value stored in the given byte order from unaligned memory.
inline u16 LoadU16(const void* p, bool bigEndian) {
  u16 v;
  std::memcpy(&v, p, 2);
  return bigEndian ? Swap16(v) : v;
}
inline u32 LoadU32(const void* p, bool bigEndian) {
  u32 v;
  std::memcpy(&v, p, 4);
  return bigEndian ? Swap32(v) : v;
}
inline u64 LoadU64(const void* p, bool bigEndian) {
  u64 v;
  std::memcpy(&v, p, 8);
  return bigEndian ? Swap64(v) : v;
}

}  // namespace Vm::IC

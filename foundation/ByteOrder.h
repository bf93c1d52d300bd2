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

// Swaps the bytes of one 16-, 32- or 64-bit value.
template <class T>
T SwapBytes(T v) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 2) return static_cast<T>(Swap16(static_cast<u16>(v)));
  if constexpr (sizeof(T) == 4) return static_cast<T>(Swap32(static_cast<u32>(v)));
  if constexpr (sizeof(T) == 8) return static_cast<T>(Swap64(static_cast<u64>(v)));
}

// Swaps count consecutive values of type T in place, from file order to host
// order or back; p need not be aligned.
template <class T>
void SwapEach(void* p, u64 count) {
  u8* at = static_cast<u8*>(p);
  for (u64 i = 0; i < count; ++i, at += sizeof(T)) {
    T v;
    std::memcpy(&v, at, sizeof(T));
    v = SwapBytes(v);
    std::memcpy(at, &v, sizeof(T));
  }
}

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

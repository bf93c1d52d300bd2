#pragma once
// Single-value codes: the pair average, a 16-bit logarithmic code with its
// inverse, and the 32-bit FNV-1a hash.
#include <array>
#include <string_view>

#include "foundation/Types.h"

namespace Vm::IC {

// (a + b) >> 1.
inline int AverageU16(u16 a, u16 b) { return (int{a} + int{b}) >> 1; }

// The two codes below are computed once per 16-bit value into tables; the
// lookups run on every full-resolution sample.

// About 4096 x log2(v): 12 fractional bits of the base-2 logarithm, from a
// cubic in the mantissa. 1 -> 0, 2 -> 4096, 65535 -> 65535; 0 gives 2367.
constexpr u16 ComputeLogCode16(u16 value) {
  u16 m = value;
  u32 base = 15 * 4096;
  // Normalise the mantissa into [32768, 65535]; 16-bit shifts.
  if (m < 256) {
    m = static_cast<u16>(m << 8);
    base -= 8 * 4096;
  }
  if (m < 4096) {
    m = static_cast<u16>(m << 4);
    base -= 4 * 4096;
  }
  if (m < 16384) {
    m = static_cast<u16>(m << 2);
    base -= 2 * 4096;
  }
  if (m < 32768) {
    m = static_cast<u16>(m << 1);
    base -= 4096;
  }
  // f: the mantissa's fraction in 16 bits. Products keep their low 32 bits
  // (only 0, whose f is -65536, wraps).
  const u32 f = static_cast<u32>(2 * i32{m} - 65536);
  const u32 q = (f * f) >> 16;
  const u32 c = (q * f) >> 16;
  const i32 p = static_cast<i32>((c * 5208u) >> 16) - static_cast<i32>((q * 19037u) >> 16) +
                static_cast<i32>((f * 46597u) >> 16);
  return static_cast<u16>(base + static_cast<u32>(p >> 3));
}

// About 2^(code / 4096), capped at 65535. 0 -> 1, 4096 -> 2, 61440 -> 32768.
constexpr u16 ComputeLinearFromLogCode16(u16 code) {
  const u32 e = code >> 12;
  const u32 m = code & 0xFFFu;
  const u32 t = m << 4;
  const u32 q = (t * t) >> 16;
  const u32 c = (q * t) >> 16;
  const u32 p = ((c * 5185u) >> 16) + ((q * 14741u) >> 16) + ((m * 729712u) >> 16);
  const u32 v = ((p << e) >> 16) + (1u << e);
  return static_cast<u16>(v < 65535u ? v : 65535u);
}

// Entry v holds ComputeLogCode16(v), entry c ComputeLinearFromLogCode16(c).
extern const std::array<u16, 65536> kLogCode16Table;
extern const std::array<u16, 65536> kLinearFromLogCode16Table;

inline u16 LogCode16(u16 value) { return kLogCode16Table[value]; }
inline u16 LinearFromLogCode16(u16 code) { return kLinearFromLogCode16Table[code]; }

inline constexpr u32 kFnv1aOffsetBasis = 0x811C9DC5u;
inline constexpr u32 kFnv1aPrime = 16777619u;

// FNV-1a of the text's bytes from the offset basis (the basis for "").
u32 Fnv1a32_String(std::string_view text);
// FNV-1a of size bytes from seed, so that a hash can be carried on over
// further bytes; the seed itself when data is null or size is 0.
u32 Fnv1a32_Buffer(const u8* data, u64 size, u32 seed);

}  // namespace Vm::IC

/*
 * Builds the two code tables by running a per-value function over the whole 16-bit range, and
 * hashes bytes one at a time with wrapping 32-bit arithmetic.
 */
#include "foundation/PixelCodes.h"

#include <array>

namespace Vm::IC {
namespace {

template <u16 (*Code)(u16)>
constexpr std::array<u16, 65536> CodeTable() {
  std::array<u16, 65536> table{};
  // The counter is wider than the index, since a u16 would wrap to 0 before reaching 65536.
  for (u32 v = 0; v < 65536; ++v) table[v] = Code(static_cast<u16>(v));
  return table;
}

}  // namespace

// Filled at compile time, so no lookup can run before them.
constexpr std::array<u16, 65536> kLogCode16Table = CodeTable<ComputeLogCode16>();
constexpr std::array<u16, 65536> kLinearFromLogCode16Table = CodeTable<ComputeLinearFromLogCode16>();

u32 Fnv1a32_Buffer(const u8* data, u64 size, u32 seed) {
  if (data == nullptr) return seed;
  u32 h = seed;
  for (u64 i = 0; i < size; ++i) h = (h ^ data[i]) * kFnv1aPrime;
  return h;
}

u32 Fnv1a32_String(std::string_view text) {
  return Fnv1a32_Buffer(reinterpret_cast<const u8*>(text.data()), text.size(), kFnv1aOffsetBasis);
}

}  // namespace Vm::IC

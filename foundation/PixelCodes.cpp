#include "foundation/PixelCodes.h"

namespace Vm::IC {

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

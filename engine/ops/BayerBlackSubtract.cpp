#include "engine/ops/BayerBlackSubtract.h"

#include <algorithm>
#include <cstddef>

namespace Vm::IC {

CImgOpBayerBlackSubtract::~CImgOpBayerBlackSubtract() = default;

void CImgOpBayerBlackSubtract::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  // In 64 bits: the level is a signed 32-bit value, and a negative one (the
  // chain adds this operation only for a positive level) clamps at 65535.
  const i64 black = ctx.settings->blackLevel;
  const u32 width = dst.GetRoiWidth();
  const u32 height = dst.GetRoiHeight();
  const u8* in = src.GetRoiData();
  u8* out = dst.GetRoiData();
  for (u32 y = 0; y < height; ++y) {
    const u16* s = reinterpret_cast<const u16*>(in + static_cast<std::ptrdiff_t>(u64{y} * src.GetStride()));
    u16* d = reinterpret_cast<u16*>(out + static_cast<std::ptrdiff_t>(u64{y} * dst.GetStride()));
    for (u32 x = 0; x < width; ++x) d[x] = static_cast<u16>(std::clamp<i64>(s[x] - black, 0, 65535));
  }
}

}  // namespace Vm::IC

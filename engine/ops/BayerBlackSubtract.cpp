#include "engine/ops/BayerBlackSubtract.h"

#include <algorithm>

namespace Vm::IC {

CImgOpBayerBlackSubtract::~CImgOpBayerBlackSubtract() = default;

void CImgOpBayerBlackSubtract::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  // In 64 bits: the level is a signed 32-bit value, and a negative one (the
  // chain adds this operation only for a positive level) clamps at 65535.
  const i64 black = ctx.settings->blackLevel;
  const u32 width = dst.GetRoiWidth();
  const u32 height = dst.GetRoiHeight();
  const bool inRange = black >= 0 && black <= 65535;
  for (u32 y = 0; y < height; ++y) {
    const u16* s = src.GetRoiRow<const u16>(y);
    u16* d = dst.GetRoiRow<u16>(y);
    if (inRange) {
      bayer_black_subtract_rows::SubtractRow(s, width, static_cast<u16>(black), d);
    } else {
      for (u32 x = 0; x < width; ++x) d[x] = static_cast<u16>(std::clamp<i64>(s[x] - black, 0, 65535));
    }
  }
}

}  // namespace Vm::IC

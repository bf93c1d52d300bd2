#include "engine/ops/Threshold.h"

#include <cstddef>
#include <limits>

namespace Vm::IC {
namespace {

// A threshold in 8-bit units on the 16-bit scale. The product is taken in 64
// bits so that a large threshold cannot wrap; a negative one is never
// exceeded (high) and has nothing below it (low).
i64 HighLimit(i32 threshold) {
  const i64 v = i64{threshold} * 256;
  return v < 0 ? std::numeric_limits<i32>::max() : v;
}
i64 LowLimit(i32 threshold) { return i64{threshold} * 256; }

}  // namespace

void CImgOpThreshold::ProcessTile(const CImageBuffer& src, CImageBuffer&, BandContext& ctx) {
  if (ctx.settings == nullptr || ctx.mask.GetData() == nullptr) return;
  // The mask is laid out like the image buffers: the tile has the same
  // region in both.
  CImageBuffer mask = ctx.mask;
  mask.SetRoi(src.GetRoi());
  const ImageRect& region = src.GetRoi();
  const i64 high = HighLimit(ctx.settings->thresholdHigh);
  const i64 low = LowLimit(ctx.settings->thresholdLow);
  const u8* srcRow = src.GetRoiData();
  u8* maskRow = mask.GetRoiData();
  for (u32 y = 0; y < region.height; ++y) {
    const u16* px = reinterpret_cast<const u16*>(srcRow);
    for (u32 x = 0; x < region.width; ++x, px += 3) {
      u8 bits = 0;
      if (px[0] > high || px[1] > high || px[2] > high) bits |= kMaskAboveHigh;
      if (px[0] < low && px[1] < low && px[2] < low) bits |= kMaskBelowLow;
      maskRow[x] |= bits;
    }
    srcRow += src.GetStride();
    maskRow += mask.GetStride();
  }
}

}  // namespace Vm::IC

/*
 * Narrows 16-bit samples to 8-bit RGB row by row, each image advancing by its own stride.
 */
#include "engine/ops/ConvertToRgb.h"

#include "engine/ops/OutputRows.h"

namespace Vm::IC {

void CImgOpConvertToRgb::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext&) {
  // The source region alone bounds the loop, so dst's region must hold as many pixels.
  const ImageRect& region = src.GetRoi();
  const u8* srcRow = src.GetRoiData();
  u8* dstRow = dst.GetRoiData();
  for (u32 y = 0; y < region.height; ++y) {
    output_rows::simd::ToRgb8(reinterpret_cast<const u16*>(srcRow), dstRow, region.width);
    srcRow += src.GetStride();
    dstRow += dst.GetStride();
  }
}

}  // namespace Vm::IC

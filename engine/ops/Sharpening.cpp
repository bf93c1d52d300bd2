/*
 * Sharpens one tile at a time with the settings Prepare has stored; until it runs, tiles are
 * copied. ProcessTile either copies the rows or builds a luma plane in the band's scratch, one
 * pixel larger on each side, which ApplySharpening reads while writing dst. The pixel arithmetic
 * is left to the vector row kernels.
 */
#include "engine/ops/Sharpening.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/ops/SharpeningRows.h"
#include "foundation/ViewCarver.h"

namespace Vm::IC {
namespace {

constexpr u32 kRowAlignment = 32;

}  // namespace

u64 CImgOpSharpening::ScratchBytes(u32 width, u32 height) {
  // Margin, format and alignment must match the Carve call in ProcessTile, whose scratch check
  // relies on this size.
  return CImageBuffer::RequiredBytes(u64{width} + 2, u64{height} + 2, Grey16, kRowAlignment);
}

void CImgOpSharpening::MakeLuma(const CImageBuffer& src, CImageBuffer& dst) {
  const i64 w = src.GetRoiColumnCount(), h = src.GetRoiRowCount();
  for (i64 y = 0; y < h; ++y) {
    sharpening_rows::simd::LumaRow(src.GetRoiRow<const u16>(y), static_cast<i32>(w), dst.GetRoiRow<u16>(y));
  }
}

void CImgOpSharpening::ApplySharpening(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& luma,
                                       f32 amount) {
  const i64 w = src.GetRoiColumnCount(), h = src.GetRoiRowCount();
  const bool ratio = amount < 0.0f;
  // Fixed point in 1/1024 steps: 0.5 becomes 512, so a detail of 100 adds 50.
  const i32 f = ratio ? 0 : sharpening_rows::AdditiveFactor(amount);
  for (i64 y = 0; y < h; ++y) {
    const u16* in = src.GetRoiRow<const u16>(y);
    // Row -1 here, and row h below, lie in the luma's margin.
    const u16* up = luma.GetRoiRow<const u16>(y - 1);
    const u16* mid = luma.GetRoiRow<const u16>(y);
    const u16* down = luma.GetRoiRow<const u16>(y + 1);
    u16* out = dst.GetRoiRow<u16>(y);
    if (ratio) {
      sharpening_rows::simd::SharpenRatioRow(in, up, mid, down, static_cast<i32>(w), -amount, out);
    } else {
      sharpening_rows::simd::SharpenAddRow(in, up, mid, down, static_cast<i32>(w), f, out);
    }
  }
}

bool CImgOpSharpening::Prepare(const CProcessingSettings& s) {
  // Tested before scaling: 0.002 at scale 0.1 still takes the sharpening path, where factor 0
  // changes nothing.
  copies_ = std::fabs(s.sharpening) < 0.001f;
  amount_ = s.scale * s.sharpening;
  return true;
}

void CImgOpSharpening::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  const i64 w = dst.GetRoiColumnCount(), h = dst.GetRoiRowCount();
  if (copies_) {
    for (i64 y = 0; y < h; ++y)
      std::memmove(dst.GetRoiRow<u8>(y), src.GetRoiRow<const u8>(y), static_cast<size_t>(w * 6));
    return;
  }
  if (w == 0 || h == 0) return;
  if (!ctx.HasScratch(ScratchBytes(static_cast<u32>(w), static_cast<u32>(h)), kOutOfMemory)) return;
  // The luma of the tile and the one pixel around it that the blur reads.
  ViewCarver carver(ctx.scratch, ctx.scratchSize);
  CImageBuffer luma;
  carver.Carve(luma, static_cast<u32>(w) + 2, static_cast<u32>(h) + 2, 0, Grey16, kRowAlignment);
  MakeLuma(src.Grown(1), luma);
  // Shrinking the region by one lines luma's row and column 0 up with the tile's.
  ApplySharpening(src, dst, luma.Grown(-1), amount_);
}

}  // namespace Vm::IC

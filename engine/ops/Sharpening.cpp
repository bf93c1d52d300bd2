/*
 * Sharpens a tile in two passes: a 16-bit luma of the tile and a one-pixel ring is built in the
 * context's scratch memory, then each output row is computed from its source row and three luma
 * rows. A setting near zero skips both passes and copies the pixels.
 */
#include "engine/ops/Sharpening.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/ops/SharpeningRows.h"

namespace Vm::IC {
namespace {

constexpr u32 kRowAlignment = 32;

i64 RoiW(const CImageBuffer& b) { return std::max<i64>(static_cast<i32>(b.GetRoiWidth()), 0); }
i64 RoiH(const CImageBuffer& b) { return std::max<i64>(static_cast<i32>(b.GetRoiHeight()), 0); }

template <typename T>
T* Row(const CImageBuffer& b, i64 y) {
  return reinterpret_cast<T*>(b.GetRoiData() + static_cast<std::ptrdiff_t>(y * i64{b.GetStride()}));
}

}  // namespace

u64 CImgOpSharpening::ScratchBytes(u32 width, u32 height) {
  // For 512 x 8, the 1028 bytes of a row round up to 1056, and 10 rows take 10560.
  const u64 rowBytes = (2 * (u64{width} + 2) + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  return rowBytes * (u64{height} + 2);
}

void CImgOpSharpening::MakeLuma(const CImageBuffer& src, CImageBuffer& dst) {
  const i64 w = RoiW(src), h = RoiH(src);
  for (i64 y = 0; y < h; ++y) simd::LumaRow(Row<const u16>(src, y), static_cast<i32>(w), Row<u16>(dst, y));
}

void CImgOpSharpening::ApplySharpening(const CImageBuffer& src, CImageBuffer& dst, const CImageBuffer& luma,
                                       f32 amount) {
  const i64 w = RoiW(src), h = RoiH(src);
  const bool ratio = amount < 0.0f;
  const i32 f = ratio ? 0 : sharpen_rows::AdditiveFactor(amount);
  for (i64 y = 0; y < h; ++y) {
    const u16* in = Row<const u16>(src, y);
    // For y = 0 this lies before the region, so luma's region must sit inside a larger buffer.
    const u16* up = Row<const u16>(luma, y - 1);
    const u16* mid = Row<const u16>(luma, y);
    const u16* down = Row<const u16>(luma, y + 1);
    u16* out = Row<u16>(dst, y);
    if (ratio) {
      simd::SharpenRatioRow(in, up, mid, down, static_cast<i32>(w), -amount, out);
    } else {
      simd::SharpenAddRow(in, up, mid, down, static_cast<i32>(w), f, out);
    }
  }
}

void CImgOpSharpening::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  const CProcessingSettings& s = *ctx.settings;
  const i64 w = RoiW(dst), h = RoiH(dst);
  if (std::fabs(s.sharpening) < 0.001f) {
    // A pixel is three 16-bit samples, 6 bytes; memmove also allows src and dst to overlap.
    for (i64 y = 0; y < h; ++y) std::memmove(Row<u8>(dst, y), Row<const u8>(src, y), static_cast<size_t>(w * 6));
    return;
  }
  if (w == 0 || h == 0) return;
  if (ctx.scratch == nullptr || ScratchBytes(static_cast<u32>(w), static_cast<u32>(h)) > ctx.scratchSize) {
    std::fputs(kOutOfMemory, stdout);
    ctx.failed = 1;
    return;
  }
  CImageBuffer wide = src;
  // The negative shrink grows the region by the ring, so src needs readable pixels there.
  wide.ShrinkRoi(-1);
  CImageBuffer luma;
  luma.Attach(static_cast<u32>(w) + 2, static_cast<u32>(h) + 2, 0, Grey16, kRowAlignment, ctx.scratch);
  MakeLuma(wide, luma);
  // Must follow MakeLuma, which fills the ring too; from here row 0 is the tile's first row and
  // the ring is reached at -1.
  luma.ShrinkRoi(1);
  ApplySharpening(src, dst, luma, s.scale * s.sharpening);
}

}  // namespace Vm::IC

#include "engine/ops/FocusMask.h"

#include <algorithm>
#include <cmath>

#include "engine/ops/CreateBaseProxy.h"

namespace Vm::IC {
namespace {

// Widest chunk of the vertical pass: one accumulator per column on the stack.
constexpr u32 kChunkColumns = 4096;

// The source rows of output row `row` (counted in the destination frame) and
// their weights in 1/1024: the first row from its covered part, the last from
// what the interval still needs, the rows between 1024 each. Positions come
// from the row itself, not from the band's first row, so every band split
// gives the same rows and weights.
struct RowSpan {
  i64 first = 0;
  i64 last = 0;
  i64 firstWeight = 0;
  i64 lastWeight = 0;
};

RowSpan VerticalSpan(f32 sy, i64 totalWeight, u32 row) {
  RowSpan s;
  const f32 p = static_cast<f32>(row) * sy;
  s.first = static_cast<i64>(p);
  const i64 end = static_cast<i64>(std::ceil(p + sy));
  s.last = end - 1;
  if (s.last <= s.first) {
    // The interval lies inside one row, which takes all of it.
    s.last = s.first;
    s.firstWeight = totalWeight;
    return s;
  }
  s.firstWeight = static_cast<i64>((std::floor(p + 1.0f) - p) * 1024.0f + 0.5f);
  // The rounded first weight can leave the last row -1 where it covers almost
  // nothing; it counts 0, so that no sum goes below zero.
  s.lastWeight = std::max<i64>((s.first - end + 2) * 1024 - s.firstWeight + totalWeight, 0);
  return s;
}

i64 Clamp(i64 v, i64 lo, i64 hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

CImgOpFocusMask::Steps CImgOpFocusMask::GetSteps(f32 scale) {
  Steps steps;
  if (!(scale > 0.0f)) return steps;
  const f64 r = 1.0 / static_cast<f64>(scale);
  // Steps are 16.16 numbers of 32 bits: smaller scales cannot be expressed.
  if (!(r >= 1.0 && r <= 65536.0)) return steps;
  const f64 wide = std::max(r, 2.0);
  i32 n = static_cast<i32>(wide);
  const i32 d = CImgOpCreateBaseProxy::GetDecimationFactor(static_cast<f32>(1.0 / wide));
  if (d > 1) {
    n = std::clamp(n / d * d, 2, 32);
  } else {
    n = std::clamp(n, 2, 4);
  }
  steps.n = n;
  steps.sx = r;
  steps.sy = static_cast<f32>(r / n);
  return steps;
}

u64 CImgOpFocusMask::ScratchBytes(f32 scale, const ImageRect& dstRegion) {
  const Steps steps = GetSteps(scale);
  if (steps.n == 0 || dstRegion.width == 0 || dstRegion.height == 0) return 0;
  const i64 total = static_cast<i64>(steps.sy * 65536.0f) / 64;
  const i64 first = VerticalSpan(steps.sy, total, dstRegion.top).first;
  const i64 last = VerticalSpan(steps.sy, total, dstRegion.top + dstRegion.height - 1).last;
  return static_cast<u64>(last - first + 1) * dstRegion.width * sizeof(u16);
}

void CImgOpFocusMask::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  const ImageRect& region = dst.GetRoi();
  if (ctx.settings == nullptr || region.width == 0 || region.height == 0) return;
  if (src.GetData() == nullptr || src.GetWidth() == 0 || src.GetHeight() == 0) return;
  const Steps steps = GetSteps(ctx.settings->scale);
  if (steps.n == 0) return;
  const u64 need = ScratchBytes(ctx.settings->scale, region);
  if (!ctx.HasScratch(need, kOutOfMemory)) return;
  const u32 width = region.width;
  const i64 n = steps.n;

  // Positions are taken in the destination buffer's frame and read from the
  // source shifted by the offset between the two tiles, which is the same
  // for every band.
  const i64 dx = i64{src.GetRoiX()} - i64{region.left};
  const i64 dy = i64{src.GetRoiY()} - i64{region.top};
  const i64 lastColumn = i64{src.GetWidth()} - 1;
  const i64 lastRow = i64{src.GetHeight()} - 1;

  // Horizontal steps and start in 16.16.
  const f64 leftPosition = static_cast<f64>(region.left) * steps.sx;
  const i64 x0 = static_cast<i64>(leftPosition) / n * n;
  const f64 fx = (leftPosition / static_cast<f64>(n) - std::floor(leftPosition / static_cast<f64>(n))) * steps.sx;
  const i64 step = static_cast<i64>(steps.sx * 65536.0);
  const i64 start = static_cast<i64>(fx * 65536.0);
  const i64 hScale = static_cast<i64>(65536.0 / steps.sx);
  const i64 hTotal = step / 64;

  const i64 vTotal = static_cast<i64>(steps.sy * 65536.0f) / 64;
  const i64 vScale = static_cast<i64>(65536.0f / steps.sy);
  const i64 firstRow = VerticalSpan(steps.sy, vTotal, region.top).first;
  const i64 rows = static_cast<i64>(need / (u64{width} * sizeof(u16)));

  // Horizontal pass: every source row the vertical pass reads, into scratch.
  u16* reduced = reinterpret_cast<u16*>(ctx.scratch);
  for (i64 k = 0; k < rows; ++k) {
    const i64 sourceRow = Clamp(dy + firstRow + k, 0, lastRow);
    const u16* in = reinterpret_cast<const u16*>(src.GetData() + sourceRow * src.GetStride());
    const auto sample = [&](i64 i) -> i64 { return in[Clamp(dx + x0 + i, 0, lastColumn)]; };
    u16* out = reduced + k * width;
    for (u32 x = 0; x < width; ++x) {
      const i64 p = x * step + start;
      const i64 i0 = p >> 16;
      const i64 i1 = (p + step + 65535) >> 16;
      i64 sum;
      if (i1 - i0 <= 1) {
        sum = sample(i0) * hTotal;
      } else {
        const i64 w0 = (65536 - (p & 0xFFFF)) / 64;
        sum = sample(i0) * w0;
        for (i64 i = i0 + 1; i < i1 - 1; ++i) sum += sample(i) * 1024;
        sum += sample(i1 - 1) * ((i0 - i1 + 2) * 1024 - w0 + hTotal);
      }
      out[x] = static_cast<u16>(((sum / 1024) * hScale + 32768) >> 16);
    }
  }

  // Vertical pass in chunks of columns, then the saturated byte and the mask.
  CImageBuffer mask = ctx.mask;
  mask.SetRoi(region);
  const bool hasMask = mask.GetData() != nullptr;
  const u8 threshold = static_cast<u8>(ctx.settings->focusMaskThreshold);
  i64 acc[kChunkColumns];
  for (u32 c0 = 0; c0 < width; c0 += kChunkColumns) {
    const u32 chunk = std::min(kChunkColumns, width - c0);
    for (u32 y = 0; y < region.height; ++y) {
      const RowSpan span = VerticalSpan(steps.sy, vTotal, region.top + y);
      std::fill(acc, acc + chunk, i64{0});
      for (i64 r = span.first; r <= span.last; ++r) {
        const i64 weight = r == span.first ? span.firstWeight : (r == span.last ? span.lastWeight : 1024);
        const u16* in = reduced + (r - firstRow) * width + c0;
        for (u32 x = 0; x < chunk; ++x) acc[x] += in[x] * weight;
      }
      u8* out = dst.GetRoiRow<u8>(y) + c0;
      u8* bits = hasMask ? mask.GetRoiRow<u8>(y) + c0 : nullptr;
      for (u32 x = 0; x < chunk; ++x) {
        const u8 value = static_cast<u8>(std::min<i64>(((acc[x] / 1024) * vScale + 32768) >> 16, 255));
        out[x] = value;
        if (bits != nullptr && value >= threshold) bits[x] |= kMaskInFocus;
      }
    }
  }
}

}  // namespace Vm::IC

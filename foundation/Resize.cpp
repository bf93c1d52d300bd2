#include "foundation/Resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/ResizeKernels.h"

namespace Vm::IC {
namespace resize_detail {
namespace {

// Region positions are read as signed 32-bit numbers, as region sizes are.
i64 RoiX(const CImageBuffer& b) { return static_cast<i32>(b.GetRoiX()); }
i64 RoiY(const CImageBuffer& b) { return static_cast<i32>(b.GetRoiY()); }

// Columns and rows of the extent from the region's origin on: how much a
// function whose output size the destination region does not bound may write.
i64 RoomRight(const CImageBuffer& b) { return std::max<i64>(i64{b.GetWidth()} - RoiX(b), 0); }
i64 RoomBelow(const CImageBuffer& b) { return std::max<i64>(i64{b.GetHeight()} - RoiY(b), 0); }

// Pixels of the extent just outside the region, on each side.
bool HasColumnLeft(const CImageBuffer& b) { return RoiX(b) >= 1; }
bool HasRowAbove(const CImageBuffer& b) { return RoiY(b) >= 1; }
bool HasColumnRight(const CImageBuffer& b) { return RoiX(b) + b.GetRoiColumnCount() < i64{b.GetWidth()}; }
bool HasRowBelow(const CImageBuffer& b) { return RoiY(b) + b.GetRoiRowCount() < i64{b.GetHeight()}; }

// Copies src's region to the start of dst's region, as far as dst's extent
// reaches.
void CopyRegion(const CImageBuffer& src, const CImageBuffer& dst, u32 bytesPerPixel) {
  const i64 w = std::min(src.GetRoiColumnCount(), RoomRight(dst));
  const i64 h = std::min(src.GetRoiRowCount(), RoomBelow(dst));
  if (w == 0 || h == 0 || bytesPerPixel == 0) return;
  for (i64 y = 0; y < h; ++y) {
    // memmove: callers may copy a view onto itself.
    std::memmove(dst.GetRoiRow<u8>(y), src.GetRoiRow<u8>(y), static_cast<size_t>(w * bytesPerPixel));
  }
}

// ---------------------------------------------------------------------------
// Half-size reduction

// One output pixel from explicit source columns (the region's edges).
template <int C>
void Reduce2xPixel(const u16* a, const u16* b, const u16* c, i64 left, i64 centre, i64 right, u16* out) {
  for (int ch = 0; ch < C; ++ch) {
    const auto v = [&](i64 col) {
      const i64 i = col * C + ch;
      return u32{a[i]} + 2 * u32{b[i]} + u32{c[i]};
    };
    out[ch] = static_cast<u16>((v(left) + 2 * v(centre) + v(right)) >> 4);
  }
}

template <int C>
void Reduce2xSpan(const u16* a, const u16* b, const u16* c, u16* out, i64 count) {
  if (count <= 0) return;
  u32 left[C];
  for (int ch = 0; ch < C; ++ch) left[ch] = u32{a[ch - C]} + 2 * u32{b[ch - C]} + u32{c[ch - C]};
  for (i64 x = 0; x < count; ++x) {
    const i64 i = 2 * x * C;
    for (int ch = 0; ch < C; ++ch) {
      const u32 centre = u32{a[i + ch]} + 2 * u32{b[i + ch]} + u32{c[i + ch]};
      const u32 right = u32{a[i + C + ch]} + 2 * u32{b[i + C + ch]} + u32{c[i + C + ch]};
      out[x * C + ch] = static_cast<u16>((left[ch] + 2 * centre + right) >> 4);
      // The right column's sums are the left neighbour of the next pixel.
      left[ch] = right;
    }
  }
}

template <int C>
void Reduce2x(void (*span)(const u16*, const u16*, const u16*, u16*, i64), const CImageBuffer& src,
              const CImageBuffer& dst) {
  const i64 w = src.GetRoiColumnCount();
  const i64 h = src.GetRoiRowCount();
  const i64 outW = std::min((w + 1) / 2, RoomRight(dst));
  const i64 outH = std::min((h + 1) / 2, RoomBelow(dst));
  if (outW == 0 || outH == 0) return;
  // Margin columns: from the extent, or the edge column repeated.
  const i64 colLeft = HasColumnLeft(src) ? -1 : 0;
  const i64 colRight = HasColumnRight(src) ? w : w - 1;
  // Output pixels 1 .. interiorEnd - 1 read columns inside the region.
  const i64 interiorEnd = std::min(outW, w / 2);
  for (i64 y = 0; y < outH; ++y) {
    const i64 yc = 2 * y;
    const i64 ya = yc > 0 || HasRowAbove(src) ? yc - 1 : yc;
    const i64 yb = yc + 1 < h || HasRowBelow(src) ? yc + 1 : yc;
    const u16* a = src.GetRoiRow<const u16>(ya);
    const u16* b = src.GetRoiRow<const u16>(yc);
    const u16* c = src.GetRoiRow<const u16>(yb);
    u16* out = dst.GetRoiRow<u16>(y);
    Reduce2xPixel<C>(a, b, c, colLeft, 0, w > 1 ? 1 : colRight, out);
    if (interiorEnd > 1) span(a + 2 * C, b + 2 * C, c + 2 * C, out + C, interiorEnd - 1);
    for (i64 x = std::max<i64>(interiorEnd, 1); x < outW; ++x) {
      const i64 col = 2 * x;
      Reduce2xPixel<C>(a, b, c, col - 1, col, col + 1 < w ? col + 1 : colRight, out + x * C);
    }
  }
}

// ---------------------------------------------------------------------------
// Area resample

// 16.16 fixed point: the value times 65536, truncated toward zero.
i64 Fixed16(f64 v) { return static_cast<i64>(v * 65536.0); }

bool AreaStepInRange(f64 step) { return step >= 1.0 && step < 65536.0; }
bool OffsetInRange(f64 offset) { return std::fabs(offset) < 65536.0; }

// 65536 / step in single precision, truncated.
u32 AreaNorm(f64 step) { return static_cast<u32>(65536.0f / static_cast<f32>(step)); }

// ((sum >> 10) x norm + 32768) >> 16, in 64 bits and limited to 65535. A row
// position rounded up to single precision can add a row of weight 0 after
// whole ones, so the weights exceed the step by one unit: a white pixel then
// passes 65535 (and would wrap a 32-bit product to nearly black).
u16 AreaValue(u64 sum, u32 norm) {
  const u64 v = ((sum >> 10) * norm + 32768) >> 16;
  return static_cast<u16>(std::min<u64>(v, 65535));
}

// Footprint of output column j in the horizontal pass: source pixels first to
// last with the weights of the first and last (10-bit units; 1024 between).
struct AreaColumn {
  i64 first;
  i64 last;
  u32 wFirst;
  u32 wLast;
};

AreaColumn AreaColumnAt(i64 j, i64 s, i64 o) {
  // 64-bit positions: the same as 32-bit ones for sources below 65536 pixels.
  const i64 pos = j * s + o;
  const i64 first = pos >> 16;
  const i64 end = (pos + s + 65535) >> 16;
  const i64 wFirst = (65536 - (pos & 0xFFFF)) >> 6;
  const i64 wLast = std::max<i64>((s >> 6) - wFirst - 1024 * (end - 1 - first - 1), 0);
  return {first, std::max(end - 1, first), static_cast<u32>(wFirst), static_cast<u32>(wLast)};
}

// One output pixel of the horizontal pass, any footprint: positions outside
// the row take the edge pixel.
void AreaHorizontalPixel(const u16* row, i64 srcW, const AreaColumn& col, u32 norm, u16* out) {
  u64 sum[3] = {0, 0, 0};
  for (i64 k = col.first; k <= col.last; ++k) {
    const u64 w = k == col.first ? col.wFirst : k == col.last ? col.wLast : 1024;
    const u16* p = row + std::clamp<i64>(k, 0, srcW - 1) * 3;
    for (int ch = 0; ch < 3; ++ch) sum[ch] += u64{p[ch]} * w;
  }
  for (int ch = 0; ch < 3; ++ch) out[ch] = AreaValue(sum[ch], norm);
}

// The horizontal pass row by row: each row is reduced into the destination's
// first row, which then overwrites the beginning of the source row.
void AreaHorizontalByRows(const CImageBuffer& src, const CImageBuffer& dst, i64 interW, i64 s, i64 o, u32 norm) {
  const i64 srcW = src.GetRoiColumnCount();
  const i64 dstW = dst.GetRoiColumnCount();
  u16* temp = dst.GetRoiRow<u16>(0);
  for (i64 y = 0; y < src.GetRoiRowCount(); ++y) {
    u16* row = src.GetRoiRow<u16>(y);
    for (i64 j = 0; j < dstW; ++j) AreaHorizontalPixel(row, srcW, AreaColumnAt(j, s, o), norm, temp + j * 3);
    std::memcpy(row, temp, static_cast<size_t>(interW * 6));
  }
}

// The taps of one block of output columns: the first source pixel and
// kMaxAreaTaps weights from it on, 0 past the footprint.
struct AreaTapBlock {
  i32 first[kAreaBlock];
  u16 weights[kMaxAreaTaps * kAreaBlock];
};

template <int K>
void AreaTapsSpan(const u16* row, const i32* first, const u16* weights, i64 count, u32 norm, u16* out) {
  for (i64 j = 0; j < count; ++j) {
    const u16* p = row + i64{first[j]} * 3;
    u32 s0 = 0, s1 = 0, s2 = 0;
    for (int k = 0; k < K; ++k) {
      const u32 w = weights[k * kAreaBlock + j];
      s0 += u32{p[3 * k]} * w;
      s1 += u32{p[3 * k + 1]} * w;
      s2 += u32{p[3 * k + 2]} * w;
    }
    out[3 * j] = AreaValue(s0, norm);
    out[3 * j + 1] = AreaValue(s1, norm);
    out[3 * j + 2] = AreaValue(s2, norm);
  }
}

// The horizontal pass in blocks of output columns, each block over all rows,
// with its taps worked out once. Block b overwrites source columns below its
// end, which no later block reads, as long as column j reads from column j
// on (offset >= 0) and the destination is no wider than the source.
void AreaHorizontalByBlocks(const ResizeKernels& kernels, const CImageBuffer& src, const CImageBuffer& dst,
                            i32 taps, i64 s, i64 o, u32 norm) {
  const i64 srcW = src.GetRoiColumnCount();
  const i64 dstW = dst.GetRoiColumnCount();
  AreaTapBlock block;
  u16 out[kAreaBlock * 3];
  for (i64 j0 = 0; j0 < dstW; j0 += kAreaBlock) {
    const i64 n = std::min(kAreaBlock, dstW - j0);
    // Columns whose taps stay inside the row come first (first only grows).
    i64 inside = 0;
    for (i64 j = 0; j < n; ++j) {
      const AreaColumn col = AreaColumnAt(j0 + j, s, o);
      const i64 count = col.last - col.first + 1;
      block.first[j] = static_cast<i32>(col.first);
      for (i32 k = 0; k < taps; ++k) {
        const u32 w = k == 0 ? col.wFirst : k < count - 1 ? 1024 : k == count - 1 ? col.wLast : 0;
        block.weights[k * kAreaBlock + j] = static_cast<u16>(w);
      }
      if (col.first + taps <= srcW) inside = j + 1;
    }
    for (i64 y = 0; y < src.GetRoiRowCount(); ++y) {
      u16* row = src.GetRoiRow<u16>(y);
      kernels.areaHorizontal(row, block.first, block.weights, taps, inside, norm, out);
      for (i64 j = inside; j < n; ++j) AreaHorizontalPixel(row, srcW, AreaColumnAt(j0 + j, s, o), norm, out + j * 3);
      std::memcpy(row + j0 * 3, out, static_cast<size_t>(n * 6));
    }
  }
}

// Vertical footprint of one output row: count rows from first, weighted
// wFirst, 1024 ..., wLast (a single row: wFirst).
struct AreaRows {
  i64 first;
  i64 count;
  u32 wFirst;
  u32 wLast;
};

AreaRows AreaRowsAt(i64 i, f64 step, f64 offset) {
  const f32 y = static_cast<f32>(static_cast<f64>(i) * step + offset);
  const i64 first = static_cast<i64>(y);
  const i64 end = static_cast<i64>(std::ceil(static_cast<f64>(y) + step));
  // The first row's share, (floor(y) + 1 - y) in single precision. floor(y)
  // + 1 is formed exactly: y + 1 in single precision rounds up to the next
  // integer when y is the last value below a power of two, which would give
  // that row the weight of a whole one.
  const f32 next = static_cast<f32>(std::floor(static_cast<f64>(y)) + 1.0);
  const i64 wFirst = static_cast<i64>((next - y) * 1024.0f + 0.5f);
  const i64 ws = Fixed16(step) >> 6;
  const i64 count = std::max<i64>(end - first, 1);
  const i64 wLast = std::max<i64>(ws - wFirst - 1024 * (count - 2), 0);
  return {first, count, static_cast<u32>(wFirst), static_cast<u32>(wLast)};
}

u32 AreaRowWeight(const AreaRows& r, i64 k) {
  if (k == 0) return r.wFirst;
  return k == r.count - 1 ? r.wLast : 1024;
}

void ResizeAreaImpl(const ResizeKernels& kernels, const CImageBuffer& src, const CImageBuffer& dst, f64 stepX,
                    f64 stepY, f64 offsetX, f64 offsetY) {
  if (stepX == 1.0 && stepY == 1.0 && offsetX == 0.0 && offsetY == 0.0) {
    CopyRegion(src, dst, 6);
    return;
  }
  if (!AreaStepInRange(stepX) || !AreaStepInRange(stepY) || !OffsetInRange(offsetX) || !OffsetInRange(offsetY)) {
    return;
  }
  const i64 srcW = src.GetRoiColumnCount();
  const i64 srcH = src.GetRoiRowCount();
  const i64 dstW = dst.GetRoiColumnCount();
  const i64 dstH = dst.GetRoiRowCount();
  if (srcW == 0 || srcH == 0 || dstW == 0 || dstH == 0) return;

  // Horizontal pass: every source row is reduced across and overwrites its
  // own beginning, so the source serves as the intermediate image. A
  // destination wider than the source keeps only the source's width of
  // intermediate columns; the vertical pass repeats the last for the others.
  const i64 interW = std::min(dstW, srcW);
  {
    const i64 s = Fixed16(stepX);
    const i64 o = Fixed16(offsetX);
    const u32 norm = AreaNorm(stepX);
    // A footprint covers at most ceil(step) + 1 pixels; two taps at least.
    const i64 taps = std::max<i64>(static_cast<i64>(std::ceil(stepX)) + 1, 2);
    if (o >= 0 && dstW <= srcW && taps <= kMaxAreaTaps) {
      AreaHorizontalByBlocks(kernels, src, dst, static_cast<i32>(taps), s, o, norm);
    } else {
      AreaHorizontalByRows(src, dst, interW, s, o, norm);
    }
  }

  // Vertical pass over the intermediate rows.
  const u32 norm = AreaNorm(stepY);
  const i64 samples = interW * 3;
  for (i64 i = 0; i < dstH; ++i) {
    const AreaRows r = AreaRowsAt(i, stepY, offsetY);
    u16* out = dst.GetRoiRow<u16>(i);
    const auto rowAt = [&](i64 k) { return src.GetRoiRow<const u16>(std::clamp<i64>(r.first + k, 0, srcH - 1)); };
    if (r.count <= kMaxAreaRows) {
      const u16* rows[kMaxAreaRows];
      u32 weights[kMaxAreaRows];
      for (i64 k = 0; k < r.count; ++k) {
        rows[k] = rowAt(k);
        weights[k] = AreaRowWeight(r, k);
      }
      kernels.areaVertical(rows, weights, static_cast<i32>(r.count), samples, norm, out);
    } else {
      // Steps beyond 64: sums wider than 32 bits.
      for (i64 n = 0; n < samples; ++n) {
        u64 sum = 0;
        for (i64 k = 0; k < r.count; ++k) sum += u64{rowAt(k)[n]} * AreaRowWeight(r, k);
        out[n] = AreaValue(sum, norm);
      }
    }
    for (i64 j = interW; j < dstW; ++j) std::memcpy(out + j * 3, out + (interW - 1) * 3, 6);
  }
}

// ---------------------------------------------------------------------------
// Nearest-neighbour resample

bool NearestStepInRange(f64 step) { return step >= 0.0 && step < 65536.0; }

// Source index of destination index j, limited to the source region: the
// last position of a step that rounds up can fall one past it.
i64 NearestIndex(i64 j, i64 step16, i64 offset16, i64 size) {
  return std::clamp<i64>((offset16 + 32768 + j * step16) >> 16, 0, size - 1);
}

// Source columns of one block of destination columns are worked out once for
// all rows.
constexpr i64 kNearestBlock = 4096;

template <size_t B>
void GatherSpan(const u8* row, const i32* offsets, u8* out, i64 count) {
  for (i64 j = 0; j < count; ++j) std::memcpy(out + j * B, row + i64{offsets[j]} * B, B);
}

// Nearest neighbour for B-byte pixels.
template <size_t B>
void ResizeNearestImpl(const CImageBuffer& src, const CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX,
                       f64 offsetY) {
  if (!NearestStepInRange(stepX) || !NearestStepInRange(stepY) || !OffsetInRange(offsetX) ||
      !OffsetInRange(offsetY)) {
    return;
  }
  const i64 srcW = src.GetRoiColumnCount();
  const i64 srcH = src.GetRoiRowCount();
  const i64 dstW = dst.GetRoiColumnCount();
  const i64 dstH = dst.GetRoiRowCount();
  if (srcW == 0 || srcH == 0 || dstW == 0 || dstH == 0) return;
  const i64 sx = Fixed16(stepX), ox = Fixed16(offsetX);
  const i64 sy = Fixed16(stepY), oy = Fixed16(offsetY);
  i32 offsets[kNearestBlock];
  for (i64 j0 = 0; j0 < dstW; j0 += kNearestBlock) {
    const i64 n = std::min(kNearestBlock, dstW - j0);
    for (i64 j = 0; j < n; ++j) offsets[j] = static_cast<i32>(NearestIndex(j0 + j, sx, ox, srcW));
    for (i64 i = 0; i < dstH; ++i) {
      GatherSpan<B>(src.GetRoiRow<const u8>(NearestIndex(i, sy, oy, srcH)), offsets, dst.GetRoiRow<u8>(i) + j0 * B, n);
    }
  }
}

// ---------------------------------------------------------------------------
// Bilinear resample

template <int C>
void ResizeBilinearImpl(const CImageBuffer& src, const CImageBuffer& dst) {
  const i64 srcW = src.GetRoiColumnCount();
  const i64 srcH = src.GetRoiRowCount();
  const i64 dstW = dst.GetRoiColumnCount();
  const i64 dstH = dst.GetRoiRowCount();
  if (srcW == dstW) {
    CopyRegion(src, dst, 2 * C);
    return;
  }
  if (srcW == 0 || srcH == 0 || dstW == 0 || dstH == 0) return;
  const f32 s = static_cast<f32>(dstW) / static_cast<f32>(srcW);
  const f32 maxX = static_cast<f32>(srcW - 1);
  const f32 maxY = static_cast<f32>(srcH - 1);
  for (i64 i = 0; i < dstH; ++i) {
    const f32 y = std::clamp((static_cast<f32>(i) + 0.5f) / s - 0.5f, 0.0f, maxY);
    const f32 y0f = std::floor(y);
    const i64 y0 = static_cast<i64>(y0f);
    const f32 fy = y - y0f;
    const u16* r0 = src.GetRoiRow<const u16>(y0);
    // The next row is read only when its weight is not 0 (not at the last row).
    const u16* r1 = fy != 0.0f ? src.GetRoiRow<const u16>(y0 + 1) : nullptr;
    u16* out = dst.GetRoiRow<u16>(i);
    for (i64 j = 0; j < dstW; ++j) {
      const f32 x = std::clamp((static_cast<f32>(j) + 0.5f) / s - 0.5f, 0.0f, maxX);
      const f32 x0f = std::floor(x);
      const i64 x0 = static_cast<i64>(x0f);
      const f32 fx = x - x0f;
      for (int ch = 0; ch < C; ++ch) {
        const i64 k = x0 * C + ch;
        f32 v = static_cast<f32>(r0[k]) * (1.0f - fx) * (1.0f - fy);
        if (fx != 0.0f) v += static_cast<f32>(r0[k + C]) * fx * (1.0f - fy);
        if (r1 != nullptr) {
          v += static_cast<f32>(r1[k]) * (1.0f - fx) * fy;
          if (fx != 0.0f) v += static_cast<f32>(r1[k + C]) * fx * fy;
        }
        out[j * C + ch] = static_cast<u16>(std::clamp(v, 0.0f, 65535.0f));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// In-place enlargement

// Largest picture size p (at least 1) with ceil(p x factor) <= size, in
// single precision as the callers size the enlarged region.
i64 PictureSize(i64 size, f32 factor) {
  const auto enlarged = [&](i64 p) { return std::ceil(static_cast<f32>(p) * factor); };
  i64 p = static_cast<i64>(static_cast<f64>(size) / static_cast<f64>(factor));
  while (p > 1 && enlarged(p) > static_cast<f32>(size)) --p;
  while (p < size && enlarged(p + 1) <= static_cast<f32>(size)) ++p;
  return std::max<i64>(p, 1);
}

}  // namespace

void Reduce2xSpanU16(const u16* above, const u16* mid, const u16* below, u16* out, i64 count) {
  Reduce2xSpan<1>(above, mid, below, out, count);
}

void Reduce2xSpanU16x3(const u16* above, const u16* mid, const u16* below, u16* out, i64 count) {
  Reduce2xSpan<3>(above, mid, below, out, count);
}

void AreaVerticalSpan(const u16* const* rows, const u32* weights, i32 rowCount, i64 samples, u32 norm,
                      u16* out) {
  for (i64 n = 0; n < samples; ++n) {
    u32 sum = 0;
    for (i32 k = 0; k < rowCount; ++k) sum += u32{rows[k][n]} * weights[k];
    out[n] = AreaValue(sum, norm);
  }
}

void AreaHorizontalSpan(const u16* row, const i32* first, const u16* weights, i32 taps, i64 count, u32 norm,
                        u16* out) {
  switch (taps) {
    case 2: AreaTapsSpan<2>(row, first, weights, count, norm, out); break;
    case 3: AreaTapsSpan<3>(row, first, weights, count, norm, out); break;
    case 4: AreaTapsSpan<4>(row, first, weights, count, norm, out); break;
    default: AreaTapsSpan<kMaxAreaTaps>(row, first, weights, count, norm, out); break;
  }
}

void UpsampleEvenRowSpan(const u16* row, u16* out, i64 pairs) {
  for (i64 x = 0; x < pairs; ++x) {
    const u16* a = row + x * 3;
    u16* o = out + x * 6;
    for (int ch = 0; ch < 3; ++ch) {
      o[ch] = a[ch];
      o[3 + ch] = static_cast<u16>((u32{a[ch]} + a[3 + ch] + 1) >> 1);
    }
  }
}

void UpsampleOddRowSpan(const u16* row, const u16* below, u16* out, i64 pairs) {
  for (i64 x = 0; x < pairs; ++x) {
    const u16* a = row + x * 3;
    const u16* c = below + x * 3;
    u16* o = out + x * 6;
    for (int ch = 0; ch < 3; ++ch) {
      o[ch] = static_cast<u16>((u32{a[ch]} + c[ch] + 1) >> 1);
      o[3 + ch] = static_cast<u16>((u32{a[ch]} + a[3 + ch] + c[ch] + c[3 + ch] + 2) >> 2);
    }
  }
}

namespace {

// One tile of the transpose, source columns [x0, x1) and rows [y0, y1).
// Moves of 8 bytes for the source columns before wideFrom and the source
// rows before wideTo; 6 bytes elsewhere.
void TransposeTile(const u8* from, i64 fromStride, u8* to, i64 toStride, i64 x0, i64 x1, i64 y0, i64 y1,
                   i64 wideFrom, i64 wideTo) {
  for (i64 x = x0; x < x1; ++x) {
    u8* out = to + static_cast<std::ptrdiff_t>(x * toStride);
    const u8* column = from + static_cast<std::ptrdiff_t>(x * 6);
    i64 y = y0;
    if (x < wideFrom) {
      for (const i64 end = std::min(y1, wideTo); y < end; ++y) {
        u64 v;
        std::memcpy(&v, column + static_cast<std::ptrdiff_t>(y * fromStride), 8);
        std::memcpy(out + y * 6, &v, 8);
      }
    }
    for (; y < y1; ++y) std::memcpy(out + y * 6, column + static_cast<std::ptrdiff_t>(y * fromStride), 6);
  }
}

}  // namespace

void TransposeU16x3ByPixel(const u8* from, i64 fromStride, u8* to, i64 toStride, i64 w, i64 h) {
  constexpr i64 kTile = 32;
  for (i64 x0 = 0; x0 < w; x0 += kTile) {
    for (i64 y0 = 0; y0 < h; y0 += kTile) {
      TransposeTile(from, fromStride, to, toStride, x0, std::min(x0 + kTile, w), y0, std::min(y0 + kTile, h), 0,
                    0);
    }
  }
}

void TransposeU16x3Wide(const u8* from, i64 fromStride, u8* to, i64 toStride, i64 w, i64 h) {
  // Strips of 8 source columns over all rows: 8 destination rows are
  // written from start to end together, and each source row's bytes of the
  // strip (about one cache line) are read once, while the next rows come in.
  constexpr i64 kStrip = 8;
  // An 8-byte move also reads the first two bytes of the next source pixel
  // in the row (there is one unless the column is the last) and writes the
  // first two of the next destination pixel in the row (there is one unless
  // the row is the last; the next move writes that pixel).
  for (i64 x0 = 0; x0 < w; x0 += kStrip) {
    TransposeTile(from, fromStride, to, toStride, x0, std::min(x0 + kStrip, w), 0, h, w - 1, h - 1);
  }
}

const ResizeKernels& ScalarKernels() {
  static constexpr ResizeKernels kScalar = {&Reduce2xSpanU16,     &Reduce2xSpanU16x3,  &AreaVerticalSpan,
                                            &AreaHorizontalSpan,  &UpsampleEvenRowSpan, &UpsampleOddRowSpan,
                                            &TransposeU16x3ByPixel};
  return kScalar;
}

void Reduce2x_U16(const ResizeKernels& k, const CImageBuffer& src, CImageBuffer& dst) {
  Reduce2x<1>(k.reduce2xU16, src, dst);
}

void Reduce2x_U16x3(const ResizeKernels& k, const CImageBuffer& src, CImageBuffer& dst) {
  Reduce2x<3>(k.reduce2xU16x3, src, dst);
}

void Transpose_U16x3(const ResizeKernels& k, const CImageBuffer& src, CImageBuffer& dst) {
  // Source columns become destination rows.
  const i64 w = std::min(src.GetRoiColumnCount(), RoomBelow(dst));
  const i64 h = std::min(src.GetRoiRowCount(), RoomRight(dst));
  if (w == 0 || h == 0) return;
  k.transposeU16x3(src.GetRoiData(), src.GetStride(), dst.GetRoiData(), dst.GetStride(), w, h);
}

namespace {

// Output pixel xo of an Upsample2x row from source rows ra and rc (rc is
// read by odd rows), source columns clamped to maxCol.
void UpsamplePixel(const u16* ra, const u16* rc, bool oddRow, i64 xo, i64 maxCol, u16* out) {
  const i64 x = xo >> 1;
  const i64 ca = std::min(x, maxCol) * 3;
  const i64 cb = std::min(x + 1, maxCol) * 3;
  const bool oddCol = (xo & 1) != 0;
  for (int ch = 0; ch < 3; ++ch) {
    const u32 a = ra[ca + ch];
    u32 v;
    if (!oddRow) {
      v = oddCol ? (a + ra[cb + ch] + 1) >> 1 : a;
    } else {
      v = oddCol ? (a + ra[cb + ch] + rc[ca + ch] + rc[cb + ch] + 2) >> 2 : (a + rc[ca + ch] + 1) >> 1;
    }
    out[xo * 3 + ch] = static_cast<u16>(v);
  }
}

}  // namespace

void Upsample2x_U16x3(const ResizeKernels& k, const CImageBuffer& src, CImageBuffer& dst) {
  const i64 srcW = src.GetRoiColumnCount();
  const i64 srcH = src.GetRoiRowCount();
  const i64 dstW = dst.GetRoiColumnCount();
  const i64 dstH = dst.GetRoiRowCount();
  if (srcW == 0 || srcH == 0 || dstW == 0 || dstH == 0) return;
  // The column right of and the row below the region, or the edge repeated.
  const i64 maxCol = HasColumnRight(src) ? srcW : srcW - 1;
  const i64 maxRow = HasRowBelow(src) ? srcH : srcH - 1;
  // Output column pairs whose source columns x and x + 1 need no clamping;
  // the rest goes pixel by pixel.
  const i64 pairs = std::min(dstW, 2 * maxCol) / 2;
  for (i64 yo = 0; yo < dstH; ++yo) {
    const i64 y = yo >> 1;
    const u16* ra = src.GetRoiRow<const u16>(std::min(y, maxRow));
    const u16* rc = src.GetRoiRow<const u16>(std::min(y + 1, maxRow));
    const bool oddRow = (yo & 1) != 0;
    u16* out = dst.GetRoiRow<u16>(yo);
    if (!oddRow) {
      k.upsampleEvenRow(ra, out, pairs);
    } else {
      k.upsampleOddRow(ra, rc, out, pairs);
    }
    for (i64 xo = 2 * pairs; xo < dstW; ++xo) UpsamplePixel(ra, rc, oddRow, xo, maxCol, out);
  }
}

void ResizeArea_U16x3(const ResizeKernels& k, CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY,
                      f64 offsetX, f64 offsetY) {
  ResizeAreaImpl(k, src, dst, stepX, stepY, offsetX, offsetY);
}

}  // namespace resize_detail

using namespace resize_detail;

void RgbToGrey16(const CImageBuffer& src, CImageBuffer& dst) {
  const i64 w = std::min(src.GetRoiColumnCount(), dst.GetRoiColumnCount());
  const i64 h = std::min(src.GetRoiRowCount(), dst.GetRoiRowCount());
  for (i64 y = 0; y < h; ++y) {
    const u16* in = src.GetRoiRow<const u16>(y);
    u16* out = dst.GetRoiRow<u16>(y);
    for (i64 x = 0; x < w; ++x) {
      const u32 r = in[x * 3], g = in[x * 3 + 1], b = in[x * 3 + 2];
      out[x] = static_cast<u16>((((r + g + 1) >> 1) + ((b + g + 1) >> 1) + 1) >> 1);
    }
  }
}

void Reduce2x_U16(const CImageBuffer& src, CImageBuffer& dst) { Reduce2x_U16(VectorKernels(), src, dst); }

void Reduce2x_U16x3(const CImageBuffer& src, CImageBuffer& dst) { Reduce2x_U16x3(VectorKernels(), src, dst); }

void ResizeArea_U16x3(CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX, f64 offsetY) {
  ResizeArea_U16x3(VectorKernels(), src, dst, stepX, stepY, offsetX, offsetY);
}

void ResizeNearest_U16x3(const CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX,
                         f64 offsetY) {
  if (stepX == 1.0 && stepY == 1.0 && offsetX == 0.0 && offsetY == 0.0) {
    CopyRegion(src, dst, 6);
    return;
  }
  ResizeNearestImpl<6>(src, dst, stepX, stepY, offsetX, offsetY);
}

void ResizeNearest_U8(const CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX,
                      f64 offsetY) {
  ResizeNearestImpl<1>(src, dst, stepX, stepY, offsetX, offsetY);
}

void ResizeNearest_U8x3(const CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX,
                        f64 offsetY) {
  ResizeNearestImpl<3>(src, dst, stepX, stepY, offsetX, offsetY);
}

void ResizeNearest_U8x4(const CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX,
                        f64 offsetY) {
  ResizeNearestImpl<4>(src, dst, stepX, stepY, offsetX, offsetY);
}

void ResizeBilinear_U16(const CImageBuffer& src, CImageBuffer& dst) { ResizeBilinearImpl<1>(src, dst); }

void ResizeBilinear_U16x3(const CImageBuffer& src, CImageBuffer& dst) { ResizeBilinearImpl<3>(src, dst); }

void Transpose_U16x3(const CImageBuffer& src, CImageBuffer& dst) { Transpose_U16x3(VectorKernels(), src, dst); }

void Upsample2x_U16x3(const CImageBuffer& src, CImageBuffer& dst) { Upsample2x_U16x3(VectorKernels(), src, dst); }

namespace {

template <size_t B>
void EnlargeRows(const CImageBuffer& image, i64 w, i64 h, i64 pw, i64 ph, f32 inv) {
  const auto source = [inv](i64 v, i64 limit) {
    // floor of a value that is not negative: truncation.
    return std::min<i64>(static_cast<i64>((static_cast<f32>(v) + 0.5f) * inv), limit - 1);
  };
  i64 previous = -1;
  for (i64 y = h - 1; y >= 0; --y) {
    const i64 sy = source(y, ph);
    u8* row = image.GetRoiRow<u8>(y);
    if (sy != previous) {
      // sy <= y and every source column <= its column: right to left, each
      // pixel is read before it is overwritten.
      const u8* from = image.GetRoiRow<const u8>(sy);
      for (i64 x = w - 1; x >= 0; --x) {
        const i64 sx = source(x, pw);
        if (sy != y || sx != x) std::memcpy(row + x * B, from + sx * B, B);
      }
    } else {
      std::memcpy(row, image.GetRoiRow<const u8>(y + 1), static_cast<size_t>(w) * B);
    }
    previous = sy;
  }
}

}  // namespace

void EnlargeNearestInPlace(CImageBuffer& image, f32 factor) {
  const i64 w = image.GetRoiColumnCount();
  const i64 h = image.GetRoiRowCount();
  if (w == 0 || h == 0 || !(factor >= 1.0f)) return;
  const f32 inv = 1.0f / factor;
  const i64 pw = PictureSize(w, factor);
  const i64 ph = PictureSize(h, factor);
  switch (image.GetBytesPerPixel()) {
    case 1: EnlargeRows<1>(image, w, h, pw, ph, inv); break;
    case 2: EnlargeRows<2>(image, w, h, pw, ph, inv); break;
    case 3: EnlargeRows<3>(image, w, h, pw, ph, inv); break;
    case 4: EnlargeRows<4>(image, w, h, pw, ph, inv); break;
    case 6: EnlargeRows<6>(image, w, h, pw, ph, inv); break;
    case 12: EnlargeRows<12>(image, w, h, pw, ph, inv); break;
    default: break;  // a format without a pixel size
  }
}

}  // namespace Vm::IC

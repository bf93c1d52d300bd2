// Vector twins of the colour-management row steps in ColorManagementRows.h.
// Each lane does what the scalar loop does, operation for operation (no fused
// multiply-add; the square root is correctly rounded in both), so the results
// are bit-identical; what is left after the last full vector goes through the
// scalar loop itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ops/ColorManagement_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "engine/ops/ColorManagement.h"
#include "engine/ops/ColorManagementRows.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::color_management_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<f32>;
using DI = hn::RebindToSigned<D>;
using DU16 = hn::Rebind<u16, D>;
using V = hn::Vec<D>;

// One pixel per lane of the colour matrix (MatrixRow).
HWY_INLINE void MatrixLanes(const V k[9], V& r, V& g, V& b) {
  const V r1 = hn::Add(hn::Add(hn::Mul(k[0], r), hn::Mul(k[1], g)), hn::Mul(k[2], b));
  const V g1 = hn::Add(hn::Add(hn::Mul(k[3], r), hn::Mul(k[4], g)), hn::Mul(k[5], b));
  const V b1 = hn::Add(hn::Add(hn::Mul(k[6], r), hn::Mul(k[7], g)), hn::Mul(k[8], b));
  r = r1, g = g1, b = b1;
}

// One lane of the curve step (CurveRow): clamped to [0, 1], not a number to
// 0, then the nearest lower table entry.
HWY_INLINE V CurveLanes(const CurveLut& lut, V x) {
  const D d;
  const DI di;
  const V zero = hn::Zero(d);
  const V one = hn::Set(d, 1.0f);
  const V c = hn::IfThenElse(hn::Gt(x, zero), hn::IfThenElse(hn::Gt(x, one), one, x), zero);
  if (lut.table.empty()) return c;
  return hn::GatherIndex(d, lut.table.data(), hn::ConvertTo(di, hn::Mul(c, hn::Set(d, lut.lastIndex))));
}

// One lane of the encoding curve (EncodingCurveRow). The root of a lane at
// or below the knee is computed and discarded.
HWY_INLINE V EncodeLanes(V x) {
  const D d;
  const V zero = hn::Zero(d);
  const V root = hn::Sub(hn::Mul(hn::Set(d, 1.075f), hn::Sqrt(hn::Max(x, zero))), hn::Set(d, 0.07500005f));
  const V toe = hn::IfThenElse(hn::Gt(x, zero), hn::Mul(hn::Set(d, 3.8521f), x), zero);
  return hn::IfThenElse(hn::Gt(x, hn::Set(d, 0.01947f)), root, toe);
}

// One lane of the output conversion (WriteRow). Limited as floats first, as
// std::max (0, v) and std::min (v, 65535) choose (not a number becomes 0), so
// the conversion only ever sees values inside [0, 65535]; it truncates as the
// scalar cast does.
HWY_INLINE hn::Vec<DU16> Rgb16Lanes(V x) {
  const D d;
  const DI di;
  const DU16 du16;
  const V zero = hn::Zero(d);
  const V top = hn::Set(d, 65535.0f);
  const V v = hn::Mul(x, top);
  const V low = hn::IfThenElse(hn::Lt(zero, v), v, zero);
  return hn::DemoteTo(du16, hn::ConvertTo(di, hn::IfThenElse(hn::Lt(top, low), top, low)));
}

// One lane of the histogram bins (BinsRow): std::max (0, x) and
// std::min (x, top), a lane that is not a number becomes 0.
HWY_INLINE hn::Vec<hn::RebindToUnsigned<D>> BinLanes(V value, V vbins, V vtop) {
  const D d;
  const DI di;
  const hn::RebindToUnsigned<D> du;
  const V zero = hn::Zero(d);
  const V x = hn::Mul(vbins, value);
  const V low = hn::IfThenElse(hn::Lt(zero, x), x, zero);
  return hn::BitCast(du, hn::ConvertTo(di, hn::IfThenElse(hn::Lt(vtop, low), vtop, low)));
}

void ReadRow(const u16* src, int width, int slots, f32* row) {
  const D d;
  const DI di;
  const DU16 du16;
  const int n = static_cast<int>(hn::Lanes(d));
  const int values = 3 * width;
  int i = 0;
  for (; i + n <= values; i += n) {
    hn::StoreU(hn::ConvertTo(d, hn::PromoteTo(di, hn::LoadU(du16, src + i))), d, row + i);
  }
  for (; i < values; ++i) row[i] = static_cast<f32>(src[i]);
  FillSpareSlots(width, slots, row);
}

void WriteRow(const f32* row, int width, u16* dst) {
  const D d;
  const DU16 du16;
  const int n = static_cast<int>(hn::Lanes(d));
  const int values = 3 * width;
  int i = 0;
  for (; i + n <= values; i += n) hn::StoreU(Rgb16Lanes(hn::LoadU(d, row + i)), du16, dst + i);
  for (; i < values; ++i) dst[i] = ToRgb16Sample(row[i]);
}

void MatrixRow(int count, const f32* m, f32* row) {
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  V k[9];
  for (int j = 0; j < 9; ++j) k[j] = hn::Set(d, m[j]);
  int i = 0;
  for (; i + n <= count; i += n) {
    f32* p = row + 3 * i;
    V r, g, b;
    hn::LoadInterleaved3(d, p, r, g, b);
    MatrixLanes(k, r, g, b);
    hn::StoreInterleaved3(r, g, b, d, p);
  }
  color_management_rows::ApplyColorMatrix(count - i, m, row + 3 * i);
}

void CurveRow(int count, const CurveLut& lut, f32* row) {
  const int values = 3 * count;
  if (lut.table.empty()) {
    color_management_rows::ApplyCurveToAll(count, lut, row);
    return;
  }
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  int i = 0;
  for (; i + n <= values; i += n) hn::StoreU(CurveLanes(lut, hn::LoadU(d, row + i)), d, row + i);
  for (; i < values; ++i) row[i] = lut.Lookup(row[i]);
}

void EncodingCurveRow(int count, f32* row) {
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  const int values = 3 * count;
  int i = 0;
  for (; i + n <= values; i += n) hn::StoreU(EncodeLanes(hn::LoadU(d, row + i)), d, row + i);
  for (; i < values; ++i) row[i] = EncodeSample(row[i]);
}

// ReadRow, MatrixRow, CurveRow, EncodingCurveRow and WriteRow in one pass,
// a vector of pixels at a time, so that each pixel is read, deinterleaved
// and stored once instead of once a step. The row buffer is written only when
// it is given; the histogram bins, when asked for, straight from the lanes.
void DevelopRowImpl(const u16* src, int width, int slots, const FrontSteps& steps, f32* row, u16* dst,
                    const BinPlanes* bins) {
  const D d;
  const DI di;
  const DU16 du16;
  const hn::RebindToUnsigned<D> du;
  const V vbins = hn::Set(d, bins ? bins->bins : 0.0f);
  const V vtop = hn::Set(d, bins ? bins->top : 0.0f);
  const int n = static_cast<int>(hn::Lanes(d));
  V k[9];
  for (int j = 0; j < 9; ++j) k[j] = hn::Set(d, steps.matrix[j]);
  int x = 0;
  for (; x + n <= width; x += n) {
    hn::Vec<DU16> r16, g16, b16;
    hn::LoadInterleaved3(du16, src + 3 * x, r16, g16, b16);
    V r1 = hn::ConvertTo(d, hn::PromoteTo(di, r16));
    V g1 = hn::ConvertTo(d, hn::PromoteTo(di, g16));
    V b1 = hn::ConvertTo(d, hn::PromoteTo(di, b16));
    MatrixLanes(k, r1, g1, b1);
    if (steps.curve) {
      r1 = CurveLanes(*steps.curve, r1), g1 = CurveLanes(*steps.curve, g1), b1 = CurveLanes(*steps.curve, b1);
    }
    if (steps.encode) r1 = EncodeLanes(r1), g1 = EncodeLanes(g1), b1 = EncodeLanes(b1);
    if (row) hn::StoreInterleaved3(r1, g1, b1, d, row + 3 * x);
    if (dst) hn::StoreInterleaved3(Rgb16Lanes(r1), Rgb16Lanes(g1), Rgb16Lanes(b1), du16, dst + 3 * x);
    if (bins) {
      u32* plane = bins->planes + x;
      hn::StoreU(BinLanes(r1, vbins, vtop), du, plane);
      hn::StoreU(BinLanes(g1, vbins, vtop), du, plane + bins->stride);
      hn::StoreU(BinLanes(b1, vbins, vtop), du, plane + 2 * bins->stride);
    }
  }
  // The pixels after the last full vector (fewer than one vector of them):
  // the scalar steps, in the row buffer or, without one, on the stack.
  const int rest = width - x;
  if (rest > 0) {
    f32 stack[3 * HWY_MAX_BYTES / sizeof(f32)];
    BinPlanes tailBins;
    if (bins) {
      tailBins = *bins;
      tailBins.planes += x;
    }
    color_management_rows::DevelopRow(src + 3 * x, rest, rest, steps, row ? row + 3 * x : stack,
                                      dst ? dst + 3 * x : nullptr, bins ? &tailBins : nullptr);
  }
  // The spare slots as copies of the finished pixel 0: the steps work on each
  // pixel alone, so that is what a copy of its input would have become.
  if (row) FillSpareSlots(width, slots, row);
}

void BinsRow(const f32* values, int count, f32 bins, f32 top, u32* out) {
  const D d;
  const hn::RebindToUnsigned<D> du;
  const int n = static_cast<int>(hn::Lanes(d));
  const V vbins = hn::Set(d, bins);
  const V vtop = hn::Set(d, top);
  int i = 0;
  for (; i + n <= count; i += n) hn::StoreU(BinLanes(hn::LoadU(d, values + i), vbins, vtop), du, out + i);
  for (; i < count; ++i) out[i] = HistogramBin(values[i], bins, top);
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::color_management_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::color_management_rows {

HWY_EXPORT(ReadRow);
HWY_EXPORT(WriteRow);
HWY_EXPORT(MatrixRow);
HWY_EXPORT(CurveRow);
HWY_EXPORT(EncodingCurveRow);
HWY_EXPORT(BinsRow);
HWY_EXPORT(DevelopRowImpl);

namespace simd {

void ReadRgb16Row(const u16* src, int width, int slots, f32* row) {
  HWY_DYNAMIC_DISPATCH(ReadRow)(src, width, slots, row);
}
void WriteRgb16Row(const f32* row, int width, u16* dst) { HWY_DYNAMIC_DISPATCH(WriteRow)(row, width, dst); }
void ApplyColorMatrix(int count, const f32* m, f32* row) { HWY_DYNAMIC_DISPATCH(MatrixRow)(count, m, row); }
void ApplyCurveToAll(int count, const CurveLut& lut, f32* row) { HWY_DYNAMIC_DISPATCH(CurveRow)(count, lut, row); }
void ApplyEncodingCurve(int count, f32* row) { HWY_DYNAMIC_DISPATCH(EncodingCurveRow)(count, row); }
void DevelopRow(const u16* src, int width, int slots, const FrontSteps& steps, f32* row, u16* dst,
                const BinPlanes* bins) {
  HWY_DYNAMIC_DISPATCH(DevelopRowImpl)(src, width, slots, steps, row, dst, bins);
}
void HistogramBins(const f32* values, int count, f32 bins, f32 top, u32* out) {
  HWY_DYNAMIC_DISPATCH(BinsRow)(values, count, bins, top, out);
}

}  // namespace simd
}  // namespace Vm::IC::color_management_rows
#endif  // HWY_ONCE

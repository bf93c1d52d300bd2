// Vector twins of the noise-reduction row kernels in NoiseReductionRows.h.
// Each lane does what the scalar loop does, operation for operation (no
// fused multiply-add, integer sums in the same widths), so the results are
// bit-identical; what is left after the last full vector goes through the
// scalar code itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ops/NoiseReduction_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "engine/ops/NoiseReduction.h"
#include "engine/ops/NoiseReductionRows.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::noise_reduction_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<f32>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using DU16 = hn::Rebind<u16, DF>;  // one 16-bit sample per 32-bit lane
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using VU = hn::Vec<DU>;

// Helpers of this file only: other kernels of the kit use the same names.
namespace {

// Three interleaved channels of N pixels as 32-bit lanes.
HWY_INLINE void LoadRgb(const u16* p, VI& c0, VI& c1, VI& c2) {
  const DI di;
  const DU16 du16;
  hn::Vec<DU16> a, b, c;
  hn::LoadInterleaved3(du16, p, a, b, c);
  c0 = hn::PromoteTo(di, a);
  c1 = hn::PromoteTo(di, b);
  c2 = hn::PromoteTo(di, c);
}

// Lanes holding 0 .. 65535 (or more, saturated) stored as interleaved samples.
HWY_INLINE void StoreRgb(VI c0, VI c1, VI c2, u16* p) {
  const DU16 du16;
  hn::StoreInterleaved3(hn::DemoteTo(du16, c0), hn::DemoteTo(du16, c1), hn::DemoteTo(du16, c2), du16, p);
}

HWY_INLINE VF FastRsqrt(VF v) {
  const DF df;
  const DU du;
  const VF y = hn::BitCast(df, hn::Sub(hn::Set(du, 1597463007u), hn::ShiftRight<1>(hn::BitCast(du, v))));
  return hn::Mul(y, hn::Sub(hn::Set(df, 1.5f), hn::Mul(hn::Mul(hn::Mul(hn::Set(df, 0.5f), v), y), y)));
}

HWY_INLINE VF Excess(VI x, VI previous, f32 base, f32 slope) {
  const DF df;
  const VF difference = hn::ConvertTo(df, hn::Abs(hn::Sub(x, previous)));
  const VF variance = hn::Add(hn::Set(df, base), hn::Mul(hn::Set(df, slope), hn::ConvertTo(df, x)));
  const VF e = hn::Sub(hn::Mul(difference, FastRsqrt(variance)), hn::Set(df, 1.0f));
  return hn::IfThenElse(hn::Gt(e, hn::Zero(df)), e, hn::Zero(df));
}

}  // namespace

void ExcessSumsVec(const u16* p, i32 count, const NoiseModel& m, f32* sums) {
  const DF df;
  const i32 n = static_cast<i32>(hn::Lanes(df));
  const VF scale = hn::Set(df, m.scale);
  const auto at = [&](i32 k) {
    VI x0, x1, x2, y0, y1, y2;
    LoadRgb(p + 3 * k, x0, x1, x2);
    LoadRgb(p + 3 * (k - 1), y0, y1, y2);
    const VF e0 = Excess(x0, y0, m.base[0], m.slope[0]);
    const VF e1 = Excess(x1, y1, m.base[1], m.slope[1]);
    const VF e2 = Excess(x2, y2, m.base[2], m.slope[2]);
    hn::StoreU(hn::Mul(hn::Add(hn::Add(e1, e0), e2), scale), df, sums + k - 1);
  };
  i32 k = 1;
  for (; k + n <= count; k += n) at(k);
  if (k < count && count - n >= 1) {
    // The last vector ends at the last position; the positions it shares
    // with the one before are computed again to the same values.
    at(count - n);
    return;
  }
  for (; k < count; ++k) sums[k - 1] = noise_reduction_rows::ExcessSum(p + 3 * k, p + 3 * k - 3, m);
}

void RowDistancesVec(const u16* row, i32 width, i32 radius, const NoiseModel& m, u32* distances) {
  const DF df;
  const DI di;
  const DU du;
  const i32 n = static_cast<i32>(hn::Lanes(df));
  const i32 count = width + 2 * radius;
  HWY_ALIGN f32 sums[CImgOpNoiseReduction::kMaxRowPositions];
  ExcessSumsVec(row - 3 * static_cast<i64>(radius), count, m, sums);
  // Steps first, then their running sum.
  const VF limit = hn::Set(df, static_cast<f32>(radius));
  const VI cap = hn::Set(di, radius);
  const VI one = hn::Set(di, 1);
  distances[0] = 0;
  i32 k = 1;
  for (; k + n <= count; k += n) {
    const VF s = hn::LoadU(df, sums + k - 1);
    // Lanes at or above the limit (infinity included) take the cap; the
    // conversion of those lanes is discarded.
    const VI step = hn::Add(one, hn::IfThenElse(hn::RebindMask(di, hn::Lt(s, limit)), hn::ConvertTo(di, s), cap));
    hn::StoreU(hn::BitCast(du, step), du, distances + k);
  }
  for (; k < count; ++k) distances[k] = noise_reduction_rows::DistanceStep(sums[k - 1], radius);
  for (k = 1; k < count; ++k) distances[k] += distances[k - 1];
}

// Every window lies within radius positions of its pixel (the distances grow
// by at least 1 a position) and is a run: lane by lane, the pixels j with
// |d[j] - d[i]| <= radius are summed by masks, each side up to the first
// offset where no lane's window reaches any more.
void MeanRowVec(const u16* row, i32 width, i32 radius, const u32* d, u16* out) {
  const DF df;
  const DI di;
  const DU du;
  const DU16 du16;
  const i32 n = static_cast<i32>(hn::Lanes(df));
  const i32 count = width + 2 * radius;
  const u16* p = row - 3 * static_cast<i64>(radius);

  // The row as three planes of samples.
  HWY_ALIGN u16 plane[3][CImgOpNoiseReduction::kMaxRowPositions];
  {
    i32 k = 0;
    for (; k + n <= count; k += n) {
      hn::Vec<DU16> a, b, c;
      hn::LoadInterleaved3(du16, p + 3 * k, a, b, c);
      hn::StoreU(a, du16, plane[0] + k);
      hn::StoreU(b, du16, plane[1] + k);
      hn::StoreU(c, du16, plane[2] + k);
    }
    for (; k < count; ++k) {
      for (int c = 0; c < 3; ++c) plane[c][k] = p[3 * k + c];
    }
  }

  // |d[j] - d[i]| <= radius as a strict comparison.
  const VI beyond = hn::Set(di, radius + 1);
  const auto sample = [&](int c, i32 at) { return hn::PromoteTo(di, hn::LoadU(du16, plane[c] + at)); };
  const auto at = [&](i32 i) {
    const i32 k = i + radius;
    const VI dk = hn::BitCast(di, hn::LoadU(du, d + k));
    VI s0 = sample(0, k), s1 = sample(1, k), s2 = sample(2, k);
    VI taken = hn::Set(di, 1);
    for (i32 j = 1; j <= radius; ++j) {
      const auto in = hn::Lt(hn::Sub(hn::BitCast(di, hn::LoadU(du, d + k + j)), dk), beyond);
      if (hn::AllFalse(di, in)) break;
      s0 = hn::Add(s0, hn::IfThenElseZero(in, sample(0, k + j)));
      s1 = hn::Add(s1, hn::IfThenElseZero(in, sample(1, k + j)));
      s2 = hn::Add(s2, hn::IfThenElseZero(in, sample(2, k + j)));
      taken = hn::Sub(taken, hn::VecFromMask(di, in));
    }
    for (i32 j = 1; j <= radius; ++j) {
      const auto in = hn::Lt(hn::Sub(dk, hn::BitCast(di, hn::LoadU(du, d + k - j))), beyond);
      if (hn::AllFalse(di, in)) break;
      s0 = hn::Add(s0, hn::IfThenElseZero(in, sample(0, k - j)));
      s1 = hn::Add(s1, hn::IfThenElseZero(in, sample(1, k - j)));
      s2 = hn::Add(s2, hn::IfThenElseZero(in, sample(2, k - j)));
      taken = hn::Sub(taken, hn::VecFromMask(di, in));
    }
    // floor(65536 / n): the quotient of a window length up to 63 lies at
    // least 1/63 from the next integer, far more than its rounding error.
    const VU q = hn::BitCast(du, hn::ConvertTo(di, hn::Div(hn::Set(df, 65536.0f), hn::ConvertTo(df, taken))));
    const auto mean = [&](VI s) { return hn::BitCast(di, hn::ShiftRight<16>(hn::Mul(q, hn::BitCast(du, s)))); };
    StoreRgb(mean(s0), mean(s1), mean(s2), out + 3 * i);
  };
  i32 i = 0;
  for (; i + n <= width; i += n) at(i);
  if (i < width && width >= n) {
    // Each pixel's mean depends on the row alone: the last vector ends at
    // the last pixel and gives the pixels it shares the same values again.
    at(width - n);
    return;
  }
  if (i < width) noise_reduction_rows::MeanRow(row, width, radius, d, out, i);
}

void RestoreRatioVec(const u16* ref, i32 width, u16* img) {
  const DF df;
  const DI di;
  const i32 n = static_cast<i32>(hn::Lanes(df));
  const VF half = hn::Set(df, 0.5f), two = hn::Set(df, 2.0f), one = hn::Set(df, 1.0f), top = hn::Set(df, 65535.0f);
  i32 i = 0;
  for (; i + n <= width; i += n) {
    VI r0, r1, r2, c0, c1, c2;
    LoadRgb(ref + 3 * i, r0, r1, r2);
    LoadRgb(img + 3 * i, c0, c1, c2);
    const VI num = hn::Add(hn::Add(hn::Add(r0, hn::Add(r1, r1)), r2), hn::Set(di, 1));
    const VF f0 = hn::ConvertTo(df, c0), f1 = hn::ConvertTo(df, c1), f2 = hn::ConvertTo(df, c2);
    const VF den = hn::Add(hn::Add(hn::Add(hn::Add(f0, f1), f1), f2), one);
    const VF k = hn::Min(hn::Max(hn::Div(hn::ConvertTo(df, num), den), half), two);
    const auto scaled = [&](VF c) { return hn::ConvertTo(di, hn::Min(hn::Mul(k, c), top)); };
    StoreRgb(scaled(f0), scaled(f1), scaled(f2), img + 3 * i);
  }
  noise_reduction_rows::RestoreLuminanceRatioRow(ref + 3 * i, width - i, img + 3 * i);
}

void RestoreAddVec(const u16* ref, i32 width, u16* img) {
  const DF df;
  const DI di;
  const i32 n = static_cast<i32>(hn::Lanes(df));
  const VI three = hn::Set(di, 3);
  i32 i = 0;
  for (; i + n <= width; i += n) {
    VI r0, r1, r2, c0, c1, c2;
    LoadRgb(ref + 3 * i, r0, r1, r2);
    LoadRgb(img + 3 * i, c0, c1, c2);
    const VI g = hn::Sub(r1, c1);
    const VI t = hn::Add(hn::Add(hn::Sub(r0, c0), hn::Add(g, g)), hn::Sub(r2, c2));
    // Division by 4 toward zero: negative sums are raised by 3 first.
    const VI d = hn::ShiftRight<2>(hn::Add(t, hn::And(hn::ShiftRight<31>(t), three)));
    // The narrowing saturates to [0, 65535].
    StoreRgb(hn::Add(c0, d), hn::Add(c1, d), hn::Add(c2, d), img + 3 * i);
  }
  noise_reduction_rows::RestoreLuminanceAddRow(ref + 3 * i, width - i, img + 3 * i);
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::noise_reduction_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::noise_reduction_rows {

HWY_EXPORT(ExcessSumsVec);
HWY_EXPORT(RowDistancesVec);
HWY_EXPORT(MeanRowVec);
HWY_EXPORT(RestoreRatioVec);
HWY_EXPORT(RestoreAddVec);

namespace simd {

void ExcessSums(const u16* p, i32 count, const NoiseModel& m, f32* sums) {
  HWY_DYNAMIC_DISPATCH(ExcessSumsVec)(p, count, m, sums);
}
void RowDistances(const u16* row, i32 width, i32 radius, const NoiseModel& m, u32* distances) {
  HWY_DYNAMIC_DISPATCH(RowDistancesVec)(row, width, radius, m, distances);
}
void MeanRow(const u16* row, i32 width, i32 radius, const u32* d, u16* out) {
  HWY_DYNAMIC_DISPATCH(MeanRowVec)(row, width, radius, d, out);
}
void RestoreLuminanceRatioRow(const u16* ref, i32 width, u16* img) {
  HWY_DYNAMIC_DISPATCH(RestoreRatioVec)(ref, width, img);
}
void RestoreLuminanceAddRow(const u16* ref, i32 width, u16* img) {
  HWY_DYNAMIC_DISPATCH(RestoreAddVec)(ref, width, img);
}

}  // namespace simd
}  // namespace Vm::IC::noise_reduction_rows
#endif  // HWY_ONCE

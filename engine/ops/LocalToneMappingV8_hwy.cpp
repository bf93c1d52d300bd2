// Vector twins of the tile row steps in LocalToneMappingV8.cpp. Each lane
// does what the scalar loop does, operation for operation (no fused
// multiply-add; division is correctly rounded in both), so the results are
// bit-identical; the pixels after the last full vector go through the scalar
// loop itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ops/LocalToneMappingV8_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "engine/ops/LocalToneMappingV8.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::local_tone_mapping_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<f32>;
using DI = hn::RebindToSigned<D>;
using DU16 = hn::Rebind<u16, D>;
using V = hn::Vec<D>;

// Samples times factor, limited as the scalar comparisons limit them (not a
// number and values not above 0 give 0, values from 65535 on give 65535),
// then truncated.
HWY_INLINE hn::Vec<DU16> ToneScaled(hn::Vec<DU16> samples, V factor) {
  const D d;
  const DI di;
  const DU16 du16;
  const V v = hn::Mul(hn::ConvertTo(d, hn::PromoteTo(di, samples)), factor);
  const V zero = hn::Zero(d);
  const V top = hn::Set(d, 65535.0f);
  const V low = hn::IfThenElse(hn::Lt(zero, v), v, zero);
  const V limited = hn::IfThenElse(hn::Lt(low, top), low, top);
  return hn::DemoteTo(du16, hn::ConvertTo(di, limited));
}

void ToneGainRow(const u16* src, u16* dst, const f32* shadow, const f32* highlight, int width, f32 ts, f32 th) {
  const D d;
  const DU16 du16;
  const int n = static_cast<int>(hn::Lanes(d));
  const V vts = hn::Set(d, ts);
  const V vth = hn::Set(d, th);
  const V keepShadow = hn::Set(d, 1.0f - ts);
  const V keepHighlight = hn::Set(d, 1.0f - th);
  int x = 0;
  for (; x + n <= width; x += n) {
    const V num = hn::Add(hn::Mul(vts, hn::LoadU(d, shadow + x)), keepShadow);
    const V den = hn::Add(hn::Div(vth, hn::LoadU(d, highlight + x)), keepHighlight);
    const V factor = hn::Div(num, den);
    hn::Vec<DU16> r, g, b;
    hn::LoadInterleaved3(du16, src + 3 * x, r, g, b);
    hn::StoreInterleaved3(ToneScaled(r, factor), ToneScaled(g, factor), ToneScaled(b, factor), du16, dst + 3 * x);
  }
  if (x < width) {
    local_tone_mapping_rows::ApplyGainMapsRow(src + 3 * x, dst + 3 * x, shadow + x, highlight + x, width - x, ts, th);
  }
}

void ToneLuma(const u8* in, u16* out, i64 count) {
  const hn::ScalableTag<u16> d16;
  const hn::Rebind<u8, decltype(d16)> d8;
  const i64 n = static_cast<i64>(hn::Lanes(d16));
  i64 i = 0;
  for (; i + n <= count; i += n) hn::StoreU(hn::ShiftLeft<8>(hn::PromoteTo(d16, hn::LoadU(d8, in + i))), d16, out + i);
  if (i < count) local_tone_mapping_rows::LumaRun(in + i, out + i, count - i);
}

void ToneAbsDiff(const u16* a, u16* b, i64 count) {
  const hn::ScalableTag<u16> d;
  const i64 n = static_cast<i64>(hn::Lanes(d));
  i64 i = 0;
  for (; i + n <= count; i += n) {
    const auto va = hn::LoadU(d, a + i), vb = hn::LoadU(d, b + i);
    hn::StoreU(hn::Or(hn::SaturatedSub(va, vb), hn::SaturatedSub(vb, va)), d, b + i);
  }
  if (i < count) local_tone_mapping_rows::AbsDiffRow(a + i, b + i, count - i);
}

// The 32-bit arithmetic of the scalar coefficients in lanes. The division
// goes through doubles, which is exact while the variance (below 2^31 after
// the deviation limit) and the divisor fit 31 bits: the quotient's rounding
// error stays below 2^-22 / divisor, less than its distance to the next
// integer.
void ToneCoefficients(const u16* mean, u16* deviation, u16* meanOfSquares, i64 count, u32 e) {
  const hn::ScalableTag<f64> df;
  const hn::Rebind<i32, decltype(df)> di;
  const hn::Rebind<u32, decltype(df)> du;
  const hn::Rebind<u16, decltype(df)> d16;
  const i64 n = static_cast<i64>(hn::Lanes(df));
  const auto ve = hn::Set(du, e);
  const auto limit = hn::Set(du, 65536u);
  i64 i = 0;
  for (; i + n <= count; i += n) {
    const auto m = hn::PromoteTo(du, hn::LoadU(d16, mean + i));
    const auto f = hn::PromoteTo(du, hn::LoadU(d16, deviation + i));
    const auto q = hn::PromoteTo(du, hn::LoadU(d16, meanOfSquares + i));
    const auto v = hn::Min(hn::ShiftLeft<15>(f), hn::Sub(hn::ShiftLeft<16>(q), hn::Mul(m, m)));
    const auto den = hn::Add(hn::ShiftRight<16>(v), ve);
    const auto quotient = hn::Div(hn::PromoteTo(df, hn::BitCast(di, v)), hn::PromoteTo(df, hn::BitCast(di, den)));
    auto a = hn::BitCast(du, hn::DemoteTo(di, quotient));
    a = hn::Add(a, hn::ShiftRight<3>(a));
    const auto fits = hn::Lt(a, limit);
    const auto b = hn::IfThenElseZero(fits, hn::ShiftRight<16>(hn::Mul(m, hn::Sub(limit, a))));
    a = hn::IfThenElse(fits, a, hn::Set(du, 65535u));
    hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, a)), d16, deviation + i);
    hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, b)), d16, meanOfSquares + i);
  }
  if (i < count) {
    local_tone_mapping_rows::GuidedCoefficientsRow(mean + i, deviation + i, meanOfSquares + i, count - i, e);
  }
}

void ToneApply(const u16* a, const u16* b, u16* image, i64 count) {
  const hn::ScalableTag<u16> d;
  const i64 n = static_cast<i64>(hn::Lanes(d));
  i64 i = 0;
  for (; i + n <= count; i += n) {
    // MulHigh is (a x p) >> 16; the saturated add limits at 65535.
    const auto p = hn::MulHigh(hn::LoadU(d, a + i), hn::LoadU(d, image + i));
    hn::StoreU(hn::SaturatedAdd(p, hn::LoadU(d, b + i)), d, image + i);
  }
  if (i < count) local_tone_mapping_rows::GuidedApplyRow(a + i, b + i, image + i, count - i);
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::local_tone_mapping_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::local_tone_mapping_rows {

HWY_EXPORT(ToneGainRow);
HWY_EXPORT(ToneLuma);
HWY_EXPORT(ToneAbsDiff);
HWY_EXPORT(ToneCoefficients);
HWY_EXPORT(ToneApply);

namespace simd {

void ApplyGainMapsRow(const u16* src, u16* dst, const f32* shadow, const f32* highlight, int width, f32 ts,
                      f32 th) {
  HWY_DYNAMIC_DISPATCH(ToneGainRow)(src, dst, shadow, highlight, width, ts, th);
}

void LumaRun(const u8* in, u16* out, i64 count) { HWY_DYNAMIC_DISPATCH(ToneLuma)(in, out, count); }
void AbsDiffRow(const u16* a, u16* b, i64 count) { HWY_DYNAMIC_DISPATCH(ToneAbsDiff)(a, b, count); }
void GuidedCoefficientsRow(const u16* mean, u16* deviation, u16* meanOfSquares, i64 count, u32 e) {
  // Thresholds that could take the divisor past 31 bits stay scalar.
  if (e >= (1u << 31) - (1u << 16)) {
    return local_tone_mapping_rows::GuidedCoefficientsRow(mean, deviation, meanOfSquares, count, e);
  }
  HWY_DYNAMIC_DISPATCH(ToneCoefficients)(mean, deviation, meanOfSquares, count, e);
}
void GuidedApplyRow(const u16* a, const u16* b, u16* image, i64 count) {
  HWY_DYNAMIC_DISPATCH(ToneApply)(a, b, image, count);
}

}  // namespace simd
}  // namespace Vm::IC::local_tone_mapping_rows
#endif  // HWY_ONCE

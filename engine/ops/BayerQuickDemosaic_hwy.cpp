// Vector twins of the demosaic's row steps in BayerQuickDemosaic.cpp. Lanes
// run across neighbouring pixels and give the scalar integer results exactly
// and the float results operation for operation, without fused multiply-add,
// so the outputs are bit-identical. The pixels after the last full vector go
// through one more vector ending at the row's end (the steps are
// element-wise, so pixels computed twice come out the same), or through the
// scalar step when the row is shorter than a vector.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ops/BayerQuickDemosaic_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "engine/ops/BayerQuickDemosaic.h"
#include "foundation/PixelCodes.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::bayer_quick_demosaic_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using std::ptrdiff_t;

using DU32 = hn::ScalableTag<u32>;
using DI32 = hn::RebindToSigned<DU32>;
using DF32 = hn::RebindToFloat<DU32>;
using DU16h = hn::Rebind<u16, DU32>;  // one u16 per 32-bit lane
using DU16 = hn::ScalableTag<u16>;
using VU32 = hn::Vec<DU32>;
using VI32 = hn::Vec<DI32>;
using VF32 = hn::Vec<DF32>;
using VU16 = hn::Vec<DU16>;

HWY_INLINE VU32 LoadU32(const u16* p) { return hn::PromoteTo(DU32(), hn::LoadU(DU16h(), p)); }
HWY_INLINE VF32 LoadF32(const u16* p) { return hn::ConvertTo(DF32(), hn::BitCast(DI32(), LoadU32(p))); }
// Start of the last vector of a row of n >= lanes elements.
HWY_INLINE ptrdiff_t LastStart(ptrdiff_t n, ptrdiff_t lanes) { return n - lanes; }

// ---- Log code ---------------------------------------------------------------------
//
// Both codes run in 16-bit lanes. Their 32-bit products are of two factors
// below 2^16 whose low 16 bits the scalar code shifts away, so MulHigh gives
// the same numbers; the one exception is the log code of 0, whose fraction
// leaves 16 bits and which takes the scalar value.

HWY_INLINE VU16 LogCodeLanes(VU16 value, VU16 codeOfZero) {
  const DU16 d;
  VU16 m = value;
  VU16 base = hn::Set(d, 15 * 4096);
  // Normalise the mantissa into [32768, 65535], as the scalar code does.
  auto normalise = [&](u16 below, auto shift) {
    constexpr int kShift = decltype(shift)::value;
    const auto small = hn::Lt(m, hn::Set(d, below));
    m = hn::IfThenElse(small, hn::ShiftLeft<kShift>(m), m);
    base = hn::IfThenElse(small, hn::Sub(base, hn::Set(d, kShift * 4096)), base);
  };
  normalise(256, std::integral_constant<int, 8>());
  normalise(4096, std::integral_constant<int, 4>());
  normalise(16384, std::integral_constant<int, 2>());
  normalise(32768, std::integral_constant<int, 1>());
  const VU16 f = hn::Add(m, m);  // 2m - 65536
  const VU16 q = hn::MulHigh(f, f);
  const VU16 c = hn::MulHigh(q, f);
  // 0 <= p < 2^16: the f term is never below the q term.
  const VU16 p = hn::Add(hn::Sub(hn::MulHigh(c, hn::Set(d, 5208)), hn::MulHigh(q, hn::Set(d, 19037))),
                         hn::MulHigh(f, hn::Set(d, 46597)));
  const VU16 code = hn::Add(base, hn::ShiftRight<3>(p));
  return hn::IfThenElse(hn::Eq(value, hn::Zero(d)), codeOfZero, code);
}

HWY_INLINE void LogCodeAt(const u16* src, u16* dst, ptrdiff_t i, VU16 k, VU16 codeOfZero) {
  const DU16 d;
  // (s + 2k) / 2 = s / 2 + k, kept to 16 bits as the scalar cast keeps it.
  const VU16 v = hn::Add(hn::ShiftRight<1>(hn::LoadU(d, src + i)), k);
  hn::StoreU(LogCodeLanes(v, codeOfZero), d, dst + i);
}

void LogCodeRow(const u16* src, u16* dst, ptrdiff_t n, u32 k) {
  const DU16 d;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(d));
  if (n < lanes) return QuickDemosaicScalarSteps().logCode(src, dst, n, k);
  const VU16 lift = hn::Set(d, static_cast<u16>(k));
  const VU16 codeOfZero = hn::Set(d, LogCode16(0));
  ptrdiff_t i = 0;
  for (; i + lanes <= n; i += lanes) LogCodeAt(src, dst, i, lift, codeOfZero);
  if (i < n) LogCodeAt(src, dst, LastStart(n, lanes), lift, codeOfZero);
}

// ---- Linear from log code ----------------------------------------------------------

// 2^e for 0 <= e < 16, one bit of e at a time (16-bit lanes have no
// variable shift on every target).
HWY_INLINE VU16 PowerOfTwo(VU16 e) {
  const DU16 d;
  VU16 power = hn::Set(d, 1);
  const auto step = [&](u16 bit, auto shift) {
    const auto set = hn::Ne(hn::And(e, hn::Set(d, bit)), hn::Zero(d));
    power = hn::IfThenElse(set, hn::ShiftLeft<decltype(shift)::value>(power), power);
  };
  step(8, std::integral_constant<int, 8>());
  step(4, std::integral_constant<int, 4>());
  step(2, std::integral_constant<int, 2>());
  step(1, std::integral_constant<int, 1>());
  return power;
}

HWY_INLINE VU16 LinearLanes(VU16 code) {
  const DU16 d;
  const VU16 e = hn::ShiftRight<12>(code);
  const VU16 m = hn::And(code, hn::Set(d, 0xFFF));
  const VU16 t = hn::ShiftLeft<4>(m);
  const VU16 q = hn::MulHigh(t, t);
  const VU16 c = hn::MulHigh(q, t);
  // (m x 729712) >> 16 = 11 m + (m x 8816) >> 16, as 729712 = 11 x 65536 + 8816.
  const VU16 mTerm = hn::Add(hn::Mul(m, hn::Set(d, 11)), hn::MulHigh(m, hn::Set(d, 8816)));
  const VU16 p = hn::Add(hn::Add(hn::MulHigh(c, hn::Set(d, 5185)), hn::MulHigh(q, hn::Set(d, 14741))), mTerm);
  // ((p << e) >> 16) + 2^e stays below 2^16, so the scalar cap never applies.
  const VU16 power = PowerOfTwo(e);
  return hn::Add(hn::MulHigh(p, power), power);
}

void LinearRow(u16* row, ptrdiff_t n) {
  const DU16 d;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(d));
  if (n < lanes) return QuickDemosaicScalarSteps().linear(row, n);
  // The row is converted in place: the last vector is read before the loop
  // changes the elements it shares with the others.
  const ptrdiff_t last = LastStart(n, lanes);
  const VU16 tail = LinearLanes(hn::LoadU(d, row + last));
  ptrdiff_t i = 0;
  for (; i + lanes <= n; i += lanes) hn::StoreU(LinearLanes(hn::LoadU(d, row + i)), d, row + i);
  if (i < n) hn::StoreU(tail, d, row + last);
}

// ---- Gradients --------------------------------------------------------------------

// (a + b) >> 1 without leaving 16 bits.
HWY_INLINE VU16 Average(VU16 a, VU16 b) {
  const DU16 d;
  return hn::Add(hn::Add(hn::ShiftRight<1>(a), hn::ShiftRight<1>(b)), hn::And(hn::And(a, b), hn::Set(d, 1)));
}

// min(k + |c - a|, 65535) for k <= 65535.
HWY_INLINE VU16 Gradient(VU16 c, VU16 a, VU16 k) { return hn::SaturatedAdd(hn::Sub(hn::Max(c, a), hn::Min(c, a)), k); }

HWY_INLINE void GradientsAt(const u16* up, const u16* mid, const u16* down, u16* gradH, u16* gradV, ptrdiff_t i,
                            VU16 k) {
  const DU16 d;
  const VU16 c = hn::LoadU(d, mid + i);
  hn::StoreU(Gradient(c, Average(hn::LoadU(d, mid + i - 1), hn::LoadU(d, mid + i + 1)), k), d, gradH + i);
  hn::StoreU(Gradient(c, Average(hn::LoadU(d, up + i), hn::LoadU(d, down + i)), k), d, gradV + i);
}

void GradientRows(const u16* up, const u16* mid, const u16* down, u16* gradH, u16* gradV, ptrdiff_t n, u32 k) {
  const DU16 d;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(d));
  if (n < lanes) return QuickDemosaicScalarSteps().gradients(up, mid, down, gradH, gradV, n, k);
  // min(k + x, 65535) = min(min(k, 65535) + x, 65535) for x >= 0.
  const VU16 lift = hn::Set(d, static_cast<u16>(std::min<u32>(k, 65535u)));
  ptrdiff_t i = 0;
  for (; i + lanes <= n; i += lanes) GradientsAt(up, mid, down, gradH, gradV, i, lift);
  if (i < n) GradientsAt(up, mid, down, gradH, gradV, LastStart(n, lanes), lift);
}

// ---- Interpolation ------------------------------------------------------------------

// ClampToU16 lane by lane (NaN fails the first test and takes 65535), then
// truncated.
HWY_INLINE hn::Vec<DU16h> ToSamples(VF32 x) {
  const DF32 df;
  const VF32 positive = hn::IfThenElse(hn::Gt(x, hn::Zero(df)), x, hn::Zero(df));
  const VF32 clamped = hn::IfThenElse(hn::Lt(x, hn::Set(df, 65535.0f)), positive, hn::Set(df, 65535.0f));
  return hn::DemoteTo(DU16h(), hn::ConvertTo(DI32(), clamped));
}

HWY_INLINE VF32 Cube(const u16* gradient) {
  const DI32 di;
  const VF32 g = hn::ConvertTo(DF32(), hn::Max(hn::BitCast(di, LoadU32(gradient)), hn::Set(di, 1)));
  return hn::Mul(hn::Mul(g, g), g);
}

// (a + b) >> 1 of 16-bit samples in 32-bit lanes.
HWY_INLINE VU32 SampleAverage(const u16* a, const u16* b) { return hn::ShiftRight<1>(hn::Add(LoadU32(a), LoadU32(b))); }
HWY_INLINE VF32 ToF32(VU32 v) { return hn::ConvertTo(DF32(), hn::BitCast(DI32(), v)); }

// Pixels x .. x + lanes - 1 of the row, x even. The neighbour averages are
// formed here rather than read back from the scratch rows. Each lane divides
// twice, as the scalar step does at its site: a red or blue lane computes
// the green estimate and the diagonal estimate, a green lane its two ratios;
// the operands are chosen before the divisions, which take the same form
// (L x a) / b in both cases.
HWY_INLINE void InterpolateAt(const QuickDemosaicRow& r, ptrdiff_t x, hn::Mask<DF32> green, VF32 wbR, VF32 wbG,
                              VF32 wbB) {
  const VF32 l = LoadF32(r.luma + x);
  const VF32 s = LoadF32(r.s + x);
  const VF32 hs = ToF32(SampleAverage(r.s + x - 1, r.s + x + 1));
  const VF32 vs = ToF32(SampleAverage(r.sAbove + x, r.sBelow + x));
  const VF32 hl = ToF32(SampleAverage(r.luma + x - 1, r.luma + x + 1));
  const VF32 vl = ToF32(SampleAverage(r.lumaAbove + x, r.lumaBelow + x));
  const VF32 h = Cube(r.gradH + x);
  const VF32 v = Cube(r.gradV + x);
  const VF32 geNum = hn::Add(hn::Mul(vs, h), hn::Mul(hs, v));
  const VF32 geDen = hn::Add(hn::Mul(vl, h), hn::Mul(hl, v));
  // Sums of two vertical averages, exact in float either way.
  const VF32 diagNum = ToF32(
      hn::Add(SampleAverage(r.sAbove + x - 1, r.sBelow + x - 1), SampleAverage(r.sAbove + x + 1, r.sBelow + x + 1)));
  const VF32 diagDen = ToF32(hn::Add(SampleAverage(r.lumaAbove + x - 1, r.lumaBelow + x - 1),
                                     SampleAverage(r.lumaAbove + x + 1, r.lumaBelow + x + 1)));
  const VF32 q1 = hn::Div(hn::Mul(l, hn::IfThenElse(green, hs, geNum)), hn::IfThenElse(green, hl, geDen));
  const VF32 q2 = hn::Div(hn::Mul(l, hn::IfThenElse(green, vs, diagNum)), hn::IfThenElse(green, vl, diagDen));
  const VF32 sG = hn::Mul(hn::IfThenElse(green, s, q1), wbG);
  VF32 red, blue;
  if (!r.odd) {
    red = hn::Mul(hn::IfThenElse(green, q1, s), wbR);
    blue = hn::Mul(q2, wbB);
  } else {
    red = hn::Mul(q2, wbR);
    blue = hn::Mul(hn::IfThenElse(green, q1, s), wbB);
  }
  hn::StoreInterleaved3(ToSamples(red), ToSamples(sG), ToSamples(blue), DU16h(), r.out + 3 * x);
}

void InterpolateRow(const QuickDemosaicRow& r, ptrdiff_t begin, ptrdiff_t end) {
  const DF32 df;
  const DI32 di;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(df));
  // Lanes alternate between the row's two sites only with an even count.
  if (end - begin < lanes || (lanes & 1) != 0) return QuickDemosaicScalarSteps().interpolate(r, begin, end);
  const auto oddLane = hn::RebindMask(df, hn::Eq(hn::And(hn::Iota(di, 0), hn::Set(di, 1)), hn::Set(di, 1)));
  // Green sites: odd columns of an R G row, even columns of a G B row.
  const hn::Mask<DF32> green = r.odd ? hn::Not(oddLane) : oddLane;
  const VF32 wbR = hn::Set(df, r.wb[0]);
  const VF32 wbG = hn::Set(df, r.wb[1]);
  const VF32 wbB = hn::Set(df, r.wb[2]);
  ptrdiff_t x = begin;
  for (; x + lanes <= end; x += lanes) InterpolateAt(r, x, green, wbR, wbG, wbB);
  // end - lanes is even: both are.
  if (x < end) InterpolateAt(r, end - lanes, green, wbR, wbG, wbB);
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::bayer_quick_demosaic_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC {
namespace bayer_quick_demosaic_rows {

HWY_EXPORT(LogCodeRow);
HWY_EXPORT(LinearRow);
HWY_EXPORT(GradientRows);
HWY_EXPORT(InterpolateRow);

namespace simd {

void LogCodeRow(const u16* src, u16* dst, std::ptrdiff_t n, u32 k) { HWY_DYNAMIC_DISPATCH(LogCodeRow)(src, dst, n, k); }
void LinearRow(u16* row, std::ptrdiff_t n) { HWY_DYNAMIC_DISPATCH(LinearRow)(row, n); }
void GradientRows(const u16* up, const u16* mid, const u16* down, u16* gradH, u16* gradV, std::ptrdiff_t n, u32 k) {
  HWY_DYNAMIC_DISPATCH(GradientRows)(up, mid, down, gradH, gradV, n, k);
}
void InterpolateRow(const QuickDemosaicRow& row, std::ptrdiff_t begin, std::ptrdiff_t end) {
  HWY_DYNAMIC_DISPATCH(InterpolateRow)(row, begin, end);
}

}  // namespace simd
}  // namespace bayer_quick_demosaic_rows

const QuickDemosaicRowSteps& QuickDemosaicVectorSteps() {
  namespace rows = bayer_quick_demosaic_rows::simd;
  static constexpr QuickDemosaicRowSteps steps{rows::LogCodeRow, rows::LinearRow, rows::GradientRows,
                                               rows::InterpolateRow};
  return steps;
}

}  // namespace Vm::IC
#endif  // HWY_ONCE

// Vector twin of the gain application row in LocalToneMappingV8.cpp. Each
// lane does what the scalar loop does, operation for operation (no fused
// multiply-add; division is correctly rounded in both), so the results are
// bit-identical; the pixels after the last full vector go through the scalar
// loop itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ops/LocalToneMappingV8_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "engine/ops/LocalToneMappingV8.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<f32>;
using DI = hn::RebindToSigned<D>;
using DU16 = hn::Rebind<u16, D>;
using V = hn::Vec<D>;

// Samples times factor, limited as the scalar comparisons limit them (not a
// number and values not above 0 give 0, values from 65535 on give 65535),
// then truncated.
HWY_INLINE hn::Vec<DU16> Scaled(hn::Vec<DU16> samples, V factor) {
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

void GainRow(const u16* src, u16* dst, const f32* shadow, const f32* highlight, int width, f32 ts, f32 th) {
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
    hn::StoreInterleaved3(Scaled(r, factor), Scaled(g, factor), Scaled(b, factor), du16, dst + 3 * x);
  }
  if (x < width) {
    Vm::IC::ApplyGainMapsRow(src + 3 * x, dst + 3 * x, shadow + x, highlight + x, width - x, ts, th);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC {

HWY_EXPORT(GainRow);

namespace simd {

void ApplyGainMapsRow(const u16* src, u16* dst, const f32* shadow, const f32* highlight, int width, f32 ts,
                      f32 th) {
  HWY_DYNAMIC_DISPATCH(GainRow)(src, dst, shadow, highlight, width, ts, th);
}

}  // namespace simd
}  // namespace Vm::IC
#endif  // HWY_ONCE

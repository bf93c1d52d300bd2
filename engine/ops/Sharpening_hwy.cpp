// Vector twins of the sharpening row kernels in SharpeningRows.h. Each lane
// does the scalar loop's arithmetic in the same order (integer detail, no
// fused multiply-add), so the results are bit-identical; what is left after
// the last full vector goes through the scalar loop itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ops/Sharpening_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "engine/ops/SharpeningRows.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::sharpening_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<f32>;
using DI = hn::RebindToSigned<DF>;
using DU16 = hn::Rebind<u16, DF>;  // one 16-bit sample per 32-bit lane
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;

// Helpers of this file only: other kernels of the kit use the same names.
namespace {

HWY_INLINE VI Load16(const u16* p) { return hn::PromoteTo(DI(), hn::LoadU(DU16(), p)); }

HWY_INLINE void LoadRgb(const u16* p, VI& c0, VI& c1, VI& c2) {
  const DI di;
  const DU16 du16;
  hn::Vec<DU16> a, b, c;
  hn::LoadInterleaved3(du16, p, a, b, c);
  c0 = hn::PromoteTo(di, a);
  c1 = hn::PromoteTo(di, b);
  c2 = hn::PromoteTo(di, c);
}

// Lanes holding 0 .. 65535 stored as interleaved samples.
HWY_INLINE void StoreRgb(VI c0, VI c1, VI c2, u16* p) {
  const DU16 du16;
  hn::StoreInterleaved3(hn::DemoteTo(du16, c0), hn::DemoteTo(du16, c1), hn::DemoteTo(du16, c2), du16, p);
}

// L minus its [1 2 1] x [1 2 1] blur, for the lanes at x.
HWY_INLINE VI Detail(const u16* up, const u16* mid, const u16* down, i32 x, VI& luma) {
  const DI di;
  luma = Load16(mid + x);
  const VI sides = hn::Add(hn::Add(Load16(up + x), Load16(down + x)), hn::Add(Load16(mid + x - 1), Load16(mid + x + 1)));
  const VI corners =
      hn::Add(hn::Add(Load16(up + x - 1), Load16(up + x + 1)), hn::Add(Load16(down + x - 1), Load16(down + x + 1)));
  const VI sum = hn::Add(hn::Add(hn::Add(hn::ShiftLeft<2>(luma), hn::ShiftLeft<1>(sides)), corners), hn::Set(di, 8));
  return hn::Sub(luma, hn::ShiftRight<4>(sum));
}

}  // namespace

void LumaRowVec(const u16* rgb, i32 width, u16* luma) {
  const DI di;
  const DU16 du16;
  const i32 n = static_cast<i32>(hn::Lanes(di));
  i32 x = 0;
  for (; x + n <= width; x += n) {
    VI r, g, b;
    LoadRgb(rgb + 3 * x, r, g, b);
    const VI l = hn::ShiftRight<1>(hn::Add(hn::ShiftRight<1>(hn::Add(r, g)), hn::ShiftRight<1>(hn::Add(b, g))));
    hn::StoreU(hn::DemoteTo(du16, l), du16, luma + x);
  }
  sharpening_rows::LumaRow(rgb + 3 * x, width - x, luma + x);
}

void SharpenAddVec(const u16* src, const u16* up, const u16* mid, const u16* down, i32 width, i32 f, u16* dst) {
  const DI di;
  const i32 n = static_cast<i32>(hn::Lanes(di));
  i32 x = 0;
  // |detail| <= 65535, so with f <= 32768 the product fits in 32 bits and
  // equals the 64-bit one.
  if (f <= 32768) {
    const VI factor = hn::Set(di, f);
    const VI roundUp = hn::Set(di, 1023);
    const VI white = hn::Set(di, 65535);
    for (; x + n <= width; x += n) {
      VI luma;
      const VI p = hn::Mul(Detail(up, mid, down, x, luma), factor);
      // Division by 1024 toward zero: negative products are raised by 1023 first.
      const VI delta = hn::ShiftRight<10>(hn::Add(p, hn::And(hn::ShiftRight<31>(p), roundUp)));
      VI c0, c1, c2;
      LoadRgb(src + 3 * x, c0, c1, c2);
      const auto sharpen = [&](VI c) { return hn::Max(hn::ShiftRight<1>(c), hn::Min(hn::Add(c, delta), white)); };
      StoreRgb(sharpen(c0), sharpen(c1), sharpen(c2), dst + 3 * x);
    }
  }
  sharpening_rows::SharpenAddRow(src + 3 * x, up + x, mid + x, down + x, width - x, f, dst + 3 * x);
}

void SharpenRatioVec(const u16* src, const u16* up, const u16* mid, const u16* down, i32 width, f32 strength,
                     u16* dst) {
  const DF df;
  const DI di;
  const i32 n = static_cast<i32>(hn::Lanes(di));
  const VF vstrength = hn::Set(df, strength);
  const VF one = hn::Set(df, 1.0f), floor = hn::Set(df, 0.25f), zero = hn::Zero(df), white = hn::Set(df, 65535.0f);
  i32 x = 0;
  for (; x + n <= width; x += n) {
    VI luma;
    const VF detail = hn::ConvertTo(df, Detail(up, mid, down, x, luma));
    const VF l1 = hn::ConvertTo(df, hn::IfThenElse(hn::Eq(luma, hn::Zero(di)), hn::Set(di, 1), luma));
    const VF q = hn::Mul(hn::Add(hn::Mul(detail, vstrength), l1), hn::Div(one, l1));
    const VF k = hn::IfThenElse(hn::Gt(q, floor), q, floor);
    VI c0, c1, c2;
    LoadRgb(src + 3 * x, c0, c1, c2);
    const auto scaled = [&](VI c) {
      const VF v = hn::Mul(k, hn::ConvertTo(df, c));
      // As the scalar comparisons: not a number gives 0, at or above white 65535.
      const VF limited = hn::IfThenElse(hn::Gt(v, zero), hn::IfThenElse(hn::Lt(v, white), v, white), zero);
      return hn::ConvertTo(di, limited);
    };
    StoreRgb(scaled(c0), scaled(c1), scaled(c2), dst + 3 * x);
  }
  sharpening_rows::SharpenRatioRow(src + 3 * x, up + x, mid + x, down + x, width - x, strength, dst + 3 * x);
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::sharpening_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::sharpening_rows {

HWY_EXPORT(LumaRowVec);
HWY_EXPORT(SharpenAddVec);
HWY_EXPORT(SharpenRatioVec);

namespace simd {

void LumaRow(const u16* rgb, i32 width, u16* luma) { HWY_DYNAMIC_DISPATCH(LumaRowVec)(rgb, width, luma); }
void SharpenAddRow(const u16* src, const u16* up, const u16* mid, const u16* down, i32 width, i32 f, u16* dst) {
  HWY_DYNAMIC_DISPATCH(SharpenAddVec)(src, up, mid, down, width, f, dst);
}
void SharpenRatioRow(const u16* src, const u16* up, const u16* mid, const u16* down, i32 width, f32 strength,
                     u16* dst) {
  HWY_DYNAMIC_DISPATCH(SharpenRatioVec)(src, up, mid, down, width, strength, dst);
}

}  // namespace simd
}  // namespace Vm::IC::sharpening_rows
#endif  // HWY_ONCE

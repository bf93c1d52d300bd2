// Vector twins of the colour-adjustment row steps. Each lane follows the
// scalar loop in ColorAdjustments.h operation for operation (no fused
// multiply-add; minimum and maximum chosen as std::min and std::max choose,
// also for signed zeros), so the results are bit-identical; the pixels left
// over after the last full vector go through the scalar loop itself.
#undef HWY_TARGET_INCLUDE
// The path names this very file, because foreach_target.h includes it again for further
// instruction sets; if the file moves, the string must follow.
#define HWY_TARGET_INCLUDE "engine/ColorAdjustments_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "engine/ColorAdjustments.h"

// Switches on the current target's instruction set for the functions up to HWY_AFTER_NAMESPACE, so
// the two macros must stay a pair around the row code.
HWY_BEFORE_NAMESPACE();
namespace Vm::IC::color_adjustments_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<f32>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;

// std::max (a, b) is (a < b) ? b : a and std::min (a, b) is (b < a) ? b : a.
HWY_INLINE V MaxOf(V a, V b) { return hn::IfThenElse(hn::Lt(a, b), b, a); }
// A comparison with a NaN is false, so both helpers then return a. Swapping the arguments would
// change the result for NaN and for zeros of opposite sign.
HWY_INLINE V MinOf(V a, V b) { return hn::IfThenElse(hn::Lt(b, a), b, a); }

// Adds red and green first and blue last, as the scalar luminances do; another grouping could
// round differently.
HWY_INLINE V Weighted(D d, f32 wr, f32 wg, f32 wb, V r, V g, V b) {
  return hn::Add(hn::Add(hn::Mul(hn::Set(d, wr), r), hn::Mul(hn::Set(d, wg), g)), hn::Mul(hn::Set(d, wb), b));
}
// These weights repeat WorkingLuminance, and those of VideoY repeat VideoLuminance; a change in
// one place needs the same change in the other, or full vectors and leftover pixels would differ.
HWY_INLINE V WorkingY(D d, V r, V g, V b) { return Weighted(d, 0.288047f, 0.711861f, 0.000092f, r, g, b); }
HWY_INLINE V VideoY(D d, V r, V g, V b) { return Weighted(d, 0.299f, 0.587f, 0.114f, r, g, b); }

void SaturationDecreaseRow(int count, f32 k, f32* row) {
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  const V vk = hn::Set(d, k);
  int i = 0;
  // Counts in pixels, n per pass, so a pass covers 3n floats. With 8 lanes and a count of 10, one
  // pass runs and 2 pixels remain; a count below n leaves the whole row to the scalar call.
  for (; i + n <= count; i += n) {
    f32* p = row + 3 * i;
    V r, g, b;
    hn::LoadInterleaved3(d, p, r, g, b);
    const V y = WorkingY(d, r, g, b);
    r = hn::Add(hn::Mul(hn::Sub(r, y), vk), y);
    g = hn::Add(hn::Mul(hn::Sub(g, y), vk), y);
    b = hn::Add(hn::Mul(hn::Sub(b, y), vk), y);
    hn::StoreInterleaved3(r, g, b, d, p);
  }
  color_adjustments_rows::ApplySaturationDecrease(count - i, k, row + 3 * i);
}

void SaturationIncreaseRow(int count, f32 k, f32* row) {
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  const V one = hn::Set(d, 1.0f);
  const V vk = hn::Set(d, k);
  const V km1 = hn::Set(d, k - 1.0f);
  int i = 0;
  for (; i + n <= count; i += n) {
    f32* p = row + 3 * i;
    V r, g, b;
    hn::LoadInterleaved3(d, p, r, g, b);
    const V y = WorkingY(d, r, g, b);
    const V s = hn::Sub(one, hn::Div(MinOf(MinOf(r, g), b), MaxOf(y, hn::Set(d, 1e-20f))));
    // The quotient is computed in all lanes and the mask then picks. With k = 1.8 and s = 0.5 the
    // gain is 1.8 / 1.4, about 1.29; where s is 0, negative or NaN it is 1.
    const V gain = hn::IfThenElse(hn::Gt(s, hn::Zero(d)), hn::Div(vk, hn::Add(hn::Mul(km1, s), one)), one);
    r = hn::Add(hn::Mul(hn::Sub(r, y), gain), y);
    g = hn::Add(hn::Mul(hn::Sub(g, y), gain), y);
    b = hn::Add(hn::Mul(hn::Sub(b, y), gain), y);
    hn::StoreInterleaved3(r, g, b, d, p);
  }
  color_adjustments_rows::ApplySaturationIncrease(count - i, k, row + 3 * i);
}

// Takes the old pixel in r, g, b and overwrites the changed one in r1, g1, b1. With blend 0.5, old
// (0.8, 0.4, 0.2) and changed (0.9, 0.6, 0.3): s = 0.5 x 0.667 + 0.5 x 0.75 = 0.708 and f = 0.4 /
// 0.6 = 0.667, giving (0.9, 0.475, 0.2625).
HWY_INLINE void Rebuild(D d, f32 blend, V r, V g, V b, V& r1, V& g1, V& b1) {
  const V one = hn::Set(d, 1.0f);
  const V eps = hn::Set(d, 1e-12f);
  const V oMax = MaxOf(MaxOf(r, g), b);
  const V oMin = MinOf(MinOf(r, g), b);
  const V oMid = MaxOf(MinOf(r, g), MinOf(MaxOf(r, g), b));
  const V nMax = MaxOf(MaxOf(r1, g1), b1);
  const V nMin = MinOf(MinOf(r1, g1), b1);
  const V s = hn::Add(hn::Mul(hn::Set(d, blend), hn::Sub(one, hn::Div(nMin, hn::Add(nMax, eps)))),
                      hn::Mul(hn::Set(d, 1.0f - blend), hn::Sub(one, hn::Div(oMin, hn::Add(oMax, eps)))));
  // eps joins after each subtraction, since added to a value near 1 first it would be lost in
  // rounding. It makes f 1 for a grey pixel instead of 0 / 0.
  const V f = hn::Div(hn::Add(hn::Sub(oMax, oMid), eps), hn::Add(hn::Sub(oMax, oMin), eps));
  const V atMin = hn::Mul(nMax, hn::Sub(one, s));
  const V atMid = hn::Mul(nMax, hn::Sub(one, hn::Mul(f, s)));
  // The test for the maximum comes first, so channels tied at the top keep their changed values.
  // atMin and atMid must be complete by here, because nMax and nMin come from the values now
  // overwritten.
  r1 = hn::IfThenElse(hn::Eq(r, oMax), r1, hn::IfThenElse(hn::Eq(r, oMin), atMin, atMid));
  g1 = hn::IfThenElse(hn::Eq(g, oMax), g1, hn::IfThenElse(hn::Eq(g, oMin), atMin, atMid));
  b1 = hn::IfThenElse(hn::Eq(b, oMax), b1, hn::IfThenElse(hn::Eq(b, oMin), atMin, atMid));
}

// Evaluates both sides of the pivot and selects per lane. For p = 0.33, x = 0.165 gives 0.031 -
// 0.124 = -0.093, and x = 0.665 gives 0.251 - 0.063 = 0.188.
HWY_INLINE V SCurve(D d, V x, f32 p) {
  const V zero = hn::Zero(d);
  const V c075 = hn::Set(d, 0.75f);
  const V below = hn::Sub(hn::Div(hn::Mul(hn::Mul(c075, hn::Mul(x, x)), MaxOf(x, zero)), hn::Set(d, p * p)),
                          hn::Mul(c075, x));
  const V u = hn::Sub(hn::Set(d, 1.0f), x);
  const f32 q = 1.0f - p;
  const V above = hn::Sub(hn::Mul(c075, u),
                          hn::Div(hn::Mul(hn::Mul(c075, hn::Mul(u, u)), MaxOf(u, zero)), hn::Set(d, q * q)));
  return hn::IfThenElse(hn::Lt(x, hn::Set(d, p)), below, above);
}

void ContrastRow(int count, f32 c, f32* row) {
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  const f32 amount = c > 0.0f ? c : c / 3.0f;
  const V vc = hn::Set(d, amount);
  const V eps = hn::Set(d, 1e-12f);
  int i = 0;
  for (; i + n <= count; i += n) {
    f32* p = row + 3 * i;
    V r, g, b;
    hn::LoadInterleaved3(d, p, r, g, b);
    V r1 = hn::Add(r, hn::Mul(vc, SCurve(d, r, 0.33f)));
    V g1 = hn::Add(g, hn::Mul(vc, SCurve(d, g, 0.33f)));
    V b1 = hn::Add(b, hn::Mul(vc, SCurve(d, b, 0.33f)));
    // Must be taken before Rebuild replaces r1, g1 and b1; the scale below compares this luminance
    // with the rebuilt one.
    const V yCurved = WorkingY(d, r1, g1, b1);
    Rebuild(d, 0.5f, r, g, b, r1, g1, b1);
    const V scale = hn::Div(MaxOf(yCurved, eps), MaxOf(WorkingY(d, r1, g1, b1), eps));
    hn::StoreInterleaved3(hn::Mul(r1, scale), hn::Mul(g1, scale), hn::Mul(b1, scale), d, p);
  }
  // Passes c, not amount: the scalar loop divides a negative c by 3 itself, and amount would be
  // divided twice.
  color_adjustments_rows::ApplyContrast(count - i, c, row + 3 * i);
}

void BrightnessRow(int count, f32 k, f32* row) {
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  const V one = hn::Set(d, 1.0f);
  const V vk = hn::Set(d, k);
  const V km1 = hn::Set(d, k - 1.0f);
  // With k = 2, 0.5 becomes 1 / 1.5 = 0.667 and 1 stays 1. Limiting x in the denominator leaves
  // 1.5 at 3 / 2 = 1.5.
  const auto curve = [&](V x) { return hn::Div(hn::Mul(x, vk), hn::Add(hn::Mul(km1, MinOf(x, one)), one)); };
  int i = 0;
  for (; i + n <= count; i += n) {
    f32* p = row + 3 * i;
    V r, g, b;
    hn::LoadInterleaved3(d, p, r, g, b);
    V r1 = curve(r), g1 = curve(g), b1 = curve(b);
    Rebuild(d, 0.75f, r, g, b, r1, g1, b1);
    hn::StoreInterleaved3(r1, g1, b1, d, p);
  }
  color_adjustments_rows::ApplyBrightness(count - i, k, row + 3 * i);
}

void ColorBalanceRow(int count, const PreparedColorBalance& cb, f32* row) {
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  const V zero = hn::Zero(d);
  const V one = hn::Set(d, 1.0f);
  const V two = hn::Set(d, 2.0f);
  const V floor = hn::Set(d, 1.0f / 65535.0f);
  const V knee = hn::Set(d, cb.kneeLevel);
  const V c08 = hn::Set(d, 0.8f);
  const V eps = hn::Set(d, 1e-6f);
  // These four choices depend on cb alone, so they hold for the whole row. A maximum within about
  // 0.001 of 1 skips its step.
  const bool shadowLift = std::fabs(cb.shadowMax - 1.0f) > 0.001f;
  const bool midtoneTarget = std::fabs(cb.midtoneMax - 1.0f) > 0.001f;
  const bool highlightsUp = cb.highlightMax > 1.001f;
  const bool highlightsDown = !highlightsUp && cb.highlightMax < 0.999f;
  // Per-channel factors that the scalar loop evaluates first in each product.
  V hOff[3], mOff[3], sOff[3], sLift[3], hUp[3], hDown[3];
  for (int c = 0; c < 3; ++c) {
    // Only the difference is prepared here. The scalar loop multiplies it by the weight before
    // dividing by the minimum, so a prepared quotient could round differently.
    hOff[c] = hn::Set(d, cb.highlight[c] - cb.highlightMin);
    mOff[c] = hn::Set(d, cb.midtone[c] - cb.midtoneMin);
    sOff[c] = hn::Set(d, cb.shadow[c] - cb.shadowMin);
    sLift[c] = hn::Set(d, cb.shadow[c] / cb.shadowMax);
    hUp[c] = hn::Set(d, cb.highlight[c] / cb.highlightMax * (cb.highlightMax - 1.0f));
    hDown[c] = hn::Set(d, 1.0f - (cb.highlight[c] - cb.highlightMin) / cb.highlightMax);
  }
  const V hMin = hn::Set(d, cb.highlightMin), mMin = hn::Set(d, cb.midtoneMin), sMin = hn::Set(d, cb.shadowMin);

  int i = 0;
  for (; i + n <= count; i += n) {
    f32* p = row + 3 * i;
    V in[3];
    hn::LoadInterleaved3(d, p, in[0], in[1], in[2]);
    // The tonal weights follow the largest channel: m = 0.5 gives wS = 0.125, wM = 0.5 and wH =
    // 0.25, while m = 1 gives 0, 0 and 1.
    const V m = MaxOf(MaxOf(in[0], in[1]), in[2]);
    const V om = hn::Sub(one, m);
    const V wS = hn::Div(hn::Mul(om, om), two);
    const V mid = hn::Mul(hn::Mul(hn::Set(d, 4.0f), m), om);
    const V wM = hn::Div(hn::Mul(hn::Mul(mid, mid), mid), two);
    const V wH = hn::Mul(m, m);

    V x[3];
    for (int c = 0; c < 3; ++c) {
      x[c] = hn::Add(hn::Add(hn::Add(in[c], hn::Div(hn::Mul(wH, hOff[c]), hMin)), hn::Div(hn::Mul(wM, mOff[c]), mMin)),
                     hn::Div(hn::Mul(wS, sOff[c]), sMin));
    }
    // y0 is the luminance to reach and y1 that of the shifted channels; their ratio scales the
    // pixel further down. A step that changes x without y1 therefore survives the scaling.
    V y0 = VideoY(d, in[0], in[1], in[2]);
    V y1 = VideoY(d, x[0], x[1], x[2]);
    if (shadowLift) {
      const V v = hn::Mul(hn::Set(d, cb.shadowMax - 1.0f), wS);
      // When shadowMax is below 1, v is negative: the channels drop but neither luminance does, so
      // the scaling does not undo the darkening.
      const V lift = MaxOf(v, zero);
      y0 = hn::Add(y0, lift);
      y1 = hn::Add(y1, lift);
      for (int c = 0; c < 3; ++c) x[c] = hn::Add(x[c], hn::Mul(sLift[c], v));
    }
    if (midtoneTarget) {
      // Midtones move only the target y0, so their effect reaches the channels through num / den.
      // The floor under m avoids 0 / 0 for black.
      y0 = hn::Add(y0, hn::Mul(hn::Mul(hn::Div(y0, MaxOf(m, floor)), wM), hn::Set(d, cb.midtoneMax - 1.0f)));
    }
    if (highlightsUp) {
      for (int c = 0; c < 3; ++c) x[c] = hn::Add(x[c], hn::Mul(hUp[c], wH));
    } else if (highlightsDown) {
      // Uses y0 after the shadow and midtone steps. For a white pixel and highlightMax 0.8, inner
      // is 0.6 + 0.25 - 1 = -0.15, which takes a channel with hDown 1 from 1 to 0.85.
      const V inner = hn::Sub(hn::Add(hn::Add(hn::Mul(hn::Sub(y0, one), hn::Set(d, cb.highlightFalloff)),
                                              hn::Set(d, 0.75f * cb.highlightMax)),
                                      hn::Set(d, 0.25f)),
                              y0);
      const V t = hn::Mul(hn::Mul(inner, hn::Mul(y0, y0)), wH);
      for (int c = 0; c < 3; ++c) x[c] = hn::Add(x[c], hn::Mul(hDown[c], t));
    }

    const V num = hn::Add(MaxOf(y0, zero), floor);
    const V den = hn::Add(MaxOf(y1, zero), floor);
    for (int c = 0; c < 3; ++c) x[c] = hn::Div(hn::Mul(MaxOf(x[c], zero), num), den);
    // One channel above the knee marks its whole pixel, and all three channels are then compressed
    // with a common q.
    const M over = hn::Or(hn::Or(hn::Gt(x[0], knee), hn::Gt(x[1], knee)), hn::Gt(x[2], knee));
    if (!hn::AllFalse(d, over)) {
      V q = zero;
      for (int c = 0; c < 3; ++c) {
        const V lifted = hn::Add(x[c], eps);
        const V ratio = hn::Div(lifted, MinOf(lifted, knee));
        // Starts from the first ratio rather than from zero, because MaxOf(zero, NaN) would return
        // zero where the scalar loop keeps the NaN.
        q = c == 0 ? ratio : MaxOf(q, ratio);
      }
      const V k = hn::Mul(hn::Sub(q, c08), hn::Set(d, 0.19999999f));
      const V qm1 = hn::Sub(q, one);
      for (int c = 0; c < 3; ++c) {
        const V dd = hn::Sub(x[c], c08);
        // With a knee of 1 and a largest channel of 1.2, q = 1.2 and k = 0.08, so 1.2 becomes 0.8
        // + 0.032 / 0.16 = 1. Channels below 0.8 keep their value, since the denominator is then
        // k.
        const V pressed = hn::Add(c08, hn::Div(hn::Mul(dd, k), hn::Add(hn::Mul(MaxOf(dd, zero), qm1), k)));
        x[c] = hn::IfThenElse(over, pressed, x[c]);
      }
    }
    hn::StoreInterleaved3(x[0], x[1], x[2], d, p);
  }
  color_adjustments_rows::ApplyColorBalance(count - i, cb, row + 3 * i);
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::color_adjustments_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::color_adjustments_rows {

// Builds the table of per-target versions that HWY_DYNAMIC_DISPATCH reads. It belongs under
// HWY_ONCE, as the rest of the file is compiled once per target.
HWY_EXPORT(SaturationDecreaseRow);
HWY_EXPORT(SaturationIncreaseRow);
HWY_EXPORT(ContrastRow);
HWY_EXPORT(BrightnessRow);
HWY_EXPORT(ColorBalanceRow);

namespace simd {

// Has the same name and parameters as the inline scalar step; the simd namespace keeps the two
// apart.
void ApplySaturationDecrease(int count, f32 k, f32* row) {
  HWY_DYNAMIC_DISPATCH(SaturationDecreaseRow)(count, k, row);
}
void ApplySaturationIncrease(int count, f32 k, f32* row) {
  HWY_DYNAMIC_DISPATCH(SaturationIncreaseRow)(count, k, row);
}
void ApplyContrast(int count, f32 c, f32* row) { HWY_DYNAMIC_DISPATCH(ContrastRow)(count, c, row); }
void ApplyBrightness(int count, f32 k, f32* row) { HWY_DYNAMIC_DISPATCH(BrightnessRow)(count, k, row); }
void ApplyColorBalance(int count, const PreparedColorBalance& cb, f32* row) {
  HWY_DYNAMIC_DISPATCH(ColorBalanceRow)(count, cb, row);
}

}  // namespace simd
}  // namespace Vm::IC::color_adjustments_rows
#endif  // HWY_ONCE

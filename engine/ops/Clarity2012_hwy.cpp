// Vector twins of the clarity row kernels in ClarityRows.h. The enlargement
// is integer arithmetic; the contrast formulas do in each lane what the
// scalar loop does, operation for operation (no fused multiply-add; division
// and square root are correctly rounded in both), so the results are
// bit-identical. Pixels left after the last full vector go through the
// scalar loop itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ops/Clarity2012_hwy.cpp"
#include <algorithm>

#include "engine/ops/ClarityRows.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::clarity_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One lane cannot be split into halves: the scalar loops serve as they are.
void Upsample(const u16* a, const u16* b, u32 wa, u32 wb, int count, int channels, u16* out) {
  clarity_rows::UpsampleRow8x(a, b, wa, wb, count, channels, out);
}
void Method0Row(const u16* src, const u16* blurred, u16* dst, int width, f32 k, f32 c) {
  clarity_rows::ClarityRowMethod0(src, blurred, dst, width, k, c);
}
void Method1Row(const u16* src, const u16* blurred, u16* dst, int width, f32 k, f32 c) {
  clarity_rows::ClarityRowMethod1(src, blurred, dst, width, k, c);
}
void Method2Row(const u16* src, const u16* blurred, u16* dst, int width, f32 k) {
  clarity_rows::ClarityRowMethod2(src, blurred, dst, width, k);
}
#else

using DU16 = hn::ScalableTag<u16>;
using DH16 = hn::Half<DU16>;
using DU32 = hn::Repartition<u32, DU16>;
using DI32 = hn::Repartition<i32, DU16>;
using DF = hn::Repartition<f32, DU16>;
using VU16 = hn::Vec<DU16>;
using VU32 = hn::Vec<DU32>;
using VF = hn::Vec<DF>;

// ---------------------------------------------------------------------------
// Eightfold enlargement

// The weights of output pixel 8q + r repeated over more lanes than any
// vector has, so that a vector starting at any phase loads its own.
constexpr int kRepeat = 8 + 64;
struct UpWeightTables {
  u32 prev[kRepeat], cur[kRepeat], next[kRepeat];
};
constexpr UpWeightTables MakeUpWeightTables() {
  UpWeightTables t{};
  for (int i = 0; i < kRepeat; ++i) {
    t.prev[i] = kUpWeightPrev[i % 8];
    t.cur[i] = kUpWeightCur[i % 8];
    t.next[i] = kUpWeightNext[i % 8];
  }
  return t;
}
constexpr UpWeightTables kUpTables = MakeUpWeightTables();

// Low-resolution columns per pass; the blended columns live on the stack.
constexpr int kChunk = 256;
constexpr int kPad = 64;  // lanes a vector load may read past the last column

// Outputs o .. o + lanes - 1 (o a multiple of the lane count) of one channel
// from its blended columns v, where v[j] is low-resolution column j - 1.
HWY_INLINE VU32 ExpandLanes(const u32* v, int o) {
  const DU32 du32;
  const DI32 di32;
  const int phase = o & 7;
  const VU32 base = hn::LoadU(du32, v + (o >> 3));
  const hn::Vec<DI32> rel = hn::ShiftRight<3>(hn::Iota(di32, phase));
  const VU32 prev = hn::TableLookupLanes(base, hn::IndicesFromVec(du32, rel));
  const VU32 cur = hn::TableLookupLanes(base, hn::IndicesFromVec(du32, hn::Add(rel, hn::Set(di32, 1))));
  const VU32 next = hn::TableLookupLanes(base, hn::IndicesFromVec(du32, hn::Add(rel, hn::Set(di32, 2))));
  const VU32 sum = hn::Add(hn::Add(hn::Mul(prev, hn::LoadU(du32, kUpTables.prev + phase)),
                                   hn::Mul(cur, hn::LoadU(du32, kUpTables.cur + phase))),
                           hn::Mul(next, hn::LoadU(du32, kUpTables.next + phase)));
  return hn::ShiftRight<8>(sum);
}

// Two vectors of u32 below 2^16 into one vector of u16.
HWY_INLINE VU16 Narrow(VU32 lo, VU32 hi) {
  const DU16 du16;
  const DH16 dh16;
  const DI32 di32;
  return hn::Combine(du16, hn::DemoteTo(dh16, hn::BitCast(di32, hi)), hn::DemoteTo(dh16, hn::BitCast(di32, lo)));
}

u32 ScalarOutput(const u32* v, int o) {
  const int q = o >> 3, r = o & 7;
  return (kUpWeightPrev[r] * v[q] + kUpWeightCur[r] * v[q + 1] + kUpWeightNext[r] * v[q + 2]) >> 8;
}

void Upsample(const u16* a, const u16* b, u32 wa, u32 wb, int count, int channels, u16* out) {
  const DU16 du16;
  const DU32 du32;
  const hn::Rebind<u16, DU32> dn16;
  const int n = static_cast<int>(hn::Lanes(du32));
  u32 blended[3][kChunk + 2 + kPad] = {};
  for (int q0 = 0; q0 < count; q0 += kChunk) {
    const int m = std::min(kChunk, count - q0);
    // Columns q0 - 1 .. q0 + m of rows a and b blended; one plane per channel.
    const int span = m + 2;
    if (channels == 1) {
      const u16* pa = a + q0 - 1;
      const u16* pb = b + q0 - 1;
      const VU32 va = hn::Set(du32, wa), vb = hn::Set(du32, wb);
      int j = 0;
      for (; j + n <= span; j += n) {
        const VU32 x = hn::PromoteTo(du32, hn::LoadU(dn16, pa + j));
        const VU32 y = hn::PromoteTo(du32, hn::LoadU(dn16, pb + j));
        hn::StoreU(hn::Add(hn::Mul(va, x), hn::Mul(vb, y)), du32, blended[0] + j);
      }
      for (; j < span; ++j) blended[0][j] = wa * pa[j] + wb * pb[j];
    } else {
      const u16* pa = a + 3 * (q0 - 1);
      const u16* pb = b + 3 * (q0 - 1);
      for (int j = 0; j < span; ++j) {
        for (int c = 0; c < 3; ++c) blended[c][j] = wa * pa[3 * j + c] + wb * pb[3 * j + c];
      }
    }
    // 8 m outputs per channel, two vectors at a time.
    const int outputs = 8 * m;
    u16* dst = out + 8 * q0 * channels;
    int o = 0;
    if (channels == 1) {
      for (; o + 2 * n <= outputs; o += 2 * n) {
        hn::StoreU(Narrow(ExpandLanes(blended[0], o), ExpandLanes(blended[0], o + n)), du16, dst + o);
      }
      for (; o < outputs; ++o) dst[o] = static_cast<u16>(ScalarOutput(blended[0], o));
    } else {
      for (; o + 2 * n <= outputs; o += 2 * n) {
        const VU16 r = Narrow(ExpandLanes(blended[0], o), ExpandLanes(blended[0], o + n));
        const VU16 g = Narrow(ExpandLanes(blended[1], o), ExpandLanes(blended[1], o + n));
        const VU16 bl = Narrow(ExpandLanes(blended[2], o), ExpandLanes(blended[2], o + n));
        hn::StoreInterleaved3(r, g, bl, du16, dst + 3 * o);
      }
      for (; o < outputs; ++o) {
        for (int c = 0; c < 3; ++c) dst[3 * o + c] = static_cast<u16>(ScalarOutput(blended[c], o));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Contrast formulas

HWY_INLINE VF ToFloat(hn::Vec<DH16> v) {
  const DF df;
  const DI32 di32;
  return hn::ConvertTo(df, hn::PromoteTo(di32, v));
}

// As ClarityClampU16: not below 65535 (not a number included) gives 65535.
HWY_INLINE hn::Vec<DI32> ToSample(VF v) {
  const DF df;
  const DI32 di32;
  const VF top = hn::Set(df, 65535.0f);
  const VF zero = hn::Zero(df);
  const VF high = hn::IfThenElse(hn::Lt(v, top), v, top);
  return hn::ConvertTo(di32, hn::IfThenElse(hn::Gt(high, zero), high, zero));
}

HWY_INLINE VU16 ToU16(VF lo, VF hi) {
  const DU16 du16;
  const DH16 dh16;
  return hn::Combine(du16, hn::DemoteTo(dh16, ToSample(hi)), hn::DemoteTo(dh16, ToSample(lo)));
}

HWY_INLINE VF Luma(VF r, VF g, VF b) {
  const DF df;
  return hn::Add(hn::Add(hn::Add(hn::Mul(hn::Set(df, 0.299f), r), hn::Mul(hn::Set(df, 0.587f), g)),
                         hn::Mul(hn::Set(df, 0.114f), b)),
                 hn::Set(df, 16.0f));
}

// Gain of method 0 for k > 0.
struct Method0Up {
  f32 k, c;
  HWY_INLINE void operator()(VF& r, VF& g, VF& b, VF bl) const {
    const DF df;
    const VF one = hn::Set(df, 1.0f);
    const VF y = Luma(r, g, b);
    const VF t = hn::Div(hn::Mul(hn::Sub(y, hn::Mul(bl, bl)), hn::Set(df, k)), y);
    const VF above = hn::Add(hn::Div(t, hn::Add(hn::Mul(t, hn::Set(df, c)), one)), one);
    const VF below = hn::Add(hn::Div(t, hn::Sub(one, hn::Mul(hn::Set(df, c * 16.0f), t))), one);
    const VF gain = hn::IfThenElse(hn::Gt(t, hn::Zero(df)), above, below);
    r = hn::Mul(r, gain);
    g = hn::Mul(g, gain);
    b = hn::Mul(b, gain);
  }
};

// Gain of method 0 for k <= 0.
struct Method0Down {
  f32 k;
  HWY_INLINE void operator()(VF& r, VF& g, VF& b, VF bl) const {
    const DF df;
    const VF y = Luma(r, g, b);
    const VF s = hn::Sqrt(y);
    const VF u = hn::Add(hn::Div(hn::Mul(hn::Sub(s, bl), hn::Set(df, k)), s), hn::Set(df, 1.0f));
    const VF gain = hn::Mul(u, u);
    r = hn::Mul(r, gain);
    g = hn::Mul(g, gain);
    b = hn::Mul(b, gain);
  }
};

struct Method2 {
  f32 k;
  HWY_INLINE void operator()(VF& r, VF& g, VF& b, VF bl) const {
    const DF df;
    const VF kv = hn::Set(df, k);
    const VF y = Luma(r, g, b);
    const VF bl2 = hn::Mul(bl, bl);
    const VF d = hn::Sub(y, bl2);
    const VF ad = hn::Abs(d);
    const VF add = hn::Mul(hn::Div(hn::Mul(d, y), hn::Add(hn::Mul(ad, hn::Set(df, 6.0f)), y)), kv);
    const VF q = hn::Mul(y, hn::Set(df, 3.8147555e-5f));
    const VF den = hn::Add(hn::Mul(hn::Add(hn::Mul(q, q), hn::Set(df, 0.3f)), ad), bl2);
    const VF m = hn::Add(hn::Div(hn::Mul(hn::Div(hn::Mul(d, bl2), den), kv), y), hn::Set(df, 1.0f));
    const auto below = hn::Lt(d, hn::Zero(df));
    r = hn::IfThenElse(below, hn::Add(r, add), hn::Mul(r, m));
    g = hn::IfThenElse(below, hn::Add(g, add), hn::Mul(g, m));
    b = hn::IfThenElse(below, hn::Add(b, add), hn::Mul(b, m));
  }
};

// The vector part of a grey-blurred row: returns the pixels done.
template <class Op>
int GreyBlurRow(const u16* src, const u16* blurred, u16* dst, int width, const Op& op) {
  const DU16 du16;
  const DH16 dh16;
  const DF df;
  const VF inv255 = hn::Set(df, kInv255);
  const int n = static_cast<int>(hn::Lanes(du16));
  int x = 0;
  for (; x + n <= width; x += n) {
    VU16 r16, g16, b16;
    hn::LoadInterleaved3(du16, src + 3 * x, r16, g16, b16);
    const VU16 bl16 = hn::LoadU(du16, blurred + x);
    VF r[2] = {ToFloat(hn::LowerHalf(dh16, r16)), ToFloat(hn::UpperHalf(dh16, r16))};
    VF g[2] = {ToFloat(hn::LowerHalf(dh16, g16)), ToFloat(hn::UpperHalf(dh16, g16))};
    VF b[2] = {ToFloat(hn::LowerHalf(dh16, b16)), ToFloat(hn::UpperHalf(dh16, b16))};
    const VF bl[2] = {hn::Mul(ToFloat(hn::LowerHalf(dh16, bl16)), inv255),
                      hn::Mul(ToFloat(hn::UpperHalf(dh16, bl16)), inv255)};
    for (int h = 0; h < 2; ++h) op(r[h], g[h], b[h], bl[h]);
    hn::StoreInterleaved3(ToU16(r[0], r[1]), ToU16(g[0], g[1]), ToU16(b[0], b[1]), du16, dst + 3 * x);
  }
  return x;
}

void Method0Row(const u16* src, const u16* blurred, u16* dst, int width, f32 k, f32 c) {
  const int x = k > 0.0f ? GreyBlurRow(src, blurred, dst, width, Method0Up{k, c})
                         : GreyBlurRow(src, blurred, dst, width, Method0Down{k});
  clarity_rows::ClarityRowMethod0(src + 3 * x, blurred + x, dst + 3 * x, width - x, k, c);
}

void Method2Row(const u16* src, const u16* blurred, u16* dst, int width, f32 k) {
  const int x = GreyBlurRow(src, blurred, dst, width, Method2{k});
  clarity_rows::ClarityRowMethod2(src + 3 * x, blurred + x, dst + 3 * x, width - x, k);
}

HWY_INLINE VF Method1Lanes(VF s, VF bl, VF k, VF c) {
  const DF df;
  const VF c16 = hn::Set(df, 16.0f);
  const VF v = hn::Add(s, c16);
  const VF t = hn::Mul(hn::Sub(v, hn::Mul(bl, bl)), k);
  const VF eased = hn::Div(hn::Mul(t, v), hn::Sub(v, hn::Mul(t, c)));
  return hn::Sub(hn::Add(hn::IfThenElse(hn::Lt(t, hn::Zero(df)), eased, t), v), c16);
}

void Method1Row(const u16* src, const u16* blurred, u16* dst, int width, f32 k, f32 c) {
  const DU16 du16;
  const DH16 dh16;
  const DF df;
  const VF inv255 = hn::Set(df, kInv255);
  const VF kv = hn::Set(df, k), cv = hn::Set(df, c);
  const int n = static_cast<int>(hn::Lanes(du16));
  const int samples = 3 * width;
  int i = 0;
  for (; i + n <= samples; i += n) {
    const VU16 s16 = hn::LoadU(du16, src + i);
    const VU16 b16 = hn::LoadU(du16, blurred + i);
    const VF lo =
        Method1Lanes(ToFloat(hn::LowerHalf(dh16, s16)), hn::Mul(ToFloat(hn::LowerHalf(dh16, b16)), inv255), kv, cv);
    const VF hi =
        Method1Lanes(ToFloat(hn::UpperHalf(dh16, s16)), hn::Mul(ToFloat(hn::UpperHalf(dh16, b16)), inv255), kv, cv);
    hn::StoreU(ToU16(lo, hi), du16, dst + i);
  }
  // Samples, not pixels, are independent here: the rest may start inside a pixel.
  for (; i < samples; ++i) dst[i] = ClarityMethod1Sample(src[i], blurred[i], k, c);
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::clarity_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::clarity_rows {

HWY_EXPORT(Upsample);
HWY_EXPORT(Method0Row);
HWY_EXPORT(Method1Row);
HWY_EXPORT(Method2Row);

namespace simd {
void UpsampleRow8x(const u16* a, const u16* b, u32 wa, u32 wb, int count, int channels, u16* out) {
  HWY_DYNAMIC_DISPATCH(Upsample)(a, b, wa, wb, count, channels, out);
}
void ClarityRowMethod0(const u16* src, const u16* blurred, u16* dst, int width, f32 k, f32 c) {
  HWY_DYNAMIC_DISPATCH(Method0Row)(src, blurred, dst, width, k, c);
}
void ClarityRowMethod1(const u16* src, const u16* blurred, u16* dst, int width, f32 k, f32 c) {
  HWY_DYNAMIC_DISPATCH(Method1Row)(src, blurred, dst, width, k, c);
}
void ClarityRowMethod2(const u16* src, const u16* blurred, u16* dst, int width, f32 k) {
  HWY_DYNAMIC_DISPATCH(Method2Row)(src, blurred, dst, width, k);
}
}  // namespace simd

}  // namespace Vm::IC::clarity_rows
#endif  // HWY_ONCE

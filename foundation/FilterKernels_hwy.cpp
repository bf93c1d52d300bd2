// Vector twins of the filter loops in FilterKernels.cpp. Lanes run across
// neighbouring output samples, never across taps: each lane adds the same
// products in the same order as the scalar loop, without fused multiply-add,
// so the results are bit-identical. Samples left over after the last full
// vector of a row go through the scalar loop itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "foundation/FilterKernels_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "foundation/FilterKernels.h"
#include "foundation/Filters.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::filter_kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using std::ptrdiff_t;

using DF = hn::ScalableTag<f32>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;

// ---- Float kernels ---------------------------------------------------------

// One vector of samples as floats (exact for 16-bit samples).
HWY_INLINE VF LoadF32(DF df, const f32* p) { return hn::LoadU(df, p); }
HWY_INLINE VF LoadF32(DF df, const u16* p) {
  const hn::Rebind<u16, DF> d16;
  return hn::ConvertTo(df, hn::PromoteTo(DI(), hn::LoadU(d16, p)));
}
HWY_INLINE VF LoadF32(DF df, const i16* p) {
  const hn::Rebind<i16, DF> d16;
  return hn::ConvertTo(df, hn::PromoteTo(DI(), hn::LoadU(d16, p)));
}

// ClampF32 lane by lane: NaN fails both comparisons and takes hi.
HWY_INLINE VF ClampLanes(VF x, VF lo, VF hi) {
  const VF r = hn::IfThenElse(hn::Gt(x, lo), x, lo);
  return hn::IfThenElse(hn::Lt(x, hi), r, hi);
}

HWY_INLINE void StoreSums(DF df, VF acc, f32* p) {
  hn::StoreU(ClampLanes(acc, hn::Set(df, kF32Low), hn::Set(df, kF32High)), df, p);
}
HWY_INLINE void StoreSums(DF df, VF acc, u16* p) {
  const hn::Rebind<u16, DF> d16;
  // After the clamp the truncating conversion is in range.
  const VI v = hn::ConvertTo(DI(), ClampLanes(acc, hn::Zero(df), hn::Set(df, 65535.0f)));
  hn::StoreU(hn::DemoteTo(d16, v), d16, p);
}
HWY_INLINE void StoreSums(DF df, VF acc, i16* p) {
  const hn::Rebind<i16, DF> d16;
  const VI v = hn::ConvertTo(DI(), ClampLanes(acc, hn::Set(df, -32768.0f), hn::Set(df, 32767.0f)));
  hn::StoreU(hn::DemoteTo(d16, v), d16, p);
}

// Sums taps samples tapStep elements apart, starting at first, for four
// vectors and then one vector of neighbouring outputs at a time.
template <typename TIn, typename TOut>
HWY_INLINE ptrdiff_t ConvolveRow(const TIn* first, ptrdiff_t tapStep, TOut* out, ptrdiff_t width,
                                 const f32* kernel, i32 taps) {
  const DF df;
  const ptrdiff_t n = static_cast<ptrdiff_t>(hn::Lanes(df));
  ptrdiff_t x = 0;
  for (; x + 4 * n <= width; x += 4 * n) {
    VF a0 = hn::Zero(df), a1 = hn::Zero(df), a2 = hn::Zero(df), a3 = hn::Zero(df);
    const TIn* s = first + x;
    for (i32 j = 0; j < taps; ++j, s += tapStep) {
      const VF k = hn::Set(df, kernel[j]);
      a0 = hn::Add(a0, hn::Mul(k, LoadF32(df, s)));
      a1 = hn::Add(a1, hn::Mul(k, LoadF32(df, s + n)));
      a2 = hn::Add(a2, hn::Mul(k, LoadF32(df, s + 2 * n)));
      a3 = hn::Add(a3, hn::Mul(k, LoadF32(df, s + 3 * n)));
    }
    StoreSums(df, a0, out + x);
    StoreSums(df, a1, out + x + n);
    StoreSums(df, a2, out + x + 2 * n);
    StoreSums(df, a3, out + x + 3 * n);
  }
  for (; x + n <= width; x += n) {
    VF a = hn::Zero(df);
    const TIn* s = first + x;
    for (i32 j = 0; j < taps; ++j, s += tapStep) a = hn::Add(a, hn::Mul(hn::Set(df, kernel[j]), LoadF32(df, s)));
    StoreSums(df, a, out + x);
  }
  return x;
}

template <typename T>
void ConvolveVerticalT(const Plane<const T>& src, const Plane<T>& dst, const f32* kernel, i32 taps, i32 centre) {
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const ptrdiff_t x = ConvolveRow(src.Row(y - centre), src.pitch, dst.Row(y), src.width, kernel, taps);
    if (x < src.width) {
      scalar::ConvolveVertical(src.Sub(y, x, 1, src.width - x), dst.Sub(y, x, 1, src.width - x), kernel, taps,
                               centre);
    }
  }
}

// Along a row every sample is read once per tap, so 16-bit rows are first
// converted to floats (exactly) in chunks, unless the kernel reaches further
// than a chunk's buffer holds.
template <typename T>
void ConvolveHorizontalT(const Plane<const T>& src, const Plane<T>& dst, const f32* kernel, i32 taps,
                         i32 centre, i32 step) {
  constexpr ptrdiff_t kChunk = 2048;  // a multiple of four vectors on every target
  constexpr ptrdiff_t kBuffer = 4096;
  const DF df;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(df));
  const ptrdiff_t reach = ptrdiff_t{taps - 1} * step;
  const bool convert = !std::is_same_v<T, f32> && reach <= kBuffer - kChunk;
  HWY_ALIGN f32 row[kBuffer];
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const T* first = src.Row(y) - ptrdiff_t{centre} * step;
    T* out = dst.Row(y);
    ptrdiff_t x = 0;
    if (convert) {
      for (ptrdiff_t x0 = 0; x0 < src.width; x0 += kChunk) {
        const ptrdiff_t count = std::min(kChunk, src.width - x0);
        const ptrdiff_t span = count + reach;
        const T* in = first + x0;
        ptrdiff_t i = 0;
        for (; i + lanes <= span; i += lanes) hn::Store(LoadF32(df, in + i), df, row + i);
        for (; i < span; ++i) row[i] = static_cast<f32>(in[i]);
        x = x0 + ConvolveRow(row, step, out + x0, count, kernel, taps);
      }
    } else {
      x = ConvolveRow(first, step, out, src.width, kernel, taps);
    }
    if (x < src.width) {
      scalar::ConvolveHorizontal(src.Sub(y, x, 1, src.width - x), dst.Sub(y, x, 1, src.width - x), kernel, taps,
                                 centre, step);
    }
  }
}

void ConvolveVerticalS16(const Plane<const i16>& src, const Plane<i16>& dst, const f32* kernel, i32 taps,
                         i32 centre) {
  ConvolveVerticalT(src, dst, kernel, taps, centre);
}
void ConvolveVerticalU16(const Plane<const u16>& src, const Plane<u16>& dst, const f32* kernel, i32 taps,
                         i32 centre) {
  ConvolveVerticalT(src, dst, kernel, taps, centre);
}
void ConvolveVerticalF32(const Plane<const f32>& src, const Plane<f32>& dst, const f32* kernel, i32 taps,
                         i32 centre) {
  ConvolveVerticalT(src, dst, kernel, taps, centre);
}
void ConvolveHorizontalS16(const Plane<const i16>& src, const Plane<i16>& dst, const f32* kernel, i32 taps,
                           i32 centre, i32 step) {
  ConvolveHorizontalT(src, dst, kernel, taps, centre, step);
}
void ConvolveHorizontalU16(const Plane<const u16>& src, const Plane<u16>& dst, const f32* kernel, i32 taps,
                           i32 centre, i32 step) {
  ConvolveHorizontalT(src, dst, kernel, taps, centre, step);
}
void ConvolveHorizontalF32(const Plane<const f32>& src, const Plane<f32>& dst, const f32* kernel, i32 taps,
                           i32 centre, i32 step) {
  ConvolveHorizontalT(src, dst, kernel, taps, centre, step);
}

// ---- Integer kernels ---------------------------------------------------------

// The 32-bit sum shifted right by log2(divisor) equals ScaleIntSum when the
// divisor is a power of two up to 65536 (m = 2^(16 - shift); sums at or below
// zero give 0 either way) and no sum can leave 32 bits: the kernel's absolute
// values add up to at most 32768.
bool ShiftPathApplies(const i32* kernel, i32 taps, u32 divisor, int* shift) {
  if (divisor == 0 || divisor > 65536u || (divisor & (divisor - 1)) != 0) return false;
  i64 absSum = 0;
  for (i32 j = 0; j < taps; ++j) {
    absSum += kernel[j] < 0 ? -i64{kernel[j]} : i64{kernel[j]};
    if (absSum > 32768) return false;
  }
  int s = 0;
  while ((1u << s) != divisor) ++s;
  *shift = s;
  return true;
}

using DI32 = hn::ScalableTag<i32>;
using D16 = hn::Rebind<u16, DI32>;

HWY_INLINE VI LoadI32(const u16* p) { return hn::PromoteTo(DI32(), hn::LoadU(D16(), p)); }

HWY_INLINE void StoreShifted(VI acc, int shift, u16* p) {
  const DI32 di;
  const VI r = hn::Min(hn::Max(hn::ShiftRightSame(acc, shift), hn::Zero(di)), hn::Set(di, 65535));
  hn::StoreU(hn::DemoteTo(D16(), r), D16(), p);
}

HWY_INLINE ptrdiff_t ConvolveRowInt(const u16* first, ptrdiff_t tapStep, u16* out, ptrdiff_t width,
                                    const i32* kernel, i32 taps, int shift) {
  const DI32 di;
  const ptrdiff_t n = static_cast<ptrdiff_t>(hn::Lanes(di));
  ptrdiff_t x = 0;
  for (; x + 2 * n <= width; x += 2 * n) {
    VI a0 = hn::Zero(di), a1 = hn::Zero(di);
    const u16* s = first + x;
    for (i32 j = 0; j < taps; ++j, s += tapStep) {
      const VI k = hn::Set(di, kernel[j]);
      a0 = hn::Add(a0, hn::Mul(k, LoadI32(s)));
      a1 = hn::Add(a1, hn::Mul(k, LoadI32(s + n)));
    }
    StoreShifted(a0, shift, out + x);
    StoreShifted(a1, shift, out + x + n);
  }
  const auto one = [&](ptrdiff_t at) {
    VI a = hn::Zero(di);
    const u16* s = first + at;
    for (i32 j = 0; j < taps; ++j, s += tapStep) a = hn::Add(a, hn::Mul(hn::Set(di, kernel[j]), LoadI32(s)));
    StoreShifted(a, shift, out + at);
  };
  for (; x + n <= width; x += n) one(x);
  // The row's last pixels: one vector that ends with the row, over pixels
  // partly done already, which it gives the same values again (out is not
  // the source).
  if (x < width && width >= n) {
    one(width - n);
    x = width;
  }
  return x;
}

void ConvolveVerticalIntImpl(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, i32 taps,
                             i32 centre, u32 divisor) {
  int shift = 0;
  if (!ShiftPathApplies(kernel, taps, divisor, &shift)) {
    return scalar::ConvolveVerticalInt(src, dst, kernel, taps, centre, divisor);
  }
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const ptrdiff_t x = ConvolveRowInt(src.Row(y - centre), src.pitch, dst.Row(y), src.width, kernel, taps, shift);
    if (x < src.width) {
      scalar::ConvolveVerticalInt(src.Sub(y, x, 1, src.width - x), dst.Sub(y, x, 1, src.width - x), kernel, taps,
                                  centre, divisor);
    }
  }
}

void ConvolveHorizontalIntImpl(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, i32 taps,
                               i32 centre, u32 divisor) {
  int shift = 0;
  if (!ShiftPathApplies(kernel, taps, divisor, &shift)) {
    return scalar::ConvolveHorizontalInt(src, dst, kernel, taps, centre, divisor);
  }
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const ptrdiff_t x = ConvolveRowInt(src.Row(y) - centre, 1, dst.Row(y), src.width, kernel, taps, shift);
    if (x < src.width) {
      scalar::ConvolveHorizontalInt(src.Sub(y, x, 1, src.width - x), dst.Sub(y, x, 1, src.width - x), kernel,
                                    taps, centre, divisor);
    }
  }
}

// ---- Box filter ------------------------------------------------------------------

using DU32 = hn::ScalableTag<u32>;
using DU16h = hn::Rebind<u16, DU32>;
using DF32u = hn::Rebind<f32, DU32>;
using DI32u = hn::RebindToSigned<DU32>;
using VU = hn::Vec<DU32>;

HWY_INLINE VU LoadU32(const u16* p) { return hn::PromoteTo(DU32(), hn::LoadU(DU16h(), p)); }

// (sum + bias) / divisor for sums below 2^24 and quotients up to 65535: the
// float quotient is correctly rounded and a fraction of at most
// (divisor - 1) / divisor never rounds up to the next integer, so truncating
// it gives the integer quotient.
HWY_INLINE hn::Vec<DI32u> DivideSmall(VU sum, u32 bias, f32 divisor) {
  const DF32u df;
  const hn::Vec<DF32u> num = hn::ConvertTo(df, hn::BitCast(DI32u(), hn::Add(sum, hn::Set(DU32(), bias))));
  return hn::ConvertTo(DI32u(), hn::Div(num, hn::Set(df, divisor)));
}

HWY_INLINE void StoreBox(VU sum, i32 ry, u32 wy, u16* p) {
  hn::Vec<DI32u> q;
  if (ry == 1) {
    q = DivideSmall(sum, 1, 3.0f);
  } else if (ry == 2) {
    q = DivideSmall(sum, 2, 5.0f);
  } else {
    const DU32 du;
    q = hn::BitCast(DI32u(), hn::ShiftRight<16>(hn::Add(hn::Mul(sum, hn::Set(du, wy)), hn::Set(du, 32768u))));
  }
  hn::StoreU(hn::DemoteTo(DU16h(), q), DU16h(), p);
}

// Horizontal pass. A running sum chains every output to the one before;
// instead each chunk of a row gets its prefix sums P (P[0] = 0, P[i + 1] =
// P[i] + s[i]), a few lane shifts per vector with the total carried from one
// vector to the next, and a window sum is P[x + n] - P[x]. The sums are exact
// integers (a chunk's total stays below 2^32), so they equal the running sums
// of the plain loop. Vectors are capped at eight lanes: two 128-bit blocks at
// most, across which the lane shifts need one extra step.
using DP = hn::CappedTag<u32, 8>;
using VP = hn::Vec<DP>;

#if HWY_TARGET == HWY_SCALAR
// One lane: the prefix of a vector is the vector.
HWY_INLINE VP InclusivePrefix(DP, VP v) { return v; }
HWY_INLINE VP BroadcastLast(DP, VP v) { return v; }
#else
HWY_INLINE VP InclusivePrefix(DP d, VP v) {
  // Lane shifts stay inside 128-bit blocks; the upper block then adds the
  // lower block's total.
  v = hn::Add(v, hn::ShiftLeftLanes<1>(d, v));
  v = hn::Add(v, hn::ShiftLeftLanes<2>(d, v));
  if constexpr (hn::MaxLanes(DP()) == 8) v = hn::Add(v, hn::ConcatLowerLower(d, hn::Broadcast<3>(v), hn::Zero(d)));
  return v;
}
HWY_INLINE VP BroadcastLast(DP d, VP v) {
  if constexpr (hn::MaxLanes(DP()) == 8) {
    return hn::Broadcast<3>(hn::ConcatUpperUpper(d, v, v));
  } else {
    return hn::Broadcast<3>(v);
  }
}
#endif

void BoxHorizontalImpl(const Plane<const u16>& src, const Plane<u16>& tmp, i32 rx) {
  constexpr ptrdiff_t kChunk = 4096;
  const ptrdiff_t n = 2 * ptrdiff_t{rx} + 1;
  if (n - 1 > kChunk || src.width <= 0) return scalar::BoxHorizontal(src, tmp, rx);
  const DP d;
  const hn::Rebind<u16, DP> d16;
  const hn::RebindToSigned<DP> di;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(d));
  HWY_ALIGN u32 prefix[2 * kChunk + 1];
  const u32 wx = 65536u / static_cast<u32>(n);
  const VP weight = hn::Set(d, wx);
  const VP half = hn::Set(d, 32768u);
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const u16* in = src.Row(y) - rx;
    u16* out = tmp.Row(y);
    for (ptrdiff_t x0 = 0; x0 < src.width; x0 += kChunk) {
      const ptrdiff_t count = std::min(kChunk, src.width - x0);
      const ptrdiff_t span = count + n - 1;  // samples the chunk's windows cover
      const u16* s = in + x0;
      prefix[0] = 0;
      VP carry = hn::Zero(d);
      ptrdiff_t i = 0;
      for (; i + lanes <= span; i += lanes) {
        // Only the last addition waits for the previous vector.
        const VP local = InclusivePrefix(d, hn::PromoteTo(d, hn::LoadU(d16, s + i)));
        hn::StoreU(hn::Add(local, carry), d, prefix + i + 1);
        carry = hn::Add(carry, BroadcastLast(d, local));
      }
      for (; i < span; ++i) prefix[i + 1] = prefix[i] + s[i];
      u16* o = out + x0;
      for (i = 0; i + lanes <= count; i += lanes) {
        const VP sum = hn::Sub(hn::LoadU(d, prefix + i + n), hn::LoadU(d, prefix + i));
        const VP v = hn::ShiftRight<16>(hn::Add(hn::Mul(sum, weight), half));
        hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, v)), d16, o + i);
      }
      for (; i < count; ++i) o[i] = static_cast<u16>(((prefix[i + n] - prefix[i]) * wx + 32768u) >> 16);
    }
  }
}

// Vertical pass: column sums of one strip, vectors across columns.
void BoxVerticalImpl(const Plane<const u16>& tmp, const Plane<u16>& dst, i32 ry) {
  const DU32 du;
  const ptrdiff_t n = static_cast<ptrdiff_t>(hn::Lanes(du));
  constexpr ptrdiff_t kStrip = 4096;  // a multiple of every vector length
  HWY_ALIGN u32 sums[kStrip];
  const u32 wy = 65536u / (2 * static_cast<u32>(ry) + 1);
  const ptrdiff_t vectorWidth = tmp.width / n * n;
  for (ptrdiff_t x0 = 0; x0 < vectorWidth; x0 += kStrip) {
    const ptrdiff_t w = std::min(kStrip, vectorWidth - x0);
    for (ptrdiff_t c = 0; c < w; c += n) {
      VU s = hn::Zero(du);
      for (ptrdiff_t r = -ry; r <= ry; ++r) s = hn::Add(s, LoadU32(tmp.Row(r) + x0 + c));
      hn::Store(s, du, sums + c);
    }
    for (ptrdiff_t y = 0; y < tmp.height; ++y) {
      u16* out = dst.Row(y) + x0;
      if (y == 0) {
        for (ptrdiff_t c = 0; c < w; c += n) StoreBox(hn::Load(du, sums + c), ry, wy, out + c);
        continue;
      }
      const u16* enter = tmp.Row(y + ry) + x0;
      const u16* leave = tmp.Row(y - ry - 1) + x0;
      for (ptrdiff_t c = 0; c < w; c += n) {
        const VU s = hn::Sub(hn::Add(hn::Load(du, sums + c), LoadU32(enter + c)), LoadU32(leave + c));
        hn::Store(s, du, sums + c);
        StoreBox(s, ry, wy, out + c);
      }
    }
  }
  if (vectorWidth < tmp.width) {
    const ptrdiff_t rest = tmp.width - vectorWidth;
    scalar::BoxVertical(tmp.Sub(0, vectorWidth, tmp.height, rest), dst.Sub(0, vectorWidth, dst.height, rest), ry);
  }
}

// ---- Window maximum and minimum ------------------------------------------------

template <bool kMax, class V>
HWY_INLINE V Take(V a, V b) {
  if constexpr (kMax) {
    return hn::Max(a, b);
  } else {
    return hn::Min(a, b);
  }
}

template <bool kMax>
void RankFilterT(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
                 const FilterAnchor& anchor) {
  const hn::ScalableTag<i16> d;
  using V = hn::Vec<decltype(d)>;
  const ptrdiff_t n = static_cast<ptrdiff_t>(hn::Lanes(d));
  const V start = hn::Set(d, kMax ? i16{-32768} : i16{32767});
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const i16* first = src.Row(y - anchor.row) - anchor.column;
    i16* out = dst.Row(y);
    ptrdiff_t x = 0;
    for (; x + 2 * n <= src.width; x += 2 * n) {
      V m0 = start, m1 = start;
      for (i32 r = 0; r < size.rows; ++r) {
        const i16* s = first + r * src.pitch + x;
        for (i32 c = 0; c < size.columns; ++c) {
          m0 = Take<kMax>(m0, hn::LoadU(d, s + c));
          m1 = Take<kMax>(m1, hn::LoadU(d, s + n + c));
        }
      }
      hn::StoreU(m0, d, out + x);
      hn::StoreU(m1, d, out + x + n);
    }
    for (; x + n <= src.width; x += n) {
      V m = start;
      for (i32 r = 0; r < size.rows; ++r) {
        const i16* s = first + r * src.pitch + x;
        for (i32 c = 0; c < size.columns; ++c) m = Take<kMax>(m, hn::LoadU(d, s + c));
      }
      hn::StoreU(m, d, out + x);
    }
    if (x < src.width) {
      const Plane<const i16> s = src.Sub(y, x, 1, src.width - x);
      const Plane<i16> o = dst.Sub(y, x, 1, src.width - x);
      if constexpr (kMax) {
        scalar::MaxFilter(s, o, size, anchor);
      } else {
        scalar::MinFilter(s, o, size, anchor);
      }
    }
  }
}

void MaxFilterImpl(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
                   const FilterAnchor& anchor) {
  RankFilterT<true>(src, dst, size, anchor);
}
void MinFilterImpl(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
                   const FilterAnchor& anchor) {
  RankFilterT<false>(src, dst, size, anchor);
}

// ---- Square and shift -----------------------------------------------------------

void SquareShiftImpl(const Plane<const u16>& src, const Plane<u16>& dst, u32 shift) {
  if (shift >= 32) return scalar::SquareShift(src, dst, shift);
  const hn::ScalableTag<u16> d;
  const ptrdiff_t n = static_cast<ptrdiff_t>(hn::Lanes(d));
  const int s = static_cast<int>(shift);
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const u16* in = src.Row(y);
    u16* out = dst.Row(y);
    const auto a = reinterpret_cast<std::uintptr_t>(in);
    const auto b = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(src.width) * sizeof(u16);
    ptrdiff_t x = 0;
    // A row written over itself is fine lane by lane; rows that overlap at
    // an offset need the scalar loop's order.
    if (a == b || a + bytes <= b || b + bytes <= a) {
      for (; x + n <= src.width; x += n) {
        const auto v = hn::LoadU(d, in + x);
        // The 32-bit square is hi:lo; take 16 bits of it at the shift.
        const auto lo = hn::Mul(v, v);
        const auto hi = hn::MulHigh(v, v);
        hn::Vec<decltype(d)> r;
        if (s == 0) {
          r = lo;
        } else if (s < 16) {
          r = hn::Or(hn::ShiftRightSame(lo, s), hn::ShiftLeftSame(hi, 16 - s));
        } else if (s == 16) {
          r = hi;
        } else {
          r = hn::ShiftRightSame(hi, s - 16);
        }
        hn::StoreU(r, d, out + x);
      }
    }
    if (x < src.width) scalar::SquareShift(src.Sub(y, x, 1, src.width - x), dst.Sub(y, x, 1, src.width - x), shift);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::filter_kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::filter_kernels {

HWY_EXPORT(ConvolveVerticalS16);
HWY_EXPORT(ConvolveVerticalU16);
HWY_EXPORT(ConvolveVerticalF32);
HWY_EXPORT(ConvolveHorizontalS16);
HWY_EXPORT(ConvolveHorizontalU16);
HWY_EXPORT(ConvolveHorizontalF32);
HWY_EXPORT(ConvolveVerticalIntImpl);
HWY_EXPORT(ConvolveHorizontalIntImpl);
HWY_EXPORT(BoxHorizontalImpl);
HWY_EXPORT(BoxVerticalImpl);
HWY_EXPORT(MaxFilterImpl);
HWY_EXPORT(MinFilterImpl);
HWY_EXPORT(SquareShiftImpl);

namespace simd {

void ConvolveVertical(const Plane<const i16>& src, const Plane<i16>& dst, const f32* kernel, i32 taps,
                      i32 centre) {
  HWY_DYNAMIC_DISPATCH(ConvolveVerticalS16)(src, dst, kernel, taps, centre);
}
void ConvolveVertical(const Plane<const u16>& src, const Plane<u16>& dst, const f32* kernel, i32 taps,
                      i32 centre) {
  HWY_DYNAMIC_DISPATCH(ConvolveVerticalU16)(src, dst, kernel, taps, centre);
}
void ConvolveVertical(const Plane<const f32>& src, const Plane<f32>& dst, const f32* kernel, i32 taps,
                      i32 centre) {
  HWY_DYNAMIC_DISPATCH(ConvolveVerticalF32)(src, dst, kernel, taps, centre);
}
void ConvolveHorizontal(const Plane<const i16>& src, const Plane<i16>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step) {
  HWY_DYNAMIC_DISPATCH(ConvolveHorizontalS16)(src, dst, kernel, taps, centre, step);
}
void ConvolveHorizontal(const Plane<const u16>& src, const Plane<u16>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step) {
  HWY_DYNAMIC_DISPATCH(ConvolveHorizontalU16)(src, dst, kernel, taps, centre, step);
}
void ConvolveHorizontal(const Plane<const f32>& src, const Plane<f32>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step) {
  HWY_DYNAMIC_DISPATCH(ConvolveHorizontalF32)(src, dst, kernel, taps, centre, step);
}
void ConvolveVerticalInt(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, i32 taps,
                         i32 centre, u32 divisor) {
  HWY_DYNAMIC_DISPATCH(ConvolveVerticalIntImpl)(src, dst, kernel, taps, centre, divisor);
}
void ConvolveHorizontalInt(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, i32 taps,
                           i32 centre, u32 divisor) {
  HWY_DYNAMIC_DISPATCH(ConvolveHorizontalIntImpl)(src, dst, kernel, taps, centre, divisor);
}
void BoxHorizontal(const Plane<const u16>& src, const Plane<u16>& tmp, i32 rx) {
  HWY_DYNAMIC_DISPATCH(BoxHorizontalImpl)(src, tmp, rx);
}
void BoxVertical(const Plane<const u16>& tmp, const Plane<u16>& dst, i32 ry) {
  HWY_DYNAMIC_DISPATCH(BoxVerticalImpl)(tmp, dst, ry);
}
void MaxFilter(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
               const FilterAnchor& anchor) {
  HWY_DYNAMIC_DISPATCH(MaxFilterImpl)(src, dst, size, anchor);
}
void MinFilter(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
               const FilterAnchor& anchor) {
  HWY_DYNAMIC_DISPATCH(MinFilterImpl)(src, dst, size, anchor);
}
void SquareShift(const Plane<const u16>& src, const Plane<u16>& dst, u32 shift) {
  HWY_DYNAMIC_DISPATCH(SquareShiftImpl)(src, dst, shift);
}

}  // namespace simd
}  // namespace Vm::IC::filter_kernels
#endif  // HWY_ONCE

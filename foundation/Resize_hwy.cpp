// Vector twins of the resizers' inner loops (ResizeKernels.h). Every lane
// does the scalar loop's integer arithmetic in the same widths, so the
// results are bit-identical; what is left after the last full vector goes
// through the scalar loop itself, or, where every output depends on the
// input alone and there is a full vector's width, through one more vector
// that ends at the last output and writes the outputs it shares with the
// one before again, with the same values.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "foundation/Resize_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "foundation/ResizeKernels.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::resize_detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One lane cannot hold two 16-bit samples: this target runs the scalar loops.
void Reduce2xU16Vec(const u16* a, const u16* b, const u16* c, u16* out, i64 count) {
  Reduce2xSpanU16(a, b, c, out, count);
}
void Reduce2xU16x3Vec(const u16* a, const u16* b, const u16* c, u16* out, i64 count) {
  Reduce2xSpanU16x3(a, b, c, out, count);
}
void AreaVerticalVec(const u16* const* rows, const u32* weights, i32 rowCount, i64 samples, u32 norm,
                     u16* out) {
  AreaVerticalSpan(rows, weights, rowCount, samples, norm, out);
}
void AreaHorizontalVec(const u16* row, const i32* first, const u16* weights, i32 taps, i64 count, u32 norm,
                       u16* out) {
  AreaHorizontalSpan(row, first, weights, taps, count, norm, out);
}
void UpsampleEvenRowVec(const u16* row, u16* out, i64 pairs) { UpsampleEvenRowSpan(row, out, pairs); }
void UpsampleOddRowVec(const u16* row, const u16* below, u16* out, i64 pairs) {
  UpsampleOddRowSpan(row, below, out, pairs);
}
#else

using D32 = hn::ScalableTag<u32>;
using V32 = hn::Vec<D32>;
using D16 = hn::Repartition<u16, D32>;  // 2N lanes: two samples per 32-bit lane
using D16N = hn::Rebind<u16, D32>;      // N lanes: one sample per 32-bit lane
using V16 = hn::Vec<D16>;

// The even and odd 16-bit lanes of v as 32-bit lanes (little-endian lanes).
HWY_INLINE V32 EvenLanes(D32 d32, V16 v) { return hn::And(hn::BitCast(d32, v), hn::Set(d32, 0xFFFFu)); }
HWY_INLINE V32 OddLanes(D32 d32, V16 v) { return hn::ShiftRight<16>(hn::BitCast(d32, v)); }

// a + 2b + c.
HWY_INLINE V32 Column(V32 a, V32 b, V32 c) { return hn::Add(hn::Add(a, hn::ShiftLeft<1>(b)), c); }

// 32-bit lanes of at most 65535 narrowed to 16 bits.
HWY_INLINE hn::Vec<D16N> Narrow(D16N dn, V32 v) {
  return hn::DemoteTo(dn, hn::BitCast(hn::RebindToSigned<D32>(), v));
}

// (left + 2 centre + right) >> 4, narrowed to 16 bits.
HWY_INLINE hn::Vec<D16N> Reduce2xValue(D16N dn, V32 left, V32 centre, V32 right) {
  return Narrow(dn, hn::ShiftRight<4>(Column(left, centre, right)));
}

void Reduce2xU16Vec(const u16* a, const u16* b, const u16* c, u16* out, i64 count) {
  const D32 d32;
  const D16 d16;
  const D16N dn;
  const i64 n = static_cast<i64>(hn::Lanes(d32));
  const auto at = [&](i64 x) {
    // From column 2x: centres on even lanes, right neighbours on odd lanes;
    // from column 2x - 1: left neighbours on even lanes.
    const i64 col = 2 * x;
    const V16 a0 = hn::LoadU(d16, a + col), b0 = hn::LoadU(d16, b + col), c0 = hn::LoadU(d16, c + col);
    const V16 a1 = hn::LoadU(d16, a + col - 1), b1 = hn::LoadU(d16, b + col - 1),
              c1 = hn::LoadU(d16, c + col - 1);
    const V32 centre = Column(EvenLanes(d32, a0), EvenLanes(d32, b0), EvenLanes(d32, c0));
    const V32 right = Column(OddLanes(d32, a0), OddLanes(d32, b0), OddLanes(d32, c0));
    const V32 left = Column(EvenLanes(d32, a1), EvenLanes(d32, b1), EvenLanes(d32, c1));
    hn::StoreU(Reduce2xValue(dn, left, centre, right), dn, out + x);
  };
  i64 x = 0;
  for (; x + n <= count; x += n) at(x);
  if (x < count && count >= n) return at(count - n);  // overlaps the one before
  Reduce2xSpanU16(a + 2 * x, b + 2 * x, c + 2 * x, out + x, count - x);
}

void Reduce2xU16x3Vec(const u16* a, const u16* b, const u16* c, u16* out, i64 count) {
  const D32 d32;
  const D16 d16;
  const D16N dn;
  const i64 n = static_cast<i64>(hn::Lanes(d32));
  const auto at = [&](i64 x) {
    // 2N pixels from pixel 2x and from pixel 2x - 1, split into channels.
    const i64 at = 6 * x;
    V16 a0[3], b0[3], c0[3], a1[3], b1[3], c1[3];
    hn::LoadInterleaved3(d16, a + at, a0[0], a0[1], a0[2]);
    hn::LoadInterleaved3(d16, b + at, b0[0], b0[1], b0[2]);
    hn::LoadInterleaved3(d16, c + at, c0[0], c0[1], c0[2]);
    hn::LoadInterleaved3(d16, a + at - 3, a1[0], a1[1], a1[2]);
    hn::LoadInterleaved3(d16, b + at - 3, b1[0], b1[1], b1[2]);
    hn::LoadInterleaved3(d16, c + at - 3, c1[0], c1[1], c1[2]);
    hn::Vec<D16N> v[3];
    for (int ch = 0; ch < 3; ++ch) {
      const V32 centre = Column(EvenLanes(d32, a0[ch]), EvenLanes(d32, b0[ch]), EvenLanes(d32, c0[ch]));
      const V32 right = Column(OddLanes(d32, a0[ch]), OddLanes(d32, b0[ch]), OddLanes(d32, c0[ch]));
      const V32 left = Column(EvenLanes(d32, a1[ch]), EvenLanes(d32, b1[ch]), EvenLanes(d32, c1[ch]));
      v[ch] = Reduce2xValue(dn, left, centre, right);
    }
    hn::StoreInterleaved3(v[0], v[1], v[2], dn, out + 3 * x);
  };
  i64 x = 0;
  for (; x + n <= count; x += n) at(x);
  if (x < count && count >= n) return at(count - n);  // overlaps the one before
  Reduce2xSpanU16x3(a + 6 * x, b + 6 * x, c + 6 * x, out + 3 * x, count - x);
}

// 32 bits exactly when sum >> 10 exceeds limit, and then the true value is at
// least 65536.
struct AreaNormalise {
  AreaNormalise(D32 d32, u32 norm)
      : vnorm(hn::Set(d32, norm)),
        vlimit(hn::Set(d32, norm == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu - 32768u) / norm)),
        round(hn::Set(d32, 32768u)),
        top(hn::Set(d32, 65535u)) {}
  HWY_INLINE hn::Vec<D16N> operator()(D16N dn, V32 sum) const {
    const V32 hi = hn::ShiftRight<10>(sum);
    const V32 v = hn::ShiftRight<16>(hn::Add(hn::Mul(hi, vnorm), round));
    return Narrow(dn, hn::IfThenElse(hn::Gt(hi, vlimit), top, v));
  }
  V32 vnorm, vlimit, round, top;
};

void AreaVerticalVec(const u16* const* rows, const u32* weights, i32 rowCount, i64 samples, u32 norm,
                     u16* out) {
  const D32 d32;
  const D16N dn;
  const i64 n = static_cast<i64>(hn::Lanes(d32));
  const AreaNormalise normalise(d32, norm);
  i64 k = 0;
  for (; k + 2 * n <= samples; k += 2 * n) {
    V32 s0 = hn::Zero(d32), s1 = hn::Zero(d32);
    for (i32 r = 0; r < rowCount; ++r) {
      const V32 w = hn::Set(d32, weights[r]);
      s0 = hn::Add(s0, hn::Mul(hn::PromoteTo(d32, hn::LoadU(dn, rows[r] + k)), w));
      s1 = hn::Add(s1, hn::Mul(hn::PromoteTo(d32, hn::LoadU(dn, rows[r] + k + n)), w));
    }
    hn::StoreU(normalise(dn, s0), dn, out + k);
    hn::StoreU(normalise(dn, s1), dn, out + k + n);
  }
  // The remaining samples: the scalar loop on the shifted rows.
  if (k < samples) {
    const u16* shifted[kMaxAreaRows];
    for (i32 r = 0; r < rowCount; ++r) shifted[r] = rows[r] + k;
    AreaVerticalSpan(shifted, weights, rowCount, samples - k, norm, out + k);
  }
}

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
void AreaHorizontalVec(const u16* row, const i32* first, const u16* weights, i32 taps, i64 count, u32 norm,
                       u16* out) {
  const D32 d32;
  const hn::RebindToSigned<D32> di;
  const D16N dn;
  const i64 n = static_cast<i64>(hn::Lanes(d32));
  const AreaNormalise normalise(d32, norm);
  // Pixel p's bytes 0..3 hold R, G and bytes 2..5 hold G, B: two gathers a
  // tap that stay inside the pixel.
  const u32* base = reinterpret_cast<const u32*>(row);
  const V32 low = hn::Set(d32, 0xFFFFu);
  i64 j = 0;
  for (; j + n <= count; j += n) {
    auto at = hn::Mul(hn::LoadU(di, first + j), hn::Set(di, 6));
    V32 sr = hn::Zero(d32), sg = hn::Zero(d32), sb = hn::Zero(d32);
    for (i32 k = 0; k < taps; ++k) {
      const V32 w = hn::PromoteTo(d32, hn::LoadU(dn, weights + k * kAreaBlock + j));
      const V32 rg = hn::GatherOffset(d32, base, at);
      const V32 gb = hn::GatherOffset(d32, base, hn::Add(at, hn::Set(di, 2)));
      sr = hn::Add(sr, hn::Mul(hn::And(rg, low), w));
      sg = hn::Add(sg, hn::Mul(hn::ShiftRight<16>(rg), w));
      sb = hn::Add(sb, hn::Mul(hn::ShiftRight<16>(gb), w));
      at = hn::Add(at, hn::Set(di, 6));
    }
    hn::StoreInterleaved3(normalise(dn, sr), normalise(dn, sg), normalise(dn, sb), dn, out + 3 * j);
  }
  AreaHorizontalSpan(row, first + j, weights + j, taps, count - j, norm, out + 3 * j);
}
#else
// Without gather instructions the scalar loop is as fast.
void AreaHorizontalVec(const u16* row, const i32* first, const u16* weights, i32 taps, i64 count, u32 norm,
                       u16* out) {
  AreaHorizontalSpan(row, first, weights, taps, count, norm, out);
}
#endif

// The 2x upsampler works on at most 16 samples a vector, where the halves of
// a vector are its 128-bit blocks: Zip below needs no more.
using DUp = hn::CappedTag<u16, 16>;
using VUp = hn::Vec<DUp>;

// a and b interleaved lane by lane over the whole vector: lo holds the
// pairs of the lower lanes, hi those of the upper lanes.
HWY_INLINE void Zip(DUp d, VUp a, VUp b, VUp& lo, VUp& hi) {
  const VUp l = hn::InterleaveLower(d, a, b), h = hn::InterleaveUpper(d, a, b);
  if constexpr (hn::MaxLanes(DUp()) * sizeof(u16) > 16) {
    // InterleaveLower and InterleaveUpper work in each 128-bit block.
    lo = hn::ConcatLowerLower(d, h, l);
    hi = hn::ConcatUpperUpper(d, h, l);
  } else {
    lo = l;
    hi = h;
  }
}

// (a + b + c + d + 2) >> 2 in 16 bits: the sum of the quarters plus the
// rounded quarter of the sum of the remainders, which is the same integer.
HWY_INLINE VUp QuarterSum(DUp d, VUp a, VUp b, VUp c, VUp e) {
  const VUp three = hn::Set(d, 3);
  const VUp quarters = hn::Add(hn::Add(hn::ShiftRight<2>(a), hn::ShiftRight<2>(b)),
                               hn::Add(hn::ShiftRight<2>(c), hn::ShiftRight<2>(e)));
  const VUp rest = hn::Add(hn::Add(hn::And(a, three), hn::And(b, three)),
                           hn::Add(hn::Add(hn::And(c, three), hn::And(e, three)), hn::Set(d, 2)));
  return hn::Add(quarters, hn::ShiftRight<2>(rest));
}

// Stores the output pixels 2x (from v) and 2x + 1 (from m) of n source pixels.
HWY_INLINE void StorePairs(DUp d, const VUp v[3], const VUp m[3], u16* out) {
  VUp lo[3], hi[3];
  for (int ch = 0; ch < 3; ++ch) Zip(d, v[ch], m[ch], lo[ch], hi[ch]);
  hn::StoreInterleaved3(lo[0], lo[1], lo[2], d, out);
  hn::StoreInterleaved3(hi[0], hi[1], hi[2], d, out + 3 * hn::Lanes(d));
}

void UpsampleEvenRowVec(const u16* row, u16* out, i64 pairs) {
  const DUp d;
  const i64 n = static_cast<i64>(hn::Lanes(d));
  // Pixels x .. x + n - 1 and their right neighbours x + 1 .. x + n.
  const auto at = [&](i64 x) {
    VUp a[3], b[3], m[3];
    hn::LoadInterleaved3(d, row + 3 * x, a[0], a[1], a[2]);
    hn::LoadInterleaved3(d, row + 3 * x + 3, b[0], b[1], b[2]);
    for (int ch = 0; ch < 3; ++ch) m[ch] = hn::AverageRound(a[ch], b[ch]);
    StorePairs(d, a, m, out + 6 * x);
  };
  i64 x = 0;
  for (; x + n <= pairs; x += n) at(x);
  if (x < pairs && pairs >= n) return at(pairs - n);  // overlaps the one before
  UpsampleEvenRowSpan(row + 3 * x, out + 6 * x, pairs - x);
}

void UpsampleOddRowVec(const u16* row, const u16* below, u16* out, i64 pairs) {
  const DUp d;
  const i64 n = static_cast<i64>(hn::Lanes(d));
  const auto at = [&](i64 x) {
    VUp a[3], b[3], c[3], e[3], left[3], right[3];
    hn::LoadInterleaved3(d, row + 3 * x, a[0], a[1], a[2]);
    hn::LoadInterleaved3(d, row + 3 * x + 3, b[0], b[1], b[2]);
    hn::LoadInterleaved3(d, below + 3 * x, c[0], c[1], c[2]);
    hn::LoadInterleaved3(d, below + 3 * x + 3, e[0], e[1], e[2]);
    for (int ch = 0; ch < 3; ++ch) {
      left[ch] = hn::AverageRound(a[ch], c[ch]);
      right[ch] = QuarterSum(d, a[ch], b[ch], c[ch], e[ch]);
    }
    StorePairs(d, left, right, out + 6 * x);
  };
  i64 x = 0;
  for (; x + n <= pairs; x += n) at(x);
  if (x < pairs && pairs >= n) return at(pairs - n);  // overlaps the one before
  UpsampleOddRowSpan(row + 3 * x, below + 3 * x, out + 6 * x, pairs - x);
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::resize_detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::resize_detail {

HWY_EXPORT(Reduce2xU16Vec);
HWY_EXPORT(Reduce2xU16x3Vec);
HWY_EXPORT(AreaVerticalVec);
HWY_EXPORT(AreaHorizontalVec);
HWY_EXPORT(UpsampleEvenRowVec);
HWY_EXPORT(UpsampleOddRowVec);

namespace {

void Reduce2xU16Best(const u16* a, const u16* b, const u16* c, u16* out, i64 count) {
  HWY_DYNAMIC_DISPATCH(Reduce2xU16Vec)(a, b, c, out, count);
}
void Reduce2xU16x3Best(const u16* a, const u16* b, const u16* c, u16* out, i64 count) {
  HWY_DYNAMIC_DISPATCH(Reduce2xU16x3Vec)(a, b, c, out, count);
}
void AreaVerticalBest(const u16* const* rows, const u32* weights, i32 rowCount, i64 samples, u32 norm,
                      u16* out) {
  HWY_DYNAMIC_DISPATCH(AreaVerticalVec)(rows, weights, rowCount, samples, norm, out);
}
void AreaHorizontalBest(const u16* row, const i32* first, const u16* weights, i32 taps, i64 count, u32 norm,
                        u16* out) {
  HWY_DYNAMIC_DISPATCH(AreaHorizontalVec)(row, first, weights, taps, count, norm, out);
}
void UpsampleEvenRowBest(const u16* row, u16* out, i64 pairs) {
  HWY_DYNAMIC_DISPATCH(UpsampleEvenRowVec)(row, out, pairs);
}
void UpsampleOddRowBest(const u16* row, const u16* below, u16* out, i64 pairs) {
  HWY_DYNAMIC_DISPATCH(UpsampleOddRowVec)(row, below, out, pairs);
}

}  // namespace

const ResizeKernels& VectorKernels() {
  static constexpr ResizeKernels kVector = {&Reduce2xU16Best,     &Reduce2xU16x3Best,  &AreaVerticalBest,
                                            &AreaHorizontalBest,  &UpsampleEvenRowBest, &UpsampleOddRowBest,
                                            &TransposeU16x3Wide};
  return kVector;
}

}  // namespace Vm::IC::resize_detail
#endif  // HWY_ONCE

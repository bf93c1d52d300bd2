// Vector twin of the tetrahedral row loop in Lut3D.cpp: the same integer
// steps lane by lane, the corner choice by masks instead of branches. Each
// node is fetched by two 32-bit gathers at byte offsets, one over (R, G) and
// one over (G, B), so no gather reads outside the node. Pixels after the last
// full vector, and tables too large for 32-bit offsets, go through the scalar
// loop.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/Lut3D_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <bit>
#include <limits>

#include "engine/Lut3D.h"

// A 32-bit gather holds two u16 samples of a node, the first in its low half.
static_assert(std::endian::native == std::endian::little);

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::lut3d_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DU = hn::ScalableTag<u32>;
using DI = hn::RebindToSigned<DU>;
using D16 = hn::Rebind<u16, DU>;
using VU = hn::Vec<DU>;
using VI = hn::Vec<DI>;

// Index and fraction of Lut3DPosition; both below 2^16, so they are also
// valid signed lanes.
HWY_INLINE void Position(DU du, VU v, VU m, VI& i, VI& f) {
  const DI di;
  const VU t = hn::Mul(v, m);
  const VU p = hn::Add(hn::ShiftRight<16>(hn::Add(t, hn::Set(du, 32800u))), t);
  i = hn::BitCast(di, hn::ShiftRight<16>(p));
  f = hn::BitCast(di, hn::And(p, hn::Set(du, 0xFFFFu)));
}

// The three channels of the nodes at the byte offsets, little-endian lanes.
HWY_INLINE void Fetch(const i32* base, VI offset, VU& r, VU& g, VU& b) {
  const DU du;
  const DI di;
  const VU rg = hn::BitCast(du, hn::GatherOffset(di, base, offset));
  const VU gb = hn::BitCast(du, hn::GatherOffset(di, base, hn::Add(offset, hn::Set(di, 2))));
  r = hn::And(rg, hn::Set(du, 0xFFFFu));
  g = hn::ShiftRight<16>(rg);
  b = hn::ShiftRight<16>(gb);
}

void InterpolateRowImpl(const Grid& grid, const u16* in, u16* out, std::size_t count) {
  std::size_t x = 0;
  // Byte offsets of every node must fit signed 32-bit lanes.
  if (grid.bytes <= static_cast<u64>(std::numeric_limits<i32>::max())) {
    const DU du;
    const DI di;
    const D16 d16;
    const std::size_t n = hn::Lanes(du);
    const VU mR = hn::Set(du, grid.maxR), mG = hn::Set(du, grid.maxG), mB = hn::Set(du, grid.maxB);
    const VI maxR = hn::BitCast(di, mR), maxG = hn::BitCast(di, mG), maxB = hn::BitCast(di, mB);
    const VI strideR = hn::Set(di, static_cast<i32>(grid.strideR * 2));
    const VI strideG = hn::Set(di, static_cast<i32>(grid.strideG * 2));
    const VI strideB = hn::Set(di, 6);
    const VI zero = hn::Zero(di);
    const i32* base = reinterpret_cast<const i32*>(grid.table);
    for (; x + n <= count; x += n) {
      hn::Vec<D16> r16, g16, b16;
      hn::LoadInterleaved3(d16, in + 3 * x, r16, g16, b16);
      VI iR, fR, iG, fG, iB, fB;
      Position(du, hn::PromoteTo(du, r16), mR, iR, fR);
      Position(du, hn::PromoteTo(du, g16), mG, iG, fG);
      Position(du, hn::PromoteTo(du, b16), mB, iB, fB);
      const VI stepR = hn::IfThenElse(hn::Lt(iR, maxR), strideR, zero);
      const VI stepG = hn::IfThenElse(hn::Lt(iG, maxG), strideG, zero);
      const VI stepB = hn::IfThenElse(hn::Lt(iB, maxB), strideB, zero);

      const auto blueLargest = hn::And(hn::Gt(fB, fR), hn::Gt(fB, fG));
      const auto blueSmallest = hn::And(hn::Lt(fB, fR), hn::Lt(fB, fG));
      const auto redOverGreen = hn::Gt(fR, fG);
      const VI first = hn::IfThenElse(blueLargest, stepB, hn::IfThenElse(redOverGreen, stepR, stepG));
      const VI fMax = hn::IfThenElse(blueLargest, fB, hn::IfThenElse(redOverGreen, fR, fG));
      const VI second = hn::IfThenElse(blueSmallest, hn::Add(stepR, stepG),
                                       hn::IfThenElse(redOverGreen, hn::Add(stepR, stepB), hn::Add(stepG, stepB)));
      const VI fMin = hn::IfThenElse(blueSmallest, fB, hn::IfThenElse(redOverGreen, fG, fR));
      const VI fMid = hn::Sub(hn::Sub(hn::Add(hn::Add(fR, fG), fB), fMax), fMin);

      const VI o0 = hn::Add(hn::Add(hn::Mul(iR, strideR), hn::Mul(iG, strideG)), hn::Mul(iB, strideB));
      const VI o1 = hn::Add(o0, first);
      const VI o2 = hn::Add(o0, second);
      const VI o3 = hn::Add(hn::Add(hn::Add(o0, stepR), stepG), stepB);
      const VU w0 = hn::BitCast(du, hn::Sub(hn::Set(di, 65536), fMax));
      const VU w1 = hn::BitCast(du, hn::Sub(fMax, fMid));
      const VU w2 = hn::BitCast(du, hn::Sub(fMid, fMin));
      const VU w3 = hn::BitCast(du, fMin);

      VU r, g, b;
      Fetch(base, o0, r, g, b);
      VU sumR = hn::Mul(r, w0), sumG = hn::Mul(g, w0), sumB = hn::Mul(b, w0);
      Fetch(base, o1, r, g, b);
      sumR = hn::Add(sumR, hn::Mul(r, w1)), sumG = hn::Add(sumG, hn::Mul(g, w1)), sumB = hn::Add(sumB, hn::Mul(b, w1));
      Fetch(base, o2, r, g, b);
      sumR = hn::Add(sumR, hn::Mul(r, w2)), sumG = hn::Add(sumG, hn::Mul(g, w2)), sumB = hn::Add(sumB, hn::Mul(b, w2));
      Fetch(base, o3, r, g, b);
      sumR = hn::Add(sumR, hn::Mul(r, w3)), sumG = hn::Add(sumG, hn::Mul(g, w3)), sumB = hn::Add(sumB, hn::Mul(b, w3));

      const VU half = hn::Set(du, 32767u);
      const auto narrow = [&](VU sum) {
        return hn::DemoteTo(d16, hn::BitCast(di, hn::ShiftRight<16>(hn::Add(sum, half))));
      };
      hn::StoreInterleaved3(narrow(sumR), narrow(sumG), narrow(sumB), d16, out + 3 * x);
    }
  }
  Vm::IC::lut3d_rows::InterpolateRow(grid, in + 3 * x, out + 3 * x, count - x);
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::lut3d_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::lut3d_rows {

HWY_EXPORT(InterpolateRowImpl);

namespace simd {
void InterpolateRow(const Grid& grid, const u16* in, u16* out, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(InterpolateRowImpl)(grid, in, out, count);
}
}  // namespace simd

}  // namespace Vm::IC::lut3d_rows
#endif  // HWY_ONCE

// Vector twin of the tetrahedral row loop in Lut3D.cpp: the same integer
// steps lane by lane, the corner choice by masks instead of branches, the
// nodes fetched by gathers at byte offsets that never read outside the table.
// Pixels after the last full vector, and tables too large for 32-bit offsets
// or too small for one 8-byte read, go through the scalar loop.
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

#if HWY_TARGET == HWY_SCALAR
// One lane cannot be split into 64-bit halves: two 32-bit gathers a node.
constexpr u64 kMinVectorTableBytes = 6;
HWY_INLINE void Fetch(const u16* table, VI offset, VU& r, VU& g, VU& b) {
  const DU du;
  const DI di;
  const i32* base = reinterpret_cast<const i32*>(table);
  const VU rg = hn::BitCast(du, hn::GatherOffset(di, base, offset));
  const VU gb = hn::BitCast(du, hn::GatherOffset(di, base, hn::Add(offset, hn::Set(di, 2))));
  r = hn::And(rg, hn::Set(du, 0xFFFFu));
  g = hn::ShiftRight<16>(rg);
  b = hn::ShiftRight<16>(gb);
}
#else
// Each node is fetched by one 64-bit gather of the 8 bytes that end with it
// (the 2 bytes before it are ignored), so that no read passes the table's
// end. The node at offset 0 has no bytes before it: its lanes read the 8
// bytes from the table's start and are moved up by one sample. The vector
// loop therefore needs at least 8 table bytes.
constexpr u64 kMinVectorTableBytes = 8;
HWY_INLINE void Fetch(const u16* table, VI offset, VU& r, VU& g, VU& b) {
  using D64 = hn::Repartition<i64, DU>;
  const DU du;
  const DI di;
  const D64 d64;
  const hn::Half<DI> dh;
  const i64* base = reinterpret_cast<const i64*>(table);
  // Offsets are multiples of 6: 0 stays 0, every other one is at least 4.
  const VI start = hn::Max(hn::Sub(offset, hn::Set(di, 2)), hn::Zero(di));
  const auto read = [&](hn::Vec<D64> at) {
    const hn::Vec<D64> q = hn::GatherOffset(d64, base, at);
    return hn::BitCast(du, hn::IfThenElse(hn::Eq(at, hn::Zero(d64)), hn::ShiftLeft<16>(q), q));
  };
  const VU low = read(hn::PromoteTo(d64, hn::LowerHalf(dh, start)));
  const VU high = read(hn::PromoteTo(d64, hn::UpperHalf(dh, start)));
  // Lane pairs hold (x | R << 16, G | B << 16) for each pixel.
  const VU xr = hn::ConcatEven(du, high, low);
  const VU gb = hn::ConcatOdd(du, high, low);
  r = hn::ShiftRight<16>(xr);
  g = hn::And(gb, hn::Set(du, 0xFFFFu));
  b = hn::ShiftRight<16>(gb);
}
#endif

// Rows of count pixels, row y at in + y x inStride and out + y x outStride
// (bytes); the constants of the vector loop are set up once for all rows.
void InterpolateRowsImpl(const Grid& grid, const u8* inRows, std::size_t inStride, u8* outRows,
                         std::size_t outStride, std::size_t count, std::size_t rows) {
  // Byte offsets of every node must fit signed 32-bit lanes.
  if (grid.bytes < kMinVectorTableBytes || grid.bytes > static_cast<u64>(std::numeric_limits<i32>::max())) {
    Vm::IC::lut3d_rows::InterpolateRows(grid, inRows, inStride, outRows, outStride, count, rows);
    return;
  }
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
  for (std::size_t y = 0; y < rows; ++y) {
    const u16* in = reinterpret_cast<const u16*>(inRows + y * inStride);
    u16* out = reinterpret_cast<u16*>(outRows + y * outStride);
    std::size_t x = 0;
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
      Fetch(grid.table, o0, r, g, b);
      VU sumR = hn::Mul(r, w0), sumG = hn::Mul(g, w0), sumB = hn::Mul(b, w0);
      Fetch(grid.table, o1, r, g, b);
      sumR = hn::Add(sumR, hn::Mul(r, w1)), sumG = hn::Add(sumG, hn::Mul(g, w1)), sumB = hn::Add(sumB, hn::Mul(b, w1));
      Fetch(grid.table, o2, r, g, b);
      sumR = hn::Add(sumR, hn::Mul(r, w2)), sumG = hn::Add(sumG, hn::Mul(g, w2)), sumB = hn::Add(sumB, hn::Mul(b, w2));
      Fetch(grid.table, o3, r, g, b);
      sumR = hn::Add(sumR, hn::Mul(r, w3)), sumG = hn::Add(sumG, hn::Mul(g, w3)), sumB = hn::Add(sumB, hn::Mul(b, w3));

      const VU half = hn::Set(du, 32767u);
      const auto narrow = [&](VU sum) {
        return hn::DemoteTo(d16, hn::BitCast(di, hn::ShiftRight<16>(hn::Add(sum, half))));
      };
      hn::StoreInterleaved3(narrow(sumR), narrow(sumG), narrow(sumB), d16, out + 3 * x);
    }
    Vm::IC::lut3d_rows::InterpolateRow(grid, in + 3 * x, out + 3 * x, count - x);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::lut3d_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::lut3d_rows {

HWY_EXPORT(InterpolateRowsImpl);

namespace simd {
void InterpolateRow(const Grid& grid, const u16* in, u16* out, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(InterpolateRowsImpl)
  (grid, reinterpret_cast<const u8*>(in), 0, reinterpret_cast<u8*>(out), 0, count, 1);
}
void InterpolateRows(const Grid& grid, const u8* in, std::size_t inStride, u8* out, std::size_t outStride,
                     std::size_t count, std::size_t rows) {
  HWY_DYNAMIC_DISPATCH(InterpolateRowsImpl)(grid, in, inStride, out, outStride, count, rows);
}
}  // namespace simd

}  // namespace Vm::IC::lut3d_rows
#endif  // HWY_ONCE

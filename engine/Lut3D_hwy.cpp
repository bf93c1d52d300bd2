// Vector twin of the tetrahedral row loop in Lut3D.cpp: the same integer
// steps lane by lane, the corner choice by masks instead of branches, the
// nodes fetched one read a lane at byte offsets that never read outside the
// table.
// Pixels after the last full vector, and tables too large for 32-bit offsets
// or too small for one 8-byte read, go through the scalar loop.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/Lut3D_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <bit>
#include <cstring>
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
// One lane cannot be split into 64-bit halves: two 32-bit gathers a node,
// at the node's own offset.
constexpr u64 kMinVectorTableBytes = 6;
HWY_INLINE VI ReadOffset(VI offset) { return offset; }
HWY_INLINE void Fetch(const u16* table, const i32* at, VU& r, VU& g, VU& b) {
  const DU du;
  const DI di;
  const i32* base = reinterpret_cast<const i32*>(table);
  const VI offset = hn::Load(di, at);
  const VU rg = hn::BitCast(du, hn::GatherOffset(di, base, offset));
  const VU gb = hn::BitCast(du, hn::GatherOffset(di, base, hn::Add(offset, hn::Set(di, 2))));
  r = hn::And(rg, hn::Set(du, 0xFFFFu));
  g = hn::ShiftRight<16>(rg);
  b = hn::ShiftRight<16>(gb);
}
#else
// Each node is fetched by one 64-bit read of the 8 bytes that end with it
// (the 2 bytes before it are ignored), so that no read passes the table's
// end. The node at offset 0 has no bytes before it: its lanes read the 8
// bytes from the table's start and are moved up by one sample. The vector
// loop therefore needs at least 8 table bytes.
constexpr u64 kMinVectorTableBytes = 8;

// Offsets are multiples of 6: 0 stays 0, every other one is at least 4.
HWY_INLINE VI ReadOffset(VI offset) {
  const DI di;
  return hn::Max(hn::Sub(offset, hn::Set(di, 2)), hn::Zero(di));
}

#if !HWY_HAVE_SCALABLE
// The 64-bit words at bytes + at[0 .. lanes): one scalar load a lane, put
// together by halves: on CPUs whose hardware gathers take a cycle or more a
// lane, this is faster than a gather. The offsets are read as
// volatile, so that the compiler loads them from memory instead of pulling
// them out of a vector lane by lane, which takes more instructions.
template <class D64>
HWY_INLINE hn::Vec<D64> ReadWords(D64 d64, const u8* bytes, const volatile i32* at) {
  using T = hn::TFromD<D64>;
  if constexpr (hn::MaxLanes(d64) <= 2) {
    const hn::CappedTag<T, 1> d1;
    const hn::Vec<D64> first = hn::ZeroExtendVector(d64, hn::LoadU(d1, reinterpret_cast<const T*>(bytes + at[0])));
    if constexpr (hn::MaxLanes(d64) == 1) {
      return first;
    } else {
      T second;
      std::memcpy(&second, bytes + at[1], sizeof(T));
      return hn::InsertLane(first, 1, second);
    }
  } else {
    const hn::Half<D64> dh;
    return hn::Combine(d64, ReadWords(dh, bytes, at + hn::MaxLanes(dh)), ReadWords(dh, bytes, at));
  }
}
#endif

// The nodes at the read offsets at[0 .. lanes) (ReadOffset of the nodes').
HWY_INLINE void Fetch(const u16* table, const i32* at, VU& r, VU& g, VU& b) {
  using D64 = hn::Repartition<i64, DU>;
  const DU du;
  const DI di;
  const D64 d64;
  const hn::Half<DI> dh;
  const u8* bytes = reinterpret_cast<const u8*>(table);
  const VI start = hn::Load(di, at);
  const auto read = [&](const volatile i32* lanes, hn::Vec<D64> from) {
#if HWY_HAVE_SCALABLE
    // Vectors of unknown length are not put together by halves: a gather.
    (void)lanes;
    const hn::Vec<D64> q = hn::GatherOffset(d64, reinterpret_cast<const i64*>(bytes), from);
#else
    const hn::Vec<D64> q = ReadWords(d64, bytes, lanes);
#endif
    return hn::BitCast(du, hn::IfThenElse(hn::Eq(from, hn::Zero(d64)), hn::ShiftLeft<16>(q), q));
  };
  const VU low = read(at, hn::PromoteTo(d64, hn::LowerHalf(dh, start)));
  const VU high = read(at + hn::Lanes(d64), hn::PromoteTo(d64, hn::UpperHalf(dh, start)));
  // Lane pairs hold (x | R << 16, G | B << 16) for each pixel.
  const VU xr = hn::ConcatEven(du, high, low);
  const VU gb = hn::ConcatOdd(du, high, low);
  r = hn::ShiftRight<16>(xr);
  g = hn::And(gb, hn::Set(du, 0xFFFFu));
  b = hn::ShiftRight<16>(gb);
}
#endif

// Pixels a row is worked on at a time: first the corners and weights of all
// of them, then their nodes. Apart, the node reads of one vector no longer
// wait on its own arithmetic, and those of neighbouring vectors overlap.
constexpr std::size_t kChunkPixels = 64;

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
  const VU half = hn::Set(du, 32767u);
  const auto narrow = [&](VU sum) {
    return hn::DemoteTo(d16, hn::BitCast(di, hn::ShiftRight<16>(hn::Add(sum, half))));
  };
  // Per corner, the read offsets and weights of a chunk's pixels; a chunk is
  // at least one vector.
  constexpr std::size_t kBufferLanes = std::max(kChunkPixels, hn::MaxLanes(DU()));
  alignas(64) i32 offsets[4][kBufferLanes];
  alignas(64) u32 weights[4][kBufferLanes];
  const std::size_t chunkVectors = std::max<std::size_t>(kChunkPixels / n, 1);
  for (std::size_t y = 0; y < rows; ++y) {
    const u16* in = reinterpret_cast<const u16*>(inRows + y * inStride);
    u16* out = reinterpret_cast<u16*>(outRows + y * outStride);
    std::size_t x = 0;
    while (x + n <= count) {
      const std::size_t vectors = std::min(chunkVectors, (count - x) / n);
      for (std::size_t v = 0; v < vectors; ++v) {
        hn::Vec<D16> r16, g16, b16;
        hn::LoadInterleaved3(d16, in + 3 * (x + v * n), r16, g16, b16);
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
        const std::size_t at = v * n;
        hn::Store(ReadOffset(o0), di, offsets[0] + at);
        hn::Store(ReadOffset(hn::Add(o0, first)), di, offsets[1] + at);
        hn::Store(ReadOffset(hn::Add(o0, second)), di, offsets[2] + at);
        hn::Store(ReadOffset(hn::Add(hn::Add(hn::Add(o0, stepR), stepG), stepB)), di, offsets[3] + at);
        hn::Store(hn::BitCast(du, hn::Sub(hn::Set(di, 65536), fMax)), du, weights[0] + at);
        hn::Store(hn::BitCast(du, hn::Sub(fMax, fMid)), du, weights[1] + at);
        hn::Store(hn::BitCast(du, hn::Sub(fMid, fMin)), du, weights[2] + at);
        hn::Store(hn::BitCast(du, fMin), du, weights[3] + at);
      }
      for (std::size_t v = 0; v < vectors; ++v) {
        const std::size_t at = v * n;
        VU sumR = hn::Zero(du), sumG = hn::Zero(du), sumB = hn::Zero(du);
        for (int corner = 0; corner < 4; ++corner) {
          VU r, g, b;
          Fetch(grid.table, offsets[corner] + at, r, g, b);
          const VU w = hn::Load(du, weights[corner] + at);
          sumR = hn::Add(sumR, hn::Mul(r, w)), sumG = hn::Add(sumG, hn::Mul(g, w)), sumB = hn::Add(sumB, hn::Mul(b, w));
        }
        hn::StoreInterleaved3(narrow(sumR), narrow(sumG), narrow(sumB), d16, out + 3 * (x + at));
      }
      x += vectors * n;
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

// Vector twins of the base proxy's row loops (CreateBaseProxyRows.h). Each
// lane does the scalar loop's integer arithmetic; they run only on tiles
// whose estimates and products fit 32-bit lanes (OutputStage::fits32), where
// that arithmetic gives the scalar loop's 64-bit results. What is left after
// the last full vector goes through the scalar loop itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ops/CreateBaseProxy_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "engine/ops/CreateBaseProxyRows.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::create_base_proxy_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One lane cannot hold two 16-bit samples: this target runs the scalar loops.
void Bayer2x2Vec(const u16* a, const u16* b, const u16* e, const u16* m, i64 count, const OutputStage& o,
                 u16* out, u8* mask) {
  Bayer2x2Span(a, b, e, m, count, o, out, mask);
}
void Decimated2Vec(const u16* a, const u16* b, i64 count, const OutputStage& o, u16* out, u8* mask) {
  Decimated2Span(a, b, count, o, out, mask);
}
#else

using D32 = hn::ScalableTag<u32>;
using V32 = hn::Vec<D32>;
using DI = hn::RebindToSigned<D32>;
using VI = hn::Vec<DI>;
using D16 = hn::Repartition<u16, D32>;  // 2N lanes: two samples per 32-bit lane
using V16 = hn::Vec<D16>;
using D16N = hn::Rebind<u16, D32>;  // N lanes: one sample per 32-bit lane
using D8N = hn::Rebind<u8, DI>;

// The even and odd 16-bit lanes of v as 32-bit lanes (little-endian lanes).
HWY_INLINE V32 EvenLanes(V16 v) {
  const D32 d32;
  return hn::And(hn::BitCast(d32, v), hn::Set(d32, 0xFFFFu));
}
HWY_INLINE V32 OddLanes(V16 v) { return hn::ShiftRight<16>(hn::BitCast(D32(), v)); }
HWY_INLINE V32 EvenLanes(V32 v) { return hn::And(v, hn::Set(D32(), 0xFFFFu)); }
HWY_INLINE V32 OddLanes(V32 v) { return hn::ShiftRight<16>(v); }

// The output stage's constants in lanes.
struct Stage {
  explicit Stage(const OutputStage& o)
      : black(hn::Set(DI(), o.black)),
        kR(hn::Set(D32(), o.kR)),
        kG(hn::Set(D32(), o.kG)),
        kB(hn::Set(D32(), o.kB)),
        corrR(hn::Set(DI(), static_cast<i32>(o.corrR))),
        corrB(hn::Set(DI(), static_cast<i32>(o.corrB))),
        limit(hn::Set(DI(), o.clipLimit)),
        marking(o.marking) {}
  VI black;
  V32 kR, kG, kB;
  VI corrR, corrB, limit;
  bool marking;
};

// 0 for e < 1, else e x k / 1024 limited to 65535, narrowed to 16 bits.
HWY_INLINE hn::Vec<D16N> Level(VI e, V32 k) {
  const D32 d32;
  const DI di;
  const VI positive = hn::IfThenZeroElse(hn::Lt(e, hn::Set(di, 1)), e);
  const V32 v = hn::Min(hn::ShiftRight<10>(hn::Mul(hn::BitCast(d32, positive), k)), hn::Set(d32, 65535u));
  return hn::DemoteTo(D16N(), hn::BitCast(di, v));
}

// Truncating division by 65536 of a signed product.
HWY_INLINE VI DivideBy65536(VI v) {
  const DI di;
  return hn::ShiftRight<16>(hn::Add(v, hn::And(hn::ShiftRight<31>(v), hn::Set(di, 0xFFFF))));
}

HWY_INLINE VI WhiteCount(V32 v) {
  const D32 d32;
  return hn::BitCast(DI(), hn::IfThenElseZero(hn::Eq(v, hn::Set(d32, 65535u)), hn::Set(d32, 1u)));
}

HWY_INLINE void StoreMask(const Stage& s, VI clips, u8* mask) {
  const DI di;
  const VI byte = s.marking ? hn::IfThenElseZero(hn::Gt(clips, s.limit), hn::Set(di, 8)) : hn::Zero(di);
  hn::StoreU(hn::DemoteTo(D8N(), byte), D8N(), mask);
}

void Bayer2x2Vec(const u16* a, const u16* b, const u16* e, const u16* m, i64 count, const OutputStage& o,
                 u16* out, u8* mask) {
  if (!o.fits32) return Bayer2x2Span(a, b, e, m, count, o, out, mask);
  const D32 d32;
  const DI di;
  const D16 d16;
  const D16N dn;
  const Stage s(o);
  const V32 k25 = hn::Set(d32, 25u), k3 = hn::Set(d32, 3u);
  const i64 n = static_cast<i64>(hn::Lanes(d32));
  i64 x = 0;
  for (; x + n <= count; x += n) {
    // Lane i holds pixel x + i: column c on even 16-bit lanes, c + 1 on odd.
    const i64 c = 2 * x;
    const V16 a0 = hn::LoadU(d16, a + c), a2 = hn::LoadU(d16, a + c + 2);
    const V16 b0 = hn::LoadU(d16, b + c), bl = hn::LoadU(d16, b + c - 1);
    const V16 e0 = hn::LoadU(d16, e + c), e2 = hn::LoadU(d16, e + c + 2);
    const V16 m0 = hn::LoadU(d16, m + c), ml = hn::LoadU(d16, m + c - 1);
    const V32 sr = hn::Add(hn::Add(hn::Mul(EvenLanes(a0), k25), hn::Mul(EvenLanes(a2), k3)),
                           hn::Add(hn::Mul(EvenLanes(e0), k3), EvenLanes(e2)));
    const V32 sg = hn::Add(OddLanes(a0), EvenLanes(b0));
    const V32 sb = hn::Add(hn::Add(hn::Mul(OddLanes(b0), k25), hn::Mul(EvenLanes(bl), k3)),
                           hn::Add(hn::Mul(OddLanes(m0), k3), EvenLanes(ml)));
    const VI r = hn::Sub(hn::BitCast(di, hn::ShiftRight<5>(sr)), s.black);
    const VI g = hn::Sub(hn::BitCast(di, hn::ShiftRight<1>(sg)), s.black);
    const VI bl5 = hn::Sub(hn::BitCast(di, hn::ShiftRight<5>(sb)), s.black);
    hn::StoreInterleaved3(Level(r, s.kR), Level(g, s.kG), Level(bl5, s.kB), dn, out + 3 * x);
    if (mask) {
      const VI clips =
          s.marking ? hn::Add(hn::Add(WhiteCount(EvenLanes(a0)), WhiteCount(OddLanes(a0))),
                              hn::Add(WhiteCount(EvenLanes(b0)), WhiteCount(OddLanes(b0))))
                    : hn::Zero(di);
      StoreMask(s, clips, mask + x);
    }
  }
  const i64 c = 2 * x;
  Bayer2x2Span(a + c, b + c, e + c, m + c, count - x, o, out + 3 * x, mask ? mask + x : nullptr);
}

void Decimated2Vec(const u16* a, const u16* b, i64 count, const OutputStage& o, u16* out, u8* mask) {
  if (!o.fits32) return Decimated2Span(a, b, count, o, out, mask);
  const D32 d32;
  const DI di;
  const D16 d16;
  const D16N dn;
  const Stage s(o);
  const i64 n = static_cast<i64>(hn::Lanes(d32));
  i64 x = 0;
  for (; x + n <= count; x += n) {
    // Two vectors hold pixels x .. x + n - 1, four samples each; the even
    // 32-bit lanes of the pair are each pixel's first quad (c, c + 1), the
    // odd ones its second (c + 2, c + 3).
    const i64 c = 4 * x;
    const V32 aLo = hn::BitCast(d32, hn::LoadU(d16, a + c));
    const V32 aHi = hn::BitCast(d32, hn::LoadU(d16, a + c + 2 * n));
    const V32 bLo = hn::BitCast(d32, hn::LoadU(d16, b + c));
    const V32 bHi = hn::BitCast(d32, hn::LoadU(d16, b + c + 2 * n));
    const V32 aFirst = hn::ConcatEven(d32, aHi, aLo), aSecond = hn::ConcatOdd(d32, aHi, aLo);
    const V32 bFirst = hn::ConcatEven(d32, bHi, bLo), bSecond = hn::ConcatOdd(d32, bHi, bLo);
    const VI sr = hn::BitCast(di, hn::Add(EvenLanes(aFirst), EvenLanes(aSecond)));
    const VI sg1 = hn::BitCast(di, hn::Add(OddLanes(aFirst), OddLanes(aSecond)));
    const VI sg2 = hn::BitCast(di, hn::Add(EvenLanes(bFirst), EvenLanes(bSecond)));
    const VI sb = hn::BitCast(di, hn::Add(OddLanes(bFirst), OddLanes(bSecond)));
    const VI diff = hn::Sub(sg2, sg1);
    const VI r = hn::Sub(hn::Add(hn::ShiftRight<1>(sr), DivideBy65536(hn::Mul(diff, s.corrR))), s.black);
    const VI g = hn::Sub(hn::ShiftRight<2>(hn::Add(sg1, sg2)), s.black);
    const VI bl = hn::Sub(hn::Sub(hn::ShiftRight<1>(sb), DivideBy65536(hn::Mul(diff, s.corrB))), s.black);
    hn::StoreInterleaved3(Level(r, s.kR), Level(g, s.kG), Level(bl, s.kB), dn, out + 3 * x);
    if (mask) {
      VI clips = hn::Zero(di);
      if (s.marking) {
        for (const V32 v : {aFirst, aSecond, bFirst, bSecond}) {
          clips = hn::Add(clips, hn::Add(WhiteCount(EvenLanes(v)), WhiteCount(OddLanes(v))));
        }
        clips = hn::ShiftLeft<1>(clips);  // 8 counted samples stand for the block's 16 sites
      }
      StoreMask(s, clips, mask + x);
    }
  }
  Decimated2Span(a + 4 * x, b + 4 * x, count - x, o, out + 3 * x, mask ? mask + x : nullptr);
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::create_base_proxy_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::create_base_proxy_rows {

HWY_EXPORT(Bayer2x2Vec);
HWY_EXPORT(Decimated2Vec);

namespace simd {

void Bayer2x2Span(const u16* a, const u16* b, const u16* e, const u16* m, i64 count, const OutputStage& o,
                  u16* out, u8* mask) {
  HWY_DYNAMIC_DISPATCH(Bayer2x2Vec)(a, b, e, m, count, o, out, mask);
}
void Decimated2Span(const u16* a, const u16* b, i64 count, const OutputStage& o, u16* out, u8* mask) {
  HWY_DYNAMIC_DISPATCH(Decimated2Vec)(a, b, count, o, out, mask);
}

}  // namespace simd

const ProxyRowKernels& VectorRowKernels() {
  static constexpr ProxyRowKernels kVector = {&simd::Bayer2x2Span, &simd::Decimated2Span};
  return kVector;
}

}  // namespace Vm::IC::create_base_proxy_rows
#endif  // HWY_ONCE

// Vector twins of the output row loops in OutputRows.cpp: a shift by 8 and a
// narrowing per sample, with the channels reordered by interleaved loads and
// stores. Pixels after the last full vector go through the scalar loops.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ops/OutputRows_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "engine/ops/OutputRows.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::output_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D16 = hn::ScalableTag<i16>;
using D8 = hn::Rebind<u8, D16>;
using V16 = hn::Vec<D16>;
using V8 = hn::Vec<D8>;

// High bytes of the lanes (u16 samples read as i16): after the logical shift
// every lane is 0..255, so the saturating narrowing is exact.
HWY_INLINE V8 HighBytes(V16 v) {
  const D16 d16;
  const hn::RebindToUnsigned<D16> du16;
  return hn::DemoteTo(D8(), hn::BitCast(d16, hn::ShiftRight<8>(hn::BitCast(du16, v))));
}

HWY_INLINE void LoadRgb(const u16* in, V8& r, V8& g, V8& b) {
  const D16 d16;
  V16 r16, g16, b16;
  hn::LoadInterleaved3(d16, reinterpret_cast<const i16*>(in), r16, g16, b16);
  r = HighBytes(r16);
  g = HighBytes(g16);
  b = HighBytes(b16);
}

void ToArgb8Impl(const u16* in, u8* out, std::size_t count) {
  const D8 d8;
  const std::size_t n = hn::Lanes(d8);
  const V8 opaque = hn::Set(d8, 0xFF);
  std::size_t x = 0;
  for (; x + n <= count; x += n) {
    V8 r, g, b;
    LoadRgb(in + 3 * x, r, g, b);
    hn::StoreInterleaved4(opaque, r, g, b, d8, out + 4 * x);
  }
  Vm::IC::output_rows::ToArgb8(in + 3 * x, out + 4 * x, count - x);
}

void ToBgr8Impl(const u16* in, u8* out, std::size_t count) {
  const D8 d8;
  const std::size_t n = hn::Lanes(d8);
  std::size_t x = 0;
  for (; x + n <= count; x += n) {
    V8 r, g, b;
    LoadRgb(in + 3 * x, r, g, b);
    hn::StoreInterleaved3(b, g, r, d8, out + 3 * x);
  }
  Vm::IC::output_rows::ToBgr8(in + 3 * x, out + 3 * x, count - x);
}

void ToRgb8Impl(const u16* in, u8* out, std::size_t count) {
  const D16 d16;
  const D8 d8;
  const std::size_t n = hn::Lanes(d16);
  // n pixels are three vectors of samples; the order stays as it is.
  std::size_t x = 0;
  for (; x + n <= count; x += n) {
    const i16* s = reinterpret_cast<const i16*>(in + 3 * x);
    u8* o = out + 3 * x;
    hn::StoreU(HighBytes(hn::LoadU(d16, s)), d8, o);
    hn::StoreU(HighBytes(hn::LoadU(d16, s + n)), d8, o + n);
    hn::StoreU(HighBytes(hn::LoadU(d16, s + 2 * n)), d8, o + 2 * n);
  }
  Vm::IC::output_rows::ToRgb8(in + 3 * x, out + 3 * x, count - x);
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::output_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::output_rows {

HWY_EXPORT(ToArgb8Impl);
HWY_EXPORT(ToBgr8Impl);
HWY_EXPORT(ToRgb8Impl);

namespace simd {
void ToArgb8(const u16* in, u8* out, std::size_t count) { HWY_DYNAMIC_DISPATCH(ToArgb8Impl)(in, out, count); }
void ToBgr8(const u16* in, u8* out, std::size_t count) { HWY_DYNAMIC_DISPATCH(ToBgr8Impl)(in, out, count); }
void ToRgb8(const u16* in, u8* out, std::size_t count) { HWY_DYNAMIC_DISPATCH(ToRgb8Impl)(in, out, count); }
}  // namespace simd

}  // namespace Vm::IC::output_rows
#endif  // HWY_ONCE

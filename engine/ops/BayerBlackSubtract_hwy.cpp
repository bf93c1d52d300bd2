// Vector twin of the black subtraction's row loop: a saturating 16-bit
// subtraction gives max(s - black, 0) exactly for levels in 0 .. 65535.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/ops/BayerBlackSubtract_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "engine/ops/BayerBlackSubtract.h"

HWY_BEFORE_NAMESPACE();
namespace Vm::IC::bayer_black_subtract_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void SubtractRowVec(const u16* src, u32 width, u16 black, u16* dst) {
  const hn::ScalableTag<u16> d;
  const size_t n = hn::Lanes(d);
  const auto level = hn::Set(d, black);
  size_t x = 0;
  for (; x + n <= width; x += n) hn::StoreU(hn::SaturatedSub(hn::LoadU(d, src + x), level), d, dst + x);
  for (; x < width; ++x) dst[x] = src[x] > black ? static_cast<u16>(src[x] - black) : u16{0};
}

}  // namespace HWY_NAMESPACE
}  // namespace Vm::IC::bayer_black_subtract_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Vm::IC::bayer_black_subtract_rows {

HWY_EXPORT(SubtractRowVec);

void SubtractRow(const u16* src, u32 width, u16 black, u16* dst) {
  HWY_DYNAMIC_DISPATCH(SubtractRowVec)(src, width, black, dst);
}

}  // namespace Vm::IC::bayer_black_subtract_rows
#endif  // HWY_ONCE

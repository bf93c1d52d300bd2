#include "engine/ColorAdjustments.h"

namespace Vm::IC {
namespace {

// Written as a comparison so that a value that is not a number is raised too.
f32 RaiseToFloor(f32 v) { return v > 0.000001f ? v : 0.000001f; }

void PrepareTriplet(const f32* src, f32 (&dst)[3], f32& lo, f32& hi) {
  for (int i = 0; i < 3; ++i) dst[i] = RaiseToFloor(src[i]);
  lo = std::min(std::min(dst[0], dst[1]), dst[2]);
  hi = std::max(std::max(dst[0], dst[1]), dst[2]);
}

}  // namespace

PreparedColorBalance PrepareColorBalance(std::span<const f32, 9> values) {
  PreparedColorBalance cb{};
  PrepareTriplet(values.data(), cb.shadow, cb.shadowMin, cb.shadowMax);
  PrepareTriplet(values.data() + 3, cb.midtone, cb.midtoneMin, cb.midtoneMax);
  PrepareTriplet(values.data() + 6, cb.highlight, cb.highlightMin, cb.highlightMax);
  cb.highlightFalloff = std::exp2(-4.0f * (cb.highlightMax - 1.0f));
  // Only the blue term is divided by the highlight maximum.
  cb.kneeLevel = 0.299f * cb.highlight[0] + 0.587f * cb.highlight[1] + 0.114f * cb.highlight[2] / cb.highlightMax;
  return cb;
}

}  // namespace Vm::IC

#include "engine/ops/CreateBaseProxy.h"

#include <algorithm>

namespace Vm::IC {

i32 CImgOpCreateBaseProxy::GetDecimationFactor(f32 scale) {
  if (!(scale > 0.0f)) return 16;
  const f64 inverse = 1.0 / static_cast<f64>(scale);
  if (inverse >= 32.0) return 16;
  const i32 d = static_cast<i32>(inverse);
  if (d < 4) return 1;
  const i32 e = d < 16 ? d : d / 8 * 8;
  return std::min(e, 32) / 2;
}

}  // namespace Vm::IC

/*
 * Samples a tone-curve spline into a float table. The table is emptied first, so a refused build
 * leaves Lookup returning the clamped x.
 */
#include "engine/ProcessingSettings.h"

#include "foundation/Spline.h"

namespace Vm::IC {

bool CurveLut::Build(const CurvePoints& points, u32 bits) {
  table.clear();
  active = false;
  lastIndex = 0;
  if (bits < 1 || bits > 16) return false;
  try {
    CSpline spline(points);
    if (spline.IsEmpty()) return true;
    const u32 n = 1u << bits;
    const u32 step = 1u << (16 - bits);
    table.resize(n);
    for (u32 i = 0; i < n; ++i) {
      // With 8 bits the step is 256 and the last entry is taken at 65280 / 65535, about 0.996.
      const f32 x = static_cast<f32>(i * step) / 65535.0f;
      const f32 y = spline.Evaluate(x);
      table[i] = !(y > 0.0f) ? 0.0f : (y > 1.0f ? 1.0f : y);
    }
    active = true;
    lastIndex = static_cast<f32>(n - 1);
    return true;
  } catch (const char*) {
    table.clear();
    return false;
  }
}

}  // namespace Vm::IC

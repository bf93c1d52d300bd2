#pragma once
// Curve lookup tables built straight from a function of x in [0, 1], for
// tests and benchmarks that need a CurveLut without the spline.
#include "engine/ProcessingSettings.h"
#include "foundation/Types.h"

namespace lumetra::test {

// 2^bits entries, entry i = curve(i / (2^bits - 1)); active.
template <typename Curve>
Vm::IC::CurveLut MakeCurveLut(u32 bits, Curve curve) {
  Vm::IC::CurveLut lut;
  const u32 n = 1u << bits;
  lut.table.resize(n);
  for (u32 i = 0; i < n; ++i) lut.table[i] = static_cast<f32>(curve(static_cast<f32>(i) / static_cast<f32>(n - 1)));
  lut.lastIndex = static_cast<f32>(n - 1);
  lut.active = true;
  return lut;
}

}  // namespace lumetra::test

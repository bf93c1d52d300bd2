#pragma once
// Develops the Bayer frame straight into reduced RGB for output scales of 0.5
// and below. Holds the one rule from output scale to row-decimation factor
// that the driver, the raw processor, the focus mask and the proxy share.
#include "foundation/Types.h"

namespace Vm::IC {

class CImgOpCreateBaseProxy {
 public:
  // d = trunc(1 / scale) in double precision; 1 below 4, else d (below 16) or
  // d rounded down to a multiple of 8, capped at 32, halved. A scale that is
  // not positive gives the largest factor, the limit of ever smaller scales.
  static i32 GetDecimationFactor(f32 scale);
};

}  // namespace Vm::IC

#pragma once
// The geometry of a flat conversion: from the request's crop and wished size
// and the raw file's rotation to the output scale, the margin the engine
// renders around the crop, the rectangle it is asked for, the size of the
// result and where the copy starts in the engine's result.
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"
#include "lumetra/LumetraC.h"

namespace Vm::LumetraC {

struct ConvertGeometry {
  f32 scale = 0;
  i32 margin = 0;
  // {top, left, width, height}; top and left are two's-complement values
  // that the margin can make negative.
  IC::ImageRect requested{};
  // Output size in 64 bits: a size the bitmap record cannot hold is refused.
  u64 width = 0;
  u64 height = 0;
};

// False for an empty crop or wish (no finite scale above 0), and for a scale
// so small that the margin or the widened rectangle would pass 32 bits.
bool ComputeConvertGeometry(const LumetraC_ConvertRequest& request, i32 rotation, ConvertGeometry& geometry);

// First pixel of the copy in the engine's result: the margin lies on the
// sides where the requested rectangle was widened.
void CopyOrigin(i32 rotation, u32 marginX, u32 marginY, u32& x, u32& y);

}  // namespace Vm::LumetraC

#pragma once
// The process-wide set of threads inside RawImage::Convert.
#include "foundation/Types.h"

namespace Vm::Lumetra {

// Whether the thread is inside RawImage::Convert now.
bool IsConvertingThread(u32 threadId);

}  // namespace Vm::Lumetra

#pragma once
// Row loops of the output conversions: interleaved Rgb16 pixels to 8-bit
// layouts, each 8-bit sample the high byte of its 16-bit sample. The vector
// twins (OutputRows_hwy.cpp) give the same bytes.
#include <cstddef>

#include "foundation/Types.h"

namespace Vm::IC::output_rows {

// 0xFF, R, G, B per pixel.
void ToArgb8(const u16* in, u8* out, std::size_t count);
// B, G, R per pixel.
void ToBgr8(const u16* in, u8* out, std::size_t count);
// R, G, B per pixel.
void ToRgb8(const u16* in, u8* out, std::size_t count);

namespace simd {
void ToArgb8(const u16* in, u8* out, std::size_t count);
void ToBgr8(const u16* in, u8* out, std::size_t count);
void ToRgb8(const u16* in, u8* out, std::size_t count);
}  // namespace simd

}  // namespace Vm::IC::output_rows

/*
 * Scalar loops that also serve the vector versions for the pixels after their last full vector, so
 * a change to the arithmetic here has to be made there too.
 */
#include "engine/ops/OutputRows.h"

namespace Vm::IC::output_rows {
namespace {

// Truncates without rounding: 0x12FF gives 0x12.
u8 High(u16 v) { return static_cast<u8>(v >> 8); }

}  // namespace

void ToArgb8(const u16* in, u8* out, std::size_t count) {
  for (std::size_t x = 0; x < count; ++x, in += 3, out += 4) {
    out[0] = 0xFF;
    out[1] = High(in[0]);
    out[2] = High(in[1]);
    out[3] = High(in[2]);
  }
}

void ToBgr8(const u16* in, u8* out, std::size_t count) {
  for (std::size_t x = 0; x < count; ++x, in += 3, out += 3) {
    out[0] = High(in[2]);
    out[1] = High(in[1]);
    out[2] = High(in[0]);
  }
}

void ToRgb8(const u16* in, u8* out, std::size_t count) {
  for (std::size_t i = 0; i < 3 * count; ++i) out[i] = High(in[i]);
}

}  // namespace Vm::IC::output_rows

#pragma once
// Tetrahedral lookup of a 3-D colour table over Rgb16 images, in 16.16 fixed
// point. Used by the colour-table operation, by styles and by the settings
// preparation.
//
// Table layout: (maxR + 1) x (maxG + 1) x (maxB + 1) nodes of three u16
// (R, G, B). Blue varies fastest, then green, then red:
//   node (iR, iG, iB) starts at element ((iR x (maxG + 1) + iG) x (maxB + 1) + iB) x 3.
// Node i of an axis with maximum m sits at input value i x 65535 / m. An
// identity table, node (i, j, k) = (round(i x 65535 / mR), round(j x 65535 / mG),
// round(k x 65535 / mB)) with round(a / m) = (a + m / 2) / m, returns every
// pixel unchanged for the usual grids of 17, 33 or 65 nodes per axis.
//
// Tables come from sensor-profile files: a table is used only when its byte
// size covers every node of its grid.
#include <cstddef>

#include "engine/ProcessingSettings.h"
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

// Largest grid maximum of an axis: positions are 16.16 numbers of 32 bits.
constexpr u32 kMaxLut3DAxis = 65535;

// Bytes of a table with these grid maxima; 0 when a maximum is above
// kMaxLut3DAxis.
u64 Lut3DTableBytes(u32 maxR, u32 maxG, u32 maxB);

// dst = table(src) over dst's region size; src's region supplies as many
// pixels at its own origin. src and dst may be the same view. Returns false,
// leaving dst untouched, when the table is null, a maximum is above
// kMaxLut3DAxis or tableBytes does not cover the grid.
bool ApplyLut3D(const CImageBuffer& src, CImageBuffer& dst, u32 maxR, u32 maxG, u32 maxB, const u16* table,
                u64 tableBytes);
inline bool ApplyLut3D(const CImageBuffer& src, CImageBuffer& dst, const LutDescriptor& lut) {
  return ApplyLut3D(src, dst, lut.maxR, lut.maxG, lut.maxB, lut.table, lut.byteSize);
}

namespace lut3d_rows {

// A checked table: its grid maxima, the element strides of its red and green
// axes and its byte size (the number of bytes its nodes take).
struct Grid {
  const u16* table = nullptr;
  u32 maxR = 0, maxG = 0, maxB = 0;
  std::size_t strideR = 0, strideG = 0;
  u64 bytes = 0;
};

// Per-pixel interpolation of count interleaved RGB pixels; out may be in.
// The vector twin (Lut3D_hwy.cpp) gives the same bits.
void InterpolateRow(const Grid& grid, const u16* in, u16* out, std::size_t count);
// InterpolateRow over `rows` rows of count pixels, row y at in + y x inStride
// and out + y x outStride (bytes); out may be in with the same stride.
void InterpolateRows(const Grid& grid, const u8* in, std::size_t inStride, u8* out, std::size_t outStride,
                     std::size_t count, std::size_t rows);
namespace simd {
void InterpolateRow(const Grid& grid, const u16* in, u16* out, std::size_t count);
void InterpolateRows(const Grid& grid, const u8* in, std::size_t inStride, u8* out, std::size_t outStride,
                     std::size_t count, std::size_t rows);
}

// The node index i and 16-bit fraction f of value v on an axis with maximum m:
// t = v x m, p = t + ((t + 32800) >> 16), i = p >> 16, f = p mod 65536. The
// added t / 65536 stretches the 0..65535 input onto the m x 65536 positions, so
// that 65535 lands on node m with fraction 0.
inline void Lut3DPosition(u32 v, u32 m, u32& i, u32& f) {
  const u32 t = v * m;
  const u32 p = ((t + 32800u) >> 16) + t;
  i = p >> 16;
  f = p & 0xFFFFu;
}

}  // namespace lut3d_rows

}  // namespace Vm::IC

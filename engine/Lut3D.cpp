#include "engine/Lut3D.h"

#include <cstddef>

namespace Vm::IC {
namespace lut3d_rows {

// One pixel. The four corners of its tetrahedron: the base node, one step
// along the axis of the largest fraction, one step along the two axes of the
// largest fractions, and one step along all three; weighted 65536 - fmax,
// fmax - fmid, fmid - fmin and fmin. Ties go to the axis the rules name
// first; the corner they pick then has weight 0.
static inline void InterpolatePixel(const Grid& g, const u16* in, u16* out) {
  u32 iR, fR, iG, fG, iB, fB;
  Lut3DPosition(in[0], g.maxR, iR, fR);
  Lut3DPosition(in[1], g.maxG, iG, fG);
  Lut3DPosition(in[2], g.maxB, iB, fB);
  const std::size_t stepR = iR < g.maxR ? g.strideR : 0;
  const std::size_t stepG = iG < g.maxG ? g.strideG : 0;
  const std::size_t stepB = iB < g.maxB ? 3 : 0;

  std::size_t first, second;
  u32 fMax, fMin;
  if (fB > fR && fB > fG) {
    first = stepB, fMax = fB;
  } else if (fR > fG) {
    first = stepR, fMax = fR;
  } else {
    first = stepG, fMax = fG;
  }
  if (fB < fR && fB < fG) {
    second = stepR + stepG, fMin = fB;
  } else if (fR > fG) {
    second = stepR + stepB, fMin = fG;
  } else {
    second = stepG + stepB, fMin = fR;
  }
  const u32 fMid = fR + fG + fB - fMax - fMin;
  const std::size_t last = stepR + stepG + stepB;

  const u16* n0 = g.table + (iR * g.strideR + iG * g.strideG + iB * std::size_t{3});
  const u16* n1 = n0 + first;
  const u16* n2 = n0 + second;
  const u16* n3 = n0 + last;
  const u32 w0 = 65536u - fMax, w1 = fMax - fMid, w2 = fMid - fMin, w3 = fMin;
  // Weights sum to 65536, so the sum stays below 2^32.
  for (int c = 0; c < 3; ++c) {
    out[c] = static_cast<u16>((n0[c] * w0 + n1[c] * w1 + n2[c] * w2 + n3[c] * w3 + 32767u) >> 16);
  }
}

void InterpolateRow(const Grid& grid, const u16* in, u16* out, std::size_t count) {
  for (std::size_t x = 0; x < count; ++x) InterpolatePixel(grid, in + 3 * x, out + 3 * x);
}

void InterpolateRows(const Grid& grid, const u8* in, std::size_t inStride, u8* out, std::size_t outStride,
                     std::size_t count, std::size_t rows) {
  for (std::size_t y = 0; y < rows; ++y) {
    InterpolateRow(grid, reinterpret_cast<const u16*>(in + y * inStride), reinterpret_cast<u16*>(out + y * outStride),
                   count);
  }
}

}  // namespace lut3d_rows

u64 Lut3DTableBytes(u32 maxR, u32 maxG, u32 maxB) {
  if (maxR > kMaxLut3DAxis || maxG > kMaxLut3DAxis || maxB > kMaxLut3DAxis) return 0;
  // At most 2^48 nodes of 6 bytes: no wrap in 64 bits.
  return (u64{maxR} + 1) * (u64{maxG} + 1) * (u64{maxB} + 1) * 3 * sizeof(u16);
}

bool ApplyLut3D(const CImageBuffer& src, CImageBuffer& dst, u32 maxR, u32 maxG, u32 maxB, const u16* table,
                u64 tableBytes) {
  const u64 needed = Lut3DTableBytes(maxR, maxG, maxB);
  if (table == nullptr || needed == 0 || tableBytes < needed) return false;
  const std::size_t strideG = (std::size_t{maxB} + 1) * 3;
  const lut3d_rows::Grid grid{table, maxR, maxG, maxB, (std::size_t{maxG} + 1) * strideG, strideG, needed};
  const ImageRect& region = dst.GetRoi();
  if (region.width == 0 || region.height == 0) return true;
  lut3d_rows::simd::InterpolateRows(grid, src.GetRoiData(), src.GetStride(), dst.GetRoiData(), dst.GetStride(),
                                    region.width, region.height);
  return true;
}

}  // namespace Vm::IC

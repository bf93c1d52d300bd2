#pragma once
// Inner loops of the resizers, as a table of function pointers: the scalar
// loops, and the same loops dispatched at run time to the best vector target
// of the processor (Resize_hwy.cpp). Both give bit-identical results;
// the resizers take the table so that a test can run them with either.
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC::resize_detail {

// Most rows one call of the vertical area kernel sums: steps up to 64 need
// at most 66; larger steps take a 64-bit path of their own.
inline constexpr i32 kMaxAreaRows = 72;
// The horizontal area pass works in blocks of this many output columns, each
// with up to kMaxAreaTaps source pixels (steps up to 4).
inline constexpr i64 kAreaBlock = 2048;
inline constexpr i32 kMaxAreaTaps = 5;

struct ResizeKernels {
  // out[x] for x in [0, count): the [1 2 1] x [1 2 1] sum around column 2x of
  // the three rows (columns 2x - 1 .. 2x + 1, all readable), >> 4.
  void (*reduce2xU16)(const u16* above, const u16* mid, const u16* below, u16* out, i64 count);
  void (*reduce2xU16x3)(const u16* above, const u16* mid, const u16* below, u16* out, i64 count);
  // out[k] for k in [0, samples): sum over r of rows[r][k] x weights[r], then
  // ((sum >> 10) x norm + 32768) >> 16, limited to 65535. At most
  // kMaxAreaRows rows whose weights add up to at most 65537, so the sums fit
  // in 32 bits.
  void (*areaVertical)(const u16* const* rows, const u32* weights, i32 rowCount, i64 samples, u32 norm,
                       u16* out);
  // Rgb16 out pixel j for j in [0, count): the sum over k < taps of row pixel
  // first[j] + k times weights[k x kAreaBlock + j], per channel, then as
  // areaVertical. Every tap lies inside the row; the weights of a pixel add
  // up to at most 4 x 1024, so the sums fit in 32 bits.
  void (*areaHorizontal)(const u16* row, const i32* first, const u16* weights, i32 taps, i64 count, u32 norm,
                         u16* out);
  // Rgb16 output pixels 2x and 2x + 1 for x in [0, pairs) of a 2x upsampled
  // row, from source pixels a = row[x], b = row[x + 1] (x + 1 readable) and,
  // for an odd row, c and d below them: a, (a + b + 1) >> 1 for an even row;
  // (a + c + 1) >> 1, (a + b + c + d + 2) >> 2 for an odd one.
  void (*upsampleEvenRow)(const u16* row, u16* out, i64 pairs);
  void (*upsampleOddRow)(const u16* row, const u16* below, u16* out, i64 pairs);
  // Rgb16: destination row x, pixel y = source row y, pixel x, for the w x h
  // source pixels from `from`; strides in bytes. Reads and writes nothing
  // outside those pixels and their transposed places.
  void (*transposeU16x3)(const u8* from, i64 fromStride, u8* to, i64 toStride, i64 w, i64 h);
};

// The plain loops.
const ResizeKernels& ScalarKernels();
// The loops at the processor's best vector target.
const ResizeKernels& VectorKernels();

// The resizers with a given table (the public functions pass VectorKernels()).
void Reduce2x_U16(const ResizeKernels& k, const CImageBuffer& src, CImageBuffer& dst);
void Reduce2x_U16x3(const ResizeKernels& k, const CImageBuffer& src, CImageBuffer& dst);
void Transpose_U16x3(const ResizeKernels& k, const CImageBuffer& src, CImageBuffer& dst);
void Upsample2x_U16x3(const ResizeKernels& k, const CImageBuffer& src, CImageBuffer& dst);
void ResizeArea_U16x3(const ResizeKernels& k, CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY,
                      f64 offsetX, f64 offsetY);

// Scalar twins of the kernels, also used by the vector versions for the
// pixels left after the last full vector.
void Reduce2xSpanU16(const u16* above, const u16* mid, const u16* below, u16* out, i64 count);
void Reduce2xSpanU16x3(const u16* above, const u16* mid, const u16* below, u16* out, i64 count);
void AreaVerticalSpan(const u16* const* rows, const u32* weights, i32 rowCount, i64 samples, u32 norm,
                      u16* out);
void AreaHorizontalSpan(const u16* row, const i32* first, const u16* weights, i32 taps, i64 count, u32 norm,
                        u16* out);
void UpsampleEvenRowSpan(const u16* row, u16* out, i64 pairs);
void UpsampleOddRowSpan(const u16* row, const u16* below, u16* out, i64 pairs);
// One pixel at a time (the reference), and with 8-byte moves wherever the two
// bytes past a pixel are still inside the source or destination pixels.
void TransposeU16x3ByPixel(const u8* from, i64 fromStride, u8* to, i64 toStride, i64 w, i64 h);
void TransposeU16x3Wide(const u8* from, i64 fromStride, u8* to, i64 toStride, i64 w, i64 h);

}  // namespace Vm::IC::resize_detail

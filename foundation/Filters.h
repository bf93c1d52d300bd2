#pragma once
// Filter toolbox: free functions that filter the region of interest of one
// view into the region of the same size of another. Output pixel (y, x) of the
// destination region comes from pixel (y, x) of the source region and its
// neighbours. A filter with a reach reads that far outside the source region;
// the caller provides that margin in memory. Nothing outside the destination
// region is written unless a function says so.
//
// The element type is fixed by the suffix (S16 int16, U16 uint16, U16x3 three
// interleaved uint16 per pixel, F32 float); the views' pixel formats are not
// looked at. A row holds stride / sizeof(element) elements. Unless stated,
// the destination must not overlap the source. A parameter that makes a filter
// meaningless turns the call into a copy of the source region.
//
// Nothing is allocated: scratch lives on the stack or in caller's buffers.
// Results are bit-exact; the vectorised paths give the same bits as the plain
// loops.
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

struct FilterSize {
  i32 columns = 0;
  i32 rows = 0;
};

struct FilterAnchor {
  i32 column = 0;
  i32 row = 0;
};

// Largest divisor of the integer kernels: the scale 65536 / divisor is at
// least 1.
constexpr u32 kMaxKernelDivisor = 65536;

// Largest Gaussian radius: each kernel of a blur holds at most 2 x 255 + 1 taps.
constexpr i32 kMaxGaussianRadius = 255;

// One-dimensional convolutions with a float kernel. Output (y, x) is the sum,
// for j = 0 .. taps - 1 in this order and in single precision, of kernel[j]
// times the sample at row y - centre + j (vertical) or column x - centre + j
// (horizontal). Reach: centre before, taps - 1 - centre after. Integer results
// are clamped to the element's range and truncated toward zero; F32 results
// are clamped to [1.1754944e-38, 3.4028235e38]. A NaN sum (from non-finite
// kernel values or float samples) takes the upper bound, as in ClampToU16. A
// centre outside [0, taps) or a null kernel copies. The U16x3 members filter
// the three channels alike.
void ConvolveVertical_S16(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre);
void ConvolveVertical_U16(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre);
void ConvolveVertical_U16x3(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre);
void ConvolveVertical_F32(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre);
void ConvolveHorizontal_S16(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre);
void ConvolveHorizontal_U16(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre);
void ConvolveHorizontal_U16x3(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps,
                              i32 centre);
void ConvolveHorizontal_F32(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre);

// One-dimensional convolutions of uint16 samples with an integer kernel: the
// 64-bit sum of kernel[j] x sample is scaled by m = 65536 / divisor as
// (sum x m) / 65536, rounding toward zero, and clamped to [0, 65535]. For a
// divisor that is not a power of two this is slightly less than sum / divisor.
// Reach as for the float kernels. A centre outside [0, taps), a null kernel
// or a divisor outside [1, 65536] copies.
void ConvolveVertical_U16IntKernel(const CImageBuffer& src, CImageBuffer& dst, const i32* kernel, i32 taps,
                                   i32 centre, u32 divisor);
void ConvolveHorizontal_U16IntKernel(const CImageBuffer& src, CImageBuffer& dst, const i32* kernel, i32 taps,
                                     i32 centre, u32 divisor);

// Writes the 2r + 1 taps exp(-i^2 / (2 sigma^2)), i = -r .. r, normalised to
// sum 1 (in double, stored and scaled in single precision). The centre tap of
// a zero sigma is 1, so such a kernel is an impulse.
void MakeGaussianKernel(f32* out, i32 r, f64 sigma);

// Separable Gaussian blur: a vertical pass from src into tmp over the source
// region widened by rx columns on each side, then a horizontal pass from tmp
// into dst. sigma > 0 serves both axes; otherwise each axis uses 0.6 x its
// radius. src needs ry rows and rx columns of margin; tmp (a buffer other than
// src) has its region's rows written over rx columns more on each side, and
// must have that margin. dst may be src. A radius outside [0, 255] copies.
void GaussianBlur_S16(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp, i32 rx, i32 ry, f32 sigma);
void GaussianBlur_U16(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp, i32 rx, i32 ry, f32 sigma);
void GaussianBlur_U16x3(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp, i32 rx, i32 ry,
                        f32 sigma);

// Two-dimensional convolution of uint16 samples with a rows x columns integer
// kernel read row by row, scaled and clamped as the integer-kernel
// convolutions. The window is centred: its top-left is (y - rows / 2,
// x - columns / 2); the anchor only has to lie inside it. A single row with
// anchor row 0 or a single column with anchor column 0 runs the horizontal or
// vertical integer convolution with the anchor as centre. An anchor outside
// the window, a null kernel or a divisor outside [1, 65536] copies.
void Convolve2D(const CImageBuffer& src, CImageBuffer& dst, const i32* kernel, FilterSize size,
                FilterAnchor anchor, u32 divisor);

// Mean of uint16 samples over a (2 rx + 1) x (2 ry + 1) box by running sums:
// a horizontal pass into tmp for the source rows -ry .. height + ry - 1,
// (sum x (65536 / (2 rx + 1)) + 32768) >> 16, then a vertical pass into dst:
// (sum + 1) / 3 for ry = 1, (sum + 2) / 5 for ry = 2, otherwise
// (sum x (65536 / (2 ry + 1)) + 32768) >> 16. ry < 0 means ry = rx. src needs
// rx columns and ry rows of margin; tmp is written over ry rows above and
// below its region and must have them. dst may be src. rx <= 0 copies.
void BoxFilter(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp, i32 rx, i32 ry);

// Largest and smallest int16 sample of the rows x columns window whose
// top-left is (y - anchor.row, x - anchor.column). Reach: anchor before,
// size - 1 - anchor after, per axis. An anchor outside the window copies.
void MaxFilter(const CImageBuffer& src, CImageBuffer& dst, FilterSize size, FilterAnchor anchor);
void MinFilter(const CImageBuffer& src, CImageBuffer& dst, FilterSize size, FilterAnchor anchor);

// Every sample of the region (one channel) becomes value.
void Fill_U16(u16 value, CImageBuffer& buffer);
void Fill_F32(f32 value, CImageBuffer& buffer);

// 65535 when x is not below 65535 (NaN included), x when x > 0, else 0.
f32 ClampToU16(f32 x);

// dst = low 16 bits of (x x x) >> shift, the product taken in 32 bits. A shift
// of 32 or more gives 0. dst may be src.
void SquareShift(const CImageBuffer& src, CImageBuffer& dst, u32 shift);

}  // namespace Vm::IC

#pragma once
// Size and layout changes of image regions: grey conversion, half-size
// reductions, area, nearest-neighbour and bilinear resampling, transpose,
// double-size upsampling and nearest-neighbour enlargement in place.
//
// Every function works on the regions of interest of its views; pixel (x, y)
// is column x, row y from the region's first pixel. The functions keep no
// state and run on the calling thread. Rows of 16-bit images start on even
// addresses (the kit carves image memory 32-byte aligned).
//
// Reads and writes stay inside the views' extents (width x height): a margin
// pixel that a filter reads just outside its source region is taken from the
// extent when it is there and repeats the region's edge pixel when it is not;
// a sample position that rounds past the last source pixel takes that pixel;
// output that does not fit in the destination's extent is not written.
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

// Rgb16 -> Grey16: grey = (((R + G + 1) >> 1) + ((B + G + 1) >> 1) + 1) >> 1,
// over the rows and columns that both regions have.
void RgbToGrey16(const CImageBuffer& src, CImageBuffer& dst);

// Half size with the [1 2 1] x [1 2 1] filter centred on every second source
// pixel, divided by 16 (truncating). A W x H source region gives
// ceil(W / 2) x ceil(H / 2) pixels written from the destination region's
// first pixel (its size is not consulted). The filter reads the row above
// and the column left of the source region, and the row below or the column
// right of it when the height or width is odd.
void Reduce2x_U16(const CImageBuffer& src, CImageBuffer& dst);    // Grey16
void Reduce2x_U16x3(const CImageBuffer& src, CImageBuffer& dst);  // Rgb16

// Area-average reduction of an Rgb16 image: destination pixel (j, i) averages
// the stepX x stepY source rectangle at (offsetX + j stepX, offsetY + i stepY),
// in 16.16 fixed point with 10-bit weights, rows first and then columns. The
// source is overwritten: its rows begin with the horizontally reduced rows
// afterwards. Steps of (1, 1) with offsets (0, 0) copy the source region.
// Steps below 1 or from 65536 on, and offsets of 65536 or more in size, are
// outside its range: nothing is written.
void ResizeArea_U16x3(CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX,
                      f64 offsetY);

// Nearest neighbour over the destination region: source column
// (offsetX16 + 32768 + j stepX16) >> 16 in 16.16 fixed point (the position
// rounded half up), rows alike. Steps of 0 to below 65536 and offsets below
// 65536 in size; other values write nothing. ResizeNearest_U16x3 copies the
// source region for steps (1, 1) and offsets (0, 0).
void ResizeNearest_U16x3(const CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX,
                         f64 offsetY);
void ResizeNearest_U8(const CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX,
                      f64 offsetY);
void ResizeNearest_U8x3(const CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX,
                        f64 offsetY);
void ResizeNearest_U8x4(const CImageBuffer& src, CImageBuffer& dst, f64 stepX, f64 stepY, f64 offsetX,
                        f64 offsetY);

// Bilinear resampling at one scale, destination width / source width, for
// both axes (callers pass regions of the same aspect ratio), in single
// precision. Equal widths copy the source region.
void ResizeBilinear_U16(const CImageBuffer& src, CImageBuffer& dst);    // Grey16
void ResizeBilinear_U16x3(const CImageBuffer& src, CImageBuffer& dst);  // Rgb16

// Destination pixel (y, x) = source pixel (x, y), written from the
// destination region's first pixel.
void Transpose_U16x3(const CImageBuffer& src, CImageBuffer& dst);

// Fills the destination region (twice the source region) in 2 x 2 blocks:
// a, (a + b + 1) >> 1 / (a + c + 1) >> 1, (a + b + c + d + 2) >> 2 for the
// source pixels a = (x, y), b = (x + 1, y), c = (x, y + 1), d = (x + 1, y + 1).
// Reads one column right of and one row below the source region.
void Upsample2x_U16x3(const CImageBuffer& src, CImageBuffer& dst);

// The picture in the top-left corner of the region is enlarged by factor
// (at least 1) to fill the whole region, by nearest neighbour, in place.
// The picture is the largest one that factor enlarges to fit the region:
// ceil(p x factor) <= region size (single precision) on each axis. Any
// pixel size; a factor below 1 leaves the image unchanged.
void EnlargeNearestInPlace(CImageBuffer& image, f32 factor);

}  // namespace Vm::IC

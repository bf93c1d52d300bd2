#pragma once
// Inner loops of the filter toolbox (foundation/Filters.h) over plain sample
// planes. Each loop exists twice with the same signature: `scalar` holds the
// plain loops that define the arithmetic, `simd` the vector twins (run-time
// dispatched, FilterKernels_hwy.cpp) that give the same bits. The toolbox
// checks its parameters and handles the copy paths before calling them.
#include <cstddef>

#include "foundation/Types.h"

namespace Vm::IC {
struct FilterSize;
struct FilterAnchor;
}  // namespace Vm::IC

namespace Vm::IC::filter_kernels {

// A region of samples: origin is its first sample, rows are pitch elements
// apart, width counts samples (pixels x channels). Rows and columns outside
// the region are reached with negative or past-the-end indices; the caller
// guarantees the memory is there.
template <typename T>
struct Plane {
  T* origin = nullptr;
  std::ptrdiff_t pitch = 0;
  std::ptrdiff_t width = 0;
  std::ptrdiff_t height = 0;

  T* Row(std::ptrdiff_t y) const { return origin + y * pitch; }
  // The part of this plane starting at (y, x), h rows of w samples.
  Plane Sub(std::ptrdiff_t y, std::ptrdiff_t x, std::ptrdiff_t h, std::ptrdiff_t w) const {
    return Plane{origin + y * pitch + x, pitch, w, h};
  }
  operator Plane<const T>() const { return Plane<const T>{origin, pitch, width, height}; }
};

// Float results clamp with the pattern of ClampToU16: values not below hi
// (NaN included) give hi, values above lo stay, the rest give lo.
constexpr f32 kF32Low = 1.1754944e-38f;
constexpr f32 kF32High = 3.4028235e38f;

inline f32 ClampF32(f32 x, f32 lo, f32 hi) {
  const f32 r = x > lo ? x : lo;
  return x < hi ? r : hi;
}

// 65536 / divisor for the integer kernels; divisor >= 1.
inline u32 IntKernelScale(u32 divisor) { return 65536u / divisor; }

// (acc x m) / 65536 rounded toward zero, clamped to [0, 65535]. A sum at or
// below 0 scales to at most 0; a sum of 2^32 or more scales to at least
// 65536 for any m >= 1; clamping it first keeps the product inside 64 bits.
inline u16 ScaleIntSum(i64 acc, u32 m) {
  if (acc <= 0) return 0;
  constexpr i64 kLimit = i64{1} << 32;
  const u64 a = static_cast<u64>(acc < kLimit ? acc : kLimit);
  const u64 r = (a * m) >> 16;
  return static_cast<u16>(r < 65535u ? r : 65535u);
}

namespace scalar {

// Float kernel down the columns: dst(y, x) = sum_j kernel[j] x src(y - centre + j, x).
void ConvolveVertical(const Plane<const i16>& src, const Plane<i16>& dst, const f32* kernel, i32 taps,
                      i32 centre);
void ConvolveVertical(const Plane<const u16>& src, const Plane<u16>& dst, const f32* kernel, i32 taps,
                      i32 centre);
void ConvolveVertical(const Plane<const f32>& src, const Plane<f32>& dst, const f32* kernel, i32 taps,
                      i32 centre);
// Float kernel along the rows; neighbouring pixels are step samples apart
// (3 for interleaved RGB): dst(y, i) = sum_j kernel[j] x src(y, i + (j - centre) x step).
void ConvolveHorizontal(const Plane<const i16>& src, const Plane<i16>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step);
void ConvolveHorizontal(const Plane<const u16>& src, const Plane<u16>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step);
void ConvolveHorizontal(const Plane<const f32>& src, const Plane<f32>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step);

// Integer kernels, scaled by ScaleIntSum; divisor >= 1.
void ConvolveVerticalInt(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, i32 taps,
                         i32 centre, u32 divisor);
void ConvolveHorizontalInt(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, i32 taps,
                           i32 centre, u32 divisor);
// rows x columns kernel over the centred window; divisor >= 1.
void Convolve2D(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, const FilterSize& size,
                u32 divisor);

// Box filter passes. BoxHorizontal writes every row of tmp's plane from the
// same row of src's (the caller lays both over rows -ry .. height + ry - 1).
// BoxVertical reads tmp rows -ry .. height + ry - 1 around dst's rows.
void BoxHorizontal(const Plane<const u16>& src, const Plane<u16>& tmp, i32 rx);
void BoxVertical(const Plane<const u16>& tmp, const Plane<u16>& dst, i32 ry);

void MaxFilter(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
               const FilterAnchor& anchor);
void MinFilter(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
               const FilterAnchor& anchor);

void SquareShift(const Plane<const u16>& src, const Plane<u16>& dst, u32 shift);

}  // namespace scalar

namespace simd {

void ConvolveVertical(const Plane<const i16>& src, const Plane<i16>& dst, const f32* kernel, i32 taps,
                      i32 centre);
void ConvolveVertical(const Plane<const u16>& src, const Plane<u16>& dst, const f32* kernel, i32 taps,
                      i32 centre);
void ConvolveVertical(const Plane<const f32>& src, const Plane<f32>& dst, const f32* kernel, i32 taps,
                      i32 centre);
void ConvolveHorizontal(const Plane<const i16>& src, const Plane<i16>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step);
void ConvolveHorizontal(const Plane<const u16>& src, const Plane<u16>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step);
void ConvolveHorizontal(const Plane<const f32>& src, const Plane<f32>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step);
void ConvolveVerticalInt(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, i32 taps,
                         i32 centre, u32 divisor);
void ConvolveHorizontalInt(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, i32 taps,
                           i32 centre, u32 divisor);
void BoxHorizontal(const Plane<const u16>& src, const Plane<u16>& tmp, i32 rx);
void BoxVertical(const Plane<const u16>& tmp, const Plane<u16>& dst, i32 ry);
void MaxFilter(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
               const FilterAnchor& anchor);
void MinFilter(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
               const FilterAnchor& anchor);
void SquareShift(const Plane<const u16>& src, const Plane<u16>& dst, u32 shift);

}  // namespace simd

}  // namespace Vm::IC::filter_kernels

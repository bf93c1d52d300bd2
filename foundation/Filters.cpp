// Filter toolbox: parameter checks, copy paths and the composition of the
// separable filters. The loops live in FilterKernels.cpp and their vector
// twins in FilterKernels_hwy.cpp.
#include "foundation/Filters.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "foundation/FilterKernels.h"

namespace Vm::IC {
namespace {

namespace fk = filter_kernels;
using std::ptrdiff_t;

// Samples per pixel of the suffixes.
constexpr ptrdiff_t kOne = 1;
constexpr ptrdiff_t kRgb = 3;

// The plane of b's region origin, with width x height pixels of channels
// samples. Region coordinates are read as signed numbers, as GetRoiData reads
// them, so a region widened past the extent's origin starts before data.
template <typename T>
fk::Plane<T> PlaneAt(const CImageBuffer& b, ptrdiff_t channels, ptrdiff_t width, ptrdiff_t height) {
  // Width and height are set even when the buffer has no data; only the origin then stays null. A
  // null origin therefore does not mark an empty region, which is what IsEmpty tests from the
  // extents.
  fk::Plane<T> p;
  // The stride is in bytes and pitch counts elements: 1280 bytes of u16 give a pitch of 640.
  p.pitch = static_cast<ptrdiff_t>(b.GetStride() / sizeof(T));
  p.width = width * channels;
  p.height = height;
  if (b.GetData() != nullptr) {
    const ImageRect& r = b.GetRoi();
    // With a pitch of 640, a top that reads as -2 and a left of 4 in an RGB view put the origin at
    // -2 x 640 + 4 x 3 = -1268 samples from data.
    p.origin = reinterpret_cast<T*>(b.GetData()) + static_cast<i32>(r.top) * p.pitch +
               static_cast<i32>(r.left) * channels;
  }
  return p;
}

// The source region decides the extent of every filter.
template <typename T>
fk::Plane<const T> SourcePlane(const CImageBuffer& src, ptrdiff_t channels) {
  return PlaneAt<const T>(src, channels, src.GetRoiWidth(), src.GetRoiHeight());
}

// Takes position and pitch from b but the size from src, so b's own region size is ignored and the
// caller must supply enough room behind b's region origin.
template <typename T>
fk::Plane<T> PlaneLike(CImageBuffer& b, const fk::Plane<const T>& src, ptrdiff_t channels) {
  // PlaneAt multiplies by channels again, so the sample count goes back to pixels first: 1920 RGB
  // samples are 640 pixels.
  return PlaneAt<T>(b, channels, src.width / channels, src.height);
}

// Filters return on an empty source before they build planes or kernels, and leave the destination
// untouched.
bool IsEmpty(const CImageBuffer& src) { return src.GetRoiWidth() == 0 || src.GetRoiHeight() == 0; }

// The pass-through path: the source region's samples, row by row. Rows are
// sized by the element type, not by the views' pixel formats, so the copy is
// whole even for a view whose format does not match the filter.
template <typename T>
void CopyRegion(const CImageBuffer& src, CImageBuffer& dst, ptrdiff_t channels) {
  if (IsEmpty(src)) return;
  const fk::Plane<const T> s = SourcePlane<T>(src, channels);
  const fk::Plane<T> d = PlaneLike(dst, s, channels);
  // Source and destination are the same samples, so there is nothing to move.
  if (s.origin == d.origin && s.pitch == d.pitch) return;
  const std::size_t bytes = static_cast<std::size_t>(s.width) * sizeof(T);
  for (ptrdiff_t y = 0; y < s.height; ++y) std::memmove(d.Row(y), s.Row(y), bytes);
}

// The two centre tests together also imply taps >= 1, so a zero or negative tap count is rejected
// without a test of its own.
bool FloatKernelUsable(const f32* kernel, i32 taps, i32 centre) {
  return kernel != nullptr && centre >= 0 && centre < taps;
}

// Divisors run from 1 to 65536: above that 65536 / divisor is 0 and every
// result would be 0.
bool DivisorUsable(u32 divisor) { return divisor >= 1 && divisor <= kMaxKernelDivisor; }

// Passing this check also guarantees that IntKernelScale neither divides by zero nor returns a
// zero scale.
bool IntKernelUsable(const i32* kernel, i32 taps, i32 centre, u32 divisor) {
  return kernel != nullptr && centre >= 0 && centre < taps && DivisorUsable(divisor);
}

// An unusable kernel is not reported; it turns the call into a plain copy. Otherwise output row y
// reads source rows y - centre to y - centre + taps - 1, so 5 taps centred on 2 need two readable
// rows above and below the region. With centre > 0 the destination must not share rows with the
// source, because finished rows would be read again as input for later ones.
template <typename T>
void ConvolveVerticalF(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre,
                       ptrdiff_t channels) {
  if (!FloatKernelUsable(kernel, taps, centre)) return CopyRegion<T>(src, dst, channels);
  if (IsEmpty(src)) return;
  const fk::Plane<const T> s = SourcePlane<T>(src, channels);
  fk::simd::ConvolveVertical(s, PlaneLike(dst, s, channels), kernel, taps, centre);
}

// The channel count doubles as the tap step, so each tap lands on the same channel of a
// neighbouring pixel. The source must be readable centre pixels to the left of the region and taps
// - 1 - centre pixels to the right.
template <typename T>
void ConvolveHorizontalF(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre,
                         ptrdiff_t channels) {
  if (!FloatKernelUsable(kernel, taps, centre)) return CopyRegion<T>(src, dst, channels);
  if (IsEmpty(src)) return;
  const fk::Plane<const T> s = SourcePlane<T>(src, channels);
  fk::simd::ConvolveHorizontal(s, PlaneLike(dst, s, channels), kernel, taps, centre, static_cast<i32>(channels));
}

// Runs the vertical pass from src into tmp, then the horizontal pass from tmp into dst. The source
// needs ry rows and rx pixels of margin on every side, and tmp needs rx pixels left and right. All
// of src is read before dst is first written, so these two may share memory, while tmp must be
// separate from both.
template <typename T>
void GaussianBlurT(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp, i32 rx, i32 ry, f32 sigma,
                   ptrdiff_t channels) {
  // Each kernel lives in a fixed array of 2 x kMaxGaussianRadius + 1 taps.
  if (rx < 0 || ry < 0 || rx > kMaxGaussianRadius || ry > kMaxGaussianRadius) {
    return CopyRegion<T>(src, dst, channels);
  }
  if (IsEmpty(src)) return;
  // Zero, negative and NaN sigmas all fail the comparison and fall back to 0.6 x radius, so a
  // radius of 5 gives 3.0. A radius of 0 gives sigma 0, which is harmless because its kernel is
  // the single tap 1.
  const f64 sigmaX = sigma > 0 ? f64{sigma} : 0.6 * rx;
  const f64 sigmaY = sigma > 0 ? f64{sigma} : 0.6 * ry;
  f32 kh[2 * kMaxGaussianRadius + 1];
  f32 kv[2 * kMaxGaussianRadius + 1];
  MakeGaussianKernel(kh, rx, sigmaX);
  MakeGaussianKernel(kv, ry, sigmaY);

  const fk::Plane<const T> s = SourcePlane<T>(src, channels);
  const fk::Plane<T> t = PlaneLike(tmp, s, channels);
  const fk::Plane<T> d = PlaneLike(dst, s, channels);
  // The vertical pass covers rx more columns on each side: the horizontal
  // pass reads them from tmp.
  const ptrdiff_t reach = rx * channels;
  // For rx = 2 in RGB the reach is 6 samples, so a 300-sample row becomes 312 samples starting at
  // -6.
  const fk::Plane<const T> sWide = s.Sub(0, -reach, s.height, s.width + 2 * reach);
  const fk::Plane<T> tWide = t.Sub(0, -reach, t.height, t.width + 2 * reach);
  // A radius of 0 still runs its pass with one tap of 1, so tmp is filled before the horizontal
  // pass reads it.
  fk::simd::ConvolveVertical(sWide, tWide, kv, 2 * ry + 1, ry);
  fk::simd::ConvolveHorizontal(t, d, kh, 2 * rx + 1, rx, static_cast<i32>(channels));
}

// The window for output (y, x) starts at row y - anchor.row and column x - anchor.column, and its
// samples outside the region must be readable. The anchor has to lie inside the window, which also
// rules out sizes below 1 x 1; anything else copies the source.
template <bool kMax>
void RankFilter(const CImageBuffer& src, CImageBuffer& dst, FilterSize size, FilterAnchor anchor) {
  if (anchor.column < 0 || anchor.column >= size.columns || anchor.row < 0 || anchor.row >= size.rows) {
    return CopyRegion<i16>(src, dst, kOne);
  }
  if (IsEmpty(src)) return;
  const fk::Plane<const i16> s = SourcePlane<i16>(src, kOne);
  if constexpr (kMax) {
    fk::simd::MaxFilter(s, PlaneLike(dst, s, kOne), size, anchor);
  } else {
    fk::simd::MinFilter(s, PlaneLike(dst, s, kOne), size, anchor);
  }
}

// Uses the buffer's own region, since there is no source to set the extent. Samples between the
// end of a region row and the next row are left alone.
template <typename T>
void FillRegion(T value, CImageBuffer& buffer) {
  const fk::Plane<T> p = PlaneAt<T>(buffer, kOne, buffer.GetRoiWidth(), buffer.GetRoiHeight());
  for (ptrdiff_t y = 0; y < p.height; ++y) {
    T* row = p.Row(y);
    for (ptrdiff_t x = 0; x < p.width; ++x) row[x] = value;
  }
}

}  // namespace

void ConvolveVertical_S16(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre) {
  ConvolveVerticalF<i16>(src, dst, kernel, taps, centre, kOne);
}
void ConvolveVertical_U16(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre) {
  ConvolveVerticalF<u16>(src, dst, kernel, taps, centre, kOne);
}
void ConvolveVertical_U16x3(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps,
                            i32 centre) {
  // Down the columns the three channels are just three times as many columns.
  ConvolveVerticalF<u16>(src, dst, kernel, taps, centre, kRgb);
}
// Float results are clamped to kF32Low..kF32High, so a zero or negative sum is stored as about
// 1.18e-38 rather than 0, and a NaN sum as kF32High.
void ConvolveVertical_F32(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps, i32 centre) {
  ConvolveVerticalF<f32>(src, dst, kernel, taps, centre, kOne);
}
void ConvolveHorizontal_S16(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps,
                            i32 centre) {
  ConvolveHorizontalF<i16>(src, dst, kernel, taps, centre, kOne);
}
void ConvolveHorizontal_U16(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps,
                            i32 centre) {
  ConvolveHorizontalF<u16>(src, dst, kernel, taps, centre, kOne);
}
void ConvolveHorizontal_U16x3(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps,
                              i32 centre) {
  ConvolveHorizontalF<u16>(src, dst, kernel, taps, centre, kRgb);
}
void ConvolveHorizontal_F32(const CImageBuffer& src, CImageBuffer& dst, const f32* kernel, i32 taps,
                            i32 centre) {
  ConvolveHorizontalF<f32>(src, dst, kernel, taps, centre, kOne);
}

// The scale 65536 / divisor is itself truncated, so divisors that are not powers of two can come
// out one lower than a true division: with divisor 3 the scale is 21845, and a sum of 9 gives
// 196605 / 65536, stored as 2.
void ConvolveVertical_U16IntKernel(const CImageBuffer& src, CImageBuffer& dst, const i32* kernel, i32 taps,
                                   i32 centre, u32 divisor) {
  if (!IntKernelUsable(kernel, taps, centre, divisor)) return CopyRegion<u16>(src, dst, kOne);
  if (IsEmpty(src)) return;
  const fk::Plane<const u16> s = SourcePlane<u16>(src, kOne);
  fk::simd::ConvolveVerticalInt(s, PlaneLike(dst, s, kOne), kernel, taps, centre, divisor);
}

void ConvolveHorizontal_U16IntKernel(const CImageBuffer& src, CImageBuffer& dst, const i32* kernel, i32 taps,
                                     i32 centre, u32 divisor) {
  if (!IntKernelUsable(kernel, taps, centre, divisor)) return CopyRegion<u16>(src, dst, kOne);
  if (IsEmpty(src)) return;
  const fk::Plane<const u16> s = SourcePlane<u16>(src, kOne);
  fk::simd::ConvolveHorizontalInt(s, PlaneLike(dst, s, kOne), kernel, taps, centre, divisor);
}

// The caller's array must hold 2r + 1 floats. For r = 1 and sigma 0.6 the raw taps are about
// 0.249, 1, 0.249, which normalise to about 0.166, 0.667, 0.166. A zero sigma drives the outer
// taps to exp(-infinity) = 0 and leaves a kernel that passes samples through.
void MakeGaussianKernel(f32* out, i32 r, f64 sigma) {
  if (r < 0) return;
  const ptrdiff_t taps = 2 * ptrdiff_t{r} + 1;
  const f64 twoSigmaSquared = 2.0 * (sigma * sigma);
  for (ptrdiff_t i = -r; i <= r; ++i) {
    // exp(-0) is exactly 1 for every sigma; writing it keeps a zero sigma
    // from making 0 / 0 at the centre.
    out[i + r] = i == 0 ? 1.0f : static_cast<f32>(std::exp(-(static_cast<f64>(i) * i) / twoSigmaSquared));
  }
  // The centre tap contributes 1 and the others are never negative, so for any numeric sigma the
  // sum is at least 1 and the division is well defined.
  f64 sum = 0.0;
  for (ptrdiff_t k = 0; k < taps; ++k) sum += out[k];
  const f32 f = static_cast<f32>(1.0 / sum);
  for (ptrdiff_t k = 0; k < taps; ++k) out[k] *= f;
}

void GaussianBlur_S16(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp, i32 rx, i32 ry, f32 sigma) {
  GaussianBlurT<i16>(src, dst, tmp, rx, ry, sigma, kOne);
}
void GaussianBlur_U16(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp, i32 rx, i32 ry, f32 sigma) {
  GaussianBlurT<u16>(src, dst, tmp, rx, ry, sigma, kOne);
}
void GaussianBlur_U16x3(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp, i32 rx, i32 ry,
                        f32 sigma) {
  GaussianBlurT<u16>(src, dst, tmp, rx, ry, sigma, kRgb);
}

// Single-row and single-column kernels go to the one-dimensional filters, which have vector loops
// and make their own parameter checks. In the general case the anchor only decides between
// filtering and copying: the loop receives the size alone and works on the centred window.
void Convolve2D(const CImageBuffer& src, CImageBuffer& dst, const i32* kernel, FilterSize size,
                FilterAnchor anchor, u32 divisor) {
  if (size.rows == 1 && anchor.row == 0) {
    return ConvolveHorizontal_U16IntKernel(src, dst, kernel, size.columns, anchor.column, divisor);
  }
  if (size.columns == 1 && anchor.column == 0) {
    return ConvolveVertical_U16IntKernel(src, dst, kernel, size.rows, anchor.row, divisor);
  }
  if (anchor.column < 0 || anchor.column >= size.columns || anchor.row < 0 || anchor.row >= size.rows ||
      kernel == nullptr || !DivisorUsable(divisor)) {
    return CopyRegion<u16>(src, dst, kOne);
  }
  if (IsEmpty(src)) return;
  const fk::Plane<const u16> s = SourcePlane<u16>(src, kOne);
  fk::scalar::Convolve2D(s, PlaneLike(dst, s, kOne), kernel, size, divisor);
}

// A horizontal radius of 0 or less copies the source whatever ry is, while a negative ry means the
// same radius as rx. With ry = 0 the vertical pass has a one-row window and hands tmp's values on
// unchanged.
void BoxFilter(const CImageBuffer& src, CImageBuffer& dst, CImageBuffer& tmp, i32 rx, i32 ry) {
  if (rx <= 0) return CopyRegion<u16>(src, dst, kOne);
  if (ry < 0) ry = rx;
  if (IsEmpty(src)) return;
  const fk::Plane<const u16> s = SourcePlane<u16>(src, kOne);
  const fk::Plane<u16> t = PlaneLike(tmp, s, kOne);
  // The horizontal pass covers the ry rows above and below that the
  // vertical pass reads.
  const ptrdiff_t rows = s.height + 2 * ptrdiff_t{ry};
  // A height of 100 with ry = 2 makes 104 rows starting at row -2, so tmp needs ry spare rows
  // above and below its region but no spare columns. The source also needs rx readable samples on
  // both sides of each of those rows.
  fk::simd::BoxHorizontal(s.Sub(-ry, 0, rows, s.width), t.Sub(-ry, 0, rows, t.width), rx);
  fk::simd::BoxVertical(t, PlaneLike(dst, s, kOne), ry);
}

void MaxFilter(const CImageBuffer& src, CImageBuffer& dst, FilterSize size, FilterAnchor anchor) {
  RankFilter<true>(src, dst, size, anchor);
}

void MinFilter(const CImageBuffer& src, CImageBuffer& dst, FilterSize size, FilterAnchor anchor) {
  RankFilter<false>(src, dst, size, anchor);
}

void Fill_U16(u16 value, CImageBuffer& buffer) { FillRegion<u16>(value, buffer); }

void Fill_F32(f32 value, CImageBuffer& buffer) { FillRegion<f32>(value, buffer); }

f32 ClampToU16(f32 x) {
  // The negated test is deliberate in effect: NaN fails x < 65535 and returns 65535, whereas x >=
  // 65535 would let it fall through to 0. Fractions in range are kept.
  if (!(x < 65535.0f)) return 65535.0f;
  if (x > 0.0f) return x;
  return 0.0f;
}

// Keeps the low 16 bits of the shifted 32-bit square, without saturating: 300 squared is 90000,
// which gives 5625 at shift 4 but wraps to 24464 at shift 0.
void SquareShift(const CImageBuffer& src, CImageBuffer& dst, u32 shift) {
  if (IsEmpty(src)) return;
  const fk::Plane<const u16> s = SourcePlane<u16>(src, kOne);
  fk::simd::SquareShift(s, PlaneLike(dst, s, kOne), shift);
}

}  // namespace Vm::IC

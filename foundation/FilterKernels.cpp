// Plain loops of the filter toolbox. They fix the arithmetic: the order of
// the float sums, the integer scaling and the rounding of the box filter.
#include "foundation/FilterKernels.h"

#include <algorithm>

#include "foundation/Filters.h"

namespace Vm::IC::filter_kernels::scalar {
namespace {

using std::ptrdiff_t;

// Float sum to sample: clamp, then truncate toward zero.
inline void StoreSample(f32 acc, i16* out) {
  *out = static_cast<i16>(static_cast<i32>(ClampF32(acc, -32768.0f, 32767.0f)));
}
inline void StoreSample(f32 acc, u16* out) {
  *out = static_cast<u16>(static_cast<i32>(ClampF32(acc, 0.0f, 65535.0f)));
}
// Float planes keep their fraction; the sum is only limited to the allowed range.
inline void StoreSample(f32 acc, f32* out) { *out = ClampF32(acc, kF32Low, kF32High); }

// Applies the kernel without flipping it: kernel[0] meets the row centre rows above. With 5 taps
// and centre 2, rows -2 to height + 1 are read, so the source must have valid samples beyond its
// edges. The terms are added from the first tap to the last, and another order could change the
// last bits. The destination must not overlap the source, because later rows still read earlier
// ones.
template <typename T>
void ConvolveVerticalT(const Plane<const T>& src, const Plane<T>& dst, const f32* kernel, i32 taps, i32 centre) {
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const T* first = src.Row(y - centre);
    T* out = dst.Row(y);
    for (ptrdiff_t x = 0; x < src.width; ++x) {
      f32 acc = 0.0f;
      const T* s = first + x;
      for (i32 j = 0; j < taps; ++j, s += src.pitch) acc += kernel[j] * static_cast<f32>(*s);
      StoreSample(acc, out + x);
    }
  }
}

// Neighbouring taps lie step samples apart, so interleaved channels stay separate: with step 3, 3
// taps and centre 1, sample x uses x - 3, x and x + 3. The width counts samples, not pixels, and
// the row must be readable beyond both ends by the kernel's reach times step.
template <typename T>
void ConvolveHorizontalT(const Plane<const T>& src, const Plane<T>& dst, const f32* kernel, i32 taps,
                         i32 centre, i32 step) {
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const T* first = src.Row(y) - ptrdiff_t{centre} * step;
    T* out = dst.Row(y);
    for (ptrdiff_t x = 0; x < src.width; ++x) {
      f32 acc = 0.0f;
      const T* s = first + x;
      for (i32 j = 0; j < taps; ++j, s += step) acc += kernel[j] * static_cast<f32>(*s);
      StoreSample(acc, out + x);
    }
  }
}

// Scans the whole window for each sample, so the cost grows with rows times columns. The window
// starts anchor.row rows above and anchor.column samples to the left, and may reach outside the
// plane, where samples must be readable. The start value is the weakest possible one, so the first
// sample replaces or equals it.
template <bool kMax>
void RankFilter(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
                const FilterAnchor& anchor) {
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const i16* first = src.Row(y - anchor.row) - anchor.column;
    i16* out = dst.Row(y);
    for (ptrdiff_t x = 0; x < src.width; ++x) {
      i16 m = kMax ? i16{-32768} : i16{32767};
      for (i32 r = 0; r < size.rows; ++r) {
        const i16* s = first + r * src.pitch + x;
        for (i32 c = 0; c < size.columns; ++c) m = kMax ? std::max(m, s[c]) : std::min(m, s[c]);
      }
      out[x] = m;
    }
  }
}

// Divides by the window length through a 16.16 weight, rounding to nearest. The sum is at most
// length * 65535 and the weight at most 65536 / length, so the product plus 32768 still fits 32
// bits. The weight is rounded down, so a window of three samples of 65535 gives 65534.
inline u16 BoxOutput(u32 sum, u32 weight) { return static_cast<u16>((sum * weight + 32768u) >> 16); }

}  // namespace

void ConvolveVertical(const Plane<const i16>& src, const Plane<i16>& dst, const f32* kernel, i32 taps,
                      i32 centre) {
  ConvolveVerticalT(src, dst, kernel, taps, centre);
}
void ConvolveVertical(const Plane<const u16>& src, const Plane<u16>& dst, const f32* kernel, i32 taps,
                      i32 centre) {
  ConvolveVerticalT(src, dst, kernel, taps, centre);
}
void ConvolveVertical(const Plane<const f32>& src, const Plane<f32>& dst, const f32* kernel, i32 taps,
                      i32 centre) {
  ConvolveVerticalT(src, dst, kernel, taps, centre);
}
void ConvolveHorizontal(const Plane<const i16>& src, const Plane<i16>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step) {
  ConvolveHorizontalT(src, dst, kernel, taps, centre, step);
}
void ConvolveHorizontal(const Plane<const u16>& src, const Plane<u16>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step) {
  ConvolveHorizontalT(src, dst, kernel, taps, centre, step);
}
void ConvolveHorizontal(const Plane<const f32>& src, const Plane<f32>& dst, const f32* kernel, i32 taps,
                        i32 centre, i32 step) {
  ConvolveHorizontalT(src, dst, kernel, taps, centre, step);
}

// A coefficient times a 16-bit sample can need 48 bits, hence the 64-bit sum. Integer addition is
// exact, so the order of the taps does not matter here, unlike in the float version. The scale
// depends only on the divisor and is worked out once per call.
void ConvolveVerticalInt(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, i32 taps,
                         i32 centre, u32 divisor) {
  const u32 m = IntKernelScale(divisor);
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const u16* first = src.Row(y - centre);
    u16* out = dst.Row(y);
    for (ptrdiff_t x = 0; x < src.width; ++x) {
      i64 acc = 0;
      const u16* s = first + x;
      for (i32 j = 0; j < taps; ++j, s += src.pitch) acc += i64{kernel[j]} * *s;
      out[x] = ScaleIntSum(acc, m);
    }
  }
}

// Has no step, so the taps always fall on adjacent samples.
void ConvolveHorizontalInt(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, i32 taps,
                           i32 centre, u32 divisor) {
  const u32 m = IntKernelScale(divisor);
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const u16* first = src.Row(y) - centre;
    u16* out = dst.Row(y);
    for (ptrdiff_t x = 0; x < src.width; ++x) {
      i64 acc = 0;
      for (i32 j = 0; j < taps; ++j) acc += i64{kernel[j]} * first[x + j];
      out[x] = ScaleIntSum(acc, m);
    }
  }
}

// The kernel is stored row by row and centred by integer halving: 5 rows reach from -2 to +2, but
// 4 rows from -2 to +1.
void Convolve2D(const Plane<const u16>& src, const Plane<u16>& dst, const i32* kernel, const FilterSize& size,
                u32 divisor) {
  const u32 m = IntKernelScale(divisor);
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const u16* first = src.Row(y - size.rows / 2) - size.columns / 2;
    u16* out = dst.Row(y);
    for (ptrdiff_t x = 0; x < src.width; ++x) {
      i64 acc = 0;
      const i32* k = kernel;
      for (i32 r = 0; r < size.rows; ++r) {
        const u16* s = first + r * src.pitch + x;
        for (i32 c = 0; c < size.columns; ++c) acc += i64{*k++} * s[c];
      }
      out[x] = ScaleIntSum(acc, m);
    }
  }
}

// Slides a running sum, so the cost per sample does not depend on the radius. With rx = 2, moving
// to x = 5 adds sample 7 and drops sample 2. Each row must be readable rx samples beyond both
// ends. The sums are integers, so no error builds up along the row.
void BoxHorizontal(const Plane<const u16>& src, const Plane<u16>& tmp, i32 rx) {
  const u32 wx = 65536u / (2 * static_cast<u32>(rx) + 1);
  const ptrdiff_t width = src.width;
  if (width <= 0) return;
  // The running sums of four rows advance side by side: four independent
  // dependency chains instead of one.
  ptrdiff_t y = 0;
  for (; y + 4 <= src.height; y += 4) {
    const u16* in[4];
    u16* out[4];
    u32 sum[4];
    for (int k = 0; k < 4; ++k) {
      in[k] = src.Row(y + k);
      out[k] = tmp.Row(y + k);
      sum[k] = 0;
      for (ptrdiff_t i = -rx; i <= rx; ++i) sum[k] += in[k][i];
      out[k][0] = BoxOutput(sum[k], wx);
    }
    for (ptrdiff_t x = 1; x < width; ++x) {
      for (int k = 0; k < 4; ++k) {
        sum[k] += in[k][x + rx];
        sum[k] -= in[k][x - rx - 1];
        out[k][x] = BoxOutput(sum[k], wx);
      }
    }
  }
  // The rows left over from the groups of four go through the same arithmetic, so a row's result
  // does not depend on how it was grouped.
  for (; y < src.height; ++y) {
    const u16* in = src.Row(y);
    u16* out = tmp.Row(y);
    u32 sum = 0;
    for (ptrdiff_t i = -rx; i <= rx; ++i) sum += in[i];
    out[0] = BoxOutput(sum, wx);
    for (ptrdiff_t x = 1; x < width; ++x) {
      sum += in[x + rx];
      sum -= in[x - rx - 1];
      out[x] = BoxOutput(sum, wx);
    }
  }
}

// Reads tmp from row -ry to height - 1 + ry, so those rows must be filled beforehand. The
// destination must not share memory with tmp, because each row is read again when it leaves the
// window.
void BoxVertical(const Plane<const u16>& tmp, const Plane<u16>& dst, i32 ry) {
  // Column sums of one strip; wider regions go strip by strip.
  constexpr ptrdiff_t kStrip = 4096;
  u32 sums[kStrip];
  const u32 wy = 65536u / (2 * static_cast<u32>(ry) + 1);
  for (ptrdiff_t x0 = 0; x0 < tmp.width; x0 += kStrip) {
    const ptrdiff_t n = std::min(kStrip, tmp.width - x0);
    std::fill_n(sums, n, 0u);
    for (ptrdiff_t r = -ry; r <= ry; ++r) {
      const u16* t = tmp.Row(r) + x0;
      for (ptrdiff_t c = 0; c < n; ++c) sums[c] += t[c];
    }
    for (ptrdiff_t y = 0; y < tmp.height; ++y) {
      // Row 0 already has its full window from the loop above; sliding starts with row 1.
      if (y > 0) {
        const u16* enter = tmp.Row(y + ry) + x0;
        const u16* leave = tmp.Row(y - ry - 1) + x0;
        for (ptrdiff_t c = 0; c < n; ++c) {
          sums[c] += enter[c];
          sums[c] -= leave[c];
        }
      }
      u16* out = dst.Row(y) + x0;
      // Windows of 3 and 5 are divided exactly, with rounding to nearest: three samples of 65535
      // stay 65535, where the weight of BoxOutput would give 65534. Replacing this with the
      // general branch would change results.
      if (ry == 1) {
        for (ptrdiff_t c = 0; c < n; ++c) out[c] = static_cast<u16>((sums[c] + 1) / 3);
      } else if (ry == 2) {
        for (ptrdiff_t c = 0; c < n; ++c) out[c] = static_cast<u16>((sums[c] + 2) / 5);
      } else {
        for (ptrdiff_t c = 0; c < n; ++c) out[c] = BoxOutput(sums[c], wy);
      }
    }
  }
}

void MaxFilter(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
               const FilterAnchor& anchor) {
  RankFilter<true>(src, dst, size, anchor);
}

void MinFilter(const Plane<const i16>& src, const Plane<i16>& dst, const FilterSize& size,
               const FilterAnchor& anchor) {
  RankFilter<false>(src, dst, size, anchor);
}

void SquareShift(const Plane<const u16>& src, const Plane<u16>& dst, u32 shift) {
  for (ptrdiff_t y = 0; y < src.height; ++y) {
    const u16* in = src.Row(y);
    u16* out = dst.Row(y);
    for (ptrdiff_t x = 0; x < src.width; ++x) {
      // Widened to unsigned first, because the square of a large u16 would overflow the signed int
      // it is promoted to; 65535 squared still fits 32 bits.
      const u32 v = in[x];
      // Shifting a 32-bit value by 32 or more is undefined in C++, so that case yields 0
      // explicitly. From shift 16 on every result fits the output; with smaller shifts the cast
      // keeps just the low 16 bits, so samples must be small enough.
      out[x] = shift < 32 ? static_cast<u16>((v * v) >> shift) : u16{0};
    }
  }
}

}  // namespace Vm::IC::filter_kernels::scalar

#pragma once
// Row steps of colour management over interleaved RGB float triplets, with
// their vector twins (ColorManagement_hwy.cpp), which give the same bits.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/ProcessingSettings.h"
#include "foundation/Types.h"

namespace Vm::IC::color_management_rows {

// The spare slots from width up to `slots` take copies of pixel 0, so that
// every step has finite values to work on. They never reach the output.
inline void FillSpareSlots(int width, int slots, f32* row) {
  for (int i = width; i < slots; ++i) {
    row[3 * i] = row[0];
    row[3 * i + 1] = row[1];
    row[3 * i + 2] = row[2];
  }
}

// Samples of width Rgb16 pixels to floats, unchanged (0 to 65535), pixel i
// into slot i, then the spare slots filled.
inline void ReadRgb16Row(const u16* src, int width, int slots, f32* row) {
  for (int i = 0; i < 3 * width; ++i) row[i] = static_cast<f32>(src[i]);
  FillSpareSlots(width, slots, row);
}

// Integer part of x * 65535, limited to [0, 65535]. Written as comparisons so
// that values out of range and values that are not numbers (written as 0)
// never reach the conversion to an integer.
inline u16 ToRgb16Sample(f32 x) {
  const f32 v = x * 65535.0f;
  return !(v > 0.0f) ? u16{0} : (v < 65535.0f ? static_cast<u16>(v) : u16{65535});
}

inline void WriteRgb16Row(const f32* row, int width, u16* dst) {
  for (int i = 0; i < 3 * width; ++i) dst[i] = ToRgb16Sample(row[i]);
}

// 3 x 3 matrix, row by row, on every triplet.
inline void ApplyColorMatrix(int count, const f32* m, f32* row) {
  for (int i = 0; i < count; ++i, row += 3) {
    const f32 r = row[0], g = row[1], b = row[2];
    row[0] = m[0] * r + m[1] * g + m[2] * b;
    row[1] = m[3] * r + m[4] * g + m[5] * b;
    row[2] = m[6] * r + m[7] * g + m[8] * b;
  }
}

// One curve table on all three channels.
inline void ApplyCurveToAll(int count, const CurveLut& lut, f32* row) {
  for (int i = 0; i < 3 * count; ++i) row[i] = lut.Lookup(row[i]);
}

// The encoding curve on one value: a square-root law above 0.01947, a linear
// toe below it, 0 for values not above 0 and for values that are not numbers.
// 0.07500005f is six units in the last place above 0.075f.
inline f32 EncodeSample(f32 x) {
  return x > 0.01947f ? 1.075f * std::sqrt(x) - 0.07500005f : (x > 0.0f ? 3.8521f * x : 0.0f);
}

// Output encoding curve over count RGB triplets in place.
inline void ApplyEncodingCurve(int count, f32* row) {
  for (int i = 0; i < 3 * count; ++i) row[i] = EncodeSample(row[i]);
}

// Histogram bin of v for a histogram of `bins` bins (at most 2^24, so that
// both limits are exact floats): the integer part of bins * v, limited to
// [0, bins - 1]; negative values and values that are not numbers give 0.
inline u32 HistogramBin(f32 v, f32 bins, f32 top) {
  return static_cast<u32>(std::min(std::max(0.0f, bins * v), top));
}

inline void HistogramBins(const f32* values, int count, f32 bins, f32 top, u32* out) {
  for (int i = 0; i < count; ++i) out[i] = HistogramBin(values[i], bins, top);
}

// The first steps of the pipeline, taken together in one pass over a row.
struct FrontSteps {
  const f32* matrix = nullptr;    // 3 x 3, row by row
  const CurveLut* curve = nullptr;  // base curve; null skips it
  bool encode = false;              // the encoding curve
};

// Histogram bins (HistogramBin) of a row's result, one plane of width bins a
// colour, plane c at planes + c x stride.
struct BinPlanes {
  u32* planes = nullptr;
  int stride = 0;
  f32 bins = 0, top = 0;
};

// Reads width Rgb16 pixels and applies the colour matrix, the curve and the
// encoding curve. When row is not null the result is left in the row buffer
// (spare slots up to `slots` filled with pixel 0); when dst is not null it is
// written as Rgb16 pixels; when bins is not null its planes get the result's
// bins. The steps one after another; the vector twin runs them lane by lane
// in one pass with the same bits.
inline void DevelopRow(const u16* src, int width, int slots, const FrontSteps& steps, f32* row, u16* dst,
                       const BinPlanes* bins = nullptr) {
  std::vector<f32> own;
  if (!row) {
    own.resize(3 * static_cast<std::size_t>(slots));
    row = own.data();
  }
  ReadRgb16Row(src, width, slots, row);
  ApplyColorMatrix(slots, steps.matrix, row);
  if (steps.curve) ApplyCurveToAll(slots, *steps.curve, row);
  if (steps.encode) ApplyEncodingCurve(slots, row);
  if (dst) WriteRgb16Row(row, width, dst);
  for (int c = 0; bins && c < 3; ++c) {
    u32* plane = bins->planes + c * bins->stride;
    for (int i = 0; i < width; ++i) plane[i] = HistogramBin(row[3 * i + c], bins->bins, bins->top);
  }
}

namespace simd {
void DevelopRow(const u16* src, int width, int slots, const FrontSteps& steps, f32* row, u16* dst,
                const BinPlanes* bins = nullptr);
void HistogramBins(const f32* values, int count, f32 bins, f32 top, u32* out);
void ReadRgb16Row(const u16* src, int width, int slots, f32* row);
void WriteRgb16Row(const f32* row, int width, u16* dst);
void ApplyColorMatrix(int count, const f32* m, f32* row);
void ApplyCurveToAll(int count, const CurveLut& lut, f32* row);
}  // namespace simd

}  // namespace Vm::IC::color_management_rows

#include "engine/ops/ColorManagement.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <span>

#include "engine/ColorAdjustments.h"
#include "engine/ops/ColorManagementRows.h"

namespace Vm::IC {
namespace {

// The fourth-root curve of LevelsGamma is ((x + 0.05)^(1/4) - q0) / d: the
// offset 0.05 keeps its slope at 0 finite, q0 and d make it map 0 to 0 and 1
// to 1. Its inverse, (d x + q0)^4 - 0.05, has the slope 4 d q0^3 at 0; the
// root curve has the reciprocal one there. Below 0 both go on along them.
struct GammaCurve {
  f32 q0, d, inverseSlope;
};
GammaCurve MakeGammaCurve() {
  const f32 q0 = std::pow(0.05f, 0.25f);
  const f32 d = std::pow(1.05f, 0.25f) - q0;
  return {q0, d, 4.0f * d * q0 * q0 * q0};
}
const GammaCurve kGammaCurve = MakeGammaCurve();

// One levels mapping: input range to [0, 1], optional gamma, then the output
// range. The value is divided by the output range, not multiplied by it, and
// then offset by the output black: an output range below 1 stretches the
// values, and the clamp step that follows limits them to [0, 1].
struct LevelsMapping {
  f32 inputBlack, inputRange, gamma, outputBlack, outputRange;
  bool gammaOn;

  // A zero input range is a threshold at the input black (the limit of an
  // ever narrower range); a zero output range sets every value to the output
  // black. Both would otherwise divide by zero.
  f32 Map(f32 x) const {
    if (inputRange == 0.0f) {
      x = x > inputBlack ? 1.0f : 0.0f;
    } else {
      x = (x - inputBlack) / inputRange;
    }
    if (gammaOn) x = LevelsGamma(x, gamma);
    return outputRange == 0.0f ? outputBlack : x / outputRange + outputBlack;
  }
};

enum class SaturationMode { kOff, kDecrease, kIncrease };

// The row steps of one tile with everything they capture from the settings.
// Built once per tile on the stack: plain values and pointers into the
// settings, nothing allocated.
struct RowSteps {
  int width = 0;  // pixels of a row
  int slots = 0;  // width rounded up to a multiple of four
  bool linear = false;
  f32 matrix[9] = {};  // colour matrix scaled by exposure, gain and 1 / 65535
  const CurveLut* baseCurve = nullptr;
  SaturationMode saturationMode = SaturationMode::kOff;
  f32 saturation = 0;
  bool contrastOn = false;
  f32 contrast = 0;
  bool brightnessOn = false;
  f32 brightness = 0;
  bool channelLevelsOn[3] = {};
  LevelsMapping channelLevels[3] = {};
  bool globalLevelsOn = false;
  LevelsMapping globalLevels = {};
  bool clamp = false;
  const CurveLut* channelCurve[3] = {};  // null where that channel's curve is off
  const CurveLut* lumaCurve = nullptr;
  const CurveLut* rgbCurve = nullptr;
  bool colorBalanceOn = false;
  PreparedColorBalance colorBalance = {};
  i32 tap = 0;
};

LevelsMapping MakeLevels(const CProcessingSettings& s, int i, bool gammaOn) {
  return {s.inputBlack[i], s.inputWhite[i] - s.inputBlack[i], s.gamma[i], s.outputBlack[i],
          s.outputWhite[i] - s.outputBlack[i], gammaOn};
}

bool RangeNarrowed(f32 range) { return range <= 0.9999f; }

RowSteps BuildRowSteps(const CProcessingSettings& s, int width) {
  RowSteps steps;
  steps.width = width;
  steps.slots = (width + 3) / 4 * 4;
  steps.linear = s.linear != 0;

  // 2^64 (64 stops) already takes every sample far past white; a larger
  // scale, up to infinity, would make the matrix's zero entries 0 x infinity,
  // not a number, and turn a bright pixel black. A gain that is not a
  // number stays so and gives black.
  constexpr f32 kMaxScale = 18446744073709551616.0f / 65535.0f;
  const f32 scale = std::exp2(static_cast<f32>(s.exposure) / 50.0f) * s.gain / 65535.0f;
  const f32 k = std::clamp(scale, -kMaxScale, kMaxScale);
  for (int i = 0; i < 9; ++i) steps.matrix[i] = k * s.colorMatrix[static_cast<size_t>(i)];
  steps.baseCurve = &s.baseLut;

  if (s.saturation < 0) {
    steps.saturationMode = SaturationMode::kDecrease;
    steps.saturation = SaturationDecreaseFactor(s.saturation);
  } else if (s.saturation > 0) {
    steps.saturationMode = SaturationMode::kIncrease;
    steps.saturation = SaturationIncreaseFactor(s.saturation);
  }
  steps.contrastOn = s.contrast != 0;
  steps.contrast = ContrastAmount(s.contrast);
  steps.brightnessOn = s.brightness != 0;
  steps.brightness = BrightnessFactor(s.brightness);

  // Levels: index 0 is global, 1 to 3 red, green, blue.
  const f32 inRange0 = s.inputWhite[0] - s.inputBlack[0];
  const f32 outRange0 = s.outputWhite[0] - s.outputBlack[0];
  const bool globalGamma = std::fabs(s.gamma[0]) >= 0.0001f;
  steps.globalLevelsOn = globalGamma || RangeNarrowed(inRange0) || RangeNarrowed(outRange0);
  steps.globalLevels = MakeLevels(s, 0, globalGamma);
  bool anyLevels = steps.globalLevelsOn;
  for (int c = 0; c < 3; ++c) {
    const int i = c + 1;
    const f32 inRange = s.inputWhite[i] - s.inputBlack[i];
    const f32 outRange = s.outputWhite[i] - s.outputBlack[i];
    const bool gammaOn = std::fabs(s.gamma[i]) > 0.0001f;
    // A range narrowed below 1 or widened above it, or a moved black, counts.
    steps.channelLevelsOn[c] = steps.globalLevelsOn || gammaOn || s.inputBlack[i] / inRange > 0.0001f ||
                               s.outputBlack[i] > 0.0001f || 1.0f / inRange < 0.9999f || 1.0f / outRange < 0.9999f ||
                               RangeNarrowed(inRange) || RangeNarrowed(outRange);
    steps.channelLevels[c] = MakeLevels(s, i, gammaOn);
    anyLevels = anyLevels || std::fabs(s.gamma[i]) >= 0.0001f || RangeNarrowed(inRange) || RangeNarrowed(outRange);
  }
  steps.clamp = anyLevels;

  const CurveLut* channelLuts[3] = {&s.redLut, &s.greenLut, &s.blueLut};
  for (int c = 0; c < 3; ++c) steps.channelCurve[c] = channelLuts[c]->active ? channelLuts[c] : nullptr;
  steps.lumaCurve = s.lumaLut.active ? &s.lumaLut : nullptr;
  steps.rgbCurve = s.rgbLut.active ? &s.rgbLut : nullptr;

  steps.colorBalanceOn = s.colorBalanceOn != 0;
  if (steps.colorBalanceOn) steps.colorBalance = PrepareColorBalance(std::span<const f32, 9>(s.colorBalance));
  steps.tap = s.histogramTap;
  return steps;
}

}  // namespace

// Counts a band's (or a tile's) values into bins of its own and adds them to
// the shared histogram once at the end, so that concurrent bands neither
// lose increments nor contend on every pixel. A histogram with more bins
// than the local arrays hold is counted straight into its shared bins, one
// atomic increment each.
class HistogramCounts {
 public:
  static constexpr u32 kLocalBins = 1024;
  static constexpr int kChunk = 64;  // pixels whose bins are found at once

  explicit HistogramCounts(RgbHistogram& shared)
      : shared_{shared.red(), shared.green(), shared.blue()},
        bins_(shared.binCount()),
        binsF_(static_cast<f32>(bins_)),
        topF_(static_cast<f32>(bins_ - 1)),
        local_(bins_ <= kLocalBins) {
    if (!local_) return;
    for (auto& set : counts_) {
      for (auto& bins : set) std::fill(bins, bins + bins_, 0u);
    }
  }
  HistogramCounts(const HistogramCounts&) = delete;
  HistogramCounts& operator=(const HistogramCounts&) = delete;

  // The first count slots of an RGB row.
  void Count(const f32* row, int count) {
    if (!local_) {
      CountShared(row, count);
      return;
    }
    // Bins are found a chunk at a time. Neighbouring pixels often fall into
    // the same bin; alternating between two sets of counters keeps each
    // increment from waiting on the last.
    u32 bins[3 * kChunk];
    for (int start = 0; start < count; start += kChunk) {
      const int m = std::min(kChunk, count - start);
      color_management_rows::simd::HistogramBins(row + 3 * start, 3 * m, binsF_, topF_, bins);
      int i = 0;
      for (; i + 1 < m; i += 2) {
        for (int c = 0; c < 3; ++c) {
          ++counts_[0][c][bins[3 * i + c]];
          ++counts_[1][c][bins[3 * i + 3 + c]];
        }
      }
      if (i < m) {
        for (int c = 0; c < 3; ++c) ++counts_[0][c][bins[3 * i + c]];
      }
    }
  }

  // Whether the bins are counted here (and Count or CountPlanes may be used)
  // rather than straight into the shared histogram.
  bool CountsLocally() const { return local_; }
  f32 Bins() const { return binsF_; }
  f32 Top() const { return topF_; }

  // Bins already found, one plane of count bins a colour at `stride`.
  // The colours are taken together, as in Count, so that the six counters of
  // two pixels can be increased at once.
  void CountPlanes(const u32* planes, int stride, int count) {
    const u32* bins[3] = {planes, planes + stride, planes + 2 * stride};
    int i = 0;
    for (; i + 1 < count; i += 2) {
      for (int c = 0; c < 3; ++c) {
        ++counts_[0][c][bins[c][i]];
        ++counts_[1][c][bins[c][i + 1]];
      }
    }
    if (i < count) {
      for (int c = 0; c < 3; ++c) ++counts_[0][c][bins[c][i]];
    }
  }

  void Flush() {
    if (!local_) return;
    for (int c = 0; c < 3; ++c) {
      if (!shared_[c]) continue;
      for (u32 b = 0; b < bins_; ++b) {
        const u32 n = counts_[0][c][b] + counts_[1][c][b];
        if (n != 0) std::atomic_ref<u32>(shared_[c][b]).fetch_add(n, std::memory_order_relaxed);
      }
    }
  }

 private:
  void CountShared(const f32* row, int count) {
    for (int i = 0; i < count; ++i, row += 3) {
      for (int c = 0; c < 3; ++c) {
        if (shared_[c]) std::atomic_ref<u32>(shared_[c][BinOf(row[c])]).fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  // Negative values and values that are not numbers go to bin 0, values at
  // or above 1 to the top bin. Clamped as a float first, so that the
  // conversion only ever sees a value inside the bins.
  u32 BinOf(f32 v) const {
    const f32 scaled = std::min(std::max(0.0f, binsF_ * v), topF_);
    return static_cast<u32>(std::min<u64>(static_cast<u64>(scaled), bins_ - 1));
  }

  u32* shared_[3];
  u32 bins_;
  f32 binsF_;
  f32 topF_;
  bool local_;
  u32 counts_[2][3][kLocalBins];
};

namespace {

// Row steps not in ColorManagementRows.h. Each works in place on count RGB
// float triplets.

void ApplyCurveToChannel(int count, int channel, const CurveLut& lut, f32* row) {
  for (int i = 0; i < count; ++i) row[3 * i + channel] = lut.Lookup(row[3 * i + channel]);
}

// Maps each pixel's video luminance through the curve and rebuilds the pixel
// at the new luminance: darkening scales the channels; brightening blends
// them towards white so that no channel passes 1. The two planes hold the
// luminance and its looked-up value, so that the lookups run as one pass.
void ApplyLumaCurve(int count, const CurveLut& lut, f32* row, f32* luma, f32* mapped) {
  for (int i = 0; i < count; ++i) {
    const f32* p = row + 3 * i;
    luma[i] = VideoLuminance(p[0], p[1], p[2]);
    mapped[i] = lut.Lookup(luma[i]);
  }
  for (int i = 0; i < count; ++i, row += 3) {
    const f32 yc = std::max(luma[i], 1e-12f);
    const f32 yn = std::max(1e-12f, std::min(1.0f, std::max(0.0f, mapped[i])));
    const f32 ratio = yn / yc;
    if (yc >= yn) {
      row[0] = row[0] * ratio;
      row[1] = row[1] * ratio;
      row[2] = row[2] * ratio;
      continue;
    }
    const f32 m = std::max(std::max(std::max(row[0], 1e-12f), row[1]), row[2]);
    const f32 d = (1.0f - m) * yc + yn * m;
    const f32 a = std::min(0.5f * (ratio + yn / d), std::min(3.0f, 1.0f / m));
    const f32 b = (1.0f - yn) / std::max(1e-12f, 1.0f - a * yc);
    const f32 scale = a * b;
    const f32 offset = 1.0f - b;
    row[0] = scale * row[0] + offset;
    row[1] = scale * row[1] + offset;
    row[2] = scale * row[2] + offset;
  }
}

void ApplyLevelsToChannel(int count, int channel, const LevelsMapping& levels, f32* row) {
  for (int i = 0; i < count; ++i) row[3 * i + channel] = levels.Map(row[3 * i + channel]);
}

void ApplyLevelsToAll(int count, const LevelsMapping& levels, f32* row) {
  for (int i = 0; i < 3 * count; ++i) row[i] = levels.Map(row[i]);
}

void ClampRow(int count, f32* row) {
  for (int i = 0; i < 3 * count; ++i) row[i] = std::clamp(row[i], 0.0f, 1.0f);
}

}  // namespace

f32 LevelsGamma(f32 x, f32 g) {
  const GammaCurve& c = kGammaCurve;
  const f32 u = 1.0f - std::fabs(g);
  const f32 u2 = u * u;
  const f32 t = 1.0f - u2;
  f32 f;
  if (g > 0.0f) {
    f = x < 0.0f ? x / c.inverseSlope : (std::pow(x + 0.05f, 0.25f) - c.q0) / c.d;
  } else if (x < 0.0f) {
    f = c.inverseSlope * x;
  } else {
    const f32 v = c.d * x + c.q0;
    f = v * v * v * v - 0.05f;
  }
  return u2 * x + t * f;
}

namespace {

// Whether the settings ask for a count that the histogram can take.
bool Counts(const BandContext& ctx) {
  return ctx.histogram != nullptr && ctx.histogram->binCount() > 0 && ctx.settings != nullptr &&
         ctx.settings->histogramTap >= 1 && ctx.settings->histogramTap <= 11;
}

}  // namespace

void CImgOpColorManagement::ProcessBand(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  // The band's tiles count into one set of bins, added to the shared
  // histogram once, at the band's end, rather than once a tile.
  if (!Counts(ctx) || ctx.bandCounts) return CImageOperationBase::ProcessBand(src, dst, ctx);
  HistogramCounts counts(*ctx.histogram);
  ctx.bandCounts = &counts;
  struct Reset {
    BandContext& ctx;
    ~Reset() { ctx.bandCounts = nullptr; }
  } reset{ctx};
  CImageOperationBase::ProcessBand(src, dst, ctx);
  counts.Flush();
}

void CImgOpColorManagement::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  const ImageRect& region = dst.GetRoi();
  const int width = static_cast<int>(region.width);
  const int height = static_cast<int>(region.height);
  if (width < 1 || height < 1) return;

  if (!ctx.HasScratch(ScratchBytes(region.width), kOutOfMemory)) return;
  const RowSteps steps = BuildRowSteps(*ctx.settings, width);
  const int n = steps.slots;
  f32* row = reinterpret_cast<f32*>(ctx.scratch);
  f32* luma = row + 3 * n;
  f32* mapped = luma + n;

  // Taps outside 1 to 11 count nothing. A tile of a band counts into the
  // band's bins; one on its own into bins of its own.
  std::optional<HistogramCounts> own;
  HistogramCounts* histogram = nullptr;
  if (Counts(ctx)) {
    if (ctx.bandCounts == nullptr) own.emplace(*ctx.histogram);
    histogram = ctx.bandCounts ? ctx.bandCounts : &*own;
  }

  // Without saturation and without a count before the encoding curve, the
  // read, the matrix and both curves run as one pass; when no later step is
  // on either, that pass also writes the output.
  const auto countsAt = [&](i32 at) { return histogram && steps.tap == at; };
  const bool fuseFront = steps.saturationMode == SaturationMode::kOff && !countsAt(1) && !countsAt(2) &&
                         !countsAt(3) && !countsAt(4);
  const bool fuseAll = fuseFront && !steps.contrastOn && !steps.brightnessOn && !steps.channelLevelsOn[0] &&
                       !steps.channelLevelsOn[1] && !steps.channelLevelsOn[2] && !steps.globalLevelsOn &&
                       !steps.clamp && !steps.channelCurve[0] && !steps.channelCurve[1] && !steps.channelCurve[2] &&
                       !steps.lumaCurve && !steps.rgbCurve && !steps.colorBalanceOn;
  // Fully fused, a count after the encoding curve takes its bins from the
  // pass itself (into the row buffer's memory, which it then does not need),
  // unless the histogram counts straight into its shared bins from the row.
  const bool countsAfter = histogram && steps.tap >= 5;
  const bool countPlanes = fuseAll && countsAfter && histogram->CountsLocally();
  const bool countFromRow = countsAfter && !countPlanes;
  const color_management_rows::BinPlanes binPlanes{reinterpret_cast<u32*>(row), n,
                                                   countPlanes ? histogram->Bins() : 0.0f,
                                                   countPlanes ? histogram->Top() : 0.0f};
  const color_management_rows::FrontSteps front{steps.matrix, steps.linear ? nullptr : steps.baseCurve,
                                                !steps.linear};
  const auto tap = [&](i32 at) {
    if (histogram && steps.tap == at && !countPlanes) histogram->Count(row, width);
  };

  const u8* srcRow = src.GetRoiData();
  u8* dstRow = dst.GetRoiData();
  for (int y = 0; y < height; ++y, srcRow += src.GetStride(), dstRow += dst.GetStride()) {
    const u16* in = reinterpret_cast<const u16*>(srcRow);
    u16* out = reinterpret_cast<u16*>(dstRow);
    if (fuseFront) {
      color_management_rows::simd::DevelopRow(in, width, n, front, fuseAll && !countFromRow ? nullptr : row,
                                              fuseAll ? out : nullptr, countPlanes ? &binPlanes : nullptr);
      if (countPlanes) histogram->CountPlanes(binPlanes.planes, n, width);
    } else {
      color_management_rows::simd::ReadRgb16Row(in, width, n, row);
      tap(1);
      color_management_rows::simd::ApplyColorMatrix(n, steps.matrix, row);
      tap(2);
      if (!steps.linear) color_management_rows::simd::ApplyCurveToAll(n, *steps.baseCurve, row);
      tap(3);
      if (steps.saturationMode == SaturationMode::kDecrease)
        color_adjustments_rows::simd::ApplySaturationDecrease(n, steps.saturation, row);
      if (steps.saturationMode == SaturationMode::kIncrease)
        color_adjustments_rows::simd::ApplySaturationIncrease(n, steps.saturation, row);
      tap(4);
      if (!steps.linear) kEncodingCurve(n, row);
    }
    tap(5);
    if (steps.contrastOn) color_adjustments_rows::simd::ApplyContrast(n, steps.contrast, row);
    tap(6);
    if (steps.brightnessOn) color_adjustments_rows::simd::ApplyBrightness(n, steps.brightness, row);
    tap(7);
    for (int c = 0; c < 3; ++c) {
      if (steps.channelLevelsOn[c]) ApplyLevelsToChannel(n, c, steps.channelLevels[c], row);
    }
    if (steps.globalLevelsOn) ApplyLevelsToAll(n, steps.globalLevels, row);
    tap(8);
    if (steps.clamp) ClampRow(n, row);
    tap(9);
    for (int c = 0; c < 3; ++c) {
      if (steps.channelCurve[c]) ApplyCurveToChannel(n, c, *steps.channelCurve[c], row);
    }
    if (steps.lumaCurve) ApplyLumaCurve(n, *steps.lumaCurve, row, luma, mapped);
    if (steps.rgbCurve) color_management_rows::simd::ApplyCurveToAll(n, *steps.rgbCurve, row);
    tap(10);
    if (steps.colorBalanceOn) color_adjustments_rows::simd::ApplyColorBalance(n, steps.colorBalance, row);
    tap(11);
    if (!fuseAll) color_management_rows::simd::WriteRgb16Row(row, width, out);
  }
  if (own) own->Flush();
}

}  // namespace Vm::IC

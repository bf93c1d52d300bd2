/*
 * Copies the given parts of a request into the settings, converting units on the way and printing
 * what it takes. Small tables pair a request field with its target and print format, so one loop
 * serves several fields and the table order is the print order. Adjustments that are not given
 * keep what the settings already hold, except the sharpening amount. Curves come last: their
 * points are appended, then turned into lookup tables.
 */
#include "engine/RequestAdjustments.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/ProcessingEngine.h"
#include "foundation/NumericHelpers.h"

namespace Vm::IC {

namespace {

// value x factor rounded half away from zero, limited to the 32-bit range of
// the engine's adjustments.
f32 RoundedScaled(f32 value, f32 factor) {
  // The clamp must come before the cast in Scaled, since converting an out-of-range float to i32
  // is undefined. 2147483647 cannot serve as the upper limit: as a float it becomes 2147483648,
  // one past the range. With factor 50, 0.25 gives 12.5 and becomes 13, and -0.25 becomes -13.
  return std::clamp(std::round(value * factor), -2147483648.0f, kLargestScaled);
}
i32 Scaled(f32 value, f32 factor) { return static_cast<i32>(RoundedScaled(value, factor)); }

// Levels are held per channel after the luminance entry.
void SetLevels(f32 dst[4], const f32 src[3]) {
  // dst[0], the luminance entry, keeps its value.
  dst[1] = src[0];
  dst[2] = src[1];
  dst[3] = src[2];
}

// Whole (x, y) pairs of a request curve.
void AppendCurve(const RequestAdjustments::Curve& curve, CurvePoints& points, CurveLut& lut) {
  if (curve.count <= 0 || !curve.values) return;
  // An unpaired last value is dropped: a count of 5 gives two points. Points go behind those
  // already present, so applying a second request to the same settings would join both curves.
  for (i32 i = 0; i + 1 < curve.count; i += 2) points.emplace_back(curve.values[i], curve.values[i + 1]);
  if (!lut.Build(points, CProcessingEngine::kUserCurveBits)) std::printf("%s", kCurveIgnoredLine);
}

}  // namespace

void ApplyRequestAdjustments(const RequestAdjustments& r, CProcessingSettings& s) {
  if (r.noiseModelGiven) {
    s.noiseModelA = r.noiseModelA;
    s.noiseModelB = r.noiseModelB;
  }
  struct ColorField {
    const RequestAdjustments::Color& color;
    f32* target;
    const char* line;
    bool colorBalance;
  };
  // The balance targets share one array, three floats per tonal range: shadows from 0, midtones
  // from 3, highlights from 6.
  const ColorField colors[] = {
      {r.shadowColor, s.inputBlack, kShadowColorLine, false},
      {r.midtoneColor, s.gamma, kMidToneColorLine, false},
      {r.highlightColor, s.inputWhite, kHighlightColorLine, false},
      {r.targetShadowColor, s.outputBlack, kTargetShadowColorLine, false},
      {r.targetHighlightColor, s.outputWhite, kTargetHighlightColorLine, false},
      {r.cbShadow, s.colorBalance + 0, kCbShadowColorLine, true},
      {r.cbMidtone, s.colorBalance + 3, kCbMidToneColorLine, true},
      {r.cbHighlight, s.colorBalance + 6, kCbHighlightColorLine, true},
  };
  for (const ColorField& c : colors) {
    if (!c.color.given) continue;
    const f32* v = c.color.value;
    if (c.colorBalance) {
      std::copy(v, v + 3, c.target);
      // One given balance colour is enough to switch this on, even 0, 0, 0; nothing here switches
      // it off.
      s.colorBalanceOn = 1;
    } else {
      SetLevels(c.target, v);
    }
    std::printf(c.line, static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]));
  }
  if (r.gain.given) {
    s.gain = r.gain.value;
    std::printf(kGainLine, static_cast<double>(r.gain.value));
  }
  // Whole-number adjustments, then the recoveries, which keep their rounded
  // value as a float.
  struct IntField {
    const RequestAdjustments::Value& request;
    f32 factor;
    i32& target;
    const char* line;
  };
  for (const IntField& f : {IntField{r.contrast, 50, s.contrast, kContrastLine},
                            IntField{r.exposure, 50, s.exposure, kExposureLine},
                            IntField{r.brightness, 50, s.brightness, kBrightnessLine},
                            IntField{r.saturation, 100, s.saturation, kSaturationLine}}) {
    if (!f.request.given) continue;
    f.target = Scaled(f.request.value, f.factor);
    std::printf(f.line, f.target);
  }
  struct RecoveryField {
    const RequestAdjustments::Value& request;
    f32& target;
    const char* line;
  };
  for (const RecoveryField& f : {RecoveryField{r.shadowRecovery, s.shadowRecovery, kShadowRecoveryLine},
                                 RecoveryField{r.highlightRecovery, s.highlightRecovery, kHighlightRecoveryLine}}) {
    if (!f.request.given) continue;
    // Rounded to a whole number but stored as a float: 0.125 gives 12.5 and is kept as 13.0.
    f.target = RoundedScaled(f.request.value, 100.0f);
    std::printf(f.line, static_cast<double>(f.target));
  }
  // Without a given amount this writes 0 over the default, whereas the noise reduction radius
  // below keeps its default.
  s.sharpening = r.sharpening.given ? r.sharpening.value : 0.0f;
  std::printf(kSharpeningEnabledLine, static_cast<int>(r.sharpening.given));
  if (r.sharpening.given) std::printf(kSharpeningLine, static_cast<double>(r.sharpening.value));
  if (r.noiseReductionGiven) {
    s.noiseReductionRadius = r.noiseReductionRadius;
    std::printf(kNoiseReductionLine, r.noiseReductionRadius);
  }
  if (r.clarityGiven) {
    s.clarityMethod = r.clarityMethod;
    s.clarity = r.clarity;
    std::printf(kClarityLine, r.clarityMethod, static_cast<double>(r.clarity));
  }
  s.histogramTap = static_cast<i32>(r.histogramTap);

  AppendCurve(r.redCurve, s.redCurve, s.redLut);
  AppendCurve(r.greenCurve, s.greenCurve, s.greenLut);
  AppendCurve(r.blueCurve, s.blueCurve, s.blueLut);
  AppendCurve(r.lumaCurve, s.lumaCurve, s.lumaLut);
  AppendCurve(r.rgbCurve, s.rgbCurve, s.rgbLut);
}

}  // namespace Vm::IC

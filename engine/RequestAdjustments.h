#pragma once
// The adjustments a conversion request asks for, as the engine takes them
// into the settings: each with whether it is given, in the request's own
// units, and the five tone curves as their points. The interface fills the
// record from its request; the engine scales, copies and prints.
#include "engine/ProcessingSettings.h"
#include "foundation/Types.h"

namespace Vm::IC {

struct RequestAdjustments {
  struct Value {
    u8 given = 0;  // non-zero: use value
    f32 value = 0;
  };
  struct Color {
    u8 given = 0;
    f32 value[3] = {};  // red, green, blue
  };
  struct Curve {
    i32 count = 0;  // doubles in values: consecutive (x, y) pairs
    const f64* values = nullptr;
  };

  u8 noiseModelGiven = 0;
  f32 noiseModelA = 0, noiseModelB = 0;
  Value contrast, brightness, saturation;  // contrast and brightness x 50, saturation x 100
  Value exposure;                          // EV, x 50
  Value gain;
  Color shadowColor, midtoneColor, highlightColor;  // levels: input black, gamma, input white
  Color targetShadowColor, targetHighlightColor;    // levels: output black, output white
  Color cbShadow, cbMidtone, cbHighlight;           // colour balance
  Value sharpening;                                 // given: sharpening enabled
  u8 noiseReductionGiven = 0;
  i32 noiseReductionRadius = 0;
  u8 clarityGiven = 0;
  i32 clarityMethod = 0;
  f32 clarity = 0;
  Value shadowRecovery, highlightRecovery;  // x 100
  u32 histogramTap = 0;
  Curve redCurve, greenCurve, blueCurve, lumaCurve, rgbCurve;
};

// Lines printed as the adjustments are taken, in this order.
inline constexpr char kShadowColorLine[] = "Setting ShadowColor: %f %f %f\n";
inline constexpr char kMidToneColorLine[] = "Setting MidToneColor: %f %f %f\n";
inline constexpr char kHighlightColorLine[] = "Setting HighlightColor: %f %f %f\n";
inline constexpr char kTargetShadowColorLine[] = "Setting TargetShadowColor: %f %f %f\n";
inline constexpr char kTargetHighlightColorLine[] = "Setting TargetHighlightColor: %f %f %f\n";
inline constexpr char kCbShadowColorLine[] = "Setting CbShadowColor: %f %f %f\n";
inline constexpr char kCbMidToneColorLine[] = "Setting CbMidToneColor: %f %f %f\n";
inline constexpr char kCbHighlightColorLine[] = "Setting CbHighlightColor: %f %f %f\n";
inline constexpr char kGainLine[] = "gain: %f\n";
inline constexpr char kContrastLine[] = "contrast: %d\n";
inline constexpr char kExposureLine[] = "exposure: %d\n";
inline constexpr char kBrightnessLine[] = "brightness: %d\n";
inline constexpr char kSaturationLine[] = "saturation: %d\n";
inline constexpr char kShadowRecoveryLine[] = "shadow rec: %f\n";
inline constexpr char kHighlightRecoveryLine[] = "highlight rec: %f\n";
inline constexpr char kSharpeningEnabledLine[] = "Sharpening enabled: %d\n";
inline constexpr char kSharpeningLine[] = "Sharpening: %f\n";
inline constexpr char kNoiseReductionLine[] = "noise redux rad: %d\n";
inline constexpr char kClarityLine[] = "Clarity: %d %f\n";
inline constexpr char kCurveIgnoredLine[] = "Curve ignored: its points are not usable\n";

// Takes the given adjustments into settings that hold the sensor defaults
// (their user curves empty): values are scaled and rounded as the settings
// hold them, each printed as it is taken; the sharpening amount and the
// histogram tap are always written. Every curve with points gets its table.
// The values are finite numbers: the interface checks them.
void ApplyRequestAdjustments(const RequestAdjustments& request, CProcessingSettings& settings);

}  // namespace Vm::IC

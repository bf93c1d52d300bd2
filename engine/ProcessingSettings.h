#pragma once
// The settings record of one conversion: scale and rectangles, the sensor's
// colour data, every adjustment, the tone-curve tables and the references to
// the colour-transform table and the image pyramid. Operations only read it.
#include <utility>
#include <vector>

#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

// A 3-D colour table of u16 R, G, B triplets with its byte size and the
// highest node index of each axis.
struct LutDescriptor {
  u16* table = nullptr;
  u32 byteSize = 0;
  u32 maxR = 0;
  u32 maxG = 0;
  u32 maxB = 0;
};

using CurvePoint = std::pair<f64, f64>;  // (x, y)
using CurvePoints = std::vector<CurvePoint>;

// A float lookup of a tone curve, 2^bits entries over [0, 1].
struct CurveLut {
  std::vector<f32> table;
  bool active = false;
  f32 lastIndex = 0;

  // Fills 2^bits entries from the spline through points, entry i taken at
  // (i x 2^(16 - bits)) / 65535 and clamped to [0, 1]. No points leave the
  // table inactive; so do points the spline refuses (repeated or non-finite
  // positions) and bits outside 1..16, which return false.
  bool Build(const CurvePoints& points, u32 bits);

  // The nearest lower entry for x clamped to [0, 1] (NaN counts as 0); no
  // interpolation. A table never built passes x through.
  f32 Lookup(f32 x) const {
    const f32 c = !(x > 0.0f) ? 0.0f : (x > 1.0f ? 1.0f : x);
    if (table.empty()) return c;
    return table[static_cast<u32>(c * lastIndex)];
  }
};

enum OutputOperation : i32 {
  kOutputArgb8 = 0,  // any value other than the three below
  kOutputBgr8 = 1,
  kOutputRgb8 = 2,
  kOutputRgb16 = 3,
};

// Default base tone curve.
inline const CurvePoints& DefaultBaseCurve() {
  static const CurvePoints points = {
      {0, 0},
      {0.02850877121090889, 0.037590816617012024},
      {0.0767543837428093, 0.1416187584400177},
      {0.12280701845884323, 0.2560279071331024},
      {0.22587719559669495, 0.4813966453075409},
      {0.4780701696872711, 0.7993677258491516},
      {0.609649121761322, 0.8849942088127136},
      {0.7412280440330505, 0.9399111270904541},
      {0.8486841917037964, 0.9700526595115662},
      {1, 1},
  };
  return points;
}

struct CProcessingSettings {
  f32 scale = 1.0f;
  f32 activeWidth = 11608;
  f32 activeHeight = 8708;
  f32 rotation = 0;
  ImageRect outputRect{0, 0, 11608, 8708};
  u8 linear = 0;
  u32 outputColorSpace = 0;
  i32 thresholdHigh = -1;
  i32 thresholdLow = -1;
  i32 clipWarningLimit = -1;
  i32 focusMaskThreshold = 0;
  f32 whiteBalance[3] = {1.0f, 1.0f, 1.0f};
  i32 blackLevel = 0;
  u8 monochrome = 0;
  f32 noiseModelA = 5.0f;
  f32 noiseModelB = 1.0f;
  f32 gain = 1.0f;
  std::vector<f32> colorMatrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  CurvePoints baseCurve = DefaultBaseCurve();
  // Levels, each {global, red, green, blue}.
  f32 gamma[4] = {0, 0, 0, 0};
  f32 inputBlack[4] = {0, 0, 0, 0};
  f32 inputWhite[4] = {1, 1, 1, 1};
  f32 outputBlack[4] = {0, 0, 0, 0};
  f32 outputWhite[4] = {1, 1, 1, 1};
  CurvePoints redCurve, greenCurve, blueCurve, lumaCurve, rgbCurve;
  u32 styleTableKey = 0;
  i32 exposure = 0;  // EV x 50
  i32 contrast = 0;
  i32 brightness = 0;
  i32 saturation = 0;
  // Shadows R, G, B, midtones R, G, B, highlights R, G, B.
  f32 colorBalance[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  f32 sharpening = 0;
  i32 noiseReductionRadius = 0;
  i32 clarityMethod = 0;
  f32 clarity = 0;
  f32 shadowRecovery = 0;
  f32 highlightRecovery = 0;
  f32 noiseReductionTuning[5] = {0, 0, 0, 0, 0};
  i32 histogramTap = 7;
  i32 outputOperation = 0;
  LutDescriptor colorTable;
  u8 colorBalanceOn = 0;
  CurveLut baseLut, redLut, greenLut, blueLut, lumaLut, rgbLut;
  u8 buildPyramidAfterProxy = 0;
  u8 proxyOnly = 0;
  // Top image (read by clarity) and three grey levels (read by local tone
  // mapping) of the image pyramid; owned by the pyramid cache.
  CImageBuffer* pyramid[4] = {nullptr, nullptr, nullptr, nullptr};
  ImageRect processingRect{0, 0, 11608, 8708};
};

}  // namespace Vm::IC

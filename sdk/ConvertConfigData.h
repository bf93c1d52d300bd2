#pragma once
// The settings block a ConvertConfig owns.
#include <cstdint>
#include <vector>

#include "lumetra/LumetraC.h"

namespace Vm::Lumetra {

struct ConvertConfigData {
  ConvertConfigData() {
    adjustments.noiseModelA = 5.0f;
    adjustments.noiseModelB = 1.0f;
    adjustments.gain = 1.0f;
    for (int i = 0; i < 3; ++i) {
      adjustments.highlightColor[i] = 1.0f;
      adjustments.targetHighlightColor[i] = 1.0f;
      adjustments.cbShadow[i] = 1.0f;
      adjustments.cbMidtone[i] = 1.0f;
      adjustments.cbHighlight[i] = 1.0f;
    }
  }

  uint8_t scaleMode = 0;  // 1: the output size follows the scale or the targets
  double scale = 0;
  uint32_t outputFormat = 1;
  uint8_t useCrop = 0;
  uint32_t cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
  int32_t targetWidth = 0, targetHeight = 0;
  // The request's fields from the noise-model flag to the highlight recovery;
  // its crop, wish, format, tap and curves are not used from here.
  LumetraC_ConvertRequest adjustments{};
  // Red, green, blue, luma and RGB curves: consecutive (x, y) doubles.
  std::vector<double> curves[5];
  uint32_t histogramTap = 7;
};

}  // namespace Vm::Lumetra

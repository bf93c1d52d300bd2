// Dust-spot healing (AdaptiveSpotFix): removes the shadows of the dust
// particles the calibration data records.
//
// This build does not heal dust spots yet: the step only tells whether there
// were spots to heal, so that the pass reports them as left alone rather
// than healed.
#include "capture/StaticCalibration.h"

namespace Vm::IC {

StepOutcome AdaptiveSpotFix(CStaticCalibration& calibration, POBitmapImageRep*) {
  const CCalibrationData* data = calibration.Calibration();
  if (!data || data->dustSpots.empty()) return StepOutcome::kSkipped;
  return StepOutcome::kUnavailable;
}

}  // namespace Vm::IC

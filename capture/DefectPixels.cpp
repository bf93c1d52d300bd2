// Defect-pixel repair (FixSpots): replaces the calibration data's point
// defects with values estimated from their neighbours.
//
// This build does not repair defects yet: the step only tells whether there
// was anything to repair, so that the pass reports the defects as left alone
// rather than repaired.
#include "capture/StaticCalibration.h"

namespace Vm::IC {

StepOutcome FixSpots(CStaticCalibration& calibration, POBitmapImageRep*) {
  const CCalibrationData* data = calibration.Calibration();
  if (!data || data->pointDefects.empty()) return StepOutcome::kSkipped;
  return StepOutcome::kUnavailable;
}

}  // namespace Vm::IC

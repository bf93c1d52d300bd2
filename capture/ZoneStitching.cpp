// Zone stitching (ZoneAdjustment): evens out the gain steps between the
// sensor's readout zones.
//
// The step runs only for a representation that reports readout zones; none
// of the kit's sensors does, so its gate stays closed. This build has no
// measurement or correction behind the gate yet: a representation that
// reported zones would get kUnavailable and an unchanged frame.
#include "capture/StaticCalibration.h"

namespace Vm::IC {

StepOutcome ZoneAdjustment(CStaticCalibration&, CRawImageRep* rep, POBitmapImageRep*) {
  if (!rep || rep->GetZoneCount() < 1) return StepOutcome::kSkipped;
  return StepOutcome::kUnavailable;
}

}  // namespace Vm::IC

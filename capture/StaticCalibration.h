#pragma once
// The static calibration pass over a freshly decoded 16-bit Bayer frame, in
// place: black clamp, gain maps, defect pixels, zone stitching, dust spots
// and line gain, always in this order, each behind its own gate. One object
// per conversion, built on the converting thread with the pool and the
// sensor representation, run once.
#include <mutex>
#include <string>
#include <vector>

#include "capture/CalibrationData.h"
#include "capture/CalibrationSources.h"
#include "capture/POBitmapImageRep.h"
#include "capture/RawImageRep.h"
#include "foundation/ThreadPool.h"
#include "foundation/Types.h"

namespace Vm::IC {

// Step labels.
inline constexpr char kStepBlackClamp[] = "BlackClamp";
inline constexpr char kStepGainMaps[] = "Chroma/Luma Calibration";
inline constexpr char kStepFixSpots[] = "FixSpots";
inline constexpr char kStepZoneAdjustment[] = "ZoneAdjustment";
inline constexpr char kStepAdaptiveSpotFix[] = "AdaptiveSpotFix";
inline constexpr char kStepLineGainTable[] = "LineGainTable";

// Printed (without a line end) when a step finds no pixel data.
inline constexpr char kNoPixelsAtBlackClampText[] =
    "Raw image array is not present when arriving at Black Clamp. A serious error.";
inline constexpr char kNoPixelsAtLineGainText[] =
    "Raw image array is not present when arriving at Line Gain. A serious error.";

enum class StepOutcome : u8 {
  kApplied,      // the step ran over the frame
  kSkipped,      // its gate was closed: nothing to do, or the caller skipped it
  kUnavailable,  // it had work to do but this build cannot do it; the frame is unchanged by it
};

struct CalibrationStepResult {
  const char* label;
  StepOutcome outcome;
};

class CStaticCalibration {
 public:
  // Parses the representation's calibration blob. Without a blob the pass
  // has nothing to work with and the black tables stay unread.
  CStaticCalibration(ThreadPool* pool, CRawImageRep* rep);
  ~CStaticCalibration();
  CStaticCalibration(const CStaticCalibration&) = delete;
  CStaticCalibration& operator=(const CStaticCalibration&) = delete;

  // Hands the correction block to the representation and runs every step in
  // order; skipBlackClamp and skipGainMaps leave out the steps that the
  // correction during decoding already made. Returns what each step did, in
  // order, or nothing when there is no calibration data ("Calibration Data
  // error\n" on standard output) or no frame.
  std::vector<CalibrationStepResult> RunCalibrationSteps(POBitmapImageRep* frame, bool skipBlackClamp,
                                                         bool skipGainMaps);
  // Called after every step that ran; keeps nothing.
  void StepDone(const std::string& label, i64 elapsedMs) const;

  ThreadPool* Pool() const { return pool_; }
  // Guards the shared sums of the zone-stitching tasks; nothing else locks it.
  std::mutex& Mutex() { return mutex_; }
  CRawImageRep* Rep() const { return rep_; }
  // The parsed blob, or null when the raw file has none.
  const CCalibrationData* Calibration() const { return calibration_; }
  const BlackTable& RowTable() const { return rowTable_; }
  const BlackTable& ColumnTable() const { return columnTable_; }
  const BlackTable& LineGain() const { return lineGainTable_; }

 private:
  ThreadPool* pool_;
  std::mutex mutex_;
  CCalibrationData record_;
  CRawImageRep* rep_;
  const CCalibrationData* calibration_ = nullptr;
  BlackTable rowTable_;
  BlackTable columnTable_;
  BlackTable lineGainTable_;
};

// The steps, in the order the pass runs them. Each works on the frame's
// active area in place and keeps to the frame, whatever the tables and the
// calibration data say.
StepOutcome BlackClamp(CStaticCalibration& calibration, POBitmapImageRep* frame);
StepOutcome ApplyGainMaps(CStaticCalibration& calibration, POBitmapImageRep* frame);
StepOutcome FixSpots(CStaticCalibration& calibration, POBitmapImageRep* frame);
StepOutcome ZoneAdjustment(CStaticCalibration& calibration, CRawImageRep* rep, POBitmapImageRep* frame);
StepOutcome AdaptiveSpotFix(CStaticCalibration& calibration, POBitmapImageRep* frame);
StepOutcome LineGainTable(CStaticCalibration& calibration, POBitmapImageRep* frame);

}  // namespace Vm::IC

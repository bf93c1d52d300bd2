#pragma once
// Black offsets and gain maps applied to each row pair right after it is
// decoded, while the rows are still in cache, for captures whose black
// tables have the offset form (row table from capture tag 602, column table
// from 618 or none). The calibration pass then leaves those two steps out.
// Built once per attached sensor; Apply runs concurrently for different
// row pairs and writes only the pair it is given.
#include <vector>

#include "capture/CalibrationData.h"
#include "capture/CalibrationSources.h"
#include "capture/GainMapCorrection.h"
#include "capture/POBitmapImageRep.h"
#include "capture/RawImageRep.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CFastStaticCalibration {
 public:
  // Parses the calibration blob into a temporary record, hands its
  // correction block to rep and keeps copies of its gain maps; takes the
  // black tables and the black level. Without a blob only the black offsets
  // apply.
  explicit CFastStaticCalibration(CRawImageRep& rep);
  CFastStaticCalibration(const CFastStaticCalibration&) = delete;
  CFastStaticCalibration& operator=(const CFastStaticCalibration&) = delete;

  // Takes the active area and the pitch of the frame the decoder fills.
  // Called on the converting thread before any Apply.
  void SetGeometry(const POBitmapImageRep& frame);
  void GetGeometry(u32& left, u32& top, u32& activeWidth, u32& activeHeight) const;
  // pair points at the first active sample of frame row top + L (L even,
  // counted from the active top); the second row lies one pitch further.
  // Corrects the pair's active samples; does nothing when not enabled.
  void Apply(u16* pair, u32 L) const;

  bool IsEnabled() const { return enabled_; }
  u32 GetBlackLevel() const { return blackLevel_; }

 private:
  void BlackOffsets(u16* row, u64 sensorRow) const;

  u32 left_ = 0;
  u32 top_ = 0;
  u32 activeWidth_ = 0;
  u32 activeHeight_ = 0;
  u32 pitch_ = 0;
  u32 blackLevel_ = 0;
  BlackTable rowTable_;
  BlackTable columnTable_;  // empty when absent or all zero over its first active-width values
  std::vector<GainMap> lumaMaps_;
  std::vector<GainMap> chromaMapsA_;
  std::vector<GainMap> chromaMapsB_;
  std::vector<GainMap> divisorMaps_;
  GainMapPlan plan_;  // points into the copies above
  bool enabled_ = true;
};

}  // namespace Vm::IC

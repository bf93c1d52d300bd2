#pragma once
// What the calibration objects take from the sensor representation: the
// black tables and the line-gain table as bounded views into the tag map's
// blocks, and the calibration blob parsed with its defect lists capped by
// the frame's pixel count.
#include <cstring>

#include "capture/CalibrationData.h"
#include "capture/RawImageRep.h"
#include "foundation/Types.h"

namespace Vm::IC {

// i16 values in a tag block (little-endian, possibly unaligned), with the
// number of values the block really holds.
struct BlackTable {
  const u8* data = nullptr;
  u64 values = 0;
  u32 kind = 0;  // 0, 1 or 2: which tag the table came from
  u32 aux = 0;   // the count that goes with it (capture tags 546 and 548)

  explicit operator bool() const { return data != nullptr; }
  // The caller keeps i below values.
  i32 At(u64 i) const {
    i16 v;
    std::memcpy(&v, data + 2 * i, 2);
    return v;
  }
};

BlackTable LoadRowBlackTable(const CRawImageRep& rep);
BlackTable LoadColumnBlackTable(const CRawImageRep& rep);
BlackTable LoadLineGainTable(const CRawImageRep& rep);

// Pixels of the sensor frame the representation describes, its active area
// included.
u64 SensorPixelCount(const CRawImageRep& rep);

// SelectLensCalibrationVariant with no defect list longer than the frame
// has pixels; a longer one is refused before it is allocated, with
// kCalibrationListTooLongText on standard output. A blob whose entries read
// more than it holds is refused there too (kCalibrationDataOverreadText).
bool ParseCalibration(CRawImageRep* rep, CCalibrationData* record);

}  // namespace Vm::IC

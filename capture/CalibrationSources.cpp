/*
 * Wraps the sensor representation's tables as length-bounded views and parses its calibration blob
 * under a cap taken from the frame's pixel count. The views own nothing, so they last only as long
 * as the blocks they point into.
 */
#include "capture/CalibrationSources.h"

#include <algorithm>
#include <cstdio>

namespace Vm::IC {

BlackTable LoadRowBlackTable(const CRawImageRep& rep) {
  BlackTable t;
  u32 black = 0, bytes = 0;
  t.data = rep.GetRowBlackTable(black, t.aux, t.kind, bytes);
  // An odd last byte is dropped: 7 bytes give 3 values, so an index below values never reads half
  // a value.
  t.values = t.data ? bytes / 2 : 0;
  return t;
}

BlackTable LoadColumnBlackTable(const CRawImageRep& rep) {
  BlackTable t;
  u32 black = 0, bytes = 0;
  t.data = rep.GetColumnBlackTable(black, t.aux, t.kind, bytes);
  t.values = t.data ? bytes / 2 : 0;
  return t;
}

BlackTable LoadLineGainTable(const CRawImageRep& rep) {
  BlackTable t;
  u32 bytes = 0;
  t.data = rep.GetLineGainTable(bytes);
  t.values = t.data ? bytes / 2 : 0;
  return t;
}

u64 SensorPixelCount(const CRawImageRep& rep) {
  const u64 columns = std::max<u64>(rep.GetWidth(), u64{rep.GetActiveLeft()} + rep.GetActiveWidth());
  const u64 rows = std::max<u64>(rep.GetHeight(), u64{rep.GetActiveTop()} + rep.GetActiveHeight());
  return columns * rows;  // both below 2^33
}

bool ParseCalibration(CRawImageRep* rep, CCalibrationData* record) {
  if (!rep || !record) return false;
  // Must be set before the parse that it caps. The result is true even when errorCode holds one of
  // the codes below, so callers check errorCode too.
  record->listLimit = std::min(SensorPixelCount(*rep), CCalibrationData::kMaxListLength);
  if (!SelectLensCalibrationVariant(rep, record)) return false;
  if (record->errorCode == kCalibrationListTooLong) std::fputs(kCalibrationListTooLongText, stdout);
  if (record->errorCode == kCalibrationDataOverread) std::fputs(kCalibrationDataOverreadText, stdout);
  return true;
}

}  // namespace Vm::IC

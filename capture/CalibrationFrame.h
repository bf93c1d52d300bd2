#pragma once
// The decoded frame as the calibration steps see it: 16-bit samples in one
// channel, rows of pitch samples, the active area at (left, top). Sizes are
// clipped to what the frame description says is in memory, so a step that
// keeps to [0, width) x [0, height) of the active area, or to sensor columns
// below columns, never touches anything outside the frame.
#include <algorithm>
#include <optional>

#include "capture/POBitmapImageRep.h"
#include "foundation/Types.h"

namespace Vm::IC {

// Printed when a calibration step is handed a frame that is not 16-bit and
// single-channel.
inline constexpr char kCalibrationFrameFormatText[] =
    "Calibration: the frame is not a 16-bit single-channel frame, nothing corrected\n";

struct CalibrationFrame {
  u16* data = nullptr;  // sensor row 0, column 0
  u64 pitch = 0;        // samples per row
  u32 left = 0;
  u32 top = 0;
  u32 width = 0;    // active width, at most columns - left
  u32 height = 0;   // active height
  u32 columns = 0;  // sensor columns of every row that lie in the frame
  u32 rows = 0;     // rows of the frame

  u16* Row(u64 sensorRow) const { return data + sensorRow * pitch; }
  u16* ActiveRow(u64 y) const { return Row(top + y) + left; }

  // Empty for a frame without data or of another sample layout.
  static std::optional<CalibrationFrame> From(const POBitmapImageRep& frame) {
    if (!frame.GetData() || frame.GetBitsPerSample() != 16 || frame.GetChannels() != 1) return std::nullopt;
    CalibrationFrame f;
    f.data = reinterpret_cast<u16*>(frame.GetData());
    f.pitch = frame.GetStride() / 2;
    f.left = frame.GetLeft();
    f.top = frame.GetTop();
    // A stride given by the creator may be shorter than the padded width:
    // a sample past the pitch would belong to the next row.
    const u64 sensorColumns = std::max<u64>(frame.GetFullWidth(), u64{frame.GetLeft()} + frame.GetActiveWidth());
    f.columns = static_cast<u32>(std::min<u64>({f.pitch, sensorColumns, frame.GetPaddedWidth()}));
    f.rows = frame.GetPaddedHeight();
    f.width = f.left < f.columns ? std::min<u32>(frame.GetActiveWidth(), f.columns - f.left) : 0;
    f.height = f.top < f.rows ? std::min<u32>(frame.GetActiveHeight(), f.rows - f.top) : 0;
    return f;
  }
};

}  // namespace Vm::IC

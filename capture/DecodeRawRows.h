#pragma once
// Decodes chosen row pairs of the compressed raw frame into a 16-bit,
// one-channel frame, one job per pool worker; each decoded pair goes through
// the row calibration while it is still in cache.
#include <concepts>
#include <span>
#include <type_traits>
#include <vector>

#include "capture/POBitmapImageRep.h"
#include "foundation/ThreadPool.h"
#include "foundation/Types.h"

namespace Vm::IC {

// A non-owning handle on the calibration applied during decoding: any object
// with SetGeometry(const POBitmapImageRep&) and Apply(u16* pair, u32 L). An
// empty handle applies nothing. Apply gets the first active sample of frame
// row activeTop + L; the pair's second row lies one stride further. It runs
// concurrently for different pairs.
class RowCalibration {
 public:
  RowCalibration() = default;

  template <class T>
    requires(!std::same_as<std::remove_cv_t<T>, RowCalibration>) &&
            requires(T& t, const POBitmapImageRep& frame, u16* pair, u32 row) {
              t.SetGeometry(frame);
              t.Apply(pair, row);
            }
  RowCalibration(T& target)  // implicit: callers pass the calibration object itself
      : target_(&target),
        setGeometry_([](void* t, const POBitmapImageRep& frame) { static_cast<T*>(t)->SetGeometry(frame); }),
        apply_([](void* t, u16* pair, u32 row) { static_cast<T*>(t)->Apply(pair, row); }) {}

  explicit operator bool() const { return target_ != nullptr; }
  void SetGeometry(const POBitmapImageRep& frame) const {
    if (target_) setGeometry_(target_, frame);
  }
  void Apply(u16* pair, u32 row) const {
    if (target_) apply_(target_, pair, row);
  }

 private:
  void* target_ = nullptr;
  void (*setGeometry_)(void*, const POBitmapImageRep&) = nullptr;
  void (*apply_)(void*, u16*, u32) = nullptr;
};

// Entries [begin, end) of the row list that one job decodes.
struct RowJob {
  u64 begin = 0;
  u64 end = 0;
};

// Splits rowCount entries over jobCount jobs (at least one): ceil(rowCount /
// jobCount) entries each in order, so the last jobs may be short or empty.
std::vector<RowJob> SplitRowJobs(u64 rowCount, u32 jobCount);

// What DecodeRawRows did with the listed row pairs.
struct RawRowsStatus {
  // The frame description could be built and fits frameMemory.
  bool geometryValid = false;
  u64 requestedPairs = 0;
  u64 decodedPairs = 0;
  // Pairs that lie outside the frame, whose row offsets or row data fall
  // outside the compressed data, or whose lines ran past its end. Those
  // inside the frame are zero-filled and not calibrated.
  u64 rejectedPairs = 0;

  bool Ok() const { return geometryValid && rejectedPairs == 0; }
};

// Printed on standard output when the input is malformed.
inline constexpr const char kInvalidFrameGeometryText[] =
    "DecodeRawRows: invalid frame geometry %u x %u, active %u x %u at (%u, %u), or frame memory too small\n";
inline constexpr const char kRejectedRowPairsText[] =
    "DecodeRawRows: %llu of %llu row pairs rejected (rows outside the frame or line data outside the compressed "
    "frame)\n";

// Builds the frame description over frameMemory (16 bits, one channel, the
// full frame with the given active area, rows padded to 32 bytes), sets the
// calibration's geometry, and decodes every listed row pair: rows holds even
// row numbers L counted from the active top, each standing for the sensor
// rows activeTop + L and activeTop + L + 1. rowOffsets holds one byte offset
// into compressed per sensor row; compressedSize is the compressed frame's
// byte size. mode 0 copies uncompressed rows; the other modes go through
// cSimpleCompress. Only the listed rows are written. Everything taken from
// the file (sizes, offsets, line data) is checked before use. frameMemory
// holds frameMemorySize bytes and is aligned for u16.
RawRowsStatus DecodeRawRows(POBitmapImageRep& frame, ThreadPool& pool, RowCalibration calibration, u8* frameMemory,
                            u64 frameMemorySize, std::span<const u32> rowOffsets, const u8* compressed,
                            u64 compressedSize, u32 fullWidth, u32 fullHeight, u32 activeWidth, u32 activeHeight,
                            u32 activeTop, u32 activeLeft, u32 mode, std::span<const u32> rows);

}  // namespace Vm::IC

/*
 * Turns selected pairs of sensor rows into 16-bit samples written straight into the caller's frame
 * memory. The calling thread first validates the frame geometry, hands it to the calibration, and
 * classifies each requested pair into a table the workers later only read. The workers then take
 * disjoint ranges of the request list, copy or decompress both rows of a pair, and calibrate it or
 * zero it. Failures that show up only during decompression are counted per job and merged with the
 * earlier rejections once the pool has run.
 */
#include "capture/DecodeRawRows.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "capture/SimpleCompress.h"

namespace Vm::IC {
namespace {

enum class PairCheck : u8 {
  kGood,
  kOutsideFrame,  // a row at or past the full height: nothing is written
  kBadData,       // inside the frame, but its data lie outside the compressed frame
};

struct FrameInput {
  std::span<const u32> rowOffsets;
  const u8* compressed;
  u64 compressedSize;
  u32 fullWidth;
  u32 fullHeight;
  u32 activeTop;
  u32 mode;
};

// Both rows below the full height, both offsets in the table, and each row's
// data starting inside the compressed frame (a mode-0 row: all of its
// 2 x full width bytes inside it).
PairCheck CheckPair(const FrameInput& in, u32 L) {
  // The sum is widened to 64 bits so that a huge L cannot wrap back into the frame. With activeTop
  // 4 and fullHeight 100, L = 94 gives rows 98 and 99 and passes, while L = 95 would need row 100
  // and is refused.
  const u64 r = u64{in.activeTop} + L;
  if (r + 1 >= in.fullHeight) return PairCheck::kOutsideFrame;
  if (r + 1 >= in.rowOffsets.size()) return PairCheck::kBadData;
  const u64 needed = in.mode == 0 ? 2 * u64{in.fullWidth} : 1;
  for (u64 row = r; row <= r + 1; ++row) {
    const u64 offset = in.rowOffsets[row];
    // The offset is compared first because the unsigned subtraction would wrap for an offset past
    // the end. With 1000 bytes and 200 needed, offset 800 passes and 801 fails.
    if (offset > in.compressedSize || in.compressedSize - offset < needed) return PairCheck::kBadData;
  }
  return PairCheck::kGood;
}

}  // namespace

std::vector<RowJob> SplitRowJobs(u64 rowCount, u32 jobCount) {
  const u64 jobs = std::max<u32>(jobCount, 1);
  const u64 per = (rowCount + jobs - 1) / jobs;
  std::vector<RowJob> out(jobs);
  // Both bounds are clamped to rowCount: 5 entries over 4 jobs give per = 2 and the ranges [0,2),
  // [2,4), [4,5), [5,5).
  for (u64 j = 0; j < jobs; ++j) out[j] = {std::min(j * per, rowCount), std::min((j + 1) * per, rowCount)};
  return out;
}

RawRowsStatus DecodeRawRows(POBitmapImageRep& frame, ThreadPool& pool, RowCalibration calibration, u8* frameMemory,
                            u64 frameMemorySize, std::span<const u32> rowOffsets, const u8* compressed,
                            u64 compressedSize, u32 fullWidth, u32 fullHeight, u32 activeWidth, u32 activeHeight,
                            u32 activeTop, u32 activeLeft, u32 mode, std::span<const u32> rows) {
  RawRowsStatus status;
  status.requestedPairs = rows.size();

  frame = POBitmapImageRep(frameMemory, fullWidth, fullHeight, activeTop, activeLeft, activeWidth, activeHeight, 16,
                           1, false, 0, 0);
  const bool aligned = reinterpret_cast<std::uintptr_t>(frameMemory) % alignof(u16) == 0;
  if (frameMemory == nullptr || !aligned || frame.IsEmpty() || frame.GetByteSize() > frameMemorySize) {
    std::printf(kInvalidFrameGeometryText, fullWidth, fullHeight, activeWidth, activeHeight, activeLeft, activeTop);
    frame = POBitmapImageRep();
    status.rejectedPairs = rows.size();
    return status;
  }
  status.geometryValid = true;
  calibration.SetGeometry(frame);
  if (rows.empty()) return status;

  // A null pointer counts as zero bytes of data, so the pair check turns away any row that needs
  // at least one byte.
  const FrameInput in{rowOffsets, compressed, compressed ? compressedSize : 0, fullWidth, fullHeight, activeTop, mode};
  std::vector<PairCheck> checks(rows.size());
  u64 rejected = 0;
  for (u64 i = 0; i < rows.size(); ++i) {
    checks[i] = CheckPair(in, rows[i]);
    if (checks[i] != PairCheck::kGood) ++rejected;
  }

  const std::vector<RowJob> jobs = SplitRowJobs(rows.size(), pool.GetThreadCount());
  // Pairs whose lines ran past the end of the data, counted per job.
  std::vector<u64> overruns(jobs.size(), 0);
  u8* const data = frame.GetData();
  const u64 stride = frame.GetStride();
  const u64 rowBytes = 2 * u64{fullWidth};
  for (u64 j = 0; j < jobs.size(); ++j) {
    // The job index is copied so each task keeps its own; everything else is captured by reference
    // and must outlive the tasks.
    pool.AddTask([&, j] {
      cSimpleCompress decoder;
      decoder.SetDimensions(0, fullWidth, fullHeight);
      u64 overran = 0;
      for (u64 i = jobs[j].begin; i < jobs[j].end; ++i) {
        if (checks[i] == PairCheck::kOutsideFrame) continue;
        const u32 L = rows[i];
        const u64 r = u64{activeTop} + L;
        u16* const first = reinterpret_cast<u16*>(data + r * stride);
        u16* const second = reinterpret_cast<u16*>(data + (r + 1) * stride);
        bool good = checks[i] == PairCheck::kGood;
        if (good) {
          const u64 off0 = rowOffsets[r];
          const u64 off1 = rowOffsets[r + 1];
          if (mode == 0) {
            if (rowBytes == 0) continue;  // nothing to copy, nothing to calibrate
            std::memcpy(first, compressed + off0, rowBytes);
            std::memcpy(second, compressed + off1, rowBytes);
          } else {
            // The offset table gives only row starts, so each line gets all bytes up to the end of
            // the data.
            const bool ok0 = decoder.DecodeLine({compressed + off0, in.compressedSize - off0}, first, mode);
            const bool ok1 = decoder.DecodeLine({compressed + off1, in.compressedSize - off1}, second, mode);
            if (!(ok0 && ok1)) {
              good = false;
              ++overran;
            }
          }
        }
        if (!good) {
          // No stale or half-decoded samples stay behind in a rejected pair.
          std::memset(first, 0, rowBytes);
          std::memset(second, 0, rowBytes);
          continue;
        }
        calibration.Apply(first + activeLeft, L);
      }
      overruns[j] = overran;
    });
  }
  pool.Run();

  // Only pairs that passed the first check can overrun, so none is counted twice: 2 refused plus 1
  // overrun out of 10 leaves 7 decoded.
  for (u64 n : overruns) rejected += n;
  status.rejectedPairs = rejected;
  status.decodedPairs = rows.size() - rejected;
  if (rejected != 0) {
    std::printf(kRejectedRowPairsText, static_cast<unsigned long long>(rejected),
                static_cast<unsigned long long>(rows.size()));
  }
  return status;
}

}  // namespace Vm::IC

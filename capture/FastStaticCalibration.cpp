/*
 * Corrects decoded sensor rows two at a time, first adding black offsets and then applying gain
 * maps. The constructor gathers the tables and maps and settles whether the correction is enabled,
 * SetGeometry supplies the active area and pitch, and Apply combines both on the row pair it is
 * given. Until SetGeometry succeeds the active height is zero, so Apply returns without touching a
 * sample.
 */
#include "capture/FastStaticCalibration.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "capture/CalibrationFrame.h"

namespace Vm::IC {
namespace {

u16 ClampSample(i32 v) { return static_cast<u16>(v <= 0 ? 0 : v >= 65535 ? 65535 : v); }

// A map without cells still keeps its slot, because PlanGainMaps pairs the families by index.
std::vector<GainMap> CopyMaps(const GainMapFamily& family) {
  const size_t n = static_cast<size_t>(std::clamp<i32>(family.count, 0, static_cast<i32>(family.slots.size())));
  std::vector<GainMap> copies(n);
  for (size_t k = 0; k < n; ++k) {
    const GainMap& from = family.slots[k];
    GainMap& to = copies[k];
    to.x0 = from.x0;
    to.y0 = from.y0;
    to.width = from.width;
    to.height = from.height;
    to.stepX = from.stepX;
    to.stepY = from.stepY;
    const u64 cells = std::min<u64>(from.CellCount(), from.cells ? from.capacity : 0);
    if (cells == 0) continue;
    to.cells.reset(new u16[cells]);
    std::memcpy(to.cells.get(), from.cells.get(), cells * sizeof(u16));
    to.capacity = static_cast<u32>(cells);
  }
  return copies;
}

// Per-pixel maps (step 1 in both directions, at least 3 x 3 pixels) are not
// applied during decoding.
bool IsPerPixelMap(const GainMap& m) { return m.stepX == 1 && m.stepY == 1 && m.width >= 3 && m.height > 2; }

}  // namespace

CFastStaticCalibration::CFastStaticCalibration(CRawImageRep& rep) {
  {
    CCalibrationData record;
    if (ParseCalibration(&rep, &record)) {
      if (record.correctionPresent) {
        const std::array<u32, kCorrectionFloats + 1> words = record.CorrectionWords();
        rep.SetCorrection(1, words.data());
      } else {
        rep.SetCorrection(0, nullptr);
      }
      lumaMaps_ = CopyMaps(record.LumaMaps);
      chromaMapsA_ = CopyMaps(record.ChromaMapsA);
      chromaMapsB_ = CopyMaps(record.ChromaMapsB);
      divisorMaps_ = CopyMaps(record.DivisorMaps);
    }
  }
  plan_ = PlanGainMaps(chromaMapsA_, chromaMapsB_, lumaMaps_, divisorMaps_);
  // Filtering waits until the plan exists, so it cannot shift that pairing; a per-pixel map that
  // belongs to a set stays.
  std::erase_if(plan_.lone, [](const LoneGainMap& m) { return IsPerPixelMap(*m.map); });

  rowTable_ = LoadRowBlackTable(rep);
  // Without a usable row table the gain maps are skipped too, since Apply tests this flag first.
  if (!rowTable_ || rowTable_.kind != 2) enabled_ = false;

  columnTable_ = LoadColumnBlackTable(rep);
  if (columnTable_) {
    const u64 n = std::min<u64>(rep.GetActiveWidth(), columnTable_.values);
    bool allZero = true;
    for (u64 i = 0; i < n && allZero; ++i) allZero = columnTable_.At(i) == 0;
    // Dropping the table before the kind check keeps an all-zero one from disabling the
    // correction.
    if (allZero) columnTable_ = {};
  }
  if (columnTable_ && columnTable_.kind != 2) enabled_ = false;

  rep.GetBlackLevel(blackLevel_);
}

void CFastStaticCalibration::SetGeometry(const POBitmapImageRep& frame) {
  const std::optional<CalibrationFrame> view = CalibrationFrame::From(frame);
  if (!view) {
    left_ = top_ = activeWidth_ = activeHeight_ = pitch_ = 0;
    return;
  }
  left_ = view->left;
  top_ = view->top;
  activeWidth_ = view->width;
  activeHeight_ = view->height;
  // Halved from bytes to 16-bit samples, because Apply adds it to a u16 pointer.
  pitch_ = frame.GetStride() / 2;
}

void CFastStaticCalibration::GetGeometry(u32& left, u32& top, u32& activeWidth, u32& activeHeight) const {
  left = left_;
  top = top_;
  activeWidth = activeWidth_;
  activeHeight = activeHeight_;
}

void CFastStaticCalibration::BlackOffsets(u16* row, u64 r) const {
  if (!rowTable_ || 2 * r + 1 >= rowTable_.values) return;
  // Each sensor row has two entries, for even and odd columns counted from the active left; an
  // entry of 40 adds 2.
  const i32 even = rowTable_.At(2 * r) >> 4;
  const i32 odd = rowTable_.At(2 * r + 1) >> 4;
  u64 width = activeWidth_;
  // An odd active width ends on an even sample: its pair has no odd sample
  // inside the active area.
  if (!columnTable_) {
    for (u64 x = 0; x < width; x += 2) {
      row[x] = ClampSample(row[x] + even);
      if (x + 1 < width) row[x + 1] = ClampSample(row[x + 1] + odd);
    }
    return;
  }
  const u64 covered = columnTable_.values / 2;  // sensor columns with both entries
  // With 200 values and left_ 10, 100 columns are covered and width is at most 90; samples beyond
  // that get no row offset either.
  width = std::min<u64>(width, covered > left_ ? covered - left_ : 0);
  const u64 parity = r & 1;
  for (u64 x = 0; x < width; x += 2) {
    // Column entries are chosen by row parity: sensor column 12 on an odd row reads entry 25.
    const u64 c = left_ + x;
    row[x] = ClampSample(row[x] + even + (columnTable_.At(2 * c + parity) >> 4));
    if (x + 1 < width) row[x + 1] = ClampSample(row[x + 1] + odd + (columnTable_.At(2 * (c + 1) + parity) >> 4));
  }
}

void CFastStaticCalibration::Apply(u16* pair, u32 L) const {
  if (!enabled_ || !pair || L >= activeHeight_) return;
  // With an active height of 101, the pair at L = 100 has one row.
  const u64 rowsInArea = std::min<u64>(2, u64{activeHeight_} - L);
  for (u64 q = 0; q < rowsInArea; ++q) BlackOffsets(pair + q * pitch_, u64{top_} + L + q);
  if (plan_.sets.empty() && plan_.lone.empty()) return;

  GainMapTarget target;
  // Points at row rowBegin, not at active row 0.
  target.rows = pair;
  target.pitch = pitch_;
  target.rowBegin = L;
  target.rowEnd = static_cast<i64>(L + rowsInArea);
  target.width = activeWidth_;
  target.height = activeHeight_;
  target.left = left_;
  target.top = top_;
  target.black = blackLevel_;
  // The null pool keeps the work on the calling thread.
  ApplyGainMapPlan(target, plan_, nullptr);
}

}  // namespace Vm::IC

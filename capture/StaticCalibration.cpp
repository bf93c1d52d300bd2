/*
 * Corrects a 16-bit sensor frame in place with the calibration data and tables loaded when the
 * object is constructed. RunCalibrationSteps hands the correction words to the representation,
 * then calls each step in a fixed order and collects one outcome per step. The steps are free
 * functions that take their tables, pool and representation from the calibration object, and their
 * pixels through a CalibrationFrame view. Each one works on samples already changed by the steps
 * before it, so the order matters. Black clamping is split into row bands for the thread pool,
 * while line gain runs on the calling thread.
 */
#include "capture/StaticCalibration.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "capture/CalibrationFrame.h"
#include "capture/GainMapCorrection.h"
#include "foundation/Logger.h"

namespace Vm::IC {
namespace {

// Sensors whose active area is 3072 x 2048 at (22, 5) have their clamped
// columns four to the right of the active origin.
constexpr u32 kShiftedClampWidth = 3072;
constexpr u32 kShiftedClampHeight = 2048;
constexpr u32 kShiftedClampLeft = 22;
constexpr u32 kShiftedClampTop = 5;
constexpr u32 kShiftedClampColumn = 26;

// Takes a signed sum so that a negative result becomes 0 instead of wrapping to a bright sample.
u16 ClampSample(i32 v) { return static_cast<u16>(v <= 0 ? 0 : v >= 65535 ? 65535 : v); }

// One pass of the black clamp: columns start, start + step, ... below end,
// counted from sensor column origin.
struct ClampPass {
  u32 p = 0;  // which of a row's two values (with a two-value row table)
  i64 start = 0;
  i64 end = 0;
  i64 step = 1;
  u32 shift = 0;
  bool useColumns = false;
};

// Corrects rows y0 to y1 - 1 of the active area for one pass. The tables are indexed by sensor row
// and column, so top and origin are added back before each lookup. Bands share no rows, which lets
// them run in parallel without a lock.
void BlackClampRows(const CalibrationFrame& f, const BlackTable& rows, const BlackTable& columns, u64 origin,
                    const ClampPass& pass, u64 y0, u64 y1) {
  const u64 halfHeight = f.height / 2;
  for (u64 y = y0; y < y1; ++y) {
    const u64 r = u64{f.top} + y;
    // A two-value table interleaves its entries by row: sensor row 10 uses entry 20 in pass 0 and
    // entry 21 in pass 1.
    const u64 index = rows.aux != 0 ? 2 * r + pass.p : r;
    if (index >= rows.values) continue;  // a table shorter than this frame's rows
    // Row and column offsets are shifted separately before they are added, so with a shift of 4
    // two values of 8 add 0, not 1.
    const i32 o = rows.At(index) >> pass.shift;
    u16* row = f.Row(r) + origin;
    if (!pass.useColumns) {
      for (i64 x = pass.start; x < pass.end; x += pass.step) row[x] = ClampSample(row[x] + o);
      continue;
    }
    // Each column has two neighbouring entries, 60 and 61 for sensor column 30. Kind 2 chooses
    // between them by the parity of the sensor row, other kinds by the upper or lower half of the
    // active area.
    const u64 h = columns.kind == 2 ? (r & 1) : (y >= halfHeight ? 1 : 0);
    for (i64 x = pass.start; x < pass.end; x += pass.step) {
      const u64 k = 2 * (origin + static_cast<u64>(x)) + h;
      row[x] = ClampSample(row[x] + (columns.At(k) >> pass.shift) + o);
    }
  }
}

// The tasks are moved into the pool, so the vector cannot be run a second time. They may hold
// references to the caller's locals, so all of them must finish before this returns.
void RunTasks(ThreadPool* pool, std::vector<ThreadPool::Task>& tasks) {
  if (!pool) {
    for (ThreadPool::Task& t : tasks) t();
    return;
  }
  for (ThreadPool::Task& t : tasks) pool->AddTask(std::move(t));
  pool->Run();
}

// The count is limited to the slots that exist, and a negative one gives an empty span. The span
// points into the family, which must outlive it.
std::span<const GainMap> Maps(const GainMapFamily& family) {
  const size_t n = static_cast<size_t>(std::clamp<i32>(family.count, 0, static_cast<i32>(family.slots.size())));
  return {family.slots.data(), n};
}

}  // namespace

CStaticCalibration::CStaticCalibration(ThreadPool* pool, CRawImageRep* rep) : pool_(pool), rep_(rep) {
  if (!ParseCalibration(rep, &record_)) return;
  // Points into this same object and stays null when parsing fails, which is how
  // RunCalibrationSteps knows to stop.
  calibration_ = &record_;
  rowTable_ = LoadRowBlackTable(*rep);
  columnTable_ = LoadColumnBlackTable(*rep);
  lineGainTable_ = LoadLineGainTable(*rep);
}

CStaticCalibration::~CStaticCalibration() = default;

void CStaticCalibration::StepDone(const std::string&, i64) const {}

std::vector<CalibrationStepResult> CStaticCalibration::RunCalibrationSteps(POBitmapImageRep* frame, bool skipBlackClamp,
                                                                           bool skipGainMaps) {
  if (!calibration_) {
    std::fputs(kCalibrationDataErrorText, stdout);
    return {};
  }
  // Happens before the frame is checked, so the representation gets its correction even when no
  // frame is passed.
  if (record_.correctionPresent) {
    const std::array<u32, kCorrectionFloats + 1> words = record_.CorrectionWords();
    rep_->SetCorrection(1, words.data());
  } else {
    rep_->SetCorrection(0, nullptr);
  }
  if (!frame || !rep_) return {};
  // A frame without pixel data gets past this check; BlackClamp and LineGainTable test for that
  // themselves.
  if (frame->GetData() && !CalibrationFrame::From(*frame)) {
    std::fputs(kCalibrationFrameFormatText, stdout);
    return {};
  }

  std::vector<CalibrationStepResult> results;
  // A closed gate still adds a result, so the list keeps one entry per step in running order.
  // StepDone follows any step that was called, even one that returns kSkipped.
  auto run = [&](const char* label, bool gate, auto&& step) {
    if (!gate) {
      results.push_back({label, StepOutcome::kSkipped});
      return;
    }
    const i64 start = GetTickMs();
    const StepOutcome outcome = step();
    StepDone(label, GetTickMs() - start);
    results.push_back({label, outcome});
  };
  run(kStepBlackClamp, !skipBlackClamp, [&] { return BlackClamp(*this, frame); });
  run(kStepGainMaps, !skipGainMaps, [&] { return ApplyGainMaps(*this, frame); });
  run(kStepFixSpots, true, [&] { return FixSpots(*this, frame); });
  run(kStepZoneAdjustment, true, [&] { return ZoneAdjustment(*this, rep_, frame); });
  run(kStepAdaptiveSpotFix, true, [&] { return AdaptiveSpotFix(*this, frame); });
  run(kStepLineGainTable, true, [&] { return LineGainTable(*this, frame); });
  return results;
}

StepOutcome BlackClamp(CStaticCalibration& calibration, POBitmapImageRep* frame) {
  const BlackTable& rows = calibration.RowTable();
  if (!rows) return StepOutcome::kSkipped;  // a column table alone does nothing
  if (!frame || !frame->GetData()) {
    std::fputs(kNoPixelsAtBlackClampText, stdout);
    return StepOutcome::kSkipped;
  }
  const std::optional<CalibrationFrame> view = CalibrationFrame::From(*frame);
  if (!view) {
    std::fputs(kCalibrationFrameFormatText, stdout);
    return StepOutcome::kSkipped;
  }
  const CalibrationFrame& f = *view;
  const BlackTable& columns = calibration.ColumnTable();

  const bool shifted = frame->GetActiveWidth() == kShiftedClampWidth &&
                       frame->GetActiveHeight() == kShiftedClampHeight && f.left == kShiftedClampLeft &&
                       f.top == kShiftedClampTop;
  // Only the starting column moves; the width stays, so the shifted case covers sensor columns 26
  // to 3097 where the frame has them.
  const u64 origin = shifted ? kShiftedClampColumn : f.left;
  const i64 width = f.width;
  // The shifted columns may run past the frame: only columns inside it are
  // corrected, and with the column table only those it has entries for.
  const i64 frameEnd = std::max<i64>(0, i64{f.columns} - static_cast<i64>(origin));
  // Two entries per column: 200 entries cover 100 columns, which leaves 78 to the right of origin
  // 22.
  const i64 columnEnd = std::max<i64>(0, static_cast<i64>(columns.values / 2) - static_cast<i64>(origin));
  // The split column comes from the file: it is kept inside the active area.
  const i64 split = rows.aux != 0 ? std::clamp<i64>(i64{rows.aux} - f.left, 0, width) : width;

  const u32 passes = rows.aux != 0 ? 2 : 1;
  for (u32 p = 0; p < passes; ++p) {
    ClampPass pass;
    pass.p = p;
    // Kind 2 gives the passes alternate columns, other kinds the columns left and right of the
    // split. Either way the passes never overlap, so no sample is corrected twice.
    if (rows.kind == 2) {
      pass.start = p;
      pass.end = width;
      pass.step = 2;
      pass.shift = 4;
    } else {
      pass.start = p == 0 ? 0 : split;
      pass.end = p == 0 ? split : width;
      pass.shift = rows.kind == 1 ? 4 : 0;
    }
    pass.end = std::min(pass.end, frameEnd);
    if (columns && columns.aux != 0) {
      const i64 last = std::min<i64>(pass.end, static_cast<i64>(columns.values));
      for (i64 k = pass.start; k < last && !pass.useColumns; ++k)
        pass.useColumns = columns.At(static_cast<u64>(k)) != 0;
      // Columns beyond the table's entries then lose the row offset too, since the whole pass ends
      // earlier.
      if (pass.useColumns) pass.end = std::min(pass.end, columnEnd);
    }
    if (pass.start >= pass.end || f.height == 0) continue;

    const u32 threads = calibration.Pool() ? std::max<u32>(calibration.Pool()->GetThreadCount(), 1) : 1;
    // The last band takes the remainder: 10 rows on 4 threads give 2, 2, 2 and 4. With fewer rows
    // than threads the band is 0 and the last task does all the rows.
    const u64 band = f.height / threads;
    std::vector<ThreadPool::Task> tasks;
    for (u32 i = 0; i < threads; ++i) {
      const u64 y0 = i * band;
      const u64 y1 = i + 1 == threads ? f.height : y0 + band;
      if (y0 >= y1) continue;
      // pass is captured by value; the references stay valid because the tasks are run before this
      // loop iteration ends.
      tasks.push_back(
          [&f, &rows, &columns, origin, pass, y0, y1] { BlackClampRows(f, rows, columns, origin, pass, y0, y1); });
    }
    RunTasks(calibration.Pool(), tasks);
  }
  return StepOutcome::kApplied;
}

StepOutcome ApplyGainMaps(CStaticCalibration& calibration, POBitmapImageRep* frame) {
  const CCalibrationData* data = calibration.Calibration();
  if (!data || !frame) return StepOutcome::kSkipped;
  const std::optional<CalibrationFrame> view = CalibrationFrame::From(*frame);
  if (!view) return StepOutcome::kSkipped;
  const GainMapPlan plan =
      PlanGainMaps(Maps(data->ChromaMapsA), Maps(data->ChromaMapsB), Maps(data->LumaMaps), Maps(data->DivisorMaps));
  if (plan.sets.empty() && plan.lone.empty()) return StepOutcome::kSkipped;

  u32 black = 0;
  // Without a representation the black level stays 0.
  if (calibration.Rep()) calibration.Rep()->GetBlackLevel(black);
  ApplyGainMapPlan(GainMapTarget::ForFrame(*view, black), plan, calibration.Pool());
  return StepOutcome::kApplied;
}

StepOutcome LineGainTable(CStaticCalibration& calibration, POBitmapImageRep* frame) {
  const BlackTable& gains = calibration.LineGain();
  if (!gains) return StepOutcome::kSkipped;
  if (!frame || !frame->GetData()) {
    std::fputs(kNoPixelsAtLineGainText, stdout);
    return StepOutcome::kSkipped;
  }
  const std::optional<CalibrationFrame> view = CalibrationFrame::From(*frame);
  if (!view) {
    std::fputs(kCalibrationFrameFormatText, stdout);
    return StepOutcome::kSkipped;
  }
  const CalibrationFrame& f = *view;
  u32 black = 0;
  if (calibration.Rep()) calibration.Rep()->GetBlackLevel(black);
  for (u64 y = 0; y < f.height; ++y) {
    const u64 r = u64{f.top} + y;
    // Sensor rows only increase, so every later row would be past the table as well.
    if (r >= gains.values) break;
    // Q14; the product is taken as an unsigned 32-bit number.
    const u32 g = static_cast<u32>(gains.At(r));
    u16* row = f.ActiveRow(y);
    for (u64 x = 0; x < f.width; ++x) {
      const u32 v = row[x];
      // Also keeps the unsigned subtraction below from wrapping.
      if (v <= black) continue;
      // Only the part above black is scaled, and 16384 means a gain of 1. With black 1024, sample
      // 3024 and gain 24576, 2000 becomes 3000 and the result is 4024.
      const u64 out = u64{((v - black) * g) >> 14} + black;
      row[x] = static_cast<u16>(std::min<u64>(out, 65535));
    }
  }
  return StepOutcome::kApplied;
}

}  // namespace Vm::IC

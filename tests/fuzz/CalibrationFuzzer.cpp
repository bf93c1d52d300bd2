// Takes each input as a sensor's calibration blob: parses it for every lens
// of the lens table's kinds, then runs what reads a blob on a small frame,
// the correction during decoding row pair by row pair and the calibration
// pass with all its steps. Nothing may be read or written outside the blob,
// the tables and the frame, and what the parse keeps must stay within what
// the blob's bytes can hold.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/CalibrationData.h"
#include "capture/CaptureTags.h"
#include "capture/FastStaticCalibration.h"
#include "capture/StaticCalibration.h"
#include "foundation/ThreadPool.h"
#include "fuzz/FuzzInputs.h"
#include "support/BayerFrame.h"
#include "support/CalibrationInputs.h"
#include "support/TagMapBuilder.h"

namespace {

using namespace Vm::IC;
using lumetra::fuzz::kCalibrationGeometry;
using lumetra::fuzz::Require;
using lumetra::test::TagMapBuilder;

// Every counted map has all of its cells, the lists keep to the frame's
// pixel count, and the cells held take no more than the blob's bytes.
void CheckRecord(const CCalibrationData& r, u64 blobSize) {
  u64 heldBytes = 0;
  for (const GainMapFamily* f : {&r.DivisorMaps, &r.CellHeaderMaps, &r.ChromaMapsA, &r.ChromaMapsB, &r.LumaMaps,
                                 &r.LensChromaMapsA, &r.LensChromaMapsB, &r.LensLumaMaps}) {
    Require(f->count >= 0 && static_cast<size_t>(f->count) <= f->slots.size());
    for (i32 k = 0; k < f->count; ++k) {
      const GainMap& m = (*f)[k];
      Require(m.stepX != 0 && m.stepY != 0 && m.CellCount() != 0);
      if (f == &r.CellHeaderMaps) continue;
      Require(m.cells && m.capacity >= m.CellCount());
      heldBytes += 2 * m.CellCount();
    }
  }
  Require(heldBytes <= blobSize);
  Require(r.pointDefects.size() <= r.listLimit && r.lineDefects.size() <= r.listLimit &&
          r.dustSpots.size() <= r.listLimit);
}

TagMapBuilder CaptureTags(const std::vector<u8>& blob, const char* lens) {
  constexpr u32 kBlack = 64;
  const lumetra::test::CaptureGeometry& g = kCalibrationGeometry;
  TagMapBuilder tags = lumetra::test::CaptureTags(g, &kBlack);
  // Black tables of the offset form, so that the correction during decoding
  // takes part.
  tags.block(602, lumetra::test::RandomI16Block(2 * u64{g.fullHeight}, 7, -64, 64));
  tags.block(618, lumetra::test::RandomI16Block(2 * u64{g.fullWidth}, 8, -64, 64));
  tags.block(CaptureTag::CalibrationBlob, blob);
  if (*lens) tags.text(1042, lens, 40);
  return tags;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumetra::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  const std::vector<u8> blob(data, data + size);
  const lumetra::test::CaptureGeometry& g = kCalibrationGeometry;

  // The parse alone, for every kind of lens: each patches its own copy.
  for (const char* lens : lumetra::fuzz::kCalibrationLenses) {
    TagMapBuilder tags = CaptureTags(blob, lens);
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    Require(rep != nullptr);
    CCalibrationData record;
    Require(ParseCalibration(rep.get(), &record));
    CheckRecord(record, size);
  }

  // Both calibrations on a frame, with the lens the size picks.
  static ThreadPool pool("fuzz-calibration-", 2);
  TagMapBuilder tags = CaptureTags(blob, lumetra::fuzz::kCalibrationLenses[size % 4]);
  const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
  lumetra::test::BayerFrame frame(g.fullWidth, g.fullHeight, g.left, g.top, g.activeWidth, g.activeHeight);
  frame.FillRandom(static_cast<u32>(size), 0, 4095);
  {
    CFastStaticCalibration fast(*rep);
    fast.SetGeometry(frame.rep());
    for (u32 L = 0; L < g.activeHeight; L += 2) fast.Apply(frame.activeRow(L), L);
  }
  {
    CStaticCalibration calibration(&pool, rep.get());
    if (calibration.Calibration()) CheckRecord(*calibration.Calibration(), size);
    calibration.RunCalibrationSteps(&frame.rep(), false, false);
  }
  Require(frame.GuardsIntact());
  return 0;
}

// Takes each input as a sensor colour-profile file: the engine registers its
// entries, builds the colour transform of an attached sensor from them, and
// every registered table is looked up through for a few colours, the way the
// colour-table operation uses it. Every entry kept must lie inside the file
// and cover its grid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/RawImageRep.h"
#include "engine/Lut3D.h"
#include "engine/ProcessingEngine.h"
#include "engine/ProcessingSettings.h"
#include "foundation/ImageBuffer.h"
#include "fuzz/FuzzInputs.h"
#include "support/TagMapBuilder.h"

namespace {

using namespace Vm::IC;
using lumetra::fuzz::Require;

// Colours from black to white over the corners of the cube.
constexpr u32 kColours = 27;
std::vector<u16> SampleColours() {
  std::vector<u16> rgb;
  for (u16 r : {0, 32768, 65535})
    for (u16 g : {0, 12345, 65535})
      for (u16 b : {0, 54321, 65535}) rgb.insert(rgb.end(), {r, g, b});
  return rgb;
}

void LookUp(const u16* table, u64 byteSize, u32 maxR, u32 maxG, u32 maxB) {
  std::vector<u16> pixels = SampleColours();
  CImageBuffer image;
  image.SetReference(kColours, 1, Rgb16, pixels.size() * 2, reinterpret_cast<u8*>(pixels.data()), false);
  ApplyLut3D(image, image, maxR, maxG, maxB, table, byteSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumetra::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine's colour-transform range only: without style memory no
  // built-in style table is baked for every input.
  static std::unique_ptr<u8, decltype(&std::free)> block(static_cast<u8*>(std::calloc(CProcessingEngine::kStyleOffset, 1)),
                                                         &std::free);
  const std::vector<u8> file(data, data + size);
  CProcessingEngine engine(block.get(), CProcessingEngine::kStyleOffset);
  engine.RegisterColorProfiles(file.data(), file.size());

  for (const auto& [key, entry] : engine.GetSensorProfiles()) {
    Require(entry.table >= file.data() && entry.byteSize <= size &&
            static_cast<u64>(entry.table - file.data()) <= size - entry.byteSize);
    const u64 nodes = (u64{entry.maxR} + 1) * (u64{entry.maxG} + 1) * (u64{entry.maxB} + 1);
    Require(nodes * 6 <= entry.byteSize);
    // Tables may start at any byte: the engine copies them before use.
    std::vector<u16> table(entry.byteSize / 2);
    std::memcpy(table.data(), entry.table, table.size() * 2);
    LookUp(table.data(), table.size() * 2, entry.maxR, entry.maxG, entry.maxB);
  }

  // A sensor of type 25 takes the entry under its key, if the file has one.
  lumetra::test::TagMapBuilder tags;
  tags.value(259, 25).value(264, 64).value(265, 48).value(268, 64).value(269, 48);
  engine.SetAttachedSensor(CreateRawImageRep(tags.map()), 1);
  CProcessingSettings settings;
  engine.PrepareSettings(settings, 0);
  if (settings.colorTable.table) {
    const LutDescriptor& t = settings.colorTable;
    LookUp(t.table, t.byteSize, t.maxR, t.maxG, t.maxB);
  }
  return 0;
}

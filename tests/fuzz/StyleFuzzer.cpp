// Takes each input as a style text and as a text of colour corrections. The
// style library reads the style and applies it to a conversion's settings,
// whose tone-curve tables are then built; the corrections, those of the
// style's "ColorCorrections" entries and the input read as corrections
// itself, are applied to colours across the Lab range and to the nodes of a
// coarse table, as the table builder does. A text is refused or read whole;
// every corrected colour is a colour: finite, of lightness 0 to 100 and
// chroma within the colour math's limit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "engine/ColorEdits.h"
#include "engine/ProcessingEngine.h"
#include "engine/ProcessingSettings.h"
#include "engine/Styles.h"
#include "foundation/ColorSpace.h"
#include "foundation/PixelCodes.h"
#include "fuzz/FuzzInputs.h"

namespace {

using namespace Vm::IC;
using lumetra::fuzz::Require;

bool Finite(std::initializer_list<f32> values) {
  for (f32 v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

void RequireColour(const ColorTriplet& lab) {
  Require(Finite({lab[0], lab[1], lab[2]}));
  Require(lab[0] >= 0.0f && lab[0] <= 100.0f);
  Require(std::hypot(lab[1], lab[2]) <= std::sqrt(32768.0f) * 1.0001f);
}

void ApplyCorrections(const std::string& text) {
  ColorCorrectionList parsed;
  try {
    ParseColorCorrections(parsed, parsed, parsed, text);
  } catch (const ColorCorrectionParseError&) {
    Require(parsed.empty());
    return;
  }
  if (parsed.empty()) return;
  std::vector<ColorCorrection> corrections;
  for (const ColorCorrectionEntry& e : parsed) corrections.push_back(e.correction);
  ColorEditsImpl edits;
  Require(edits.SetColorCorrections(corrections) == 0);
  for (f32 L = 0; L <= 100; L += 20)
    for (f32 a = -160; a <= 160; a += 40)
      for (f32 b = -160; b <= 160; b += 40) RequireColour(edits.ApplyColorCorrectionToPoint({L, a, b}));
  // Nodes of an 8 x 8 x 8 table, through the conversions of the table builder.
  for (u32 r = 0; r < 8; ++r)
    for (u32 g = 0; g < 8; ++g)
      for (u32 b = 0; b < 8; ++b) {
        const ColorTriplet lab = edits.ApplyColorCorrectionToPoint(ProPhotoToLab({r / 7.0f, g / 7.0f, b / 7.0f}));
        RequireColour(lab);
        const ColorTriplet rgb = LabToProPhoto(lab);
        Require(Finite({rgb[0], rgb[1], rgb[2]}));
      }
}

void ApplyStyle(const std::string& text) {
  // No table memory: the style is read and applied without baking its table.
  KTStyleLibrary library(nullptr, 0);
  std::string error;
  library.AddStyle(text, &error);
  const u32 key = Fnv1a32_String(text);
  if (!library.HasStyle(key)) return;
  CProcessingSettings settings;
  LutDescriptor table;
  library.GetStyle(key).ApplyTo(settings, table);
  const CProcessingSettings& s = settings;
  Require(Finite({s.sharpening, s.clarity, s.shadowRecovery,
                  s.highlightRecovery}));
  for (const f32* field : {s.colorBalance, s.gamma, s.inputBlack, s.inputWhite, s.outputBlack, s.outputWhite})
    Require(Finite({field[0], field[1], field[2]}));
  for (const auto& [curve, lut] :
       {std::pair{&s.redCurve, &settings.redLut}, std::pair{&s.greenCurve, &settings.greenLut},
        std::pair{&s.blueCurve, &settings.blueLut}, std::pair{&s.lumaCurve, &settings.lumaLut},
        std::pair{&s.rgbCurve, &settings.rgbLut}}) {
    lut->Build(*curve, CProcessingEngine::kUserCurveBits);
    for (f32 v : lut->table) Require(v >= 0.0f && v <= 1.0f);
  }

  StyleEntries entries;
  if (KTStyle::ReadEntries(text, entries, error))
    for (const auto& [name, value] : entries)
      if (name == "ColorCorrections") ApplyCorrections(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumetra::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ApplyStyle(text);
  ApplyCorrections(text);
  return 0;
}

#pragma once
// Selective colour corrections: a text of entries, each a region of the colour
// wheel around a centre colour (a hue sector and a saturation band with soft
// edges, a "pie") or all colours, with a change of hue, saturation and
// lightness. The text is parsed into entries, the entries are prepared into
// pies, and the pies are applied to single CIE Lab colours. Arithmetic is in
// single precision, evaluated in the order written.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ColorSpace.h"
#include "foundation/Types.h"

namespace Vm::IC {

// Correction kinds as stored; the entry's token 2 names them 1, 0 and 2.
inline constexpr u32 kCorrectionBlended = 0;   // local weights are averaged, global ones summed
inline constexpr u32 kCorrectionAdditive = 2;  // weighted changes add up
inline constexpr u32 kCorrectionTargeted = 3;  // adds pulls towards the centre colour; always local

// One correction exactly as it is hashed and prepared: 68 bytes, no padding,
// every field written by the parser so that equal texts give equal bytes.
struct ColorCorrection {
  u32 local;             // 1: applies within its region; 0: to all colours at full weight
  f32 hueShift;          // degrees
  f32 saturationChange;  // percent
  f32 lightnessChange;   // tenths of the colour's chroma
  f32 centreRed;         // centre colour, coded Adobe RGB 0 to 255
  f32 centreGreen;
  f32 centreBlue;
  f32 hueRangeStart;       // degrees relative to the centre's hue
  f32 saturationRangeLow;  // percent relative to the centre's saturation
  f32 hueRangeEnd;
  f32 saturationRangeHigh;
  f32 edgeWidth;
  f32 huePull;        // percent, towards the centre hue
  f32 chromaPull;     // percent, towards the centre chroma
  f32 lightnessPull;  // percent, towards the centre lightness
  u32 kind;
  u32 invert;  // 1: the weight is replaced by 1 - weight
};
static_assert(sizeof(ColorCorrection) == 68);
static_assert(offsetof(ColorCorrection, hueRangeStart) == 28 && offsetof(ColorCorrection, saturationRangeLow) == 32 &&
              offsetof(ColorCorrection, hueRangeEnd) == 36 && offsetof(ColorCorrection, kind) == 60 &&
              offsetof(ColorCorrection, invert) == 64);

// A parsed entry: the correction, then the entry's valid flag.
struct ColorCorrectionEntry {
  ColorCorrection correction;
  u8 valid;
};
static_assert(offsetof(ColorCorrectionEntry, valid) == 68);

using ColorCorrectionList = std::vector<ColorCorrectionEntry>;

// A prepared correction. The correction's invert field is the pie's invert flag.
struct pie {
  ColorCorrection correction;  // for the targeted kind the local flag is 1
  f32 centreL;
  f32 centreC;
  f32 centreH;
  f32 hueStart;  // degrees in [0, 360); -500 and 500 for the full circle
  f32 hueEnd;
  f32 saturationLow;  // percent in [0, 100]
  f32 saturationHigh;
  f32 saturationEdgeHigh;  // widths of the soft edges above high and below low
  f32 saturationEdgeLow;
  f32 hueEdgeEnd;  // widths of the soft edges after the end and before the start
  f32 hueEdgeStart;
  u8 increasesSaturation;
  u32 kind;
};

// Raised by the parser; what() is one of the messages below.
class ColorCorrectionParseError : public std::runtime_error {
 public:
  explicit ColorCorrectionParseError(const char* message) : std::runtime_error(message) {}
};

inline constexpr const char* kWrongNumberOfTokens = "ParseColorCorrection WrongNumberOfTokens";
inline constexpr const char* kInvalidEnum = "ParseColorCorrection InvalidEnum";
inline constexpr const char* kInvalidFloat = "invalid stod argument";
inline constexpr const char* kFloatOutOfRange = "stod argument out of range";
inline constexpr const char* kInvalidInt = "invalid stoi argument";
inline constexpr const char* kIntOutOfRange = "stoi argument out of range";
inline constexpr const char* kTrailingCharacters = "Colorcorrection parsing: Alphanumerical String";
inline constexpr const char* kFloatOverflow = "ParseFloat: overflow";
inline constexpr const char* kFloatUnderflow = "ParseFloat: underflow";

// The segments between separators, the last one included even when empty. An
// empty separator gives the whole text as one segment.
std::vector<std::string> SplitString(std::string text, const std::string& separator);

// Strict token conversions: leading white space, a decimal number, then only
// blanks and tabs. A float must lie within the single-precision range ("inf"
// fails as overflow, "nan" as no number). Throw ColorCorrectionParseError.
f32 ParseFloat(std::string_view token);
int ParseInt(std::string_view token);

// Parses one entry of 14 to 18 tokens; list receives token 2 (0, 1 or 2).
// Throws ColorCorrectionParseError; out and list are written only on success.
void ParseColorCorrection(ColorCorrectionEntry& out, std::string text, u32& list);

// Parses a text of entries separated by ';' (empty segments skipped) and
// appends each entry, in text order, to b (token 2 = 0), a (1) or c (2); the
// lists may be the same one. On a failure it throws and no list is changed.
void ParseColorCorrections(ColorCorrectionList& a, ColorCorrectionList& b, ColorCorrectionList& c,
                           const std::string& text);

// The chroma that a positive saturation change S (percent) gives chroma C.
f32 ChromaBoost(f32 C, f32 S);

pie MakePie(const ColorCorrection& correction);
// Pies of the corrections that change anything, sorted stably by kind and
// local flag.
std::vector<pie> PreparePies(const std::vector<ColorCorrection>& corrections);

class ColorEditsImpl {
 public:
  // Replaces the pies; returns 0.
  int SetColorCorrections(const std::vector<ColorCorrection>& corrections);
  // The point itself until pies were set, else the corrected point.
  ColorTriplet ApplyColorCorrectionToPoint(const ColorTriplet& lab) const;
  ColorTriplet ApplyColorCorrectionToPoint_v2017(const ColorTriplet& lab) const;

  // Null until SetColorCorrections.
  const std::vector<pie>* Pies() const { return pies_ ? &*pies_ : nullptr; }

 private:
  std::optional<std::vector<pie>> pies_;
};

}  // namespace Vm::IC

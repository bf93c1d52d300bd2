/*
 * Turns style texts into settings and baked colour tables. AddStyle builds a record whose
 * ParseEntries splits the text into entries, converts the known ones into settings_ and then bakes
 * colour corrections into the table cache that all styles of the library share. ApplyTo later
 * copies those settings into a conversion's and looks the table up, parsing the kept text again
 * when the slot has gone to another key. A number out of range refuses the whole text, and
 * AddStyle then drops the record.
 */
#include "engine/Styles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/ColorSpace.h"
#include "foundation/PixelCodes.h"
#include "foundation/TextNumbers.h"

namespace Vm::IC {
namespace {

constexpr std::string_view kEndTag = "/SL";
constexpr std::string_view kVersionPrefix = "SL";
// Ends with the opening quote, so the position after a match is that of the number.
constexpr std::string_view kVersionAttribute = "Engine=\"";
constexpr u32 kStyleTableMax = kStyleTableAxis - 1;

void SkipSpace(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && IsTextSpace(s[pos])) ++pos;
}

// scanf("%f<sep>%f<sep>...") over s into up to n values: each number must be
// followed by the separator itself before the next one is read. read gets
// the count of numbers read; false when one lies beyond the float range.
bool ScanFloats(std::string_view s, char separator, f32* values, int n, int& read) {
  read = 0;
  std::size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      // A text that stops here, or goes on with another character, ends the scan without an error:
      // with ';' as separator, "0.5;2,1" gives 0.5 and 2 and read = 2.
      if (pos >= s.size() || s[pos] != separator) return true;
      ++pos;
    }
    f32 v = 0;
    const TextNumber r = ScanfNumber(s, pos, v);
    if (r == TextNumber::kOutOfRange) return false;
    if (r == TextNumber::kNoNumber) return true;
    values[i] = v;
    ++read;
  }
  return true;
}

std::string EntryError(const std::string& key, const char* what) { return "entry " + key + ": " + what; }

// Number entries: a leading decimal number, the rest ignored; a value
// without one reads as 0.
template <class T>
bool ReadNumber(const std::string& key, const std::string& value, T& out, std::string& error) {
  std::size_t pos = 0;
  switch (ScanfNumber(value, pos, out)) {
    case TextNumber::kNumber:
      return true;
    case TextNumber::kNoNumber:
      out = 0;
      return true;
    default:
      break;
  }
  error = EntryError(key, "number out of range");
  return false;
}

bool ReadDouble(const std::string& key, const std::string& value, f64& out, std::string& error) {
  return ReadNumber(key, value, out, error);
}

// The value cut towards zero; false when that is no i32.
bool CutToInt(const std::string& key, f64 v, i32& out, std::string& error) {
  // The bounds lie one outside the i32 range because the cast drops the fraction: -2147483648.9
  // still becomes -2147483648. Written as a negation, the test also refuses NaN, whose cast would
  // be undefined.
  if (!(v > -2147483649.0 && v < 2147483648.0)) {
    error = EntryError(key, "number out of range");
    return false;
  }
  out = static_cast<i32>(v);
  return true;
}

bool ReadFloat(const std::string& key, const std::string& value, f32& out, std::string& error) {
  f64 v = 0;
  if (!ReadDouble(key, value, v, error)) return false;
  // Checked before narrowing, since an f32 cannot hold a larger finite value.
  if (std::fabs(v) > std::numeric_limits<f32>::max()) {
    error = EntryError(key, "number out of range");
    return false;
  }
  out = static_cast<f32>(v);
  return true;
}

bool ReadInt(const std::string& key, const std::string& value, i32& out, std::string& error) {
  return ReadNumber(key, value, out, error);
}

// "%f;%f;%f" into values preset to 1, or "%f;%f;%f;%f" into values preset to
// 0; a short scan is reported and the presets kept for what was not read.
bool ReadGroup(const std::string& key, const std::string& value, f32* values, int n, std::string& error) {
  std::fill(values, values + n, n == 3 ? 1.0f : 0.0f);
  int read = 0;
  if (!ScanFloats(value, ';', values, n, read)) {
    error = EntryError(key, "number out of range");
    return false;
  }
  // Not a failure: with n = 3, "1.2;0.9" leaves {1.2, 0.9, 1} and the entry is accepted.
  if (read < n) std::printf("%s", kStyleParseErrorText);
  return true;
}

// A levels quadruplet {red, green, blue, global} stored global first.
bool ReadLevels(const std::string& key, const std::string& value, f32* levels, std::string& error) {
  f32 v[4];
  if (!ReadGroup(key, value, v, 4, error)) return false;
  // "0.1;0.2;0.3;0.4" is stored as {0.4, 0.1, 0.2, 0.3}. Reading into v first leaves levels
  // untouched when a number is out of range.
  levels[0] = v[3];
  levels[1] = v[0];
  levels[2] = v[1];
  levels[3] = v[2];
  return true;
}

bool ReadCurve(const std::string& key, const std::string& value, CurvePoints& curve, std::string& error) {
  std::optional<CurvePoints> points = ParseCurvePoints(value);
  if (!points) {
    error = EntryError(key, "number out of range");
    return false;
  }
  curve = std::move(*points);
  return true;
}

// The valid corrections of a correction text, in their order.
bool ReadCorrections(const std::string& key, const std::string& text, std::vector<ColorCorrection>& out,
                     std::string& error) {
  ColorCorrectionList entries;
  try {
    ParseColorCorrections(entries, entries, entries, text);
  } catch (const ColorCorrectionParseError& e) {
    error = key + ": " + e.what();
    return false;
  }
  out.clear();
  for (const ColorCorrectionEntry& entry : entries) {
    if (entry.valid) out.push_back(entry.correction);
  }
  // Entries marked invalid were dropped above and do not count towards the limit.
  if (out.size() > kMaxStyleColorCorrections) {
    error = EntryError(key, "too many colour corrections");
    return false;
  }
  return true;
}

// The tag's engine version as "SL Engine=\"%d\"" reads it, blanks between SL
// and Engine included; 0 when the tag does not match, which includes a
// number beyond i32.
i32 ReadEngineVersion(std::string_view tag) {
  if (tag.substr(0, kVersionPrefix.size()) != kVersionPrefix) return 0;
  std::size_t pos = kVersionPrefix.size();
  SkipSpace(tag, pos);
  // SkipSpace stops at tag.size() at the latest, where substr still gives an empty view; beyond
  // that it would throw.
  if (tag.substr(pos, kVersionAttribute.size()) != kVersionAttribute) return 0;
  pos += kVersionAttribute.size();
  i32 v = 0;
  // The closing quote must follow the number directly: Engine="12" gives 12, Engine="12x" gives 0.
  if (ScanfNumber(tag, pos, v) != TextNumber::kNumber || pos >= tag.size() || tag[pos] != '"') return 0;
  return v;
}

}  // namespace

// Spreads the 64 node indices evenly over 0 to 65535, rounded to the nearest value: index 3 gives
// (196605 + 32) / 63 = 3121, where plain division would give 3120. Index 63 gives exactly 65535; a
// larger index would wrap in the cast.
u16 StyleTableNodeValue(u32 index) { return static_cast<u16>((65535u * index + 32u) / kStyleTableMax); }

// Splits at ';' and reads "x,y" from each segment, so "0,0;0.5,0.6;1,1" gives three points. No
// value is returned only when a number is out of range; a text without points gives an empty list.
std::optional<CurvePoints> ParseCurvePoints(std::string_view text) {
  CurvePoints points;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(';', from);
    const std::string_view segment =
        text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    f32 xy[2] = {0, 0};
    int read = 0;
    if (!ScanFloats(segment, ',', xy, 2, read)) return std::nullopt;
    // A segment with fewer than two numbers is skipped, such as the empty one after a trailing
    // ';'.
    if (read == 2) points.emplace_back(f64{xy[0]}, f64{xy[1]});
    if (at == std::string_view::npos) return points;
    from = at + 1;
  }
}

// Finds the next '<' and ends the tag at the first '>' after it, even one inside quotes. From pos
// 0, the text <A x="1"><B> gives the tag A x="1" and pos 9. The tag is a view into text, which
// must outlive it; at the end or in an unclosed tag it keeps its former value and pos moves to the
// end.
TagRead ReadXmlTag(std::string_view text, std::size_t& pos, std::string_view& tag) {
  const std::size_t open = text.find('<', std::min(pos, text.size()));
  if (open == std::string_view::npos) {
    pos = text.size();
    return TagRead::kEnd;
  }
  const std::size_t close = text.find('>', open + 1);
  if (close == std::string_view::npos) {
    pos = text.size();
    return TagRead::kUnclosed;
  }
  tag = text.substr(open + 1, close - open - 1);
  pos = close + 1;
  return TagRead::kTag;
}

// --- KTStyle --------------------------------------------------------------

KTStyle::KTStyle(StyleTableCache* cache, std::string text, ThreadPool* pool)
    : text_(std::move(text)), key_(Fnv1a32_String(text_)), tableCache_(cache), pool_(pool) {}

// Collects the entries in a local list and hands them to out only once the closing tag has been
// reached, so each failure leaves out empty and error set.
bool KTStyle::ReadEntries(const std::string& text, StyleEntries& out, std::string& error) {
  out.clear();
  std::size_t pos = 0;
  std::string_view tag;
  auto next = [&]() {
    switch (ReadXmlTag(text, pos, tag)) {
      case TagRead::kTag:
        return true;
      case TagRead::kEnd:
        error = "the text ends before the closing tag";
        return false;
      case TagRead::kUnclosed:
        break;
    }
    error = "the text ends inside a tag";
    return false;
  };

  if (!next()) return false;  // the XML declaration, not examined
  if (!next()) return false;
  const i32 version = ReadEngineVersion(tag);
  // An older version is reported but is no failure: the caller gets an empty list. A tag that
  // gives no version counts as 0 here.
  if (version < kStyleEngineVersion) {
    std::printf(kUnsupportedEngineText, version);
    return true;
  }

  StyleEntries entries;
  for (u64 index = 0;; ++index) {
    if (!next()) return false;
    // The match is exact; every other tag is taken as an entry and must hold four quotes.
    if (tag == kEndTag) break;
    // Key between the first two double quotes, value between the next two.
    std::size_t quote[4];
    std::size_t from = 0;
    // Only the quotes matter, not the attribute names: from E K="Name" V="Soft" come the key Name
    // and the value Soft.
    for (std::size_t& q : quote) {
      q = tag.find('"', from);
      if (q == std::string_view::npos) {
        error = "entry " + std::to_string(index) + " has no key and value";
        return false;
      }
      from = q + 1;
    }
    std::string key(tag.substr(quote[0] + 1, quote[1] - quote[0] - 1));
    // Dropped here, so it reaches neither the settings nor the entries handed back, though it
    // still takes a number in index.
    if (key == "UUID") continue;
    entries.emplace_back(std::move(key), std::string(tag.substr(quote[2] + 1, quote[3] - quote[2] - 1)));
  }
  // Each entry goes to the front: the list is the text's order reversed.
  out.assign(std::make_move_iterator(entries.rbegin()), std::make_move_iterator(entries.rend()));
  return true;
}

// Also runs again on a stored record, from ApplyTo. That works because each entry assigns its
// setting instead of adding to it, and otherEntries_ is emptied first. After a failure the
// settings applied so far remain, so a refused record must not be used.
bool KTStyle::ParseEntries(const std::string& text, std::string& error) {
  otherEntries_.clear();
  StyleEntries entries;
  if (!ReadEntries(text, entries, error)) return false;

  // Tables are baked once the whole text has been read, so that a refused
  // text takes no cache slot; they are built in the order the entries apply.
  std::vector<std::vector<ColorCorrection>> tables;
  CProcessingSettings& s = settings_;
  // The list runs from the end of the text to its start, so when a setting occurs twice, the
  // occurrence nearer the start of the text is applied last and wins.
  for (StyleEntry& entry : entries) {
    const std::string& key = entry.first;
    const std::string& value = entry.second;
    bool ok = true;
    if (key == "Name") {
      name_ = value;
    } else if (key == "ColorBalance") {
      ok = ReadGroup(key, value, s.whiteBalance, 3, error);
    } else if (key == "ColorBalanceShadow" || key == "ColorBalanceMidtone" || key == "ColorBalanceHighlight") {
      // colorBalance holds three triplets in the order shadow, midtone, highlight, so the midtone
      // one starts at index 3. A single one of these entries is enough to set colorBalanceOn.
      const int part = key == "ColorBalanceShadow" ? 0 : (key == "ColorBalanceMidtone" ? 1 : 2);
      ok = ReadGroup(key, value, s.colorBalance + 3 * part, 3, error);
      s.colorBalanceOn = 1;
    } else if (key == "Exposure") {
      f64 v = 0;
      // One unit in the text is 50 steps of the setting: 1.5 gives 75, and -0.33 gives -16.5, cut
      // to -16. The range check applies to the product.
      ok = ReadDouble(key, value, v, error) && CutToInt(key, v * 50.0, s.exposure, error);
      if (ok) std::printf(kFoundExposureText, s.exposure);
    } else if (key == "Brightness" || key == "Contrast" || key == "Saturation") {
      i32& target = key == "Brightness" ? s.brightness : (key == "Contrast" ? s.contrast : s.saturation);
      f64 v = 0;
      // Read as a decimal and then cut, so 12.9 gives 12 and -0.5 gives 0.
      ok = ReadDouble(key, value, v, error) && CutToInt(key, v, target, error);
    } else if (key == "Shadow") {
      ok = ReadLevels(key, value, s.inputBlack, error);
    } else if (key == "Midtone") {
      ok = ReadLevels(key, value, s.gamma, error);
    } else if (key == "Highlight") {
      ok = ReadLevels(key, value, s.inputWhite, error);
    } else if (key == "TargetShadow") {
      ok = ReadLevels(key, value, s.outputBlack, error);
    } else if (key == "TargetHighlight") {
      ok = ReadLevels(key, value, s.outputWhite, error);
    } else if (key == "Clarity") {
      ok = ReadFloat(key, value, s.clarity, error);
    } else if (key == "ClarityMethod") {
      ok = ReadInt(key, value, s.clarityMethod, error);
    } else if (key == "HighlightRecovery") {
      ok = ReadFloat(key, value, s.highlightRecovery, error);
    } else if (key == "ShadowRecovery") {
      ok = ReadFloat(key, value, s.shadowRecovery, error);
    } else if (key == "GradationCurve") {
      ok = ReadCurve(key, value, s.rgbCurve, error);
    } else if (key == "GradationCurveRed") {
      ok = ReadCurve(key, value, s.redCurve, error);
    } else if (key == "GradationCurveGreen") {
      ok = ReadCurve(key, value, s.greenCurve, error);
    } else if (key == "GradationCurveBlue") {
      ok = ReadCurve(key, value, s.blueCurve, error);
    } else if (key == "GradationCurveY") {
      ok = ReadCurve(key, value, s.lumaCurve, error);
    } else if (key == "ColorCorrections" || key == "BwEnabled") {
      // The switch's value is not examined: it stands for the built-in set.
      ok = ReadCorrections(key, key == "BwEnabled" ? BuiltinBwColorCorrections() : value, tables.emplace_back(),
                           error);
    } else {
      // An unknown key is no error; AddStyle returns these entries to its caller. key and value
      // refer into the moved entry, so neither may be read after this.
      otherEntries_.push_back(std::move(entry));
    }
    if (!ok) return false;
  }
  // With more than one list, tableKey_ and styleTableKey end up naming the last one built.
  for (const std::vector<ColorCorrection>& corrections : tables) {
    BuildColorLut(corrections);
    s.styleTableKey = tableKey_;
  }
  return true;
}

void KTStyle::BuildColorLut(const std::vector<ColorCorrection>& corrections) {
  u32 key = 0;
  // Each hash seeds the next, so both the bytes and the order of the corrections count. Styles
  // with identical lists get the same key and share one table; an empty list gives 0.
  for (const ColorCorrection& c : corrections) key = Fnv1a32_Buffer(reinterpret_cast<const u8*>(&c), sizeof c, key);
  // Set before the early returns below, because ParseEntries copies it even when the table is
  // already cached or finds no slot.
  tableKey_ = key;
  // Key 0 stands for no table: nothing would ever look it up.
  if (key == 0 || !tableCache_ || tableCache_->Find(key)) return;
  // This can evict the least recently used tables, including those of other stored styles, which
  // is why ApplyTo checks for its table on each call.
  u8* item = tableCache_->Allocate(key, LutDescriptor{nullptr, kStyleTableBytes, kStyleTableMax, kStyleTableMax,
                                                      kStyleTableMax});
  if (!item) return;  // no slot: ApplyTo finds no table and tries again

  u16* nodes = reinterpret_cast<u16*>(item);
  // Starts as an identity table: each node holds its own grid colour, which the correction below
  // then reads as its input.
  for (u32 r = 0; r < kStyleTableAxis; ++r) {
    for (u32 g = 0; g < kStyleTableAxis; ++g) {
      for (u32 b = 0; b < kStyleTableAxis; ++b) {
        u16* node = nodes + 3 * u64{StyleTableNodeIndex(r, g, b)};
        node[0] = StyleTableNodeValue(r);
        node[1] = StyleTableNodeValue(g);
        node[2] = StyleTableNodeValue(b);
      }
    }
  }
  // The u16 after the last triplet is written too, since a reused slot still carries the bytes of
  // an earlier table.
  nodes[3 * u64{kStyleTableNodes}] = 0;

  ColorEditsImpl edits;
  // When the corrections are refused, the identity table stays in the cache under this key and
  // leaves colours as they are.
  if (edits.SetColorCorrections(corrections) != 0) return;
  constexpr f32 kScale = 1.0f / 65535.0f;
  // Every node is corrected on its own: the lines of 64 nodes are shared out
  // among the pool's workers.
  RunRowStrips(pool_, kStyleTableNodes / kStyleTableAxis, 1, [&](u32 firstLine, u32 endLine) {
    for (u64 i = u64{firstLine} * kStyleTableAxis; i < u64{endLine} * kStyleTableAxis; ++i) {
      u16* node = nodes + 3 * i;
      const ColorTriplet rgb = {node[0] * kScale, node[1] * kScale, node[2] * kScale};
      const ColorTriplet out = LabToProPhoto(edits.ApplyColorCorrectionToPoint(ProPhotoToLab(rgb)));
      for (int c = 0; c < 3; ++c) {
        // The conversion limits below at 0.
        const f32 x = std::min(out[c], 1.0f);
        // Rounds to the nearest value: 0.5 gives 32768, and 1 gives 65535.5, cut to 65535. Without
        // the limit above, a larger x would not fit a u16.
        node[c] = static_cast<u16>(x * 65535.0f + 0.5f);
      }
    }
  });
}

// Replaces the listed settings with the style's own, even those its text does not mention, and
// leaves the others alone; white balance is the exception and is multiplied. The returned table
// points into a cache slot, so it holds only until that slot is given to another key.
void KTStyle::ApplyTo(CProcessingSettings& settings, LutDescriptor& table) {
  const CProcessingSettings& s = settings_;
  settings.exposure = s.exposure;
  settings.contrast = s.contrast;
  settings.brightness = s.brightness;
  settings.saturation = s.saturation;
  std::copy(std::begin(s.colorBalance), std::end(s.colorBalance), settings.colorBalance);
  settings.colorBalanceOn = s.colorBalanceOn;
  std::copy(std::begin(s.gamma), std::end(s.gamma), settings.gamma);
  std::copy(std::begin(s.inputBlack), std::end(s.inputBlack), settings.inputBlack);
  std::copy(std::begin(s.inputWhite), std::end(s.inputWhite), settings.inputWhite);
  std::copy(std::begin(s.outputBlack), std::end(s.outputBlack), settings.outputBlack);
  std::copy(std::begin(s.outputWhite), std::end(s.outputWhite), settings.outputWhite);
  settings.redCurve = s.redCurve;
  settings.greenCurve = s.greenCurve;
  settings.blueCurve = s.blueCurve;
  settings.lumaCurve = s.lumaCurve;
  settings.rgbCurve = s.rgbCurve;
  settings.clarityMethod = s.clarityMethod;
  settings.clarity = s.clarity;
  settings.shadowRecovery = s.shadowRecovery;
  settings.highlightRecovery = s.highlightRecovery;
  settings.styleTableKey = s.styleTableKey;

  // Cleared first, so that a style without corrections does not pass on the caller's previous
  // table.
  table = LutDescriptor{};
  if (tableKey_ != 0 && tableCache_) {
    if (!tableCache_->Find(tableKey_)) {
      // Another table has taken the slot: reading the text again rebuilds
      // it. The text was accepted when the record was stored.
      std::string error;
      ParseEntries(text_, error);
    }
    // Unlike Find, Lookup stamps the key as just used, which protects it from the next eviction.
    // The table is still null here if the rebuild got no slot.
    tableCache_->Lookup(tableKey_, table);
  }

  // The style's balance is a factor on the one already set: 2.0 with a style value of 1.1 gives
  // 2.2. Applying a style twice to the same settings would therefore count it twice.
  for (int c = 0; c < 3; ++c) settings.whiteBalance[c] *= s.whiteBalance[c];
}

// --- KTStyleLibrary -------------------------------------------------------

KTStyleLibrary::KTStyleLibrary(u8* memory, u64 size, ThreadPool* pool) : pool_(pool) {
  // Must precede the built-in styles, whose tables are baked into this memory as they are added.
  // With null memory the cache has no slots: the styles still load, but without tables.
  tableCache_.SetMemory(memory, size);
  for (const std::string& text : BuiltinStyleTexts()) AddStyle(text);
}

StyleEntries KTStyleLibrary::AddStyle(const std::string& text, std::string* error) {
  // The record keeps the address of tableCache_, so the library must stay in place as long as its
  // styles are used.
  KTStyle record(&tableCache_, text, pool_);
  std::string reason;
  bool accepted = false;
  if (record.GetKey() == 0) {
    reason = "key 0 is the key of no style";
  } else {
    accepted = record.ParseEntries(record.GetText(), reason);
  }
  // Set to an empty string on success. That is how a caller tells a refused style from an accepted
  // one without other entries, as both return an empty list.
  if (error) *error = reason;
  if (!accepted) {
    std::printf(kStyleRefusedText, reason.c_str());
    return {};
  }
  // The entries and the key are copied out before the record is moved into the map.
  StyleEntries others = record.GetOtherEntries();
  const u32 key = record.GetKey();
  // The key is the hash of the text, so adding the same text again replaces its record instead of
  // making a second one.
  styles_.insert_or_assign(key, std::move(record));
  return others;
}

std::vector<u32> KTStyleLibrary::GetStyleIds() const {
  std::vector<u32> ids;
  for (const auto& entry : styles_) ids.push_back(entry.first);
  return ids;
}

// Walks styles_ just as GetStyleIds does, so name i belongs to id i as long as no style is added
// between the two calls.
std::vector<std::string> KTStyleLibrary::GetStyleNames() const {
  std::vector<std::string> names;
  for (const auto& entry : styles_) names.push_back(entry.second.GetName());
  return names;
}

}  // namespace Vm::IC

#pragma once
// Styles: named sets of adjustments written as small XML texts. The library
// parses the built-in texts when the engine starts, keys each record by the
// FNV-1a hash of its text, and bakes the selective colour corrections of a
// style into a 64 x 64 x 64 colour table held in the library's table cache.
// A style is applied to a conversion's settings by its key.
//
// Style texts are read as untrusted: a text that cannot be read completely
// (a tag left open, no closing tag, an entry without key and value, a number
// beyond its type's range, colour corrections that do not parse or are too
// many) is refused with a message and stores nothing. A number entry takes
// its value's leading number and reads as 0 without one.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ColorEdits.h"
#include "engine/ProcessingSettings.h"
#include "engine/SlotCache.h"
#include "foundation/ThreadPool.h"
#include "foundation/Types.h"

namespace Vm::IC {

// (key, value) pairs of a style text.
using StyleEntry = std::pair<std::string, std::string>;
using StyleEntries = std::vector<StyleEntry>;

inline constexpr i32 kStyleEngineVersion = 1100;

inline constexpr const char* kUnsupportedEngineText = "KTStyle : Unsupported engine (%d) \n";
inline constexpr const char* kStyleParseErrorText = "Parse error \n";
inline constexpr const char* kFoundExposureText = " ---- Found Exposure: %d\n";
inline constexpr const char* kStyleRefusedText = "KTStyle : Style refused: %s\n";

// Colour tables: 64 nodes per axis, red slowest and blue fastest; node i of an
// axis stands for the input value (65535 i + 32) / 63. Two bytes beyond the
// nodes belong to the table's size.
inline constexpr u32 kStyleTableAxis = 64;
inline constexpr u32 kStyleTableNodes = kStyleTableAxis * kStyleTableAxis * kStyleTableAxis;
inline constexpr u32 kStyleTableBytes = kStyleTableNodes * 6 + 2;
// A table costs one evaluation of every correction per node (a built-in
// table with one correction takes about 70 ms, each further one about 1.5 ms);
// the count is bounded so that a text cannot tie the engine up for minutes.
inline constexpr u64 kMaxStyleColorCorrections = 256;

// The input value that node index of an axis stands for, and the element
// index / 3 of node (r, g, b).
u16 StyleTableNodeValue(u32 index);
inline u32 StyleTableNodeIndex(u32 r, u32 g, u32 b) { return (kStyleTableAxis * r + g) * kStyleTableAxis + b; }

// The six built-in style texts, in the order the library adds them.
const std::vector<std::string>& BuiltinStyleTexts();
// The corrections that the key "BwEnabled" stands for.
const std::string& BuiltinBwColorCorrections();

// Segments between ';', each scanned as "%f,%f" and kept when both numbers were
// read; a segment that does not scan is skipped. Null when a number lies beyond
// the single-precision range.
std::optional<CurvePoints> ParseCurvePoints(std::string_view text);

// Reads the next tag from pos on: skips up to and including the next '<' and
// takes the characters up to the next '>' (not included); pos moves past the
// '>'. kEnd when no '<' follows, kUnclosed when the text ends inside the tag.
enum class TagRead { kTag, kEnd, kUnclosed };
TagRead ReadXmlTag(std::string_view text, std::size_t& pos, std::string_view& tag);

class KTStyle {
 public:
  KTStyle() = default;
  // pool (not owned; may be null) bakes the colour table: each task a run
  // of nodes, so the table is the same whatever the pool's size.
  KTStyle(StyleTableCache* cache, std::string text, ThreadPool* pool = nullptr);

  // Tokenises text into its entries (UUID dropped), last entry of the text
  // first. An engine version below 1100 prints the unsupported-engine text
  // and gives no entries. False, with the reason in error, for a text that
  // cannot be read completely.
  static bool ReadEntries(const std::string& text, StyleEntries& out, std::string& error);
  // Applies the entries of text to the record; entries that no rule knows
  // become the other entries. False, with the reason in error, when the text
  // is refused; the record is then unusable.
  bool ParseEntries(const std::string& text, std::string& error);
  // Sets the table key to the hash of the corrections and, unless the cache
  // holds that key, bakes their table into a cache slot. An empty list is no
  // table (key 0).
  void BuildColorLut(const std::vector<ColorCorrection>& corrections);
  // Copies the adjustments into settings, multiplies the white balance and
  // describes the style's colour table in table (rebuilt when the cache has
  // given its slot away; null when there is none).
  void ApplyTo(CProcessingSettings& settings, LutDescriptor& table);

  const CProcessingSettings& GetSettings() const { return settings_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetText() const { return text_; }
  u32 GetKey() const { return key_; }
  u32 GetTableKey() const { return tableKey_; }
  const StyleEntries& GetOtherEntries() const { return otherEntries_; }

 private:
  CProcessingSettings settings_;
  std::string name_;
  std::string text_;
  u32 key_ = 0;
  StyleTableCache* tableCache_ = nullptr;
  ThreadPool* pool_ = nullptr;
  u32 tableKey_ = 0;
  StyleEntries otherEntries_;
};

class KTStyleLibrary {
 public:
  // memory: the range (not owned, 2-byte aligned) that the colour tables are
  // carved from; the built-in styles are added at once. The styles bake
  // their colour tables on pool when one is given (not owned).
  KTStyleLibrary(u8* memory, u64 size, ThreadPool* pool = nullptr);
  KTStyleLibrary(const KTStyleLibrary&) = delete;
  KTStyleLibrary& operator=(const KTStyleLibrary&) = delete;

  // Parses text into a record stored under its key, replacing one with the
  // same key, and returns the record's other entries. A refused text (or one
  // whose key is 0, the key of no style) stores nothing: the reason is
  // printed, put in error when given, and no entries are returned.
  StyleEntries AddStyle(const std::string& text, std::string* error = nullptr);
  bool HasStyle(u32 key) const { return styles_.count(key) != 0; }
  // Only for a key that HasStyle reports (std::out_of_range otherwise).
  KTStyle& GetStyle(u32 key) { return styles_.at(key); }
  std::vector<u32> GetStyleIds() const;
  std::vector<std::string> GetStyleNames() const;

  StyleTableCache& GetTableCache() { return tableCache_; }

 private:
  std::map<u32, KTStyle> styles_;
  StyleTableCache tableCache_;
  ThreadPool* pool_ = nullptr;
};

}  // namespace Vm::IC

#pragma once
// Writes sensor calibration blobs: the 20-byte header ("IIII" or "MMMM", the
// first directory's offset), a chain of directories of 12-byte entries, their
// data (defect lists, gain maps, the colour-correction block, blocks and
// values kept uninterpreted) and, when asked, lens-variant blocks with the
// "1KTP" trailer that lists them. Values are little-endian whatever the mark.
// Malformations are made with raw entries and overrides, or by editing the
// built bytes at the positions the layout reports.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

struct GainMapGeometry {
  u16 x0 = 0, y0 = 0, width = 0, height = 0, stepX = 1, stepY = 1;
  // ceil(width / stepX) x ceil(height / stepY).
  u32 Cells() const;
};

struct BlobDefect {
  u16 x = 0, y = 0, type = 0, value = 0;
};

// Where Build put each part.
struct CalibrationBlobLayout {
  std::vector<u32> directories;            // offset of each directory
  std::vector<std::vector<u32>> entries;   // offset of each entry, per directory
  std::vector<std::vector<u32>> data;      // offset of each entry's data (its offset word)
  u32 mainEnd = 0;                         // end of the directories' data
  std::vector<u32> variants;               // offset of each lens-variant block
  u32 trailer = 0;                         // first byte of the trailer; the blob's size when none
};

// Flags of a variant entry for a lens code: bits 0-1 = 1, bit 2 for luma
// maps (tag 1083), bit 3 for chroma maps (tag 1082), the code in bits 4-18.
u32 LensVariantFlags(u32 code, bool luma, bool chroma);

class CalibrationBlobWriter {
 public:
  explicit CalibrationBlobWriter(std::string mark = "IIII");

  // Entries go to the current directory; NewDirectory chains the next one.
  CalibrationBlobWriter& NewDirectory();

  // Tag 1024.
  CalibrationBlobWriter& Defects(const std::vector<BlobDefect>& defects);
  // Tag 1025: f32 gains (1.0 = unity).
  CalibrationBlobWriter& FloatGainMap(const GainMapGeometry& g, const std::vector<f32>& cells);
  // Tags 1040, 1046, 1083 (one u16 per cell), 1035, 1082 (two per cell,
  // interleaved) and 1047 (six per cell): the words as stored, Q15 gains.
  // The entry's size follows the words given, so a short list makes a
  // malformed map.
  CalibrationBlobWriter& GainMap(u16 tag, const GainMapGeometry& g, const std::vector<u16>& words);
  // Tag 1044: kind 4 marks a valid block.
  CalibrationBlobWriter& Correction(u16 kind, const std::array<f32, 21>& words, u32 tail = 0);
  // A value held in the entry's offset word (tag 1026).
  CalibrationBlobWriter& Value(u16 tag, u32 value);
  // An f64 value (tags 1032, 1037, 1038).
  CalibrationBlobWriter& Double(u16 tag, f64 value);
  // Any tag with data as given.
  CalibrationBlobWriter& Block(u16 tag, std::vector<u8> bytes);
  // An entry written as given, without data.
  CalibrationBlobWriter& RawEntry(u16 tag, u32 size, u32 offset);
  // An entry of tag with the size and offset of an earlier entry of the
  // current directory (its index there): both read the same bytes.
  CalibrationBlobWriter& SharedEntry(u16 tag, size_t earlierEntry);

  // A lens-variant block (built by another writer; its own offsets count
  // from its first byte) and its trailer entry.
  CalibrationBlobWriter& LensVariant(u32 flags, std::vector<u8> block);
  // A trailer entry written as given.
  CalibrationBlobWriter& RawVariantEntry(u32 offset, u32 size, u32 flags);
  // The trailer's stored count in place of the number of entries; writes a
  // trailer even without entries.
  CalibrationBlobWriter& TrailerCount(i32 count);

  CalibrationBlobWriter& DirectoryOffsetOverride(u32 offset);
  CalibrationBlobWriter& CountOverride(u16 count, size_t directory = 0);
  CalibrationBlobWriter& NextOverride(u32 next, size_t directory = 0);

  std::vector<u8> Build(CalibrationBlobLayout* layout = nullptr) const;

 private:
  struct Entry {
    u16 tag = 0;
    std::vector<u8> data;
    std::optional<u32> rawSize;    // with rawOffset: written as given
    std::optional<u32> rawOffset;  // alone: the value in the offset word (size 4)
    std::optional<size_t> sharedWith;  // the entry whose size and offset it takes
  };
  struct Directory {
    std::vector<Entry> entries;
    std::optional<u16> count;
    std::optional<u32> next;
  };
  struct Variant {
    std::vector<u8> block;
    u32 flags = 0;
    std::optional<u32> rawOffset, rawSize;
  };

  Directory& current() { return dirs_.back(); }

  std::string mark_;
  std::vector<Directory> dirs_;
  std::vector<Variant> variants_;
  std::optional<i32> trailerCount_;
  std::optional<u32> directoryOffset_;
};

}  // namespace lumetra::test

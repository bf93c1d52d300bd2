/*
 * Assembles calibration blobs for tests, both well-formed ones and ones with deliberately chosen
 * counts, offsets and sizes. The adding methods only collect entries, in the current directory,
 * and lens variants, which belong to the whole blob; Build then computes the positions and writes
 * the bytes. The result is a header, all directories, the entries' data, the variant blocks and a
 * trailer that is found from the end. Build can also report where each piece landed, so that a
 * test can alter bytes at known places.
 */
#include "support/CalibrationBlobWriter.h"

#include <cstring>
#include <stdexcept>

#include "support/ByteWriter.h"

namespace lumetra::test {
namespace {

// The mark, the unread word and the directory offset take 12 bytes; 8 bytes of padding follow.
constexpr u32 kHeaderSize = 20;  // mark, a word not read, directory offset, padding
// The tag is at byte 0, the size at 4 and the offset at 8; bytes 2 and 3 stay zero.
constexpr u32 kEntrySize = 12;
// The entry count is at byte 0 and the offset of the next directory at 4, where 0 ends the chain.
constexpr u32 kDirectoryHeaderSize = 8;

// Writes the 16 bytes that precede the cells of a gain map: six 16-bit fields and a zero word.
void PutGeometry(ByteWriter& w, const GainMapGeometry& g) {
  w.u16v(g.x0).u16v(g.y0).u16v(g.width).u16v(g.height).u16v(g.stepX).u16v(g.stepY).u32v(0);
}

}  // namespace

// Rounds up in both directions, so a partial step at the edge gets a cell: a width of 100 with a
// step of 32 gives (100 + 31) / 32 = 4 columns. A zero step gives 0 cells instead of a division by
// zero.
u32 GainMapGeometry::Cells() const {
  if (!stepX || !stepY) return 0;
  return ((u32{width} + stepX - 1) / stepX) * ((u32{height} + stepY - 1) / stepY);
}

// Bit 0 is set in every result. The code is merged in unshifted, so it must already be in
// position: 0x100 with luma alone gives 0x105.
u32 LensVariantFlags(u32 code, bool luma, bool chroma) {
  return 1u | (luma ? 1u << 2 : 0u) | (chroma ? 1u << 3 : 0u) | code;
}

// Starts with one directory, so entries can be added without calling NewDirectory first. The mark
// must have 4 characters because the fields after it sit at fixed offsets.
CalibrationBlobWriter::CalibrationBlobWriter(std::string mark) : mark_(std::move(mark)), dirs_(1) {
  if (mark_.size() != 4) throw std::invalid_argument("calibration blob mark must have 4 characters");
}

CalibrationBlobWriter& CalibrationBlobWriter::NewDirectory() {
  dirs_.emplace_back();
  return *this;
}

CalibrationBlobWriter& CalibrationBlobWriter::Defects(const std::vector<BlobDefect>& defects) {
  ByteWriter w;
  for (const BlobDefect& d : defects) w.u16v(d.x).u16v(d.y).u16v(d.type).u16v(d.value);
  return Block(1024, w.bytes());
}

// The number of cells is not compared with the geometry, so a test can store a map that is too
// short or too long.
CalibrationBlobWriter& CalibrationBlobWriter::FloatGainMap(const GainMapGeometry& g, const std::vector<f32>& cells) {
  ByteWriter w;
  PutGeometry(w, g);
  for (f32 c : cells) w.f32v(c);
  return Block(1025, w.bytes());
}

CalibrationBlobWriter& CalibrationBlobWriter::GainMap(u16 tag, const GainMapGeometry& g,
                                                      const std::vector<u16>& words) {
  ByteWriter w;
  PutGeometry(w, g);
  for (u16 v : words) w.u16v(v);
  return Block(tag, w.bytes());
}

// The block has 2 + 2 + 21 * 4 + 4 = 92 bytes.
CalibrationBlobWriter& CalibrationBlobWriter::Correction(u16 kind, const std::array<f32, 21>& words, u32 tail) {
  ByteWriter w;
  w.u16v(0).u16v(kind);
  for (f32 f : words) w.f32v(f);
  w.u32v(tail);
  return Block(1044, w.bytes());
}

// Keeps the value in the entry's offset field and adds no data; Build gives such an entry a size
// of 4.
CalibrationBlobWriter& CalibrationBlobWriter::Value(u16 tag, u32 value) {
  Entry e;
  e.tag = tag;
  e.rawOffset = value;
  current().entries.push_back(std::move(e));
  return *this;
}

CalibrationBlobWriter& CalibrationBlobWriter::Double(u16 tag, f64 value) {
  std::vector<u8> bytes(8);
  std::memcpy(bytes.data(), &value, 8);  // little-endian host
  return Block(tag, std::move(bytes));
}

CalibrationBlobWriter& CalibrationBlobWriter::Block(u16 tag, std::vector<u8> bytes) {
  Entry e;
  e.tag = tag;
  e.data = std::move(bytes);
  current().entries.push_back(std::move(e));
  return *this;
}

// Size and offset go into the entry unchecked, so it can point anywhere, even past the end of the
// blob.
CalibrationBlobWriter& CalibrationBlobWriter::RawEntry(u16 tag, u32 size, u32 offset) {
  Entry e;
  e.tag = tag;
  e.rawSize = size;
  e.rawOffset = offset;
  current().entries.push_back(std::move(e));
  return *this;
}

// Points at the data of an entry in the same directory. It must be an earlier one, because Build
// looks up the size and offset it has already settled.
CalibrationBlobWriter& CalibrationBlobWriter::SharedEntry(u16 tag, size_t earlierEntry) {
  if (earlierEntry >= current().entries.size()) throw std::invalid_argument("shared entry must name an earlier one");
  Entry e;
  e.tag = tag;
  e.sharedWith = earlierEntry;
  current().entries.push_back(std::move(e));
  return *this;
}

CalibrationBlobWriter& CalibrationBlobWriter::LensVariant(u32 flags, std::vector<u8> block) {
  variants_.push_back({std::move(block), flags, std::nullopt, std::nullopt});
  return *this;
}

// Sets offset and size together, as Build reads the size whenever an offset is present.
CalibrationBlobWriter& CalibrationBlobWriter::RawVariantEntry(u32 offset, u32 size, u32 flags) {
  variants_.push_back({{}, flags, offset, size});
  return *this;
}

// Replaces only the number written, not the entries. Setting it also forces a trailer when there
// are no variants.
CalibrationBlobWriter& CalibrationBlobWriter::TrailerCount(i32 count) {
  trailerCount_ = count;
  return *this;
}

CalibrationBlobWriter& CalibrationBlobWriter::DirectoryOffsetOverride(u32 offset) {
  directoryOffset_ = offset;
  return *this;
}

// The directory must already exist, otherwise at() throws std::out_of_range.
CalibrationBlobWriter& CalibrationBlobWriter::CountOverride(u16 count, size_t directory) {
  dirs_.at(directory).count = count;
  return *this;
}

CalibrationBlobWriter& CalibrationBlobWriter::NextOverride(u32 next, size_t directory) {
  dirs_.at(directory).next = next;
  return *this;
}

std::vector<u8> CalibrationBlobWriter::Build(CalibrationBlobLayout* layoutOut) const {
  CalibrationBlobLayout layout;
  // Directories follow the header; data follows the directories.
  u32 pos = kHeaderSize;
  // Positions are settled before anything is written, because each directory names the next. One
  // directory with two entries ends at 20 + 8 + 24 = 52, where the data begins.
  for (const Directory& d : dirs_) {
    layout.directories.push_back(pos);
    pos += kDirectoryHeaderSize + kEntrySize * static_cast<u32>(d.entries.size());
  }
  layout.entries.resize(dirs_.size());
  layout.data.resize(dirs_.size());

  ByteWriter w;  // little-endian whatever the mark
  w.text(mark_).u32v(0).u32v(directoryOffset_.value_or(dirs_.empty() ? 0 : layout.directories[0]));
  w.padTo(kHeaderSize);
  // Reserves the directories as zeros; the loop below patches them once the data offsets are
  // known.
  w.padTo(pos);

  for (size_t d = 0; d < dirs_.size(); ++d) {
    const Directory& dir = dirs_[d];
    const u32 at = layout.directories[d];
    w.patch16(at, dir.count.value_or(static_cast<u16>(dir.entries.size())));
    w.patch32(at + 4, dir.next.value_or(d + 1 < dirs_.size() ? layout.directories[d + 1] : 0));
    std::vector<u32> sizes;
    for (size_t i = 0; i < dir.entries.size(); ++i) {
      const Entry& e = dir.entries[i];
      const u32 entryAt = at + kDirectoryHeaderSize + kEntrySize * static_cast<u32>(i);
      u32 size = 0;
      u32 offset = 0;
      if (e.sharedWith) {
        size = sizes[*e.sharedWith];
        offset = layout.data[d][*e.sharedWith];
      } else if (e.rawOffset) {
        size = e.rawSize.value_or(4);
        offset = *e.rawOffset;
      } else {
        // Aligning comes before the offset is taken, otherwise the entry would point at the
        // padding.
        w.alignTo(4);
        size = static_cast<u32>(e.data.size());
        offset = static_cast<u32>(w.size());
        w.raw(e.data);
      }
      w.patch16(entryAt, e.tag);
      w.patch32(entryAt + 4, size);
      w.patch32(entryAt + 8, offset);
      layout.entries[d].push_back(entryAt);
      layout.data[d].push_back(offset);
      sizes.push_back(size);
    }
  }
  layout.mainEnd = static_cast<u32>(w.size());

  std::vector<std::array<u32, 3>> trailerEntries;
  for (const Variant& v : variants_) {
    // A raw variant gets a trailer entry but no block, so layout.variants counts only the variants
    // that have one.
    if (v.rawOffset) {
      trailerEntries.push_back({*v.rawOffset, *v.rawSize, v.flags});
      continue;
    }
    w.alignTo(4);
    layout.variants.push_back(static_cast<u32>(w.size()));
    trailerEntries.push_back({static_cast<u32>(w.size()), static_cast<u32>(v.block.size()), v.flags});
    w.raw(v.block);
  }
  layout.trailer = static_cast<u32>(w.size());
  if (!trailerEntries.empty() || trailerCount_) {
    // Entry 0 lies next to the count; later entries lie further from the end.
    for (size_t i = trailerEntries.size(); i-- > 0;)
      w.u32v(trailerEntries[i][0]).u32v(trailerEntries[i][1]).u32v(trailerEntries[i][2]);
    // The count, a zero word and the closing mark fill the last 12 bytes, so entry i starts 12 *
    // (i + 2) bytes before the end: entry 0 at 24, entry 1 at 36.
    w.u32v(static_cast<u32>(trailerCount_.value_or(static_cast<i32>(trailerEntries.size())))).u32v(0).text("1KTP");
  }
  if (layoutOut) *layoutOut = layout;
  return std::move(w.bytes());
}

}  // namespace lumetra::test

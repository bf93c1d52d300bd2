#pragma once
// Writes TIFF/Exif files in either byte order for tests: IFD chains, SubIFDs
// (each the head of its own chain), an Exif IFD, values of every field type
// inline or at an offset, blobs whose offsets a field holds (strips, tiles),
// and free bytes before the first IFD and after the last byte written.
//
// Build() also returns where every labelled IFD and its entries landed, so a
// test can corrupt a count, an offset or a next-IFD link afterwards.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

enum class TiffType : u16 {
  Byte = 1,
  Ascii = 2,
  Short = 3,
  Long = 4,
  Rational = 5,
  SByte = 6,
  Undefined = 7,
  SShort = 8,
  SLong = 9,
  SRational = 10,
  Float = 11,
  Double = 12,
  Ifd = 13,
};

// Bytes per value of a field type (a rational is two 4-byte words).
u32 TiffTypeBytes(TiffType type);

// Where one entry landed: the 12-byte entry, and its out-of-line values (0
// when they are inline in the entry's value field).
struct TiffEntryPlace {
  u16 tag = 0;
  u32 entryAt = 0;
  u32 valuesAt = 0;
  u32 countAt() const { return entryAt + 4; }
  u32 valueFieldAt() const { return entryAt + 8; }
};

struct TiffIfdPlace {
  u32 offset = 0;                       // of the IFD's 16-bit entry count
  u32 nextFieldAt = 0;                  // of its 32-bit next-IFD offset (0 for an Exif IFD)
  std::vector<TiffEntryPlace> entries;  // in file order
  // The last entry with the tag; throws when there is none.
  const TiffEntryPlace& entry(u16 tag) const;
  std::vector<u32> blobsAt;  // offsets of the blobs of its offset fields, in order
};

class TiffLayoutWriter;

class TiffIfd {
 public:
  explicit TiffIfd(std::string label = {}) : label_(std::move(label)) {}

  // Integer-valued types take one element per value; Rational and SRational
  // take two (numerator, denominator); Float and Double take bit patterns
  // (see floats() and doubles()).
  TiffIfd& add(u16 tag, TiffType type, std::vector<u64> elements);
  TiffIfd& ascii(u16 tag, const std::string& text);  // adds the terminating zero
  // Bytes written as they are, whatever the byte order: count = size / type size.
  TiffIfd& bytes(u16 tag, TiffType type, std::vector<u8> data);
  TiffIfd& rationals(u16 tag, TiffType type, const std::vector<std::pair<u32, u32>>& values);
  TiffIfd& floats(u16 tag, const std::vector<f32>& values);
  TiffIfd& doubles(u16 tag, const std::vector<f64>& values);
  // A field whose values (Short, Long or Ifd) are the offsets of these blobs.
  TiffIfd& offsetsOf(u16 tag, TiffType type, std::vector<std::vector<u8>> blobs);
  // StripOffsets and StripByteCounts (Long) of one strip.
  TiffIfd& strip(std::vector<u8> data);
  // SubIFDs (330): one offset per chain, each chain's IFDs linked by next offsets.
  TiffIfd& subIfds(std::vector<std::vector<TiffIfd>> chains, TiffType type = TiffType::Long);
  // ExifIFD (34665) pointing at this IFD, whose next offset is 0.
  TiffIfd& exif(TiffIfd exifIfd, TiffType type = TiffType::Long);

  const std::string& label() const { return label_; }

 private:
  friend class TiffLayoutWriter;
  enum class Kind { Elements, Bytes, Blobs, SubIfds, Exif };
  struct Field {
    u16 tag;
    TiffType type;
    Kind kind;
    std::vector<u64> elements;
    std::vector<u8> bytes;
    std::vector<std::vector<u8>> blobs;
  };

  std::string label_;
  std::vector<Field> fields_;
  std::vector<std::vector<TiffIfd>> subChains_;
  std::vector<TiffIfd> exif_;  // zero or one
};

struct TiffBuilt {
  std::vector<u8> bytes;
  std::map<std::string, TiffIfdPlace> ifds;  // by label
  u32 leadingAt = 8;                         // the free bytes after the header
  u32 trailingAt = 0;
  const TiffIfdPlace& ifd(const std::string& label) const;
};

class TiffFile {
 public:
  explicit TiffFile(bool bigEndian) : big_(bigEndian) {}

  TiffFile& chain(std::vector<TiffIfd> ifds) {
    chain_ = std::move(ifds);
    return *this;
  }
  TiffFile& leading(std::vector<u8> b) {
    leading_ = std::move(b);
    return *this;
  }
  TiffFile& trailing(std::vector<u8> b) {
    trailing_ = std::move(b);
    return *this;
  }
  TiffFile& magic(u16 m) {
    magic_ = m;
    return *this;
  }

  // Header, leading bytes, then every IFD followed by its values, its blobs
  // and its child IFDs, then the trailing bytes. Offsets are even.
  TiffBuilt Build() const;

 private:
  bool big_;
  u16 magic_ = 42;
  std::vector<TiffIfd> chain_;
  std::vector<u8> leading_;
  std::vector<u8> trailing_;
};

}  // namespace lumetra::test

/*
 * Turns a tree of IFD descriptions into TIFF bytes in one forward pass with back-patching. The
 * TiffIfd methods only queue fields; TiffFile::Build() writes the header and hands the chain to
 * TiffLayoutWriter, whose WriteChain() and WriteIfd() call each other to descend into child IFDs.
 * Entries first go out with a zero value field, filled in once the place of their values is known.
 * Positions are recorded on the way in the TiffBuilt that the caller receives.
 */
#include "support/TiffBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "support/ByteWriter.h"

namespace lumetra::test {

namespace {

constexpr u16 kStripOffsets = 273;
constexpr u16 kStripByteCounts = 279;
constexpr u16 kSubIfds = 330;
constexpr u16 kExifIfd = 34665;

bool IsRational(TiffType t) { return t == TiffType::Rational || t == TiffType::SRational; }

// Offsets and counts are 32-bit fields here, so a larger number throws instead of wrapping to a
// wrong position.
u32 ToU32(u64 v) {
  if (v > 0xFFFFFFFFull) throw std::length_error("TIFF larger than 4 GiB");
  return static_cast<u32>(v);
}

// Encodes elements in the file's byte order, each as wide as its type needs.
std::vector<u8> Encode(bool big, TiffType type, const std::vector<u64>& elements) {
  // A rational takes 8 bytes, but its two halves arrive as separate elements, so each is written
  // as its own 4-byte word in the file's byte order.
  const u32 width = IsRational(type) ? 4 : TiffTypeBytes(type);
  ByteWriter w(big);
  for (u64 e : elements) {
    switch (width) {
      case 1:
        w.u8v(static_cast<u8>(e));
        break;
      case 2:
        w.u16v(static_cast<u16>(e));
        break;
      case 4:
        w.u32v(static_cast<u32>(e));
        break;
      default:
        w.u64v(e);
        break;
    }
  }
  return w.bytes();
}

}  // namespace

// Owns the growing buffer but only refers to the TiffBuilt, which must outlive it. One writer
// serves the whole file, so nested chains append to the same buffer and share one set of labels.
class TiffLayoutWriter {
 public:
  TiffLayoutWriter(bool big, TiffBuilt& out) : w_(big), out_(out) {}
  ByteWriter& bytes() { return w_; }

  // Writes a chain and everything it owns; returns the head's offset.
  u32 WriteChain(const std::vector<TiffIfd>& chain, bool isExif);

 private:
  u32 WriteIfd(const TiffIfd& ifd, bool isExif, TiffIfdPlace& place);
  // Up to 4 bytes sit left-justified in the entry's value field, 8 bytes into the entry: one Short
  // fills bytes 8 and 9 and leaves 10 and 11 zero. Three Shorts make 6 bytes, so they are appended
  // to the buffer and the field receives their offset.
  void PlaceValues(u32 entryAt, const std::vector<u8>& data, TiffEntryPlace& entry) {
    if (data.size() <= 4) {
      // An entry without values has a null data pointer, which memcpy may not get.
      if (!data.empty()) std::memcpy(w_.bytes().data() + entryAt + 8, data.data(), data.size());
      return;
    }
    w_.alignTo(2);
    entry.valuesAt = ToU32(w_.size());
    w_.patch32(entryAt + 8, entry.valuesAt);
    w_.raw(data);
  }

  ByteWriter w_;
  TiffBuilt& out_;
};

u32 TiffLayoutWriter::WriteChain(const std::vector<TiffIfd>& chain, bool isExif) {
  if (chain.empty()) throw std::invalid_argument("an IFD chain needs at least one IFD");
  // Zero can stand for "none yet" in both variables because the 8-byte header is written first, so
  // no IFD or link field lies at offset 0.
  u32 head = 0;
  u32 previousNextAt = 0;
  for (const TiffIfd& ifd : chain) {
    TiffIfdPlace place;
    const u32 at = WriteIfd(ifd, isExif, place);
    if (head == 0) head = at;
    if (previousNextAt) w_.patch32(previousNextAt, at);
    previousNextAt = place.nextFieldAt;
    // An IFD without a label is written but not recorded. Labels must be unique across the whole
    // file, child IFDs included.
    if (!ifd.label().empty() && !out_.ifds.emplace(ifd.label(), std::move(place)).second) {
      throw std::invalid_argument("IFD label used twice: " + ifd.label());
    }
  }
  return head;
}

u32 TiffLayoutWriter::WriteIfd(const TiffIfd& ifd, bool isExif, TiffIfdPlace& place) {
  // TIFF wants entries in ascending tag order; a stable sort keeps repeated
  // tags in the order they were added.
  std::vector<const TiffIfd::Field*> fields;
  for (const auto& f : ifd.fields_) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->tag < b->tag; });

  w_.alignTo(2);
  place.offset = ToU32(w_.size());
  w_.u16v(static_cast<u16>(fields.size()));
  // The entries of an IFD must be contiguous, so all of them are written before any value. Their
  // counts can be computed now, while the value fields wait for the second loop.
  for (const auto* f : fields) {
    u32 count = 0;
    switch (f->kind) {
      case TiffIfd::Kind::Elements:
        // The count is in values, not elements: four elements of a rational type give a count of
        // 2.
        count = ToU32(f->elements.size() / (IsRational(f->type) ? 2 : 1));
        break;
      case TiffIfd::Kind::Bytes:
        count = ToU32(f->bytes.size() / TiffTypeBytes(f->type));
        break;
      case TiffIfd::Kind::Blobs:
        count = ToU32(f->blobs.size());
        break;
      case TiffIfd::Kind::SubIfds:
        // Only the head of each chain gets an offset here; the other IFDs of a chain are reached
        // through next links.
        count = ToU32(ifd.subChains_.size());
        break;
      case TiffIfd::Kind::Exif:
        count = 1;
        break;
    }
    // Recorded before the entry is written, so the size is the entry's own start. The list stays
    // parallel to the sorted fields, which the second loop relies on.
    place.entries.push_back({f->tag, ToU32(w_.size()), 0});
    w_.u16v(f->tag).u16v(static_cast<u16>(f->type)).u32v(count).u32v(0);
  }
  // Left at 0 for an Exif IFD, though its four zero bytes are still written below.
  if (!isExif) place.nextFieldAt = ToU32(w_.size());
  w_.u32v(0);  // the chain patches it

  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = *fields[i];
    TiffEntryPlace& entry = place.entries[i];
    std::vector<u64> offsets;
    switch (f.kind) {
      case TiffIfd::Kind::Elements:
        PlaceValues(entry.entryAt, Encode(w_.bigEndian(), f.type, f.elements), entry);
        break;
      case TiffIfd::Kind::Bytes:
        PlaceValues(entry.entryAt, f.bytes, entry);
        break;
      case TiffIfd::Kind::Blobs:
        // Blobs come before the array of their offsets, which is only known afterwards. One Long
        // offset then fits inline, while two take 8 bytes and land after the blobs.
        for (const auto& blob : f.blobs) {
          w_.alignTo(2);
          offsets.push_back(w_.size());
          place.blobsAt.push_back(ToU32(w_.size()));
          w_.raw(blob);
        }
        PlaceValues(entry.entryAt, Encode(w_.bigEndian(), f.type, offsets), entry);
        break;
      case TiffIfd::Kind::SubIfds:
        // The recursion appends to the shared buffer but fills its own place records, so the entry
        // reference held here stays valid.
        for (const auto& sub : ifd.subChains_) offsets.push_back(WriteChain(sub, false));
        PlaceValues(entry.entryAt, Encode(w_.bigEndian(), f.type, offsets), entry);
        break;
      case TiffIfd::Kind::Exif:
        offsets.push_back(WriteChain(ifd.exif_, true));
        PlaceValues(entry.entryAt, Encode(w_.bigEndian(), f.type, offsets), entry);
        break;
    }
  }
  return place.offset;
}

u32 TiffTypeBytes(TiffType type) {
  switch (type) {
    case TiffType::Byte:
    case TiffType::Ascii:
    case TiffType::SByte:
    case TiffType::Undefined:
      return 1;
    case TiffType::Short:
    case TiffType::SShort:
      return 2;
    case TiffType::Long:
    case TiffType::SLong:
    case TiffType::Float:
    case TiffType::Ifd:
      return 4;
    case TiffType::Rational:
    case TiffType::SRational:
    case TiffType::Double:
      return 8;
  }
  // Reached by a value cast from outside the enum. Callers divide by the result, so there is no
  // zero to fall back on.
  throw std::invalid_argument("unknown TIFF type");
}

const TiffEntryPlace& TiffIfdPlace::entry(u16 tag) const {
  // Searching backwards finds, among repeated tags, the one added last, because the sort that
  // ordered them was stable.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->tag == tag) return *it;
  }
  throw std::out_of_range("no entry with tag " + std::to_string(tag));
}

const TiffIfdPlace& TiffBuilt::ifd(const std::string& label) const {
  const auto it = ifds.find(label);
  if (it == ifds.end()) throw std::out_of_range("no IFD labelled " + label);
  return it->second;
}

TiffIfd& TiffIfd::add(u16 tag, TiffType type, std::vector<u64> elements) {
  // An even number of elements keeps the halved count in WriteIfd() exact.
  if (IsRational(type) && elements.size() % 2) {
    throw std::invalid_argument("a rational needs a numerator and a denominator");
  }
  fields_.push_back({tag, type, Kind::Elements, std::move(elements), {}, {}});
  return *this;
}

TiffIfd& TiffIfd::ascii(u16 tag, const std::string& text) {
  std::vector<u8> data(text.begin(), text.end());
  // The zero is part of the count: "abc" becomes 4 bytes and still fits inline.
  data.push_back(0);
  return bytes(tag, TiffType::Ascii, std::move(data));
}

TiffIfd& TiffIfd::bytes(u16 tag, TiffType type, std::vector<u8> data) {
  // Whole values only, so that the division giving the count leaves no remainder.
  if (data.size() % TiffTypeBytes(type)) throw std::invalid_argument("partial value");
  fields_.push_back({tag, type, Kind::Bytes, {}, std::move(data), {}});
  return *this;
}

TiffIfd& TiffIfd::rationals(u16 tag, TiffType type,
                            const std::vector<std::pair<u32, u32>>& values) {
  std::vector<u64> elements;
  for (const auto& [num, den] : values) {
    elements.push_back(num);
    elements.push_back(den);
  }
  return add(tag, type, std::move(elements));
}

TiffIfd& TiffIfd::floats(u16 tag, const std::vector<f32>& values) {
  std::vector<u64> elements;
  for (f32 v : values) {
    // The bit pattern travels as an integer, so Encode() can put it in the file's byte order like
    // any other 4-byte value.
    u32 b;
    std::memcpy(&b, &v, 4);
    elements.push_back(b);
  }
  return add(tag, TiffType::Float, std::move(elements));
}

TiffIfd& TiffIfd::doubles(u16 tag, const std::vector<f64>& values) {
  std::vector<u64> elements;
  for (f64 v : values) {
    u64 b;
    std::memcpy(&b, &v, 8);
    elements.push_back(b);
  }
  return add(tag, TiffType::Double, std::move(elements));
}

TiffIfd& TiffIfd::offsetsOf(u16 tag, TiffType type, std::vector<std::vector<u8>> blobs) {
  fields_.push_back({tag, type, Kind::Blobs, {}, {}, std::move(blobs)});
  return *this;
}

TiffIfd& TiffIfd::strip(std::vector<u8> data) {
  // The size must be read before the next line moves the data away. Adding 279 ahead of 273 does
  // no harm, since WriteIfd() sorts by tag.
  add(kStripByteCounts, TiffType::Long, {data.size()});
  return offsetsOf(kStripOffsets, TiffType::Long, {std::move(data)});
}

TiffIfd& TiffIfd::subIfds(std::vector<std::vector<TiffIfd>> chains, TiffType type) {
  // The chains live in the IFD rather than in the field, so a second SubIFDs field would point at
  // the same set.
  if (!subChains_.empty()) throw std::invalid_argument("SubIFDs given twice");
  subChains_ = std::move(chains);
  fields_.push_back({kSubIfds, type, Kind::SubIfds, {}, {}, {}});
  return *this;
}

TiffIfd& TiffIfd::exif(TiffIfd exifIfd, TiffType type) {
  if (!exif_.empty()) throw std::invalid_argument("Exif IFD given twice");
  // Held in a vector, which WriteIfd() can pass to WriteChain() directly as a chain of one.
  exif_.push_back(std::move(exifIfd));
  fields_.push_back({kExifIfd, type, Kind::Exif, {}, {}, {}});
  return *this;
}

TiffBuilt TiffFile::Build() const {
  TiffBuilt out;
  TiffLayoutWriter writer(big_, out);
  ByteWriter& w = writer.bytes();
  const u8 order = big_ ? 'M' : 'I';
  w.u8v(order).u8v(order).u16v(magic_).u32v(0);
  out.leadingAt = 8;
  w.raw(leading_);
  // Without a chain the header's first-IFD offset keeps its zero.
  if (!chain_.empty()) w.patch32(4, writer.WriteChain(chain_, false));
  w.alignTo(2);
  out.trailingAt = ToU32(w.size());
  w.raw(trailing_);
  // Taken last, once the patches and the trailing bytes are in the buffer.
  out.bytes = w.bytes();
  return out;
}

}  // namespace lumetra::test

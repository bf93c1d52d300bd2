/*
 * Serialises two kinds of header. CaptureFormatWriter records tagged entries per directory, and
 * its Build writes a 12-byte file header, then each directory followed directly by its own data,
 * patching offsets as positions become known. BuildRawH instead writes one fixed sequence of
 * fields with no directories. Both leave the byte order of words to ByteWriter, while larger
 * element data is swapped by ToFileOrder.
 */
#include "support/CaptureFormatWriter.h"

#include <cstring>

#include "support/ByteWriter.h"

namespace lumetra::test {

CaptureFormatWriter::CaptureFormatWriter(bool bigEndian, u32 formatCode)
    : big_(bigEndian), code_(formatCode), dirs_(1) {}

CaptureFormatWriter& CaptureFormatWriter::Value(u32 tag, u32 value) {
  return Raw(tag, 4, 4, value);
}

CaptureFormatWriter& CaptureFormatWriter::Float(u32 tag, float value) {
  u32 bits;
  std::memcpy(&bits, &value, 4);
  return Raw(tag, 4, 4, bits);
}

// Takes elements in host order; elementSize decides how Build swaps them, so it must match the
// real element width.
CaptureFormatWriter& CaptureFormatWriter::Data(u32 tag, u32 elementSize, const std::vector<u8>& hostBytes) {
  CaptureEntrySpec e;
  e.tag = tag;
  e.elementSize = elementSize;
  e.data = hostBytes;
  dirs_.back().entries.push_back(e);
  return *this;
}

CaptureFormatWriter& CaptureFormatWriter::U16s(u32 tag, const std::vector<u16>& values) {
  std::vector<u8> bytes(values.size() * 2);
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return Data(tag, 2, bytes);
}

CaptureFormatWriter& CaptureFormatWriter::U32s(u32 tag, const std::vector<u32>& values) {
  std::vector<u8> bytes(values.size() * 4);
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return Data(tag, 4, bytes);
}

// The terminator counts towards the stored size: three characters make 4 bytes and still fit
// inline, four make 5 and go to the data area.
CaptureFormatWriter& CaptureFormatWriter::Text(u32 tag, const std::string& text) {
  std::vector<u8> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return Data(tag, 1, bytes);
}

// Setting rawByteSize makes Build copy size and value as they are and append no data, so the two
// may contradict each other or point anywhere.
CaptureFormatWriter& CaptureFormatWriter::Raw(u32 tag, u32 elementSize, u32 byteSize, u32 value) {
  CaptureEntrySpec e;
  e.tag = tag;
  e.elementSize = elementSize;
  e.rawByteSize = byteSize;
  e.rawValue = value;
  dirs_.back().entries.push_back(e);
  return *this;
}

CaptureFormatWriter& CaptureFormatWriter::NewDirectory() {
  dirs_.emplace_back();
  return *this;
}

CaptureFormatWriter& CaptureFormatWriter::CountOverride(i32 count, int directory) {
  dirs_.at(directory).count = count;
  return *this;
}

CaptureFormatWriter& CaptureFormatWriter::NextOverride(u32 next, int directory) {
  dirs_.at(directory).next = next;
  return *this;
}

CaptureFormatWriter& CaptureFormatWriter::MarkOverride(u32 mark) {
  mark_ = mark;
  return *this;
}

CaptureFormatWriter& CaptureFormatWriter::DirectoryOffsetOverride(u32 offset) {
  directoryOffset_ = offset;
  return *this;
}

namespace {
// Host-order element bytes into file order.
std::vector<u8> ToFileOrder(const std::vector<u8>& host, u32 elementSize, bool big) {
  std::vector<u8> out = host;
  // The host is taken to be little-endian, so only big-endian files need swapping. Single bytes
  // and other widths pass through unchanged.
  if (!big || (elementSize != 2 && elementSize != 4)) return out;
  // Stops before an incomplete last element, which keeps its byte order.
  for (size_t i = 0; i + elementSize <= out.size(); i += elementSize)
    for (u32 a = 0, b = elementSize - 1; a < b; ++a, --b) std::swap(out[i + a], out[i + b]);
  return out;
}
}  // namespace

std::vector<u8> CaptureFormatWriter::Build() const {
  ByteWriter w(big_);
  // The mark reads the same in either order; an override is written as given.
  if (mark_) {
    ByteWriter le(false);
    le.u32v(*mark_);
    w.raw(le.bytes());
  } else {
    w.text(big_ ? "MMMM" : "IIII");
  }
  w.u32v(code_);
  // 12 is the size of this header (mark, code, offset), so by default it points at the first
  // directory right behind it.
  w.u32v(directoryOffset_.value_or(12));

  std::vector<u64> nextFields;
  for (size_t d = 0; d < dirs_.size(); ++d) {
    const Directory& dir = dirs_[d];
    const u64 dirStart = w.size();
    // nextFields still ends with the previous directory's link here, because this directory's own
    // field is pushed further down. The last directory keeps 0.
    if (d > 0) w.patch32(nextFields.back(), static_cast<u32>(dirStart));
    w.u32v(static_cast<u32>(dir.count.value_or(static_cast<i32>(dir.entries.size()))));
    nextFields.push_back(w.size());
    w.u32v(0);
    // Holds the position of each value field that awaits a data offset. 0 means nothing to patch,
    // which is unambiguous because the file header occupies position 0.
    std::vector<u64> valueFields;
    for (const CaptureEntrySpec& e : dir.entries) {
      w.u32v(e.tag).u32v(e.elementSize);
      if (e.rawByteSize) {
        w.u32v(*e.rawByteSize).u32v(e.rawValue.value_or(0));
        valueFields.push_back(0);
        continue;
      }
      w.u32v(static_cast<u32>(e.data.size()));
      valueFields.push_back(w.size());
      if (e.data.size() <= 4) {
        // Inline values are one host-order word, swapped like every word.
        u32 word = 0;
        // On a little-endian host the u16 pair 1, 2 becomes 0x00020001, stored big-endian as 00 02
        // 00 01. A reader that swaps the whole word gets the pair back in order.
        std::memcpy(&word, e.data.data(), e.data.size());
        w.u32v(word);
        valueFields.back() = 0;
      } else {
        w.u32v(0);
      }
    }
    // Data waits for a second pass so that the directory's entries stay contiguous.
    for (size_t i = 0; i < dir.entries.size(); ++i) {
      const CaptureEntrySpec& e = dir.entries[i];
      if (!valueFields[i]) continue;
      w.alignTo(4);
      w.patch32(valueFields[i], static_cast<u32>(w.size()));
      w.raw(ToFileOrder(e.data, e.elementSize, big_));
    }
    w.alignTo(4);
  }
  // Overrides are applied last, because the linking step in the loop above would overwrite them.
  for (size_t d = 0; d < dirs_.size(); ++d) {
    if (dirs_[d].next) w.patch32(nextFields[d], *dirs_[d].next);
  }
  return w.bytes();
}

// Produces the header alone: the frame and calibration offsets and sizes are copied from h, and
// the bytes they describe are not appended.
std::vector<u8> BuildRawH(const RawHHeader& h, bool bigEndian) {
  ByteWriter w(bigEndian);
  w.text(bigEndian ? "MMMM" : "IIII").u32v(kRawH).u32v(0);
  w.u32v(h.width).u32v(h.height);
  std::string model = h.model;
  // The field is exactly 16 bytes: shorter names are filled with zeros, longer ones are cut, and a
  // name of 16 or more leaves no terminator.
  model.resize(16, '\0');
  w.text(model);
  w.u32v(h.sensor).u32v(h.t260).u32v(h.t261);
  for (u32 v : h.matrix) w.u32v(v);
  for (u32 v : h.balance) w.u32v(v);
  for (u32 v : h.t264to270) w.u32v(v);
  w.u32v(h.frameOffset).u32v(h.frameSize).u32v(h.calibOffset).u32v(h.calibSize);
  w.zeros(8);
  w.u32v(h.t274).u32v(h.t275);
  return w.bytes();
}

}  // namespace lumetra::test

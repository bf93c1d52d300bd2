#pragma once
// Writes capture-format containers ("IIII"/"MMMM", a format code, one or two
// directories of 16-byte entries, their data blocks) and legacy RawH headers.
// Offsets are relative to the container's first byte, so the bytes can stand
// alone or be embedded in another container at any base.
#include <optional>
#include <string>
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

inline constexpr u32 kRawT = 0x52617754;
inline constexpr u32 kRawB = 0x52617742;
inline constexpr u32 kRawC = 0x52617743;
inline constexpr u32 kRawH = 0x52617748;

struct CaptureEntrySpec {
  u32 tag = 0;
  u32 elementSize = 4;
  // Data in host order; stored in file order (elements of 2 and 4 bytes are
  // swapped in big-endian containers). At most 4 bytes are stored inline.
  std::vector<u8> data;
  // Raw entry words instead of data: written as given (byte size and value).
  std::optional<u32> rawByteSize;
  std::optional<u32> rawValue;
};

class CaptureFormatWriter {
 public:
  explicit CaptureFormatWriter(bool bigEndian = false, u32 formatCode = kRawT);

  // Entries go to the current directory; NewDirectory starts the second one.
  CaptureFormatWriter& Value(u32 tag, u32 value);  // {tag, 4, 4, value}
  CaptureFormatWriter& Float(u32 tag, float value);
  CaptureFormatWriter& Data(u32 tag, u32 elementSize, const std::vector<u8>& hostBytes);
  CaptureFormatWriter& U16s(u32 tag, const std::vector<u16>& values);
  CaptureFormatWriter& U32s(u32 tag, const std::vector<u32>& values);
  CaptureFormatWriter& Text(u32 tag, const std::string& text);  // stored with a zero byte
  CaptureFormatWriter& Raw(u32 tag, u32 elementSize, u32 byteSize, u32 value);
  CaptureFormatWriter& NewDirectory();

  // Malformations: the stored entry count, the next offset of a directory, the
  // header's mark, format code or directory offset.
  CaptureFormatWriter& CountOverride(i32 count, int directory = 0);
  CaptureFormatWriter& NextOverride(u32 next, int directory = 0);
  CaptureFormatWriter& MarkOverride(u32 mark);
  CaptureFormatWriter& DirectoryOffsetOverride(u32 offset);

  std::vector<u8> Build() const;
  bool bigEndian() const { return big_; }

 private:
  struct Directory {
    std::vector<CaptureEntrySpec> entries;
    std::optional<i32> count;
    std::optional<u32> next;
  };
  bool big_;
  u32 code_;
  std::optional<u32> mark_;
  std::optional<u32> directoryOffset_;
  std::vector<Directory> dirs_;
};

// Fields of the 156-byte legacy header, in host order.
struct RawHHeader {
  u32 width = 0, height = 0;           // tags 256, 257
  std::string model;                   // tag 258, 16 bytes in place
  u32 sensor = 0, t260 = 0, t261 = 0;  // tags 259, 260, 261
  u32 matrix[9] = {};                  // tag 262
  u32 balance[3] = {};                 // tag 263
  u32 t264to270[7] = {};               // tags 264 .. 270
  u32 frameOffset = 0, frameSize = 0;  // tag 271
  u32 calibOffset = 0, calibSize = 0;  // tag 272
  u32 t274 = 0, t275 = 0;
};

// The header alone (156 bytes); data blocks may be appended by the caller.
std::vector<u8> BuildRawH(const RawHHeader& h, bool bigEndian);

}  // namespace lumetra::test

#pragma once
// The maker's capture-format directory: a 12-byte header (byte-order mark,
// format code, directory offset) and directories of 16-byte entries, or the
// legacy fixed RawH header. Offsets count from the header's position (base).
#include "capture/DataAccessor.h"
#include "foundation/Types.h"

namespace Vm::IC {

struct CaptureFormatEntry {
  u32 tag = 0;
  u32 elementSize = 0;  // 1, 2 or 4
  u32 byteSize = 0;
  u32 value = 0;  // the value itself when byteSize <= 4, else the data offset
};
static_assert(sizeof(CaptureFormatEntry) == 16);

inline constexpr u32 kCaptureMarkLittle = 0x49494949;  // "IIII"
inline constexpr u32 kCaptureMarkBig = 0x4D4D4D4D;     // "MMMM"
inline constexpr u32 kCaptureRawH = 0x52617748;
inline constexpr u32 kCaptureRawT = 0x52617754;
inline constexpr u32 kCaptureRawB = 0x52617742;
inline constexpr u32 kCaptureRawC = 0x52617743;
inline constexpr u32 kCaptureMaxEntries = 200;
inline constexpr u32 kCaptureLegacyHeaderSize = 156;
inline constexpr char kCaptureTagsSkipped[] = "Some Capturefile tags was skipped!\n";

// Kinds of tag values.
enum CaptureTagKind : u32 {
  kTagKindUnknown = 0,
  kTagKindU32 = 1,
  kTagKindFloat = 2,
  kTagKindU32Group2 = 3,
  kTagKindBlock = 4,
  kTagKindText = 5,
};

class CaptureFormat {
 public:
  CaptureFormat(u32 base = 0, u32 limit = 0);
  virtual ~CaptureFormat();

  // Sets the base and the limit of entry sizes. The limit holds only until
  // Read, which replaces it with the source's size; every offset and size is
  // checked against that.
  void SetRange(u32 base, u32 limit);
  // Reads the header at the base and one directory; a non-zero override is
  // used in place of the header's directory offset.
  bool Read(DataAccessor& source, u32 directoryOverride);
  void ReadLegacyHeader(const u8 header[kCaptureLegacyHeaderSize]);
  // raw holds the entry's words as stored in the file; check swaps them into
  // host order and refuses sizes above the limit.
  bool AddEntry(const CaptureFormatEntry& raw, bool check);
  void AddValueEntry(u32 tag, u32 elementSize, u32 byteSize, u32 valueOrOffset);

  const CaptureFormatEntry* FindTag(u32 tag) const;
  u32 GetTagSize(u32 tag) const;
  u32 GetTagValue(u32 tag) const;
  bool GetU32(u32 tag, u32& out) const;
  bool GetFloat(u32 tag, float& out) const;
  // Reads count bytes of the tag's data (or its inline value) into buffer.
  bool ReadData(DataAccessor& source, u32 tag, void* buffer, u32 count) const;

  static u32 TagKind(u32 tag);

  bool IsBigEndian() const { return bigEndian_; }
  u32 EntryCount() const { return entryCount_; }
  const CaptureFormatEntry& Entry(u32 index) const { return entries_[index]; }
  u32 Next() const { return next_; }
  u32 Base() const { return base_; }
  u32 Limit() const { return limit_; }
  const u8* Header() const { return header_; }

 private:
  u32 FromFile(u32 word) const;

  u8 header_[12] = {};
  bool bigEndian_ = false;
  CaptureFormatEntry entries_[kCaptureMaxEntries];
  u32 entryCount_ = 0;
  u32 base_ = 0;
  u32 limit_ = 0;
  u32 next_ = 0;
};

}  // namespace Vm::IC

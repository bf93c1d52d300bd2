#pragma once
// The kit's own reader of TIFF/Exif directories inside raw files (plain TIFF,
// TIFF/Exif with a MakerNote, DNG). It walks the IFD chain, the SubIFDs and
// the Exif IFD into one flat entry table, picks the raw, RGB and preview
// directories, and reads values from the file on request.
//
// Every offset and count comes from an untrusted file: the walk and every
// value read check them against the source's size in 64-bit arithmetic, and
// refuse what does not lie in the file.
#include "capture/CaptureTags.h"
#include "capture/DataAccessor.h"
#include "foundation/Types.h"

namespace Vm::IC {

// TIFF field types.
enum TiffFieldType : u16 {
  kTiffByte = 1,
  kTiffAscii = 2,
  kTiffShort = 3,
  kTiffLong = 4,
  kTiffRational = 5,
  kTiffSByte = 6,
  kTiffUndefined = 7,
  kTiffSShort = 8,
  kTiffSLong = 9,
  kTiffSRational = 10,
  kTiffFloat = 11,
  kTiffDouble = 12,
  kTiffIfd = 13,
};

// Size in bytes of one value of a field type; 0 for type 0 and types above 13.
u32 TiffTypeSize(u32 type);

class CDirectoryEntry {
 public:
  virtual ~CDirectoryEntry() = default;

  u32 position = 0;  // accessor position of the 12-byte entry
  u16 tag = 0;
  u16 type = 0;
  u32 count = 0;
  // Inline values (count x type size <= 4), at the start of the field in file
  // order, each element in host order; otherwise the absolute file offset.
  u32 value = 0;
  u32 ifdNumber = 0;  // 1, 2, ... in reading order, 10 skipped; kExifIfdNumber for Exif
};

struct TiffImageInfo {
  u16 width = 0;
  u16 height = 0;
  u16 bitsPerSample = 0;
  u16 samplesPerPixel = 0;  // 1 or 3
  bool bigEndian = false;
};

class TiffExifReader {
 public:
  static constexpr u32 kMaxEntries = 256;        // over all IFDs; also the most per IFD
  static constexpr u32 kMaxPendingSubIfds = 10;  // SubIFD offsets waiting at a time
  static constexpr u32 kExifIfdNumber = 10;      // IFD number of every Exif entry
  static constexpr u32 kNoIfdOffset = 0x0BAD0BAD;

  TiffExifReader() = default;
  ~TiffExifReader();
  TiffExifReader(const TiffExifReader&) = delete;
  TiffExifReader& operator=(const TiffExifReader&) = delete;

  void SetSource(DataAccessor* source) { source_ = source; }
  void SetImageInfo(TiffImageInfo* info) { imageInfo_ = info; }

  // Reads the 8-byte header at file offset 0 ("II" little-endian, anything
  // else big-endian; magic 42), then the directories.
  bool ReadHeader(bool readExif);
  // Walks every directory and chooses the raw, RGB and preview IFDs.
  bool ReadDirectories(bool readExif);

  // Last entry with the tag over all IFDs, or in one IFD; null when absent.
  CDirectoryEntry* FindEntry(u16 tag);
  CDirectoryEntry* FindEntryInIfd(u16 tag, u32 ifd);

  // Copies the entry's count values into buffer: inline values as they
  // stand, others read from source at the offset and, with swap, brought to
  // host order element by element. Values that need more than bufferSize
  // bytes are refused and nothing is written.
  static bool ReadValues(const CDirectoryEntry& entry, DataAccessor* source, void* buffer,
                         u64 bufferSize, bool swap);
  // The value of a SHORT or LONG entry (the first element of a SHORT).
  static bool GetShortOrLong(const CDirectoryEntry& entry, u32& out);
  // The first value of a SHORT or LONG entry, inline or at its offset. Values
  // behind an offset are refused unless the whole list lies in the file, as
  // a list that runs past the end is malformed however many of it are read.
  bool ReadFirstValue(const CDirectoryEntry& entry, u32& out) const;
  // One RATIONAL or SRATIONAL value as {numerator, denominator}; out is left
  // as it was on failure.
  bool ReadRational(const CDirectoryEntry& entry, DataAccessor* source, u32 out[2]) const;

  bool GetRawWidth(u16& out);
  bool GetRawHeight(u16& out);
  bool GetRgbWidth(u16& out);
  bool GetRgbHeight(u16& out);
  // ActiveArea {top, left, bottom, right} of the raw IFD as origin and size.
  bool GetActiveArea(u32& x, u32& y, u32& width, u32& height);

  // File offset of the IFD's first strip (or of the first tile of any IFD);
  // 8 when the file has neither, 0 when the offset cannot be read.
  u32 GetFirstStripOffset(u32 ifd);
  bool SeekToRawStrip();
  bool SeekToRgbStrip();

  bool IsRgbIfd(u32 ifd);
  void FillImageInfo(TiffImageInfo& info);
  // Reads byteCount bytes at the current position; 16-bit samples of a
  // big-endian file are brought to host order.
  bool ReadPixels(u16* buffer, u32 byteCount);

  u32 GetEntryCount() const { return entryCount_; }
  const CDirectoryEntry& GetEntry(u32 index) const { return entries_[index]; }
  bool IsBigEndian() const { return bigEndian_; }
  u32 GetRawIfd() const { return rawIfd_; }
  u32 GetRgbIfd() const { return rgbIfd_; }
  u32 GetPreviewIfd() const { return previewIfd_; }

 private:
  // How one directory's reading ended.
  enum class IfdRead { Ok, TableFull, Failed };

  IfdRead ReadIfd(u32 offset, u32 ifdNumber, bool withNextOffset, u32& nextOffset,
                  u32& subIfdCount);
  bool PushSubIfdArray(u32 arrayOffset, u32 count);
  bool IsVisited(u32 offset) const;
  void ChooseIfds();
  bool GetSize(u16 tag, u32 ifd, u16& out);
  u32 RawIfdOrFirst() const { return rawIfd_ ? rawIfd_ : 1; }

  TiffImageInfo* imageInfo_ = nullptr;
  DataAccessor* source_ = nullptr;
  CDirectoryEntry entries_[kMaxEntries];
  u32 entryCount_ = 0;
  bool bigEndian_ = false;
  u32 rawIfd_ = 0;
  u32 rgbIfd_ = 0;
  u32 previewIfd_ = 0;

  // Walk state: waiting SubIFD offsets, and the offsets of IFDs already read
  // (also a bound on how many IFDs one file may have, so that long chains of
  // empty IFDs end too).
  u32 pending_[kMaxPendingSubIfds] = {};
  u32 pendingCount_ = 0;
  u32 visited_[kMaxEntries] = {};
  u32 visitedCount_ = 0;
};

}  // namespace Vm::IC

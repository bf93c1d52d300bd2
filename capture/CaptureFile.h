#pragma once
// Reader of one raw container. It identifies the container kind (the maker's
// capture-format container, bare or in a ZIP wrapper; a TIFF/Exif file with
// the capture-format directory in its MakerNote; DNG; plain TIFF; headerless
// raw), reads its directories, fills CaptureInfo and the row-offset table,
// and then serves tag queries, the black-clamp blocks, the calibration blob,
// the compressed frame and the thumbnail. Every query reads the file again.
//
// Everything read from the file is untrusted: offsets, counts and sizes are
// checked in 64-bit arithmetic against the source before they are used.
#include <memory>

#include "capture/CaptureFormat.h"
#include "capture/CaptureTags.h"
#include "capture/DataAccessor.h"
#include "capture/TiffExifReader.h"
#include "foundation/Types.h"

namespace Vm::IC {

class ThreadPool;

// Container kinds.
enum CaptureKind : u32 {
  kCaptureKindNone = 0,        // not identified (the open failed)
  kCaptureKindHeaderless = 1,  // u16 width, u16 height, then 16-bit samples
  kCaptureKindTiff = 2,        // plain TIFF: no MakerNote, no DNGVersion
  kCaptureKindCapture = 3,     // the maker's container ("IIII"/"MMMM")
  kCaptureKindExif = 4,        // TIFF/Exif whose MakerNote holds the capture format
  kCaptureKindClassifying = 5, // TIFF/Exif while the open classifies it
  kCaptureKindDng = 6,         // TIFF with DNGVersion
};

// The row-offset table the image object lends to the reader: two directories
// of at most 10,760 rows.
inline constexpr u32 kRowOffsetTableEntries = 21520;
// First table entry while the offsets have not been read.
inline constexpr u32 kRowOffsetsNotRead = 0x0BAD0BAD;

// Headerless files larger than this many pixels are refused.
inline constexpr u64 kHeaderlessMaxPixels = 200000000;

inline constexpr char kInvalidCaptureFile[] = "Invalid Capture file\n";
inline constexpr char kInvalidSecondDirectory[] = "Invalid second Capture Format Dir\n";
inline constexpr char kInvalidExifFile[] = "Invalid Exif file\n";
inline constexpr char kTiffSizeLine[] = "Tiff: %u  %u\n";
inline constexpr char kDngSizeLine[] = "DNG: %d  %d\n";
inline constexpr char kUnsupportedCaptureFormat[] = "Unsupported CaptureFile format";

// Image information of one open container, cleared and refilled by every
// parse. Sources by kind: capture tags (kinds 3 and 4), the TIFF structure
// (kinds 2 and 6), Exif values (kinds 2, 4 and 6), the headerless header.
struct CaptureInfo {
  u32 fullWidth = 0;  // sensor frame in pixels
  u32 fullHeight = 0;
  u32 activeLeft = 0;
  u32 activeTop = 0;
  u32 activeWidth = 0;
  u32 activeHeight = 0;
  i32 rotation = 0;       // degrees: 0, 90, -90 or 180
  u32 rawFormatCode = 0;  // line-encoding mode of the frame
  f32 colorBalance[3] = {};
  f32 colorMatrix[9] = {};  // row-major
  u32 sensorType = 0;
  f32 apertureValue = 0;  // APEX; all bits set when unknown
  char lensName[40] = {};
  u32 blackLevel = 0;
  u32 gainExponent = 0;  // the frame gain is 2 to this power; all bits set when unknown
  u32 baseGain = 0;
  f32 gainFactor = 0;
  u32 iso = 0;
  u32 blackClampFactor = 0;
  u32 tag553 = 0;
  u32 rowBlackCount = 0;
  u32 columnBlackCount = 0;
  u32 rgbWidth = 0;  // the TIFF RGB image, which is the thumbnail
  u32 rgbHeight = 0;
  u32 calibrationSize = 0;
  u32 blackClampSizes[kBlackClampBlockCount] = {};
  u32 frameSize = 0;  // bytes of the compressed frame
};

class CaptureFile {
 public:
  // The pool is not kept: every read runs on the caller's thread, and
  // ReadRawImage reads the frame on the pool its caller hands it.
  explicit CaptureFile(ThreadPool* pool);
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // The table (kRowOffsetTableEntries entries) that the open fills; not owned.
  void SetRowOffsetTable(u32* table) { rowOffsets_ = table; }

  // Stores the source (not owned) and opens it.
  bool Attach(DataAccessor* source, bool readExif);
  // Identifies the container, reads its directories, fills Info() and, when
  // the frame needs them, the row offsets (into the table set before; its
  // first entry is kRowOffsetsNotRead while they are not read). readExif
  // also reads the Exif IFD, where a MakerNote usually stands. After a
  // failure the object answers nothing useful.
  bool Open(bool readExif);
  // Fills Info() for the identified kind; false for a frame of no size or
  // one that cannot be in the file. Throws std::invalid_argument for a kind
  // it does not handle.
  bool ParseImageInfo();
  // Exif values that replace what the container gave: active size, ISO,
  // raw format code, aperture.
  void ReadExifInfo();

  // Byte size of the last entry with the tag in the first directory, 0 when
  // absent (nothing is written then).
  u32 GetCaptureTagInfo(u16 tag, u16* type, u32* count, u32* value) const;
  // Whether the first directory has an entry with the tag (of any size).
  bool HasCaptureTag(u16 tag) const;
  bool ReadCaptureTag(u16 tag, void* buffer, u32 size) const;
  // The entry of the raw IFD, else the last one of any IFD; returns type size
  // x count (0xFFFFFFFF when that does not fit 32 bits), 0 when absent.
  u32 GetTiffTagInfo(u16 tag, u16* type, u32* count, u32* value) const;
  // False when the tag is absent or its values cannot lie in the file.
  bool TiffTagLiesInFile(u16 tag) const;
  bool ReadTiffTag(u16 tag, void* buffer, u32 size) const;

  // Total size of the black-clamp block; layout (1 to 7) is written only
  // when a black-clamp tag exists.
  u32 GetBlackClampLayout(u32& layout) const;
  // size must be the layout's total as GetBlackClampLayout reports it.
  // Bytes the total counts but no block fills are set to 0.
  bool ReadBlackClampBlock(void* buffer, u32 size, u32 layout) const;

  // Throws std::invalid_argument for a kind without a frame.
  bool SeekToRawData();
  // buffer holds at least Info().frameSize bytes; a frame of no bytes fails.
  // With a pool a large frame is read in pieces side by side, by positional
  // reads of the open source (DataAccessor::ReadAt); the bytes are the same.
  // A source that cannot read at a position is read in one piece.
  bool ReadRawImage(void* buffer, ThreadPool* pool = nullptr);
  // buffer holds at least Info().calibrationSize bytes; capture kinds only.
  bool ReadCalibrationData(void* buffer) const;
  // The RGB image of a plain TIFF or a TIFF/Exif file, 8-bit RGB,
  // interleaved; (0, 0) asks for it at its own size, any other size must be
  // its own.
  bool ReadThumbnail(u8* buffer, u32 width, u32 height);
  // Bytes of that image (width x height x 3) when the file holds all of them
  // from its first strip on; 0 when there is none or it cannot lie in the
  // file, so that a caller allocates nothing for it.
  u32 ThumbnailBytesInFile();

  const CaptureInfo& Info() const { return info_; }
  u32 Kind() const { return kind_; }

 private:
  bool OpenCaptureFormat(u32 base);
  // TIFF/Exif files are read at absolute positions: never inside a wrapper.
  bool ClassifyTiff(bool readExif);
  // Looks for a stored "0.OXR" entry and, when there is one, takes its data
  // offset as base and its first word; false only when that cannot be read.
  bool ScanZip(u32& base, u32& word, bool& found);
  bool ReadCaptureTags();
  // Up to capacity bytes of a capture tag's own data; the rest is zero.
  void ReadCaptureBytes(u32 tag, void* out, u32 capacity) const;
  void RecountColumns();
  bool ReadRowOffsets();
  void FillTiffSizes();
  void ReadDngBalance();
  CDirectoryEntry* FindTiffEntry(u16 tag) const;
  // ThumbnailBytesInFile, and where the image's first strip starts.
  u32 LocateThumbnail(u32& offset);
  // The blocks a layout reads, and those it counts without reading.
  u64 BlackClampTotal(u32 layout) const;

  CaptureInfo info_;
  u32* rowOffsets_ = nullptr;
  DataAccessor* source_ = nullptr;
  std::unique_ptr<TiffExifReader> tiff_;
  std::unique_ptr<TiffImageInfo> tiffInfo_;
  std::unique_ptr<CaptureFormat> first_;
  std::unique_ptr<CaptureFormat> second_;
  u32 kind_ = kCaptureKindNone;
  u16 headerlessWidth_ = 0;
  u16 headerlessHeight_ = 0;
};

}  // namespace Vm::IC

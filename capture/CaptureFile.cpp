/*
 * Opens a raw container in stages and then answers queries from what the stages left behind. Open
 * looks at the first four bytes, picks the kind and reads the directories; ParseImageInfo turns
 * them into info_; ReadRowOffsets fills the caller's table last. Later calls choose by kind_
 * between the capture directories first_ and second_ and the TIFF reader tiff_, and take their
 * sizes from info_, so they need an open that succeeded. File bytes come through source_, which is
 * borrowed and has to outlive the use of the object.
 */
#include "capture/CaptureFile.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/ByteOrder.h"
#include "foundation/Logger.h"
#include "foundation/ThreadPool.h"

namespace Vm::IC {

namespace {

constexpr u32 kZipLocalHeader = 0x04034B50;
constexpr u32 kZipLocalHeaderSize = 30;
constexpr char kZipEntryName[] = "0.OXR";
constexpr u32 kZipEntryNameLength = 5;

constexpr u32 kTiffMarkLittle = 0x4949;  // "II"
constexpr u32 kTiffMarkBig = 0x4D4D;     // "MM"
constexpr u32 kHeaderlessHeaderSize = 4;

constexpr u32 kCompressionLosslessJpeg = 7;
constexpr u32 kRawFormatDngJpeg = 20;

// Sensor types whose default gain factor is 1.2.
constexpr u32 kSensorHighGainA = 19;
constexpr u32 kSensorHighGainB = 20;

// In a capture container these codes make the row-offset table mandatory: the open fails without a
// RowOffsetTable tag of the right size. With other codes the table is read only when the tag is
// there.
bool NeedsRowOffsets(u32 rawFormatCode) {
  switch (rawFormatCode) {
    case 3:
    case 5:
    case 6:
    case 8:
    case 9:
    case 11:
    case 12:
      return true;
    default:
      return false;
  }
}

i32 RotationOf(u32 orientation) {
  switch (orientation) {
    case 1:
      return 90;
    case 2:
      return -90;
    case 3:
      return 180;
    default:
      return 0;
  }
}

}  // namespace

// All four helper objects exist from construction on, because queries such as GetCaptureTagInfo
// and FindTiffEntry dereference them without a null check.
CaptureFile::CaptureFile(ThreadPool*)
    : tiff_(std::make_unique<TiffExifReader>()),
      tiffInfo_(std::make_unique<TiffImageInfo>()),
      first_(std::make_unique<CaptureFormat>(0, 0)),
      second_(std::make_unique<CaptureFormat>(0, 0)) {
  tiff_->SetImageInfo(tiffInfo_.get());
}

CaptureFile::~CaptureFile() = default;

bool CaptureFile::Attach(DataAccessor* source, bool readExif) {
  source_ = source;
  tiff_->SetSource(source);
  return Open(readExif);
}

// Rebuilds the readers before the first byte is looked at, so the object can be opened again with
// the same source. A false return can come from any stage, and members filled by the earlier
// stages then keep their values.
bool CaptureFile::Open(bool readExif) {
  // Nothing of an earlier open may answer for this one.
  tiff_ = std::make_unique<TiffExifReader>();
  tiff_->SetSource(source_);
  *tiffInfo_ = TiffImageInfo{};
  // The new reader knows neither source nor image info, so both are handed over again. tiffInfo_
  // itself is cleared in place and not replaced, which keeps the pointer given here valid.
  tiff_->SetImageInfo(tiffInfo_.get());
  first_ = std::make_unique<CaptureFormat>(0, 0);
  second_ = std::make_unique<CaptureFormat>(0, 0);
  info_ = CaptureInfo{};
  kind_ = kCaptureKindNone;
  headerlessWidth_ = headerlessHeight_ = 0;

  if (!source_) return false;
  u8 head[4];
  if (!source_->ReadRange(0, head, sizeof head)) return false;
  // Loaded little-endian whatever the container's own byte order, so the first two file bytes are
  // the low half of word. That is why the TIFF test below masks with 0xFFFF.
  u32 word = LoadU32(head, false);
  u32 base = 0;

  if (word == kZipLocalHeader) {
    bool found = false;
    if (!ScanZip(base, word, found)) return false;
    // Only a capture-format container is located by the entry's offset; the
    // TIFF and headerless forms are read at absolute file positions, which
    // inside a wrapper would be the wrapper's own bytes.
    if (found && word != kCaptureMarkLittle && word != kCaptureMarkBig) return false;
  }

  if (word == kCaptureMarkLittle || word == kCaptureMarkBig) {
    if (!OpenCaptureFormat(base)) return false;
  } else if ((word & 0xFFFF) == kTiffMarkLittle || (word & 0xFFFF) == kTiffMarkBig) {
    if (!ClassifyTiff(readExif)) return false;
  } else {
    kind_ = kCaptureKindHeaderless;
    // The bytes 40 1F 60 17 give the word 0x17601F40, so the width is 0x1F40 = 8000 and the height
    // 0x1760 = 5984. ParseImageInfo checks that the file can hold that many samples.
    headerlessWidth_ = static_cast<u16>(word & 0xFFFF);
    headerlessHeight_ = static_cast<u16>(word >> 16);
  }

  // Has to come before ReadRowOffsets, which decides by info_.rawFormatCode and sizes the table by
  // info_.fullHeight.
  if (!ParseImageInfo()) return false;
  return ReadRowOffsets();
}

// Walks the ZIP local headers from the start of the file without using the central directory.
// Running out of headers is a normal end, returned as true with found still false and base and
// word untouched.
bool CaptureFile::ScanZip(u32& base, u32& word, bool& found) {
  found = false;
  // Positions are 64-bit and every step moves forward by at least one
  // header, so the scan ends once a header no longer lies in the file.
  u64 at = 0;
  for (;;) {
    u8 header[kZipLocalHeaderSize];
    u8 name[kZipEntryNameLength];
    if (!source_->ReadRange(at, header, sizeof header)) return true;
    // Offset 8 is the compression method, and 0 means stored. A compressed entry ends the whole
    // scan instead of being skipped.
    if (LoadU32(header, false) != kZipLocalHeader || LoadU16(header + 8, false) != 0) return true;
    // Five bytes are read whatever the entry's name length is. For a shorter name they run on into
    // what follows it, so the length test below is needed as well as the comparison.
    if (!source_->ReadRange(at + kZipLocalHeaderSize, name, sizeof name)) return true;
    // Folds the local copy to upper case, so that an entry named 0.oxr matches too.
    for (u8& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<u8>(c - 'a' + 'A');
    }
    const u16 nameLength = LoadU16(header + 26, false);
    // The data starts behind the fixed header, the name and the extra field: a header at 0 with a
    // 5-byte name and 4 extra bytes puts it at 30 + 5 + 4 = 39.
    const u64 data = at + kZipLocalHeaderSize + nameLength + LoadU16(header + 28, false);
    if (nameLength == kZipEntryNameLength && std::memcmp(name, kZipEntryName, sizeof name) == 0) {
      u8 first[4];
      if (!source_->ReadRange(data, first, sizeof first)) return false;
      base = static_cast<u32>(data);  // inside the file, so below 4 GiB
      word = LoadU32(first, false);
      found = true;
      return true;
    }
    // Offset 22 is the uncompressed size, which for a stored entry is also the size it takes in
    // the file. With data at 39 and a size of 100 the next header is expected at 139.
    at = data + LoadU32(header + 22, false);
  }
}

// Both directories count their offsets from the same base, which is 0 for a bare container and the
// entry's data offset in a ZIP. A Next() of 0 means there is no second directory; one that is
// announced but unreadable fails the open.
bool CaptureFile::OpenCaptureFormat(u32 base) {
  kind_ = kCaptureKindCapture;
  first_->SetRange(base, source_->size);
  second_->SetRange(base, source_->size);
  if (!first_->Read(*source_, 0)) {
    LogError("%s", kInvalidCaptureFile);
    return false;
  }
  if (first_->Next() != 0 && !second_->Read(*source_, first_->Next())) {
    LogError("%s", kInvalidSecondDirectory);
    return false;
  }
  return true;
}

// The MakerNote decides before the DNG mark does: a DNG whose note holds a readable capture
// directory becomes kCaptureKindExif. With readExif false, a note that stands in the Exif IFD is
// not seen, and the file is then classed as DNG or plain TIFF.
bool CaptureFile::ClassifyTiff(bool readExif) {
  kind_ = kCaptureKindClassifying;
  if (!tiff_->ReadHeader(readExif)) return false;
  const bool dng = tiff_->FindEntry(TiffTag::DngVersion) != nullptr;
  const CDirectoryEntry* makerNote = tiff_->FindEntry(TiffTag::MakerNote);
  if (!makerNote) {
    kind_ = dng ? kCaptureKindDng : kCaptureKindTiff;
    return true;
  }

  // The MakerNote's offset is the capture-format container's base.
  kind_ = kCaptureKindExif;
  const u32 noteBase = makerNote->value;
  // A length of 0 asks only that the note's offset lies in the file; whether a directory stands
  // there is left to Read.
  bool ok = source_->Contains(noteBase, 0);
  if (ok) {
    first_->SetRange(noteBase, source_->size);
    ok = first_->Read(*source_, 0);
  }
  if (!ok) {
    if (dng) {
      // Not a capture-format directory: a DNG keeps no capture tags.
      first_ = std::make_unique<CaptureFormat>(0, 0);
      kind_ = kCaptureKindDng;
      return true;
    }
    LogError("%s", kInvalidExifFile);
    return false;
  }
  // The DNG fallback above covers the first directory only. Once that one has been read, a broken
  // second directory fails the open for a DNG as well.
  if (first_->Next() != 0) {
    second_->SetRange(noteBase, source_->size);
    if (!second_->Read(*source_, first_->Next())) {
      LogError("%s", kInvalidSecondDirectory);
      return false;
    }
  }
  return true;
}

bool CaptureFile::ParseImageInfo() {
  info_ = CaptureInfo{};
  // All bits set is a NaN, which compares unequal even to itself, so code that asks whether the
  // aperture is known has to test the bits.
  info_.apertureValue = std::bit_cast<f32>(0xFFFFFFFFu);
  info_.gainExponent = 0xFFFFFFFFu;
  info_.gainFactor = 1.0f;

  u64 frameBytes = 0;
  switch (kind_) {
    case kCaptureKindHeaderless: {
      const u64 pixels = u64{headerlessWidth_} * headerlessHeight_;
      // A larger frame leaves both sizes 0, and the test at the end of the method then refuses it.
      if (pixels <= kHeaderlessMaxPixels) {
        info_.fullWidth = headerlessWidth_;
        info_.fullHeight = headerlessHeight_;
      }
      frameBytes = u64{info_.fullWidth} * info_.fullHeight * 2;
      info_.rawFormatCode = 0;
      // A headerless file is nothing but its header and samples: one that
      // cannot hold them is not one.
      if (!source_ || !source_->Contains(kHeaderlessHeaderSize, frameBytes)) return false;
      break;
    }
    case kCaptureKindTiff:
      tiff_->FillImageInfo(*tiffInfo_);
      FillTiffSizes();
      info_.fullWidth = tiffInfo_->width;
      info_.fullHeight = tiffInfo_->height;
      // The comparison keeps the unsigned subtraction from wrapping: a width of 4012 gives 4000,
      // and a width of 12 or less gives 0. ReadExifInfo runs afterwards and may replace this
      // default.
      info_.activeWidth = info_.fullWidth > 12 ? info_.fullWidth - 12 : 0;
      info_.activeHeight = info_.fullHeight > 11 ? info_.fullHeight - 11 : 0;
      frameBytes = u64{info_.fullWidth} * info_.fullHeight * 2;
      std::printf(kTiffSizeLine, info_.fullWidth, info_.fullHeight);
      ReadExifInfo();
      break;
    case kCaptureKindCapture:
      if (!ReadCaptureTags()) return false;
      frameBytes = info_.frameSize;
      break;
    case kCaptureKindExif:
      tiff_->FillImageInfo(*tiffInfo_);
      FillTiffSizes();
      // Exif values are read before the capture tags, so that where both give a value, such as the
      // ISO or the active size, the capture tag has the last word.
      ReadExifInfo();
      if (!ReadCaptureTags()) return false;
      frameBytes = info_.frameSize;
      break;
    case kCaptureKindDng: {
      tiff_->FillImageInfo(*tiffInfo_);
      FillTiffSizes();
      // A raw IFD number of 0 stands for none found, and the lookups below then try IFD 1. Entries
      // found there replace the sizes FillImageInfo gave.
      const u32 rawIfd = tiff_->GetRawIfd() ? tiff_->GetRawIfd() : 1;
      info_.fullWidth = tiffInfo_->width;
      info_.fullHeight = tiffInfo_->height;
      if (const CDirectoryEntry* e = tiff_->FindEntryInIfd(TiffTag::ImageWidth, rawIfd)) {
        TiffExifReader::GetShortOrLong(*e, info_.fullWidth);
      }
      if (const CDirectoryEntry* e = tiff_->FindEntryInIfd(TiffTag::ImageLength, rawIfd)) {
        TiffExifReader::GetShortOrLong(*e, info_.fullHeight);
      }
      frameBytes = u64{info_.fullWidth} * info_.fullHeight * 2;
      std::printf(kDngSizeLine, static_cast<int>(info_.fullWidth), static_cast<int>(info_.fullHeight));
      info_.activeWidth = info_.fullWidth;
      info_.activeHeight = info_.fullHeight;
      u32 x = 0, y = 0, w = 0, h = 0;
      if (tiff_->GetActiveArea(x, y, w, h)) {
        info_.activeLeft = x;
        info_.activeTop = y;
        info_.activeWidth = w;
        info_.activeHeight = h;
      }
      u32 compression = 0;
      if (const CDirectoryEntry* e = tiff_->FindEntryInIfd(TiffTag::Compression, rawIfd);
          e && TiffExifReader::GetShortOrLong(*e, compression) &&
          compression == kCompressionLosslessJpeg) {
        info_.rawFormatCode = kRawFormatDngJpeg;
      }
      ReadDngBalance();
      // Runs last, so PixelXDimension, PixelYDimension and CompressedBitsPerPixel entries replace
      // the active size and the format code set above.
      ReadExifInfo();
      break;
    }
    default:
      throw std::invalid_argument(kUnsupportedCaptureFormat);
  }

  // The frame is read with a 32-bit size; a larger one cannot be in the file.
  if (frameBytes > 0xFFFFFFFFull) return false;
  // The cast loses nothing after the check above: a frame of 50,000 x 50,000 samples would need
  // 5,000,000,000 bytes and has already been refused.
  info_.frameSize = static_cast<u32>(frameBytes);
  return info_.fullWidth != 0 && info_.fullHeight != 0;
}

void CaptureFile::FillTiffSizes() {
  u16 w = 0, h = 0;
  info_.rgbWidth = tiff_->GetRgbWidth(w) ? w : 0;
  info_.rgbHeight = tiff_->GetRgbHeight(h) ? h : 0;
}

// The gains are the reciprocals of the neutral values, formed by swapping numerator and
// denominator: a neutral of 5/10 gives a gain of 10/5 = 2.
void CaptureFile::ReadDngBalance() {
  const CDirectoryEntry* e = tiff_->FindEntry(TiffTag::AsShotNeutral);
  if (!e) {
    std::fill(std::begin(info_.colorBalance), std::end(info_.colorBalance), 1.0f);
    return;
  }
  if (e->type != kTiffRational || e->count != 3) return;
  u32 v[6];  // numerator, denominator of each channel
  if (!TiffExifReader::ReadValues(*e, source_, v, sizeof v, tiff_->IsBigEndian())) return;
  for (int i = 0; i < 3; ++i) {
    // A zero neutral value has no reciprocal: that channel keeps unit gain
    // rather than a gain of 0 or infinity.
    const u32 num = v[2 * i], den = v[2 * i + 1];
    info_.colorBalance[i] = num ? static_cast<f32>(den) / static_cast<f32>(num) : 1.0f;
  }
}

void CaptureFile::ReadExifInfo() {
  u32 v = 0;
  if (const CDirectoryEntry* e = tiff_->FindEntry(TiffTag::PixelXDimension); e && tiff_->ReadFirstValue(*e, v)) {
    info_.activeWidth = v;
  }
  if (const CDirectoryEntry* e = tiff_->FindEntry(TiffTag::PixelYDimension); e && tiff_->ReadFirstValue(*e, v)) {
    info_.activeHeight = v;
  }
  if (const CDirectoryEntry* e = tiff_->FindEntry(TiffTag::IsoSpeedRatings); e && tiff_->ReadFirstValue(*e, v)) {
    info_.iso = v;
  }
  u32 r[2] = {};
  if (const CDirectoryEntry* e = tiff_->FindEntry(TiffTag::CompressedBitsPerPixel);
      e && tiff_->ReadRational(*e, source_, r)) {
    // Only the numerator is taken, because the code is a whole number carried in a rational field;
    // the denominator is ignored.
    info_.rawFormatCode = r[0];
  }
  if (const CDirectoryEntry* e = tiff_->FindEntry(TiffTag::ApertureValue);
      e && tiff_->ReadRational(*e, source_, r) && r[1] != 0) {
    // ReadRational delivers raw 32-bit words, so a signed type needs the casts: -1/2 would
    // otherwise come out as 4294967295/2. A zero denominator never gets here and leaves the marker
    // for an unknown aperture in place.
    info_.apertureValue = e->type == kTiffSRational
                              ? static_cast<f32>(static_cast<i32>(r[0])) / static_cast<f32>(static_cast<i32>(r[1]))
                              : static_cast<f32>(r[0]) / static_cast<f32>(r[1]);
  }
}

void CaptureFile::ReadCaptureBytes(u32 tag, void* out, u32 capacity) const {
  std::memset(out, 0, capacity);
  const CaptureFormatEntry* e = first_->FindTag(tag);
  if (!e) return;
  // Only the tag's own bytes: a shorter tag leaves the rest zero.
  const u32 count = std::min(e->byteSize, capacity);
  // The bytes go through a local buffer so that a failed read leaves out all zero and not half
  // filled. It also sets a limit: if count exceeds 64 nothing is copied. The largest field read
  // this way is lensName with 40 bytes.
  u8 bytes[64];
  if (count > sizeof bytes || !first_->ReadData(*source_, tag, bytes, count)) return;
  std::memcpy(out, bytes, count);
}

bool CaptureFile::ReadCaptureTags() {
  const CaptureFormat& d = *first_;
  info_.frameSize = d.GetTagSize(CaptureTag::Frame);
  d.GetU32(CaptureTag::FullWidth, info_.fullWidth);
  d.GetU32(CaptureTag::FullHeight, info_.fullHeight);
  d.GetU32(CaptureTag::ActiveLeft, info_.activeLeft);
  d.GetU32(CaptureTag::ActiveTop, info_.activeTop);
  d.GetU32(CaptureTag::ActiveWidth, info_.activeWidth);
  d.GetU32(CaptureTag::ActiveHeight, info_.activeHeight);
  d.GetU32(CaptureTag::RawFormatCode, info_.rawFormatCode);
  d.GetU32(CaptureTag::SensorType, info_.sensorType);
  d.GetU32(CaptureTag::Iso, info_.iso);
  d.GetU32(CaptureTag::GainExponent, info_.gainExponent);
  d.GetU32(CaptureTag::BaseGain, info_.baseGain);
  d.GetU32(CaptureTag::BlackLevel, info_.blackLevel);
  d.GetU32(CaptureTag::BlackClampFactor, info_.blackClampFactor);
  d.GetU32(CaptureTag::RowBlackCount, info_.rowBlackCount);
  d.GetU32(CaptureTag::ColumnBlackCount, info_.columnBlackCount);
  d.GetU32(CaptureTag::Tag553, info_.tag553);
  // This default belongs between two reads: the sensor type must be known already, and the
  // GainFactor tag read next overrides it.
  if (info_.sensorType == kSensorHighGainA || info_.sensorType == kSensorHighGainB) {
    info_.gainFactor = 1.2f;
  }
  d.GetFloat(CaptureTag::GainFactor, info_.gainFactor);
  ReadCaptureBytes(CaptureTag::LensName, info_.lensName, sizeof info_.lensName);
  d.GetFloat(CaptureTag::ApertureValue, info_.apertureValue);
  u32 orientation = 0;
  if (d.GetU32(CaptureTag::Orientation, orientation)) info_.rotation = RotationOf(orientation);
  ReadCaptureBytes(CaptureTag::ColorBalance, info_.colorBalance, sizeof info_.colorBalance);
  ReadCaptureBytes(CaptureTag::ColorMatrix, info_.colorMatrix, sizeof info_.colorMatrix);
  info_.calibrationSize = d.GetTagSize(CaptureTag::CalibrationBlob);
  // Only sizes are collected here. ReadBlackClampBlock fetches the bytes later and picks the
  // directory by the same rule, so the two places have to change together.
  for (u32 i = 0; i < kBlackClampBlockCount; ++i) {
    const CaptureFormat& dir = i == kBlackClamp602Second ? *second_ : d;
    info_.blackClampSizes[i] = dir.GetTagSize(kBlackClampBlockTags[i]);
  }
  // Works on columnBlackCount in place, so it has to follow the read of that tag.
  RecountColumns();

  // The block is allocated and read with a 32-bit size.
  if (BlackClampTotal(ChooseBlackClampLayout(info_.blackClampSizes)) > 0xFFFFFFFFull) {
    LogError("%s", kInvalidCaptureFile);
    return false;
  }
  return true;
}

// There are three outcomes: without the enabling tag, or with a step tag missing or zero, the
// count stays as read; inside [low, high] it is recomputed; outside that range it becomes 0.
void CaptureFile::RecountColumns() {
  const CaptureFormat& d = *first_;
  u32 enabled = 0, a = 0, low = 0, high = 0;
  if (!d.GetU32(CaptureTag::ColumnRecount, enabled) || enabled == 0) return;
  if (!d.GetU32(CaptureTag::ColumnRecountStep, a) || !d.GetU32(CaptureTag::ColumnRecountLow, low) ||
      !d.GetU32(CaptureTag::ColumnRecountHigh, high) || a == 0) {
    return;
  }
  // Unsigned 32-bit arithmetic throughout, wrap included.
  const u32 v = info_.columnBlackCount;
  if (low <= v && v <= high) {
    const u32 divisor = 2 * a + 2;
    // With v = 20, low = 10 and a = 2 the divisor is 6 and the result 2 * ((10 + 4) / 6) = 4, so
    // it is always even. The divisor wraps to 0 for a = 0x7FFFFFFF, hence the test before
    // dividing.
    info_.columnBlackCount = divisor ? 2 * ((v - low + 2 * a) / divisor) : 0;
  } else {
    info_.columnBlackCount = 0;
  }
}

bool CaptureFile::ReadRowOffsets() {
  // Marked before the first return, so entries left by an earlier open are not taken for this
  // container's when no table is needed.
  if (rowOffsets_) rowOffsets_[0] = kRowOffsetsNotRead;
  const bool captureKind = kind_ == kCaptureKindCapture || kind_ == kCaptureKindExif;
  const bool needed =
      NeedsRowOffsets(info_.rawFormatCode) || (captureKind && first_->FindTag(CaptureTag::RowOffsetTable));
  if (!needed) return true;
  if (!rowOffsets_ || !source_) return false;

  const u64 rows = info_.fullHeight;
  const u64 bytes = rows * 4;
  if (kind_ == kCaptureKindHeaderless) {
    if (rows > kRowOffsetTableEntries) return false;
    return source_->ReadRange(bytes, rowOffsets_, bytes);
  }
  // A TIFF or DNG whose format code asks for offsets still opens; the marker in entry 0 is what
  // tells the caller that there are none.
  if (!captureKind) return true;

  const bool two = first_->Next() != 0;
  // With two directories the second table is stored directly behind the first, at rowOffsets_ +
  // rows. Two tables of 10,760 rows fill the 21,520 entries exactly, and 10,761 rows are refused
  // before anything is written.
  if (rows * (two ? 2 : 1) > kRowOffsetTableEntries) return false;
  // The tag must hold exactly one 32-bit offset per row, so 6000 rows need 24,000 bytes; a longer
  // tag is refused just like a shorter one.
  if (first_->GetTagSize(CaptureTag::RowOffsetTable) != bytes ||
      !first_->ReadData(*source_, CaptureTag::RowOffsetTable, rowOffsets_, static_cast<u32>(bytes))) {
    return false;
  }
  if (two && (second_->GetTagSize(CaptureTag::RowOffsetTable) != bytes ||
              !second_->ReadData(*source_, CaptureTag::RowOffsetTable, rowOffsets_ + rows, static_cast<u32>(bytes)))) {
    return false;
  }
  return true;
}

bool CaptureFile::HasCaptureTag(u16 tag) const { return first_ && first_->FindTag(tag) != nullptr; }

// A result of 0 can also mean an entry that is present but empty; HasCaptureTag tells the two
// apart.
u32 CaptureFile::GetCaptureTagInfo(u16 tag, u16* type, u32* count, u32* value) const {
  const CaptureFormatEntry* e = first_->FindTag(tag);
  if (!e) return 0;
  if (type) {
    // The reported type is derived from the tag number, not from the entry, and is expressed as a
    // TIFF type code so that callers can treat both kinds of tag alike.
    switch (CaptureFormat::TagKind(tag)) {
      case kTagKindU32:
      case kTagKindU32Group2:
        *type = kTiffLong;
        break;
      case kTagKindFloat:
        *type = kTiffFloat;
        break;
      case kTagKindText:
        *type = kTiffAscii;
        break;
      default:
        *type = kTiffUndefined;
        break;
    }
  }
  if (count) *count = e->elementSize ? e->byteSize / e->elementSize : 0;
  // Data of more than 4 bytes does not fit the entry, and *value is then left untouched, so the
  // caller should initialise it.
  if (value && e->byteSize <= 4) *value = e->value;
  return e->byteSize;
}

// size is the buffer's capacity and may exceed the tag; bytes of the buffer past the tag's own
// size are not written.
bool CaptureFile::ReadCaptureTag(u16 tag, void* buffer, u32 size) const {
  const CaptureFormatEntry* e = first_->FindTag(tag);
  if (!e || !buffer || size < e->byteSize || !source_) return false;
  return first_->ReadData(*source_, tag, buffer, e->byteSize);
}

// The raw IFD goes first because tags such as ImageWidth can stand in several IFDs, and the
// thumbnail's value would otherwise answer for the frame.
CDirectoryEntry* CaptureFile::FindTiffEntry(u16 tag) const {
  CDirectoryEntry* e = tiff_->FindEntryInIfd(tag, tiff_->GetRawIfd());
  return e ? e : tiff_->FindEntry(tag);
}

u32 CaptureFile::GetTiffTagInfo(u16 tag, u16* type, u32* count, u32* value) const {
  const CDirectoryEntry* e = FindTiffEntry(tag);
  if (!e) return 0;
  if (type) *type = e->type;
  if (count) *count = e->count;
  // Unlike the capture variant this is written for any size: when the values take more than 4
  // bytes it is their file offset.
  if (value) *value = e->value;
  const u64 bytes = u64{TiffTypeSize(e->type)} * e->count;
  // Saturates where a cast would wrap: 1,073,741,824 values of 4 bytes make 2^32, which would come
  // out as 0 and read as an absent tag.
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(bytes);
}

bool CaptureFile::TiffTagLiesInFile(u16 tag) const {
  const CDirectoryEntry* e = FindTiffEntry(tag);
  if (!e) return false;
  const u64 bytes = u64{TiffTypeSize(e->type)} * e->count;
  // Inline values are in the entry itself; others must fit behind their offset.
  return bytes <= 4 || (source_ && source_->Contains(e->value, bytes));
}

bool CaptureFile::ReadTiffTag(u16 tag, void* buffer, u32 size) const {
  const CDirectoryEntry* e = FindTiffEntry(tag);
  if (!e || !buffer) return false;
  return TiffExifReader::ReadValues(*e, source_, buffer, size, tiff_->IsBigEndian());
}

// Sums in 64 bits, so several 32-bit sizes cannot wrap. Layout 0 passes the range check and is
// used when no layout was chosen, so kBlackClampLayouts needs a row 0.
u64 CaptureFile::BlackClampTotal(u32 layout) const {
  if (layout > kBlackClampLayoutCount) return 0;
  const BlackClampLayout& l = kBlackClampLayouts[layout];
  u64 total = 0;
  for (u32 i = 0; i < l.blockCount; ++i) total += info_.blackClampSizes[l.blocks[i]];
  if (l.counts600) total += info_.blackClampSizes[kBlackClamp600];
  return total;
}

u32 CaptureFile::GetBlackClampLayout(u32& layout) const {
  const u32 chosen = ChooseBlackClampLayout(info_.blackClampSizes);
  const u64 total = BlackClampTotal(chosen);
  if (chosen == 0 || total > 0xFFFFFFFFull) return 0;
  layout = chosen;
  return static_cast<u32>(total);
}

bool CaptureFile::ReadBlackClampBlock(void* buffer, u32 size, u32 layout) const {
  if (!buffer || layout < 1 || layout > kBlackClampLayoutCount || !source_) return false;
  // This equality keeps the loop within the buffer, since the total sums the same block sizes that
  // the loop copies.
  if (size != BlackClampTotal(layout)) return false;
  const BlackClampLayout& l = kBlackClampLayouts[layout];
  u8* out = static_cast<u8*>(buffer);
  u64 at = 0;
  for (u32 i = 0; i < l.blockCount; ++i) {
    const u32 block = l.blocks[i];
    const bool second = block == kBlackClamp602Second;
    const CaptureFormat& dir = second ? *second_ : *first_;
    const u32 tag = kBlackClampBlockTags[block];
    if (second && !dir.FindTag(tag)) continue;  // read only when present
    const u32 bytes = info_.blackClampSizes[block];
    if (!dir.ReadData(*source_, tag, out + at, bytes)) return false;
    at += bytes;
  }
  // Clears the part counted for block 600 but not read: with 300 bytes of blocks and a 600 block
  // of 100, size is 400 and the last 100 bytes become 0.
  std::memset(out + at, 0, size - at);
  return true;
}

bool CaptureFile::SeekToRawData() {
  switch (kind_) {
    case kCaptureKindHeaderless:
      return source_ && source_->SeekInside(kHeaderlessHeaderSize);
    case kCaptureKindTiff:
    case kCaptureKindDng:
      return tiff_->SeekToRawStrip();
    case kCaptureKindCapture:
    case kCaptureKindExif:
      // Tag value and base are added in 64 bits, so a large pair reaches SeekInside as it is and
      // not as a small wrapped offset.
      return source_ && source_->SeekInside(u64{first_->Base()} + first_->GetTagValue(CaptureTag::Frame));
    default:
      throw std::invalid_argument(kUnsupportedCaptureFormat);
  }
}

// The seek comes first because it leaves the start of the frame in source_->position, from which
// the bounds check and both ways of reading work.
bool CaptureFile::ReadRawImage(void* buffer, ThreadPool* pool) {
  if (!SeekToRawData()) return false;
  // A container without frame bytes has no frame to give.
  const u32 bytes = info_.frameSize;
  if (!buffer || bytes == 0) return false;
  if (!source_->Contains(source_->position, bytes)) return false;
  u8* target = static_cast<u8*>(buffer);
  const u32 start = source_->position;
  constexpr u32 kPieceBytes = 8u << 20;
  if (pool && pool->GetThreadCount() > 1 && bytes >= 2 * kPieceBytes) {
    // Rounds up: a frame of 20 MiB passes the 16 MiB threshold and is split into 3 pieces, the
    // last one clipped to the 4 MiB from 16 to 20.
    const u32 pieces = (bytes + kPieceBytes - 1) / kPieceBytes;
    std::atomic<bool> read{true};
    // Positional reads of the source that is open: a file put in its path
    // since the open is never read.
    RunRowStrips(pool, pieces, 1, [&](u32 first, u32 end) {
      const u32 from = first * kPieceBytes;
      const u32 to = static_cast<u32>(std::min<u64>(bytes, u64{end} * kPieceBytes));
      // The strips write disjoint parts of target and share only the flag, which goes from true to
      // false and never back; one failed piece discards the parallel result.
      if (!source_->ReadAt(u64{start} + from, target + from, to - from)) read = false;
    });
    // Positional reads are followed by a seek to the end of the frame, so the source stands there
    // as it would after one sequential read.
    if (read && source_->Seek(i64{start} + bytes)) return true;
    // Otherwise the frame is read again in one piece through the file's own accessor.
    if (!source_->Seek(start)) return false;
  }
  return source_->Read(target, bytes);
}

bool CaptureFile::ReadCalibrationData(void* buffer) const {
  if (info_.calibrationSize == 0 || !buffer || !source_) return false;
  if (kind_ != kCaptureKindCapture && kind_ != kCaptureKindExif) return false;
  return first_->ReadData(*source_, CaptureTag::CalibrationBlob, buffer, info_.calibrationSize);
}

// Needs the sizes and sample layout that ParseImageInfo filled in. The image is taken as one run
// from its first strip, so 160 x 120 pixels need 57,600 bytes there; two 16-bit sides times 3 can
// exceed 32 bits, hence the 64-bit product.
u32 CaptureFile::LocateThumbnail(u32& offset) {
  if (!source_ || (kind_ != kCaptureKindTiff && kind_ != kCaptureKindExif)) return 0;
  if (tiffInfo_->bitsPerSample != 8 || tiffInfo_->samplesPerPixel != 3) return 0;
  const u64 bytes = u64{info_.rgbWidth} * info_.rgbHeight * 3;
  if (bytes == 0 || bytes > 0xFFFFFFFFull || tiff_->GetRgbIfd() == 0) return 0;
  offset = tiff_->GetFirstStripOffset(tiff_->GetRgbIfd());
  if (offset == 0 || !source_->Contains(offset, bytes)) return 0;
  return static_cast<u32>(bytes);
}

u32 CaptureFile::ThumbnailBytesInFile() {
  u32 offset = 0;
  return LocateThumbnail(offset);
}

// The buffer's capacity is not passed in, so the caller asks ThumbnailBytesInFile first and
// provides that many bytes. Nothing is scaled: a size other than the image's own is refused.
bool CaptureFile::ReadThumbnail(u8* buffer, u32 width, u32 height) {
  if (!buffer) return false;
  if (!(width == 0 && height == 0) && (width != info_.rgbWidth || height != info_.rgbHeight)) return false;
  u32 offset = 0;
  const u32 bytes = LocateThumbnail(offset);
  // 8-bit samples: the bytes are taken as the file stores them.
  return bytes != 0 && source_->ReadRange(offset, buffer, bytes);
}

}  // namespace Vm::IC

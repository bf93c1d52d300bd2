#include "capture/TiffExifReader.h"

#include <cstring>

#include "foundation/ByteOrder.h"

namespace Vm::IC {

namespace {

constexpr u32 kEntrySize = 12;
constexpr u16 kTiffMagic = 42;

// NewSubfileType values that the IFD choice tells apart.
constexpr u32 kFullImage = 0;
constexpr u32 kReducedImage = 1;
constexpr u32 kAlternateReducedImage = 0x10001;

bool IsShortOrLong(u16 type) { return type == kTiffShort || type == kTiffLong; }

// Brings count values of a big-endian file to host order in place.
void SwapValues(u8* p, u16 type, u32 count) {
  switch (type) {
    case kTiffShort:
    case kTiffSShort:
      SwapEach<u16>(p, count);
      break;
    case kTiffLong:
    case kTiffSLong:
    case kTiffFloat:
    case kTiffIfd:
      SwapEach<u32>(p, count);
      break;
    case kTiffRational:
    case kTiffSRational:
      SwapEach<u32>(p, u64{count} * 2);
      break;
    case kTiffDouble:
      SwapEach<u64>(p, count);
      break;
    default:  // byte types stay as they are
      break;
  }
}

}  // namespace

u32 TiffTypeSize(u32 type) {
  static constexpr u8 kSizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < 14 ? kSizes[type] : 0;
}

TiffExifReader::~TiffExifReader() { entryCount_ = 0; }

bool TiffExifReader::ReadHeader(bool readExif) {
  entryCount_ = 0;
  rawIfd_ = rgbIfd_ = previewIfd_ = 0;
  u8 header[4];
  if (!source_ || !source_->ReadRange(0, header, sizeof header)) return false;
  bigEndian_ = !(header[0] == 'I' && header[1] == 'I');
  if (LoadU16(header + 2, bigEndian_) != kTiffMagic) return false;
  return ReadDirectories(readExif);
}

bool TiffExifReader::ReadDirectories(bool readExif) {
  entryCount_ = 0;
  pendingCount_ = 0;
  visitedCount_ = 0;
  rawIfd_ = rgbIfd_ = previewIfd_ = 0;

  u8 word[4];
  if (!source_ || !source_->ReadRange(4, word, sizeof word)) return false;
  u32 offset = LoadU32(word, bigEndian_);
  if (offset == 0 || offset == kNoIfdOffset) return false;

  // The chain is followed first; SubIFDs wait on a stack and are taken last
  // in, first out whenever a chain ends. A link back to an IFD already read
  // ends that chain like a next offset of 0, so every IFD is read once and
  // the SubIFDs still waiting are not lost. A full table or too many IFDs end
  // the walk with what was read.
  bool walkCut = false;
  u32 ifdNumber = 0;
  for (;;) {
    if (IsVisited(offset)) {
      if (pendingCount_ == 0) break;
      offset = pending_[--pendingCount_];
      continue;
    }
    if (visitedCount_ == kMaxEntries) {
      walkCut = true;
      break;
    }
    visited_[visitedCount_++] = offset;
    // Number 10 belongs to the Exif IFD: a tenth regular IFD takes 11, so
    // that its entries are never taken for Exif ones.
    if (++ifdNumber == kExifIfdNumber) ++ifdNumber;
    u32 next = 0;
    u32 subIfdCount = 0;
    const IfdRead result = ReadIfd(offset, ifdNumber, true, next, subIfdCount);
    if (result == IfdRead::Failed) return false;
    if (result == IfdRead::TableFull) {
      walkCut = true;
      break;
    }
    if (subIfdCount > 1) {
      // The pushed value is the offset of the array of SubIFD offsets.
      const u32 arrayOffset = pending_[--pendingCount_];
      if (!PushSubIfdArray(arrayOffset, subIfdCount)) return false;
    }
    if (next == 0) {
      if (pendingCount_ == 0) break;
      next = pending_[--pendingCount_];
    }
    offset = next;
  }

  if (readExif && !walkCut) {
    const CDirectoryEntry* exif = FindEntry(TiffTag::ExifIfd);
    u32 exifOffset = 0;
    if (exif && GetShortOrLong(*exif, exifOffset) && !IsVisited(exifOffset)) {
      u32 unusedNext = 0;
      u32 unusedSubIfds = 0;
      if (ReadIfd(exifOffset, kExifIfdNumber, false, unusedNext, unusedSubIfds) ==
          IfdRead::Failed) {
        return false;
      }
    }
  }

  ChooseIfds();
  return true;
}

TiffExifReader::IfdRead TiffExifReader::ReadIfd(u32 offset, u32 ifdNumber, bool mainWalk,
                                                u32& nextOffset, u32& subIfdCount) {
  u8 countBytes[2];
  if (!source_->ReadRange(offset, countBytes, sizeof countBytes)) return IfdRead::Failed;
  const u32 n = LoadU16(countBytes, bigEndian_);
  if (n > kMaxEntries) return IfdRead::Failed;

  // All entries must lie in the file, even those a full table will skip.
  const u64 first = u64{offset} + 2;
  u8 block[kMaxEntries * kEntrySize];
  if (!source_->ReadRange(first, block, u64{n} * kEntrySize)) return IfdRead::Failed;

  for (u32 i = 0; i < n; ++i) {
    if (entryCount_ == kMaxEntries) return IfdRead::TableFull;
    const u8* p = block + i * kEntrySize;
    CDirectoryEntry& e = entries_[entryCount_++];
    e.position = static_cast<u32>(first + u64{i} * kEntrySize);  // inside the file
    e.tag = LoadU16(p, bigEndian_);
    e.type = LoadU16(p + 2, bigEndian_);
    e.count = LoadU32(p + 4, bigEndian_);
    e.ifdNumber = ifdNumber;
    u8 field[4];
    std::memcpy(field, p + 8, 4);
    const u64 size = u64{e.count} * TiffTypeSize(e.type);
    if (size > 4) {
      e.value = LoadU32(field, bigEndian_);
    } else {
      if (bigEndian_) SwapValues(field, e.type, e.count);  // count x size <= 4 bytes
      std::memcpy(&e.value, field, 4);
    }
    if (mainWalk && e.tag == TiffTag::SubIfds && pendingCount_ < kMaxPendingSubIfds) {
      pending_[pendingCount_++] = e.value;
      subIfdCount = e.count;
    }
  }

  if (mainWalk) {
    u8 next[4];
    if (!source_->ReadRange(first + u64{n} * kEntrySize, next, sizeof next)) return IfdRead::Failed;
    nextOffset = LoadU32(next, bigEndian_);
  }
  return IfdRead::Ok;
}

bool TiffExifReader::PushSubIfdArray(u32 arrayOffset, u32 count) {
  // The whole declared array must lie in the file, though at most the
  // stack's room is read.
  if (!source_ || !source_->Contains(arrayOffset, u64{count} * 4)) return false;
  for (u32 i = 0; i < count && pendingCount_ < kMaxPendingSubIfds; ++i) {
    u8 word[4];
    if (!source_->ReadRange(u64{arrayOffset} + u64{i} * 4, word, sizeof word)) return false;
    pending_[pendingCount_++] = LoadU32(word, bigEndian_);
  }
  return true;
}

bool TiffExifReader::IsVisited(u32 offset) const {
  for (u32 i = 0; i < visitedCount_; ++i) {
    if (visited_[i] == offset) return true;
  }
  return false;
}

void TiffExifReader::ChooseIfds() {
  u32 fallback = 0;
  for (u32 i = entryCount_; i-- > 0;) {
    const CDirectoryEntry& e = entries_[i];
    u32 subfileType = 0;
    if (e.tag != TiffTag::NewSubfileType || !GetShortOrLong(e, subfileType)) continue;
    const u32 d = e.ifdNumber;
    const CDirectoryEntry* samples = FindEntryInIfd(TiffTag::SamplesPerPixel, d);
    if (!samples) {
      if (subfileType == kFullImage && fallback == 0) fallback = d;
      continue;
    }
    u32 spp = 0;
    if (!GetShortOrLong(*samples, spp)) continue;
    if (spp == 1 && subfileType == kFullImage) {
      rawIfd_ = d;
    } else if (spp == 3) {
      if (subfileType == kFullImage) {
        rgbIfd_ = d;
      } else if (subfileType == kAlternateReducedImage) {
        previewIfd_ = d;
      } else if (subfileType == kReducedImage) {
        if (previewIfd_ == 0) {
          previewIfd_ = d;
        } else if (rgbIfd_ == 0) {
          rgbIfd_ = d;
        }
      }
    }
  }
  if (rgbIfd_ == 0) {
    if (previewIfd_ != 0) {
      rgbIfd_ = previewIfd_;
      previewIfd_ = 0;
    } else if (rawIfd_ == 0) {
      rawIfd_ = fallback;
    }
  }
}

CDirectoryEntry* TiffExifReader::FindEntry(u16 tag) {
  for (u32 i = entryCount_; i-- > 0;) {
    if (entries_[i].tag == tag) return &entries_[i];
  }
  return nullptr;
}

CDirectoryEntry* TiffExifReader::FindEntryInIfd(u16 tag, u32 ifd) {
  for (u32 i = entryCount_; i-- > 0;) {
    if (entries_[i].tag == tag && entries_[i].ifdNumber == ifd) return &entries_[i];
  }
  return nullptr;
}

bool TiffExifReader::ReadValues(const CDirectoryEntry& entry, DataAccessor* source, void* buffer,
                                u64 bufferSize, bool swap) {
  const u32 typeSize = TiffTypeSize(entry.type);
  if (!buffer || typeSize == 0 || entry.count == 0) return false;
  const u64 size = u64{entry.count} * typeSize;
  if (size > bufferSize) return false;
  if (size <= 4) {
    std::memcpy(buffer, &entry.value, size);  // already in host order
    return true;
  }
  if (!source || !source->ReadRange(entry.value, buffer, size)) return false;
  if (swap) SwapValues(static_cast<u8*>(buffer), entry.type, entry.count);
  return true;
}

bool TiffExifReader::GetShortOrLong(const CDirectoryEntry& entry, u32& out) {
  if (entry.type == kTiffShort) {
    // The other half of the field is padding or a second value.
    out = entry.value & 0xFFFF;
    return true;
  }
  if (entry.type == kTiffLong) {
    out = entry.value;
    return true;
  }
  return false;
}

bool TiffExifReader::ReadFirstValue(const CDirectoryEntry& entry, u32& out) const {
  if (!IsShortOrLong(entry.type) || entry.count == 0) return false;
  const u32 typeSize = TiffTypeSize(entry.type);
  const u64 size = u64{entry.count} * typeSize;
  if (size <= 4) return GetShortOrLong(entry, out);
  // The whole list must lie in the file, not only its first element.
  if (!source_ || !source_->Contains(entry.value, size)) return false;
  u8 bytes[4];
  if (!source_->ReadRange(entry.value, bytes, typeSize)) return false;
  out = typeSize == 2 ? LoadU16(bytes, bigEndian_) : LoadU32(bytes, bigEndian_);
  return true;
}

bool TiffExifReader::ReadRational(const CDirectoryEntry& entry, DataAccessor* source,
                                  u32 out[2]) const {
  if ((entry.type != kTiffRational && entry.type != kTiffSRational) || entry.count != 1) {
    return false;
  }
  u8 bytes[8];
  if (!source || !source->ReadRange(entry.value, bytes, sizeof bytes)) return false;
  out[0] = LoadU32(bytes, bigEndian_);
  out[1] = LoadU32(bytes + 4, bigEndian_);
  return true;
}

bool TiffExifReader::GetSize(u16 tag, u32 ifd, u16& out) {
  const CDirectoryEntry* e = FindEntryInIfd(tag, ifd);
  u32 v = 0;
  // A size that does not fit the 16-bit record is refused, not truncated.
  if (!e || !GetShortOrLong(*e, v) || v > 0xFFFF) return false;
  out = static_cast<u16>(v);
  return true;
}

bool TiffExifReader::GetRawWidth(u16& out) {
  return GetSize(TiffTag::ImageWidth, RawIfdOrFirst(), out);
}

bool TiffExifReader::GetRawHeight(u16& out) {
  return GetSize(TiffTag::ImageLength, RawIfdOrFirst(), out);
}

bool TiffExifReader::GetRgbWidth(u16& out) {
  return rgbIfd_ != 0 && GetSize(TiffTag::ImageWidth, rgbIfd_, out);
}

bool TiffExifReader::GetRgbHeight(u16& out) {
  return rgbIfd_ != 0 && GetSize(TiffTag::ImageLength, rgbIfd_, out);
}

bool TiffExifReader::GetActiveArea(u32& x, u32& y, u32& width, u32& height) {
  const CDirectoryEntry* e = FindEntryInIfd(TiffTag::ActiveArea, RawIfdOrFirst());
  // Exactly four values: the buffers below hold no more.
  if (!e || !IsShortOrLong(e->type) || e->count != 4) return false;
  u32 v[4];  // top, left, bottom, right
  if (e->type == kTiffShort) {
    u16 s[4];
    if (!ReadValues(*e, source_, s, sizeof s, bigEndian_)) return false;
    for (int i = 0; i < 4; ++i) v[i] = s[i];
  } else if (!ReadValues(*e, source_, v, sizeof v, bigEndian_)) {
    return false;
  }
  if (v[3] < v[1] || v[2] < v[0]) return false;  // an inverted area has no size
  x = v[1];
  y = v[0];
  width = v[3] - v[1];
  height = v[2] - v[0];
  return true;
}

u32 TiffExifReader::GetFirstStripOffset(u32 ifd) {
  const CDirectoryEntry* e = FindEntryInIfd(TiffTag::StripOffsets, ifd);
  if (!e) e = FindEntry(TiffTag::TileOffsets);
  if (!e) return 8;  // no strips at all: the data follow the header
  u32 offset = 0;
  if (e->count == 1) return GetShortOrLong(*e, offset) ? offset : 0;
  return ReadFirstValue(*e, offset) ? offset : 0;
}

bool TiffExifReader::SeekToRawStrip() {
  if (!source_) return false;
  const u32 offset = GetFirstStripOffset(RawIfdOrFirst());
  return offset != 0 && source_->Seek(offset);
}

bool TiffExifReader::SeekToRgbStrip() {
  if (!source_ || rgbIfd_ == 0) return false;
  const u32 offset = GetFirstStripOffset(rgbIfd_);
  return offset != 0 && source_->Seek(offset);
}

bool TiffExifReader::IsRgbIfd(u32 ifd) {
  const CDirectoryEntry* samples = FindEntryInIfd(TiffTag::SamplesPerPixel, ifd);
  if (!samples) return false;
  u32 spp = 0;
  if (GetShortOrLong(*samples, spp) && spp != 3) return false;
  const CDirectoryEntry* photometric = FindEntry(TiffTag::PhotometricInterpretation);
  if (!photometric) return false;
  u32 kind = 0;
  if (!GetShortOrLong(*photometric, kind)) return true;
  return kind == 2;  // RGB
}

void TiffExifReader::FillImageInfo(TiffImageInfo& info) {
  info.width = 0;
  info.height = 0;
  GetRawWidth(info.width);
  GetRawHeight(info.height);

  info.bitsPerSample = 0;
  if (const CDirectoryEntry* bits = FindEntryInIfd(TiffTag::BitsPerSample, rgbIfd_ ? rgbIfd_ : 1)) {
    // One value per sample; the first one stands for all.
    u32 v = 0;
    const bool ok = bits->count == 1 ? GetShortOrLong(*bits, v) : ReadFirstValue(*bits, v);
    if (ok && v <= 0xFFFF) info.bitsPerSample = static_cast<u16>(v);
  }
  info.samplesPerPixel = IsRgbIfd(1) ? 3 : 1;
  info.bigEndian = bigEndian_;
}

bool TiffExifReader::ReadPixels(u16* buffer, u32 byteCount) {
  if (!source_ || !buffer) return false;
  if (!source_->Read(reinterpret_cast<u8*>(buffer), byteCount)) return false;
  if (imageInfo_ && imageInfo_->bitsPerSample == 16 && bigEndian_) {
    SwapEach<u16>(buffer, byteCount / 2);
  }
  return true;
}

}  // namespace Vm::IC

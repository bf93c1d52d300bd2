#include "C/Source/CaptureImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "C/Source/ErrorTexts.h"
#include "C/Source/LastError.h"
#include "engine/SdkInstance.h"

namespace Vm::LumetraC {

using namespace Vm::IC;

namespace {

std::atomic<u32> g_nextImageId{1};

constexpr char kImageFormatLine[] = "ImageFormat: %d  ScrambleMethod: %d\n";

// Exif values the reader takes in place of capture tags.
constexpr u16 kExifIsoTag = 34855;
constexpr u16 kExifCompressedBitsTag = 37122;
constexpr u16 kExifApertureTag = 37378;
constexpr u16 kExifPixelXTag = 40962;
constexpr u16 kExifPixelYTag = 40963;

// Black-clamp tags in the table: the row table first, the column table right
// behind it, by layout kind.
struct BlackClampTags {
  u32 row, column;  // 0 = none
};
BlackClampTags BlackClampTagsOf(u32 kind) {
  switch (kind) {
    case 2: return {547, 0};
    case 3: return {602, 0};
    case 4: return {547, 549};
    case 5: return {601, 600};
    case 6: return {602, 600};
    case 7: return {602, 618};
    default: return {0, 0};
  }
}

u32 Bits(f32 f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}

}  // namespace

CaptureImage::CaptureImage(SdkInstance* sdk)
    : captureFile_(std::make_unique<CaptureFile>(sdk ? &sdk->GetPool() : nullptr)),
      rowOffsetTable_(std::make_unique<u32[]>(kRowOffsetTableEntries)),
      histogram_(512, false, false),
      sdk_(sdk),
      imageId_(g_nextImageId.fetch_add(1, std::memory_order_relaxed)) {
  captureFile_->SetRowOffsetTable(rowOffsetTable_.get());
}

CaptureImage::CaptureImage(SdkInstance* sdk, const std::string& path) : CaptureImage(sdk) {
  accessor_ = std::make_unique<FileAccessor>(path, false);
  if (!captureFile_->Attach(accessor_.get(), true)) throw kAttachFailed;
}

CaptureImage::~CaptureImage() {
  frameBuffer_ = ReservedMemory();
  accessor_.reset();
}

u32 CaptureImage::GetWidth() const {
  const CaptureInfo& info = captureFile_->Info();
  return (info.rotation == 0 || info.rotation == 180) ? info.activeWidth : info.activeHeight;
}

u32 CaptureImage::GetHeight() const {
  const CaptureInfo& info = captureFile_->Info();
  return (info.rotation == 0 || info.rotation == 180) ? info.activeHeight : info.activeWidth;
}

int CaptureImage::GetTiffTagInfo(u16 id, u16* type, u32* count, u32* value, u32* byteSize) {
  if (!captureFile_) return LUMETRA_FAIL(LumetraC_InconsistentState, "%s", kInconsistentState);
  const u32 size = captureFile_->GetTiffTagInfo(id, type, count, value);
  // A size that cannot lie in the file is refused before a caller allocates it.
  if (size != 0 && !captureFile_->TiffTagLiesInFile(id)) {
    if (byteSize) *byteSize = 0;
    return LUMETRA_FAIL(LumetraC_ReadError, kTiffTagOutsideFile, id, id);
  }
  if (byteSize) *byteSize = size;
  return 0;
}

int CaptureImage::ReadTiffTag(u16 id, void* buffer, u32 size) {
  if (!captureFile_) return LUMETRA_FAIL(LumetraC_InconsistentState, "%s", kInconsistentState);
  if (!captureFile_->ReadTiffTag(id, buffer, size))
    return LUMETRA_FAIL(LumetraC_BufferTooSmall, "%s", kTiffTagBufferTooSmall);
  return 0;
}

int CaptureImage::GetCaptureTagInfo(u16 id, u16* type, u32* count, u32* value, u32* byteSize) {
  if (!captureFile_) return LUMETRA_FAIL(LumetraC_InconsistentState, "%s", kInconsistentState);
  const u32 size = captureFile_->GetCaptureTagInfo(id, type, count, value);
  if (byteSize) *byteSize = size;
  if (size == 0) return LUMETRA_FAIL(LumetraC_TagNotFound, kCaptureTagNotFound, id, id);
  return 0;
}

int CaptureImage::ReadCaptureTag(u16 id, void* buffer, u32 size) {
  if (!captureFile_) return LUMETRA_FAIL(LumetraC_InconsistentState, "%s", kInconsistentState);
  if (!captureFile_->ReadCaptureTag(id, buffer, size))
    return LUMETRA_FAIL(LumetraC_BufferTooSmall, "%s", kCaptureTagBufferTooSmall);
  return 0;
}

int CaptureImage::GetThumbnail(LumetraC_AllocateFunc alloc, LumetraC_Bitmap* out) {
  if (!out) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", kNullThumbnail);
  if (!alloc) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", kNullAllocator);
  const CaptureInfo& info = captureFile_->Info();
  const u32 width = info.rgbWidth;
  const u32 height = info.rgbHeight;
  const u64 bytes = u64{width} * height * 3;
  // The size comes from the file: one the file cannot hold never reaches the
  // caller's allocator.
  const bool fits = bytes == 0 || captureFile_->ThumbnailBytesInFile() == bytes;
  out->data = fits ? alloc(static_cast<u32>(bytes)) : nullptr;
  if (!out->data || !captureFile_->ReadThumbnail(out->data, 0, 0))
    return LUMETRA_FAIL(LumetraC_ThumbnailUnavailable, "%s", kThumbnailUnavailable);
  out->width = width;
  out->height = height;
  out->bitsPerSample = 8;
  out->samplesPerPixel = 3;
  out->dataSize = static_cast<u32>(bytes);
  out->format = LumetraC_Rgb24;
  out->converted = 0;
  return 0;
}

int CaptureImage::LoadRawData(IC::ThreadPool* pool) {
  CaptureFile& file = *captureFile_;
  const CaptureInfo& info = file.Info();
  if (blackClampTable_.empty()) {
    u32 layout = 0;
    const u32 size = file.GetBlackClampLayout(layout);
    if (size != 0) {
      std::vector<u16> table((u64{size} + 1) / 2);
      if (!file.ReadBlackClampBlock(table.data(), size, layout))
        return LUMETRA_FAIL(LumetraC_ProcessingFailed, "%s", kBlackClampFailed);
      blackClampTable_ = std::move(table);
      blackClampBytes_ = size;
      blackClampKind_ = layout;
    }
  }
  if (frameBuffer_.data()) return 0;

  // Line decoders may read a word past the frame: keep 8 readable bytes behind it.
  const u64 padded = ((u64{info.frameSize} + 1) & ~u64{1}) + 8;
  frameBuffer_ = ReservedMemory(padded, true);
  if (!frameBuffer_.data()) return LUMETRA_FAIL(LumetraC_ReadError, "%s", kFrameAllocFailed);
  std::memset(frameBuffer_.data() + info.frameSize, 0, padded - info.frameSize);
  if (!file.ReadRawImage(frameBuffer_.data(), pool)) {
    frameBuffer_ = ReservedMemory();
    return LUMETRA_FAIL(LumetraC_ReadError, "%s", kFrameReadFailed);
  }

  const u32 code = info.rawFormatCode;
  const u32 mode = (code == 4 || code == 7) ? 0 : code;
  const u32 rows = std::min(info.fullHeight, kRowOffsetTableEntries);
  std::vector<u32> offsets;
  if (rowOffsetTable_[0] == kRowOffsetsNotRead && mode == 0) {
    // Uncompressed frames carry no offset table: their rows follow each
    // other, full width apart, and all of them must lie in the frame.
    const u64 rowBytes = u64{info.fullWidth} * 2;
    if (u64{info.fullHeight} * rowBytes > info.frameSize) {
      frameBuffer_ = ReservedMemory();
      return LUMETRA_FAIL(LumetraC_ReadError, "%s", kFrameReadFailed);
    }
    offsets.resize(rows);
    for (u32 r = 0; r < rows; ++r) offsets[r] = static_cast<u32>(r * rowBytes);
  } else {
    offsets.assign(rowOffsetTable_.get(), rowOffsetTable_.get() + rows);
  }
  frameSize_ = info.frameSize;
  frame_.data = frameBuffer_.data();
  frame_.byteSize = frameSize_;
  frame_.encodingMode = mode;
  frame_.rowOffsets = std::move(offsets);
  std::printf(kImageFormatLine, static_cast<int>(code), static_cast<int>(mode));
  return 0;
}

void CaptureImage::CollectCaptureTags(TagMap& tags) {
  tags.clear();
  CaptureFile& file = *captureFile_;
  const CaptureInfo& info = file.Info();
  // Only what the file holds enters the map: for an absent tag the sensor
  // representation's default applies, not the reader's placeholder.
  const bool exif = file.Kind() == kCaptureKindExif;
  auto held = [&](u16 tag) { return file.HasCaptureTag(tag); };
  auto heldExif = [&](u16 tag) { return exif && file.GetTiffTagInfo(tag, nullptr, nullptr, nullptr) != 0; };
  auto value = [&](u32 tag, u32 v) { tags[tag] = TagValue{TagValue::kValue, v, nullptr}; };
  auto block = [&](u32 tag, const void* data, u32 length) {
    tags[tag] = TagValue{TagValue::kBlock, length, static_cast<u8*>(const_cast<void*>(data))};
  };
  struct ValueTag {
    u16 tag;
    u16 exifTag;  // the Exif value that stands in for it, 0 = none
    u32 value;
  };
  const u32 aperture = Bits(info.apertureValue);
  const ValueTag values[] = {
      {259, 0, info.sensorType},
      {261, kExifIsoTag, info.iso},
      {1025, kExifApertureTag, aperture},
      {523, 0, info.gainExponent},
      {524, 0, info.baseGain},
      {581, 0, Bits(info.gainFactor)},
      {542, 0, info.blackClampFactor},
      {256, 0, static_cast<u32>(info.rotation)},
      {553, 0, info.tag553},
      {270, kExifCompressedBitsTag, info.rawFormatCode},
      {546, 0, info.rowBlackCount},
      {548, 0, info.columnBlackCount},
      {541, 0, info.blackLevel},
      {264, 0, info.fullWidth},
      {265, 0, info.fullHeight},
      {268, kExifPixelXTag, info.activeWidth},
      {269, kExifPixelYTag, info.activeHeight},
      {266, 0, info.activeLeft},
      {267, 0, info.activeTop},
  };
  for (const ValueTag& v : values) {
    // An Exif aperture the reader could not take leaves its all-bits mark.
    const bool fromExif = v.exifTag && heldExif(v.exifTag) && !(v.tag == 1025 && aperture == 0xFFFFFFFFu);
    if (held(v.tag) || fromExif) value(v.tag, v.value);
  }
  if (held(263)) block(263, info.colorBalance, sizeof info.colorBalance);
  if (held(262)) block(262, info.colorMatrix, sizeof info.colorMatrix);
  if (held(1042)) block(1042, info.lensName, sizeof info.lensName);

  // The row table fills full height x 4 bytes at the start of the black-clamp
  // table and the column table full width x 4 bytes right behind it; a table
  // too short for them gives no block.
  const BlackClampTags bc = BlackClampTagsOf(blackClampKind_);
  const u64 rowBytes = u64{info.fullHeight} * 4;
  const u64 columnBytes = u64{info.fullWidth} * 4;
  u8* table = reinterpret_cast<u8*>(blackClampTable_.data());
  if (bc.row && table && rowBytes <= blackClampBytes_) {
    block(bc.row, table, static_cast<u32>(rowBytes));
    if (bc.column && rowBytes + columnBytes <= blackClampBytes_)
      block(bc.column, table + rowBytes, static_cast<u32>(columnBytes));
  }

  const u32 blobSize = info.calibrationSize;
  const bool capture = file.Kind() == kCaptureKindCapture || file.Kind() == kCaptureKindExif;
  if (capture && blobSize != 0 && blobSize <= kCalibrationBlobCapacity) {
    calibrationBlob_.resize(blobSize);
    if (file.ReadCalibrationData(calibrationBlob_.data())) block(272, calibrationBlob_.data(), blobSize);
  }
}

}  // namespace Vm::LumetraC

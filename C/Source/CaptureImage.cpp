/*
 * Serves one opened raw file: its size, tags, thumbnail and the compressed frame a conversion
 * decodes. Construction sets up the container reader, hands it the row-offset table and, given a
 * path, attaches the byte source. Size, tag and thumbnail calls go straight to that reader, while
 * LoadRawData fills the members that later conversions reuse. CollectCaptureTags passes on the
 * black-clamp table and so must follow LoadRawData.
 */
#include "C/Source/CaptureImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "C/Source/ErrorTexts.h"
#include "C/Source/LastError.h"
#include "capture/CaptureTagMap.h"
#include "engine/SdkInstance.h"

namespace Vm::LumetraC {

using namespace Vm::IC;

namespace {

// Starts at 1; relaxed order suffices because the ids need only differ, not order other memory.
std::atomic<u32> g_nextImageId{1};

}  // namespace

// A null sdk gives the reader a null pool. The reader gets a bare pointer to the offset table,
// which this object keeps owning.
CaptureImage::CaptureImage(SdkInstance* sdk)
    : captureFile_(std::make_unique<CaptureFile>(sdk ? &sdk->GetPool() : nullptr)),
      rowOffsetTable_(std::make_unique<u32[]>(kRowOffsetTableEntries)),
      histogram_(512, false, false),
      sdk_(sdk),
      imageId_(g_nextImageId.fetch_add(1, std::memory_order_relaxed)) {
  captureFile_->SetRowOffsetTable(rowOffsetTable_.get());
}

// The delegated constructor has finished by the time the body runs, so a throw here still runs the
// destructor. The thrown array decays: catch it as const char*.
CaptureImage::CaptureImage(SdkInstance* sdk, const std::string& path) : CaptureImage(sdk) {
  accessor_ = std::make_unique<FileAccessor>(path, false);
  if (!captureFile_->Attach(accessor_.get(), true)) throw kAttachFailed;
}

CaptureImage::~CaptureImage() {
  frameBuffer_ = ReservedMemory();
  accessor_.reset();
}

// A rotation other than 0 or 180 swaps the sides: 6000 x 4000 turned by 90 gives width 4000.
u32 CaptureImage::GetWidth() const {
  const CaptureInfo& info = captureFile_->Info();
  return (info.rotation == 0 || info.rotation == 180) ? info.activeWidth : info.activeHeight;
}

u32 CaptureImage::GetHeight() const {
  const CaptureInfo& info = captureFile_->Info();
  return (info.rotation == 0 || info.rotation == 180) ? info.activeHeight : info.activeWidth;
}

// A size of 0 still returns success with *byteSize 0, whereas GetCaptureTagInfo reports it as an
// error.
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
  // The buffer is stored before the read, so after a failed read out->data still points to the
  // caller's allocation.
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
  // The table is kept only after a successful read, so a failure leaves it empty and the next call
  // tries again. A file reporting size 0 is no error.
  if (blackClampTable_.empty()) {
    u32 layout = 0;
    const u32 size = file.GetBlackClampLayout(layout);
    if (size != 0) {
      // Rounds an odd byte count up to whole words: 5 bytes take 3 entries.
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
  // With frameSize 1001, padded is 1002 + 8 = 1010 and the memset below clears the last 9 bytes.
  frameBuffer_ = ReservedMemory(padded, true);
  if (!frameBuffer_.data()) return LUMETRA_FAIL(LumetraC_ReadError, "%s", kFrameAllocFailed);
  std::memset(frameBuffer_.data() + info.frameSize, 0, padded - info.frameSize);
  if (!file.ReadRawImage(frameBuffer_.data(), pool)) {
    // Dropping the buffer matters: a kept one would make the next call return success early, with
    // frame_ never filled in.
    frameBuffer_ = ReservedMemory();
    return LUMETRA_FAIL(LumetraC_ReadError, "%s", kFrameReadFailed);
  }

  const u32 code = info.rawFormatCode;
  // Codes 4 and 7 share mode 0 with code 0; other codes pass through unchanged.
  const u32 mode = (code == 4 || code == 7) ? 0 : code;
  // The cap keeps the copy below from running past the end of rowOffsetTable_.
  const u32 rows = std::min(info.fullHeight, kRowOffsetTableEntries);
  std::vector<u32> offsets;
  if (rowOffsetTable_[0] == kRowOffsetsNotRead && mode == 0) {
    // Uncompressed frames carry no offset table: their rows follow each
    // other, full width apart, and all of them must lie in the frame.
    const u64 rowBytes = u64{info.fullWidth} * 2;
    // At 6000 x 4000 a row takes 12000 bytes and the frame must hold 48000000. Passing this also
    // keeps the offsets below within 32 bits.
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
  // frame_ only borrows this memory, so whoever releases frameBuffer_ must clear frame_.data too,
  // as Convert does.
  frame_.data = frameBuffer_.data();
  frame_.byteSize = frameSize_;
  frame_.encodingMode = mode;
  frame_.rowOffsets = std::move(offsets);
  std::printf(kImageFormatLine, static_cast<int>(code), static_cast<int>(mode));
  return 0;
}

void CaptureImage::CollectCaptureTags(TagMap& tags) {
  // The IC:: prefix is required: the member of the same name hides the free function.
  IC::CollectCaptureTags(*captureFile_, {blackClampTable_.data(), blackClampBytes_, blackClampKind_},
                         calibrationBlob_, kCalibrationBlobCapacity, tags);
}

}  // namespace Vm::LumetraC

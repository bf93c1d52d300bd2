// Opens each input as a raw file and asks the reader everything it answers:
// the image information, the frame, the thumbnail, the calibration blob, the
// black-clamp block, and tag queries of both directory kinds. A read may
// fail; it must never touch memory outside its buffers, hang or crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/CaptureFile.h"
#include "fuzz/FuzzInputs.h"
#include "support/MemoryAccessor.h"

namespace {

using Vm::IC::CaptureFile;
using Vm::IC::CaptureInfo;

// Capture-format tags the reader interprets, and some it only serves.
constexpr u16 kCaptureTags[] = {256, 258, 259, 261, 262, 263, 264, 265, 266, 267, 268, 269, 270, 271,
                                272, 523, 524, 540, 541, 542, 543, 546, 547, 548, 549, 553, 559, 581,
                                600, 601, 602, 618, 769, 1025, 1042, 1056, 1059, 1060, 1062, 1328};
// TIFF and Exif tags of the containers.
constexpr u16 kTiffTags[] = {254,   256,   257,   258,   259,   262,   271,   272,   273,   277,
                             279,   324,   330,   700,   33434, 34665, 34855, 37122, 37378, 37500,
                             40962, 40963, 50706, 50728, 50829};

// Buffers are sized by what the file declares; one larger than the file
// cannot be filled from it, so it is not allocated.
bool Fits(u64 bytes, size_t fileSize) { return bytes <= fileSize + 64; }

// Both directory kinds answer through the same pair of calls.
using TagInfo = u32 (CaptureFile::*)(u16, u16*, u32*, u32*) const;
using TagRead = bool (CaptureFile::*)(u16, void*, u32) const;

void ReadTags(const CaptureFile& file, u16 extraTag, size_t fileSize) {
  std::vector<u8> buffer;
  const auto query = [&](u16 tag, TagInfo info, TagRead read) {
    u16 type = 0;
    u32 count = 0, value = 0;
    const u32 bytes = (file.*info)(tag, &type, &count, &value);
    if (!Fits(bytes, fileSize)) return;
    buffer.assign(bytes + 1, 0);
    (file.*read)(tag, buffer.data(), bytes);
    if (bytes > 0) (file.*read)(tag, buffer.data(), bytes - 1);
  };
  const TagInfo captureInfo = &CaptureFile::GetCaptureTagInfo, tiffInfo = &CaptureFile::GetTiffTagInfo;
  const TagRead captureRead = &CaptureFile::ReadCaptureTag, tiffRead = &CaptureFile::ReadTiffTag;
  for (u16 tag : kCaptureTags) query(tag, captureInfo, captureRead);
  for (u16 tag : kTiffTags) query(tag, tiffInfo, tiffRead);
  query(extraTag, captureInfo, captureRead);
  query(extraTag, tiffInfo, tiffRead);
}

void ReadEverything(CaptureFile& file, u16 extraTag, size_t fileSize) {
  const CaptureInfo& info = file.Info();
  std::vector<u8> buffer;

  if (Fits(info.frameSize, fileSize)) {
    buffer.assign(info.frameSize, 0);
    file.ReadRawImage(buffer.data());
  }
  file.SeekToRawData();

  const u64 thumbnail = u64{info.rgbWidth} * info.rgbHeight * 3;
  if (Fits(thumbnail, fileSize)) {
    buffer.assign(thumbnail, 0);
    file.ReadThumbnail(buffer.data(), 0, 0);
    file.ReadThumbnail(buffer.data(), info.rgbWidth, info.rgbHeight);
    file.ReadThumbnail(buffer.data(), info.rgbWidth, info.rgbHeight + 1);
  }

  if (Fits(info.calibrationSize, fileSize)) {
    buffer.assign(info.calibrationSize, 0);
    file.ReadCalibrationData(buffer.data());
  }

  u32 layout = 0;
  const u32 total = file.GetBlackClampLayout(layout);
  if (Fits(total, fileSize)) {
    buffer.assign(total + 1, 0);
    // The layout the file has, and every other one with the same size.
    for (u32 l = 0; l <= 8; ++l) file.ReadBlackClampBlock(buffer.data(), total, l);
    if (total > 0) file.ReadBlackClampBlock(buffer.data(), total - 1, layout);
  }

  ReadTags(file, extraTag, fileSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumetra::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  static std::vector<u32> rowOffsets(Vm::IC::kRowOffsetTableEntries);
  // One more tag to query, taken from the input's last bytes, so that the
  // fuzzer can reach tags of its own making.
  const u16 extraTag = size >= 2 ? static_cast<u16>(data[size - 2] | data[size - 1] << 8) : 0;
  lumetra::test::MemoryAccessor source(std::vector<u8>(data, data + size));
  for (const bool readExif : {true, false}) {
    CaptureFile file(nullptr);
    file.SetRowOffsetTable(rowOffsets.data());
    if (file.Attach(&source, readExif)) ReadEverything(file, extraTag, size);
  }
  return 0;
}

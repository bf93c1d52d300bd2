#pragma once
// The object behind every image handle of the flat interface: it owns the
// byte source of one raw file and the container reader on it, answers the
// size, tag and thumbnail questions, and prepares what a conversion needs:
// the compressed frame with its row offsets, the black-clamp table, the
// calibration blob and the tag map for the sensor representation.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "capture/CaptureFile.h"
#include "capture/DataAccessor.h"
#include "capture/TagMap.h"
#include "engine/ImageOperation.h"
#include "engine/RawFrame.h"
#include "foundation/Platform.h"
#include "foundation/Types.h"
#include "lumetra/LumetraC.h"

namespace Vm::IC {
class SdkInstance;
}

namespace Vm::LumetraC {

// Reference-counted base of the flat interface's objects.
template <int Kind>
class RootObject {
 public:
  virtual ~RootObject() = default;
  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the object deletes itself when none is left.
  void Release() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  u32 RefCount() const { return refCount_.load(std::memory_order_relaxed); }

 private:
  std::atomic<u32> refCount_{1};
};

inline constexpr u32 kCalibrationBlobCapacity = 10485760;
inline constexpr char kAttachFailed[] = "failed to attach file accessor to CaptureFile";

class CaptureImage final : public RootObject<1> {
 public:
  explicit CaptureImage(Vm::IC::SdkInstance* sdk);
  // Opens path for reading and identifies its container. Throws the byte
  // source's std::system_error when the file cannot be opened, and the text
  // kAttachFailed when the container cannot be read.
  CaptureImage(Vm::IC::SdkInstance* sdk, const std::string& path);
  ~CaptureImage() override;
  CaptureImage(const CaptureImage&) = delete;
  CaptureImage& operator=(const CaptureImage&) = delete;

  // Active size, exchanged when the image is turned by a quarter.
  u32 GetWidth() const;
  u32 GetHeight() const;

  int GetTiffTagInfo(u16 id, u16* type, u32* count, u32* value, u32* byteSize);
  int ReadTiffTag(u16 id, void* buffer, u32 size);
  int GetCaptureTagInfo(u16 id, u16* type, u32* count, u32* value, u32* byteSize);
  int ReadCaptureTag(u16 id, void* buffer, u32 size);
  int GetThumbnail(LumetraC_AllocateFunc alloc, LumetraC_Bitmap* out);

  // Loads the black-clamp table and the compressed frame, each once.
  // With a pool the frame is read in ranges shared out over it.
  int LoadRawData(IC::ThreadPool* pool = nullptr);
  // The capture values and blocks the sensor representation is built from.
  void CollectCaptureTags(Vm::IC::TagMap& tags);

  int Convert(Vm::IC::SdkInstance* sdk, LumetraC_AllocateFunc alloc, const LumetraC_ConvertRequest* request,
              LumetraC_Bitmap* out);

  const Vm::IC::RawFrameDescriptor& Frame() const { return frame_; }
  Vm::IC::RgbHistogram& Histogram() { return histogram_; }
  Vm::IC::CaptureFile* File() const { return captureFile_.get(); }
  u32 ImageId() const { return imageId_; }
  IC::AbortFlag* GetAbortFlag() { return &abort_; }

 private:
  std::unique_ptr<Vm::IC::CaptureFile> captureFile_;
  std::unique_ptr<u32[]> rowOffsetTable_;
  u32 blackClampKind_ = 0;
  std::vector<u16> blackClampTable_;  // empty until loaded
  u32 blackClampBytes_ = 0;
  Vm::IC::ReservedMemory frameBuffer_;  // huge pages: it is read and decoded whole
  u32 frameSize_ = 0;
  Vm::IC::RawFrameDescriptor frame_;
  Vm::IC::RgbHistogram histogram_;
  std::unique_ptr<Vm::IC::FileAccessor> accessor_;
  Vm::IC::SdkInstance* sdk_ = nullptr;
  IC::AbortFlag abort_{0};
  std::vector<u8> calibrationBlob_;  // up to kCalibrationBlobCapacity bytes
  u32 imageId_ = 0;
};

}  // namespace Vm::LumetraC

// The object interface over the flat one: handles holding shared hidden
// implementations, a non-zero flat status turned into an SdkException, the
// translation of a ConvertConfig into a conversion request, the ownership of
// the converted pixel buffer and the registry of converting threads.
#include "lumetra/Lumetra.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "C/Source/CTiffWriter.h"
#include "C/Source/ErrorTexts.h"
#include "foundation/OsThread.h"
#include "foundation/Platform.h"
#include "sdk/ConvertConfigData.h"
#include "sdk/ConvertThreadRegistry.h"

namespace Vm::Lumetra {

namespace {

// Public calls reach the flat interface through Impl() or GetCaptureImageHandle, which reject
// empty handles first, and hand the returned status to ThrowIfError on the same thread. Copies of
// an image or a tag share one implementation, and a tag also holds its image, so the file stays
// open while either is in use. Convert registers its thread, builds a request from the
// configuration and lets the flat call fetch its buffer through AllocateBitmapBuffer, which serves
// registered threads only. The buffer then passes to a shared pointer that unmaps it with the last
// bitmap or caller using it.
constexpr char kInvalidRawImage[] = "Raw image not referencing a real image";
constexpr char kInvalidBitmap[] = "Bitmap image is not a real image object";
constexpr char kInvalidTag[] = "ImageTag not initialized correctly";
constexpr char kTagTypeNotSupported[] = "Meta tag type is not supported!";
constexpr char kTagDataNotSupported[] = "Cannot get tag data! The TagType is not supported!";
constexpr char kNotStringTag[] = "Cannot not convert to string, for tags that are not string or byte types";
constexpr char kUnsupportedConfigFormat[] = "Unsupported OutputFormat value configured. Value is ";

// Threads inside RawImage::Convert.
struct ConvertThreadRegistry {
  std::mutex mutex;
  // Holds an id once however often it is inserted, so registrations on one thread must not nest:
  // the inner one's end would remove the outer one's entry.
  std::set<u32> threads;
};
ConvertThreadRegistry& Registry() {
  static ConvertThreadRegistry registry;
  return registry;
}

// Handed to the flat conversion as a C callback, so nothing may escape it:
// a failure returns null, which the conversion reports. The buffer is only
// for conversions entered through RawImage::Convert on this thread. It is a
// mapping of its own with huge pages: a bitmap of hundreds of megabytes is
// then faulted in and given back 2 MiB at a time.
uint8_t* AllocateBitmapBuffer(uint32_t byteCount) noexcept {
  try {
    ConvertThreadRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (byteCount == 0 || registry.threads.count(IC::CurrentThreadId()) == 0) return nullptr;
    // Detach gives up the mapping so that it outlives this temporary; from here only the pointer
    // in the bitmap record leads to it.
    return IC::ReservedMemory(byteCount, true).Detach();
  } catch (...) {
    return nullptr;
  }
}

// The mapping is not described anywhere else, so byteCount must be the size AllocateBitmapBuffer
// was asked for. Convert passes the record's dataSize.
void FreeBitmapBuffer(u8* buffer, u32 byteCount) { IC::ReservedMemory::Unmap(buffer, byteCount); }

}  // namespace

// The answer for another thread can be out of date as soon as the lock is released; for the
// calling thread's own id it holds until that thread enters or leaves Convert.
bool IsConvertingThread(u32 threadId) {
  ConvertThreadRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.threads.count(threadId) != 0;
}

// Owns the one reference LumetraC_OpenImage gave. Copying is deleted because a second owner would
// release that reference twice.
struct RawImagePimpl {
  explicit RawImagePimpl(LumetraC_Image* h) : handle(h) {}
  ~RawImagePimpl() {
    // The status is dropped, since a destructor must not throw.
    if (handle) LumetraC_ReleaseImage(handle);
  }
  RawImagePimpl(const RawImagePimpl&) = delete;
  RawImagePimpl& operator=(const RawImagePimpl&) = delete;
  LumetraC_Image* handle = nullptr;
};

struct ImageTagPimpl {
  TagRequest request;
  // Stays 0 when the file lacks a TIFF or Exif tag, because the flat call then leaves type, count
  // and value unwritten.
  uint16_t tiffType = 0;
  uint32_t count = 0;
  uint32_t value = 0;
  uint32_t byteSize = 0;
  RawImage image;
  // Null until the first successful ImageTag::Data(); all copies of the tag then share these
  // bytes.
  std::shared_ptr<uint8_t> data;
};

struct BitmapImagePimpl {
  LumetraC_Bitmap record{};  // its data pointer is cleared; data owns the pixels
  std::shared_ptr<uint8_t> data;
  RawImage image;
};

void ThrowIfError(int status) {
  if (status == 0) return;
  // The code comes from the thread's last-error record, not from status, so this must run on the
  // thread of the failed call and before another flat call fails there.
  throw SdkException(static_cast<ErrorCode>(LumetraC_GetLastErrorCode()), LumetraC_GetLastErrorMessage());
}

void SetSensorProfilesLocation(const std::string& path) { ThrowIfError(LumetraC_SetSensorProfilesLocation(path.c_str())); }

SdkVersion GetVersion() {
  const LumetraC_SdkVersion v = LumetraC_GetVersion();
  return SdkVersion{v.major, v.minor, v.patch};
}

std::string GetBuildDate() { return LumetraC_GetBuildDate(); }
std::string GetBuildRevision() { return LumetraC_GetBuildRevision(); }

// ImageTag ------------------------------------------------------------------

ImageTagPimpl& ImageTag::Impl() const {
  if (!impl_) throw SdkException(LumetraC_InvalidObject, kInvalidTag);
  return *impl_;
}

TagRequest ImageTag::Tag() const { return Impl().request; }

uint16_t ImageTag::Type() const { return Impl().tiffType; }

std::shared_ptr<uint8_t> ImageTag::Data() {
  ImageTagPimpl& t = Impl();
  if (t.data) return t.data;
  std::shared_ptr<uint8_t> buffer;
  // The array deleter is needed because a shared_ptr<uint8_t> would otherwise free the array with
  // plain delete. With byteSize 0 the buffer stays null, and the flat read refuses it with
  // LumetraC_NullArgument.
  if (t.byteSize) buffer.reset(new uint8_t[t.byteSize], std::default_delete<uint8_t[]>());
  LumetraC_Image* image = GetCaptureImageHandle(t.image);
  int status;
  switch (t.request.type) {
    case TagType::Tiff:
    case TagType::Exif: status = LumetraC_ReadTiffTag(image, t.request.id, buffer.get(), t.byteSize); break;
    case TagType::Capture: status = LumetraC_ReadCaptureTag(image, t.request.id, buffer.get(), t.byteSize); break;
    default: throw SdkException(LumetraC_NotSupported, kTagDataNotSupported);
  }
  ThrowIfError(status);
  // Stored only after the status check, so a failed read leaves no cached bytes and the next call
  // reads again.
  t.data = buffer;
  return t.data;
}

std::string ImageTag::ToString() {
  ImageTagPimpl& t = Impl();
  // TIFF field type 2 is ASCII and 1 is BYTE. A missing TIFF tag has type 0 and is therefore
  // refused here, before the test for an empty value.
  if (t.tiffType != 2 && t.tiffType != 1) throw SdkException(LumetraC_WrongTagType, kNotStringTag);
  // A text tag without values is the empty text; there is nothing to read.
  if (t.byteSize == 0) return {};
  const std::shared_ptr<uint8_t> bytes = Data();
  const char* text = reinterpret_cast<const char*>(bytes.get());
  // The length limit matters because the bytes need not end in a zero: "ab", 0, "c" gives "ab",
  // while four bytes "abcd" give all four.
  return std::string(text, strnlen(text, t.byteSize));
}

// BitmapImage ----------------------------------------------------------------

BitmapImagePimpl& BitmapImage::Impl() const {
  if (!impl_) throw SdkException(LumetraC_InvalidObject, kInvalidBitmap);
  return *impl_;
}

uint32_t BitmapImage::Width() const { return Impl().record.width; }
uint32_t BitmapImage::Height() const { return Impl().record.height; }
uint32_t BitmapImage::DataSize() const { return Impl().record.dataSize; }
uint32_t BitmapImage::Format() const {
  const uint32_t f = Impl().record.format;
  return (f == LumetraC_Rgb24 || f == LumetraC_Rgb48) ? f : 0;
}
std::shared_ptr<uint8_t> BitmapImage::Data() const { return Impl().data; }

// ConvertConfig ----------------------------------------------------------------

ConvertConfig::ConvertConfig() : data_(std::make_unique<ConvertConfigData>()) {}
// Copies the whole settings block, so two configurations never share settings. Declaring the copy
// operations also suppresses implicit moves, so data_ is not left null by a std::move.
ConvertConfig::ConvertConfig(const ConvertConfig& other) : data_(std::make_unique<ConvertConfigData>(*other.data_)) {}
ConvertConfig& ConvertConfig::operator=(const ConvertConfig& other) {
  if (this != &other) data_ = std::make_unique<ConvertConfigData>(*other.data_);
  return *this;
}
// Defined here because the header only declares ConvertConfigData, and unique_ptr needs the
// complete type to delete it.
ConvertConfig::~ConvertConfig() = default;

uint32_t ConvertConfig::GetOutputFormat() const {
  return (data_->outputFormat == 1 || data_->outputFormat == 2) ? data_->outputFormat : 0;
}

ConvertConfig ConvertConfig::SetOutputFormat(uint32_t format) {
  // The refused value is lost: after SetOutputFormat(3) the exception from Convert reports 0.
  data_->outputFormat = (format == 1 || format == 2) ? format : 0;
  // Returns an independent copy. In c.SetOutputFormat(2).SetOutputScale(0.5) the scale reaches the
  // returned copies, while c itself gets only the format.
  return *this;
}

ConvertConfig ConvertConfig::SetOutputScale(double scale) {
  data_->scaleMode = 1;
  data_->scale = scale;
  // With the targets cleared, a scale of 0 or below ends in Convert's out-of-bounds exception and
  // not in an earlier target size.
  data_->targetWidth = 0;
  data_->targetHeight = 0;
  return *this;
}

// RawImage ----------------------------------------------------------------------

RawImage::RawImage(const std::string& path) {
  LumetraC_Image* handle = nullptr;
  ThrowIfError(LumetraC_OpenImage(path.c_str(), &handle));
  impl_ = std::make_shared<RawImagePimpl>(handle);
}

// The pointer is borrowed without taking a reference, so it is valid only while a copy of the raw
// image lives.
LumetraC_Image* GetCaptureImageHandle(const RawImage& image) {
  if (!image.impl_ || !image.impl_->handle) throw SdkException(LumetraC_InvalidObject, kInvalidRawImage);
  return image.impl_->handle;
}

ImageSize RawImage::Size() const {
  ImageSize size;
  ThrowIfError(LumetraC_GetImageSize(GetCaptureImageHandle(*this), &size.width, &size.height));
  return size;
}

ImageTag RawImage::GetTag(const TagRequest& request) const {
  LumetraC_Image* handle = GetCaptureImageHandle(*this);
  auto tag = std::make_shared<ImageTagPimpl>();
  tag->request = request;
  // Keeps the file open for the later read in ImageTag::Data(), even when the caller has dropped
  // its RawImage.
  tag->image = *this;
  int status;
  switch (request.type) {
    case TagType::Tiff:
    case TagType::Exif:
      status = LumetraC_GetTiffTagInfo(handle, request.id, &tag->tiffType, &tag->count, &tag->value, &tag->byteSize);
      break;
    case TagType::Capture:
      status =
          LumetraC_GetCaptureTagInfo(handle, request.id, &tag->tiffType, &tag->count, &tag->value, &tag->byteSize);
      break;
    default: throw SdkException(LumetraC_NotSupported, kTagTypeNotSupported);
  }
  ThrowIfError(status);
  return ImageTag(tag);
}

namespace {

// Copies a curve into a buffer the request owns for the call.
LumetraC_Curve CopyCurve(const std::vector<double>& points, std::vector<std::unique_ptr<double[]>>& owned) {
  if (points.empty()) return LumetraC_Curve{0, nullptr};
  // Each curve has its own heap array, so the pointers already handed out stay valid when the
  // vector grows.
  owned.emplace_back(new double[points.size()]);
  std::copy(points.begin(), points.end(), owned.back().get());
  // The count is in doubles, not points: the curve (0,0), (1,1) gives 4.
  return LumetraC_Curve{static_cast<int32_t>(points.size()), owned.back().get()};
}

// Enters the calling thread into the registry for its lifetime.
class RegisteredThread {
 public:
  RegisteredThread() : id_(IC::CurrentThreadId()) {
    std::lock_guard<std::mutex> lock(Registry().mutex);
    Registry().threads.insert(id_);
  }
  ~RegisteredThread() {
    std::lock_guard<std::mutex> lock(Registry().mutex);
    Registry().threads.erase(id_);
  }
  RegisteredThread(const RegisteredThread&) = delete;
  RegisteredThread& operator=(const RegisteredThread&) = delete;

 private:
  u32 id_;
};

}  // namespace

BitmapImage RawImage::Convert(const ConvertConfig& config) const {
  LumetraC_Image* handle = GetCaptureImageHandle(*this);
  const ConvertConfigData& c = config.Data();

  LumetraC_Bitmap bitmap{};
  int status;
  {
    // Both the registry entry and the curve copies go at the end of this
    // block, whichever way it is left.
    RegisteredThread registered;
    // Brings in the adjustments with their flags; crop, wish, format, tap and curves are all
    // overwritten below.
    LumetraC_ConvertRequest request = c.adjustments;
    std::vector<std::unique_ptr<double[]>> curveBuffers;
    if (c.useCrop == 1) {
      request.cropX = c.cropX;
      request.cropY = c.cropY;
      request.cropWidth = c.cropWidth;
      request.cropHeight = c.cropHeight;
    } else {
      u32 width = 0, height = 0;
      ThrowIfError(LumetraC_GetImageSize(handle, &width, &height));
      request.cropX = 0;
      request.cropY = 0;
      request.cropWidth = width;
      request.cropHeight = height;
    }
    // A wish equal to the crop means scale 1, which stands unless scaleMode is 1.
    request.wishWidth = request.cropWidth;
    request.wishHeight = request.cropHeight;
    if (c.outputFormat != 1 && c.outputFormat != 2)
      throw SdkException(LumetraC_NotSupported, kUnsupportedConfigFormat + std::to_string(c.outputFormat));
    request.outputFormat = c.outputFormat;
    if (c.scaleMode == 1) {
      if (c.scale > 0) {
        // A 6000 x 4001 crop at scale 0.5 gives a wish of 3000 x 2000. A side truncated to 0
        // passes the test below and is refused by the flat call. The negated comparisons also
        // catch NaN, which a zero crop side times an infinite scale produces.
        const double w = std::trunc(static_cast<double>(request.cropWidth) * c.scale);
        const double h = std::trunc(static_cast<double>(request.cropHeight) * c.scale);
        // A size beyond 32 bits (or an infinite scale) has no request form.
        if (!(w < 4294967296.0) || !(h < 4294967296.0))
          throw SdkException(LumetraC_NotSupported, LumetraC::kScalingOutOfBounds);
        request.wishWidth = static_cast<u32>(w);
        request.wishHeight = static_cast<u32>(h);
      } else if (c.targetWidth > 0 || c.targetHeight > 0) {
        u32 width = 0, height = 0;
        ThrowIfError(LumetraC_GetImageSize(handle, &width, &height));
        // A side without a target takes the full image's side, and the flat call uses the smaller
        // ratio. For an uncropped 6000 x 4000 image, a target width of 1500 alone gives min(0.25,
        // 1), so 1500 x 1000; a width of 12000 alone stays at scale 1.
        request.wishWidth = c.targetWidth > 0 ? static_cast<u32>(c.targetWidth) : width;
        request.wishHeight = c.targetHeight > 0 ? static_cast<u32>(c.targetHeight) : height;
      } else {
        throw SdkException(LumetraC_NotSupported, LumetraC::kScalingOutOfBounds);
      }
    }
    request.histogramTap = c.histogramTap;
    request.redCurve = CopyCurve(c.curves[0], curveBuffers);
    request.greenCurve = CopyCurve(c.curves[1], curveBuffers);
    request.blueCurve = CopyCurve(c.curves[2], curveBuffers);
    request.lumaCurve = CopyCurve(c.curves[3], curveBuffers);
    request.rgbCurve = CopyCurve(c.curves[4], curveBuffers);
    // The status is only kept here; throwing now would leave a returned buffer without an owner.
    status = LumetraC_ConvertImage(handle, AllocateBitmapBuffer, &request, &bitmap);
  }

  // The record was cleared before the call: any buffer it names came from
  // AllocateBitmapBuffer. It is owned before anything else can throw.
  const u32 size = bitmap.dataSize;
  std::shared_ptr<uint8_t> pixels;
  if (size != 0 && bitmap.data) {
    // The size is captured by value because unmapping needs it. If creating the shared_ptr fails,
    // its constructor still runs the deleter.
    pixels = std::shared_ptr<uint8_t>(bitmap.data, [size](uint8_t* p) { FreeBitmapBuffer(p, size); });
  } else {
    pixels = std::shared_ptr<uint8_t>(bitmap.data, [](uint8_t*) { IC::NoOp(); });
  }
  auto impl = std::make_shared<BitmapImagePimpl>();
  impl->record = bitmap;
  // Leaves the shared pointer as the only way to the pixels.
  impl->record.data = nullptr;
  impl->data = std::move(pixels);
  ThrowIfError(status);
  return BitmapImage(impl);
}

void WriteTiff(const std::wstring& path, const BitmapImage& bitmap, const RawImage& raw,
               const TiffWriteOptions* options) {
  const BitmapImagePimpl& b = bitmap.Impl();
  LumetraC_Bitmap record{};
  record.width = b.record.width;
  record.height = b.record.height;
  record.dataSize = b.record.dataSize;
  record.data = b.data.get();
  // Any format other than LumetraC_Rgb24 is passed on as 48-bit; Convert requests only these two.
  record.format = b.record.format == LumetraC_Rgb24 ? LumetraC_Rgb24 : LumetraC_Rgb48;
  // An empty raw image throws here, before the writer is called.
  LumetraC_Image* image = GetCaptureImageHandle(raw);
  // No options: the image and its thumbnail, none of the optional metadata.
  const TiffWriteOptions defaults{};
  LumetraC::CTiffWriter writer;
  if (!writer.WriteTiffFile(path.c_str(), &record, image, options ? options : &defaults))
    throw SdkException(LumetraC_RuntimeError, "Writing the TIFF file failed");
}

}  // namespace Vm::Lumetra

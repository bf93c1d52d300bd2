// Object interface of the Lumetra raw-development kit: a raw image that can
// be asked for its size and tags and converted, a tag value, a converted
// bitmap, a conversion configuration and an exception type. Every failure is
// thrown as an SdkException carrying the kit's error code and message; an
// empty (default-constructed) handle throws LumetraC_InvalidObject.
//
// Before the first conversion, SetSensorProfilesLocation names the folder of
// the sensor-profile files (read once, when the engine starts at the
// process's first conversion; without it the kit looks in
// "./SensorProfiles/" and a conversion fails with "Unsupported sensor").
// Threads: as for the flat interface (lumetra/LumetraC.h): one image on one
// thread at a time; the kit serialises conversions.
#ifndef LUMETRA_LUMETRA_H
#define LUMETRA_LUMETRA_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "lumetra/LumetraC.h"
#include "lumetra/TiffWriteOptions.h"

namespace Vm::Lumetra {

using ErrorCode = LumetraC_ErrorCode;

enum class TagType : uint32_t {
  Tiff = 0,     // the raw file's TIFF directories
  Exif = 1,     // also looked up in the TIFF and Exif directories
  Capture = 2,  // the maker's capture-format directory
};

struct TagRequest {
  TagType type = TagType::Tiff;
  uint16_t id = 0;
  uint32_t reserved = 0;
};

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct SdkVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
};

class LUMETRA_API SdkException : public std::runtime_error {
 public:
  SdkException(ErrorCode code, const std::string& message, std::string detail = "", int32_t index = -1)
      : std::runtime_error(message), code_(code), detail_(std::move(detail)), index_(index) {}
  ErrorCode Code() const { return code_; }
  const std::string& Detail() const { return detail_; }
  int32_t Index() const { return index_; }

 private:
  ErrorCode code_;
  std::string detail_;
  int32_t index_;
};

// Throws the calling thread's last error when status is not 0.
LUMETRA_API void ThrowIfError(int status);

// The folder of the sensor-profile files; see above.
LUMETRA_API void SetSensorProfilesLocation(const std::string& path);
LUMETRA_API SdkVersion GetVersion();
LUMETRA_API std::string GetBuildDate();
LUMETRA_API std::string GetBuildRevision();

class RawImage;
struct RawImagePimpl;
struct ImageTagPimpl;
struct BitmapImagePimpl;
struct ConvertConfigData;

class LUMETRA_API ImageTag {
 public:
  ImageTag() = default;
  TagRequest Tag() const;
  uint16_t Type() const;  // TIFF field type; 0 for a TIFF tag the file lacks
  // The tag's bytes, read at the first call. A TIFF tag the file lacks has
  // none: LumetraC_NullArgument is thrown.
  std::shared_ptr<uint8_t> Data();
  // ASCII and BYTE tags only (else LumetraC_WrongTagType, also for a TIFF
  // tag the file lacks): the bytes up to the first zero.
  std::string ToString();

 private:
  friend class RawImage;
  explicit ImageTag(std::shared_ptr<ImageTagPimpl> impl) : impl_(std::move(impl)) {}
  ImageTagPimpl& Impl() const;
  std::shared_ptr<ImageTagPimpl> impl_;
};

class LUMETRA_API BitmapImage {
 public:
  BitmapImage() = default;
  uint32_t Width() const;
  uint32_t Height() const;
  uint32_t DataSize() const;
  uint32_t Format() const;  // LumetraC_Rgb24 or LumetraC_Rgb48, else 0
  std::shared_ptr<uint8_t> Data() const;

 private:
  friend class RawImage;
  friend void WriteTiff(const std::wstring&, const BitmapImage&, const RawImage&, const TiffWriteOptions*);
  explicit BitmapImage(std::shared_ptr<BitmapImagePimpl> impl) : impl_(std::move(impl)) {}
  BitmapImagePimpl& Impl() const;
  std::shared_ptr<BitmapImagePimpl> impl_;
};

class LUMETRA_API ConvertConfig {
 public:
  ConvertConfig();
  ConvertConfig(const ConvertConfig& other);
  ConvertConfig& operator=(const ConvertConfig& other);
  ~ConvertConfig();

  // A new configuration converts the whole oriented image at full size to
  // LumetraC_Rgb24, with the sensor's defaults for every adjustment.
  uint32_t GetOutputFormat() const;
  // 1 and 2 are kept; any other value is stored as 0 and refused by Convert.
  ConvertConfig SetOutputFormat(uint32_t format);
  // The output size then follows the scale (each side truncated); a scale
  // of 0 or below makes Convert throw LumetraC_NotSupported "Scaling
  // parameter(s) out of bounds".
  ConvertConfig SetOutputScale(double scale);

  const ConvertConfigData& Data() const { return *data_; }

 private:
  std::unique_ptr<ConvertConfigData> data_;
};

class LUMETRA_API RawImage {
 public:
  RawImage() = default;
  explicit RawImage(const std::string& path);
  // The size of the oriented image.
  ImageSize Size() const;
  // A TIFF or Exif tag the file lacks is no error: the tag's Type() is 0. A
  // capture tag the file lacks throws LumetraC_TagNotFound.
  ImageTag GetTag(const TagRequest& request) const;
  // The kit holds its conversion lock for the call: a conversion on another
  // thread waits for this one.
  BitmapImage Convert(const ConvertConfig& config) const;

 private:
  friend LumetraC_Image* GetCaptureImageHandle(const RawImage& image);
  std::shared_ptr<RawImagePimpl> impl_;
};

// The image behind a raw image; throws InvalidObject for an empty one.
LUMETRA_API LumetraC_Image* GetCaptureImageHandle(const RawImage& image);

// Stores the bitmap as a TIFF with the raw image's metadata. The writer
// prints what went wrong on standard output; a file that was not written
// throws SdkException. Null options stand for a value-initialised
// TiffWriteOptions: the image and its thumbnail without optional metadata.
LUMETRA_API void WriteTiff(const std::wstring& path, const BitmapImage& bitmap, const RawImage& raw,
                           const TiffWriteOptions* options);

}  // namespace Vm::Lumetra

#endif  // LUMETRA_LUMETRA_H

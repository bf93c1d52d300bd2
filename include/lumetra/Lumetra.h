// Object interface of the Lumetra raw-development kit: a raw image that can
// be asked for its size and tags and converted, a tag value, a converted
// bitmap, a conversion configuration and an exception type. Every failure is
// thrown as an SdkException carrying the kit's error code and message.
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

class SdkException : public std::runtime_error {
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
void ThrowIfError(int status);

void SetSensorProfilesLocation(const std::string& path);
SdkVersion GetVersion();
std::string GetBuildDate();
std::string GetBuildRevision();

class RawImage;
struct RawImagePimpl;
struct ImageTagPimpl;
struct BitmapImagePimpl;
struct ConvertConfigData;

class ImageTag {
 public:
  ImageTag() = default;
  TagRequest Tag() const;
  uint16_t Type() const;  // TIFF field type; 0 for a TIFF tag the file lacks
  // The tag's bytes, read at the first call.
  std::shared_ptr<uint8_t> Data();
  // ASCII and BYTE tags only: the bytes up to the first zero.
  std::string ToString();

 private:
  friend class RawImage;
  explicit ImageTag(std::shared_ptr<ImageTagPimpl> impl) : impl_(std::move(impl)) {}
  ImageTagPimpl& Impl() const;
  std::shared_ptr<ImageTagPimpl> impl_;
};

class BitmapImage {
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

class ConvertConfig {
 public:
  ConvertConfig();
  ConvertConfig(const ConvertConfig& other);
  ConvertConfig& operator=(const ConvertConfig& other);
  ~ConvertConfig();

  uint32_t GetOutputFormat() const;
  // 1 and 2 are kept; any other value is stored as 0 and refused by Convert.
  ConvertConfig SetOutputFormat(uint32_t format);
  // The output size then follows the scale.
  ConvertConfig SetOutputScale(double scale);

  const ConvertConfigData& Data() const { return *data_; }

 private:
  std::unique_ptr<ConvertConfigData> data_;
};

class RawImage {
 public:
  RawImage() = default;
  explicit RawImage(const std::string& path);
  ImageSize Size() const;
  ImageTag GetTag(const TagRequest& request) const;
  BitmapImage Convert(const ConvertConfig& config) const;

 private:
  friend LumetraC_Image* GetCaptureImageHandle(const RawImage& image);
  std::shared_ptr<RawImagePimpl> impl_;
};

// The image behind a raw image; throws InvalidObject for an empty one.
LumetraC_Image* GetCaptureImageHandle(const RawImage& image);

// Stores the bitmap as a TIFF with the raw image's metadata. The writer
// prints what went wrong on standard output; a file that was not written
// throws SdkException. Null options stand for a value-initialised
// TiffWriteOptions: the image and its thumbnail without optional metadata.
void WriteTiff(const std::wstring& path, const BitmapImage& bitmap, const RawImage& raw,
               const TiffWriteOptions* options);

}  // namespace Vm::Lumetra

#endif  // LUMETRA_LUMETRA_H

#include "C/Source/CTiffWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include "C/Source/TiffWriterTexts.h"
#include "capture/CaptureTags.h"
#include "foundation/Platform.h"

// Per-handle error and warning handlers (TIFFOpenExt) came with libtiff 4.5.
#if TIFFLIB_VERSION < 20221213
#error "the TIFF writer needs libtiff 4.5 or later"
#endif

namespace Vm::LumetraC {

namespace {

namespace CaptureTag = IC::CaptureTag;
namespace TiffTag = IC::TiffTag;

constexpr u32 kSameTag = 0xFFFFFFFFu;  // -1: the target is the source's number

f32 FloatOfBits(u32 bits) {
  f32 f;
  std::memcpy(&f, &bits, 4);
  return f;
}

template <class T>
T Load(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One value taken from a raw-file tag.
struct CopiedValue {
  enum class Kind { Integer, Real, Text } kind = Kind::Integer;
  i64 integer = 0;
  f64 real = 0;
  std::string text;
};

bool IsRealType(TIFFDataType type) {
  return type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT || type == TIFF_DOUBLE;
}

bool FitsFieldType(TIFFDataType type, i64 v) {
  switch (type) {
    case TIFF_BYTE: case TIFF_UNDEFINED: return v >= 0 && v <= 0xFF;
    case TIFF_SBYTE: return v >= -128 && v <= 127;
    case TIFF_SHORT: return v >= 0 && v <= 0xFFFF;
    case TIFF_SSHORT: return v >= -32768 && v <= 32767;
    case TIFF_LONG: case TIFF_IFD: return v >= 0 && v <= 0xFFFFFFFFll;
    case TIFF_SLONG: return v >= -2147483648ll && v <= 2147483647ll;
    case TIFF_LONG8: case TIFF_IFD8: return v >= 0;
    default: return true;
  }
}

// Hands one value to libtiff in the form the target field's definition asks
// for: a text for ASCII fields, a double for rationals and floats, an integer
// of the field's width otherwise, as a count and a pointer where the field
// passes a count (ISOSpeedRatings). libtiff takes its arguments by that
// definition, whatever type the raw file gave the tag, so a value of another
// form would be read as garbage or as a pointer; such a value is not set.
bool SetOneValue(TIFF* tiff, u32 tag, const CopiedValue& v) {
  const TIFFField* field = TIFFFindField(tiff, tag, TIFF_ANY);
  if (!field) return false;
  const TIFFDataType type = TIFFFieldDataType(field);
  const bool passCount = TIFFFieldPassCount(field) != 0;
  if (type == TIFF_ASCII) {
    if (v.kind != CopiedValue::Kind::Text || passCount) return false;
    // A text of fixed length (the Exif dates: 19 characters and the NUL)
    // of another length would be ignored by readers.
    const int fixed = TIFFFieldWriteCount(field);
    if (fixed > 0 && v.text.size() + 1 != static_cast<size_t>(fixed)) return false;
    return TIFFSetField(tiff, tag, v.text.c_str()) == 1;
  }
  if (v.kind == CopiedValue::Kind::Text) return false;
  // Fixed-count arrays take a pointer to all their values; one value is not enough.
  if (!passCount && TIFFFieldWriteCount(field) != 1) return false;

  const f64 real = v.kind == CopiedValue::Kind::Real ? v.real : static_cast<f64>(v.integer);
  if (!std::isfinite(real)) return false;
  const int size = TIFFFieldSetGetSize(field);
  if (IsRealType(type)) {
    // Unsigned rationals hold no negative number; floats no larger one than their range.
    if (type == TIFF_RATIONAL && real < 0) return false;
    if ((type == TIFF_FLOAT || size == 4) && std::fabs(real) > std::numeric_limits<f32>::max()) return false;
    if (!passCount) return TIFFSetField(tiff, tag, real) == 1;
    if (size == 4) {
      const f32 one = static_cast<f32>(real);
      return TIFFSetField(tiff, tag, 1, &one) == 1;
    }
    return TIFFSetField(tiff, tag, 1, &real) == 1;
  }

  i64 integer = v.integer;
  if (v.kind == CopiedValue::Kind::Real) {
    if (!(real > -9.2e18 && real < 9.2e18)) return false;
    integer = static_cast<i64>(real);
  }
  // A number the field's type cannot hold would be stored as another one.
  if (!FitsFieldType(type, integer)) return false;
  if (passCount) {
    u8 one[8] = {};
    const u64 bits = static_cast<u64>(integer);
    switch (size) {
      case 1: one[0] = static_cast<u8>(bits); break;
      case 2: { const u16 s = static_cast<u16>(bits); std::memcpy(one, &s, 2); break; }
      case 4: { const u32 s = static_cast<u32>(bits); std::memcpy(one, &s, 4); break; }
      case 8: std::memcpy(one, &bits, 8); break;
      default: return false;
    }
    return TIFFSetField(tiff, tag, 1, one) == 1;
  }
  if (size == 8) return TIFFSetField(tiff, tag, static_cast<u64>(integer)) == 1;
  // Narrower fields read an int-sized argument and keep their low bits.
  return TIFFSetField(tiff, tag, static_cast<u32>(static_cast<u64>(integer))) == 1;
}

u32 StripRequest(u32 width, u32 bytesPerPixel) {
  return static_cast<u32>(std::min<u64>(u64{width} * bytesPerPixel, 0xFFFFFFFFu));
}

// Rows per write of image data: whole rows of about 4 MiB, at least one.
u64 RowsPerWrite(u64 rowBytes) { return std::max<u64>(1, (u64{4} << 20) / std::max<u64>(rowBytes, 1)); }

}  // namespace

CTiffWriter::~CTiffWriter() {
  // Still open: the write ended early (an exception), the file is incomplete.
  if (tiff_) Abandon();
}

int CTiffWriter::PrintLibtiffMessage(const char* line, void* writer, const char* module, const char* format,
                                     va_list args) {
  if (!static_cast<const CTiffWriter*>(writer)->quiet_) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::printf(line, module ? module : "", text);
  }
  return 1;  // handled: libtiff's process-wide handlers stay silent
}

bool CTiffWriter::Abandon() {
  // Closing stores whatever directory is current; the file is incomplete
  // either way, so it is removed rather than left looking like a result.
  quiet_ = true;
  TIFFClose(tiff_);
  tiff_ = nullptr;
  quiet_ = false;
  // Only a file of our own: a device or other special file named as the
  // output stays where it is.
  std::error_code ec;
  const std::filesystem::path file(file_);
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) std::filesystem::remove(file, ec);
  return false;
}

bool CTiffWriter::WriteRows(const u8* data, u32 width, u32 height, u32 bytesPerPixel) {
  const u64 rowBytes = u64{width} * bytesPerPixel;
  std::printf(kScanlineSizeLine, static_cast<long long>(TIFFScanlineSize(tiff_)),
              static_cast<unsigned long long>(rowBytes));
  // The rows are stored as they are (no compression, the machine's byte
  // order, no bit reversal), so they go to the file straight from the bitmap,
  // strip by strip in writes of whole rows, without a copy through a buffer
  // of libtiff's. The file is the one scanline writes would give.
  u32 rowsPerStrip = 0;
  if (TIFFScanlineSize64(tiff_) != rowBytes || !TIFFGetField(tiff_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) ||
      rowsPerStrip == 0) {
    std::printf(kScanlineFailed, 0u);
    return false;
  }
  // The strips go to the end of the file; reserving their blocks first
  // spares each write the allocation of its own.
  IC::ReserveFileTail(TIFFFileno(tiff_), u64{height} * rowBytes);
  const u64 rowsPerWrite = RowsPerWrite(rowBytes);
  for (u32 first = 0; first < height;) {
    const u32 strip = first / rowsPerStrip;
    const u64 stripEnd = std::min<u64>(u64{strip + 1} * rowsPerStrip, height);
    const u32 end = static_cast<u32>(std::min<u64>(first + rowsPerWrite, stripEnd));
    const tmsize_t bytes = static_cast<tmsize_t>((end - first) * rowBytes);
    // libtiff only reads the rows.
    void* rows = const_cast<u8*>(data + first * rowBytes);
    if (TIFFWriteRawStrip(tiff_, strip, rows, bytes) != bytes) {
      std::printf(kScanlineFailed, end - 1);
      return false;
    }
    first = end;
  }
  return true;
}

bool CTiffWriter::WriteTiffFile(const wchar_t* path, const LumetraC_Bitmap* bitmap, CaptureImage* image,
                                const TiffWriteOptions* options) {
  InstallGeoTiffTagExtender();

  // The bitmap is checked before the file is created, so that a bitmap that
  // cannot be stored leaves whatever is at the path untouched.
  u32 bytesPerPixel = 0, bitsPerSample = 0;
  switch (bitmap->format) {
    case LumetraC_Rgb24: bytesPerPixel = 3; bitsPerSample = 8; break;
    case LumetraC_Rgb48: bytesPerPixel = 6; bitsPerSample = 16; break;
    default:
      std::fputs(kIllegalBitmapFormat, stdout);
      return false;
  }
  const u32 width = bitmap->width;
  const u32 height = bitmap->height;
  if (!bitmap->data || u64{width} * height * bytesPerPixel > bitmap->dataSize) {
    std::fputs(kBitmapDataShort, stdout);
    return false;
  }

  file_ = IC::WideToUtf8(path);
  TIFFOpenOptions* openOptions = TIFFOpenOptionsAlloc();
  if (openOptions) {
    TIFFOpenOptionsSetErrorHandlerExtR(
        openOptions,
        [](TIFF*, void* writer, const char* module, const char* format, va_list args) {
          return PrintLibtiffMessage(kLibtiffError, writer, module, format, args);
        },
        this);
    TIFFOpenOptionsSetWarningHandlerExtR(
        openOptions,
        [](TIFF*, void* writer, const char* module, const char* format, va_list args) {
          return PrintLibtiffMessage(kLibtiffWarning, writer, module, format, args);
        },
        this);
  }
  tiff_ = openOptions ? TIFFOpenExt(file_.c_str(), "w", openOptions) : nullptr;
  TIFFOpenOptionsFree(openOptions);
  if (!tiff_) {
    std::fputs(kTiffCreateFailed, stdout);
    return false;
  }

  // A field of the writer's own that libtiff refuses leaves a file that is
  // not what was asked for.
  bool fieldsSet = true;
  auto set = [&fieldsSet](u32 tag, int result) {
    if (result != 1) {
      std::printf(kFieldSetFailed, tag);
      fieldsSet = false;
    }
  };
  set(TIFFTAG_IMAGEWIDTH, TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, width));
  set(TIFFTAG_IMAGELENGTH, TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, height));
  set(TIFFTAG_SAMPLESPERPIXEL, TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 3));
  set(TIFFTAG_BITSPERSAMPLE, TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, bitsPerSample));
  set(TIFFTAG_ORIENTATION, TIFFSetField(tiff_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT));
  set(TIFFTAG_PLANARCONFIG, TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG));
  set(TIFFTAG_PHOTOMETRIC, TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB));
  // A request of one row or more comes back unchanged: width x bytes per
  // pixel rows, one strip for all but very tall images.
  set(TIFFTAG_ROWSPERSTRIP,
      TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, StripRequest(width, bytesPerPixel))));
  set(TIFFTAG_SOFTWARE, TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "Lumetra"));
  if (!fieldsSet) return Abandon();
  for (u16 tag : {TiffTag::Make, TiffTag::Model, TiffTag::ResolutionUnit, TiffTag::XResolution, TiffTag::YResolution})
    CopyTiffTag(image, false, tag, kSameTag);

  if (!WriteRows(bitmap->data, width, height, bytesPerPixel)) return Abandon();

  if (options->geoTiffEntries &&
      !WriteGeoTiffTags(std::vector<GeoTiffEntry>(options->geoTiffEntries,
                                                  options->geoTiffEntries + options->geoTiffEntryCount)))
    return Abandon();
  if (!TIFFWriteDirectory(tiff_)) {
    std::fputs(kDirectoryWriteFailed, stdout);
    return Abandon();
  }

  if (StoreThumbnail(image, bitmap, options->regenerateThumbnail != 0) == Outcome::Failed) return Abandon();

  const LensSpecification lens = GatherLensSpecification(image);

  bool exifWritten = false;
  if (options->writeExif) {
    if (!WriteExifDirectory(image, bitmap, lens)) {
      std::fputs(kExifDirectoryFailed, stdout);
      return Abandon();
    }
    exifWritten = true;
  }

  u32 status = 0;
  const std::string dateTime = ReadTagString(image, false, TiffTag::DateTimeOriginal, &status);
  const std::vector<u8> iptc = BuildIptcBlock(dateTime);

  const std::string packet =
      options->writeXmp ? ExtendXmpPacket(image, options->xmpPacketSize, lens.available, lens.numbers)
                        : std::string();

  // IFD0 now holds ExifIFD and is stored again before the GPS directory
  // replaces it as the current one. It grew by that field: rewriting it in
  // place would run its values into the thumbnail's strip behind it, so it
  // is stored anew at the end of the file and the chain relinked. Without an
  // Exif directory IFD0 is unchanged, and the current directory is the empty
  // one libtiff set up after IFD1: storing that would chain an empty IFD.
  if (exifWritten && !TIFFRewriteDirectory(tiff_)) {
    std::fputs(kDirectoryWriteFailed, stdout);
    return Abandon();
  }

  if (options->writeGps) {
    if (WriteGpsDirectory(packet) == Outcome::Failed) {
      std::fputs(kGpsDirectoryFailed, stdout);
      return Abandon();
    }
  } else if (!TIFFSetDirectory(tiff_, 0)) {
    std::fputs(kDirectoryWriteFailed, stdout);
    return Abandon();
  }

  if (!SetClosingFields(options, iptc, packet)) return Abandon();
  // The flush stores IFD0 with its last fields and reports what closing
  // would not.
  if (!TIFFFlush(tiff_)) {
    std::fputs(kCompleteFailed, stdout);
    return Abandon();
  }
  TIFFClose(tiff_);
  tiff_ = nullptr;
  return true;
}

bool CTiffWriter::SetClosingFields(const TiffWriteOptions* options, const std::vector<u8>& iptc,
                                   const std::string& packet) {
  if (options->writeIptc) {
    // Older libtiff defines the IPTC field as LONG values, newer as bytes;
    // the count is in the unit of the installed definition. The block is a
    // whole number of 32-bit words.
    const TIFFField* field = TIFFFindField(tiff_, TIFFTAG_RICHTIFFIPTC, TIFF_ANY);
    const int unit = field ? TIFFFieldSetGetSize(field) : 0;
    if ((unit != 1 && unit != 4) ||
        TIFFSetField(tiff_, TIFFTAG_RICHTIFFIPTC, static_cast<u32>(iptc.size() / static_cast<u32>(unit)),
                     iptc.data()) != 1) {
      std::printf(kFieldSetFailed, unsigned{TIFFTAG_RICHTIFFIPTC});
      return false;
    }
  }
  if (!packet.empty() &&
      TIFFSetField(tiff_, TIFFTAG_XMLPACKET, static_cast<u32>(packet.size()), packet.data()) != 1) {
    std::printf(kFieldSetFailed, unsigned{TIFFTAG_XMLPACKET});
    return false;
  }
  if (options->iccProfile && options->iccProfileSize > 0 &&
      TIFFSetField(tiff_, TIFFTAG_ICCPROFILE, static_cast<u32>(options->iccProfileSize), options->iccProfile) != 1) {
    std::printf(kFieldSetFailed, unsigned{TIFFTAG_ICCPROFILE});
    return false;
  }
  return true;
}

bool CTiffWriter::CopyTiffTag(CaptureImage* image, bool fromCaptureDirectory, u32 sourceTag, u32 targetTag) {
  std::unique_ptr<u8[]> buffer;
  try {
    u16 type = 0;
    u32 count = 0, value = 0, byteSize = 0;
    const u16 source = static_cast<u16>(sourceTag);
    const int status = fromCaptureDirectory
                           ? LumetraC_GetCaptureTagInfo(image, source, &type, &count, &value, &byteSize)
                           : LumetraC_GetTiffTagInfo(image, source, &type, &count, &value, &byteSize);
    if (status != 0 || byteSize == 0) return false;
    const u32 target = static_cast<i32>(targetTag) < 0 ? sourceTag : targetTag;

    if (byteSize > 4) {
      const u64 rounded = (u64{byteSize} + 7) & ~u64{7};
      buffer.reset(new (std::nothrow) u8[rounded]);
      if (!buffer) {
        std::fputs(kTagAllocFailed, stdout);
        return false;
      }
      const int read = fromCaptureDirectory ? LumetraC_ReadCaptureTag(image, source, buffer.get(), byteSize)
                                            : LumetraC_ReadTiffTag(image, source, buffer.get(), byteSize);
      if (read != 0) return false;
    }
    // The first value: inline in the entry (host order) or at the buffer's start.
    const u8* data = byteSize > 4 ? buffer.get() : reinterpret_cast<const u8*>(&value);

    CopiedValue v;
    using Kind = CopiedValue::Kind;
    switch (type) {
      case TIFF_BYTE: v.integer = data[0]; break;
      case TIFF_ASCII:
        v.kind = Kind::Text;
        // Up to the first NUL, never past the tag's bytes.
        v.text.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), byteSize));
        break;
      case TIFF_SHORT: v.integer = Load<u16>(data); break;
      case TIFF_LONG: v.integer = Load<u32>(data); break;
      case TIFF_SLONG: v.integer = Load<i32>(data); break;
      case TIFF_SBYTE: v.integer = static_cast<i8>(data[0]); break;
      case TIFF_SSHORT: v.integer = Load<i16>(data); break;
      case TIFF_RATIONAL: {
        const u32 denominator = Load<u32>(data + 4);
        if (denominator == 0) return false;  // no number: nothing is set
        v.kind = Kind::Real;
        v.real = static_cast<f64>(Load<u32>(data)) / static_cast<f64>(denominator);
        break;
      }
      case TIFF_SRATIONAL: {
        const i32 denominator = Load<i32>(data + 4);
        if (denominator == 0) return false;
        v.kind = Kind::Real;
        v.real = static_cast<f64>(Load<i32>(data)) / static_cast<f64>(denominator);
        break;
      }
      case TIFF_FLOAT: v.kind = Kind::Real; v.real = Load<f32>(data); break;
      case TIFF_DOUBLE: v.kind = Kind::Real; v.real = Load<f64>(data); break;
      default:
        std::fputs(kUnknownTagType, stdout);
        return false;
    }
    return SetOneValue(tiff_, target, v);
  } catch (...) {
    std::printf(kTagCopyFailed, sourceTag);
    return false;
  }
}

u8* AllocateThumbnailBuffer(u32 byteCount) { return static_cast<u8*>(std::malloc(byteCount)); }

bool CTiffWriter::WriteThumbnailDirectory(CaptureImage* image, const LumetraC_Bitmap* mainImage, bool regenerate) {
  return StoreThumbnail(image, mainImage, regenerate) == Outcome::Written;
}

CTiffWriter::Outcome CTiffWriter::StoreThumbnail(CaptureImage* image, const LumetraC_Bitmap* mainImage,
                                                 bool regenerate) {
  std::fputs(kLookForThumbnail, stdout);
  LumetraC_Bitmap thumb{};
  std::unique_ptr<u8, decltype(&std::free)> owned(nullptr, &std::free);
  // Once the directory is begun, a thumbnail that is not completed leaves a
  // broken chain: the file is given up.
  bool begun = false;
  try {
    const int status = LumetraC_GetThumbnail(image, AllocateThumbnailBuffer, &thumb);
    owned.reset(thumb.data);
    if (status != 0 || !thumb.data) return Outcome::Nothing;

    u32 bytesPerPixel = 0, bitsPerSample = 0;
    switch (thumb.format) {
      case LumetraC_Rgb24: bytesPerPixel = 3; bitsPerSample = 8; break;
      case LumetraC_Rgb48: bytesPerPixel = 6; bitsPerSample = 16; break;
      default: return Outcome::Nothing;
    }
    u32 width = thumb.width;
    u32 height = thumb.height;
    if (width == 0 || height == 0 || u64{width} * height * bytesPerPixel > thumb.dataSize) return Outcome::Nothing;

    if (regenerate) {
      const u32 larger = std::max(width, height);
      const u32 smaller = std::min(width, height);
      const bool landscape = mainImage->width > mainImage->height;
      width = landscape ? larger : smaller;
      height = landscape ? smaller : larger;
      DownscaleThumbnail(thumb.data, mainImage->data, width, height, mainImage->width, mainImage->height, 3,
                         mainImage->format == LumetraC_Rgb48 ? 2 : 1);
      bytesPerPixel = 3;
      bitsPerSample = 8;
    }

    begun = true;
    bool ok = TIFFCreateDirectory(tiff_) == 0;
    ok = ok && TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE) == 1;
    ok = ok && TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, width) == 1;
    ok = ok && TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, height) == 1;
    ok = ok && TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 3) == 1;
    ok = ok && TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, bitsPerSample) == 1;
    ok = ok && TIFFSetField(tiff_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1;
    ok = ok && TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
    ok = ok && TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1;
    ok = ok && TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP,
                            TIFFDefaultStripSize(tiff_, StripRequest(width, bytesPerPixel))) == 1;
    ok = ok && WriteRows(thumb.data, width, height, bytesPerPixel);
    owned.reset();
    if (ok && TIFFWriteDirectory(tiff_)) return Outcome::Written;
  } catch (...) {
    std::fputs(kThumbnailFailed, stdout);
    return begun ? Outcome::Failed : Outcome::Nothing;
  }
  std::fputs(kThumbnailFailed, stdout);
  return Outcome::Failed;
}

i32 SmoothSample8(const u8* p, u32 sourceWidth) {
  const std::ptrdiff_t s = std::ptrdiff_t{3} * sourceWidth;
  const i32 sum = 2 * p[0] + p[-3] + p[3] + p[-6] + p[6] + p[-s] + p[s] + p[-2 * s] + p[2 * s] + p[-s - 3] +
                  2 * p[-s + 3] + p[s - 3];
  return static_cast<i32>(static_cast<f32>(sum) / 14.0f);
}

u32 SmoothSample16(const u16* p, u32 sourceWidth) {
  const std::ptrdiff_t s = std::ptrdiff_t{3} * sourceWidth;
  const u32 sum = 2u * p[0] + p[-3] + p[3] + p[-6] + p[6] + p[-s] + p[s] + p[-2 * s] + p[2 * s] + p[-s - 3] +
                  2u * p[-s + 3] + p[s - 3];
  return static_cast<u32>(static_cast<f32>(sum) / 14.0f);
}

void DownscaleThumbnail(u8* destination, const u8* source, u32 destinationWidth, u32 destinationHeight,
                        u32 sourceWidth, u32 sourceHeight, u32 channels, u32 bytesPerSample) {
  if (sourceWidth == 0 || sourceHeight == 0 || destinationWidth == 0 || destinationHeight == 0) return;
  const u16* source16 = reinterpret_cast<const u16*>(source);
  for (u32 y = 0; y < destinationHeight; ++y) {
    const u32 sy = static_cast<u32>(u64{y} * sourceHeight / destinationHeight);
    for (u32 x = 0; x < destinationWidth; ++x) {
      const f32 mapped = static_cast<f32>(x) * static_cast<f32>(sourceWidth) / static_cast<f32>(destinationWidth);
      // Beyond the last column only when the thumbnail is wider than the image.
      const u32 sx = std::min(static_cast<u32>(static_cast<f64>(mapped) + 0.5), sourceWidth - 1);
      const u64 at = (u64{sy} * sourceWidth + sx) * channels;
      const bool border = x < 1 || u64{x} + 2 >= destinationWidth || y < 1 || u64{y} + 2 >= destinationHeight;
      // The kernel reaches two pixels and two rows around the mapped position;
      // an image less than twice the thumbnail's size may not have them there.
      const bool inside = sx >= 2 && u64{sx} + 2 < sourceWidth && sy >= 2 && u64{sy} + 2 < sourceHeight;
      const bool smooth = !border && inside;
      u8* out = destination + (u64{y} * destinationWidth + x) * 3;
      for (u32 c = 0; c < 3; ++c) {
        if (bytesPerSample == 2) {
          const u32 v = smooth ? SmoothSample16(source16 + at + c, sourceWidth) : source16[at + c];
          out[c] = static_cast<u8>(std::min<u32>((v + 127) / 256, 255));
        } else {
          out[c] = static_cast<u8>(smooth ? SmoothSample8(source + at + c, sourceWidth) : source[at + c]);
        }
      }
    }
  }
}

LensSpecification GatherLensSpecification(CaptureImage* image) {
  LensSpecification lens;
  // A capture tag's inline value as a float; 0 for a tag larger than 4 bytes.
  auto inlineFloat = [image](u16 tag, f32& out) {
    u16 type = 0;
    u32 count = 0, value = 0, byteSize = 0;
    if (LumetraC_GetCaptureTagInfo(image, tag, &type, &count, &value, &byteSize) != 0) return false;
    out = byteSize <= 4 ? FloatOfBits(value) : 0.0f;
    return true;
  };
  f32 focalMin = 0, focalMax = 0, apexB = 0, apexA = 0;
  if (!inlineFloat(CaptureTag::FocalMinimum, focalMin) || !inlineFloat(CaptureTag::FocalMaximum, focalMax) ||
      !inlineFloat(CaptureTag::LensApertureB, apexB))
    return lens;
  // LensSpecification holds unsigned rationals.
  if (!(focalMin >= 0 && focalMax >= 0)) return lens;
  if (!inlineFloat(CaptureTag::LensApertureA, apexA)) apexA = 0;
  // An APEX aperture value v is the f-number 2^(v/2).
  const f32 fNumberB = static_cast<f32>(std::pow(std::sqrt(2.0), static_cast<f64>(apexB)));
  const f32 fNumberA = static_cast<f32>(std::pow(std::sqrt(2.0), static_cast<f64>(apexA)));

  // Rounded half up; values that are no number or beyond 32 bits leave the
  // lens values out rather than turn into an arbitrary integer.
  auto rounded = [](f64 v, i32& out) {
    const f64 r = v + 0.5;
    if (!(r > -2147483648.0 && r < 2147483648.0)) return false;
    out = static_cast<i32>(r);
    return true;
  };
  i32 n[4];
  if (!rounded(focalMin, n[0]) || !rounded(focalMax, n[1]) || !rounded(fNumberA * 10.0f, n[2]) ||
      !rounded(fNumberB * 10.0f, n[3]))
    return lens;
  lens.available = true;
  lens.values[0] = focalMin;
  lens.values[1] = focalMax;
  lens.values[2] = fNumberA;
  lens.values[3] = fNumberB;
  for (int i = 0; i < 4; ++i) lens.numbers[i] = static_cast<u32>(n[i]);
  return lens;
}

bool CTiffWriter::WriteExifDirectory(CaptureImage* image, const LumetraC_Bitmap* bitmap,
                                     const LensSpecification& lens) {
  if (TIFFCreateEXIFDirectory(tiff_) != 0) return false;
  for (u16 tag : {TiffTag::ExposureTime, TiffTag::FNumber, TiffTag::ExposureProgram, TiffTag::IsoSpeedRatings,
                  TiffTag::DateTimeOriginal})
    CopyTiffTag(image, false, tag, kSameTag);
  CopyTiffTag(image, false, TiffTag::DateTimeOriginal, EXIFTAG_DATETIMEDIGITIZED);
  for (u16 tag : {TiffTag::ShutterSpeedValue, TiffTag::ApertureValue, TiffTag::ExposureBiasValue, TiffTag::LightSource,
                  TiffTag::FocalLength, TiffTag::WhiteBalance, TiffTag::ImageUniqueId})
    CopyTiffTag(image, false, tag, kSameTag);
  CopyTiffTag(image, true, CaptureTag::LensName, EXIFTAG_LENSMODEL);
  CopyTiffTag(image, true, CaptureTag::LensSerialNumber, EXIFTAG_LENSSERIALNUMBER);
  CopyTiffTag(image, true, CaptureTag::BodySerialNumber, EXIFTAG_BODYSERIALNUMBER);
  // The writer's own values: libtiff refusing one of them is a failure.
  bool ok = TIFFSetField(tiff_, EXIFTAG_EXIFVERSION, "0230") == 1;
  ok = ok && TIFFSetField(tiff_, EXIFTAG_PIXELXDIMENSION, bitmap->width) == 1;
  ok = ok && TIFFSetField(tiff_, EXIFTAG_PIXELYDIMENSION, bitmap->height) == 1;

  // The pixel pitch in micrometres, x then y: pixels per centimetre. A pitch
  // of 0, below 0 or no number has no resolution.
  f32 pitch[2] = {0, 0};
  if (LumetraC_ReadCaptureTag(image, CaptureTag::PixelPitch, pitch, sizeof pitch) == 0) {
    const f32 x = 1000000.0f / (pitch[0] * 100.0f);
    const f32 y = 1000000.0f / (pitch[1] * 100.0f);
    if (std::isfinite(x) && std::isfinite(y) && x > 0 && y > 0) {
      ok = ok && TIFFSetField(tiff_, EXIFTAG_FOCALPLANEXRESOLUTION, static_cast<f64>(x)) == 1;
      ok = ok && TIFFSetField(tiff_, EXIFTAG_FOCALPLANEYRESOLUTION, static_cast<f64>(y)) == 1;
      ok = ok && TIFFSetField(tiff_, EXIFTAG_FOCALPLANERESOLUTIONUNIT, 3) == 1;
    }
  }
  ok = ok && TIFFSetField(tiff_, EXIFTAG_SENSINGMETHOD, 2) == 1;
  ok = ok && TIFFSetField(tiff_, EXIFTAG_FILESOURCE, 3) == 1;
  ok = ok && TIFFSetField(tiff_, EXIFTAG_SCENETYPE, 1) == 1;
  if (lens.available) ok = ok && TIFFSetField(tiff_, EXIFTAG_LENSSPECIFICATION, lens.values) == 1;
  if (!ok) return false;

  u64 offset = 0;
  if (!TIFFWriteCustomDirectory(tiff_, &offset)) return false;
  return TIFFSetDirectory(tiff_, 0) == 1 && TIFFSetField(tiff_, TIFFTAG_EXIFIFD, offset) == 1;
}

std::vector<u8> BuildIptcBlock(const std::string& dateTimeOriginal) {
  std::vector<u8> block = {
      0x1C, 0x01, 0x5A, 0x00, 0x03, 0x1B, 0x25, 0x47,              // 1:90 CodedCharacterSet, ESC % G
      0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04,                    // 2:0 RecordVersion 4
      0x1C, 0x02, 0x37, 0x00, 0x08, '2', '0', '2', '1', '0', '7', '1', '4',  // 2:55 DateCreated
      0x1C, 0x02, 0x3C, 0x00, 0x06, '2', '2', '1', '2', '4', '8',  // 2:60 TimeCreated
      0x1C, 0x02, 0x3E, 0x00, 0x08, '2', '0', '2', '1', '0', '7', '1', '4',  // 2:62 DigitalCreationDate
      0x1C, 0x02, 0x3F, 0x00, 0x06, '2', '2', '1', '2', '4', '8',  // 2:63 DigitalCreationTime
      0x00};
  constexpr size_t kHeaderBytes = 15;  // the character set and record version datasets
  const bool anyDigit = std::any_of(dateTimeOriginal.begin(), dateTimeOriginal.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
  if (!anyDigit) {
    // No capture date: no date datasets rather than the template's made-up
    // one; the end byte keeps the block a whole number of 32-bit words.
    block.resize(kHeaderBytes);
    block.push_back(0x00);
    return block;
  }

  std::string text;
  for (char c : dateTimeOriginal)
    if (c != ':') text += c;
  const size_t blank = text.find(' ');
  const std::string date = blank == std::string::npos ? text : text.substr(0, blank);
  const std::string time = blank == std::string::npos ? text : text.substr(blank + 1);
  // The datasets are fixed-width digits: other characters are left out and
  // a shorter part is filled up with '0'.
  auto fill = [&block](size_t at, const std::string& part, size_t width) {
    size_t i = 0;
    for (char c : part) {
      if (i == width) break;
      if (c >= '0' && c <= '9') block[at + i++] = static_cast<u8>(c);
    }
    for (; i < width; ++i) block[at + i] = '0';
  };
  fill(20, date, 8);
  fill(44, date, 8);
  fill(33, time, 6);
  fill(57, time, 6);
  return block;
}

}  // namespace Vm::LumetraC

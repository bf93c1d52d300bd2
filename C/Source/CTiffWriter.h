#pragma once
// Stores one developed bitmap as a classic TIFF through libtiff, with the raw
// file's metadata read back through the flat interface: IFD0 (the image in
// uncompressed strips), IFD1 (the thumbnail), the Exif and GPS directories,
// the IPTC block, the extended XMP packet, an ICC profile and GeoTIFF fields.
// Failures are printed on standard output and reported to the caller;
// libtiff's own errors and warnings are printed there too.
#include <tiffio.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "foundation/Types.h"
#include "lumetra/LumetraC.h"
#include "lumetra/TiffWriteOptions.h"

namespace Vm::LumetraC {

class CaptureImage;

using Vm::Lumetra::GeoTiffEntry;
using Vm::Lumetra::TiffWriteOptions;

// Lens values gathered from the capture-format tags for one write.
struct LensSpecification {
  bool available = false;
  f32 values[4] = {};   // focal minimum, focal maximum, f-number A, f-number B
  u32 numbers[4] = {};  // both focal lengths rounded, both f-numbers x 10 rounded (signed values)
};

class CTiffWriter {
 public:
  CTiffWriter() = default;
  ~CTiffWriter();
  CTiffWriter(const CTiffWriter&) = delete;
  CTiffWriter& operator=(const CTiffWriter&) = delete;

  // Writes the file; bitmap (format 1 or 2, packed rows), image and options
  // must be valid. False when the file could not be written completely; a
  // file that was started is then removed.
  bool WriteTiffFile(const wchar_t* path, const LumetraC_Bitmap* bitmap, CaptureImage* image,
                     const TiffWriteOptions* options);

  // Copies one value of a raw-file tag into the current directory; a target
  // negative as a signed number means the source's number. True when set.
  bool CopyTiffTag(CaptureImage* image, bool fromCaptureDirectory, u32 sourceTag, u32 targetTag);
  // IFD1 from the raw file's thumbnail, or rebuilt from mainImage; false when
  // no thumbnail was written.
  bool WriteThumbnailDirectory(CaptureImage* image, const LumetraC_Bitmap* mainImage, bool regenerate);
  // The GeoTIFF fields of the current directory from the caller's entries;
  // an invalid entry is skipped with a message. False when libtiff refused
  // a field.
  bool WriteGeoTiffTags(std::vector<GeoTiffEntry> entries);

  // The raw file's XMP packet with its whitespace runs collapsed, extended by
  // descriptions built from the raw file's tags and filled with blanks to
  // targetSize; empty when the raw file has no readable packet.
  static std::string ExtendXmpPacket(CaptureImage* image, u32 targetSize, bool lensAvailable,
                                     const u32 lensNumbers[4]);
  // A tag's data up to its first NUL; status 0 when it was read.
  static std::string ReadTagString(CaptureImage* image, bool fromCaptureDirectory, u16 tag, u32* status);
  // A tag's inline value, 0 for a tag larger than 4 bytes; status 0 when found.
  static u32 ReadTagU32(CaptureImage* image, bool fromCaptureDirectory, u16 tag, u32* status);

  // The text between the first "<key>" and the "</key>" after it.
  static std::string ExtractXmpElement(const std::string& packet, const std::string& key);
  // "degrees,minutes" and a reference letter: the letter, empty when the text
  // does not parse or lies beyond 90 (N, S) or 180 degrees or 60 minutes;
  // values = {degrees, minutes, 0}.
  static std::string ParseGpsCoordinate(const std::string& text, f64 values[3], char positive, char negative);
  // "numerator/denominator": "0", or "1" for a negative numerator (below sea
  // level, altitude made positive); empty when the text does not parse or
  // the denominator is 0.
  static std::string ParseGpsAltitude(const std::string& text, f32* altitude);
  // "hours:minutes:seconds" of a time of day, anything after the seconds ignored.
  static bool ParseGpsTime(const std::string& text, f64 values[3]);

 private:
  // What a step of the sequence did; Failed gives the file up.
  enum class Outcome { Written, Nothing, Failed };

  bool WriteRows(const u8* data, u32 width, u32 height, u32 bytesPerPixel);
  Outcome StoreThumbnail(CaptureImage* image, const LumetraC_Bitmap* mainImage, bool regenerate);
  bool WriteExifDirectory(CaptureImage* image, const LumetraC_Bitmap* bitmap, const LensSpecification& lens);
  // Leaves IFD0 current unless it failed.
  Outcome WriteGpsDirectory(const std::string& packet);
  // The metadata fields stored with IFD0 when the file is closed.
  bool SetClosingFields(const TiffWriteOptions* options, const std::vector<u8>& iptc, const std::string& packet);
  // Prints a libtiff error or warning (line: its console form) as one line.
  static int PrintLibtiffMessage(const char* line, void* writer, const char* module, const char* format,
                                 va_list args);
  // Releases the handle of a file given up and removes the incomplete file;
  // false, the status of the write.
  bool Abandon();

  TIFF* tiff_ = nullptr;
  std::string file_;    // the output's path while it is written
  bool quiet_ = false;  // a file given up: what libtiff says while closing it is not news
};

// The XMP packet (TIFF tag 700, BYTE or ASCII) up to its first NUL with every
// run of two or more whitespace characters replaced by one blank; empty with a
// non-zero status when it was not read.
std::string ReadXmpTag(CaptureImage* image, int* status);
// Every run of two or more whitespace characters (ECMAScript \s) becomes one blank.
std::string CollapseXmpWhitespace(const std::string& text);

// Capture tags 1044 to 1047; unavailable without 1044, 1046 or 1047.
LensSpecification GatherLensSpecification(CaptureImage* image);

// The IPTC-IIM block: the character set and the record version, then, when
// the Exif date "YYYY:MM:DD HH:MM:SS" holds a digit, the creation date and
// time datasets (64 bytes in all; 16 without them).
std::vector<u8> BuildIptcBlock(const std::string& dateTimeOriginal);

// Resamples interleaved RGB (8- or 16-bit samples) into 8-bit RGB.
void DownscaleThumbnail(u8* destination, const u8* source, u32 destinationWidth, u32 destinationHeight,
                        u32 sourceWidth, u32 sourceHeight, u32 channels, u32 bytesPerSample);
// Weighted mean of one sample and eleven neighbours of its channel in an
// interleaved 3-channel raster of sourceWidth pixels a row.
i32 SmoothSample8(const u8* sample, u32 sourceWidth);
u32 SmoothSample16(const u16* sample, u32 sourceWidth);
// The allocation callback for LumetraC_GetThumbnail; the writer frees with std::free.
u8* AllocateThumbnailBuffer(u32 byteCount);

// Registers the six GeoTIFF fields with libtiff for every directory, once per
// process, keeping the extender installed before.
void InstallGeoTiffTagExtender();
void GeoTiffTagExtender(TIFF* tiff);

}  // namespace Vm::LumetraC

#pragma once
// Writers of the TIFF-family raw containers, in either byte order:
// - a TIFF/Exif file whose MakerNote (in the Exif IFD) holds a capture-format
//   container; the MakerNote's file offset is that container's base;
// - a plain TIFF: an RGB thumbnail IFD followed by the raw IFD;
// - a DNG: the RGB preview in IFD0 with DNGVersion, the raw image in a SubIFD.
// IFD labels in the result: "rgb", "raw", "exif".
#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "support/TiffBuilder.h"

namespace lumetra::test {

inline constexpr u16 kTiffCompressionTag = 259;
inline constexpr u16 kTiffPhotometricCfa = 32803;
inline constexpr u16 kExifIsoTag = 34855;
inline constexpr u16 kExifCompressedBitsTag = 37122;
inline constexpr u16 kExifApertureTag = 37378;
inline constexpr u16 kExifMakerNoteTag = 37500;
inline constexpr u16 kExifPixelXTag = 40962;
inline constexpr u16 kExifPixelYTag = 40963;
inline constexpr u16 kDngVersionTag = 50706;
inline constexpr u16 kDngAsShotNeutralTag = 50728;

struct RgbImage {
  u16 width = 0;
  u16 height = 0;
  std::vector<u8> pixels;  // 8-bit RGB, interleaved, rows top to bottom
};

// width x height pixels of a pattern that differs from byte to byte.
RgbImage PatternRgb(u16 width, u16 height, u8 seed);

struct RawPlane {
  u32 width = 0;
  u32 height = 0;
  std::vector<u8> strip;  // stored as given: 16-bit samples in the file's order
};

// 16-bit samples in the file's byte order.
std::vector<u8> SampleBytes(bool bigEndian, const std::vector<u16>& samples);

// Values of the Exif IFD; an IFD is written only when one is set.
struct ExifValues {
  std::optional<u32> iso;                             // SHORT
  std::optional<std::pair<u32, u32>> aperture;        // RATIONAL
  std::optional<std::pair<u32, u32>> compressedBits;  // RATIONAL
  std::optional<u32> pixelX;                          // LONG
  std::optional<u32> pixelY;                          // LONG
  std::optional<std::vector<u8>> makerNote;           // UNDEFINED, bytes as given
  bool any() const { return iso || aperture || compressedBits || pixelX || pixelY || makerNote; }
};

struct DngValues {
  u32 compression = 1;
  std::optional<std::array<u32, 4>> activeArea;                   // top, left, bottom, right
  std::optional<std::vector<std::pair<u32, u32>>> asShotNeutral;  // RATIONALs
};

// The RGB image as an IFD: NewSubfileType, sizes, 8-bit RGB, one strip.
TiffIfd RgbIfd(const RgbImage& image, u32 subfileType);
TiffIfd ExifIfd(const ExifValues& exif);

// Adds fields to an IFD, after the ones a writer puts there itself.
using IfdFields = std::function<void(TiffIfd&)>;

// IFD0 is the RGB thumbnail (NewSubfileType 0) with the Exif IFD; ifd0 and
// exifFields add fields of a test's own (Make, an XMP packet, Exif values).
TiffBuilt BuildExifCapture(bool bigEndian, const std::vector<u8>& captureFormat, const RgbImage& thumbnail,
                           ExifValues exif = {}, const IfdFields& ifd0 = {}, const IfdFields& exifFields = {});
// The file offset of the MakerNote's bytes.
u32 MakerNoteOffset(const TiffBuilt& built);

// IFD0 the thumbnail (NewSubfileType 1), IFD1 the raw image (NewSubfileType
// 0, one 16-bit sample). The raw IFD carries no PhotometricInterpretation:
// the directory reader takes the last one of any IFD for the RGB check.
TiffBuilt BuildPlainTiff(bool bigEndian, const RgbImage& thumbnail, const RawPlane& raw,
                         const ExifValues& exif = {});

// IFD0 the preview (NewSubfileType 1) with DNGVersion 1.4 and AsShotNeutral;
// its SubIFD the raw image (LONG sizes, CFA, Compression, ActiveArea).
TiffBuilt BuildDng(bool bigEndian, const RgbImage& preview, const RawPlane& raw, const DngValues& dng,
                   const ExifValues& exif = {});

}  // namespace lumetra::test

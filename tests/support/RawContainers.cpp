/*
 * Builds TIFF, TIFF/Exif and DNG files in memory for reader tests. Helpers turn pixels and
 * optional values into IFDs; each Build function links those IFDs and hands them to TiffFile,
 * which is told the byte order and produces the bytes. Raw strips pass through unconverted, so the
 * caller prepares their samples in the same byte order, for instance with SampleBytes.
 */
#include "support/RawContainers.h"

#include "support/ByteWriter.h"

namespace lumetra::test {

namespace {
constexpr u16 kNewSubfileType = 254;
constexpr u16 kImageWidth = 256;
constexpr u16 kImageLength = 257;
constexpr u16 kBitsPerSample = 258;
constexpr u16 kPhotometric = 262;
constexpr u16 kSamplesPerPixel = 277;
constexpr u16 kActiveArea = 50829;
constexpr u16 kPhotometricRgb = 2;
}  // namespace

RgbImage PatternRgb(u16 width, u16 height, u8 seed) {
  RgbImage image{width, height, {}};
  image.pixels.resize(u64{width} * height * 3);
  // The step of 7 wraps at 256 and, being odd, visits all 256 values before repeating: seed 250
  // gives 250, 1, 8.
  for (u64 i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<u8>(seed + i * 7);
  return image;
}

std::vector<u8> SampleBytes(bool bigEndian, const std::vector<u16>& samples) {
  ByteWriter w(bigEndian);
  for (u16 s : samples) w.u16v(s);
  return w.bytes();
}

TiffIfd RgbIfd(const RgbImage& image, u32 subfileType) {
  TiffIfd ifd("rgb");
  ifd.add(kNewSubfileType, TiffType::Long, {subfileType})
      .add(kImageWidth, TiffType::Short, {image.width})
      .add(kImageLength, TiffType::Short, {image.height})
      .add(kBitsPerSample, TiffType::Short, {8, 8, 8})
      .add(kPhotometric, TiffType::Short, {kPhotometricRgb})
      .add(kSamplesPerPixel, TiffType::Short, {3})
      .strip(image.pixels);
  return ifd;
}

TiffIfd ExifIfd(const ExifValues& exif) {
  TiffIfd ifd("exif");
  // An unset value leaves no entry at all, so a reader finds the tag missing rather than zero.
  if (exif.iso) ifd.add(kExifIsoTag, TiffType::Short, {*exif.iso});
  if (exif.compressedBits) ifd.rationals(kExifCompressedBitsTag, TiffType::Rational, {*exif.compressedBits});
  if (exif.aperture) ifd.rationals(kExifApertureTag, TiffType::Rational, {*exif.aperture});
  if (exif.makerNote) ifd.bytes(kExifMakerNoteTag, TiffType::Undefined, *exif.makerNote);
  if (exif.pixelX) ifd.add(kExifPixelXTag, TiffType::Long, {*exif.pixelX});
  if (exif.pixelY) ifd.add(kExifPixelYTag, TiffType::Long, {*exif.pixelY});
  return ifd;
}

TiffBuilt BuildExifCapture(bool bigEndian, const std::vector<u8>& captureFormat, const RgbImage& thumbnail,
                           ExifValues exif, const IfdFields& ifd0Fields, const IfdFields& exifFields) {
  // This replaces a makerNote already set in exif; the parameter is a copy, so the caller's values
  // stay as they were.
  exif.makerNote = captureFormat;
  TiffIfd ifd0 = RgbIfd(thumbnail, 0);
  // The callbacks run before the Exif IFD is attached and the file is built, so their fields reach
  // the output. An empty std::function must be skipped, since calling it throws.
  if (ifd0Fields) ifd0Fields(ifd0);
  TiffIfd exifIfd = ExifIfd(exif);
  if (exifFields) exifFields(exifIfd);
  ifd0.exif(exifIfd);
  return TiffFile(bigEndian).chain({ifd0}).Build();
}

u32 MakerNoteOffset(const TiffBuilt& built) { return built.ifd("exif").entry(kExifMakerNoteTag).valuesAt; }

namespace {
// The size fields take the caller's type: SHORT for the plain TIFF, LONG for the DNG.
// PhotometricInterpretation is left out here and added by BuildDng alone.
TiffIfd RawIfd(const RawPlane& raw, TiffType sizeType) {
  TiffIfd ifd("raw");
  ifd.add(kNewSubfileType, TiffType::Long, {0})
      .add(kImageWidth, sizeType, {raw.width})
      .add(kImageLength, sizeType, {raw.height})
      .add(kBitsPerSample, TiffType::Short, {16})
      .add(kSamplesPerPixel, TiffType::Short, {1})
      .strip(raw.strip);
  return ifd;
}
}  // namespace

TiffBuilt BuildPlainTiff(bool bigEndian, const RgbImage& thumbnail, const RawPlane& raw, const ExifValues& exif) {
  TiffIfd ifd0 = RgbIfd(thumbnail, 1);
  if (exif.any()) ifd0.exif(ExifIfd(exif));
  return TiffFile(bigEndian).chain({ifd0, RawIfd(raw, TiffType::Short)}).Build();
}

TiffBuilt BuildDng(bool bigEndian, const RgbImage& preview, const RawPlane& raw, const DngValues& dng,
                   const ExifValues& exif) {
  TiffIfd rawIfd = RawIfd(raw, TiffType::Long);
  rawIfd.add(kPhotometric, TiffType::Short, {kTiffPhotometricCfa})
      .add(kTiffCompressionTag, TiffType::Short, {dng.compression});
  if (dng.activeArea) {
    const auto& a = *dng.activeArea;
    rawIfd.add(kActiveArea, TiffType::Long, {a[0], a[1], a[2], a[3]});
  }
  TiffIfd ifd0 = RgbIfd(preview, 1);
  ifd0.bytes(kDngVersionTag, TiffType::Byte, {1, 4, 0, 0});
  if (dng.asShotNeutral) ifd0.rationals(kDngAsShotNeutralTag, TiffType::Rational, *dng.asShotNeutral);
  ifd0.subIfds({{rawIfd}});
  if (exif.any()) ifd0.exif(ExifIfd(exif));
  return TiffFile(bigEndian).chain({ifd0}).Build();
}

}  // namespace lumetra::test

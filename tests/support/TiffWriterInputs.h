#pragma once
// Raw files for the TIFF writer's tests: a TIFF/Exif container (its capture
// format in the MakerNote, an RGB thumbnail) carrying the metadata the
// writer copies: IFD0 Make, Model, resolution, XMP packet and rating; Exif
// exposure values and capture date; capture-format lens, serial, pixel-pitch,
// image-number and firmware tags. Every item is optional.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/RawContainers.h"

namespace lumetra::test {

struct WriterRaw {
  bool bigEndian = false;
  RgbImage thumbnail = PatternRgb(16, 12, 9);

  // IFD0
  std::optional<std::string> make;
  std::optional<std::string> model;
  bool resolution = false;  // ResolutionUnit 2 (inch), X and Y 300/1
  std::optional<std::string> xmp;
  TiffType xmpType = TiffType::Byte;
  std::optional<u32> rating;  // SHORT

  // Exif IFD
  bool exposure = false;  // ExposureTime 1/250 ... ImageUniqueID, see the source
  std::optional<std::string> dateTimeOriginal;

  // Capture format
  std::optional<std::string> lensName;    // 1042
  std::optional<std::string> lensSerial;  // 1328
  std::optional<std::string> bodySerial;  // 258
  std::optional<std::string> firmware;    // 769
  std::optional<std::pair<f32, f32>> pixelPitch;  // 559, micrometres x and y
  std::optional<f32> apertureB;           // 1044, APEX
  std::optional<f32> apertureA;           // 1045, APEX
  std::optional<f32> focalMin, focalMax;  // 1046, 1047
  std::optional<u32> imageNumber;         // 275

  // Fields of a test's own, added after the ones above.
  IfdFields ifd0Extra;
  IfdFields exifExtra;
};

// The exposure values `exposure` adds to the Exif IFD.
inline constexpr std::pair<u32, u32> kExposureTime{1, 250};
inline constexpr std::pair<u32, u32> kFNumber{56, 10};
inline constexpr u32 kExposureProgram = 2;
inline constexpr u32 kIso = 400;
inline constexpr std::pair<i32, i32> kShutterSpeed{7966, 1000};
inline constexpr std::pair<u32, u32> kApertureValue{497, 100};
inline constexpr std::pair<i32, i32> kExposureBias{-1, 3};
inline constexpr u32 kLightSource = 1;
inline constexpr std::pair<u32, u32> kFocalLength{50, 1};
inline constexpr u32 kWhiteBalance = 1;
inline constexpr char kImageUniqueId[] = "0123456789abcdef0123456789abcdef";

// Every item present, with the values the whole-write tests check.
WriterRaw FullWriterRaw();

// An XMP packet: header, rdf:RDF holding one description with these
// elements (already marked up), trailer with the packet end.
std::string XmpPacket(const std::string& elements);

// The file and where its IFDs ("rgb" is IFD0, "exif") and entries landed.
TiffBuilt BuildWriterTiff(const WriterRaw& raw);
std::vector<u8> BuildWriterRaw(const WriterRaw& raw);

}  // namespace lumetra::test

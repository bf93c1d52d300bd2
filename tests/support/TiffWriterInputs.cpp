/*
 * Turns a WriterRaw description into a complete TIFF/Exif file in memory. BuildWriterTiff has
 * BaseCapture lay out the capture-format container, then passes its built bytes to
 * BuildExifCapture with two callbacks that fill IFD0 and the Exif IFD. An unset optional or a
 * false flag leaves its entries out, so a test gets just the metadata it asked for. FullWriterRaw
 * supplies a filled-in description, with its GPS elements wrapped by XmpPacket.
 */
#include "support/TiffWriterInputs.h"

#include <cmath>
#include <cstring>

#include "support/CaptureFormatWriter.h"

namespace lumetra::test {

namespace {

// TIFF tag numbers for IFD0. The capture container numbers its tags separately: 271 is Make here
// but the frame data in BaseCapture.
constexpr u16 kMake = 271;
constexpr u16 kModel = 272;
constexpr u16 kXResolution = 282;
constexpr u16 kYResolution = 283;
constexpr u16 kResolutionUnit = 296;
constexpr u16 kXmp = 700;
constexpr u16 kRating = 18246;

// A 16 x 8 sensor, active 12 x 6, uncompressed frame: enough to open.
CaptureFormatWriter BaseCapture(const WriterRaw& raw) {
  CaptureFormatWriter w(raw.bigEndian);
  w.Value(259, 25).Value(264, 16).Value(265, 8).Value(266, 2).Value(267, 1);
  w.Value(268, 12).Value(269, 6).Value(256, 0).Value(270, 0).Value(541, 64);
  std::vector<u8> frame(16 * 8 * 2);
  // The cast wraps modulo 256: byte 50 is 251 and byte 51 is 0. As 5 is odd, the 256 bytes take
  // each value exactly once.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<u8>(i * 5 + 1);
  w.Data(271, 2, frame);
  if (raw.lensName) w.Text(1042, *raw.lensName);
  if (raw.lensSerial) w.Text(1328, *raw.lensSerial);
  if (raw.bodySerial) w.Text(258, *raw.bodySerial);
  if (raw.firmware) w.Text(769, *raw.firmware);
  if (raw.pixelPitch) {
    // Two floats bit for bit in the host's byte order, x in bytes 0 to 3 and y in 4 to 7.
    std::vector<u8> pitch(8);
    std::memcpy(pitch.data(), &raw.pixelPitch->first, 4);
    std::memcpy(pitch.data() + 4, &raw.pixelPitch->second, 4);
    w.Data(559, 4, pitch);
  }
  if (raw.apertureB) w.Float(1044, *raw.apertureB);
  if (raw.apertureA) w.Float(1045, *raw.apertureA);
  if (raw.focalMin) w.Float(1046, *raw.focalMin);
  if (raw.focalMax) w.Float(1047, *raw.focalMax);
  if (raw.imageNumber) w.Value(275, *raw.imageNumber);
  return w;
}

// Keeps the bit pattern, so -1/3 travels as 4294967295/3; the SRational type given at the call
// marks it as signed.
std::pair<u32, u32> Signed(std::pair<i32, i32> v) {
  return {static_cast<u32>(v.first), static_cast<u32>(v.second)};
}

}  // namespace

WriterRaw FullWriterRaw() {
  WriterRaw raw;
  raw.make = "Vexa";
  raw.model = "Vexa Field 100";
  raw.resolution = true;
  raw.xmp = XmpPacket(
      "<exif:GPSLatitude>56,9.1234N</exif:GPSLatitude>\n"
      "<exif:GPSLongitude>13,24.5678E</exif:GPSLongitude>\n"
      "<exif:GPSAltitude>12345/100</exif:GPSAltitude>\n"
      "<exif:GPSTimeStamp>22:12:48.5+02:00</exif:GPSTimeStamp>\n"
      "<exif:GPSDateStamp>2021-07-14</exif:GPSDateStamp>\n");
  raw.rating = 3;
  raw.exposure = true;
  raw.dateTimeOriginal = "2021:07:14 22:12:48";
  raw.lensName = "VX 45-150mm F3.5-5.6";
  raw.lensSerial = "L0042";
  raw.bodySerial = "B7781";
  raw.firmware = "1.2.3";
  raw.pixelPitch = {5.0f, 4.0f};
  // f-number 2^(v/2): 5.6 from tag 1044, 3.5 from tag 1045.
  raw.apertureB = static_cast<f32>(2.0 * std::log2(5.6));
  // log2(3.5) is about 1.8074, so about 3.6147 is stored; decoding gives 3.5 back only to float
  // precision.
  raw.apertureA = static_cast<f32>(2.0 * std::log2(3.5));
  raw.focalMin = 45.0f;
  raw.focalMax = 150.0f;
  raw.imageNumber = 1234;
  return raw;
}

// The elements go in verbatim, so the caller escapes them and declares any prefix other than exif,
// rdf or x. The three escaped bytes are the UTF-8 byte order mark.
std::string XmpPacket(const std::string& elements) {
  return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
         "<rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/'>\n" +
         elements +
         "</rdf:Description>\n"
         "</rdf:RDF>\n"
         "</x:xmpmeta>\n"
         "<?xpacket end='w'?>";
}

std::vector<u8> BuildWriterRaw(const WriterRaw& raw) { return BuildWriterTiff(raw).bytes; }

TiffBuilt BuildWriterTiff(const WriterRaw& raw) {
  // Both lambdas hold raw by reference, so they must not outlive this call.
  const IfdFields ifd0 = [&raw](TiffIfd& ifd) {
    if (raw.make) ifd.ascii(kMake, *raw.make);
    if (raw.model) ifd.ascii(kModel, *raw.model);
    if (raw.resolution) {
      ifd.add(kResolutionUnit, TiffType::Short, {2});
      ifd.rationals(kXResolution, TiffType::Rational, {{300, 1}});
      ifd.rationals(kYResolution, TiffType::Rational, {{300, 1}});
    }
    if (raw.xmp) ifd.bytes(kXmp, raw.xmpType, std::vector<u8>(raw.xmp->begin(), raw.xmp->end()));
    if (raw.rating) ifd.add(kRating, TiffType::Short, {*raw.rating});
    if (raw.ifd0Extra) raw.ifd0Extra(ifd);
  };
  const IfdFields exif = [&raw](TiffIfd& ifd) {
    if (raw.exposure) {
      ifd.rationals(33434, TiffType::Rational, {kExposureTime});
      ifd.rationals(33437, TiffType::Rational, {kFNumber});
      ifd.add(34850, TiffType::Short, {kExposureProgram});
      ifd.add(34855, TiffType::Short, {kIso});
      // Agrees with the exposure time: 2^7.966 is about 250. Likewise the aperture value 4.97
      // gives 2^(4.97/2), about 5.6, the f-number above.
      ifd.rationals(37377, TiffType::SRational, {Signed(kShutterSpeed)});
      ifd.rationals(37378, TiffType::Rational, {kApertureValue});
      ifd.rationals(37380, TiffType::SRational, {Signed(kExposureBias)});
      ifd.add(37384, TiffType::Short, {kLightSource});
      ifd.rationals(37386, TiffType::Rational, {kFocalLength});
      ifd.add(41987, TiffType::Short, {kWhiteBalance});
      ifd.ascii(42016, kImageUniqueId);
    }
    if (raw.dateTimeOriginal) ifd.ascii(36867, *raw.dateTimeOriginal);
    if (raw.exifExtra) raw.exifExtra(ifd);
  };
  return BuildExifCapture(raw.bigEndian, BaseCapture(raw).Build(), raw.thumbnail, {}, ifd0, exif);
}

}  // namespace lumetra::test

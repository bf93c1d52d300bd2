// The XMP packet of the TIFF writer (the raw file's packet, collapsed,
// extended and filled with blanks) and the GPS directory built from the GPS
// elements found in it.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <regex>
#include <string_view>

#include "C/Source/CTiffWriter.h"
#include "C/Source/LastError.h"
#include "C/Source/TiffWriterTexts.h"

namespace Vm::LumetraC {

namespace {

constexpr u16 kTagXmp = 700;
constexpr u16 kTagRating = 18246;

constexpr char kRdfEnd[] = "</rdf:RDF>";
constexpr char kPacketEnd[] = "<?xpacket end='w'?>";
constexpr char kDescriptionEnd[] = "</rdf:Description>";

constexpr char kNsTiff[] = "http://ns.adobe.com/tiff/1.0/";
constexpr char kNsAux[] = "http://ns.adobe.com/exif/1.0/aux/";
constexpr char kNsPhotoshop[] = "http://ns.adobe.com/photoshop/1.0/";
constexpr char kNsXmp[] = "http://ns.adobe.com/xap/1.0/";
constexpr char kNsMicrosoftPhoto[] = "http://ns.microsoft.com/photo/1.0";

// std::regex matches by recursion as deep as the match is long, so a long
// whitespace run (XMP padding can be kilobytes) would exhaust the stack. Runs
// are cut to this length first; the regex makes one blank of them all the same.
constexpr size_t kMaxWhitespaceRun = 64;

std::string BoundWhitespaceRuns(const std::string& text) {
  // The same class as the regex's \s: the traits' "s" under the same locale.
  const std::regex_traits<char> traits;
  const char name[] = "s";
  const auto space = traits.lookup_classname(name, name + 1);
  std::string out;
  out.reserve(text.size());
  size_t run = 0;
  for (char c : text) {
    if (traits.isctype(c, space)) {
      if (++run > kMaxWhitespaceRun) continue;
    } else {
      run = 0;
    }
    out += c;
  }
  return out;
}

// Texts from the raw file go into the packet as character data: markup
// characters are escaped and control characters that XML cannot carry are
// left out, so a tag value never changes the packet's structure.
void AppendXmlText(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
}

void AppendElement(std::string& out, const char* name, const std::string& text) {
  out += '<';
  out += name;
  out += '>';
  AppendXmlText(out, text);
  out += "</";
  out += name;
  out += '>';
}

void AppendDescription(std::string& out, const char* prefix, const char* uri) {
  out += "<rdf:Description rdf:about='' xmlns:";
  out += prefix;
  out += "='";
  out += uri;
  out += "'>";
}

std::string BuildExtension(CaptureImage* image, bool lensAvailable, const u32 lensNumbers[4]) {
  std::string x;
  u32 status = 0;
  auto textElement = [&](bool capture, u16 tag, const char* name) {
    const std::string text = CTiffWriter::ReadTagString(image, capture, tag, &status);
    if (status == 0) AppendElement(x, name, text);
  };

  AppendDescription(x, "tiff", kNsTiff);
  textElement(false, 271, "tiff:Make");
  textElement(false, 272, "tiff:Model");
  x += kDescriptionEnd;

  AppendDescription(x, "aux", kNsAux);
  textElement(true, 258, "aux:SerialNumber");
  if (lensAvailable) {
    auto n = [&](int i) { return std::to_string(static_cast<i32>(lensNumbers[i])); };
    x += "<aux:LensInfo>" + n(0) + "/1 " + n(1) + "/1 " + n(2) + "/10 " + n(3) + "/10</aux:LensInfo>";
  }
  textElement(true, 1042, "aux:Lens");
  textElement(true, 1328, "aux:LensSerialNumber");
  const u32 imageNumber = CTiffWriter::ReadTagU32(image, true, 275, &status);
  if (status == 0) x += "<aux:ImageNumber>" + std::to_string(imageNumber) + "</aux:ImageNumber>";
  textElement(true, 769, "aux:Firmware");
  x += kDescriptionEnd;

  u32 dateStatus = 0;
  const std::string date = CTiffWriter::ReadTagString(image, false, 36867, &dateStatus);
  AppendDescription(x, "photoshop", kNsPhotoshop);
  if (dateStatus == 0) AppendElement(x, "photoshop:DateCreated", date);
  x += kDescriptionEnd;

  AppendDescription(x, "xmp", kNsXmp);
  if (dateStatus == 0) AppendElement(x, "xmp:CreateDate", date);
  x += "<xmp:CreatorTool>Lumetra</xmp:CreatorTool>";
  const u32 rating = CTiffWriter::ReadTagU32(image, false, kTagRating, &status);
  if (status == 0) {
    const std::string r = std::to_string(rating);
    x += "<xmp:Rating>" + r + "</xmp:Rating>";
    x += kDescriptionEnd;
    x += "<rdf:Description rdf:about='' xmlns:MicrosoftPhoto = '";
    x += kNsMicrosoftPhoto;
    x += "'>";
    x += "<MicrosoftPhoto:Rating>" + r + "</MicrosoftPhoto:Rating>";
  }
  x += kDescriptionEnd;
  return x;
}

// Reads the number forms of the GPS texts. Numbers may follow white space
// (as the C library's conversions allow); single characters are taken as they stand.
class TextScanner {
 public:
  explicit TextScanner(std::string_view text) : s_(text) {}

  bool Unsigned(u32& out) {
    SkipSpace();
    const size_t start = i_;
    u64 v = 0;
    while (i_ < s_.size() && IsDigit(s_[i_])) {
      v = v * 10 + static_cast<u64>(s_[i_++] - '0');
      if (v > 0xFFFFFFFFu) return false;
    }
    if (i_ == start) return false;
    out = static_cast<u32>(v);
    return true;
  }

  // Digits with an optional decimal point and fraction: no sign, no exponent.
  bool Decimal(f64& out) {
    SkipSpace();
    const size_t start = i_;
    size_t digits = 0;
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_, ++digits;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_, ++digits;
    }
    if (digits == 0) return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    const auto r = std::from_chars(first, last, out, std::chars_format::fixed);
    return r.ec == std::errc() && r.ptr == last && std::isfinite(out);
  }

  bool Char(char& c) {
    if (i_ >= s_.size()) return false;
    c = s_[i_++];
    return true;
  }

  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void Skip() { ++i_; }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || (s_[i_] >= '\t' && s_[i_] <= '\r'))) ++i_;
  }
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string CollapseXmpWhitespace(const std::string& text) {
  static const std::regex kRuns("\\s{2,}", std::regex::ECMAScript);
  return std::regex_replace(BoundWhitespaceRuns(text), kRuns, " ");
}

std::string ReadXmpTag(CaptureImage* image, int* status) {
  int st = 0;
  std::string packet;
  u16 type = 0;
  u32 count = 0, value = 0, byteSize = 0;
  st = LumetraC_GetTiffTagInfo(image, kTagXmp, &type, &count, &value, &byteSize);
  if (st == 0 && byteSize == 0) st = LumetraC_TagNotFound;
  if (st == 0 && type != TIFF_BYTE && type != TIFF_ASCII)
    st = LUMETRA_FAIL(LumetraC_WrongTagType, "%s", kXmpWrongType);
  if (st == 0) {
    std::unique_ptr<char[]> data(new (std::nothrow) char[byteSize]);
    if (!data) {
      st = LumetraC_ReadError;
    } else {
      st = LumetraC_ReadTiffTag(image, kTagXmp, data.get(), byteSize);
      if (st == 0) packet = CollapseXmpWhitespace(std::string(data.get(), strnlen(data.get(), byteSize)));
    }
  }
  if (status) *status = st;
  return packet;
}

std::string CTiffWriter::ReadTagString(CaptureImage* image, bool fromCaptureDirectory, u16 tag, u32* status) {
  u16 type = 0;
  u32 count = 0, value = 0, byteSize = 0;
  int st = fromCaptureDirectory ? LumetraC_GetCaptureTagInfo(image, tag, &type, &count, &value, &byteSize)
                                : LumetraC_GetTiffTagInfo(image, tag, &type, &count, &value, &byteSize);
  if (st == 0 && byteSize == 0) st = LumetraC_TagNotFound;
  std::string text;
  if (st == 0) {
    std::unique_ptr<char[]> data(new (std::nothrow) char[byteSize]);
    if (!data) {
      st = LumetraC_ReadError;
    } else {
      st = fromCaptureDirectory ? LumetraC_ReadCaptureTag(image, tag, data.get(), byteSize)
                                : LumetraC_ReadTiffTag(image, tag, data.get(), byteSize);
      if (st == 0) text.assign(data.get(), strnlen(data.get(), byteSize));
    }
  }
  if (status) *status = static_cast<u32>(st);
  return text;
}

u32 CTiffWriter::ReadTagU32(CaptureImage* image, bool fromCaptureDirectory, u16 tag, u32* status) {
  u16 type = 0;
  u32 count = 0, value = 0, byteSize = 0;
  int st = fromCaptureDirectory ? LumetraC_GetCaptureTagInfo(image, tag, &type, &count, &value, &byteSize)
                                : LumetraC_GetTiffTagInfo(image, tag, &type, &count, &value, &byteSize);
  if (st == 0 && byteSize == 0) st = LumetraC_TagNotFound;
  if (status) *status = static_cast<u32>(st);
  return st == 0 && byteSize <= 4 ? value : 0;
}

std::string CTiffWriter::ExtendXmpPacket(CaptureImage* image, u32 targetSize, bool lensAvailable,
                                         const u32 lensNumbers[4]) {
  int status = 0;
  std::string packet = ReadXmpTag(image, &status);
  if (status != 0) return {};

  const size_t rdfEnd = packet.find(kRdfEnd);
  if (rdfEnd == std::string::npos) {
    std::fputs(kXmpNotExtendable, stdout);
  } else {
    packet.insert(rdfEnd, BuildExtension(image, lensAvailable, lensNumbers));
  }

  const size_t end = packet.find(kPacketEnd);
  if (end == std::string::npos) {
    std::fputs(kXmpNoPacketEnd, stdout);
  } else if (packet.size() < targetSize) {
    packet.insert(end, targetSize - packet.size(), ' ');
  }
  return packet;
}

std::string CTiffWriter::ExtractXmpElement(const std::string& packet, const std::string& key) {
  const std::string open = "<" + key + ">";
  const std::string close = "</" + key + ">";
  const size_t at = packet.find(open);
  if (at == std::string::npos) return {};
  const size_t start = at + open.size();
  // Searched after the opening tag: a stray closing tag before it would
  // otherwise make the value run to the end of the packet.
  const size_t stop = packet.find(close, start);
  if (stop == std::string::npos) return {};
  return packet.substr(start, stop - start);
}

std::string CTiffWriter::ParseGpsCoordinate(const std::string& text, f64 values[3], char positive, char negative) {
  values[0] = values[1] = values[2] = 0;
  if (text.empty()) return {};
  TextScanner scan(text);
  u32 degrees = 0;
  f64 minutes = 0;
  char c = 0;
  if (!scan.Unsigned(degrees) || !scan.Char(c) || c != ',') return {};
  if (!scan.Decimal(minutes) || !scan.Char(c) || (c != positive && c != negative)) return {};
  values[0] = degrees;
  values[1] = minutes;
  return std::string(1, c);
}

std::string CTiffWriter::ParseGpsAltitude(const std::string& text, f32* altitude) {
  if (text.empty()) return {};
  TextScanner scan(text);
  // XMP writes a signed rational; the GPS directory an unsigned altitude and
  // its side of sea level.
  const bool below = scan.Peek('-');
  if (below) scan.Skip();
  u32 numerator = 0, denominator = 0;
  char c = 0;
  if (!scan.Unsigned(numerator) || !scan.Char(c) || c != '/' || !scan.Unsigned(denominator) || denominator == 0)
    return {};
  *altitude = static_cast<f32>(numerator) / static_cast<f32>(denominator);
  return below ? "1" : "0";
}

bool CTiffWriter::ParseGpsTime(const std::string& text, f64 values[3]) {
  TextScanner scan(text);
  u32 hours = 0, minutes = 0;
  f64 seconds = 0;
  char c = 0;
  if (!scan.Unsigned(hours) || !scan.Char(c) || c != ':') return false;
  if (!scan.Unsigned(minutes) || !scan.Char(c) || c != ':') return false;
  if (!scan.Decimal(seconds)) return false;
  values[0] = hours;
  values[1] = minutes;
  values[2] = seconds;
  return true;
}

CTiffWriter::GpsOutcome CTiffWriter::WriteGpsDirectory(const std::string& packet) {
  const std::string latitude = ExtractXmpElement(packet, "exif:GPSLatitude");
  const std::string longitude = ExtractXmpElement(packet, "exif:GPSLongitude");
  const std::string altitude = ExtractXmpElement(packet, "exif:GPSAltitude");
  const std::string date = ExtractXmpElement(packet, "exif:GPSDateStamp");
  const std::string time = ExtractXmpElement(packet, "exif:GPSTimeStamp");

  f64 lat[3], lon[3], hms[3];
  f32 metres = 0;
  const std::string latRef = ParseGpsCoordinate(latitude, lat, 'N', 'S');
  const std::string lonRef = ParseGpsCoordinate(longitude, lon, 'E', 'W');
  const std::string altRef = ParseGpsAltitude(altitude, &metres);
  const bool timeRead = ParseGpsTime(time, hms);
  // A directory needs at least one entry: texts that do not parse give none,
  // like a packet without GPS elements.
  if (latRef.empty() && lonRef.empty() && altRef.empty() && !timeRead && date.empty()) {
    TIFFSetDirectory(tiff_, 0);
    return GpsOutcome::NoValues;
  }

  TIFFCreateGPSDirectory(tiff_);
  if (!latRef.empty()) {
    TIFFSetField(tiff_, GPSTAG_LATITUDEREF, latRef.c_str());
    TIFFSetField(tiff_, GPSTAG_LATITUDE, lat);
  }
  if (!lonRef.empty()) {
    TIFFSetField(tiff_, GPSTAG_LONGITUDEREF, lonRef.c_str());
    TIFFSetField(tiff_, GPSTAG_LONGITUDE, lon);
  }
  if (!altRef.empty()) {
    TIFFSetField(tiff_, GPSTAG_ALTITUDEREF, altRef[0] - '0');
    TIFFSetField(tiff_, GPSTAG_ALTITUDE, static_cast<f64>(metres));
  }
  if (timeRead) TIFFSetField(tiff_, GPSTAG_TIMESTAMP, hms);
  if (!date.empty()) TIFFSetField(tiff_, GPSTAG_DATESTAMP, date.c_str());

  u64 offset = 0;
  if (!TIFFWriteCustomDirectory(tiff_, &offset)) return GpsOutcome::Failed;
  TIFFSetDirectory(tiff_, 0);
  TIFFSetField(tiff_, TIFFTAG_GPSIFD, offset);
  return GpsOutcome::Written;
}

}  // namespace Vm::LumetraC

// The XMP packet of the TIFF writer (the raw file's packet, collapsed,
// extended and filled with blanks) and the GPS directory built from the GPS
// elements found in it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "C/Source/CTiffWriter.h"
#include "C/Source/LastError.h"
#include "C/Source/TiffWriterTexts.h"
#include "capture/CaptureTags.h"
#include "foundation/TextNumbers.h"

namespace Vm::LumetraC {

namespace {

namespace CaptureTag = IC::CaptureTag;
namespace TiffTag = IC::TiffTag;

// The extension is inserted directly before this tag, which makes its descriptions the last
// children of the RDF element.
constexpr char kRdfEnd[] = "</rdf:RDF>";
// Matched character for character: a packet that ends with double quotes or with end='r' counts as
// having no end marker and is not filled with blanks.
constexpr char kPacketEnd[] = "<?xpacket end='w'?>";
constexpr char kDescriptionEnd[] = "</rdf:Description>";

// XML compares namespace names as plain text, so these must stay exact, including whether a slash
// ends them.
constexpr char kNsTiff[] = "http://ns.adobe.com/tiff/1.0/";
constexpr char kNsAux[] = "http://ns.adobe.com/exif/1.0/aux/";
constexpr char kNsPhotoshop[] = "http://ns.adobe.com/photoshop/1.0/";
constexpr char kNsXmp[] = "http://ns.adobe.com/xap/1.0/";
constexpr char kNsMicrosoftPhoto[] = "http://ns.microsoft.com/photo/1.0";

// The length of the well-formed UTF-8 sequence at text[i] of a character XML
// may hold, 0 when there is none: no overlong forms, surrogates, code points
// above U+10FFFF, or U+FFFE and U+FFFF.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  // char may be signed; without the cast a lead byte such as 0xC3 could compare as negative and
  // miss every range below.
  const auto byte = [&](size_t k) { return static_cast<u8>(text[k]); };
  const u8 lead = byte(i);
  size_t length = 0;
  u32 cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u;
  } else {
    // Reached by ASCII, by continuation bytes 0x80 to 0xBF, by 0xC0 and 0xC1, which could only
    // begin overlong forms, and by 0xF5 and above.
    return 0;
  }
  // Needs i inside the text, otherwise the subtraction wraps round. A sequence cut off by the end
  // of the text is refused here, before its missing bytes are read.
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes 0x03 * 64 + 0x29 =
    // 0xE9.
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  // Indexed by sequence length, the smallest code point that needs that many bytes. E0 80 80
  // decodes to 0, below 0x800, and is refused as overlong.
  static constexpr u32 kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
    return 0;
  return length;
}

// Texts from the raw file go into the packet as character data: markup
// characters are escaped, control characters that XML cannot carry are left
// out and bytes that are not UTF-8 become U+FFFD, so a tag value never
// changes the packet's structure or makes it ill-formed.
void AppendXmlText(std::string& out, const std::string& text) {
  const std::string_view view(text);
  for (size_t i = 0; i < view.size();) {
    const char c = view[i];
    const u8 byte = static_cast<u8>(c);
    if (byte >= 0x80) {
      const size_t length = Utf8SequenceLength(view, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        // Only the one bad byte is replaced, so the bytes after it get their own chance: E9 61
        // gives U+FFFD and then a plain 'a'.
        ++i;
      } else {
        out.append(view.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (byte >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
    }
    ++i;
  }
}

// Whether the packet already gives the property "prefix:Name", as an element
// or as an attribute of a description; the extension then leaves it out.
bool PacketHasProperty(const std::string& packet, std::string_view name) {
  // A hit may lie inside a longer name, so the search goes on until the characters around it fit
  // too: "aux:Lens" is found in "<aux:LensInfo>", but the 'I' behind it rules that hit out.
  for (size_t at = packet.find(name); at != std::string::npos; at = packet.find(name, at + 1)) {
    // Nothing stands before the first character, and at - 1 would wrap round.
    if (at == 0) continue;
    const char before = packet[at - 1];
    size_t after = at + name.size();
    if (before == '<') {
      // The packet ends with the name itself, so no later hit is possible.
      if (after == packet.size()) return false;
      const char next = packet[after];
      if (next == '>' || next == '/' || IC::IsTextSpace(next)) return true;
    } else if (IC::IsTextSpace(before)) {
      while (after < packet.size() && IC::IsTextSpace(packet[after])) ++after;
      // XML allows blanks before the equals sign of an attribute, hence the skip in the line
      // above.
      if (after < packet.size() && packet[after] == '=') return true;
    }
  }
  return false;
}

// Only the text is escaped; the name is written as given and must be a valid element name.
void AppendElement(std::string& out, const char* name, const std::string& text) {
  out += '<';
  out += name;
  out += '>';
  AppendXmlText(out, text);
  out += "</";
  out += name;
  out += '>';
}

// Leaves the description open: the caller appends kDescriptionEnd. The prefix is declared on the
// description itself, so the extension does not depend on what the packet declares elsewhere.
void AppendDescription(std::string& out, const char* prefix, const char* uri) {
  out += "<rdf:Description rdf:about='' xmlns:";
  out += prefix;
  out += "='";
  out += uri;
  out += "'>";
}

// Collects the new descriptions in x and leaves the packet alone; the test for existing properties
// looks only at the packet, not at x. lensNumbers is read only when lensAvailable is set.
std::string BuildExtension(const std::string& packet, CaptureImage* image, bool lensAvailable,
                           const u32 lensNumbers[4]) {
  std::string x;
  u32 status = 0;
  // A property the packet gives already is not given a second time.
  auto wanted = [&packet](const char* name) { return !PacketHasProperty(packet, name); };
  // A property that is already there costs no tag read. A failed read returns an empty text, so
  // the status decides whether an element is written, not the text.
  auto textElement = [&](bool capture, u16 tag, const char* name) {
    if (!wanted(name)) return;
    const std::string text = CTiffWriter::ReadTagString(image, capture, tag, &status);
    if (status == 0) AppendElement(x, name, text);
  };

  AppendDescription(x, "tiff", kNsTiff);
  textElement(false, TiffTag::Make, "tiff:Make");
  textElement(false, TiffTag::Model, "tiff:Model");
  x += kDescriptionEnd;

  AppendDescription(x, "aux", kNsAux);
  textElement(true, CaptureTag::BodySerialNumber, "aux:SerialNumber");
  if (lensAvailable && wanted("aux:LensInfo")) {
    // The cast prints a number with the top bit set as negative: 0xFFFFFFFF becomes -1.
    auto n = [&](int i) { return std::to_string(static_cast<i32>(lensNumbers[i])); };
    // The first two numbers are whole and the last two count tenths: 24, 70, 28, 40 give "24/1
    // 70/1 28/10 40/10".
    x += "<aux:LensInfo>" + n(0) + "/1 " + n(1) + "/1 " + n(2) + "/10 " + n(3) + "/10</aux:LensInfo>";
  }
  textElement(true, CaptureTag::LensName, "aux:Lens");
  textElement(true, CaptureTag::LensSerialNumber, "aux:LensSerialNumber");
  const u32 imageNumber = CTiffWriter::ReadTagU32(image, true, CaptureTag::ImageNumber, &status);
  if (status == 0 && wanted("aux:ImageNumber"))
    x += "<aux:ImageNumber>" + std::to_string(imageNumber) + "</aux:ImageNumber>";
  textElement(true, CaptureTag::Firmware, "aux:Firmware");
  x += kDescriptionEnd;

  // Has its own status because one read of the date serves two descriptions, and status is shared
  // by the other reads.
  u32 dateStatus = 0;
  const std::string date = CTiffWriter::ReadTagString(image, false, TiffTag::DateTimeOriginal, &dateStatus);
  AppendDescription(x, "photoshop", kNsPhotoshop);
  if (dateStatus == 0 && wanted("photoshop:DateCreated")) AppendElement(x, "photoshop:DateCreated", date);
  x += kDescriptionEnd;

  AppendDescription(x, "xmp", kNsXmp);
  if (dateStatus == 0 && wanted("xmp:CreateDate")) AppendElement(x, "xmp:CreateDate", date);
  if (wanted("xmp:CreatorTool")) x += "<xmp:CreatorTool>Lumetra</xmp:CreatorTool>";
  const u32 rating = CTiffWriter::ReadTagU32(image, false, TiffTag::Rating, &status);
  if (status == 0) {
    const std::string r = std::to_string(rating);
    if (wanted("xmp:Rating")) x += "<xmp:Rating>" + r + "</xmp:Rating>";
    // Closes the xmp description and opens one more for the second rating. The closing tag after
    // this block then ends whichever description is open, with or without a rating.
    x += kDescriptionEnd;
    x += "<rdf:Description rdf:about='' xmlns:MicrosoftPhoto = '";
    x += kNsMicrosoftPhoto;
    x += "'>";
    if (wanted("MicrosoftPhoto:Rating")) x += "<MicrosoftPhoto:Rating>" + r + "</MicrosoftPhoto:Rating>";
  }
  x += kDescriptionEnd;
  return x;
}

// Reads the GPS texts: numbers by the plain rule, single characters as they
// stand.
class TextScanner {
 public:
  // Keeps a view, not a copy: the text must outlive the scanner.
  explicit TextScanner(std::string_view text) : s_(text) {}

  // The number readers and Char work on the same position i_, so calls must follow the order of
  // the text.
  bool Unsigned(u32& out) { return IC::PlainUnsigned(s_, i_, out); }
  bool Decimal(f64& out) { return IC::PlainDecimal(s_, i_, out); }

  bool Char(char& c) {
    if (i_ >= s_.size()) return false;
    c = s_[i_++];
    return true;
  }

  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // Checks no bound; call it only after Peek has returned true.
  void Skip() { ++i_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Blanks that pad a packet shrink to a single one here; ExtendXmpPacket fills up to the wanted
// size again afterwards.
std::string CollapseXmpWhitespace(const std::string& text) {
  // One pass: a run of two or more becomes one blank, a single whitespace
  // character stays as it is.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t end = i;
    while (end < text.size() && IC::IsTextSpace(text[end])) ++end;
    // "a", newline, blank, "b" becomes "a b", while "a", newline, "b" is unchanged. When no
    // whitespace stands at i, end equals i and the character is copied.
    if (end - i >= 2) {
      out += ' ';
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Returns the collapsed packet, or an empty string on failure. Each step runs only while st is 0,
// so the first error is the one reported; status may be null.
std::string ReadXmpTag(CaptureImage* image, int* status) {
  int st = 0;
  std::string packet;
  u16 type = 0;
  u32 count = 0, value = 0, byteSize = 0;
  st = LumetraC_GetTiffTagInfo(image, TiffTag::XmpPacket, &type, &count, &value, &byteSize);
  // A tag without data is treated as missing, which also keeps an empty buffer from being read.
  if (st == 0 && byteSize == 0) st = LumetraC_TagNotFound;
  if (st == 0 && type != TIFF_BYTE && type != TIFF_ASCII)
    st = LUMETRA_FAIL(LumetraC_WrongTagType, "%s", kXmpWrongType);
  if (st == 0) {
    std::unique_ptr<char[]> data(new (std::nothrow) char[byteSize]);
    if (!data) {
      st = LumetraC_ReadError;
    } else {
      st = LumetraC_ReadTiffTag(image, TiffTag::XmpPacket, data.get(), byteSize);
      // The data need not end with NUL: strnlen stops at the first NUL or at byteSize, so trailing
      // NUL bytes are dropped as well.
      if (st == 0) packet = CollapseXmpWhitespace(std::string(data.get(), strnlen(data.get(), byteSize)));
    }
  }
  if (status) *status = st;
  return packet;
}

// Works like ReadXmpTag for either directory, but checks no type and does not collapse whitespace.
// A value that begins with NUL gives an empty text with status 0, so callers must test the status.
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

// Takes the number from the tag information alone and never reads the tag's data.
u32 CTiffWriter::ReadTagU32(CaptureImage* image, bool fromCaptureDirectory, u16 tag, u32* status) {
  u16 type = 0;
  u32 count = 0, value = 0, byteSize = 0;
  int st = fromCaptureDirectory ? LumetraC_GetCaptureTagInfo(image, tag, &type, &count, &value, &byteSize)
                                : LumetraC_GetTiffTagInfo(image, tag, &type, &count, &value, &byteSize);
  if (st == 0 && byteSize == 0) st = LumetraC_TagNotFound;
  if (status) *status = static_cast<u32>(st);
  // A value of more than four bytes yields 0 while the status stays 0, so the status does not tell
  // it from a real 0.
  return st == 0 && byteSize <= 4 ? value : 0;
}

// Extends first and fills afterwards, because the number of blanks depends on the extended length.
// Without a readable packet the result is empty; without one of the two end markers that step is
// skipped with a message and the packet is still returned.
std::string CTiffWriter::ExtendXmpPacket(CaptureImage* image, u32 targetSize, bool lensAvailable,
                                         const u32 lensNumbers[4]) {
  int status = 0;
  std::string packet = ReadXmpTag(image, &status);
  if (status != 0) return {};

  const size_t rdfEnd = packet.find(kRdfEnd);
  if (rdfEnd == std::string::npos) {
    std::fputs(kXmpNotExtendable, stdout);
  } else {
    // BuildExtension finishes before the insertion starts, so it tests the packet as it was read.
    packet.insert(rdfEnd, BuildExtension(packet, image, lensAvailable, lensNumbers));
  }

  // Searched only now, since the insertion has moved the end marker.
  const size_t end = packet.find(kPacketEnd);
  if (end == std::string::npos) {
    std::fputs(kXmpNoPacketEnd, stdout);
  } else if (packet.size() < targetSize) {
    // A packet of 3000 bytes and a target of 4096 get 1096 blanks before the end marker. A packet
    // already longer than the target is not cut, so the result can exceed targetSize.
    packet.insert(end, targetSize - packet.size(), ' ');
  }
  return packet;
}

// Finds the first element whose opening tag has no attributes and returns its content unchanged,
// with entities and blanks left in. A missing element and an empty one both give an empty string.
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

// Reads degrees, a comma, minutes and a direction letter: "48,8.25N" gives {48, 8.25, 0} and
// returns "N". The seconds stay 0 because the minutes carry the fraction. On failure the values
// are 0 and the result is empty.
std::string CTiffWriter::ParseGpsCoordinate(const std::string& text, f64 values[3], char positive, char negative) {
  values[0] = values[1] = values[2] = 0;
  if (text.empty()) return {};
  TextScanner scan(text);
  u32 degrees = 0;
  f64 minutes = 0;
  char c = 0;
  if (!scan.Unsigned(degrees) || !scan.Char(c) || c != ',') return {};
  if (!scan.Decimal(minutes) || !scan.Char(c) || (c != positive && c != negative)) return {};
  // A latitude reaches 90 degrees, a longitude 180; minutes stay below 60.
  const f64 limit = positive == 'N' || positive == 'S' ? 90.0 : 180.0;
  // Written as a negation so that a NaN is refused too. "90,0N" just passes, while "90,0.5N" comes
  // to 90.008 degrees and fails.
  if (!(minutes < 60.0) || degrees + minutes / 60.0 > limit) return {};
  values[0] = degrees;
  values[1] = minutes;
  return std::string(1, c);
}

// Returns "1" below sea level, "0" otherwise and an empty string on failure, when altitude is left
// untouched. "-125/10" stores 12.5 and returns "1".
std::string CTiffWriter::ParseGpsAltitude(const std::string& text, f32* altitude) {
  if (text.empty()) return {};
  TextScanner scan(text);
  // XMP writes a signed rational; the GPS directory an unsigned altitude and
  // its side of sea level.
  const bool below = scan.Peek('-');
  if (below) scan.Skip();
  u32 numerator = 0, denominator = 0;
  char c = 0;
  // The denominator is tested before the division below, so "5/0" fails instead of giving
  // infinity.
  if (!scan.Unsigned(numerator) || !scan.Char(c) || c != '/' || !scan.Unsigned(denominator) || denominator == 0)
    return {};
  *altitude = static_cast<f32>(numerator) / static_cast<f32>(denominator);
  return below ? "1" : "0";
}

// "14:05:30.5" gives {14, 5, 30.5}. Unlike ParseGpsCoordinate it leaves values unset on failure,
// so they may be used only after true.
bool CTiffWriter::ParseGpsTime(const std::string& text, f64 values[3]) {
  TextScanner scan(text);
  u32 hours = 0, minutes = 0;
  f64 seconds = 0;
  char c = 0;
  if (!scan.Unsigned(hours) || !scan.Char(c) || c != ':') return false;
  if (!scan.Unsigned(minutes) || !scan.Char(c) || c != ':') return false;
  if (!scan.Decimal(seconds)) return false;
  // A time of day; 60 seconds for a leap second.
  if (hours > 23 || minutes > 59 || !(seconds < 61.0)) return false;
  values[0] = hours;
  values[1] = minutes;
  values[2] = seconds;
  return true;
}

namespace {

// 2000 is a leap year and 1900 is not, as a full century must divide by 400.
bool IsLeapYear(u32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// "YYYY-MM-DD" or "YYYY:MM:DD" naming a day of the calendar.
bool IsGpsDate(const std::string& text) {
  // The length comes first, so the fixed positions below exist. Both separators must be the same:
  // "2024-05:17" is refused.
  if (text.size() != 10 || (text[4] != '-' && text[4] != ':') || text[7] != text[4]) return false;
  u32 field[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f)
    for (size_t k = starts[f]; k < starts[f] + lengths[f]; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      field[f] = field[f] * 10 + static_cast<u32>(text[k] - '0');
    }
  // February has 29 days here; the last line of the function refuses the 29th in other years.
  static constexpr u32 kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const u32 year = field[0], month = field[1], day = field[2];
  // The month is checked before it indexes the table; month 0 would otherwise read outside it.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  return !(month == 2 && day == 29 && !IsLeapYear(year));
}

}  // namespace

// Ends with directory 0 current on both Written and Nothing. TIFFSetDirectory loads that directory
// from the file, so the caller must have written it before, and must write it again afterwards for
// the GPS link to reach the file.
CTiffWriter::Outcome CTiffWriter::WriteGpsDirectory(const std::string& packet) {
  const std::string latitude = ExtractXmpElement(packet, "exif:GPSLatitude");
  const std::string longitude = ExtractXmpElement(packet, "exif:GPSLongitude");
  const std::string altitude = ExtractXmpElement(packet, "exif:GPSAltitude");
  const std::string altitudeRef = ExtractXmpElement(packet, "exif:GPSAltitudeRef");
  const std::string date = ExtractXmpElement(packet, "exif:GPSDateStamp");
  const std::string time = ExtractXmpElement(packet, "exif:GPSTimeStamp");

  // Not initialized here: the coordinate parser zeroes lat and lon itself, and hms is used only
  // when timeRead is true.
  f64 lat[3], lon[3], hms[3];
  f32 metres = 0;
  const std::string latRef = ParseGpsCoordinate(latitude, lat, 'N', 'S');
  const std::string lonRef = ParseGpsCoordinate(longitude, lon, 'E', 'W');
  // Combined with the packet's reference below: "-5/1" with reference "1" ends as "0", and "5/1"
  // with "1" stays below sea level as "1".
  std::string altRef = ParseGpsAltitude(altitude, &metres);
  // The packet's own reference (1: below sea level) counts when it gives
  // one; a negative altitude below the reference turns it round.
  if (!altRef.empty() && (altitudeRef == "0" || altitudeRef == "1"))
    altRef = (altitudeRef == "1") != (altRef == "1") ? "1" : "0";
  const bool timeRead = ParseGpsTime(time, hms);
  const bool dateRead = IsGpsDate(date);
  // A directory needs at least one entry: texts that do not parse give none,
  // like a packet without GPS elements.
  if (latRef.empty() && lonRef.empty() && altRef.empty() && !timeRead && !dateRead)
    return TIFFSetDirectory(tiff_, 0) == 1 ? Outcome::Nothing : Outcome::Failed;

  // Returns 0 on success, unlike the TIFFSetField calls, which return 1.
  if (TIFFCreateGPSDirectory(tiff_) != 0) return Outcome::Failed;
  // Once a field fails, the short circuit skips the later ones and nothing is written.
  bool ok = true;
  if (!latRef.empty()) {
    ok = ok && TIFFSetField(tiff_, GPSTAG_LATITUDEREF, latRef.c_str()) == 1;
    ok = ok && TIFFSetField(tiff_, GPSTAG_LATITUDE, lat) == 1;
  }
  if (!lonRef.empty()) {
    ok = ok && TIFFSetField(tiff_, GPSTAG_LONGITUDEREF, lonRef.c_str()) == 1;
    ok = ok && TIFFSetField(tiff_, GPSTAG_LONGITUDE, lon) == 1;
  }
  if (!altRef.empty()) {
    // The reference is a number in this field, not a text, so the digit is converted to 0 or 1.
    ok = ok && TIFFSetField(tiff_, GPSTAG_ALTITUDEREF, altRef[0] - '0') == 1;
    ok = ok && TIFFSetField(tiff_, GPSTAG_ALTITUDE, static_cast<f64>(metres)) == 1;
  }
  if (timeRead) ok = ok && TIFFSetField(tiff_, GPSTAG_TIMESTAMP, hms) == 1;
  // IsGpsDate has fixed the length at 10 characters, which with the final NUL fills the 11 bytes
  // of this field.
  if (dateRead) ok = ok && TIFFSetField(tiff_, GPSTAG_DATESTAMP, date.c_str()) == 1;
  if (!ok) return Outcome::Failed;

  // Must be a 64-bit variable: TIFFWriteCustomDirectory stores the position through the pointer,
  // and TIFFSetField takes it as a 64-bit argument.
  u64 offset = 0;
  if (!TIFFWriteCustomDirectory(tiff_, &offset)) return Outcome::Failed;
  // The order matters: switching directories drops the fields held in memory, so the GPS directory
  // is written first and its offset set only once directory 0 is loaded.
  if (TIFFSetDirectory(tiff_, 0) != 1 || TIFFSetField(tiff_, TIFFTAG_GPSIFD, offset) != 1) return Outcome::Failed;
  return Outcome::Written;
}

}  // namespace Vm::LumetraC

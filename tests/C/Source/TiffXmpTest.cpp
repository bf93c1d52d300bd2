/*
 * Checks how the TIFF writer extends a raw file's XMP packet with descriptions made from the
 * file's tags, and how it turns the packet's GPS texts into a GPS directory. The packet tests
 * build a raw file in the scratch folder, open it through the flat interface, and compare the
 * result with an expected text put together from the input packet. The parser tests call the
 * writer's static functions directly on tables of texts. The GPS directory test and part of the
 * oversized count test write a whole TIFF and read it back with libtiff.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "C/Source/CTiffWriter.h"
#include "C/Source/TiffWriterTestSupport.h"
#include "C/Source/TiffWriterTexts.h"

namespace lumetra::test {
namespace {

namespace L = Vm::LumetraC;
namespace fs = std::filesystem;

// The two places where a packet grows: new descriptions go before the first text, filling blanks
// before the second. The tests on missing markers leave out one or the other.
constexpr char kRdfEnd[] = "</rdf:RDF>";
constexpr char kPacketEnd[] = "<?xpacket end='w'?>";

// The extension of FullWriterRaw(), description by description.
const std::string kFullExtension =
    "<rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/'>"
    "<tiff:Make>Vexa</tiff:Make><tiff:Model>Vexa Field 100</tiff:Model></rdf:Description>"
    "<rdf:Description rdf:about='' xmlns:aux='http://ns.adobe.com/exif/1.0/aux/'>"
    "<aux:SerialNumber>B7781</aux:SerialNumber><aux:LensInfo>45/1 150/1 35/10 56/10</aux:LensInfo>"
    "<aux:Lens>VX 45-150mm F3.5-5.6</aux:Lens><aux:LensSerialNumber>L0042</aux:LensSerialNumber>"
    "<aux:ImageNumber>1234</aux:ImageNumber><aux:Firmware>1.2.3</aux:Firmware></rdf:Description>"
    "<rdf:Description rdf:about='' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'>"
    "<photoshop:DateCreated>2021:07:14 22:12:48</photoshop:DateCreated></rdf:Description>"
    "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/'>"
    "<xmp:CreateDate>2021:07:14 22:12:48</xmp:CreateDate><xmp:CreatorTool>Lumetra</xmp:CreatorTool>"
    "<xmp:Rating>3</xmp:Rating></rdf:Description>"
    "<rdf:Description rdf:about='' xmlns:MicrosoftPhoto = 'http://ns.microsoft.com/photo/1.0'>"
    "<MicrosoftPhoto:Rating>3</MicrosoftPhoto:Rating></rdf:Description>";

// The extension of a raw file without any of the tags it reads.
const std::string kBareExtension =
    "<rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/'></rdf:Description>"
    "<rdf:Description rdf:about='' xmlns:aux='http://ns.adobe.com/exif/1.0/aux/'></rdf:Description>"
    "<rdf:Description rdf:about='' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'></rdf:Description>"
    "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/'>"
    "<xmp:CreatorTool>Lumetra</xmp:CreatorTool></rdf:Description>";

// Works on a copy of the text, so one input packet can serve several expectations. The marker has
// to occur in the text: otherwise find gives npos and insert throws std::out_of_range.
std::string Insert(std::string text, const std::string& before, const std::string& what) {
  text.insert(text.find(before), what);
  return text;
}

struct Extended {
  std::string packet;
  std::string printed;
};

// The lens numbers are gathered before the capture starts, so printed holds only what
// ExtendXmpPacket itself writes to standard output. The raw file is closed on return; the packet
// is a string of its own and outlives it. A targetSize of 0 asks for no filling, which lets a test
// compare the bare extension.
Extended Extend(const WriterRaw& input, u32 targetSize = 16384) {
  OpenRaw raw("xmp.oxr", input);
  const L::LensSpecification lens = L::GatherLensSpecification(raw.get());
  testing::internal::CaptureStdout();
  std::string packet = CTiffWriter::ExtendXmpPacket(raw.get(), targetSize, lens.available, lens.numbers);
  return {packet, testing::internal::GetCapturedStdout()};
}

TEST(XmpExtension, InsertsTheDescriptionsAndFillsToTheTarget) {
  const WriterRaw full = FullWriterRaw();
  const Extended e = Extend(full);
  EXPECT_EQ(e.printed, "");
  ASSERT_EQ(e.packet.size(), 16384u);
  std::string expected = Insert(*full.xmp, kRdfEnd, kFullExtension);
  // The blanks are counted once the extension is in place, so packet and filling together come to
  // exactly 16384 bytes. An extended packet longer than that would make this unsigned subtraction
  // wrap, so the sample has to stay below the target.
  expected = Insert(expected, kPacketEnd, std::string(16384 - expected.size(), ' '));
  EXPECT_EQ(e.packet, expected);
}

// A missing tag drops its element but not the description around it: the tiff, aux and photoshop
// descriptions stay, empty. CreatorTool depends on no tag and is still written, while the
// MicrosoftPhoto description appears only together with a rating.
TEST(XmpExtension, AbsentTagsLeaveTheirElementsOut) {
  WriterRaw bare;
  bare.xmp = XmpPacket("<exif:X>1</exif:X>\n");
  const Extended e = Extend(bare, 0);  // target 0: no blanks
  EXPECT_EQ(e.packet, Insert(*bare.xmp, kRdfEnd, kBareExtension));

  // A rating alone: both rating elements, the xmp description keeps the tool.
  WriterRaw rated = bare;
  rated.rating = 5;
  // kBareExtension ends with the xmp description, so cutting off its last closing tag reopens that
  // description. The rating then follows CreatorTool inside it, and the MicrosoftPhoto description
  // comes after.
  EXPECT_EQ(Extend(rated, 0).packet,
            Insert(*bare.xmp, kRdfEnd,
                   kBareExtension.substr(0, kBareExtension.size() - std::string("</rdf:Description>").size()) +
                       "<xmp:Rating>5</xmp:Rating></rdf:Description>"
                       "<rdf:Description rdf:about='' xmlns:MicrosoftPhoto = 'http://ns.microsoft.com/photo/1.0'>"
                       "<MicrosoftPhoto:Rating>5</MicrosoftPhoto:Rating></rdf:Description>"));
}

// Extending and filling fail independently. Without an rdf:RDF end the packet keeps its text but
// is still filled; without a packet end it is extended but has no place for blanks. Both print a
// message. A packet already over the target is extended, neither filled nor cut, and prints
// nothing.
TEST(XmpExtension, PacketsThatCannotBeExtendedOrFilled) {
  struct Case {
    const char* name;
    std::string packet;
    std::string expected;  // before the fill
    std::string printed;
    bool filled;
  };
  const std::string noRdf = "<?xpacket begin='' id='x'?><x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>" +
                            std::string(kPacketEnd);
  const std::string noEnd = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF></rdf:RDF></x:xmpmeta>";
  const std::string long20000 =
      XmpPacket("<exif:Note>" + std::string(20000, 'x') + "</exif:Note>\n");  // already longer than the target
  const Case cases[] = {
      {"no rdf:RDF end", noRdf, noRdf, L::kXmpNotExtendable, true},
      {"no packet end", noEnd, Insert(noEnd, kRdfEnd, kBareExtension), L::kXmpNoPacketEnd, false},
      {"longer than the target", long20000, Insert(long20000, kRdfEnd, kBareExtension), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterRaw input;
    input.xmp = c.packet;
    const Extended e = Extend(input);
    EXPECT_EQ(e.printed, c.printed);
    if (c.filled) {
      ASSERT_EQ(e.packet.size(), 16384u);
      EXPECT_EQ(e.packet, Insert(c.expected, kPacketEnd, std::string(16384 - c.expected.size(), ' ')));
    } else {
      EXPECT_EQ(e.packet, c.expected);
    }
  }
}

// Two or more whitespace characters in a row become one blank, whatever their mix of blank, tab,
// CR, LF, vertical tab and form feed. A lone line end is left as it is. In the no-break space case
// the blanks on either side are therefore two separate runs of one, and nothing changes.
TEST(XmpExtension, WhitespaceRunsCollapseToOneBlank) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<a/>\t\r\n<b/>", "<a/> <b/>"},
      {"<a/>\n<b/>", "<a/>\n<b/>"},  // a lone line end stays
      {"<a>  x \v\f y</a>", "<a> x y</a>"},
      {"<a/>" + std::string(200000, ' ') + "<b/>" + std::string(100000, '\n'), "<a/> <b/> "},
      {" ", " "},
      {"", ""},
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},  // a no-break space is not in the set
      {"\n\n", " "},
      {"x\r\n", "x "},
  };
  // Only the first 20 characters go into the failure message, since one input is over 300000
  // characters long.
  for (const Case& c : cases) EXPECT_EQ(L::CollapseXmpWhitespace(c.in), c.out) << c.in.substr(0, 20);

  // Read from the raw file: up to the first NUL, then collapsed.
  WriterRaw input;
  // The explicit length carries the NUL into the tag: 3 + 4 + 4 bytes up to the closing tag, 1 for
  // the NUL and 6 for the tail make 18. Without it the string would end at the NUL and the cut
  // would go untested.
  input.xmp = std::string("<x>\r\n\r\n</x>\0<tail>", 18);
  OpenRaw raw("collapse.oxr", input);
  int status = -1;
  EXPECT_EQ(L::ReadXmpTag(raw.get(), &status), "<x> </x>");
  EXPECT_EQ(status, 0);
}

// Whatever a text tag holds, it arrives as character data of the element
// and the packet stays well-formed.
TEST(XmpExtension, TagValuesAreCharacterData) {
  struct Case {
    const char* name;
    std::string make;
    std::string element;  // the text of tiff:Make in the packet
  };
  // Markup characters become entities, and the control characters 0x01 and 0x1F are dropped while
  // tab and 0x7F stay. Bytes that do not form an allowed character are replaced one by one with
  // U+FFFD (EF BF BD), so the number of replacements equals the number of bad bytes. C0 AF, an
  // overlong '/', gives two; ED A0 80, the surrogate U+D800, gives three; F4 90 80 80, which would
  // be U+110000, gives four. U+FFFE is correctly encoded but not a character XML allows, so its
  // three bytes go the same way.
  const Case cases[] = {
      {"markup", "A&B <Cam>", "A&amp;B &lt;Cam&gt;"},
      {"quotes", "it's \"x\"", "it&apos;s &quot;x&quot;"},
      {"closing tags", "</rdf:RDF></x:xmpmeta>", "&lt;/rdf:RDF&gt;&lt;/x:xmpmeta&gt;"},
      {"control characters", "a\x01\x1F\tb\x7F", "a\tb\x7F"},
      {"UTF-8", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
      {"Latin-1", "Caf\xE9!", "Caf\xEF\xBF\xBD!"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"U+FFFE", "\xEF\xBF\xBE", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut sequence at the end", "ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterRaw input;
    input.xmp = XmpPacket("");
    input.make = c.make;
    // The same text in a second tag shows that the lens name is escaped like the make.
    input.lensName = c.make;
    const Extended e = Extend(input);
    EXPECT_NE(e.packet.find("<tiff:Make>" + c.element + "</tiff:Make>"), std::string::npos) << e.packet;
    EXPECT_NE(e.packet.find("<aux:Lens>" + c.element + "</aux:Lens>"), std::string::npos);
    if (!HaveTool("xmllint")) continue;
    const fs::path xml = WriteTempFile("escaped-xmp.xml", std::vector<u8>(e.packet.begin(), e.packet.end()));
    const ToolRun run = RunTool("xmllint --noout " + Quoted(xml));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
  }
  // The skip comes after the loop, so the text comparisons above still run on a machine without
  // xmllint.
  if (!HaveTool("xmllint")) GTEST_SKIP() << "xmllint missing";
}

// Properties the raw file's packet already gives, as elements or as
// attributes, are not added a second time; the others still are.
TEST(XmpExtension, PropertiesInThePacketAreNotRepeated) {
  WriterRaw input = FullWriterRaw();
  // The body begins with a closing tag and leaves its own description open, so it relies on
  // XmpPacket to supply the matching tags around it. It gives Make and Rating as attributes, Make
  // with blanks around the equals sign, CreatorTool as an element with text, and Lens as an empty
  // element.
  input.xmp = XmpPacket(
      "</rdf:Description>\n"
      "<rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make = 'Other'"
      " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='5'>\n"
      "<xmp:CreatorTool>Their tool</xmp:CreatorTool><aux:Lens/>\n"
      "<tiff:MakeNote>x</tiff:MakeNote><tiff:ModelX>y</tiff:ModelX>\n");
  const Extended e = Extend(input);
  ASSERT_EQ(e.packet.size(), 16384u);
  // Counts opening tags including their '>', so <tiff:MakeNote> is not taken for <tiff:Make>.
  auto count = [&e](const std::string& text) {
    size_t n = 0;
    for (size_t at = e.packet.find(text); at != std::string::npos; at = e.packet.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<tiff:Make>"), 0u);
  EXPECT_EQ(count("<xmp:Rating>"), 0u);
  // The one left is the packet's own; a second would mean that the writer's "Lumetra" element was
  // added too.
  EXPECT_EQ(count("<xmp:CreatorTool>"), 1u);
  EXPECT_EQ(count("<aux:Lens>"), 0u);
  // Names that merely begin like one of them do not count.
  EXPECT_EQ(count("<tiff:Model>Vexa Field 100</tiff:Model>"), 1u);
  // The packet's xmp:Rating holds back only the property of that name. MicrosoftPhoto:Rating is a
  // different property and still gets the tag's value 3, not the packet's 5.
  EXPECT_EQ(count("<MicrosoftPhoto:Rating>3</MicrosoftPhoto:Rating>"), 1u);
  EXPECT_EQ(count("<aux:SerialNumber>B7781</aux:SerialNumber>"), 1u);
  if (!HaveTool("xmllint")) GTEST_SKIP() << "xmllint missing";
  const fs::path xml = WriteTempFile("repeat-xmp.xml", std::vector<u8>(e.packet.begin(), e.packet.end()));
  const ToolRun run = RunTool("xmllint --noout " + Quoted(xml));
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(XmpExtension, PacketsThatAreNotRead) {
  // No tag 700: empty, nothing printed, nothing recorded.
  {
    OpenRaw raw("noxmp.oxr", WriterRaw{});
    // The null arguments leave LumetraC_NullArgument as the last error. Finding it unchanged below
    // shows that a missing packet is reported through status alone and does not overwrite the
    // record.
    LumetraC_GetTiffTagInfo(nullptr, 0, nullptr, nullptr, nullptr, nullptr);  // a known last error
    int status = 0;
    EXPECT_EQ(L::ReadXmpTag(raw.get(), &status), "");
    EXPECT_NE(status, 0);
    EXPECT_EQ(LumetraC_GetLastErrorCode(), LumetraC_NullArgument);
    EXPECT_EQ(Extend(WriterRaw{}).packet, "");
  }
  // Tag 700 of another type.
  WriterRaw input;
  // The length of 4 includes the NUL, which makes the data exactly two 16-bit values. Unlike a
  // missing tag, a wrong type is recorded as the last error, with its own message.
  input.xmp = std::string("<xm\0", 4);  // two SHORT values
  input.xmpType = TiffType::Short;
  OpenRaw raw("shortxmp.oxr", input);
  int status = 0;
  EXPECT_EQ(L::ReadXmpTag(raw.get(), &status), "");
  EXPECT_EQ(status, LumetraC_WrongTagType);
  EXPECT_EQ(LumetraC_GetLastErrorCode(), LumetraC_WrongTagType);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), L::kXmpWrongType);
  // Default-made just to have a numbers array to pass; the false before it says that no lens data
  // is available.
  const L::LensSpecification none;
  EXPECT_EQ(CTiffWriter::ExtendXmpPacket(raw.get(), 16384, false, none.numbers), "");
}

// Counts that run far past the file: the tags are not read, nothing else is lost.
TEST(XmpExtension, TagsWhoseCountsRunPastTheFile) {
  WriterRaw input = FullWriterRaw();
  TiffBuilt built = BuildWriterTiff(input);
  // Overwrites the 32-bit count inside the directory entry and moves nothing else, so the rest of
  // the file stays valid. It holds built by reference and therefore also works on the file
  // assigned to built further down.
  auto setCount = [&built](u16 tag, u32 count) {
    const u32 at = built.ifd("rgb").entry(tag).countAt();
    std::memcpy(built.bytes.data() + at, &count, 4);
  };
  setCount(700, 0x40000000u);  // 1 GiB of BYTEs
  OpenRaw raw("hugexmp.oxr", built.bytes);
  int status = 0;
  EXPECT_EQ(L::ReadXmpTag(raw.get(), &status), "");
  EXPECT_NE(status, 0);

  // A fresh build undoes the first damage, so that only the count of Make is wrong in the second
  // file and the loss can be pinned to that tag.
  input.xmp = XmpPacket("");
  built = BuildWriterTiff(input);
  setCount(271, 0xFFFFFFFFu);  // Make
  OpenRaw other("hugemake.oxr", built.bytes);
  TestBitmap bitmap(4, 2, LumetraC_Rgb24);
  const fs::path path = TempDir() / "hugemake.tiff";
  WriteTiff(path, bitmap, other.get(), ConverterOptions());
  ReadTiff t(path);
  // Has to be an ASSERT: the reads below hand the TIFF pointer straight to libtiff, which must not
  // get a null one.
  ASSERT_TRUE(t);
  EXPECT_EQ(t.Text(TIFFTAG_MAKE), "<absent>");
  EXPECT_EQ(t.Text(TIFFTAG_MODEL), "Vexa Field 100");
  const std::vector<u8> xmp = t.Bytes(TIFFTAG_XMLPACKET);
  const std::string packet(xmp.begin(), xmp.end());
  EXPECT_EQ(packet.find("<tiff:Make>"), std::string::npos);
  EXPECT_NE(packet.find("<tiff:Model>Vexa Field 100</tiff:Model>"), std::string::npos);
}

// The value runs from the first opening tag to the first closing tag after it; a closing tag that
// comes earlier is passed over. An element that is absent, cut off or empty gives the same empty
// string, so a caller cannot tell these apart. The key has to match up to the '>', which keeps
// GPSLatitude from picking up GPSLatitudeRef.
TEST(XmpElement, Extraction) {
  struct Case {
    std::string packet, key, value;
  };
  const Case cases[] = {
      {"<a><k>56,9N</k></a>", "k", "56,9N"},
      {"<k></k>", "k", ""},
      {"<k>1</k><k>2</k>", "k", "1"},
      {"<k>open", "k", ""},
      {"close</k>", "k", ""},
      {"</k><k>2021-07-14</k>", "k", "2021-07-14"},  // the closing tag after the opening one
      {"</k><k>no end", "k", ""},
      {"<rdf:Description exif:GPSLatitude='56,9N'/>", "exif:GPSLatitude", ""},  // attributes are not read
      {"<exif:GPSLatitudeRef>N</exif:GPSLatitudeRef>", "exif:GPSLatitude", ""},
      {"", "k", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CTiffWriter::ExtractXmpElement(c.packet, c.key), c.value) << c.packet;
}

TEST(GpsText, Coordinates) {
  struct Case {
    std::string text;
    char positive, negative;
    std::string ref;
    f64 degrees, minutes;
  };
  // The function gets no limit as an argument, so the pair of letters decides it: N and S allow 90
  // degrees, E and W 180. The limit holds for degrees and minutes together, which is why "90,0N"
  // parses and "90,0.5S" does not.
  const Case cases[] = {
      {"56,9.1234N", 'N', 'S', "N", 56, 9.1234},
      {"13,24.5678E", 'E', 'W', "E", 13, 24.5678},
      {"33,51S", 'N', 'S', "S", 33, 51},
      {"0,0.5W", 'E', 'W', "W", 0, 0.5},
      {"179,.25E", 'E', 'W', "E", 179, 0.25},
      {"56,9.1234E", 'N', 'S', "", 0, 0},  // a latitude with a longitude's letter
      {"56,9,30N", 'N', 'S', "", 0, 0},    // degrees, minutes, seconds
      {"56,9.5", 'N', 'S', "", 0, 0},      // no letter
      {"56,N", 'N', 'S', "", 0, 0},        // no minutes
      {"56;9.5N", 'N', 'S', "", 0, 0},
      {"-56,9.5N", 'N', 'S', "", 0, 0},
      {"56,-9.5N", 'N', 'S', "", 0, 0},
      {"4294967296,1N", 'N', 'S', "", 0, 0},  // degrees beyond 32 bits
      {"56,1e5N", 'N', 'S', "", 0, 0},        // no exponent: 'e' ends the minutes
      {"garbage", 'N', 'S', "", 0, 0},
      {"", 'N', 'S', "", 0, 0},
      // Ranges: latitudes to 90 degrees, longitudes to 180, minutes below 60.
      {"90,0N", 'N', 'S', "N", 90, 0},
      {"90,0.5S", 'N', 'S', "", 0, 0},
      {"91,0N", 'N', 'S', "", 0, 0},
      {"180,0W", 'E', 'W', "W", 180, 0},
      {"179,59.9999E", 'E', 'W', "E", 179, 59.9999},
      {"180,1E", 'E', 'W', "", 0, 0},
      {"56,60N", 'N', 'S', "", 0, 0},
      {"56, 9.5N", 'N', 'S', "", 0, 0},  // the minutes are digits and a point only
      {"56,9.5.1N", 'N', 'S', "", 0, 0},
      {"56,9,5N", 'N', 'S', "", 0, 0},
  };
  for (const Case& c : cases) {
    // Starting from 7 shows that a successful parse writes all three values, the seconds as 0
    // because the minutes carry the fraction. After a failure only the empty reference is checked,
    // so the array's content is not to be relied on.
    f64 values[3] = {7, 7, 7};
    EXPECT_EQ(CTiffWriter::ParseGpsCoordinate(c.text, values, c.positive, c.negative), c.ref) << c.text;
    if (!c.ref.empty()) {
      EXPECT_EQ(values[0], c.degrees) << c.text;
      EXPECT_DOUBLE_EQ(values[1], c.minutes) << c.text;
      EXPECT_EQ(values[2], 0) << c.text;
    }
  }
  // Minutes beyond a double's range do not parse; long fractions do.
  f64 values[3];
  EXPECT_EQ(CTiffWriter::ParseGpsCoordinate("1," + std::string(400, '9') + "N", values, 'N', 'S'), "");
  EXPECT_EQ(CTiffWriter::ParseGpsCoordinate("1,0." + std::string(400, '5') + "N", values, 'N', 'S'), "N");
}

// The sign moves into the reference and the altitude itself stays positive: "-12345/100" gives "1"
// and 123.45. Numerator and denominator may go up to 4294967295 each, and a zero denominator is
// refused, as is a number without a fraction.
TEST(GpsText, Altitudes) {
  struct Case {
    std::string text, ref;
    f32 altitude;
  };
  const Case cases[] = {
      {"12345/100", "0", 123.45f},
      {"0/1", "0", 0.0f},
      {"-12345/100", "1", 123.45f},  // below sea level
      {"4294967295/1", "0", 4294967295.0f},
      {"5/0", "", 0},
      {"123", "", 0},
      {"12/", "", 0},
      {"4294967296/1", "", 0},
      {"1/4294967296", "", 0},
      {"--1/2", "", 0},
      {"abc", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    f32 altitude = -1;
    EXPECT_EQ(CTiffWriter::ParseGpsAltitude(c.text, &altitude), c.ref) << c.text;
    if (!c.ref.empty()) {
      // Exact equality works because both sides are rounded to f32. 4294967295 has no f32 of its
      // own, so both the result and the literal become 4294967296.
      EXPECT_EQ(altitude, c.altitude) << c.text;
    }
  }
}

// Reading stops after the seconds, so a zone such as "+02:00" or "Z" is accepted but not applied:
// 22:12:48.5+02:00 stays at hour 22. A date in front makes the text fail, because the first number
// must be followed by a colon.
TEST(GpsText, Times) {
  struct Case {
    std::string text;
    bool parses;
    f64 h, m, s;
  };
  const Case cases[] = {
      {"22:12:48.5+02:00", true, 22, 12, 48.5},
      {"00:00:00", true, 0, 0, 0},
      {"7:5:3Z", true, 7, 5, 3},
      {"2021-07-14T22:12:48Z", false, 0, 0, 0},
      {"22:12", false, 0, 0, 0},
      {"22:12:", false, 0, 0, 0},
      {"22:12:xx", false, 0, 0, 0},
      {"99999999999:00:00", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"23:59:60.5", true, 23, 59, 60.5},  // a leap second
      {"24:00:00", false, 0, 0, 0},
      {"12:60:00", false, 0, 0, 0},
      {"12:00:61", false, 0, 0, 0},
      {"12:00:1e1", true, 12, 0, 1},  // no exponent: the seconds end at 'e'
      {"12:00:-1", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    f64 v[3] = {-1, -1, -1};
    EXPECT_EQ(CTiffWriter::ParseGpsTime(c.text, v), c.parses) << c.text;
    if (c.parses) {
      EXPECT_EQ(v[0], c.h) << c.text;
      EXPECT_EQ(v[1], c.m) << c.text;
      EXPECT_EQ(v[2], c.s) << c.text;
    }
  }
}

// Which GPS fields a packet's elements give; a packet whose GPS texts give
// no field at all gets no GPS directory, and the file is complete either way.
TEST(GpsDirectory, FieldsFromThePacket) {
  // The fields are the Exif GPS tag numbers: 3 and 4 are the longitude's reference and value, 5
  // and 6 the altitude's, 7 is the time stamp and 29 the date stamp. A text that does not parse
  // loses only its own fields, as the latitude with an E beside a good longitude shows.
  struct Case {
    const char* name;
    std::string elements;
    bool directory;
    std::vector<u32> fields;
    int altitudeRef = -1;  // the GPSAltitudeRef expected, -1 for none
  };
  // A negative altitude flips the packet's reference, which counts as 0 when it is absent or
  // neither 0 nor 1. So -50/2 alone gives 1, while -50/2 with reference 1 gives 0. Dates are
  // checked against the calendar: 2020:02:29 is a leap day and passes, 2021-02-29 does not.
  const Case cases[] = {
      {"date stamp only", "<exif:GPSDateStamp>2021-07-14</exif:GPSDateStamp>", true, {29}},
      {"latitude with E, longitude", "<exif:GPSLatitude>56,9E</exif:GPSLatitude><exif:GPSLongitude>13,2W</exif:GPSLongitude>",
       true, {3, 4}},
      {"altitude below sea level", "<exif:GPSAltitude>-50/2</exif:GPSAltitude>", true, {5, 6}, 1},
      {"altitude with the packet's reference", "<exif:GPSAltitude>50/2</exif:GPSAltitude><exif:GPSAltitudeRef>1</exif:GPSAltitudeRef>",
       true, {5, 6}, 1},
      {"negative altitude below the reference",
       "<exif:GPSAltitude>-50/2</exif:GPSAltitude><exif:GPSAltitudeRef>1</exif:GPSAltitudeRef>", true, {5, 6}, 0},
      {"reference that is no reference", "<exif:GPSAltitude>50/2</exif:GPSAltitude><exif:GPSAltitudeRef>7</exif:GPSAltitudeRef>",
       true, {5, 6}, 0},
      {"date stamp with colons", "<exif:GPSDateStamp>2020:02:29</exif:GPSDateStamp>", true, {29}},
      {"date stamps that are no dates",
       "<exif:GPSDateStamp>2021-02-29</exif:GPSDateStamp>", false, {}},
      {"month 13", "<exif:GPSDateStamp>2021-13-01</exif:GPSDateStamp>", false, {}},
      {"mixed separators", "<exif:GPSDateStamp>2021-07:14</exif:GPSDateStamp>", false, {}},
      {"text", "<exif:GPSDateStamp>yesterday</exif:GPSDateStamp>", false, {}},
      {"latitude beyond 90", "<exif:GPSLatitude>95,0N</exif:GPSLatitude>", false, {}},
      {"time only", "<exif:GPSTimeStamp>01:02:03</exif:GPSTimeStamp>", true, {7}},
      {"attributes", "<rdf:Description exif:GPSLatitude='56,9N' exif:GPSDateStamp='2021-07-14'/>", false, {}},
      {"nothing parses",
       "<exif:GPSLatitude>56,9,30N</exif:GPSLatitude><exif:GPSLongitude>x</exif:GPSLongitude>"
       "<exif:GPSAltitude>1/0</exif:GPSAltitude><exif:GPSTimeStamp>2021-07-14T22:12:48Z</exif:GPSTimeStamp>",
       false, {}},
  };
  TestBitmap bitmap(6, 3, LumetraC_Rgb24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterRaw input;
    input.xmp = XmpPacket(c.elements);
    input.make = "Vexa";
    OpenRaw raw("gps.oxr", input);
    const fs::path path = TempDir() / "gps.tiff";
    const std::string printed = WriteTiff(path, bitmap, raw.get(), ConverterOptions());
    EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
    ReadTiff t(path);
    ASSERT_TRUE(t);
    EXPECT_EQ(t.Text(TIFFTAG_MAKE), "Vexa");
    EXPECT_EQ(t.Bytes(TIFFTAG_XMLPACKET).size(), 16384u);
    EXPECT_EQ(t.Rows(), bitmap.pixels);
    // A successful GpsDirectory() makes the GPS directory the current one, and Has and Get then
    // read from there. The checks of make, packet and rows belong to the main directory and have
    // to come before this line.
    ASSERT_EQ(t.GpsDirectory(), c.directory);
    if (!c.directory) continue;
    // Going through all the numbers also catches fields nobody asked for; the version field, tag
    // 0, is in no case's list and so must be absent.
    for (u32 tag = 0; tag <= 31; ++tag) {
      const bool expected = std::find(c.fields.begin(), c.fields.end(), tag) != c.fields.end();
      EXPECT_EQ(t.Has(tag), expected) << tag;
    }
    if (c.altitudeRef >= 0) {
      // 9 is no valid reference, so a field that cannot be read fails the comparison instead of
      // passing as 0.
      u8 ref = 9;
      f64 altitude = 0;
      t.Get(GPSTAG_ALTITUDEREF, ref);
      t.Get(GPSTAG_ALTITUDE, altitude);
      EXPECT_EQ(ref, c.altitudeRef);
      // Each case with an altitude uses 50/2 or -50/2, and the stored value is 25 for both signs.
      EXPECT_EQ(altitude, 25.0);
    }
  }
}

}  // namespace
}  // namespace lumetra::test

/*
 * Checks how GeoTIFF entries handed to the TIFF writer end up in the written file, and which
 * messages come out for entries it refuses. Most tests build an entry array, pass it to WriteGeo,
 * which writes a small bitmap and reads the tags back through libtiff, and compare the returned
 * GeoWrite with literal expected arrays. One test has listgeo and exiftool read the file instead,
 * so that the result does not rest on libtiff alone. The last one runs in a process of its own,
 * because libtiff's tag extender is process-wide state that an earlier write would already have
 * changed.
 */
#include <gtest/gtest.h>

#include "C/Source/CTiffWriter.h"
#include "C/Source/TiffWriterTestSupport.h"
#include "C/Source/TiffWriterTexts.h"

namespace lumetra::test {
namespace {

namespace L = Vm::LumetraC;
namespace fs = std::filesystem;
using Vm::Lumetra::GeoTiffEntry;

// Tag numbers. The last three also appear inside the key directory, where a key's second element
// names the tag that holds its value, or is 0 when the value sits in the key itself.
constexpr u32 kPixelScale = 33550, kTiePoints = 33922, kMatrix = 34264;
constexpr u32 kKeyDirectory = 34735, kDoubleParams = 34736, kAsciiParams = 34737;
// Type codes of an entry, not TIFF type numbers. A test below uses 7 as a code outside this set.
constexpr u32 kShort = 0, kDouble = 1, kAscii = 2;

// The bytes behind data are not copied here, so they must outlive the write. A SHORT with null
// data and count 0 carries its value in inlineValue: Entry(1024, kShort, nullptr, 0, 2) is key
// 1024 with value 2. Null data with count 1 is refused instead.
GeoTiffEntry Entry(u32 tag, u32 type, const void* data, u32 count, u16 inlineValue = 0) {
  GeoTiffEntry e{tag, type, {}, data, count};
  std::memcpy(e.inlineValue, &inlineValue, 2);
  return e;
}

// What one write printed and what could be read back. A member stays empty when its tag is absent,
// so an empty member is how the tests see that nothing was written.
struct GeoWrite {
  std::string printed;
  std::vector<u16> keys;  // GeoKeyDirectory, empty when absent
  std::vector<f64> doubles;
  std::string ascii;
  std::vector<f64> pixelScale, tiePoints, matrix;
};

// Reads a field that libtiff returns as a 16-bit count plus a pointer. The array belongs to the
// open TIFF, so the values are copied out before the caller closes it.
std::vector<f64> Doubles(const ReadTiff& t, u32 tag) {
  u16 count = 0;
  const f64* data = nullptr;
  if (TIFFGetField(t.get(), tag, &count, &data) != 1 || !data) return {};
  return std::vector<f64>(data, data + count);
}

// Writes a 4 x 3 image with the given entries and reads it back. If the file cannot be opened,
// only printed is filled. The path is the same for each call, so a call replaces the previous
// file.
GeoWrite WriteGeo(const GeoTiffEntry* entries, u32 count) {
  // Opened once and shared by all calls, since only the entries vary between them.
  static OpenRaw raw("geo.oxr", WriterRaw{});
  TestBitmap bitmap(4, 3, LumetraC_Rgb24);
  TiffWriteOptions options = ConverterOptions();
  options.geoTiffEntries = entries;
  options.geoTiffEntryCount = count;
  const fs::path path = TempDir() / "geo.tiff";
  GeoWrite g;
  g.printed = WriteTiff(path, bitmap, raw.get(), options);
  ReadTiff t(path);  // the writer registered the fields in this process
  if (!t) return g;
  // The pixels must survive whatever the entries are, refused ones included.
  EXPECT_EQ(t.Rows(), bitmap.pixels);
  u16 n = 0;
  const u16* keys = nullptr;
  if (TIFFGetField(t.get(), kKeyDirectory, &n, &keys) == 1 && keys) g.keys.assign(keys, keys + n);
  g.doubles = Doubles(t, kDoubleParams);
  // The text field comes back as a bare NUL-terminated pointer without a count, unlike the arrays
  // around it.
  const char* ascii = nullptr;
  if (TIFFGetField(t.get(), kAsciiParams, &ascii) == 1 && ascii) g.ascii = ascii;
  g.pixelScale = Doubles(t, kPixelScale);
  g.tiePoints = Doubles(t, kTiePoints);
  g.matrix = Doubles(t, kMatrix);
  return g;
}

TEST(GeoTiff, KeysAndModelFieldsArePacked) {
  const f64 scale[3] = {0.5, 0.25, 0};
  const u16 epsg = 4326;
  const char utm[] = "UTM";
  // Given out of order: the directory lists the keys by id.
  const std::vector<GeoTiffEntry> entries = {
      Entry(3073, kAscii, utm, 4), Entry(kPixelScale, kDouble, scale, 3), Entry(1024, kShort, nullptr, 0, 2),
      Entry(2048, kShort, &epsg, 1)};
  const GeoWrite g = WriteGeo(entries.data(), static_cast<u32>(entries.size()));
  EXPECT_EQ(g.printed.find("GeoTiff"), std::string::npos) << g.printed;
  // The header 1, 1, 0 is followed by the number of keys, then four elements per key: id,
  // location, count, and value or offset. With three keys the value block starts at 4 + 4 x 3 =
  // 16, where 4326 is stored for key 2048. Key 1024 has location 0 and holds its value 2 directly.
  EXPECT_EQ(g.keys, (std::vector<u16>{1, 1, 0, 3, 1024, 0, 1, 2, 2048, 34735, 1, 16, 3073, 34737, 4, 0, 4326}));
  // The closing NUL counted in the entry becomes '|', so the count stays 4.
  EXPECT_EQ(g.ascii, "UTM|");
  EXPECT_EQ(g.pixelScale, (std::vector<f64>{0.5, 0.25, 0}));
  EXPECT_TRUE(g.doubles.empty());
  EXPECT_EQ(entries[0].tag, 3073u);  // the caller's array keeps its order
}

TEST(GeoTiff, DoubleAndAsciiBlocksInKeyOrder) {
  const f64 a[2] = {1.5, 2.5}, b[1] = {-7};
  const u16 shorts[3] = {10, 20, 30};
  const char one[] = {'a', 'b'};  // no NUL
  const char two[] = "WGS 84";
  // Offsets must follow the sorted ids, not the order given here. Key 4097 has the unknown type 7,
  // and key 1025 is an empty text with null data, which is still a valid key.
  const std::vector<GeoTiffEntry> entries = {
      Entry(2057, kDouble, a, 2), Entry(2059, kDouble, b, 1), Entry(1026, kAscii, one, 2),
      Entry(2049, kAscii, two, sizeof two), Entry(4096, kShort, shorts, 3), Entry(4097, 7, shorts, 1),
      Entry(1025, kAscii, nullptr, 0)};
  const GeoWrite g = WriteGeo(entries.data(), static_cast<u32>(entries.size()));
  // Keys 1025, 1026, 2049, 2057, 2059, 4096 (4097 has no known type).
  EXPECT_EQ(g.keys, (std::vector<u16>{1,    1,     0, 6, 1025,  34737, 1, 0, 1026, 34737, 3, 1, 2049, 34737,
                                      7,    4,  2057, 34736, 2, 0, 2059, 34736, 1, 2, 4096, 34735, 3, 28,
                                      10,   20, 30}));
  EXPECT_EQ(g.ascii, "|ab|WGS 84|");
  EXPECT_EQ(g.doubles, (std::vector<f64>{1.5, 2.5, -7}));
}

TEST(GeoTiff, InvalidEntriesAreSkippedWithTheirMessage) {
  // The values are irrelevant here; the arrays are just long enough for the largest counts used
  // with them.
  const f64 d[18] = {};
  const u16 s[16] = {};
  struct Case {
    GeoTiffEntry entry;
    std::string printed;
    u32 field;  // the model field the entry sets, 0 for none
  };
  // Tie points pass with 6 or 18 values; 12 is a multiple of 6 and is still refused, with a
  // different message from 7. An entry wrong in both count and type gets both messages, count
  // first. Null data with count 0 reports the number of tie points, not the null pointer.
  const Case cases[] = {
      {Entry(kPixelScale, kDouble, d, 3), "", kPixelScale},
      {Entry(kPixelScale, kDouble, d, 2), L::kGeoPixelScaleCount, 0},
      {Entry(kPixelScale, kShort, s, 3), L::kGeoPixelScaleType, 0},
      {Entry(kPixelScale, kAscii, "x", 1), std::string(L::kGeoPixelScaleCount) + L::kGeoPixelScaleType, 0},
      {Entry(kTiePoints, kDouble, d, 6), "", kTiePoints},
      {Entry(kTiePoints, kDouble, d, 18), "", kTiePoints},
      {Entry(kTiePoints, kDouble, d, 12), L::kGeoTiePointsNumber, 0},
      {Entry(kTiePoints, kDouble, d, 0), L::kGeoTiePointsNumber, 0},
      {Entry(kTiePoints, kDouble, nullptr, 0), L::kGeoTiePointsNumber, 0},
      {Entry(kTiePoints, kDouble, d, 7), L::kGeoTiePointsCount, 0},
      {Entry(kTiePoints, kShort, s, 6), L::kGeoTiePointsType, 0},
      {Entry(kMatrix, kDouble, d, 16), "", kMatrix},
      {Entry(kMatrix, kDouble, d, 15), L::kGeoMatrixCount, 0},
      {Entry(kMatrix, kShort, s, 16), L::kGeoMatrixType, 0},
      {Entry(kPixelScale, kDouble, nullptr, 3), L::kGeoNullData, 0},
      {Entry(2048, kShort, nullptr, 1), L::kGeoNullData, 0},
  };
  for (const Case& c : cases) {
    const GeoWrite g = WriteGeo(&c.entry, 1);
    SCOPED_TRACE(std::to_string(c.entry.tag) + " count " + std::to_string(c.entry.count));
    // Other output may come before the message, so the comparison starts at the first "GeoTiff"
    // and covers the expected length.
    const size_t at = g.printed.find("GeoTiff");
    EXPECT_EQ(at == std::string::npos ? "" : g.printed.substr(at, c.printed.size()), c.printed);
    EXPECT_EQ(g.pixelScale.size(), c.field == kPixelScale ? 3u : 0u);
    EXPECT_EQ(g.tiePoints.size(), c.field == kTiePoints ? c.entry.count : 0u);
    EXPECT_EQ(g.matrix.size(), c.field == kMatrix ? 16u : 0u);
    // Once an entry array is given, the directory header is written even if no key remains.
    EXPECT_EQ(g.keys, (std::vector<u16>{1, 1, 0, 0}));
  }
}

// Keys that cannot be listed in a sound key directory are refused with a
// message; the keys beside them are still written.
TEST(GeoTiff, KeysThatDoNotFitAreRefused) {
  const u16 one = 7;
  // Entries hold pointers into these vectors, so they have to stay alive through the writes.
  static const std::vector<u16> manyShorts(70000, 1);
  static const std::vector<f64> manyDoubles(40000, 0.5);
  static const std::vector<char> longText(70000, 'a');
  const char bar[] = "a|b";
  const char nul[] = {'a', '\0', 'b', '\0'};
  struct Case {
    const char* name;
    std::vector<GeoTiffEntry> entries;
    std::string printed;
    std::vector<u16> keys;
  };
  char message[128];
  // Formats the expected message for one key id. The buffer is reused, which is fine because each
  // call returns its own string.
  auto line = [&message](const char* format, u32 id) {
    std::snprintf(message, sizeof message, format, id);
    return std::string(message);
  };
  const std::vector<u16> kept = {1, 1, 0, 1, 1024, 0, 1, 2};  // key 1024 alone
  const GeoTiffEntry keep = Entry(1024, kShort, nullptr, 0, 2);
  // For a duplicate id the first entry wins, so 1024 keeps 2 and not 9. The 65530 shorts fit a
  // 16-bit count, but after 4 + 4 x 2 = 12 elements they would end at 65542. Of the two
  // 40000-double keys the first is kept at offset 0 and the second would end at 80000.
  const Case cases[] = {
      {"id above 65535", {Entry(70000, kShort, &one, 1), keep}, line(L::kGeoKeyIdRange, 70000), kept},
      {"duplicate id", {keep, Entry(1024, kShort, nullptr, 0, 9)}, line(L::kGeoKeyDuplicate, 1024), kept},
      {"'|' in a text", {keep, Entry(3073, kAscii, bar, 3)}, line(L::kGeoKeyAscii, 3073), kept},
      {"NUL in a text", {keep, Entry(3073, kAscii, nul, 4)}, line(L::kGeoKeyAscii, 3073), kept},
      {"SHORT count above 65535", {keep, Entry(4096, kShort, manyShorts.data(), 70000)},
       line(L::kGeoKeyRange, 4096), kept},
      {"SHORT values past the directory's end", {keep, Entry(4096, kShort, manyShorts.data(), 65530)},
       line(L::kGeoKeyRange, 4096), kept},
      {"doubles past 65535", {keep, Entry(2057, kDouble, manyDoubles.data(), 40000),
                              Entry(2059, kDouble, manyDoubles.data(), 40000)},
       line(L::kGeoKeyRange, 2059), {1, 1, 0, 2, 1024, 0, 1, 2, 2057, 34736, 40000, 0}},
      {"text past 65535", {keep, Entry(3073, kAscii, longText.data(), 70000)}, line(L::kGeoKeyRange, 3073), kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GeoWrite g = WriteGeo(c.entries.data(), static_cast<u32>(c.entries.size()));
    EXPECT_NE(g.printed.find(c.printed), std::string::npos) << g.printed;
    EXPECT_EQ(g.keys, c.keys);
    // The refused texts leave nothing behind in the shared text block.
    EXPECT_TRUE(g.ascii.empty());
  }
  // More keys than the directory's 16-bit elements can index: the first
  // 16382 fill it (4 + 4 x 16382 = 65532 elements), the rest are refused.
  std::vector<GeoTiffEntry> many;
  for (u32 id = 1; id <= 16400; ++id) many.push_back(Entry(id, kShort, nullptr, 0, 5));
  const GeoWrite full = WriteGeo(many.data(), static_cast<u32>(many.size()));
  // A further key would need 65536 elements, one more than a 16-bit count can express.
  ASSERT_EQ(full.keys.size(), 65532u);
  EXPECT_EQ(full.keys[3], 16382);
  // Key n starts at 4 + 4 x (n - 1), so key 16382 has its id at 65528.
  EXPECT_EQ(full.keys[65528], 16382);  // the last key kept
  EXPECT_NE(full.printed.find(line(L::kGeoKeyRange, 16383)), std::string::npos);
  EXPECT_NE(full.printed.find(line(L::kGeoKeyRange, 16400)), std::string::npos);

  // Tie points beyond what a 16-bit count holds.
  static const std::vector<f64> tiePoints(65538, 0.0);
  const GeoTiffEntry tieEntry = Entry(kTiePoints, kDouble, tiePoints.data(), 65538);
  const GeoWrite g = WriteGeo(&tieEntry, 1);
  EXPECT_NE(g.printed.find(L::kGeoTiePointsRange), std::string::npos) << g.printed;
  EXPECT_TRUE(g.tiePoints.empty());
}

// The example of a geographic model read back by independent tools.
TEST(GeoTiff, ToolsReadTheKeysBack) {
  const f64 scale[3] = {0.5, 0.25, 0};
  const f64 tie[6] = {0, 0, 0, 12.5, 55.75, 0};
  const u16 epsg = 4326;
  const char citation[] = "UTM";
  const std::vector<GeoTiffEntry> entries = {Entry(kPixelScale, kDouble, scale, 3),
                                             Entry(kTiePoints, kDouble, tie, 6), Entry(1024, kShort, nullptr, 0, 2),
                                             Entry(2048, kShort, &epsg, 1), Entry(3073, kAscii, citation, 4)};
  static OpenRaw raw("geotools.oxr", WriterRaw{});
  TestBitmap bitmap(4, 3, LumetraC_Rgb24);
  TiffWriteOptions options = ConverterOptions();
  options.geoTiffEntries = entries.data();
  options.geoTiffEntryCount = static_cast<u32>(entries.size());
  const fs::path path = TempDir() / "geotools.tiff";
  bool written = false;
  WriteTiff(path, bitmap, raw.get(), options, &written);
  // Checked before the tools are looked for, so a failed write is reported even where the test is
  // then skipped.
  ASSERT_TRUE(written);
  if (!HaveTool("listgeo") || !HaveTool("exiftool")) GTEST_SKIP() << "listgeo or exiftool missing";
  const ToolRun listgeo = RunTool("listgeo -no_norm " + Quoted(path));
  ASSERT_EQ(listgeo.status, 0) << listgeo.output;
  // listgeo's library reads a single SHORT value kept in the directory's
  // value block from the wrong place (it prints an arbitrary number), so
  // that value is read back with exiftool.
  for (const char* line : {"Version: 1", "Key_Revision: 1.0", "ModelPixelScaleTag (1,3):", "ModelTiepointTag (2,3):",
                           "GTModelTypeGeoKey (Short,1): ModelTypeGeographic", "GeographicTypeGeoKey (Short,1):",
                           "PCSCitationGeoKey (Ascii,4): \"UTM\"", "End_Of_Keys.", "End_Of_Geotiff."})
    EXPECT_NE(listgeo.output.find(line), std::string::npos) << line << "\n" << listgeo.output;
  // The output is compared as a whole, and -warning is among the requested tags, so a warning from
  // exiftool would also fail the test.
  const ToolRun exiftool = RunTool("exiftool -a -s -G1 -warning -PixelScale -ModelTiePoint -GeoTiffVersion "
                                   "-GTModelType -GeographicType -PCSCitation " + Quoted(path));
  ASSERT_EQ(exiftool.status, 0) << exiftool.output;
  EXPECT_EQ(exiftool.output,
            "[IFD0]          PixelScale                      : 0.5 0.25 0\n"
            "[IFD0]          ModelTiePoint                   : 0 0 0 12.5 55.75 0\n"
            "[GeoTiff]       GeoTiffVersion                  : 1.1.0\n"
            "[GeoTiff]       GTModelType                     : Geographic\n"
            "[GeoTiff]       GeographicType                  : WGS 84\n"
            "[GeoTiff]       PCSCitation                     : UTM\n");
}

TEST(GeoTiff, DirectoryOnlyWhenEntriesAreGiven) {
  const GeoTiffEntry none{};
  // A non-null array with count 0 still produces the bare header, while a null pointer produces no
  // directory at all.
  const GeoWrite empty = WriteGeo(&none, 0);
  EXPECT_EQ(empty.keys, (std::vector<u16>{1, 1, 0, 0}));
  EXPECT_TRUE(empty.doubles.empty());
  EXPECT_TRUE(empty.ascii.empty());
  EXPECT_TRUE(WriteGeo(nullptr, 0).keys.empty());
}

// Runs in a fresh process: an extender installed before the writer's first
// write keeps working beside the GeoTIFF fields.
TIFFExtendProc g_before = nullptr;
int g_ownCalls = 0;
char kOwnName[] = "OwnTestField";
// An unrelated private tag that serves as a marker: finding it on a TIFF handle proves that
// OwnExtender ran for that handle.
const TIFFFieldInfo kOwnField[] = {{65001, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, kOwnName}};
void OwnExtender(TIFF* tiff) {
  ++g_ownCalls;
  TIFFMergeFieldInfo(tiff, kOwnField, 1);
  if (g_before) g_before(tiff);
}

// Sets its own extender first and the writer's after it, then looks for the fields of both on a
// new handle. It ends the process itself, as EXPECT_EXIT requires.
void ExtenderChainInFreshProcess() {
  g_before = TIFFSetTagExtender(OwnExtender);
  L::InstallGeoTiffTagExtender();
  // If a second call saved the writer's own extender as the previous one, the chain would call
  // itself without end.
  L::InstallGeoTiffTagExtender();  // once only
  const fs::path path = TempDir() / "extender.tiff";
  // Opening the file makes libtiff set up a directory, which is when the extender chain runs.
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  const bool both = tiff && TIFFFindField(tiff, 65001, TIFF_ANY) && TIFFFindField(tiff, kKeyDirectory, TIFF_ANY) &&
                    TIFFFindField(tiff, kAsciiParams, TIFF_ANY);
  if (tiff) TIFFClose(tiff);
  std::fprintf(stderr, both && g_ownCalls >= 1 ? "chained" : "lost");
  std::exit(both ? 0 : 1);
}

TEST(GeoTiffDeathTest, ExtenderKeepsThePreviousOne) {
  // The threadsafe style starts the test binary again for the child, so no earlier test has
  // written a TIFF in that process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExtenderChainInFreshProcess(), testing::ExitedWithCode(0), "chained");
}

}  // namespace
}  // namespace lumetra::test

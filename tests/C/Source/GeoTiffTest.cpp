#include <gtest/gtest.h>

#include "C/Source/CTiffWriter.h"
#include "C/Source/TiffWriterTestSupport.h"
#include "C/Source/TiffWriterTexts.h"

namespace lumetra::test {
namespace {

namespace L = Vm::LumetraC;
namespace fs = std::filesystem;
using Vm::Lumetra::GeoTiffEntry;

constexpr u32 kPixelScale = 33550, kTiePoints = 33922, kMatrix = 34264;
constexpr u32 kKeyDirectory = 34735, kDoubleParams = 34736, kAsciiParams = 34737;
constexpr u32 kShort = 0, kDouble = 1, kAscii = 2;

GeoTiffEntry Entry(u32 tag, u32 type, const void* data, u32 count, u16 inlineValue = 0) {
  GeoTiffEntry e{tag, type, {}, data, count};
  std::memcpy(e.inlineValue, &inlineValue, 2);
  return e;
}

struct GeoWrite {
  std::string printed;
  std::vector<u16> keys;  // GeoKeyDirectory, empty when absent
  std::vector<f64> doubles;
  std::string ascii;
  std::vector<f64> pixelScale, tiePoints, matrix;
};

std::vector<f64> Doubles(const ReadTiff& t, u32 tag) {
  u16 count = 0;
  const f64* data = nullptr;
  if (TIFFGetField(t.get(), tag, &count, &data) != 1 || !data) return {};
  return std::vector<f64>(data, data + count);
}

GeoWrite WriteGeo(const GeoTiffEntry* entries, u32 count) {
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
  EXPECT_EQ(t.Rows(), bitmap.pixels);
  u16 n = 0;
  const u16* keys = nullptr;
  if (TIFFGetField(t.get(), kKeyDirectory, &n, &keys) == 1 && keys) g.keys.assign(keys, keys + n);
  g.doubles = Doubles(t, kDoubleParams);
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
  EXPECT_EQ(g.keys, (std::vector<u16>{1, 1, 0, 3, 1024, 0, 1, 2, 2048, 34735, 1, 16, 3073, 34737, 4, 0, 4326}));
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
  const f64 d[18] = {};
  const u16 s[16] = {};
  struct Case {
    GeoTiffEntry entry;
    std::string printed;
    u32 field;  // the model field the entry sets, 0 for none
  };
  const Case cases[] = {
      {Entry(kPixelScale, kDouble, d, 3), "", kPixelScale},
      {Entry(kPixelScale, kDouble, d, 2), L::kGeoPixelScaleCount, 0},
      {Entry(kPixelScale, kShort, s, 3), L::kGeoPixelScaleType, 0},
      {Entry(kPixelScale, kAscii, "x", 1), std::string(L::kGeoPixelScaleCount) + L::kGeoPixelScaleType, 0},
      {Entry(kTiePoints, kDouble, d, 6), "", kTiePoints},
      {Entry(kTiePoints, kDouble, d, 18), "", kTiePoints},
      {Entry(kTiePoints, kDouble, d, 12), L::kGeoTiePointsTwo, 0},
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
    const size_t at = g.printed.find("GeoTiff");
    EXPECT_EQ(at == std::string::npos ? "" : g.printed.substr(at, c.printed.size()), c.printed);
    EXPECT_EQ(g.pixelScale.size(), c.field == kPixelScale ? 3u : 0u);
    EXPECT_EQ(g.tiePoints.size(), c.field == kTiePoints ? c.entry.count : 0u);
    EXPECT_EQ(g.matrix.size(), c.field == kMatrix ? 16u : 0u);
    EXPECT_EQ(g.keys, (std::vector<u16>{1, 1, 0, 0}));
  }
}

TEST(GeoTiff, DirectoryOnlyWhenEntriesAreGiven) {
  const GeoTiffEntry none{};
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
const TIFFFieldInfo kOwnField[] = {{65001, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, kOwnName}};
void OwnExtender(TIFF* tiff) {
  ++g_ownCalls;
  TIFFMergeFieldInfo(tiff, kOwnField, 1);
  if (g_before) g_before(tiff);
}

void ExtenderChainInFreshProcess() {
  g_before = TIFFSetTagExtender(OwnExtender);
  L::InstallGeoTiffTagExtender();
  L::InstallGeoTiffTagExtender();  // once only
  const fs::path path = TempDir() / "extender.tiff";
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  const bool both = tiff && TIFFFindField(tiff, 65001, TIFF_ANY) && TIFFFindField(tiff, kKeyDirectory, TIFF_ANY) &&
                    TIFFFindField(tiff, kAsciiParams, TIFF_ANY);
  if (tiff) TIFFClose(tiff);
  std::fprintf(stderr, both && g_ownCalls >= 1 ? "chained" : "lost");
  std::exit(both ? 0 : 1);
}

TEST(GeoTiffDeathTest, ExtenderKeepsThePreviousOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExtenderChainInFreshProcess(), testing::ExitedWithCode(0), "chained");
}

}  // namespace
}  // namespace lumetra::test

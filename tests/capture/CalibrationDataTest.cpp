/*
 * Builds calibration blobs byte by byte with a writer, runs them through the parser or the lens
 * variant selection, and compares the resulting record with expected values. Small helpers turn
 * defects, cells and geometries into plain vectors and arrays that compare and print in one step,
 * and Sound checks the invariants that must hold after successful and failed parses alike. The
 * groups go from a full round trip through defect lists, merging of lens maps and malformed blobs
 * to patching by lens name. The last group cuts or alters one large blob at many places and asks
 * mainly that the record stays consistent. Gains are written in Q13 in the tests, stored in Q15 in
 * the blob and expected in Q13 again in the record.
 */
#include "capture/CalibrationData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capture/CaptureTags.h"
#include "capture/RawImageRep.h"
#include "support/CalibrationBlobWriter.h"
#include "support/TagMapBuilder.h"

namespace Vm::IC {
namespace {

using lumetra::test::BlobDefect;
using lumetra::test::CalibrationBlobLayout;
using lumetra::test::CalibrationBlobWriter;
using lumetra::test::GainMapGeometry;
using lumetra::test::LensVariantFlags;
using lumetra::test::TagMapBuilder;

using Defects = std::vector<std::array<u16, 4>>;  // x, y, value, type

// Keeps the list's order, so a comparison with the result also checks the order in which the
// parser appended the entries.
Defects Flat(const std::vector<DefectEntry>& list) {
  Defects out;
  for (const DefectEntry& d : list) out.push_back({d.x, d.y, d.value, d.type});
  return out;
}

// Copies CellCount() values, so the map must own its cells. Do not use it on a header map: those
// are expected to have capacity 0 and to carry a geometry alone.
std::vector<u16> Cells(const GainMap& map) { return {map.cells.get(), map.cells.get() + map.CellCount()}; }

// The two overloads list the fields in the same order, so the geometry given to the writer and the
// one in the record compare directly.
std::array<u16, 6> Geometry(const GainMap& m) { return {m.x0, m.y0, m.width, m.height, m.stepX, m.stepY}; }
std::array<u16, 6> Geometry(const GainMapGeometry& g) { return {g.x0, g.y0, g.width, g.height, g.stepX, g.stepY}; }

// Q13 gains as the blob stores them (Q15).
std::vector<u16> Q15(const std::vector<u16>& q13) {
  // The shift loses nothing up to 16383, which becomes 65532. A value of 16384 would wrap to 0 in
  // the u16, so test gains have to stay below it.
  std::vector<u16> out;
  for (u16 v : q13) out.push_back(static_cast<u16>(v << 2));
  return out;
}

// Consecutive values make a shifted or shortened copy visible. They wrap at 256: Bytes(260, 3)
// reaches 255 at index 252 and goes on with 0.
std::vector<u8> Bytes(size_t n, u8 first) {
  std::vector<u8> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(first + i);
  return b;
}

// Every counted map has a sound geometry and all of its cells; the lists fit
// their i32 counts; errorCode is one the parser sets.
testing::AssertionResult Sound(const CCalibrationData& r) {
  // The table holds pointers into the record, which lets the loop below recognise the header
  // family by its address.
  const std::pair<const char*, const GainMapFamily*> families[] = {
      {"divisor", &r.DivisorMaps},         {"headers", &r.CellHeaderMaps},     {"chromaA", &r.ChromaMapsA},
      {"chromaB", &r.ChromaMapsB},         {"luma", &r.LumaMaps},              {"lensChromaA", &r.LensChromaMapsA},
      {"lensChromaB", &r.LensChromaMapsB}, {"lensLuma", &r.LensLumaMaps}};
  for (const auto& [name, f] : families) {
    // The count is checked against the slots before the loop indexes them, so a wrong count is
    // reported instead of causing a read past the slots.
    if (f->count < 0 || static_cast<size_t>(f->count) > f->slots.size())
      return testing::AssertionFailure() << name << " count " << f->count;
    for (i32 k = 0; k < f->count; ++k) {
      const GainMap& m = (*f)[k];
      // The steps are tested before CellCount() is called, because the number of cells comes from
      // dividing the extent by the step.
      if (m.stepX == 0 || m.stepY == 0 || m.CellCount() == 0)
        return testing::AssertionFailure() << name << " map " << k << " has no cells";
      // Header maps keep no cells, so the two checks below would refuse every valid one.
      if (f == &r.CellHeaderMaps) continue;
      // The capacity may be larger than the cell count, since a slot keeps its allocation when a
      // later parse puts a smaller map into it.
      if (!m.cells || m.capacity < m.CellCount())
        return testing::AssertionFailure() << name << " map " << k << " lacks cells";
      // In Q13 a gain of 1 is 8192, so 32767 is just below a gain of 4. It is also the largest
      // value that the f32 conversion produces.
      for (u64 i = 0; i < m.CellCount(); ++i)
        if (m.cells[i] > 32767) return testing::AssertionFailure() << name << " cell above Q13 range";
    }
  }
  // The lists are vectors with a size_t length, but their lengths must stay representable as an
  // i32, at most 2147483647.
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<i32>::max());
  if (r.pointDefects.size() > kMax || r.lineDefects.size() > kMax || r.dustSpots.size() > kMax)
    return testing::AssertionFailure() << "list longer than its count";
  // A record with a code outside this set counts as unsound. kCalibrationListTooLong is not in it,
  // so the test that lowers listLimit compares the code directly and does not call Sound. A new
  // parser code that these tests can reach has to be added here.
  for (u32 code : {0u, kCalibrationBadMark, kCalibrationAllocationFailed, kCalibrationBadGainMap,
                   kCalibrationOutOfBounds, kCalibrationDataOverread})
    if (r.errorCode == code) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "errorCode " << r.errorCode;
}

// Parses a copy of exactly n bytes, so that the sanitizer sees any read past them.
void ParseExact(CCalibrationData& record, const std::vector<u8>& bytes, size_t n) {
  // The copy is a separate allocation; passing a shorter length over the original vector would
  // leave readable bytes behind the end and hide an overread. n must not exceed bytes.size().
  const std::vector<u8> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  // data() of an empty vector may or may not be null, so the empty case is passed as null
  // explicitly to give the same input on each library.
  record.Parse(copy.empty() ? nullptr : copy.data(), static_cast<u32>(n));
  record.blob = nullptr;  // the copy goes away
}

// --- Round trip ----------------------------------------------------------------

const GainMapGeometry kFloatLuma{2, 4, 5, 3, 2, 2};   // 3 x 2 cells
// Cells per axis are the extent divided by the step, rounded up. The map above is 5 wide and 3
// high at step 2, which gives 3 and 2; here 4 at step 2 divides evenly into 2.
const GainMapGeometry kChroma{0, 0, 4, 4, 2, 2};      // 2 x 2 cells
const GainMapGeometry kLuma{0, 0, 3, 1, 1, 1};        // 3 cells
const GainMapGeometry kDivisor{8, 8, 2, 2, 1, 1};     // 4 cells
const GainMapGeometry kHeaders{1, 1, 2, 2, 1, 1};     // 4 cells of 12 bytes
const GainMapGeometry kSecondLuma{0, 0, 2, 2, 2, 2};  // 1 cell

// The words run from 0.5 to 20.5. All differ, so a block read one word off would show, and all are
// exact in f32, so they can be compared with plain equality.
std::array<f32, 21> CorrectionWords() {
  std::array<f32, 21> w{};
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.5f + static_cast<f32>(i);
  return w;
}

// Every kind of tag, in two chained directories; the last data block is one
// the parser reads whole, so every truncation before mainEnd cuts a read.
CalibrationBlobWriter FullBlob(const std::string& mark) {
  CalibrationBlobWriter w(mark);
  // The two entries of type 134 carry 100 and 101, one on each side of the threshold of 100 that
  // the record is expected to report. The entry of type 132 is a run of 3 rows that starts at row
  // 20.
  w.Defects({{5, 6, 129, 0},
             {10, 20, 132, 3},
             {7, 8, 134, 100},
             {9, 9, 134, 101},
             {1, 2, 131, 11},
             {3, 4, 137, 12},
             {5, 6, 138, 13},
             {7, 8, 140, 14},
             {30, 40, 139, 700},
             {1, 1, 200, 0}});
  // The cells cover both clamps and the plain conversion by 8192: -0.5 gives 0, 5.0 would be 40960
  // and gives 32767, 0.25 gives 2048 and 1.5 gives 12288. NaN is there because it fails ordinary
  // range comparisons.
  w.FloatGainMap(kFloatLuma, {-0.5f, 5.0f, 1.0f, 0.25f, std::numeric_limits<f32>::quiet_NaN(), 1.5f});
  // Tag 1035 stores two values per cell, A then B. The A map therefore gets 4000, 8000, 12000 and
  // 16000 divided by 4, and the B map gets the values in between.
  w.GainMap(1035, kChroma, {4000, 20000, 8000, 24000, 12000, 28000, 16000, 32000});
  // The division by 4 truncates: 32768 gives 8192, 4 gives 1, and 65535 gives 16383 although
  // 16383.75 would round up.
  w.GainMap(1040, kLuma, {32768, 4, 65535});
  w.GainMap(1046, kDivisor, Q15({100, 200, 300, 400}));
  // 4 cells of 12 bytes are 48 bytes, hence 24 values of two bytes. The size must be right even
  // though the cells are not kept.
  w.GainMap(1047, kHeaders, std::vector<u16>(24, 7));
  w.Correction(4, CorrectionWords(), 0xDEADBEEF);
  w.Value(1026, 0x12345678);
  w.Double(1032, 0.75).Double(1037, 2.5).Double(1038, -1.25);
  // The block is longer than the 16 bytes kept for this tag, so its last 4 bytes must be dropped.
  // The 5 bytes of tag 1084 below test the opposite case and must be filled up with zeros to 128.
  w.Block(1031, Bytes(20, 1));
  w.Block(1084, Bytes(5, 50));
  // These two tags share one slot. The different fill bytes show which of them the record holds at
  // the end.
  w.Block(1039, std::vector<u8>(128, 0xA1)).Block(1048, std::vector<u8>(128, 0xB2));
  w.Block(1060, Bytes(260, 3));
  w.Block(1030, Bytes(4, 9));                  // not kept
  // The offset lies far past the end, so the parse would fail if an entry of an unknown tag were
  // bounds-checked or read.
  w.RawEntry(2000, 100, 0xFFFFFFF0);           // not kept, points nowhere
  w.Block(1075, Bytes(1028, 0));
  // Entries added from here on go into the second directory. Its luma map must be appended after
  // the two of the first directory, which shows that the chain is followed and the families are
  // not reset in between.
  w.NewDirectory();
  w.GainMap(1040, kSecondLuma, Q15({5000}));
  w.Block(1081, Bytes(284, 7));
  return w;
}

class CalibrationRoundTrip : public testing::TestWithParam<const char*> {};

// "MMMM" blobs are read exactly like "IIII" blobs: little-endian.
TEST_P(CalibrationRoundTrip, ParsesEveryRecordOfAFullBlob) {
  const std::vector<u8> bytes = FullBlob(GetParam()).Build();
  CCalibrationData r;
  r.Parse(bytes.data(), static_cast<u32>(bytes.size()));
  // Fatal, because the checks below index maps and blocks that a failed parse might not have
  // filled.
  ASSERT_EQ(r.errorCode, 0u);
  EXPECT_TRUE(Sound(r));
  // The record points at the caller's bytes and does not copy them, so the blob must outlive any
  // use of r.blob.
  EXPECT_EQ(r.blob, bytes.data());
  EXPECT_EQ(r.blobSize, bytes.size());

  // Defects: a column run gives one point per row with the run length as
  // value; type 134 is taken up to the threshold; unknown types are skipped.
  EXPECT_EQ(Flat(r.pointDefects), (Defects{{5, 6, 0, 0}, {10, 20, 3, 0}, {10, 21, 3, 0}, {10, 22, 3, 0}, {7, 8, 100, 0}}));
  EXPECT_EQ(Flat(r.lineDefects), (Defects{{1, 2, 11, 131}, {3, 4, 12, 137}, {5, 6, 13, 138}, {7, 8, 14, 140}}));
  EXPECT_EQ(Flat(r.dustSpots), (Defects{{30, 40, 700, 0}}));
  EXPECT_EQ(r.defectThreshold, 100u);

  // Gains in Q13: f32 cells clamped to [0, 32767] (NaN as 0), u16 cells / 4.
  ASSERT_EQ(r.LumaMaps.count, 3);
  EXPECT_EQ(Geometry(r.LumaMaps[0]), Geometry(kFloatLuma));
  EXPECT_EQ(Cells(r.LumaMaps[0]), (std::vector<u16>{0, 32767, 8192, 2048, 0, 12288}));
  EXPECT_EQ(Geometry(r.LumaMaps[1]), Geometry(kLuma));
  EXPECT_EQ(Cells(r.LumaMaps[1]), (std::vector<u16>{8192, 1, 16383}));
  EXPECT_EQ(Geometry(r.LumaMaps[2]), Geometry(kSecondLuma));
  EXPECT_EQ(Cells(r.LumaMaps[2]), (std::vector<u16>{5000}));
  ASSERT_EQ(r.ChromaMapsA.count, 1);
  ASSERT_EQ(r.ChromaMapsB.count, 1);
  EXPECT_EQ(Geometry(r.ChromaMapsA[0]), Geometry(kChroma));
  EXPECT_EQ(Geometry(r.ChromaMapsB[0]), Geometry(kChroma));
  EXPECT_EQ(Cells(r.ChromaMapsA[0]), (std::vector<u16>{1000, 2000, 3000, 4000}));
  EXPECT_EQ(Cells(r.ChromaMapsB[0]), (std::vector<u16>{5000, 6000, 7000, 8000}));
  ASSERT_EQ(r.DivisorMaps.count, 1);
  EXPECT_EQ(Geometry(r.DivisorMaps[0]), Geometry(kDivisor));
  EXPECT_EQ(Cells(r.DivisorMaps[0]), (std::vector<u16>{100, 200, 300, 400}));
  ASSERT_EQ(r.CellHeaderMaps.count, 1);
  EXPECT_EQ(Geometry(r.CellHeaderMaps[0]), Geometry(kHeaders));
  // A capacity of 0 is what allows Sound to skip the cell checks for this family.
  EXPECT_EQ(r.CellHeaderMaps[0].capacity, 0u);
  // The full blob holds no lens maps, so no merge changes the luma and chroma values compared
  // above.
  EXPECT_EQ(r.LensLumaMaps.count + r.LensChromaMapsA.count + r.LensChromaMapsB.count, 0);

  // Correction block: the words SetCorrection takes end in 0.
  EXPECT_TRUE(r.correctionPresent);
  EXPECT_EQ(r.correction, CorrectionWords());
  EXPECT_EQ(r.correctionTail, 0xDEADBEEFu);
  const auto words = r.CorrectionWords();
  EXPECT_EQ(words[0], std::bit_cast<u32>(0.5f));
  EXPECT_EQ(words[20], std::bit_cast<u32>(20.5f));
  EXPECT_EQ(words[21], 0u);

  // Values and blocks kept uninterpreted.
  EXPECT_TRUE(r.value1026Present);
  EXPECT_EQ(r.value1026, 0x12345678u);
  EXPECT_TRUE(r.value1032Present);
  // 0.75 is stored as an f64 and compared as an f32. It is exact in both, so equality holds
  // without a tolerance.
  EXPECT_EQ(r.value1032, 0.75f);
  EXPECT_EQ(r.value1037, 2.5);
  EXPECT_EQ(r.value1038, -1.25);
  // This pointer is used again after the second parse below, so a parse must reset the blocks
  // where they are and not move them.
  const OpaqueBlock* b1031 = r.FindOpaqueBlock(1031);
  ASSERT_NE(b1031, nullptr);
  EXPECT_TRUE(b1031->present);
  EXPECT_EQ(b1031->bytes, Bytes(16, 1));
  std::vector<u8> b1084 = Bytes(5, 50);
  b1084.resize(128, 0);
  EXPECT_EQ(r.FindOpaqueBlock(1084)->bytes, b1084);
  EXPECT_EQ(r.FindOpaqueBlock(1039), r.FindOpaqueBlock(1048));  // one slot, the later tag's bytes
  EXPECT_EQ(r.FindOpaqueBlock(1039)->tag, 1048);
  EXPECT_EQ(r.FindOpaqueBlock(1039)->bytes, std::vector<u8>(128, 0xB2));
  EXPECT_EQ(r.FindOpaqueBlock(1056)->tag, 1060);
  EXPECT_EQ(r.FindOpaqueBlock(1056)->bytes, Bytes(260, 3));
  EXPECT_EQ(r.FindOpaqueBlock(1075)->bytes, Bytes(1028, 0));
  EXPECT_EQ(r.FindOpaqueBlock(1081)->bytes, Bytes(284, 7));
  // A tag the record has room for yields a block even when the blob lacks it: not present, but
  // already at its fixed size of 36 bytes. A tag that is not kept, such as 1030 below, yields
  // null.
  EXPECT_FALSE(r.FindOpaqueBlock(1049)->present);
  EXPECT_EQ(r.FindOpaqueBlock(1049)->bytes.size(), 36u);
  EXPECT_EQ(r.FindOpaqueBlock(1030), nullptr);

  // A second parse of an empty blob resets everything but the slots.
  const std::vector<u8> empty = CalibrationBlobWriter(GetParam()).Build();
  // The same record is parsed again, so anything the reset misses would survive from the full blob
  // and show in the checks below.
  r.Parse(empty.data(), static_cast<u32>(empty.size()));
  EXPECT_EQ(r.errorCode, 0u);
  EXPECT_EQ(r.LumaMaps.count, 0);
  EXPECT_TRUE(r.pointDefects.empty() && r.lineDefects.empty() && r.dustSpots.empty());
  EXPECT_FALSE(r.correctionPresent || r.value1026Present || r.value1032Present || b1031->present);
  // The default of this value is 1, not 0, so a reset that zeroes the fields would be wrong.
  EXPECT_EQ(r.value1032, 1.0f);
  EXPECT_EQ(r.FindOpaqueBlock(1031)->bytes, std::vector<u8>(16, 0));
  // Slot 0 held the f32 map of 3 x 2 cells. Its buffer of at least 6 cells is kept for reuse,
  // while the count alone says that no map is valid.
  EXPECT_GE(r.LumaMaps.slots[0].capacity, 6u);
}

INSTANTIATE_TEST_SUITE_P(Marks, CalibrationRoundTrip, testing::Values("IIII", "MMMM"));

// --- Defect lists ----------------------------------------------------------------

TEST(CalibrationDefects, ListsFollowTheLastDefectEntry) {
  struct Case {
    const char* name;
    std::vector<std::vector<BlobDefect>> lists;  // one tag-1024 entry each
    Defects points;
    size_t lines;
  };
  // In the first case the line defect of the first list must vanish too, since a new list replaces
  // all of the lists and not just the points. The run at row 65534 has a length of 5 but yields
  // two points, and both still carry the full length 5 as their value.
  const std::vector<Case> cases = {
      {"second list replaces the first",
       {{{1, 1, 129, 0}, {2, 2, 131, 0}}, {{3, 3, 129, 0}}},
       {{3, 3, 0, 0}},
       0},
      {"column run stops at the last sensor row", {{{4, 65534, 132, 5}}}, {{4, 65534, 5, 0}, {4, 65535, 5, 0}}, 0},
      {"run of length 0 adds nothing", {{{4, 4, 132, 0}, {6, 6, 137, 2}}}, {}, 1},
      {"empty list clears the lists", {{{1, 1, 129, 0}}, {}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationBlobWriter w;
    // An empty list still writes an entry, and that entry is what clears the lists in the last
    // case.
    for (const auto& list : c.lists) w.Defects(list);
    const std::vector<u8> bytes = w.Build();
    CCalibrationData r;
    r.Parse(bytes.data(), static_cast<u32>(bytes.size()));
    EXPECT_EQ(r.errorCode, 0u);
    EXPECT_EQ(Flat(r.pointDefects), c.points);
    EXPECT_EQ(r.lineDefects.size(), c.lines);
  }
}

// Entries that read the same bytes: each costs what its data take, and the
// parse refuses the entry that would read more than the blob holds. What was
// read before stays; the lists are those of the last defect entry read.
TEST(CalibrationDefects, EntriesSharingAListCountAgainstTheBlobsSize) {
  // Four defects of 8 bytes make 32 bytes of data per read. They expand to four points (one single
  // and a run of three), one dust spot and one line defect.
  const std::vector<BlobDefect> list = {{1, 1, 129, 0}, {5, 2, 132, 3}, {7, 7, 139, 40}, {3, 3, 137, 0}};
  const Defects points = {{1, 1, 0, 0}, {5, 2, 3, 0}, {5, 3, 3, 0}, {5, 4, 3, 0}};
  struct Case {
    const char* name;
    u32 shared;          // further entries over the same list
    bool padded;         // 1028 bytes of a block read by nothing make room for more
    u32 errorCode;
    bool correctionRead;  // the entry after them
  };
  const std::vector<Case> cases = {
      {"one list read by two entries", 1, false, 0, true},
      {"many entries past the blob's size", 60, false, kCalibrationDataOverread, false},
      {"as many within a larger blob", 30, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationBlobWriter w;
    if (c.padded) w.Block(1075, Bytes(1028, 1));
    w.Defects(list);
    // SharedEntry refers to an earlier entry by its index, and the padding block moves the defect
    // list from index 0 to 1.
    const size_t first = c.padded ? 1 : 0;
    for (u32 i = 0; i < c.shared; ++i) w.SharedEntry(1024, first);
    // The correction block comes last, so whether it was read tells if the parse went past the
    // shared entries or stopped among them.
    w.Correction(4, CorrectionWords());
    const std::vector<u8> bytes = w.Build();
    // Checks the cases themselves: 2 x 32 = 64 and 31 x 32 = 992 bytes fit into their blobs, while
    // 61 x 32 = 1952 bytes exceed the unpadded one. If the layout changes so that this no longer
    // holds, the case tests nothing.
    ASSERT_EQ(bytes.size() >= (c.shared + 1) * 32u, c.errorCode == 0);
    CCalibrationData r;
    ParseExact(r, bytes, bytes.size());
    EXPECT_EQ(r.errorCode, c.errorCode);
    EXPECT_TRUE(Sound(r));
    // The same lists are expected with and without the error, because each repeated read rebuilds
    // them from the same 32 bytes.
    EXPECT_EQ(Flat(r.pointDefects), points);
    EXPECT_EQ(r.lineDefects.size(), 1u);
    EXPECT_EQ(r.dustSpots.size(), 1u);
    EXPECT_EQ(r.correctionPresent, c.correctionRead);
  }

  // A later list refused for its length leaves no list, not the earlier one.
  CalibrationBlobWriter w;
  // The second list takes just 8 bytes but expands to 500 points, so the limit has to count
  // expanded points and not stored entries. The first list, with 4 points, stays within it.
  w.Defects(list).Defects({{0, 0, 132, 500}});
  const std::vector<u8> bytes = w.Build();
  CCalibrationData r;
  // The limit has to be set before the parse, and the reset at the start of a parse must not undo
  // it.
  r.listLimit = 100;
  r.Parse(bytes.data(), static_cast<u32>(bytes.size()));
  EXPECT_EQ(r.errorCode, kCalibrationListTooLong);
  EXPECT_TRUE(r.pointDefects.empty() && r.lineDefects.empty() && r.dustSpots.empty());
}

// --- Lens maps merged into the maps they refine -----------------------------------

TEST(CalibrationMerge, LensMapsRefineMapsOfTheSameGeometry) {
  // The last cell of this geometry is the second one, which is the cell that decides whether a map
  // is merged.
  const GainMapGeometry g{4, 2, 2, 1, 1, 1};  // 2 cells
  const GainMapGeometry shifted{5, 2, 2, 1, 1, 1};
  struct Case {
    const char* name;
    std::vector<u16> luma;                  // Q13
    std::vector<std::vector<u16>> lens;     // Q13, geometry g unless lensGeometry
    std::optional<GainMapGeometry> lensGeometry;
    std::vector<u16> merged;
  };
  // A merged cell is main x lens >> 13, capped at 16383: 4000 x 16383 >> 13 = 7999, and 9000 x
  // 16383 >> 13 = 17998 becomes 16383. The map takes part only while its last cell lies between
  // 1000 and 16000, both excluded. In the last case 2000 goes to 3999 and then to 1999, because
  // each step truncates.
  const std::vector<Case> cases = {
      {"last cell 1000 is not merged", {4000, 1000}, {{16383, 16383}}, {}, {4000, 1000}},
      {"last cell 16000 is not merged", {4000, 16000}, {{16383, 16383}}, {}, {4000, 16000}},
      {"last cell 1001 is merged", {4000, 1001}, {{16383, 16383}}, {}, {7999, 2001}},
      {"products are capped at 16383", {9000, 8192}, {{16383, 16383}}, {}, {16383, 16383}},
      {"half gain", {4000, 8192}, {{4096, 4096}}, {}, {2000, 4096}},
      {"other geometry is not merged", {4000, 8192}, {{4096, 4096}}, shifted, {4000, 8192}},
      // The first lens map takes the last cell to 16383, so the second is refused.
      {"last cell tested before each lens map", {4000, 8192}, {{16383, 16383}, {4096, 4096}}, {}, {7999, 16383}},
      {"each lens map applies in turn", {4000, 2000}, {{16383, 16383}, {4096, 4096}}, {}, {3999, 1999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationBlobWriter w;
    w.GainMap(1040, g, Q15(c.luma));
    // An empty lensGeometry falls back to g. The shifted geometry differs in x0 alone, which is
    // enough to prevent the merge.
    for (const auto& lens : c.lens) w.GainMap(1083, c.lensGeometry.value_or(g), Q15(lens));
    const std::vector<u8> bytes = w.Build();
    CCalibrationData r;
    r.Parse(bytes.data(), static_cast<u32>(bytes.size()));
    ASSERT_EQ(r.errorCode, 0u);
    ASSERT_EQ(r.LumaMaps.count, 1);
    EXPECT_EQ(Cells(r.LumaMaps[0]), c.merged);
    EXPECT_EQ(Cells(r.LensLumaMaps[0]), c.lens[0]);  // the lens maps stay as read
  }

  // Chroma maps: A with A, B with B.
  CalibrationBlobWriter w;
  // Two values per cell: A is {4000, 8000} and B is {2000, 6000}. The lens map halves A and nearly
  // doubles B, so swapped planes would give different numbers.
  w.GainMap(1035, g, Q15({4000, 2000, 8000, 6000}));
  w.GainMap(1082, g, Q15({4096, 16383, 4096, 16383}));
  const std::vector<u8> bytes = w.Build();
  CCalibrationData r;
  r.Parse(bytes.data(), static_cast<u32>(bytes.size()));
  ASSERT_EQ(r.errorCode, 0u);
  EXPECT_EQ(Cells(r.ChromaMapsA[0]), (std::vector<u16>{2000, 4000}));
  EXPECT_EQ(Cells(r.ChromaMapsB[0]), (std::vector<u16>{3999, 11999}));
}

TEST(CalibrationMerge, AFailedParseKeepsWhatWasReadAndMergesNothing) {
  const GainMapGeometry g{0, 0, 2, 1, 1, 1};
  CalibrationBlobWriter w;
  w.Defects({{1, 2, 129, 0}});
  w.GainMap(1040, g, Q15({4000, 8000}));
  w.GainMap(1083, g, Q15({16383, 16383}));
  // This entry stops the parse after a luma map and a matching lens map have been read. Merging
  // therefore has to wait until the whole blob has been parsed.
  w.GainMap(1040, g, Q15({4000}));  // one cell short
  w.Correction(4, CorrectionWords());
  const std::vector<u8> bytes = w.Build();
  CCalibrationData r;
  r.Parse(bytes.data(), static_cast<u32>(bytes.size()));
  EXPECT_EQ(r.errorCode, kCalibrationBadGainMap);
  EXPECT_TRUE(Sound(r));
  EXPECT_EQ(Flat(r.pointDefects), (Defects{{1, 2, 0, 0}}));
  ASSERT_EQ(r.LumaMaps.count, 1);
  // The last cell, 8000, would allow a merge, and the result would then be {7999, 15999}. The
  // unchanged values show that the merge was skipped and not merely refused for this map.
  EXPECT_EQ(Cells(r.LumaMaps[0]), (std::vector<u16>{4000, 8000}));  // not merged
  // The map that failed is not counted, but those read before it stay usable.
  EXPECT_EQ(r.LensLumaMaps.count, 1);
  EXPECT_FALSE(r.correctionPresent);  // after the failing entry
}

TEST(CalibrationMerge, MapsBeyondAFamilysSlotsAreDropped) {
  CalibrationBlobWriter w;
  // x0 carries the index of the map. With 16 slots, finding 15 in the last one shows that the
  // first 16 maps are kept and numbers 16 and 17 are dropped without an error.
  for (u16 i = 0; i < 18; ++i) w.GainMap(1046, {i, 0, 1, 1, 1, 1}, Q15({i}));
  w.Correction(4, CorrectionWords());  // the parse goes on after them
  const std::vector<u8> bytes = w.Build();
  CCalibrationData r;
  r.Parse(bytes.data(), static_cast<u32>(bytes.size()));
  EXPECT_EQ(r.errorCode, 0u);
  ASSERT_EQ(r.DivisorMaps.count, 16);
  EXPECT_EQ(r.DivisorMaps[15].x0, 15);
  EXPECT_TRUE(r.correctionPresent);
}

// Gain maps whose entries share their data are held while the blob has bytes
// for them; the first one past that stops the parse, and nothing is merged.
TEST(CalibrationMerge, MapsSharingTheirDataAreHeldOnlyWhileTheBlobHoldsThem) {
  // A 16-byte header plus 32 cells of 2 bytes give the 80 bytes that each read counts against the
  // blob's size.
  const GainMapGeometry g{0, 0, 8, 4, 1, 1};  // 32 cells: 80 bytes of data
  const std::vector<u16> luma(32, 4000 << 2), lens(32, 16383 << 2);
  struct Case {
    const char* name;
    u32 entries;  // over the luma map, then as many over the lens map
    bool padded;  // 2 x 1028 bytes read by nothing make room for more
    i32 luma, lensLuma;  // maps held
    u32 errorCode;
  };
  const std::vector<Case> cases = {
      {"each map read once", 1, false, 1, 1, 0},
      {"two entries each within a larger blob", 2, true, 2, 2, 0},
      // 572 bytes hold seven maps of 80 bytes.
      {"sixteen entries each", 16, false, 7, 0, kCalibrationDataOverread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationBlobWriter w;
    if (c.padded) w.Block(1075, Bytes(1028, 1)).Block(1080, Bytes(284, 2));
    // The index of the first gain map: the two padding blocks take entries 0 and 1.
    const size_t first = c.padded ? 2 : 0;
    w.GainMap(1040, g, luma);
    for (u32 i = 1; i < c.entries; ++i) w.SharedEntry(1040, first);
    w.GainMap(1083, g, lens);
    // The luma entries occupy the indexes from first to first + entries - 1, so the lens map that
    // is shared here comes directly after them.
    for (u32 i = 1; i < c.entries; ++i) w.SharedEntry(1083, first + c.entries);
    const std::vector<u8> bytes = w.Build();
    CCalibrationData r;
    ParseExact(r, bytes, bytes.size());
    EXPECT_EQ(r.errorCode, c.errorCode);
    EXPECT_TRUE(Sound(r));
    EXPECT_EQ(r.LensLumaMaps.count, c.lensLuma);
    ASSERT_EQ(r.LumaMaps.count, c.luma);
    // Every lens map refines every luma map, unless the parse failed.
    u32 merged = 4000;
    // Repeats the merge for one cell: 4000 becomes 7999 after one lens map and 15997 after two.
    // The test of the last cell can be left out here, because 4000 and 7999 both lie within the
    // range that is merged. After an error the value stays 4000.
    for (i32 l = 0; l < r.LensLumaMaps.count && !c.errorCode; ++l) merged = std::min<u32>(merged * 16383 >> 13, 16383);
    for (i32 k = 0; k < r.LumaMaps.count; ++k)
      EXPECT_EQ(Cells(r.LumaMaps[k]), std::vector<u16>(32, static_cast<u16>(merged))) << k;
  }
}

// --- Malformed blobs ----------------------------------------------------------------

struct MalformedCase {
  const char* name;
  std::vector<u8> bytes;
  // 0 marks input that looks odd but must parse without an error.
  u32 error;
};

// Cuts from the end, so the data block written last loses its tail while the directory still
// states the full size. cut must not exceed the size.
std::vector<u8> Truncated(std::vector<u8> bytes, size_t cut) {
  bytes.resize(bytes.size() - cut);
  return bytes;
}

// A blob whose only entry is a gain map of the given header with no cells,
// its size word replaced by what 16 + cells x bytes per cell gives in 32 bits.
std::vector<u8> WrappedGainMapSize(u16 tag, u64 bytesPerCell) {
  CalibrationBlobWriter w;
  w.GainMap(tag, {0, 0, 65535, 65535, 1, 1}, {});
  CalibrationBlobLayout layout;
  std::vector<u8> bytes = w.Build(&layout);
  // For 2 bytes per cell the true size is 8589672466, which is 4294705170 in 32 bits. A parser
  // that computed the expected size in 32 bits would find it equal to the stored word and accept
  // the map, so it has to compute in 64 bits. The u64 factor keeps this multiplication itself from
  // overflowing.
  const u32 wrapped = static_cast<u32>(16 + u64{65535} * 65535 * bytesPerCell);
  // The size is the 32-bit word 4 bytes into an entry, and the offset follows at 8. memcpy is used
  // because the entry need not be aligned for a u32.
  std::memcpy(&bytes[layout.entries[0][0] + 4], &wrapped, 4);
  return bytes;
}

// Each blob is meant to break one rule while the rest of it is well formed, so the expected code
// can be traced to that rule.
std::vector<MalformedCase> MalformedCases() {
  const GainMapGeometry g{0, 0, 2, 2, 1, 1};  // 4 cells
  std::vector<MalformedCase> cases;
  auto add = [&](const char* name, std::vector<u8> bytes, u32 error) { cases.push_back({name, std::move(bytes), error}); };

  // The header takes 20 bytes, so 19 is the longest blob that is still too short for it.
  std::vector<u8> shortBlob = CalibrationBlobWriter().DirectoryOffsetOverride(0).Build();
  shortBlob.resize(19);
  add("shorter than the header", shortBlob, kCalibrationOutOfBounds);
  add("mark IIMM", CalibrationBlobWriter("IIMM").Defects({{1, 1, 129, 0}}).Build(), kCalibrationBadMark);
  add("mark iiii", CalibrationBlobWriter("iiii").Build(), kCalibrationBadMark);
  // A directory offset of 0 means that there is no directory. The defect list in the blob is then
  // not reached, and the parse succeeds with nothing read.
  add("no directory", CalibrationBlobWriter().Defects({{1, 1, 129, 0}}).DirectoryOffsetOverride(0).Build(), 0);
  add("directory past the end", CalibrationBlobWriter().DirectoryOffsetOverride(0xFFFFFFF8).Build(),
      kCalibrationOutOfBounds);
  add("entry count past the end", CalibrationBlobWriter().Value(1026, 1).CountOverride(500).Build(),
      kCalibrationOutOfBounds);
  add("next directory past the end", CalibrationBlobWriter().Value(1026, 1).NextOverride(100000).Build(),
      kCalibrationOutOfBounds);
  // The first directory starts at byte 20, directly after the header, so this link leads back to
  // itself. Without a check on the chain the parser would loop forever.
  add("directory chain loops to itself", CalibrationBlobWriter().Value(1026, 1).NextOverride(20).Build(),
      kCalibrationOutOfBounds);
  // The second argument selects the directory whose link is replaced. The loop here spans two
  // directories, so comparing a link with the current directory alone would not detect it.
  add("directory chain returns to the first",
      CalibrationBlobWriter().Value(1026, 1).NewDirectory().Value(1026, 2).NextOverride(20, 1).Build(),
      kCalibrationOutOfBounds);
  // 0xFFFFFFF8 + 16 is 8 in 32 bits, which would look like an end inside the blob.
  add("defect list offset + size wraps in 32 bits", CalibrationBlobWriter().RawEntry(1024, 16, 0xFFFFFFF8).Build(),
      kCalibrationOutOfBounds);
  add("defect list past the end", Truncated(CalibrationBlobWriter().Defects({{1, 1, 129, 0}}).Build(), 1),
      kCalibrationOutOfBounds);
  // A size of 7 holds no whole defect of 8 bytes, so there is nothing to read and the offset does
  // not matter.
  add("empty defect list may point anywhere", CalibrationBlobWriter().RawEntry(1024, 7, 0xFFFFFFFF).Build(), 0);
  // 32769 runs of 65535 points exceed an i32 count.
  add("more point defects than an i32 counts",
      CalibrationBlobWriter().Defects(std::vector<BlobDefect>(32769, {0, 0, 132, 65535})).Build(),
      kCalibrationAllocationFailed);
  // All four cells are present, so the zero step is the one thing wrong; the same goes for stepY
  // below.
  add("gain map stepX 0", CalibrationBlobWriter().GainMap(1040, {0, 0, 2, 2, 0, 1}, Q15({1, 2, 3, 4})).Build(),
      kCalibrationBadGainMap);
  add("gain map stepY 0", CalibrationBlobWriter().GainMap(1046, {0, 0, 2, 2, 1, 0}, Q15({1, 2, 3, 4})).Build(),
      kCalibrationBadGainMap);
  add("gain map width 0", CalibrationBlobWriter().GainMap(1040, {0, 0, 0, 2, 1, 1}, {}).Build(),
      kCalibrationBadGainMap);
  // The stored size must match exactly. Four cells need 16 + 8 = 24 bytes, and both 22 here and 26
  // in the next case are refused.
  add("gain map one cell short", CalibrationBlobWriter().GainMap(1040, g, Q15({1, 2, 3})).Build(),
      kCalibrationBadGainMap);
  add("gain map one cell long", CalibrationBlobWriter().GainMap(1083, g, Q15({1, 2, 3, 4, 5})).Build(),
      kCalibrationBadGainMap);
  // With an A and a B value per cell the map needs 16 + 4 x 4 = 32 bytes, but the entry has 24.
  add("two-value gain map with one value per cell",
      CalibrationBlobWriter().GainMap(1035, g, Q15({1, 2, 3, 4})).Build(), kCalibrationBadGainMap);
  add("f32 gain map size wraps in 32 bits", WrappedGainMapSize(1025, 4), kCalibrationBadGainMap);
  add("u16 gain map size wraps in 32 bits", WrappedGainMapSize(1040, 2), kCalibrationBadGainMap);
  add("header-only gain map size wraps in 32 bits", WrappedGainMapSize(1047, 12), kCalibrationBadGainMap);
  // Gain maps report kCalibrationBadGainMap for bounds errors as well, unlike defect lists, blocks
  // and values, which report kCalibrationOutOfBounds.
  add("gain map header past the end", CalibrationBlobWriter().RawEntry(1040, 24, 0xFFFFFFFC).Build(),
      kCalibrationBadGainMap);
  add("gain map cells past the end", Truncated(CalibrationBlobWriter().GainMap(1040, g, Q15({1, 2, 3, 4})).Build(), 2),
      kCalibrationBadGainMap);
  // The cells of this map are not kept, but they still have to lie inside the blob.
  add("header-only gain map cells past the end",
      Truncated(CalibrationBlobWriter().GainMap(1047, g, std::vector<u16>(24, 1)).Build(), 1), kCalibrationBadGainMap);
  add("correction block past the end", Truncated(CalibrationBlobWriter().Correction(4, CorrectionWords()).Build(), 1),
      kCalibrationOutOfBounds);
  // The parser reads 36 bytes for this tag whatever size the entry states, so 10 bytes at the end
  // of the blob are too few.
  add("fixed-size block read past the end", CalibrationBlobWriter().Block(1049, Bytes(10, 0)).Build(),
      kCalibrationOutOfBounds);
  // 0xFFFFFFFC + 8 is 4 in 32 bits, so the end of the value has to be computed without wrapping
  // too.
  add("f64 value past the end", CalibrationBlobWriter().RawEntry(1037, 8, 0xFFFFFFFC).Build(), kCalibrationOutOfBounds);
  add("tags not kept may point anywhere",
      CalibrationBlobWriter().RawEntry(1030, 0xFFFFFFFF, 0xFFFFFFFF).RawEntry(7, 0xFFFFFFFF, 0xFFFFFFFF).Build(), 0);
  return cases;
}

TEST(CalibrationMalformed, FailsCleanlyWithItsCode) {
  for (const MalformedCase& c : MalformedCases()) {
    SCOPED_TRACE(c.name);
    CCalibrationData r;
    ParseExact(r, c.bytes, c.bytes.size());
    EXPECT_EQ(r.errorCode, c.error);
    EXPECT_TRUE(Sound(r));
    // None of the blobs with these two codes contains a gain map, so a nonzero count would mean
    // that cells were taken from other data.
    if (c.error == kCalibrationBadMark || c.error == kCalibrationOutOfBounds) {
      EXPECT_EQ(r.LumaMaps.count + r.DivisorMaps.count, 0);
    }
  }
  CCalibrationData r;
  // A null blob counts as no blob, whatever size is passed with it: no error, and nothing is read.
  r.Parse(nullptr, 100);
  EXPECT_EQ(r.errorCode, 0u);
  EXPECT_EQ(r.blob, nullptr);
}

// --- Lens variants ---------------------------------------------------------------------

TEST(LensVariantTable, RowsAreUniqueAndCodesAreSingleBits) {
  for (const LensVariantRow& row : LensVariantTable) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(LensVariantCode(row.name), row.code);  // no earlier row of the same name
    EXPECT_TRUE(row.code == 0 || (std::has_single_bit(row.code) && (row.code & kLensVariantCodeMask)));
  }
  // Keeps the loop above from passing on an empty or shortened table.
  EXPECT_GT(std::size(LensVariantTable), 24u);
}

// An exact name wins. A name that merely starts with the first group's prefix gets the code for
// unlisted lenses, even if it is the bare prefix or a listed name with a trailing space. Anything
// else gets 0.
TEST(LensVariantTable, ExactNamesAndTheFirstGroupsPrefix) {
  const struct {
    const char* name;
    u32 code;
  } cases[] = {
      {"Halvorn AX 35mm f/3.5", 0x80},
      {"Halvorn AX 120mm f/4.0 Macro", 0x400},
      {"Tervane WR 90mm f/5.6", 0x40000},
      {"Halvorn AX 35mm f/3.5 ", kUnlistedLensVariantCode},  // not exact: falls to the group
      {"Halvorn AX 500mm", kUnlistedLensVariantCode},
      {"Halvorn AX", kUnlistedLensVariantCode},
      {"Halvorn A", 0},
      {"halvorn AX 35mm f/3.5", 0},  // case matters
      {" Halvorn AX 35mm f/3.5", 0},
      {"Tervane WR 99mm f/2.0", 0},  // the second group has no default
      {"Tervane WR 50mm f/4.0", 0},
      {"unknown", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LensVariantCode(c.name), c.code) << '"' << c.name << '"';
}

// A capture of one sensor with the given calibration blob and lens name.
struct Capture {
  // Declared before rep, which is made from its map, so that it is destroyed after rep.
  TagMapBuilder tags;
  std::shared_ptr<CRawImageRep> rep;

  Capture(std::optional<std::vector<u8>> blob, std::optional<std::string> lens) {
    tags.value(259, 25);
    // Without a value the tag is left out altogether, which differs from a blob of zero bytes; the
    // tests need both.
    if (blob) tags.block(CaptureTag::CalibrationBlob, std::move(*blob));
    // The length includes the terminating zero.
    if (lens) tags.text(1042, *lens, lens->size() + 1);
    rep = CreateRawImageRep(tags.map());
  }
  // Returns a copy of the bytes as they are now, so that the state before a later selection can be
  // compared with the state after it.
  std::vector<u8> Blob() const {
    const TagBlock b = rep->GetBlock(CaptureTag::CalibrationBlob);
    return {b.data, b.data + b.length};
  }
};

const GainMapGeometry kTwo{0, 0, 2, 1, 1, 1};
const GainMapGeometry kThree{0, 0, 3, 1, 1, 1};
// This code and the name below must match a row of LensVariantTable; the test of exact names above
// checks the same pair.
constexpr u32 kLensCode = 0x80;  // "Halvorn AX 35mm f/3.5"
const char* const kLens = "Halvorn AX 35mm f/3.5";

// Main maps, Q13: luma {4000, 8000}, lens luma unity, chroma {4000|2000}, and
// two lens chroma maps (2 and 3 cells), unity.
CalibrationBlobWriter VariantMain() {
  CalibrationBlobWriter w;
  // With lens maps at 8192, a gain of 1, merging leaves the main maps unchanged (4000 x 8192 >> 13
  // = 4000), so any change in them comes from a patch. The last cells 8000, 4000 and 2000 all lie
  // in the range that is merged.
  w.GainMap(1040, kTwo, Q15({4000, 8000}));
  w.GainMap(1083, kTwo, Q15({8192, 8192}));
  w.GainMap(1035, kTwo, Q15({4000, 2000, 4000, 2000}));
  w.GainMap(1082, kTwo, Q15({8192, 8192, 8192, 8192}));
  w.GainMap(1082, kThree, Q15({8192, 8192, 8192, 8192, 8192, 8192}));
  return w;
}

// A variant block: luma {v, v}, chroma k = 0 {v, v | v, v}, and a chroma
// k = 1 of the wrong size.
std::vector<u8> VariantBlock(u16 v) {
  // A variant block is a complete blob with its own header and directory, and its offsets count
  // from its own start. The chroma maps come first here but after the luma map in the main blob,
  // so maps have to be paired by tag and by their order within the tag, not by their position in
  // the directory.
  CalibrationBlobWriter w;
  w.GainMap(1082, kTwo, Q15({v, v, v, v}));
  w.GainMap(1082, kTwo, Q15({v, v, v, v}));
  w.GainMap(1083, kTwo, Q15({v, v}));
  return w.Build();
}

TEST(LensVariantSelection, PatchesTheMapsOfTheMatchingVariant) {
  // A pair of 8192 in luma and chroma means that the maps stay as written, that is, nothing was
  // patched.
  struct Case {
    const char* name;
    std::optional<std::string> lens;
    std::function<void(CalibrationBlobWriter&)> trailer;
    u16 luma;    // the lens luma cells after the patch
    u16 chroma;  // the first lens chroma map's cells after the patch
  };
  // The lambdas below hold this by reference, and they run inside this function while it still
  // exists.
  const u32 both = LensVariantFlags(kLensCode, true, true);
  const std::vector<Case> cases = {
      {"matching lens", kLens, [&](auto& w) { w.LensVariant(both, VariantBlock(4096)); }, 4096, 4096},
      {"luma only", kLens, [&](auto& w) { w.LensVariant(LensVariantFlags(kLensCode, true, false), VariantBlock(4096)); },
       4096, 8192},
      {"chroma only", kLens,
       [&](auto& w) { w.LensVariant(LensVariantFlags(kLensCode, false, true), VariantBlock(4096)); }, 8192, 4096},
      {"later match replaces an earlier one", kLens,
       [&](auto& w) { w.LensVariant(both, VariantBlock(2048)).LensVariant(both, VariantBlock(4096)); }, 4096, 4096},
      {"variants for other lenses are passed over", kLens,
       [&](auto& w) {
         // The variant for the other lens has its own value, 1024, so applying it by mistake would
         // give a different result from applying none.
         w.LensVariant(LensVariantFlags(0x40, true, true), VariantBlock(1024)).LensVariant(both, VariantBlock(4096));
       },
       4096, 4096},
      {"unlisted lens of the first group", std::string("Halvorn AX 99mm"),
       [&](auto& w) { w.LensVariant(LensVariantFlags(kUnlistedLensVariantCode, true, true), VariantBlock(4096)); },
       4096, 4096},
      {"other lens", std::string("Tervane WR 23mm f/5.6"), [&](auto& w) { w.LensVariant(both, VariantBlock(4096)); },
       8192, 8192},
      {"no lens name", std::nullopt, [&](auto& w) { w.LensVariant(both, VariantBlock(4096)); }, 8192, 8192},
      {"lens with code 0", std::string("Tervane WR 50mm f/4.0"),
       [&](auto& w) { w.LensVariant(LensVariantFlags(0, true, true), VariantBlock(4096)); }, 8192, 8192},
      {"flags bits 0-1 not 1", kLens, [&](auto& w) { w.LensVariant(both | 2, VariantBlock(4096)); }, 8192, 8192},
      {"neither map bit", kLens, [&](auto& w) { w.LensVariant(LensVariantFlags(kLensCode, false, false), VariantBlock(4096)); },
       8192, 8192},
      {"trailer count 15", kLens, [&](auto& w) { w.LensVariant(both, VariantBlock(4096)).TrailerCount(15); }, 8192, 8192},
      {"trailer count 0", kLens, [&](auto& w) { w.LensVariant(both, VariantBlock(4096)).TrailerCount(0); }, 8192, 8192},
      {"empty variant block", kLens, [&](auto& w) { w.LensVariant(both, {}); }, 8192, 8192},
      {"no trailer", kLens, [](auto&) {}, 8192, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationBlobWriter w = VariantMain();
    c.trailer(w);
    Capture capture(w.Build(), c.lens);
    CCalibrationData r;
    // True means that a blob was found and parsed, not that a variant matched, so it is expected
    // in the cases without a patch as well.
    ASSERT_TRUE(SelectLensCalibrationVariant(capture.rep.get(), &r));
    ASSERT_EQ(r.errorCode, 0u);
    ASSERT_EQ(r.LensLumaMaps.count, 1);
    ASSERT_EQ(r.LensChromaMapsA.count, 2);
    EXPECT_EQ(Cells(r.LensLumaMaps[0]), std::vector<u16>(2, c.luma));
    EXPECT_EQ(Cells(r.LensChromaMapsA[0]), std::vector<u16>(2, c.chroma));
    EXPECT_EQ(Cells(r.LensChromaMapsB[0]), std::vector<u16>(2, c.chroma));
    EXPECT_EQ(Cells(r.LensChromaMapsA[1]), std::vector<u16>(3, 8192));  // size differs: never patched
    // The patched lens maps are what gets merged.
    EXPECT_EQ(Cells(r.LumaMaps[0]), (std::vector<u16>{static_cast<u16>(4000 * c.luma / 8192),
                                                      static_cast<u16>(8000 * c.luma / 8192)}));
    // The B plane starts at 2000 and A at 4000, so a patch of 4096 gives 1000 here, and mixed-up
    // planes would show.
    EXPECT_EQ(Cells(r.ChromaMapsB[0]), std::vector<u16>(2, static_cast<u16>(2000 * c.chroma / 8192)));
  }
}

TEST(LensVariantSelection, WithoutBlobReturnsFalseAndLeavesTheRecord) {
  // The record is filled beforehand, because an untouched record could not be told from a reset
  // one if it were empty.
  const std::vector<u8> bytes = CalibrationBlobWriter().Defects({{1, 2, 129, 0}}).Build();
  CCalibrationData r;
  r.Parse(bytes.data(), static_cast<u32>(bytes.size()));
  Capture capture(std::nullopt, kLens);
  EXPECT_FALSE(SelectLensCalibrationVariant(capture.rep.get(), &r));
  EXPECT_EQ(r.blob, bytes.data());
  EXPECT_EQ(r.pointDefects.size(), 1u);
  EXPECT_FALSE(SelectLensCalibrationVariant(nullptr, &r));
  EXPECT_FALSE(SelectLensCalibrationVariant(capture.rep.get(), nullptr));
}

TEST(LensVariantSelection, PatchesTheBlobInPlaceAndAgainToTheSameBytes) {
  CalibrationBlobWriter w = VariantMain();
  w.LensVariant(LensVariantFlags(kLensCode, true, true), VariantBlock(4096));
  const std::vector<u8> original = w.Build();
  Capture capture(original, kLens);
  CCalibrationData first, second;
  ASSERT_TRUE(SelectLensCalibrationVariant(capture.rep.get(), &first));
  const std::vector<u8> patched = capture.Blob();
  // Shows that the patch changed the capture's own bytes, which the comparison after the second
  // selection relies on.
  EXPECT_NE(patched, original);
  EXPECT_EQ(patched.size(), original.size());
  ASSERT_TRUE(SelectLensCalibrationVariant(capture.rep.get(), &second));
  EXPECT_EQ(capture.Blob(), patched);
  // Merging works on the record's cells and not on the blob. If merged values were written back,
  // the second selection would halve the luma gain again, from 2000 to 1000.
  EXPECT_EQ(Cells(second.LumaMaps[0]), Cells(first.LumaMaps[0]));
  // The record points into the capture's block, so the capture has to stay alive as long as r.blob
  // is used.
  EXPECT_EQ(first.blob, capture.rep->GetBlock(CaptureTag::CalibrationBlob).data);
}

// Malformed trailers and variant blocks patch nothing and never write past
// the blob: the blob sits in a larger buffer whose guard bytes must survive.
TEST(LensVariantSelection, MalformedVariantsPatchNothing) {
  // Every valid variant in these cases would change the lens maps from 8192 to 4096, so the byte
  // comparison below detects even a partial patch.
  const u32 both = LensVariantFlags(kLensCode, true, true);
  struct Case {
    const char* name;
    std::function<std::vector<u8>()> build;
  };
  const std::vector<Case> cases = {
      {"block offset past the blob",
       [&] { return VariantMain().RawVariantEntry(0xFFFFFF00, 64, both).Build(); }},
      {"block runs past the blob",
       [&] {
         CalibrationBlobWriter w = VariantMain();
         CalibrationBlobLayout layout;
         // This first build serves to find mainEnd. The sum mainEnd + 0xFFFFFFF0 is mainEnd - 16
         // in 32 bits, which would seem to end inside the blob.
         w.Build(&layout);
         return w.RawVariantEntry(layout.mainEnd, 0xFFFFFFF0, both).Build();
       }},
      {"block's directory outside the block",
       [&] {
         std::vector<u8> block = VariantBlock(4096);
         // The word at byte 8 is the directory offset. The block's own size is the first offset
         // outside it, yet it still lies inside the surrounding blob, so the check has to use the
         // block's bounds.
         const u32 outside = static_cast<u32>(block.size());
         std::memcpy(&block[8], &outside, 4);
         return VariantMain().LensVariant(both, block).Build();
       }},
      {"block's entry count past the block",
       [&] {
         std::vector<u8> block = VariantBlock(4096);
         const u16 count = 999;
         // The directory starts at byte 20 with its 16-bit entry count. The block has 3 entries,
         // so 999 would run far past its end.
         std::memcpy(&block[20], &count, 2);
         return VariantMain().LensVariant(both, block).Build();
       }},
      {"block's entry count 1000",
       [&] {
         CalibrationBlobWriter v;
         v.GainMap(1083, kTwo, Q15({4096, 4096}));
         // One map and 999 values make 1000 entries that are really there, so the count passes a
         // bounds check and has to be refused for its size alone.
         for (int i = 0; i < 999; ++i) v.Value(1026, 0);
         return VariantMain().LensVariant(both, v.Build()).Build();
       }},
      // Just past the block lie the trailer's bytes, inside the blob.
      {"variant map data just past its block",
       [&] {
         // The sizes 20 and 24 are right for two cells of tags 1083 and 1082, so nothing but the
         // position of the data is wrong. The length of the block does not depend on the offset,
         // which is why block(0).size() can supply it.
         const auto block = [](u32 offset) {
           return CalibrationBlobWriter().RawEntry(1083, 20, offset).RawEntry(1082, 24, offset).Build();
         };
         return VariantMain().LensVariant(both, block(static_cast<u32>(block(0).size()))).Build();
       }},
      {"main map data past the blob",
       [&] {
         CalibrationBlobWriter w;
         w.RawEntry(1083, 20, 0);  // offset set below, near the end
         w.Block(1030, std::vector<u8>(8, 0));
         w.LensVariant(both, VariantBlock(4096));
         CalibrationBlobLayout layout;
         std::vector<u8> bytes = w.Build(&layout);
         // The position depends on the finished size, so the offset is written after the build. 10
         // bytes remain where the entry states 20, and a patch would run into the guard bytes.
         const u32 nearEnd = static_cast<u32>(bytes.size() - 10);
         std::memcpy(&bytes[layout.entries[0][0] + 8], &nearEnd, 4);
         return bytes;
       }},
      {"main directory of 100 entries",
       [&] {
         CalibrationBlobWriter w = VariantMain();
         // Added to the five gain maps, these make 100 entries in the main directory.
         for (int i = 0; i < 95; ++i) w.Value(1026, 0);
         return w.LensVariant(both, VariantBlock(4096)).Build();
       }},
      {"trailer count past the blob's start",
       [&] {
         std::vector<u8> bytes = VariantMain().Build();
         // The trailer ends with its mark in the last 4 bytes, and the count lies 8 bytes before
         // the mark. 14 entries cannot fit in front of it in 24 bytes, so the search for them
         // would start before the blob.
         bytes.resize(24);
         std::memcpy(&bytes[20], "1KTP", 4);
         const i32 n = 14;
         std::memcpy(&bytes[12], &n, 4);
         return bytes;
       }},
      {"trailer in a 20-byte blob",
       [&] {
         std::vector<u8> bytes = CalibrationBlobWriter().DirectoryOffsetOverride(0).Build();
         bytes.resize(20);
         // In a blob of 20 bytes the mark sits at 16, and the trailer's count would fall on byte
         // 8, inside the header.
         std::memcpy(&bytes[16], "1KTP", 4);
         return bytes;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<u8> blob = c.build();
    constexpr size_t kGuard = 64;
    std::vector<u8> buffer = blob;
    buffer.resize(blob.size() + kGuard, 0xCD);
    TagMapBuilder tags;
    tags.value(259, 25).text(1042, kLens, std::strlen(kLens) + 1);
    // The entry points straight at buffer and states the blob's length without the guard, so any
    // write through the capture lands where the checks below can see it. buffer is declared before
    // rep and so outlives it.
    tags.entry(CaptureTag::CalibrationBlob, TagValue{TagValue::kBlock, static_cast<u32>(blob.size()), buffer.data()});
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
    CCalibrationData r;
    ASSERT_TRUE(SelectLensCalibrationVariant(rep.get(), &r));
    EXPECT_TRUE(Sound(r));
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), buffer.begin())) << "patched";
    EXPECT_EQ(std::count(buffer.begin() + static_cast<std::ptrdiff_t>(blob.size()), buffer.end(), 0xCD),
              static_cast<std::ptrdiff_t>(kGuard));
  }
}

// --- Mutations ---------------------------------------------------------------------------

CalibrationBlobWriter FullBlobWithVariants() {
  CalibrationBlobWriter w = FullBlob("IIII");
  // These entries go into the second directory, since that is the one FullBlob leaves open. The
  // lens maps have the geometry of existing luma and chroma maps, so patching and merging both
  // have work to do.
  w.GainMap(1083, kLuma, Q15({8192, 8192, 8192}));
  w.GainMap(1082, kChroma, Q15(std::vector<u16>(8, 8192)));
  CalibrationBlobWriter v;
  v.GainMap(1082, kChroma, Q15(std::vector<u16>(8, 4096)));
  v.GainMap(1083, kLuma, Q15({4096, 4096, 4096}));
  w.LensVariant(LensVariantFlags(kLensCode, true, true), v.Build());
  w.LensVariant(LensVariantFlags(0x40, true, false), v.Build());
  // The parser must read the last data block whole, so that every
  // truncation before the trailer is an error.
  w.Block(1080, Bytes(284, 1));
  return w;
}

TEST(CalibrationMutation, EveryTruncationFailsCleanly) {
  CalibrationBlobLayout layout;
  const std::vector<u8> bytes = FullBlobWithVariants().Build(&layout);
  // Both ends are included: 0 tests the empty blob and bytes.size() the complete one.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    CCalibrationData r;
    ParseExact(r, bytes, n);
    ASSERT_TRUE(Sound(r)) << "length " << n;
    // Length 0 is left out because it is passed as null and gives no error. From mainEnd on, just
    // the variants and the trailer are cut, which the parser does not need.
    if (n > 0 && n < layout.mainEnd) {
      ASSERT_NE(r.errorCode, 0u) << "length " << n;
    } else if (n >= layout.mainEnd) {
      ASSERT_EQ(r.errorCode, 0u) << "length " << n;
    }

    // The same through the lens patch, on a block of exactly n bytes.
    Capture capture(std::vector<u8>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)), kLens);
    CCalibrationData selected;
    // True is expected even at length 0, since an empty block still counts as a blob that is
    // present.
    ASSERT_TRUE(SelectLensCalibrationVariant(capture.rep.get(), &selected));
    ASSERT_TRUE(Sound(selected)) << "length " << n;
  }
}

TEST(CalibrationMutation, RandomByteChangesNeverBreakTheParser) {
  CalibrationBlobLayout layout;
  const std::vector<u8> bytes = FullBlobWithVariants().Build(&layout);
  // The first data block starts where the directories end, so offsets below this hit the header
  // and entries, where a changed byte has the widest effect.
  const size_t structure = layout.data[0][0];  // header and directories
  // A fixed seed makes each run produce the same mutations, so a reported iteration can be
  // reproduced.
  std::mt19937 rng(20240611);
  auto position = [&]() -> size_t {
    switch (rng() % 4) {
      case 0: return rng() % structure;
      // The remainder is below both 160 and the size, so the index stays between 0 and the last
      // byte. A quarter of the changes go here and a quarter to the structure; the rest may hit
      // any byte.
      case 1: return bytes.size() - 1 - rng() % std::min<size_t>(bytes.size(), 160);  // trailer, variants
      default: return rng() % bytes.size();
    }
  };
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::vector<u8> mutated = bytes;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < changes; ++k) {
      // The fixed values lie at the limits of signed and unsigned bytes and readily turn sizes,
      // counts and offsets into extreme ones. The random value covers the rest.
      const u8 values[] = {0x00, 0xFF, 0x7F, 0x80, static_cast<u8>(rng())};
      // In an assignment the right side is evaluated first, so the value is drawn before the
      // position. Splitting the line in the other order would change the whole sequence of
      // mutations.
      mutated[position()] = values[rng() % 5];
    }
    Capture capture(mutated, kLens);
    CCalibrationData r;
    ASSERT_TRUE(SelectLensCalibrationVariant(capture.rep.get(), &r));
    // The error code is not compared, because a change may hit a byte without influence and leave
    // the blob valid.
    ASSERT_TRUE(Sound(r)) << "iteration " << iteration;
  }
}

}  // namespace
}  // namespace Vm::IC

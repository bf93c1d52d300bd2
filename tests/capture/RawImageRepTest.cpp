/*
 * Builds tag maps by hand, passes them to CreateRawImageRep and checks what the returned object
 * reads from them. Tag 259 picks the class; other tags supply geometry, gains, colour, lens data
 * and calibration tables, and a tag that is absent, of the wrong kind or too short leads to a
 * default or a refusal. Tests that depend on the frame size start from the small frame of
 * Geometry() and add their own tags. Corrections do not come from tags here: they are set on the
 * finished object and change the matrix it returns.
 */
#include "capture/RawImageRep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/TagMapBuilder.h"

namespace Vm::IC {
namespace {

using lumetra::test::TagMapBuilder;

const std::vector<float> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Row by row, like the identity above. Each row sums to 1 (1.192574 - 0.199954 + 0.00738), so
// three equal inputs come out unchanged.
const std::vector<float> kFourZone = {1.192574f, -0.199954f, 0.00738f,  -0.017726f, 1.128646f,
                                      -0.11092f, 0.027774f,  -0.172654f, 1.14488f};

// A capture's geometry: 8 x 6 frame, active area 6 x 4 at (1, 1).
TagMapBuilder Geometry() {
  TagMapBuilder b;
  // 266 is the column offset and 267 the row offset. Both are 1 here, so a mix-up shows only where
  // a test sets them apart, as the one with 5 and 4 does.
  b.value(264, 8).value(265, 6).value(266, 1).value(267, 1).value(268, 6).value(269, 4);
  return b;
}

// The cast also succeeds for classes derived from T, which lets a table row check a class together
// with its base. A null pointer gives false.
template <class T>
bool Is(const CRawImageRep* rep) {
  return dynamic_cast<const T*>(rep) != nullptr;
}

TEST(RawImageRep, FactoryBuildsEverySensorType) {
  struct Case {
    u32 type;
    std::function<bool(const CRawImageRep*)> isClass;  // the class and its bases
    bool monochrome;
    bool zones;
    u32 key;
  };
  // Keys are not unique per type: the four monochrome types share 0x7E10D32E, and types 30 and 34
  // share 0xADA5FE0E. The type cannot be told back from the key.
  const std::vector<Case> cases = {
      {25, Is<CIMX161ImageRep>, false, false, 0xBCCB27B4},
      {27, Is<CIMX211ImageRep>, false, true, 0x3A38376F},
      {28, [](auto r) { return Is<CIMX211BQEImageRep>(r) && Is<CIMX211ImageRep>(r); }, false, true, 0xD2134D54},
      {29, [](auto r) { return Is<CIMX211ALEImageRep>(r) && Is<CIMX211ImageRep>(r); }, true, true, 0x7E10D32E},
      {30, [](auto r) { return Is<CIMX461AQRImageRep>(r) && Is<CIMX211ImageRep>(r); }, false, true, 0xADA5FE0E},
      {31, [](auto r) { return Is<CIMX411AQRImageRep>(r) && Is<CIMX461AQRImageRep>(r); }, false, true, 0x977A7850},
      {32, [](auto r) { return Is<CIMX411ALRImageRep>(r) && Is<CIMX411AQRImageRep>(r); }, true, true, 0x7E10D32E},
      {33, [](auto r) { return Is<CIMX461ALRImageRep>(r) && Is<CIMX461AQRImageRep>(r); }, true, true, 0x7E10D32E},
      {34, [](auto r) { return Is<CIMX661AAQRImageRep>(r) && Is<CIMX461AQRImageRep>(r); }, false, true, 0xADA5FE0E},
      {35, [](auto r) { return Is<CIMX661AAMRImageRep>(r) && Is<CIMX461AQRImageRep>(r); }, true, true, 0x7E10D32E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TagMapBuilder b = Geometry();
    b.value(259, c.type).value(524, 2).floatValue(581, 1.5f).value(523, 3);
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(b.map());
    ASSERT_NE(rep, nullptr);
    EXPECT_TRUE(c.isClass(rep.get()));
    EXPECT_EQ(rep->IsMonochrome(), c.monochrome);
    EXPECT_EQ(rep->GetSensorProfileKey(), c.key);
    EXPECT_EQ(rep->GetZoneCount(), 0);
    EXPECT_EQ(rep->GetColorMatrix(), c.zones ? kFourZone : kIdentity);
    EXPECT_EQ(rep->GetWidth(), 8u);
    EXPECT_EQ(rep->GetHeight(), 6u);
    EXPECT_EQ(rep->GetActiveLeft(), 1u);
    EXPECT_EQ(rep->GetActiveTop(), 1u);
    EXPECT_EQ(rep->GetActiveWidth(), 6u);
    EXPECT_EQ(rep->GetActiveHeight(), 4u);
    EXPECT_EQ(rep->GetGainExponent(), 3u);
    EXPECT_FLOAT_EQ(rep->GetBaseGain(), 3.0f);
    // The gain is 1.065 times the base gain, 3.0 x 1.065 = 3.195, and the exponent of 3 has no
    // part in it. The bare map further down gives 1.0 x 1.065 in the same way.
    EXPECT_FLOAT_EQ(rep->GetGain(), 3.195f);

    u32 columns[3] = {};
    u32 rows[3] = {};
    // 99 is a value no segment list yields, so a refused call that still wrote its count would be
    // noticed below.
    u32 columnCount = 99;
    u32 rowCount = 99;
    ASSERT_EQ(rep->GetSegments(0, columnCount, columns, rowCount, rows), c.zones);
    if (c.zones) {
      EXPECT_EQ(columnCount, 2u);
      EXPECT_EQ(rowCount, 2u);
      // These starts are fixed for the zoned classes and do not follow the 8 x 6 frame. Level 1
      // adds one start between those of level 0, so three entries per array are enough, and level
      // 2 is refused.
      EXPECT_EQ(std::vector<u32>(columns, columns + 2), (std::vector<u32>{0, 11608}));
      EXPECT_EQ(std::vector<u32>(rows, rows + 2), (std::vector<u32>{0, 8708}));
      ASSERT_TRUE(rep->GetSegments(1, columnCount, columns, rowCount, rows));
      EXPECT_EQ(columnCount, 3u);
      EXPECT_EQ(rowCount, 3u);
      EXPECT_EQ(std::vector<u32>(columns, columns + 3), (std::vector<u32>{0, 5816, 11608}));
      EXPECT_EQ(std::vector<u32>(rows, rows + 3), (std::vector<u32>{0, 4356, 8708}));
      EXPECT_FALSE(rep->GetSegments(2, columnCount, columns, rowCount, rows));
    } else {
      EXPECT_EQ(columnCount, 99u);
    }
  }
}

TEST(RawImageRep, FactoryRefusesUnknownOrMissingSensorType) {
  // The last two maps do carry 25, a valid type, once as the first byte of a block and once under
  // kind 7. They are refused for their kind, not for their number.
  const std::vector<TagMap> maps = {
      Geometry().map(),                                                    // no 259
      TagMapBuilder().value(259, 26).map(),                                // a gap in the table
      TagMapBuilder().value(259, 24).map(),                                // below
      TagMapBuilder().value(259, 36).map(),                                // above
      TagMapBuilder().block(259, {25, 0, 0, 0}).map(),                     // a block, not a value
      TagMapBuilder().entry(259, TagValue{7, 25, nullptr}).map(),          // an unknown kind
  };
  for (std::size_t i = 0; i < maps.size(); ++i) EXPECT_EQ(CreateRawImageRep(maps[i]), nullptr) << i;
}

TEST(RawImageRep, ColorMatrixFromTagOrFixedThenCorrected) {
  const std::vector<float> fromFile = {2, 0.5f, 0, 0, 1, 0, -0.25f, 0, 3};
  TagMapBuilder b;
  b.value(259, 25).floats(262, fromFile);
  auto rep = CreateRawImageRep(b.map());
  EXPECT_EQ(rep->GetColorMatrix(), fromFile);

  TagMapBuilder shortBlock;
  // Nine floats take 36 bytes. One byte less and the whole block is ignored in favour of the
  // identity, with no partly filled matrix.
  shortBlock.value(259, 25).block(262, std::vector<u8>(35, 0x40));
  EXPECT_EQ(CreateRawImageRep(shortBlock.map())->GetColorMatrix(), kIdentity);

  // The four-zone family ignores tag 262.
  b.value(259, 29);
  EXPECT_EQ(CreateRawImageRep(b.map())->GetColorMatrix(), kFourZone);

  // Puts the bits of nine floats into the first 36 bytes and leaves the other words 0. Each vector
  // made this way dies at the end of its SetCorrection statement, while the matrix is read in the
  // next one, so the object has to keep the words themselves and not the pointer.
  auto words = [](const std::vector<float>& m) {
    std::vector<u32> w(CRawImageRep::kCorrectionWords, 0);
    std::memcpy(w.data(), m.data(), 36);
    return w;
  };
  // Identity correction: unchanged. Swapping columns 1 and 3 on the right
  // swaps the matrix's columns 1 and 3.
  rep->SetCorrection(1, words(kIdentity).data());
  EXPECT_EQ(rep->GetColorMatrix(), fromFile);
  rep->SetCorrection(1, words({0, 0, 1, 0, 1, 0, 1, 0, 0}).data());
  // The correction is the right-hand factor. As the left-hand one it would swap rows instead, and
  // the first row would be -0.25, 0, 3.
  EXPECT_EQ(rep->GetColorMatrix(), (std::vector<float>{0, 0.5f, 2, 0, 1, 0, 3, 0, -0.25f}));
  // Mode 0 brings the file's matrix back, so a correction must not overwrite the uncorrected
  // values.
  rep->SetCorrection(0, nullptr);
  EXPECT_EQ(rep->GetColorMatrix(), fromFile);

  auto zone = CreateRawImageRep(TagMapBuilder().value(259, 34).map());
  zone->SetCorrection(1, words({2, 0, 0, 0, 2, 0, 0, 0, 2}).data());
  std::vector<float> doubled = kFourZone;
  // Doubling a float is exact and the other products are 0, so the comparison can ask for equality
  // without a tolerance.
  for (float& v : doubled) v *= 2;
  EXPECT_EQ(zone->GetColorMatrix(), doubled);

  // A correction flag that never came with its words leaves the matrix alone.
  for (const u8 mode : {1, 2}) {
    auto flagged = CreateRawImageRep(TagMapBuilder().value(259, 27).map());
    flagged->SetCorrection(mode, nullptr);
    EXPECT_EQ(flagged->GetColorMatrix(), kFourZone) << int{mode};
  }
}

TEST(RawImageRep, DefaultsForAbsentOrMalformedValues) {
  auto bare = CreateRawImageRep(TagMapBuilder().value(259, 27).map());
  // Starts at a value that is neither the default nor a real level, to show that a failed read
  // still writes 0.
  u32 black = 77;
  EXPECT_FALSE(bare->GetBlackLevel(black));
  EXPECT_EQ(black, 0u);
  EXPECT_EQ(bare->GetWidth(), 0u);
  EXPECT_EQ(bare->GetGainExponent(), 0u);
  EXPECT_EQ(bare->GetBlackClampFactor(), 1u);
  EXPECT_FLOAT_EQ(bare->GetBaseGain(), 1.0f);
  EXPECT_FLOAT_EQ(bare->GetGain(), 1.065f);
  float balance[3] = {};
  bare->GetColorBalance(balance);
  EXPECT_EQ(std::vector<float>(balance, balance + 3), (std::vector<float>{1, 1, 1}));
  double f = 0;
  bare->GetFNumber(f);
  EXPECT_EQ(f, 1.0);
  bare->GetFocalLength(f);
  // f holds 1.0 from the call before, so the 0.0 shows that the default is written and the
  // argument is not just left as it was.
  EXPECT_EQ(f, 0.0);
  EXPECT_EQ(bare->GetLensName(), "unknown");
  EXPECT_FALSE(bare->GetBlock(272));

  TagMapBuilder b;
  b.value(259, 27).value(541, 256).value(542, 4).floats(263, {1.5f, 1, 2.25f}).floatValue(1025, 5.0f)
      .floatValue(1027, 23.0f).block(272, {1, 2, 3});
  auto rep = CreateRawImageRep(b.map());
  EXPECT_TRUE(rep->GetBlackLevel(black));
  EXPECT_EQ(black, 256u);
  EXPECT_EQ(rep->GetBlackClampFactor(), 4u);
  rep->GetColorBalance(balance);
  EXPECT_EQ(std::vector<float>(balance, balance + 3), (std::vector<float>{1.5f, 1, 2.25f}));
  rep->GetFNumber(f);
  // The stored 5.0 is an exponent in half steps: 2^(5.0 / 2) is about 5.66. An absent tag gives
  // 1.0, the result for an exponent of 0.
  EXPECT_DOUBLE_EQ(f, std::pow(2.0, 2.5));
  rep->GetFocalLength(f);
  EXPECT_EQ(f, 23.0);
  const TagBlock blob = rep->GetBlock(272);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob.length, 3u);
  EXPECT_EQ(blob.data[2], 3);

  // Wrong kinds and short blocks read as absent.
  TagMapBuilder bad;
  // The contents would make sense if the kind were ignored: the bytes of 1025 are those of the
  // float 5.0, which would give about 5.66 in place of 1.0. Tag 272 has the right kind and a
  // length but no bytes, and that counts as absent too.
  bad.value(259, 27).block(541, {0, 1, 0, 0}).value(263, 0x3F800000).block(1025, {0, 0, 0xA0, 0x40})
      .entry(272, TagValue{TagValue::kBlock, 4096, nullptr});
  auto malformed = CreateRawImageRep(bad.map());
  EXPECT_FALSE(malformed->GetBlackLevel(black));
  // balance still holds 1.5, 1, 2.25 from the well-formed map, so the 1s below must have been
  // written by this call.
  malformed->GetColorBalance(balance);
  EXPECT_EQ(std::vector<float>(balance, balance + 3), (std::vector<float>{1, 1, 1}));
  malformed->GetFNumber(f);
  EXPECT_EQ(f, 1.0);
  EXPECT_FALSE(malformed->GetBlock(272));

  TagMapBuilder shortBalance;
  // Three floats need 12 bytes; with 11 all three factors fall back to 1, including the two that
  // are complete.
  shortBalance.value(259, 27).block(263, std::vector<u8>(11, 0x40));
  CreateRawImageRep(shortBalance.map())->GetColorBalance(balance);
  EXPECT_EQ(std::vector<float>(balance, balance + 3), (std::vector<float>{1, 1, 1}));
}

TEST(RawImageRep, LensNameStopsAtNulOrBlockEnd) {
  struct Case {
    std::vector<u8> block;
    std::string expected;
  };
  // A block that starts with NUL, or has no bytes, would give an empty name and reads as
  // "unknown", the same as a missing tag. Whatever follows the first NUL is dropped.
  const std::vector<Case> cases = {
      {{'L', 'e', 'n', 's', ' ', '2', '3', 0, 'x', 'y'}, "Lens 23"},
      {std::vector<u8>(40, 0), "unknown"},
      {{}, "unknown"},
      {std::vector<u8>(40, 'A'), std::string(40, 'A')},  // no NUL: the block's length bounds it
  };
  for (const Case& c : cases) {
    TagMapBuilder b;
    b.value(259, 25).block(1042, c.block);
    EXPECT_EQ(CreateRawImageRep(b.map())->GetLensName(), c.expected);
  }
}

TEST(RawImageRep, BlackTablesMustCoverTheFrame) {
  // The frame of Geometry(): 6 rows, 8 columns.
  struct Case {
    const char* name;
    std::function<void(TagMapBuilder&)> add;
    bool row;            // ask for the row table (else the column table)
    bool found;
    u32 kind;
    u32 count;
  };
  auto bytes = [](std::size_t n) { return std::vector<u8>(n, 0x11); };
  // Needed sizes for 6 rows and 8 columns: 6 x 2 = 12 bytes with one 16-bit value per row, 6 x 4 =
  // 24 with two, and 8 x 4 = 32 for the columns. Tag 546 set to 3 moves row kind 0 from one value
  // to two. A longer block is accepted, as with 40 bytes for the columns. An entry of the wrong
  // kind does not end the search: the next tag is tried.
  const std::vector<Case> cases = {
      {"row kind 0, one value per row", [&](auto& b) { b.block(547, bytes(12)); }, true, true, 0, 0},
      {"row kind 0, two per row, short", [&](auto& b) { b.value(546, 3).block(547, bytes(12)); }, true, false, 0, 0},
      {"row kind 0, two per row", [&](auto& b) { b.value(546, 3).block(547, bytes(24)); }, true, true, 0, 3},
      {"row first present wins", [&](auto& b) { b.block(601, bytes(24)).block(602, bytes(24)); }, true, true, 1, 0},
      {"row kind 2 reads two per row", [&](auto& b) { b.block(602, bytes(12)); }, true, false, 0, 0},
      {"row kind 2", [&](auto& b) { b.block(602, bytes(24)); }, true, true, 2, 0},
      {"row not a block", [&](auto& b) { b.value(547, 4); }, true, false, 0, 0},
      {"row block without bytes",
       [&](auto& b) { b.entry(602, TagValue{TagValue::kBlock, 1000, nullptr}); }, true, false, 0, 0},
      {"row past a malformed entry", [&](auto& b) { b.value(547, 4).block(601, bytes(12)); }, true, true, 1, 0},
      {"column kind 0", [&](auto& b) { b.value(548, 5).block(549, bytes(32)); }, false, true, 0, 5},
      {"column short", [&](auto& b) { b.block(600, bytes(31)); }, false, false, 0, 0},
      {"column kind 2", [&](auto& b) { b.block(618, bytes(40)); }, false, true, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagMapBuilder b = Geometry();
    b.value(259, 27).value(541, 64);
    c.add(b);
    auto rep = CreateRawImageRep(b.map());
    // All four start at 9, which no case expects, so an output left unwritten fails the checks on
    // level, kind and count. A refusal must reset these three to 0, even where tag 546 holds 3.
    u32 black = 9, count = 9, kind = 9, length = 9;
    const u8* table = c.row ? rep->GetRowBlackTable(black, count, kind, length)
                            : rep->GetColumnBlackTable(black, count, kind, length);
    ASSERT_EQ(table != nullptr, c.found);
    EXPECT_EQ(black, c.found ? 64u : 0u);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(count, c.count);
    if (c.found) {
      // length counts bytes, and the block is filled with 0x11, so the last byte it allows must
      // still lie inside the block.
      EXPECT_EQ(table[length - 1], 0x11);
    }
  }
}

TEST(RawImageRep, BlackTablesNeedABlackLevelAndTheWholeActiveArea) {
  TagMapBuilder b = Geometry();
  b.value(259, 27).block(602, std::vector<u8>(24)).block(618, std::vector<u8>(32)).block(608, std::vector<u8>(12));
  u32 black = 1, count = 1, kind = 1;
  // The tables are long enough for the frame; only tag 541 is absent. These objects live for one
  // statement, so their results are compared with null and never read through.
  EXPECT_EQ(CreateRawImageRep(b.map())->GetRowBlackTable(black, count, kind), nullptr);
  EXPECT_EQ(black, 0u);
  EXPECT_EQ(CreateRawImageRep(b.map())->GetColumnBlackTable(black, count, kind), nullptr);
  EXPECT_NE(CreateRawImageRep(b.map())->GetLineGainTable(), nullptr);  // needs no black level

  // An active area reaching past the frame's last row and column: rows up to
  // 4 + 4 and columns up to 5 + 6 must be covered.
  b.value(541, 0).value(267, 4).value(266, 5);
  // Tag 541 is now present with the value 0, which counts as a level. The refusals below therefore
  // come from the table sizes alone: 24, 32 and 12 bytes cover 6 rows and 8 columns, not 8 and 11.
  auto rep = CreateRawImageRep(b.map());
  EXPECT_EQ(rep->GetRowBlackTable(black, count, kind), nullptr);
  EXPECT_EQ(rep->GetColumnBlackTable(black, count, kind), nullptr);
  EXPECT_EQ(rep->GetLineGainTable(), nullptr);
  // Exactly enough for 8 rows and 11 columns: 8 x 4 = 32, 11 x 4 = 44 and 8 x 2 = 16 bytes.
  b.block(602, std::vector<u8>(32)).block(618, std::vector<u8>(44)).block(608, std::vector<u8>(16));
  rep = CreateRawImageRep(b.map());
  EXPECT_NE(rep->GetRowBlackTable(black, count, kind), nullptr);
  EXPECT_NE(rep->GetColumnBlackTable(black, count, kind), nullptr);
  EXPECT_NE(rep->GetLineGainTable(), nullptr);
}

TEST(RawImageRep, KeepsItsOwnCopyOfTheMap) {
  TagMapBuilder b = Geometry();
  b.value(259, 30);
  TagMap map = b.map();
  auto rep = CreateRawImageRep(map);
  // One tag is changed and one removed after creation, so an object that still looked into the
  // caller's map would report a width of 4000 and lose its height.
  map[264].value = 4000;
  map.erase(265);
  EXPECT_EQ(rep->GetWidth(), 8u);
  EXPECT_EQ(rep->GetHeight(), 6u);
  // Compared with the builder's map, since the local one is now an entry short.
  EXPECT_EQ(rep->GetTags().size(), b.map().size());
}

}  // namespace
}  // namespace Vm::IC

/*
 * Builds capture containers as byte images in memory, in both byte orders, and checks what the
 * reader makes of them. Most tests follow one path: a writer lays out the header, directory and
 * data, a `MemoryAccessor` presents the bytes as a file, and `Read` parses one directory. Lookups
 * by tag then work on the parsed entries, while `ReadData` goes back to the same source for values
 * that are not held inline. `Read` therefore has to come first, and a further directory is reached
 * by passing the offset from `Next` to another `Read`. The remaining tests cover damaged input,
 * offset arithmetic and the classification of tag numbers.
 */
#include "capture/CaptureFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "foundation/ByteOrder.h"
#include "support/ByteWriter.h"
#include "support/CaptureFormatWriter.h"
#include "support/LogCapture.h"
#include "support/MemoryAccessor.h"

namespace Vm::IC {
namespace {
using lumetra::test::BuildRawH;
using lumetra::test::CaptureFormatWriter;
using lumetra::test::LogCapture;
using lumetra::test::MemoryAccessor;
using lumetra::test::RawHHeader;

// The parameter is the byte order, true for big-endian. Each test using this fixture runs once per
// order, so expected values must hold for both or be chosen through `big()`.
class CaptureFormatOrder : public testing::TestWithParam<bool> {
 protected:
  bool big() const { return GetParam(); }
  // Returns a fresh writer on each call, so entries and overrides set for one container do not
  // carry over into the next.
  CaptureFormatWriter writer(u32 code = lumetra::test::kRawT) const { return CaptureFormatWriter(big(), code); }
};

TEST_P(CaptureFormatOrder, ReadsEntriesAndNextDirectory) {
  // The three codes share one directory layout, so the same expectations apply to each of them.
  for (u32 code : {lumetra::test::kRawT, lumetra::test::kRawB, lumetra::test::kRawC}) {
    auto w = writer(code);
    w.Value(256, 4000).Value(257, 3000).Float(528, 1.5f).Text(258, "model name").U16s(540, {1, 2, 3, 4});
    w.NewDirectory().Value(259, 161);
    MemoryAccessor src(w.Build());
    // One object holds one directory. The second is read separately at the offset the first
    // reports, and a `Next` of 0 ends the chain.
    CaptureFormat first, second;
    ASSERT_TRUE(first.Read(src, 0));
    EXPECT_EQ(first.IsBigEndian(), big());
    EXPECT_EQ(first.EntryCount(), 5u);
    EXPECT_EQ(first.GetTagValue(256), 4000u);
    float f = 0;
    EXPECT_TRUE(first.GetFloat(528, f));
    EXPECT_EQ(f, 1.5f);
    // "model name" has 10 characters, so 11 bytes leave room for the terminator that
    // `EXPECT_STREQ` needs.
    char text[11] = {};
    EXPECT_TRUE(first.ReadData(src, 258, text, 11));
    EXPECT_STREQ(text, "model name");
    u16 values[4] = {};
    EXPECT_TRUE(first.ReadData(src, 540, values, 8));
    EXPECT_EQ(values[3], 4u);
    ASSERT_NE(first.Next(), 0u);
    ASSERT_TRUE(second.Read(src, first.Next()));
    EXPECT_EQ(second.EntryCount(), 1u);
    EXPECT_EQ(second.GetTagValue(259), 161u);
    EXPECT_EQ(second.Next(), 0u);
  }
}

// The stored count is signed and capped at 200. Zero and negative counts make `Read` fail, while a
// count above the cap still succeeds, keeps the first 200 entries and logs one line.
TEST_P(CaptureFormatOrder, EntryCountsAreCutOrRefused) {
  struct Case {
    i32 stored;
    bool ok;
    u32 entries;
    int skippedLines;
  };
  // -1 tells a signed count from an unsigned one: taken as unsigned it would be a huge number and
  // be cut to 200 instead of refused.
  for (const Case c : {Case{201, true, 200, 1}, Case{200, true, 200, 0}, Case{1, true, 1, 0}, Case{0, false, 0, 0},
                       Case{-1, false, 0, 0}}) {
    auto w = writer();
    // All 201 entries are really written, so a count of 201 is limited by the cap and not by the
    // length of the file.
    for (u32 i = 0; i < 201; ++i) w.Value(1000 + i, i);
    // The next offset is set to 12 to show that it is still reported when entries have been
    // dropped.
    w.CountOverride(c.stored).NextOverride(12);
    MemoryAccessor src(w.Build());
    LogCapture log;
    CaptureFormat fmt;
    EXPECT_EQ(fmt.Read(src, 0), c.ok) << c.stored;
    EXPECT_EQ(fmt.EntryCount(), c.entries) << c.stored;
    if (c.ok) {
      EXPECT_EQ(fmt.Next(), 12u);
    }
    EXPECT_EQ(log.Count("Error: Some Capturefile tags was skipped!\n\r\n"), c.skippedLines) << c.stored;
  }
}

TEST_P(CaptureFormatOrder, LastEntryWins) {
  auto w = writer();
  // Both tags appear twice. The later entries have index 2 and 3, and the second list for 301 is
  // longer, 3 * 4 = 12 bytes, so its size also shows which entry was used.
  w.Value(300, 1).U32s(301, {1, 2}).Value(300, 2).U32s(301, {7, 8, 9});
  MemoryAccessor src(w.Build());
  CaptureFormat fmt;
  ASSERT_TRUE(fmt.Read(src, 0));
  EXPECT_EQ(fmt.GetTagValue(300), 2u);
  u32 v = 0;
  EXPECT_TRUE(fmt.GetU32(300, v));
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(fmt.FindTag(300), &fmt.Entry(2));
  EXPECT_EQ(fmt.GetTagSize(301), 12u);
  u32 data[3] = {};
  EXPECT_TRUE(fmt.ReadData(src, 301, data, 12));
  EXPECT_EQ(data[0], 7u);
  EXPECT_EQ(data[2], 9u);
  // Absent tags.
  EXPECT_EQ(fmt.FindTag(999), nullptr);
  EXPECT_EQ(fmt.GetTagSize(999), 0u);
  EXPECT_EQ(fmt.GetTagValue(999), 0u);
  // A failed lookup must leave the output untouched, so callers can preset a default. 77 is that
  // preset.
  v = 77;
  EXPECT_FALSE(fmt.GetU32(999, v));
  EXPECT_EQ(v, 77u);
  EXPECT_FALSE(fmt.ReadData(src, 999, data, 4));
}

// The writer stores the elements in the container's order and the reader has to undo this, so the
// bytes come back as given in either order.
TEST_P(CaptureFormatOrder, ElementsAreSwappedBySize) {
  auto w = writer();
  std::vector<u8> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  w.Data(400, 2, bytes).Data(401, 1, bytes).Data(402, 4, bytes).Data(403, 3, bytes);
  MemoryAccessor src(w.Build());
  CaptureFormat fmt;
  ASSERT_TRUE(fmt.Read(src, 0));
  for (u32 tag : {400u, 401u, 402u}) {
    u8 out[8] = {};
    EXPECT_TRUE(fmt.ReadData(src, tag, out, 8));
    EXPECT_EQ(std::vector<u8>(out, out + 8), bytes) << tag;
  }
  // An element size the reader does not know is returned as stored.
  u8 out[8];
  EXPECT_TRUE(fmt.ReadData(src, 403, out, 8));
  EXPECT_EQ(std::vector<u8>(out, out + 8), bytes);

  // A short count swaps only the elements it holds and writes nothing beyond.
  u8 guarded[8];
  std::memset(guarded, 0xEE, sizeof guarded);
  // With 4-byte elements, 6 bytes hold one whole element. It is restored to 01 02 03 04, which
  // reads as 0x04030201 on a little-endian host. The last two bytes of the buffer keep their fill.
  EXPECT_TRUE(fmt.ReadData(src, 402, guarded, 6));
  u32 first;
  std::memcpy(&first, guarded, 4);
  EXPECT_EQ(first, 0x04030201u);
  EXPECT_EQ(guarded[6], 0xEE);
  EXPECT_EQ(guarded[7], 0xEE);
}

// A value of at most 4 bytes sits in the directory entry itself, so `ReadData` can serve it
// without touching the source.
TEST_P(CaptureFormatOrder, InlineValuesNeedNoFileAccess) {
  auto w = writer();
  w.Value(256, 0x11223344).Data(258, 1, {'a', 'b', 'c'});
  MemoryAccessor src(w.Build());
  CaptureFormat fmt;
  ASSERT_TRUE(fmt.Read(src, 0));
  // The counters are taken after `Read`, which has to access the source, so that a later change
  // could only come from `ReadData`.
  const int seeks = src.seeks, reads = src.reads;
  u32 v = 0;
  EXPECT_TRUE(fmt.ReadData(src, 256, &v, 4));
  EXPECT_EQ(v, 0x11223344u);
  // A count below 4 takes the low bytes and writes nothing beyond them.
  u8 two[4] = {0, 0, 0xEE, 0xEE};
  EXPECT_TRUE(fmt.ReadData(src, 256, two, 2));
  EXPECT_EQ(two[0], 0x44);
  EXPECT_EQ(two[1], 0x33);
  EXPECT_EQ(two[2], 0xEE);
  EXPECT_EQ(two[3], 0xEE);
  // A count of 0 succeeds and writes nothing.
  EXPECT_TRUE(fmt.ReadData(src, 256, two + 2, 0));
  EXPECT_EQ(two[2], 0xEE);
  char t[4] = {};
  EXPECT_TRUE(fmt.ReadData(src, 258, t, 3));
  EXPECT_STREQ(t, "abc");
  EXPECT_EQ(src.seeks, seeks);
  EXPECT_EQ(src.reads, reads);
}

// The legacy header has no directory. The reader turns its fixed fields into entries, so the same
// lookups and `ReadData` work on it, and `Next` is 0.
TEST_P(CaptureFormatOrder, LegacyHeaderGivesNineteenEntries) {
  RawHHeader h;
  h.width = 6000;
  h.height = 4000;
  h.model = "LEGACY";
  h.sensor = 211;
  for (u32 i = 0; i < 7; ++i) h.t264to270[i] = 100 + i;
  h.frameOffset = 156;
  h.frameSize = 8;
  h.calibOffset = 164;
  h.calibSize = 4;
  h.t274 = 3;
  h.t275 = 5;
  auto bytes = BuildRawH(h, big());
  // Extends the image to 200 bytes so that the frame block at 156 to 163 and the calibration block
  // at 164 to 167 both lie inside it.
  bytes.resize(200, 0xAB);
  MemoryAccessor src(bytes);
  CaptureFormat fmt;
  ASSERT_TRUE(fmt.Read(src, 0));
  // 256 to 272 make 17 entries, and 274 and 275 bring them to 19. There is no entry for 273, so
  // tags cannot be derived from the index alone.
  const u32 tags[19] = {256, 257, 258, 259, 260, 261, 262, 263, 264, 265,
                        266, 267, 268, 269, 270, 271, 272, 274, 275};
  ASSERT_EQ(fmt.EntryCount(), 19u);
  for (u32 i = 0; i < 19; ++i) EXPECT_EQ(fmt.Entry(i).tag, tags[i]) << i;
  EXPECT_EQ(fmt.GetTagValue(256), 6000u);
  // Tag 266 is the third of the run that starts at 264, hence 100 + 2.
  EXPECT_EQ(fmt.GetTagValue(266), 102u);
  EXPECT_EQ(fmt.GetTagValue(275), 5u);
  const CaptureFormatEntry* model = fmt.FindTag(258);
  ASSERT_NE(model, nullptr);
  // For the model the value is an offset: the 16 bytes of text are read from position 20, within
  // the header itself.
  EXPECT_EQ(model->value, 20u);
  EXPECT_EQ(model->byteSize, 16u);
  char name[16];
  EXPECT_TRUE(fmt.ReadData(src, 258, name, 16));
  EXPECT_STREQ(name, "LEGACY");
  const CaptureFormatEntry* frame = fmt.FindTag(271);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->elementSize, 2u);
  EXPECT_EQ(frame->byteSize, 8u);
  EXPECT_EQ(frame->value, 156u);
  EXPECT_EQ(fmt.FindTag(272)->elementSize, 4u);
  EXPECT_EQ(fmt.Next(), 0u);
}

// `entriesKept` records how far parsing got before it was refused. Entries accepted earlier remain
// visible after a failed `Read`, so the return value has to be checked and not just the count.
TEST_P(CaptureFormatOrder, MalformedContainersAreRefused) {
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    bool ok;
    u32 entriesKept;
  };
  // Builds a new writer for each case, so that a container differs from a valid one by a single
  // override.
  auto base = [&] {
    auto w = writer();
    w.Value(256, 1).U32s(262, {1, 2, 3});
    return w;
  };
  const u32 size = static_cast<u32>(base().Build().size());
  std::vector<Case> cases;
  cases.push_back({"bad mark", base().MarkOverride(0x49494948).Build(), false, 0});
  cases.push_back({"TIFF mark", base().MarkOverride(0x002A4949).Build(), false, 0});
  cases.push_back({"bad code", CaptureFormatWriter(big(), 0x52617758).Value(256, 1).Build(), false, 0});
  cases.push_back({"directory past end", base().DirectoryOffsetOverride(size + 1).Build(), false, 0});
  cases.push_back({"directory at huge offset", base().DirectoryOffsetOverride(0xFFFFFFF0u).Build(), false, 0});
  // 150 is below the cap of 200, so it is the file's length that makes this count invalid.
  cases.push_back({"count past end", base().CountOverride(150).Build(), false, 0});
  // The next offset is judged after the entries, so both are kept although `Read` fails. An offset
  // equal to the file size is still accepted, as the following case shows.
  cases.push_back({"next past end", base().NextOverride(size + 1).Build(), false, 2});
  cases.push_back({"next at end", base().NextOverride(size).Build(), true, 2});
  // An entry whose size exceeds the file stops the parse and is not counted itself, which leaves
  // only the one before it.
  cases.push_back({"byte size past end", writer().Value(256, 1).Raw(300, 4, size + 1, 16).Build(), false, 1});
  cases.push_back({"element size past end", writer().Raw(300, size + 1, 8, 16).Build(), false, 0});
  {
    auto b = base().Build();
    b.resize(10);
    cases.push_back({"truncated header", b, false, 0});
  }
  {
    auto b = base().Build();
    b.resize(16);
    cases.push_back({"truncated directory header", b, false, 0});
  }
  for (const Case& c : cases) {
    MemoryAccessor src(c.bytes);
    CaptureFormat fmt;
    EXPECT_EQ(fmt.Read(src, 0), c.ok) << c.name;
    EXPECT_EQ(fmt.EntryCount(), c.entriesKept) << c.name;
  }
}

// `Read` checks the sizes of entries but accepts offsets that point outside the file. The range is
// checked in `ReadData`, once the count is known.
TEST_P(CaptureFormatOrder, DataOutsideTheFileIsNotRead) {
  auto w = writer();
  w.U32s(262, {1, 2, 3});
  auto bytes = w.Build();
  const u32 size = static_cast<u32>(bytes.size());
  auto w2 = writer();
  // In 32 bits 0xFFFFFFF8 + 16 would wrap to 8 and look like a valid end, so the sum has to be
  // formed in a wider type.
  w2.U32s(262, {1, 2, 3}).Raw(300, 4, 16, size - 8).Raw(301, 4, 16, 0xFFFFFFF8u);
  MemoryAccessor src(w2.Build());
  CaptureFormat fmt;
  ASSERT_TRUE(fmt.Read(src, 0));
  u8 buf[64];
  EXPECT_FALSE(fmt.ReadData(src, 301, buf, 16));  // an offset near 4 GiB
  // The data starts after the header and directory, so a count as long as the whole file must
  // overrun its end wherever the block lies.
  EXPECT_FALSE(fmt.ReadData(src, 262, buf, src.size));  // count reaches past the end
  EXPECT_TRUE(fmt.ReadData(src, 262, buf, 12));
}

// The swap of each element size, against bytes placed by hand rather than
// by the writer: the data block holds 01 02 .. 08 as stored in the file.
TEST_P(CaptureFormatOrder, ElementsOfTheStoredBytesAreSwapped) {
  struct Case {
    u32 elementSize, byteSize, count;
    std::vector<u8> bigEndianResult;  // a little-endian container gives the bytes as stored
  };
  const std::vector<Case> cases = {
      {2, 8, 8, {2, 1, 4, 3, 6, 5, 8, 7}},
      {4, 8, 8, {4, 3, 2, 1, 8, 7, 6, 5}},
      {1, 8, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {3, 8, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {4, 6, 8, {4, 3, 2, 1, 5, 6, 7, 8}},  // only the elements of the entry's byte size
      {2, 8, 5, {2, 1, 4, 3, 5}},           // only the elements within the count
      {4, 8, 3, {1, 2, 3}},                 // no whole element within the count
  };
  const std::vector<u8> stored = {1, 2, 3, 4, 5, 6, 7, 8};
  // Called twice: first with offset 0 to learn the container's length, then with that length as
  // the data offset. This works because the offset's value does not change the layout.
  auto build = [&](u32 dataAt) {
    auto w = writer();
    for (u32 i = 0; i < cases.size(); ++i) w.Raw(400 + i, cases[i].elementSize, cases[i].byteSize, dataAt);
    return w.Build();
  };
  const u32 dataAt = static_cast<u32>(build(0).size());
  std::vector<u8> bytes = build(dataAt);
  bytes.insert(bytes.end(), stored.begin(), stored.end());
  MemoryAccessor src(bytes);
  CaptureFormat fmt;
  ASSERT_TRUE(fmt.Read(src, 0));
  for (u32 i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Four extra bytes after the count catch a write beyond it. They are filled with 0xEE here and
    // in the expected result.
    std::vector<u8> out(c.count + 4, 0xEE);
    ASSERT_TRUE(fmt.ReadData(src, 400 + i, out.data(), c.count)) << i;
    std::vector<u8> expected = big() ? c.bigEndianResult : std::vector<u8>(stored.begin(), stored.begin() + c.count);
    expected.resize(c.count + 4, 0xEE);
    EXPECT_EQ(out, expected) << "case " << i;
  }
}

// Offsets count from the base in 64 bits: none wraps round to a position
// before the base, where a decoy directory and data block lie.
TEST_P(CaptureFormatOrder, OffsetsFromABaseDoNotWrap) {
  constexpr u32 kBase = 100, kDecoyAt = 20;
  // This is 4294967216. Adding the base of 100 gives 4294967316, which is 20 once reduced to 32
  // bits.
  constexpr u32 kWrapsToDecoy = 0u - kBase + kDecoyAt;  // kBase + this is kDecoyAt in 32 bits
  struct Case {
    const char* name;
    std::vector<u8> inner;
    bool ok;
    u32 entries;
    u32 dataTag;  // 0: no data read
  };
  // The directory and next offsets are refused by `Read`. The data offset passes `Read` with one
  // entry and fails only in `ReadData`.
  const std::vector<Case> cases = {
      {"directory offset", writer().Value(256, 1).DirectoryOffsetOverride(kWrapsToDecoy).Build(), false, 0, 0},
      {"next offset", writer().Value(256, 1).NextOverride(0u - kBase + 50).Build(), false, 1, 0},
      {"data offset", writer().Raw(300, 1, 16, kWrapsToDecoy).Build(), true, 1, 300},
  };
  // A directory of one entry and 16 more bytes, as the decoy.
  const std::vector<u8> decoy = writer().Value(256, 7).Build();
  for (const Case& c : cases) {
    lumetra::test::ByteWriter outer;
    // The first 12 bytes of the decoy, its header, are left out, so its directory starts exactly
    // at 20. A wrapped offset would thus find a plausible directory or readable data, and the test
    // would notice.
    outer.zeros(kDecoyAt).raw(decoy.data() + 12, decoy.size() - 12).zeros(16).padTo(kBase).raw(c.inner);
    MemoryAccessor src(outer.bytes());
    CaptureFormat fmt;
    fmt.SetRange(kBase, 0);
    EXPECT_EQ(fmt.Read(src, 0), c.ok) << c.name;
    EXPECT_EQ(fmt.EntryCount(), c.entries) << c.name;
    if (c.dataTag) {
      u8 buf[16];
      EXPECT_FALSE(fmt.ReadData(src, c.dataTag, buf, 16)) << c.name;
    }
  }
}

// The offsets inside the container are relative to its own start, so 100 bytes in front of it must
// change nothing but the base.
TEST_P(CaptureFormatOrder, ContainerAtABase) {
  auto inner = writer().Value(256, 42).U16s(540, {5, 6, 7}).Build();
  lumetra::test::ByteWriter outer;
  outer.zeros(100).raw(inner);
  const std::vector<u8>& file = outer.bytes();
  MemoryAccessor src(file);
  CaptureFormat fmt(0, 0);
  // A length of 0 sets no bound of its own: after `Read` the limit is the end of the file.
  fmt.SetRange(100, 0);
  ASSERT_TRUE(fmt.Read(src, 0));
  EXPECT_EQ(fmt.Limit(), file.size());
  u16 v[3];
  ASSERT_TRUE(fmt.ReadData(src, 540, v, 6));
  EXPECT_EQ(v[2], 7u);
}

// Random and mutated bytes: every read ends with a result, never a fault.
TEST_P(CaptureFormatOrder, SurvivesMutatedInput) {
  auto w = writer();
  w.Value(256, 1).U32s(262, {1, 2, 3, 4, 5, 6, 7, 8, 9}).Text(258, "abcdefgh").U16s(540, {1, 2, 3, 4, 5});
  w.NewDirectory().Value(259, 7);
  const auto good = w.Build();
  // Fixed seeds give the same sequence of inputs on every run, so a failing iteration can be
  // repeated.
  std::mt19937 rng(big() ? 7 : 11);
  LogCapture quiet;
  for (int iter = 0; iter < 3000; ++iter) {
    auto bytes = good;
    if (iter < static_cast<int>(good.size())) {
      bytes.resize(iter);  // every truncation
    } else {
      // Overwrites one to four bytes, which leaves most of the structure intact and reaches deeper
      // checks. Every fifth iteration then replaces all bytes with random ones.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] = static_cast<u8>(rng());
      if (iter % 5 == 0) {
        for (auto& b : bytes) b = static_cast<u8>(rng());
      }
    }
    MemoryAccessor src(bytes);
    CaptureFormat fmt;
    const bool ok = fmt.Read(src, 0);
    // Legacy entries come from header fields and not from a directory, so the directory bounds
    // below are not applied to them.
    const bool legacy = LoadU32(fmt.Header() + 4, fmt.IsBigEndian()) == lumetra::test::kRawH;
    if (ok && !legacy) {
      // What a directory read accepts lies inside the file.
      EXPECT_GE(fmt.EntryCount(), 1u);
      EXPECT_LE(fmt.EntryCount(), kCaptureMaxEntries);
      // The sum is widened to 64 bits so that the check itself cannot wrap.
      EXPECT_LE(u64{fmt.Next()} + fmt.Base(), fmt.Limit());
      for (u32 i = 0; i < fmt.EntryCount(); ++i) {
        EXPECT_LE(fmt.Entry(i).byteSize, src.size);
        EXPECT_LE(fmt.Entry(i).elementSize, src.size);
      }
      CaptureFormat second;
      if (fmt.Next()) second.Read(src, fmt.Next());
    }
    // Runs even when `Read` failed, because entries kept from a partial parse can still be looked
    // up and must be harmless to read.
    for (u32 i = 0; i < fmt.EntryCount(); ++i) {
      // With duplicate tags this may be a later entry than number i. `ReadData` resolves the tag
      // the same way, so the size must come from this one.
      const CaptureFormatEntry& e = *fmt.FindTag(fmt.Entry(i).tag);
      // A damaged entry can claim a very large size. The cap keeps the buffer small, and 8 guard
      // bytes follow it.
      const u32 n = std::min<u32>(e.byteSize, 256);
      std::vector<u8> out(n + 8, 0xEE);
      const bool read = fmt.ReadData(src, e.tag, out.data(), n);
      // Data read from the file lies inside it; nothing lands past the count.
      if (read && e.byteSize > 4) {
        EXPECT_LE(u64{fmt.Base()} + e.value + n, src.size);
      }
      EXPECT_EQ(std::vector<u8>(out.end() - 8, out.end()), std::vector<u8>(8, 0xEE));
    }
  }
}

// The generated suffix names the byte order, so a failure shows at once which of the two runs it
// came from.
INSTANTIATE_TEST_SUITE_P(ByteOrders, CaptureFormatOrder, testing::Bool(),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

// The ranges include both ends, and any tag outside them must give kind 0.
TEST(CaptureFormat, TagKinds) {
  struct Kind {
    u32 kind;
    std::vector<std::pair<u32, u32>> ranges;
  };
  const std::vector<Kind> kinds = {
      {1, {{256, 257}, {260, 261}, {264, 270}, {275, 275}, {523, 524}, {526, 526}, {531, 531}, {533, 533},
           {541, 542}, {544, 544}, {546, 546}, {548, 548}, {551, 553}, {560, 569}, {576, 579}, {582, 585},
           {587, 587}, {589, 593}, {595, 598}, {603, 603}, {609, 609}, {611, 614}, {619, 621}, {623, 623},
           {768, 768}, {772, 772}, {774, 775}, {785, 785}, {1028, 1030}, {1032, 1033}, {1041, 1041},
           {1043, 1043}, {1048, 1050}, {1056, 1062}, {1089, 1089}, {1104, 1108}, {1120, 1120}, {1123, 1124},
           {1334, 1335}, {1342, 1342}, {1344, 1348}, {1350, 1351}, {1377, 1377}}},
      {2, {{528, 529}, {545, 545}, {554, 556}, {580, 581}, {594, 594}, {599, 599}, {606, 606}, {615, 615},
           {617, 617}, {622, 622}, {800, 802}, {1024, 1027}, {1031, 1031}, {1044, 1047}, {1088, 1088},
           {1121, 1122}, {1336, 1340}, {1343, 1343}, {1349, 1349}}},
      {3, {{274, 274}, {530, 530}, {586, 586}}},
      {4, {{262, 263}, {540, 540}, {543, 543}, {547, 547}, {549, 550}, {559, 559}, {588, 588}, {600, 602},
           {604, 605}, {607, 608}, {618, 618}, {773, 773}, {1090, 1092}, {1341, 1341}, {1353, 1353},
           {1376, 1376}}},
      {5, {{258, 258}, {515, 516}, {610, 610}, {769, 769}, {784, 784}, {786, 786}, {1040, 1040}, {1042, 1042},
           {1109, 1111}, {1328, 1328}, {1332, 1333}, {1352, 1352}}},
  };
  // 2000 lies well above the highest listed tag, 1377, so the gaps between ranges and the numbers
  // after the last one are checked as well.
  std::vector<u32> expected(2000, 0);
  for (const Kind& k : kinds)
    for (auto [a, b] : k.ranges)
      for (u32 t = a; t <= b; ++t) expected[t] = k.kind;
  for (u32 t = 0; t < expected.size(); ++t) EXPECT_EQ(CaptureFormat::TagKind(t), expected[t]) << t;
  EXPECT_EQ(CaptureFormat::TagKind(259), 0u);
  // The largest 32-bit value checks that a tag far outside the table is also answered with 0.
  EXPECT_EQ(CaptureFormat::TagKind(0xFFFFFFFFu), 0u);
}

}  // namespace
}  // namespace Vm::IC

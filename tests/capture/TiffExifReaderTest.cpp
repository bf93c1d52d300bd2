/*
 * Checks how TiffExifReader walks the directories of a TIFF file, picks its raw, RGB and preview
 * images, and reads values, strips and pixels. Test files are described as TiffIfd objects, which
 * TiffFile lays out into a TiffBuilt: the bytes plus the position of each directory, entry and
 * blob. OpenedTiff writes those bytes to a temp file and reads them back through a new reader. The
 * recorded positions serve as expected results and also as the places where malformed cases patch
 * a copy of the bytes. Directories often carry a marker entry with a known number, so the order in
 * which the reader visited them can be read from the values. Expected values are written for a
 * little-endian host, whichever byte order the file has.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/TiffExifReader.h"
#include "support/ByteWriter.h"
#include "support/TempFiles.h"
#include "support/TiffBuilder.h"

namespace Vm::IC {
namespace {

using lumetra::test::ByteWriter;
using lumetra::test::TiffBuilt;
using lumetra::test::TiffFile;
using lumetra::test::TiffIfd;
using lumetra::test::TiffType;

constexpr u16 kMarker = 65000;  // private tag: each IFD carries its expected number
constexpr u16 kIso = 34855;
constexpr u16 kApertureValue = 37378;
// Serves as a SHORT photometric value other than RGB (2), placed in a second IFD to override the
// RGB value of the first.
constexpr u16 kPhotometricCfa = 32803;

// Opens bytes as a file and reads its directories with a fresh reader.
class OpenedTiff {
 public:
  // Returns the result of ReadHeader, so malformed cases can assert on false. reader() and
  // source() may only be used after this call, because both objects are created here.
  bool Open(const std::vector<u8>& bytes, bool readExif = true) {
    // Shared by all instances, so each call in the process gets a file name of its own.
    static int serial = 0;
    const auto path =
        lumetra::test::WriteTempFile("tiff-" + std::to_string(serial++) + ".tif", bytes);
    source_ = std::make_unique<FileAccessor>(path.string(), false);
    reader_ = std::make_unique<TiffExifReader>();
    // The reader receives bare pointers to the source and to info. Both belong to this object, so
    // the reader must not be used once the OpenedTiff is gone.
    reader_->SetSource(source_.get());
    reader_->SetImageInfo(&info);
    return reader_->ReadHeader(readExif);
  }
  TiffExifReader& reader() { return *reader_; }
  DataAccessor* source() { return source_.get(); }
  // Public because tests pass this same object to FillImageInfo and then inspect it.
  TiffImageInfo info;

 private:
  // Members are destroyed in reverse order of declaration, so reader_ goes before source_ and
  // info, whose addresses it was given. Keep reader_ last.
  std::unique_ptr<FileAccessor> source_;
  std::unique_ptr<TiffExifReader> reader_;
};

// Elements laid out as the host holds them (little-endian), rationals as two words.
std::vector<u8> HostBytes(TiffType type, const std::vector<u64>& elements) {
  const bool rational = type == TiffType::Rational || type == TiffType::SRational;
  // A rational's numerator and denominator are separate elements in the list, so the width is that
  // of one word: {1, 3} gives 2 x 4 = 8 bytes.
  const u32 width = rational ? 4 : lumetra::test::TiffTypeBytes(type);
  ByteWriter w(false);
  for (u64 e : elements) {
    // The width is fixed for the whole list, so one branch at most runs per element. The casts
    // keep the low bits: 0xFFFE as a SHORT becomes the bytes FE FF.
    if (width == 1) w.u8v(static_cast<u8>(e));
    if (width == 2) w.u16v(static_cast<u16>(e));
    if (width == 4) w.u32v(static_cast<u32>(e));
    if (width == 8) w.u64v(e);
  }
  return w.bytes();
}

// The label is the key for finding this IFD again through TiffBuilt::ifd(), and the number is what
// the marker entry stores. Usually that is the IFD number the reader should assign.
TiffIfd Marked(const std::string& label, u32 number) {
  TiffIfd ifd(label);
  ifd.add(kMarker, TiffType::Long, {number});
  return ifd;
}

// Pixel bytes in the byte order of the file: 0x0102 is stored as 01 02 when big is true and as 02
// 01 otherwise.
std::vector<u8> Samples16(bool big, const std::vector<u16>& samples) {
  ByteWriter w(big);
  for (u16 s : samples) w.u16v(s);
  return w.bytes();
}

// A DNG-like file. Reading order: IFD0 "rgb" (1), its chain successor
// "second" (2), then the SubIFDs last in first out: "alt" (3), "raw" (4)
// and raw's own successor "rawnext" (5); the Exif IFD is 10.
TiffBuilt DngLike(bool big) {
  TiffIfd raw = Marked("raw", 4);
  // Subfile type 0 with a single sample makes this the raw image. The width is a LONG and the
  // height a SHORT, so the size getters meet both types. The strip holds four samples rather than
  // 6 x 4, which is enough because the tests use only its offset.
  raw.add(TiffTag::NewSubfileType, TiffType::Long, {0})
      .add(TiffTag::ImageWidth, TiffType::Long, {6})
      .add(TiffTag::ImageLength, TiffType::Short, {4})
      .add(TiffTag::SamplesPerPixel, TiffType::Short, {1})
      .add(TiffTag::BitsPerSample, TiffType::Short, {16})
      .add(TiffTag::ActiveArea, TiffType::Short, {1, 2, 3, 6})  // top, left, bottom, right
      .strip(Samples16(big, {0x0102, 0xA0B0, 0xFFFE, 7}));
  TiffIfd rawNext = Marked("rawnext", 5);
  rawNext.add(TiffTag::NewSubfileType, TiffType::Long, {0});  // no samples: a fallback only
  TiffIfd alt = Marked("alt", 3);
  // Subfile type 0x10001 marks an alternate preview. GetPreviewIfd has to answer with this IFD
  // even though IFD 1 is a reduced image as well.
  alt.add(TiffTag::NewSubfileType, TiffType::Long, {0x10001})
      .add(TiffTag::SamplesPerPixel, TiffType::Short, {3});

  // This IFD ends up with three entries: marker, ISO and aperture. The reread without Exif expects
  // the entry count to drop by exactly that number, so adding an entry here means changing that
  // check.
  TiffIfd exif = Marked("exif", TiffExifReader::kExifIfdNumber);
  exif.add(kIso, TiffType::Short, {400}).rationals(kApertureValue, TiffType::Rational, {{28, 10}});

  TiffIfd rgb = Marked("rgb", 1);
  // The strip is 4 x 2 pixels of three bytes, 24 bytes in all. Each inner list of subIfds is one
  // chain behind one SubIFD offset, so rawNext hangs from raw's next link and has no offset of its
  // own. Listing raw before alt makes the file order differ from the reading order.
  rgb.add(TiffTag::NewSubfileType, TiffType::Long, {1})
      .add(TiffTag::ImageWidth, TiffType::Short, {4})
      .add(TiffTag::ImageLength, TiffType::Short, {2})
      .add(TiffTag::BitsPerSample, TiffType::Short, {8, 8, 8})
      .add(TiffTag::PhotometricInterpretation, TiffType::Short, {2})
      .add(TiffTag::SamplesPerPixel, TiffType::Short, {3})
      .bytes(50706, TiffType::Byte, {1, 4, 0, 0})
      .strip(std::vector<u8>(4 * 2 * 3, 0x5A))
      .subIfds({{raw, rawNext}, {alt}})
      .exif(exif);
  // Has a width but no subfile type, so it must not be chosen for any role. A lookup that picked
  // this IFD by mistake would show up as a width of 99.
  TiffIfd second = Marked("second", 2);
  second.add(TiffTag::ImageWidth, TiffType::Short, {99});
  return TiffFile(big).chain({rgb, second}).trailing({0xEE, 0xEE}).Build();
}

// The parameter is true for a big-endian file. The test name suffix is the byte order mark found
// at the start of such a file, MM for big-endian and II for little-endian.
class ByteOrder : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Tiff, ByteOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MM" : "II"; });

TEST_P(ByteOrder, WalksChainSubIfdsAndExifAndChoosesDirectories) {
  const bool big = GetParam();
  const TiffBuilt built = DngLike(big);
  OpenedTiff t;
  ASSERT_TRUE(t.Open(built.bytes));
  TiffExifReader& r = t.reader();
  EXPECT_EQ(r.IsBigEndian(), big);

  // Reading order and IFD numbers, Exif included.
  for (u32 ifd : {1u, 2u, 3u, 4u, 5u, TiffExifReader::kExifIfdNumber}) {
    const CDirectoryEntry* marker = r.FindEntryInIfd(kMarker, ifd);
    // An assertion rather than an expectation, because the next line dereferences the pointer.
    ASSERT_NE(marker, nullptr) << "IFD " << ifd;
    // As the marker holds the number expected for its own IFD, a wrong reading order shows which
    // directory was read in its place.
    EXPECT_EQ(marker->value, ifd);
  }
  // The same tag in several IFDs: the one read last wins over all IFDs.
  EXPECT_EQ(r.FindEntry(kMarker)->value, TiffExifReader::kExifIfdNumber);
  // ImageWidth occurs in IFDs 1, 2 and 4 with the values 4, 99 and 6. IFD 4 is the last of them to
  // be read, so 6 is expected.
  EXPECT_EQ(r.FindEntry(TiffTag::ImageWidth)->value, 6u);
  // The position of an entry is its offset in the file, which tells apart entries that share a tag
  // and proves that this one came from raw.
  EXPECT_EQ(r.FindEntry(TiffTag::ImageWidth)->position,
            built.ifd("raw").entry(TiffTag::ImageWidth).entryAt);

  EXPECT_EQ(r.GetRawIfd(), 4u);
  EXPECT_EQ(r.GetRgbIfd(), 1u);  // the reduced image, as no full-size RGB exists
  EXPECT_EQ(r.GetPreviewIfd(), 3u);

  u16 w = 0, h = 0;
  ASSERT_TRUE(r.GetRawWidth(w) && r.GetRawHeight(h));
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 4);
  ASSERT_TRUE(r.GetRgbWidth(w) && r.GetRgbHeight(h));
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 2);
  u32 x = 0, y = 0, aw = 0, ah = 0;
  // The stored edges {1, 2, 3, 6} are top, left, bottom and right, so x = 2, y = 1, width = 6 - 2
  // = 4 and height = 3 - 1 = 2.
  ASSERT_TRUE(r.GetActiveArea(x, y, aw, ah));
  EXPECT_EQ(x, 2u);
  EXPECT_EQ(y, 1u);
  EXPECT_EQ(aw, 4u);
  EXPECT_EQ(ah, 2u);

  // The result combines two directories: the size comes from the raw IFD (6 x 4), while bits and
  // samples come from the RGB IFD (8 and 3).
  r.FillImageInfo(t.info);
  EXPECT_EQ(t.info.width, 6);
  EXPECT_EQ(t.info.height, 4);
  EXPECT_EQ(t.info.bitsPerSample, 8);  // of the RGB IFD, the first of three
  EXPECT_EQ(t.info.samplesPerPixel, 3);
  EXPECT_EQ(t.info.bigEndian, big);

  EXPECT_EQ(r.GetFirstStripOffset(4), built.ifd("raw").blobsAt.at(0));
  ASSERT_TRUE(r.SeekToRawStrip());
  EXPECT_EQ(t.source()->position, built.ifd("raw").blobsAt.at(0));
  // ReadPixels reads on from the source's current position. The raw seek above moved it, so this
  // seek has to come before the read.
  ASSERT_TRUE(r.SeekToRgbStrip());
  std::vector<u8> rgbPixels(4 * 2 * 3);
  // ReadPixels fills a u16 buffer but takes its length in bytes, so 24 bytes need 12 words.
  std::vector<u16> scratch(rgbPixels.size() / 2);
  ASSERT_TRUE(r.ReadPixels(scratch.data(), static_cast<u32>(rgbPixels.size())));
  std::memcpy(rgbPixels.data(), scratch.data(), rgbPixels.size());
  EXPECT_EQ(rgbPixels, std::vector<u8>(rgbPixels.size(), 0x5A));  // 8-bit data are never swapped

  const CDirectoryEntry* iso = r.FindEntryInIfd(kIso, TiffExifReader::kExifIfdNumber);
  ASSERT_NE(iso, nullptr);
  u32 isoValue = 0;
  ASSERT_TRUE(TiffExifReader::GetShortOrLong(*iso, isoValue));
  EXPECT_EQ(isoValue, 400u);
  u32 aperture[2] = {0, 0};
  ASSERT_TRUE(r.ReadRational(*r.FindEntry(kApertureValue), t.source(), aperture));
  // The two words come back as stored, 28 and 10, and are not reduced to 14/5.
  EXPECT_EQ(aperture[0], 28u);
  EXPECT_EQ(aperture[1], 10u);

  // Without Exif the same reader reads the table afresh, without IFD 10.
  const u32 withExif = r.GetEntryCount();
  ASSERT_TRUE(r.ReadHeader(false));
  // Only the three entries inside the Exif IFD disappear. The link to it is an entry of IFD 1 and
  // is still counted.
  EXPECT_EQ(r.GetEntryCount(), withExif - 3);
  EXPECT_EQ(r.FindEntryInIfd(kMarker, TiffExifReader::kExifIfdNumber), nullptr);
  EXPECT_EQ(r.GetRawIfd(), 4u);
}

// Every field type, inline and at an offset, comes back in host order.
TEST_P(ByteOrder, ReadsValuesOfEveryTypeInHostOrder) {
  const bool big = GetParam();
  struct Case {
    TiffType type;
    std::vector<u64> elements;
  };
  // Elements are bit patterns cut to the width of the type, which is why negative numbers and
  // floats appear in hex. Values of up to four bytes sit inside the entry and longer ones at an
  // offset, so the list has both: two SHORTs take 4 bytes and stay inline, three take 6 and do
  // not.
  const std::vector<Case> cases = {
      {TiffType::Byte, {7}},
      {TiffType::Byte, {1, 2, 3, 4, 5, 6}},
      {TiffType::Ascii, {'a', 'b', 'c', 0}},
      {TiffType::Ascii, {'h', 'e', 'l', 'l', 'o', 0}},
      {TiffType::Short, {5}},
      {TiffType::Short, {5, 7}},
      {TiffType::Short, {0x0102, 0x0304, 0xFFFE}},
      {TiffType::Long, {0x01020304}},
      {TiffType::Long, {0x01020304, 0xA0B0C0D0}},
      {TiffType::Rational, {1, 3}},
      {TiffType::Rational, {0x01020304, 0x05060708, 9, 10}},
      {TiffType::SByte, {0xFF, 0x80}},
      {TiffType::Undefined, {0xDE, 0xAD, 0xBE, 0xEF, 0x01}},
      {TiffType::SShort, {0xFFFE, 3}},
      {TiffType::SShort, {0x8000, 0x7FFF, 0xFFFF}},
      {TiffType::SLong, {0xFFFFFFF0}},
      {TiffType::SLong, {0x80000000, 0x7FFFFFFF}},
      {TiffType::SRational, {0xFFFFFFFF, 2}},
      {TiffType::Float, {0x3FC00000}},              // 1.5f
      {TiffType::Float, {0x3FC00000, 0xC0490FDB}},  // 1.5f, -pi
      {TiffType::Double, {0x4002000000000000}},     // 2.25
      {TiffType::Double, {0x0102030405060708, 0x3FF0000000000000}},
      {TiffType::Ifd, {0x1234}},
      {TiffType::Ifd, {0x1234, 0x5678}},
  };
  TiffIfd ifd;
  // Case i gets tag 1000 + i, so tags ascend and each case can be looked up by its index.
  for (size_t i = 0; i < cases.size(); ++i)
    ifd.add(static_cast<u16>(1000 + i), cases[i].type, cases[i].elements);
  const TiffBuilt built = TiffFile(big).chain({ifd}).Build();
  OpenedTiff t;
  ASSERT_TRUE(t.Open(built.bytes));

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const CDirectoryEntry* e = t.reader().FindEntry(static_cast<u16>(1000 + i));
    ASSERT_NE(e, nullptr);
    const std::vector<u8> expected = HostBytes(cases[i].type, cases[i].elements);
    // The count is in units of the type, not in words: the rational {1, 3} has count 1 and size 8,
    // matching the 8 expected bytes. Widening to u64 keeps the product from wrapping.
    EXPECT_EQ(u64{e->count} * TiffTypeSize(e->type), expected.size());
    std::vector<u8> got(expected.size() + 4, 0xCC);  // guard bytes after the values
    // A buffer one byte short is refused and left as it was.
    EXPECT_FALSE(TiffExifReader::ReadValues(*e, t.source(), got.data(), expected.size() - 1, big));
    // Compares the whole buffer, so a partial copy before the refusal would be noticed.
    EXPECT_EQ(got, std::vector<u8>(got.size(), 0xCC));
    ASSERT_TRUE(TiffExifReader::ReadValues(*e, t.source(), got.data(), expected.size(), big));
    EXPECT_EQ(std::vector<u8>(got.begin(), got.begin() + expected.size()), expected);
    EXPECT_EQ(std::vector<u8>(got.end() - 4, got.end()), std::vector<u8>(4, 0xCC));
    // For inline values the entry itself already holds host-order bytes, starting at the first
    // byte of its value field.
    if (expected.size() <= 4) {
      EXPECT_EQ(std::memcmp(&e->value, expected.data(), expected.size()), 0);
    }
  }
  // Two inline SHORTs stay in file order; the first is the SHORT value.
  const CDirectoryEntry* pair = t.reader().FindEntry(1005);
  // Tag 1005 is case 5, {5, 7}, so a case inserted before it would shift this tag. The expected
  // word is 0x00070005 in both byte orders: the first SHORT is in the low half, where
  // GetShortOrLong finds it.
  EXPECT_EQ(pair->value, 5u | (7u << 16));
  u32 v = 0;
  ASSERT_TRUE(TiffExifReader::GetShortOrLong(*pair, v));
  EXPECT_EQ(v, 5u);
}

TEST_P(ByteOrder, SwapsSixteenBitPixelsOfAnRgbImage) {
  const bool big = GetParam();
  // Two pixels of three samples. Each value changes when its two bytes trade places, so a missing
  // or repeated swap cannot go unnoticed: 0x0102 would come back as 0x0201.
  const std::vector<u16> samples = {0x0102, 0xFF00, 0x00FF, 0x1234, 0xABCD, 0x8001};
  TiffIfd ifd;
  // Subfile type 0 with three samples makes this a full-size RGB image, which is therefore chosen
  // as IFD 1.
  ifd.add(TiffTag::NewSubfileType, TiffType::Long, {0})
      .add(TiffTag::ImageWidth, TiffType::Short, {2})
      .add(TiffTag::ImageLength, TiffType::Short, {1})
      .add(TiffTag::BitsPerSample, TiffType::Short, {16, 16, 16})
      .add(TiffTag::PhotometricInterpretation, TiffType::Short, {2})
      .add(TiffTag::SamplesPerPixel, TiffType::Short, {3})
      .strip(Samples16(big, samples));
  OpenedTiff t;
  ASSERT_TRUE(t.Open(TiffFile(big).chain({ifd}).Build().bytes));
  EXPECT_EQ(t.reader().GetRgbIfd(), 1u);
  t.reader().FillImageInfo(t.info);
  EXPECT_EQ(t.info.bitsPerSample, 16);
  EXPECT_EQ(t.info.samplesPerPixel, 3);
  ASSERT_TRUE(t.reader().SeekToRgbStrip());
  std::vector<u16> got(samples.size());
  ASSERT_TRUE(t.reader().ReadPixels(got.data(), static_cast<u32>(got.size() * 2)));
  EXPECT_EQ(got, samples);
  // Relies on the strip being the last data in the built file, with no trailing bytes added. After
  // the 12 bytes above, the source is at its end and two more bytes must be refused.
  EXPECT_FALSE(t.reader().ReadPixels(got.data(), 2)) << "nothing left to read";
}

// The choice of raw, RGB and preview IFDs over a chain of IFDs described by
// their NewSubfileType and SamplesPerPixel. IFD n is n0 x n1 pixels.
TEST(TiffIfdChoice, FollowsSubfileTypeAndSamples) {
  // An empty optional leaves the tag out of the IFD, which is not the same as storing 0: subfile
  // type 0 means a full-size image.
  struct Ifd {
    std::optional<u32> subfileType;
    std::optional<u32> samples;
  };
  struct Case {
    const char* name;
    std::vector<Ifd> ifds;
    // Expected IFD numbers, counted from 1 in chain order. 0 means that no IFD was chosen for the
    // role.
    u32 raw, rgb, preview;
  };
  // With no full-size RGB image, the first reduced one of three samples is expected to take the
  // RGB role and no longer be the preview: {1, 3}, {0, 1} gives raw 2, RGB 1, preview 0. A second
  // reduced image then remains as preview 2. A full-size image without samples becomes raw only if
  // nothing better exists, so alone it gives raw 1, but next to a reduced RGB image raw stays 0.
  const std::vector<Case> cases = {
      {"preview promoted over a raw image", {{1, 3}, {0, 1}}, 2, 1, 0},
      {"no subfile types chooses nothing", {{{}, 1}, {{}, 3}}, 0, 0, 0},
      {"full RGB and alternate preview", {{0, 3}, {0x10001, 3}}, 0, 1, 2},
      {"two reduced images: the later one is the preview", {{1, 3}, {1, 3}}, 0, 1, 2},
      {"full image without samples is the fallback raw", {{0, {}}}, 1, 0, 0},
      {"fallback unused when a preview exists", {{1, 3}, {0, {}}}, 0, 1, 0},
      {"reduced single-sample image is nothing", {{1, 1}}, 0, 0, 0},
      {"first raw in reading order wins", {{0, 1}, {0, 1}}, 1, 0, 0},
  };
  for (bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
      std::vector<TiffIfd> chain;
      for (size_t i = 0; i < c.ifds.size(); ++i) {
        const u32 n = static_cast<u32>(i + 1);
        TiffIfd ifd;
        // The size identifies the IFD, so the getters reveal which directory they used: IFD 2 is
        // 20 x 21. Width is a SHORT and height a LONG to cover both types.
        ifd.add(TiffTag::ImageWidth, TiffType::Short, {n * 10})
            .add(TiffTag::ImageLength, TiffType::Long, {n * 10 + 1});
        if (c.ifds[i].subfileType)
          ifd.add(TiffTag::NewSubfileType, TiffType::Long, {*c.ifds[i].subfileType});
        if (c.ifds[i].samples)
          ifd.add(TiffTag::SamplesPerPixel, TiffType::Short, {*c.ifds[i].samples});
        chain.push_back(ifd);
      }
      OpenedTiff t;
      ASSERT_TRUE(t.Open(TiffFile(big).chain(chain).Build().bytes));
      TiffExifReader& r = t.reader();
      EXPECT_EQ(r.GetRawIfd(), c.raw);
      EXPECT_EQ(r.GetRgbIfd(), c.rgb);
      EXPECT_EQ(r.GetPreviewIfd(), c.preview);

      // The raw size getters fall back to IFD 1 when no raw image was chosen, so a case with raw 0
      // still expects 10 x 11.
      const u32 rawOrFirst = c.raw ? c.raw : 1;
      u16 w = 0, h = 0;
      ASSERT_TRUE(r.GetRawWidth(w) && r.GetRawHeight(h));
      EXPECT_EQ(w, rawOrFirst * 10);
      EXPECT_EQ(h, rawOrFirst * 10 + 1);
      // The RGB getter has no such fallback and must return false when there is no RGB IFD. In
      // that case w is left unexamined.
      EXPECT_EQ(r.GetRgbWidth(w), c.rgb != 0);
      if (c.rgb) {
        EXPECT_EQ(w, c.rgb * 10);
      } else {
        EXPECT_FALSE(r.SeekToRgbStrip());
      }
    }
  }
}

TEST(TiffFirstStripOffset, TakesTheFirstValueOfStripsOrTiles) {
  const std::vector<u8> blob(6, 0x11);
  struct Case {
    const char* name;
    // Receives both IFDs because some cases put the offsets in the second one while the question
    // is still asked about IFD 1.
    std::function<void(TiffIfd& first, TiffIfd& second)> fields;
    bool expectBlob;   // the first blob's offset
    u32 expected = 0;  // else this value
  };
  // The first offset has to be found wherever the array lies: one LONG or two SHORTs (4 bytes) fit
  // in the entry, while three LONGs (12 bytes) or three SHORTs (6 bytes) lie elsewhere in the
  // file. Tile offsets count even when they belong to IFD 2, but strip offsets of IFD 2 do not
  // count for IFD 1, and the answer is then 8. A StripOffsets entry of type SLONG gives 0.
  const std::vector<Case> cases = {
      {"one LONG strip",
       [&](TiffIfd& a, TiffIfd&) { a.offsetsOf(TiffTag::StripOffsets, TiffType::Long, {blob}); },
       true},
      {"three LONG strips",
       [&](TiffIfd& a, TiffIfd&) {
         a.offsetsOf(TiffTag::StripOffsets, TiffType::Long, {blob, blob, blob});
       },
       true},
      {"two inline SHORT strips",
       [&](TiffIfd& a, TiffIfd&) {
         a.offsetsOf(TiffTag::StripOffsets, TiffType::Short, {blob, blob});
       },
       true},
      {"three SHORT strips",
       [&](TiffIfd& a, TiffIfd&) {
         a.offsetsOf(TiffTag::StripOffsets, TiffType::Short, {blob, blob, blob});
       },
       true},
      {"tiles of another IFD",
       [&](TiffIfd&, TiffIfd& b) {
         b.offsetsOf(TiffTag::TileOffsets, TiffType::Long, {blob, blob});
       },
       true},
      {"neither strips nor tiles",
       [&](TiffIfd&, TiffIfd& b) { b.offsetsOf(TiffTag::StripOffsets, TiffType::Long, {blob}); },
       false, 8},
      {"one strip of another type",
       [&](TiffIfd& a, TiffIfd&) { a.add(TiffTag::StripOffsets, TiffType::SLong, {100}); }, false,
       0},
  };
  for (bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
      TiffIfd first("first"), second("second");
      // Gives both IFDs at least one entry, so the one a case leaves alone is not empty.
      first.add(TiffTag::ImageWidth, TiffType::Short, {1});
      second.add(TiffTag::ImageWidth, TiffType::Short, {1});
      c.fields(first, second);
      const TiffBuilt built = TiffFile(big).chain({first, second}).Build();
      OpenedTiff t;
      ASSERT_TRUE(t.Open(built.bytes));
      u32 expected = c.expected;
      if (c.expectBlob) {
        // In the cases that expect a blob, only one of the two IFDs has any. The at(0) call throws
        // if neither does, so a badly written case fails loudly.
        const auto& a = built.ifd("first").blobsAt;
        expected = a.empty() ? built.ifd("second").blobsAt.at(0) : a.at(0);
      }
      EXPECT_EQ(t.reader().GetFirstStripOffset(1), expected);
      // An offset of 0 stands for no strip, and the seek must then fail. The answer 8 still counts
      // as a position and the seek succeeds.
      EXPECT_EQ(t.reader().SeekToRawStrip(), expected != 0);
    }
  }
}

TEST(TiffIsRgbIfd, NeedsThreeSamplesAndRgbPhotometric) {
  struct Case {
    const char* name;
    std::function<void(TiffIfd& first, TiffIfd& second)> fields;
    bool rgb;
  };
  const auto spp3 = [](TiffIfd& a) { a.add(TiffTag::SamplesPerPixel, TiffType::Short, {3}); };
  const auto photometric = [](TiffIfd& a, TiffType type, u64 v) {
    a.add(TiffTag::PhotometricInterpretation, type, {v});
  };
  // Both tags have to be present, but their value decides only when its type is SHORT or LONG. A
  // photometric of BYTE 6 or a sample count of BYTE 4 therefore passes, while LONG 6 fails. The
  // photometric is searched for across IFDs, so a later one in IFD 2 changes the answer for IFD 1.
  const std::vector<Case> cases = {
      {"RGB",
       [&](TiffIfd& a, TiffIfd&) {
         spp3(a);
         photometric(a, TiffType::Short, 2);
       },
       true},
      {"no samples", [&](TiffIfd& a, TiffIfd&) { photometric(a, TiffType::Short, 2); }, false},
      {"one sample",
       [&](TiffIfd& a, TiffIfd&) {
         a.add(TiffTag::SamplesPerPixel, TiffType::Short, {1});
         photometric(a, TiffType::Short, 2);
       },
       false},
      {"no photometric", [&](TiffIfd& a, TiffIfd&) { spp3(a); }, false},
      {"YCbCr",
       [&](TiffIfd& a, TiffIfd&) {
         spp3(a);
         photometric(a, TiffType::Long, 6);
       },
       false},
      {"photometric of another type",
       [&](TiffIfd& a, TiffIfd&) {
         spp3(a);
         photometric(a, TiffType::Byte, 6);
       },
       true},
      {"samples of another type",
       [&](TiffIfd& a, TiffIfd&) {
         a.add(TiffTag::SamplesPerPixel, TiffType::Byte, {4});
         photometric(a, TiffType::Short, 2);
       },
       true},
      {"the last photometric of any IFD decides",
       [&](TiffIfd& a, TiffIfd& b) {
         spp3(a);
         photometric(a, TiffType::Short, 2);
         photometric(b, TiffType::Short, kPhotometricCfa);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffIfd first, second;
    first.add(TiffTag::ImageWidth, TiffType::Short, {1});
    second.add(TiffTag::ImageWidth, TiffType::Short, {1});
    c.fields(first, second);
    OpenedTiff t;
    ASSERT_TRUE(t.Open(TiffFile(true).chain({first, second}).Build().bytes));
    EXPECT_EQ(t.reader().IsRgbIfd(1), c.rgb);
    t.reader().FillImageInfo(t.info);
    // The reported sample count follows the RGB verdict and not the stored tag: the case without
    // photometric stores 3 but expects 1, and the case with BYTE 4 expects 3.
    EXPECT_EQ(t.info.samplesPerPixel, c.rgb ? 3 : 1);
  }
}

// A small valid file that every malformed case below corrupts in one place.
// Reading order: "ifd0" (1), "ifd1" (2), then the SubIFDs last in, first
// out: "sub2" (3) and "sub" (4), then Exif (10). Every IFD has two entries,
// IFD0 four.
TiffBuilt SmallTiff(bool big) {
  TiffIfd exif = Marked("exif", TiffExifReader::kExifIfdNumber);
  exif.add(kIso, TiffType::Short, {100});
  TiffIfd ifd0 = Marked("ifd0", 1);
  // Two SubIFD offsets take 8 bytes, so they lie outside the entry at valuesAt, whereas the single
  // Exif offset sits in the value field itself. The cases that patch these links depend on that
  // difference.
  ifd0.add(TiffTag::ImageWidth, TiffType::Short, {8})
      .subIfds({{Marked("sub", 4).add(TiffTag::ImageWidth, TiffType::Short, {4})},
                {Marked("sub2", 3).add(TiffTag::ImageWidth, TiffType::Short, {2})}})
      .exif(exif);
  TiffIfd ifd1 = Marked("ifd1", 2);
  ifd1.add(TiffTag::ImageWidth, TiffType::Short, {1});
  return TiffFile(big).chain({ifd0, ifd1}).Build();
}
// In reading order: ifd0, ifd1, sub2, sub and exif, which makes 12.
constexpr int kSmallTiffEntries = 4 + 2 + 2 + 2 + 2;

TEST(TiffMalformed, FailsCleanlyOrReadsEachIfdOnce) {
  using Mutation = std::function<void(const TiffBuilt&, ByteWriter&)>;
  struct Case {
    const char* name;
    // The TiffBuilt tells where to patch, and the writer holds a copy of the bytes to change.
    Mutation mutate;
    int entries;  // entries read, each IFD once; kFails when the read fails
  };
  constexpr int kFails = -1;
  const auto at = [](const TiffBuilt& b, const char* ifd, u16 tag) {
    return b.ifd(ifd).entry(tag);
  };
  const auto size = [](ByteWriter& w) { return static_cast<u32>(w.size()); };
  // A successful case expects fewer than 12 entries only if the patch overwrote the sole link to a
  // directory: redirecting the first SubIFD offset loses sub, and redirecting the Exif offset
  // loses exif, two entries each. Patching a next link that led nowhere loses nothing, so those
  // loops still expect 12.
  const std::vector<Case> cases = {
      {"valid", [](const TiffBuilt&, ByteWriter&) {}, kSmallTiffEntries},
      {"empty file", [](const TiffBuilt&, ByteWriter& w) { w.bytes().clear(); }, kFails},
      {"truncated header", [](const TiffBuilt&, ByteWriter& w) { w.bytes().resize(6); }, kFails},
      {"bad magic", [](const TiffBuilt&, ByteWriter& w) { w.patch16(2, 43); }, kFails},
      {"first IFD offset 0", [](const TiffBuilt&, ByteWriter& w) { w.patch32(4, 0); }, kFails},
      {"first IFD offset 0x0BAD0BAD",
       [](const TiffBuilt&, ByteWriter& w) { w.patch32(4, 0x0BAD0BAD); }, kFails},
      {"first IFD at the last byte",
       [&](const TiffBuilt&, ByteWriter& w) { w.patch32(4, size(w) - 1); }, kFails},
      {"first IFD past the end", [&](const TiffBuilt&, ByteWriter& w) { w.patch32(4, 0xFFFFFFF0); },
       kFails},
      {"more than 256 entries",
       [](const TiffBuilt& b, ByteWriter& w) { w.patch16(b.ifd("ifd0").offset, 257); }, kFails},
      {"entries past the end",
       [](const TiffBuilt& b, ByteWriter& w) { w.patch16(b.ifd("ifd1").offset, 200); }, kFails},
      {"next offset cut off",
       [](const TiffBuilt& b, ByteWriter& w) { w.bytes().resize(b.ifd("ifd1").nextFieldAt + 2); },
       kFails},
      {"next offset past the end",
       [](const TiffBuilt& b, ByteWriter& w) { w.patch32(b.ifd("ifd1").nextFieldAt, 0x7FFFFFFF); },
       kFails},
      {"SubIFD array past the end",
       [&](const TiffBuilt& b, ByteWriter& w) {
         // The array of two offsets then starts inside the file, but only 4 of its 8 bytes are
         // there.
         w.patch32(at(b, "ifd0", TiffTag::SubIfds).valueFieldAt(), size(w) - 4);
       },
       kFails},
      {"SubIFD count x 4 wraps 32 bits",
       [&](const TiffBuilt& b, ByteWriter& w) {
         // 0x40000001 x 4 is 0x100000004, which is 4 in 32-bit arithmetic, so a narrow size check
         // would accept it.
         w.patch32(at(b, "ifd0", TiffTag::SubIfds).countAt(), 0x40000001);
       },
       kFails},
      {"SubIFD offset past the end",
       [&](const TiffBuilt& b, ByteWriter& w) {
         // Patches the first element of the array, the offset of sub, and leaves the array itself
         // in place.
         w.patch32(at(b, "ifd0", TiffTag::SubIfds).valuesAt, size(w) + 2);
       },
       kFails},
      {"Exif offset past the end",
       [&](const TiffBuilt& b, ByteWriter& w) {
         w.patch32(at(b, "ifd0", TiffTag::ExifIfd).valueFieldAt(), size(w));
       },
       kFails},
      {"Exif with more than 256 entries",
       [](const TiffBuilt& b, ByteWriter& w) { w.patch16(b.ifd("exif").offset, 300); }, kFails},
      {"chain loops onto itself",
       [](const TiffBuilt& b, ByteWriter& w) {
         w.patch32(b.ifd("ifd1").nextFieldAt, b.ifd("ifd1").offset);
       },
       kSmallTiffEntries},
      {"chain loops to the first IFD",
       [](const TiffBuilt& b, ByteWriter& w) {
         w.patch32(b.ifd("ifd1").nextFieldAt, b.ifd("ifd0").offset);
       },
       kSmallTiffEntries},
      {"SubIFD points at its parent",
       [&](const TiffBuilt& b, ByteWriter& w) {
         w.patch32(at(b, "ifd0", TiffTag::SubIfds).valuesAt, b.ifd("ifd0").offset);
       },
       kSmallTiffEntries - 2},
      {"SubIFD chain loops back",
       [](const TiffBuilt& b, ByteWriter& w) {
         // By the time sub is read, sub2 has already been visited, so this link leads to a known
         // directory and ends the chain.
         w.patch32(b.ifd("sub").nextFieldAt, b.ifd("sub2").offset);
       },
       kSmallTiffEntries},
      {"Exif points at IFD0",
       [&](const TiffBuilt& b, ByteWriter& w) {
         w.patch32(at(b, "ifd0", TiffTag::ExifIfd).valueFieldAt(), b.ifd("ifd0").offset);
       },
       kSmallTiffEntries - 2},
  };
  for (bool big : {false, true}) {
    const TiffBuilt built = SmallTiff(big);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
      // Each case corrupts its own copy. The positions in built keep their meaning because
      // mutations overwrite bytes or cut the end off, but never insert any.
      ByteWriter w(big);
      w.raw(built.bytes);
      c.mutate(built, w);
      OpenedTiff t;
      ASSERT_EQ(t.Open(w.bytes()), c.entries != kFails);
      if (c.entries == kFails) continue;
      // A link back to an IFD already read ends that chain only: the waiting
      // SubIFDs and the Exif IFD are still read, and nothing twice.
      const u32 n = t.reader().GetEntryCount();
      EXPECT_EQ(n, static_cast<u32>(c.entries));
      for (u32 i = 0; i < n; ++i) {
        for (u32 j = i + 1; j < n; ++j) {
          // Equal file positions would mean that the same directory entry was stored twice.
          EXPECT_NE(t.reader().GetEntry(i).position, t.reader().GetEntry(j).position);
        }
      }
      for (u32 ifd : {1u, 2u}) EXPECT_NE(t.reader().FindEntryInIfd(kMarker, ifd), nullptr);
    }
  }
}

// Values whose offset or count does not lie in the file are refused by every
// reading call, after a walk that succeeded.
TEST(TiffMalformed, RefusesValuesOutsideTheFile) {
  constexpr u16 kBlob = 1000;
  struct Case {
    const char* name;
    u16 tag;
    bool patchCount;  // else the value field (offset)
    // Takes the file size so that a case can place an offset relative to the end of the file.
    std::function<u32(u32 fileSize)> newValue;
    std::function<bool(OpenedTiff&)> read;
  };
  const auto readValues = [](OpenedTiff& t, u16 tag) {
    // Larger than the 16 bytes stored under kBlob, so the cases that patch the offset cannot fail
    // merely for lack of room.
    std::vector<u8> buffer(64);
    return TiffExifReader::ReadValues(*t.reader().FindEntry(tag), t.source(), buffer.data(), buffer.size(), true);
  };
  const auto activeArea = [](OpenedTiff& t) {
    u32 x = 0, y = 0, w = 0, h = 0;
    return t.reader().GetActiveArea(x, y, w, h);
  };
  const auto rational = [](OpenedTiff& t) {
    // Starting from {1, 2} makes a write before the failure visible.
    u32 out[2] = {1, 2};
    const bool ok = t.reader().ReadRational(*t.reader().FindEntry(kApertureValue), t.source(), out);
    EXPECT_TRUE(out[0] == 1 && out[1] == 2) << "output changed by a failed read";
    return ok;
  };
  // Acceptance here means a bit depth other than 0. A BitsPerSample that cannot be read has to
  // leave 0.
  const auto bits = [](OpenedTiff& t) {
    t.reader().FillImageInfo(t.info);
    return t.info.bitsPerSample != 0;
  };
  // Counts as accepted if either call succeeds, so both the offset lookup and the seek have to
  // refuse.
  const auto strip = [](OpenedTiff& t) {
    return t.reader().GetFirstStripOffset(1) != 0 || t.reader().SeekToRawStrip();
  };
  const auto blob = [&](OpenedTiff& t) { return readValues(t, kBlob); };
  const auto atEnd = [](u32 fileSize) { return fileSize; };
  const auto fixed = [](u32 v) { return [v](u32) { return v; }; };
  // The cases with five ActiveArea values and two rationals are refused for their count alone,
  // since the bytes they claim do exist in the file. For the strip count, 0x40000001 x 4 comes to
  // 4 in 32 bits.
  const std::vector<Case> cases = {
      {"values at the end of the file", kBlob, false, atEnd, blob},
      {"16 bytes of values, 15 in the file", kBlob, false,
       [](u32 fileSize) { return fileSize - 15; }, blob},
      {"values at offset 0xFFFFFFFF", kBlob, false, fixed(0xFFFFFFFF), blob},
      {"count past the end", kBlob, true, fixed(0x1000), blob},
      // 0x20000001 doubles are 0x100000008 bytes: 8 in 32-bit arithmetic.
      {"count x size wraps 32 bits", kBlob, true, fixed(0x20000001), blob},
      {"ActiveArea past the end", TiffTag::ActiveArea, false, atEnd, activeArea},
      {"ActiveArea of five values", TiffTag::ActiveArea, true, fixed(5), activeArea},
      {"rational past the end", kApertureValue, false, atEnd, rational},
      {"two rationals", kApertureValue, true, fixed(2), rational},
      {"BitsPerSample past the end", TiffTag::BitsPerSample, false, atEnd, bits},
      {"StripOffsets past the end", TiffTag::StripOffsets, false, atEnd, strip},
      {"StripOffsets count wraps 32 bits", TiffTag::StripOffsets, true, fixed(0x40000001), strip},
  };
  for (bool big : {false, true}) {
    TiffIfd ifd("ifd");
    // These values are all longer than four bytes: 16 for the doubles, 16 for ActiveArea, 8 for
    // the rational, 6 for BitsPerSample and 8 for the strip offsets. The value field therefore
    // holds an offset, which is what patching valueFieldAt() assumes. Shortening one to fit inline
    // would turn its patch into a change of value.
    ifd.doubles(kBlob, {1.0, 2.0})
        .add(TiffTag::ActiveArea, TiffType::Long, {0, 0, 4, 4})
        .rationals(kApertureValue, TiffType::Rational, {{1, 1}})
        .add(TiffTag::BitsPerSample, TiffType::Short, {16, 16, 16})
        .offsetsOf(TiffTag::StripOffsets, TiffType::Long, {{1, 2}, {3, 4}});
    // Trailing bytes, so that a count one too large still lies in the file.
    const TiffBuilt built = TiffFile(big).chain({ifd}).trailing(std::vector<u8>(32, 0)).Build();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
      ByteWriter w(big);
      w.raw(built.bytes);
      const auto& entry = built.ifd("ifd").entry(c.tag);
      const u32 fileSize = static_cast<u32>(w.size());
      w.patch32(c.patchCount ? entry.countAt() : entry.valueFieldAt(), c.newValue(fileSize));
      OpenedTiff t;
      // Walking the directories does not depend on these values, so opening must succeed and the
      // refusal has to come from the reading call.
      ASSERT_TRUE(t.Open(w.bytes()));
      EXPECT_FALSE(c.read(t));
    }
  }
}

TEST(TiffReadValues, RefusesEntriesWithoutValues) {
  u8 buffer[16];
  struct Case {
    const char* name;
    u16 type;
    u32 count;
    bool nullBuffer;
  };
  // Types 0 and 14 lie just outside the range of TIFF field types, 1 to 13, that the value test
  // covers.
  const std::vector<Case> cases = {
      {"null buffer", kTiffLong, 1, true},
      {"type 0", 0, 1, false},
      {"type 14", 14, 1, false},
      {"count 0", kTiffLong, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDirectoryEntry e;
    e.type = c.type;
    e.count = c.count;
    // No source is passed because a single LONG would be inline and need none. The refusal must
    // come from the entry or the buffer.
    EXPECT_FALSE(TiffExifReader::ReadValues(e, nullptr, c.nullBuffer ? nullptr : buffer, sizeof buffer, false));
  }
  CDirectoryEntry atOffset;  // out of line, but no source to read from
  atOffset.type = kTiffDouble;
  atOffset.count = 1;
  EXPECT_FALSE(TiffExifReader::ReadValues(atOffset, nullptr, buffer, sizeof buffer, false));
}

TEST(TiffLimits, KeepsWhatFitsAndEndsLongWalks) {
  // Entry i has tag base + i and value i, so a tag found in the table tells which entry of which
  // IFD it was.
  const auto manyEntries = [](u32 n, u16 base) {
    TiffIfd ifd;
    for (u32 i = 0; i < n; ++i) ifd.add(static_cast<u16>(base + i), TiffType::Short, {i});
    return ifd;
  };
  {
    SCOPED_TRACE("an IFD of exactly 256 entries");
    OpenedTiff t;
    ASSERT_TRUE(t.Open(TiffFile(false).chain({manyEntries(256, 1000)}).Build().bytes));
    // 256 entries are the most one IFD may have. With 257 the read fails, as the malformed cases
    // show.
    EXPECT_EQ(t.reader().GetEntryCount(), 256u);
  }
  {
    SCOPED_TRACE("the table fills in the second IFD; the Exif IFD is not read");
    TiffIfd first = manyEntries(200, 1000);
    // The link to Exif adds one entry, which makes 201 in the first IFD.
    first.exif(Marked("exif", 10));
    OpenedTiff t;
    // A full table is not an error: the read succeeds and keeps the first 256 entries.
    ASSERT_TRUE(t.Open(TiffFile(true).chain({first, manyEntries(200, 2000)}).Build().bytes));
    EXPECT_EQ(t.reader().GetEntryCount(), 256u);
    // Index 255 is entry 255 - 201 = 54 of the second IFD, hence tag 2000 + 54.
    EXPECT_EQ(t.reader().GetEntry(255).tag,
              2054);  // 201 entries of the first IFD, 55 of the second
    // Only the Exif IFD has a marker in this file, so finding none proves that it was not read.
    EXPECT_EQ(t.reader().FindEntry(kMarker), nullptr);
  }
  {
    SCOPED_TRACE("at most 10 SubIFDs wait");
    std::vector<std::vector<TiffIfd>> chains;
    // The marker here is the place in the SubIFD list, not the expected IFD number, so the checks
    // below can tell which offsets were kept and in what order they were read.
    for (u32 i = 0; i < 12; ++i) chains.push_back({Marked("sub" + std::to_string(i), i)});
    TiffIfd ifd0 = Marked("ifd0", 100);
    ifd0.subIfds(chains);
    const TiffBuilt built = TiffFile(false).chain({ifd0}).Build();
    OpenedTiff t;
    ASSERT_TRUE(t.Open(built.bytes));
    // The marker and the SubIFDs entry of ifd0, then one marker from each of the ten SubIFDs kept.
    // Places 10 and 11 are dropped.
    EXPECT_EQ(t.reader().GetEntryCount(), 1u + 1u + 10u);
    // Last in, first out: the tenth offset is read first, as IFD 2. The
    // tenth IFD read skips number 10, which is the Exif IFD's.
    EXPECT_EQ(t.reader().FindEntryInIfd(kMarker, 2)->value, 9u);
    // Up to IFD 9 the marker is 11 minus the IFD number: 9 in IFD 2 down to 2 in IFD 9.
    EXPECT_EQ(t.reader().FindEntryInIfd(kMarker, 9)->value, 2u);
    EXPECT_EQ(t.reader().FindEntryInIfd(kMarker, TiffExifReader::kExifIfdNumber), nullptr);
    EXPECT_EQ(t.reader().FindEntryInIfd(kMarker, 11)->value, 1u);
    EXPECT_EQ(t.reader().FindEntryInIfd(kMarker, 12)->value, 0u);

    // The same array declared far longer than the file: refused, although
    // the ten offsets that would be read are sound.
    ByteWriter w(false);
    w.raw(built.bytes);
    w.patch32(built.ifd("ifd0").entry(TiffTag::SubIfds).countAt(), 0x40000001);
    OpenedTiff bad;
    EXPECT_FALSE(bad.Open(w.bytes()));
  }
  {
    SCOPED_TRACE("a chain of twelve IFDs and an Exif IFD: only Exif entries are IFD 10");
    std::vector<TiffIfd> chain;
    // The markers skip 10 just as the reader's numbering does: the ninth IFD expects 9, the tenth
    // 11 and the twelfth 13.
    for (u32 i = 1; i <= 12; ++i) chain.push_back(Marked("ifd" + std::to_string(i), i < 10 ? i : i + 1));
    chain[0].exif(Marked("exif", TiffExifReader::kExifIfdNumber));
    OpenedTiff t;
    ASSERT_TRUE(t.Open(TiffFile(true).chain(chain).Build().bytes));
    EXPECT_EQ(t.reader().GetEntryCount(), 12u + 1u + 1u);  // markers, the ExifIFD link, the Exif marker
    for (u32 i = 0; i < t.reader().GetEntryCount(); ++i) {
      const CDirectoryEntry& e = t.reader().GetEntry(i);
      // The link to the Exif IFD holds a file offset as its value, so only markers can be compared
      // with their IFD number.
      if (e.tag == kMarker) {
        EXPECT_EQ(e.ifdNumber, e.value) << "entry " << i;
      }
    }
  }
  {
    SCOPED_TRACE("a chain of 1000 empty IFDs ends");
    // Empty IFDs add nothing to the table, so the table filling up cannot end this walk. The
    // marker in the last IFD would raise the count to 1 if the reader got that far. Expecting 0
    // together with a successful read shows that a long chain is cut short without an error.
    std::vector<TiffIfd> chain(1000);
    chain.back() = Marked("last", 1000);
    OpenedTiff t;
    ASSERT_TRUE(t.Open(TiffFile(false).chain(chain).Build().bytes));
    EXPECT_EQ(t.reader().GetEntryCount(), 0u);
  }
}

}  // namespace
}  // namespace Vm::IC

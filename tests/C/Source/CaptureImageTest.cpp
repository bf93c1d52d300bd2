/*
 * Builds small synthetic capture files, writes each to a temp file and checks what CaptureImage
 * reports from it: sizes, tag queries, the raw frame, the tag map and the thumbnail. Most tests
 * start from BaseContainer, change or add a few tags, and open the result. Every image here is
 * opened with a null SDK instance, so only reading is exercised, not conversion. Error texts come
 * from a free function rather than from the image, so a test reads them before its next call on an
 * image. A successful LoadRawData prints a line to stdout, so tests wrap such loads in gtest's
 * capture.
 */
#include "C/Source/CaptureImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "C/Source/ErrorTexts.h"
#include "capture/RawImageRep.h"
#include "engine/SdkInstance.h"
#include "lumetra/LumetraC.h"
#include "support/CaptureFormatWriter.h"
#include "support/RawContainers.h"
#include "support/SampleRaw.h"
#include "support/TempFiles.h"

namespace Vm::LumetraC {
namespace {
using lumetra::test::CaptureFormatWriter;
using lumetra::test::WriteTempFile;

// A small capture container: 16 x 8 sensor, active 12 x 6 at (2, 1).
struct Geometry {
  u32 fullWidth = 16, fullHeight = 8;
  u32 orientation = 0;
  // The tests treat 0, 4 and 7 as uncompressed codes and 8 as a compressed one.
  u32 formatCode = 0;
};

// Writes the sensor size from g but a fixed active area of 12 x 6 at (2, 1), so a geometry needs
// at least 14 x 7 for that area to lie inside the sensor.
CaptureFormatWriter BaseContainer(const Geometry& g) {
  CaptureFormatWriter w(false);
  w.Value(259, 25).Value(264, g.fullWidth).Value(265, g.fullHeight).Value(266, 2).Value(267, 1);
  w.Value(268, 12).Value(269, 6).Value(256, g.orientation).Value(270, g.formatCode).Value(541, 64);
  // Two bytes per sample and no row padding: the default geometry gives 16 * 8 * 2 = 256 bytes, 32
  // per row.
  std::vector<u8> frame(g.fullWidth * g.fullHeight * 2);
  // A byte pattern that depends on the position lets a test tell where data was read from: byte 3
  // is 3 * 5 + 1 = 16. Values wrap at 256.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<u8>(i * 5 + 1);
  w.Data(271, 2, frame);
  const f32 matrix[9] = {1.5f, -0.25f, -0.25f, -0.125f, 1.25f, -0.125f, 0, -0.5f, 1.5f};
  std::vector<u8> m(36);
  std::memcpy(m.data(), matrix, 36);
  w.Data(262, 4, m);
  const f32 balance[3] = {2.0f, 1.0f, 1.5f};
  std::vector<u8> b(12);
  std::memcpy(b.data(), balance, 12);
  w.Data(263, 4, b);
  return w;
}

std::string WriteContainer(const std::string& name, const CaptureFormatWriter& w) {
  return WriteTempFile(name, w.Build()).string();
}

// Owns every buffer handed out by TestAlloc. Growing the outer vector moves the inner ones, which
// keeps their storage, so pointers given out earlier stay valid.
std::vector<std::vector<u8>> g_allocations;
u8* TestAlloc(u32 size) {
  // The extra byte gives even a request for 0 bytes a real address, so a null data pointer in a
  // bitmap cannot come from this allocator being asked for nothing.
  g_allocations.emplace_back(size + 1);
  return g_allocations.back().data();
}

// The tag map of the first conversion: the raw data loaded, then the tags.
IC::TagMap LoadedTags(CaptureImage& image) {
  testing::internal::CaptureStdout();
  // EXPECT rather than ASSERT: a fatal assertion cannot be used in a function that returns a
  // value, and the capture begun above has to be ended even when the load fails.
  EXPECT_EQ(image.LoadRawData(), 0);
  testing::internal::GetCapturedStdout();
  IC::TagMap tags;
  image.CollectCaptureTags(tags);
  return tags;
}

TEST(CaptureImage, SizeFollowsTheOrientation) {
  struct Case {
    u32 code;
    u32 width, height;
  };
  // The reported size is that of the active area, not of the 16 x 8 sensor. Codes 1 and 2 swap 12
  // x 6 to 6 x 12; 0, 3 and 7 leave it as it is.
  for (const Case c : {Case{0, 12, 6}, Case{1, 6, 12}, Case{2, 6, 12}, Case{3, 12, 6}, Case{7, 12, 6}}) {
    Geometry g;
    g.orientation = c.code;
    CaptureImage image(nullptr, WriteContainer("size.oxr", BaseContainer(g)));
    EXPECT_EQ(image.GetWidth(), c.width) << c.code;
    EXPECT_EQ(image.GetHeight(), c.height) << c.code;
  }
}

TEST(CaptureImage, OpenFailuresThrowWhatTheFlatOpenReports) {
  // A file that cannot be opened gives a std::system_error, while one that opens but holds no
  // usable container throws a plain C string. A handler for std::exception alone would miss the
  // second kind.
  EXPECT_THROW(CaptureImage(nullptr, (lumetra::test::TempDir() / "missing.oxr").string()), std::system_error);
  const auto bad = WriteTempFile("bad.oxr", {'I', 'I', 'I', 'I', 'R', 'a', 'w', 'T', 0xFF, 0xFF, 0, 0});
  try {
    CaptureImage image(nullptr, bad.string());
    ADD_FAILURE() << "opened";
  } catch (const char* text) {
    EXPECT_STREQ(text, kAttachFailed);
  }
}

TEST(CaptureImage, TagQueries) {
  CaptureImage image(nullptr, WriteContainer("tags.oxr", BaseContainer({})));
  u16 type = 0;
  // 77 is a marker: if the call left size alone, the comparison with 36 below would fail.
  u32 count = 0, value = 0, size = 77;
  EXPECT_EQ(image.GetCaptureTagInfo(262, &type, &count, &value, &size), 0);
  EXPECT_EQ(type, 7);  // a block
  EXPECT_EQ(size, 36u);
  EXPECT_EQ(image.GetCaptureTagInfo(264, &type, &count, &value, &size), 0);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(value, 16u);

  // A missing capture tag is an error, unlike a missing TIFF tag further down. The message gives
  // the tag in decimal and hex: 9999 is 0x270f.
  EXPECT_EQ(image.GetCaptureTagInfo(9999, &type, &count, &value, &size), LumetraC_TagNotFound);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), "Could not find Capture tag 9999 (0x270f)");

  f32 matrix[9] = {};
  // The matrix takes 9 * 4 = 36 bytes. A buffer of 32 is refused, and one of exactly 36 is enough.
  EXPECT_EQ(image.ReadCaptureTag(262, matrix, 32), LumetraC_BufferTooSmall);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), kCaptureTagBufferTooSmall);
  EXPECT_EQ(image.ReadCaptureTag(262, matrix, 36), 0);
  EXPECT_EQ(matrix[0], 1.5f);
  // The last element shows that the copy reached the end of the block.
  EXPECT_EQ(matrix[8], 1.5f);

  // A TIFF tag the file does not hold is no error.
  size = 5;
  // Another marker: for an absent tag the call sets size to 0 but leaves type as the caller had
  // it.
  type = 9;
  EXPECT_EQ(image.GetTiffTagInfo(700, &type, &count, &value, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, 9);
  u8 buf[4];
  // Reading the absent tag does fail, although the info call returned 0. A caller tells absence by
  // the size of 0, not by the status.
  EXPECT_EQ(image.ReadTiffTag(700, buf, 4), LumetraC_BufferTooSmall);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), kTiffTagBufferTooSmall);
}

// A TIFF tag whose values run past the end of the file is refused at the info
// call, before a caller allocates its size; an intact tag reads as before.
TEST(CaptureImage, TiffTagBeyondTheFileIsRefusedBeforeItsSizeIsUsed) {
  lumetra::test::SampleRawOptions o;
  o.activeWidth = 64;
  o.activeHeight = 48;
  std::vector<u8> bytes = lumetra::test::BuildSampleRaw(o);
  const std::string packet = lumetra::test::SampleXmpPacket();

  CaptureImage intact(nullptr, WriteTempFile("xmp-intact.oxr", bytes).string());
  u16 type = 0;
  u32 count = 0, value = 0, size = 0;
  // The baseline: the unpatched file reports the packet's true length, so the later refusal can
  // only come from the changed count.
  ASSERT_EQ(intact.GetTiffTagInfo(700, &type, &count, &value, &size), 0);
  EXPECT_EQ(size, packet.size());

  // The XMP entry (tag 700, BYTE) of the little-endian sample: count pushed to
  // 2^31 - 1, which cannot lie in a file of a few kilobytes.
  const u8 entry[] = {0xBC, 0x02, 0x01, 0x00};
  auto at = std::search(bytes.begin(), bytes.end(), std::begin(entry), std::end(entry));
  ASSERT_NE(at, bytes.end());
  const u32 huge = 0x7FFFFFFF;
  // A TIFF entry is tag (2 bytes), type (2) and count (4), so the count starts 4 bytes in. The
  // copy uses the host's byte order, which matches the file on a little-endian host. With BYTE
  // values the count is also the size in bytes.
  std::memcpy(&*(at + 4), &huge, 4);
  CaptureImage broken(nullptr, WriteTempFile("xmp-outside.oxr", bytes).string());
  // The refused call must overwrite this marker with 0, so that a caller who ignores the status
  // still has no huge size to allocate.
  size = 77;
  EXPECT_EQ(broken.GetTiffTagInfo(700, &type, &count, &value, &size), LumetraC_ReadError);
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), "Tiff/Exif tag 700 (0x2bc) has data outside the file");
}

TEST(CaptureImage, FrameLoadsOnceAndUncompressedCodesBecomeModeZero) {
  Geometry g;
  g.formatCode = 7;
  CaptureImage image(nullptr, WriteContainer("frame.oxr", BaseContainer(g)));
  testing::internal::CaptureStdout();
  ASSERT_EQ(image.LoadRawData(), 0);
  // The second load succeeds without printing: the exact comparison of the output below allows for
  // one line only.
  ASSERT_EQ(image.LoadRawData(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "ImageFormat: 7  ScrambleMethod: 0\n");
  const IC::RawFrameDescriptor& f = image.Frame();
  // The printed line keeps the file's code 7, while the descriptor carries 0 for it.
  EXPECT_EQ(f.encodingMode, 0u);
  EXPECT_EQ(f.byteSize, 16u * 8 * 2);
  ASSERT_NE(f.data, nullptr);
  EXPECT_EQ(f.data[3], static_cast<u8>(3 * 5 + 1));
  // Uncompressed rows without an offset table follow each other.
  ASSERT_EQ(f.rowOffsets.size(), 8u);
  // A row is 16 samples of 2 bytes, 32 in all, so row 5 starts at byte 160.
  EXPECT_EQ(f.rowOffsets[5], 5u * 32);
}

TEST(CaptureImage, RowOffsetsOfACompressedFrameComeFromTheTable) {
  Geometry g;
  g.formatCode = 8;
  auto w = BaseContainer(g);
  // One offset for each of the 8 rows. Steps of 10 differ from the 32-byte step of uncompressed
  // rows, so computed offsets could not pass for the table's. Code 8 also reaches the descriptor
  // unchanged.
  w.U32s(540, {0, 10, 20, 30, 40, 50, 60, 70});
  CaptureImage image(nullptr, WriteContainer("offsets.oxr", w));
  testing::internal::CaptureStdout();
  ASSERT_EQ(image.LoadRawData(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(image.Frame().encodingMode, 8u);
  EXPECT_EQ(image.Frame().rowOffsets, (std::vector<u32>{0, 10, 20, 30, 40, 50, 60, 70}));
}

TEST(CaptureImage, TagMapCarriesValuesBlocksAndTheBlackClampTables) {
  Geometry g;
  auto w = BaseContainer(g);
  std::vector<u32> rows(g.fullHeight), columns(g.fullWidth);
  // Rows count from 100 and columns from 200, so a mix-up of the two tables would show in the
  // values.
  for (u32 i = 0; i < rows.size(); ++i) rows[i] = 100 + i;
  for (u32 i = 0; i < columns.size(); ++i) columns[i] = 200 + i;
  w.U32s(601, rows).U32s(600, columns);
  w.Data(272, 1, std::vector<u8>(40, 0x5A));
  CaptureImage image(nullptr, WriteContainer("tagmap.oxr", w));
  const IC::TagMap tags = LoadedTags(image);
  EXPECT_EQ(*IC::FindValue(tags, 259), 25u);
  EXPECT_EQ(*IC::FindValue(tags, 264), 16u);
  EXPECT_EQ(*IC::FindValue(tags, 541), 64u);
  const IC::TagBlock matrix = IC::FindBlock(tags, 262);
  ASSERT_TRUE(matrix);
  EXPECT_EQ(matrix.length, 36u);
  f32 m0;
  std::memcpy(&m0, matrix.data, 4);
  EXPECT_EQ(m0, 1.5f);
  const IC::TagBlock rowBlock = IC::FindBlock(tags, 601);
  const IC::TagBlock columnBlock = IC::FindBlock(tags, 600);
  ASSERT_TRUE(rowBlock);
  ASSERT_TRUE(columnBlock);
  EXPECT_EQ(rowBlock.length, 8u * 4);
  EXPECT_EQ(columnBlock.length, 16u * 4);
  // Both tables lie in one buffer, rows first: 8 * 4 = 32 bytes, with the columns directly behind
  // them.
  EXPECT_EQ(columnBlock.data, rowBlock.data + 32);
  u32 c5;
  // Byte 20 is entry 5 of 4 bytes each, written as 200 + 5. The copy avoids reading a u32 through
  // a byte pointer that may not be aligned for it.
  std::memcpy(&c5, columnBlock.data + 20, 4);
  EXPECT_EQ(c5, 205u);
  const IC::TagBlock blob = IC::FindBlock(tags, 272);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob.length, 40u);
  EXPECT_EQ(blob.data[39], 0x5A);
  // Tags the map never carries.
  for (u32 tag : {543u, 608u, 768u, 1027u}) EXPECT_EQ(tags.count(tag), 0u) << tag;
}

// An added or lost tag fails here, where the test above only looks up chosen ones.
TEST(CaptureImage, TagMapHoldsExactlyTheTagsOfTheFile) {
  // Values the file holds, the black-clamp tables of kind 5 and the blob; no
  // ISO, gains, aperture, lens or counts.
  Geometry g;
  auto w = BaseContainer(g);
  std::vector<u32> rows(g.fullHeight, 7), columns(g.fullWidth, 9);
  w.U32s(601, rows).U32s(600, columns).Data(272, 1, std::vector<u8>(24, 0x33));
  CaptureImage image(nullptr, WriteContainer("exacttags.oxr", w));
  const IC::TagMap tags = LoadedTags(image);

  struct Expected {
    u32 tag;
    u32 kind;
    u32 value;  // the value, or a block's length
  };
  // The list has 15 entries for the 16 tags written: the frame itself, tag 271, stays out of the
  // map.
  const Expected expected[] = {
      {256, IC::TagValue::kValue, 0},   {259, IC::TagValue::kValue, 25},  {262, IC::TagValue::kBlock, 36},
      {263, IC::TagValue::kBlock, 12},  {264, IC::TagValue::kValue, 16},  {265, IC::TagValue::kValue, 8},
      {266, IC::TagValue::kValue, 2},   {267, IC::TagValue::kValue, 1},   {268, IC::TagValue::kValue, 12},
      {269, IC::TagValue::kValue, 6},   {270, IC::TagValue::kValue, 0},   {272, IC::TagValue::kBlock, 24},
      {541, IC::TagValue::kValue, 64},  {600, IC::TagValue::kBlock, 64},  {601, IC::TagValue::kBlock, 32},
  };
  // The equal count together with a lookup of every expected tag proves that the map holds nothing
  // else.
  ASSERT_EQ(tags.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.tag);
    ASSERT_EQ(tags.count(e.tag), 1u);
    const IC::TagValue& v = tags.at(e.tag);
    EXPECT_EQ(v.kind, e.kind);
    EXPECT_EQ(v.value, e.value);
    // A plain value has a null data pointer; a block has its bytes there and its length in value.
    EXPECT_EQ(v.data != nullptr, e.kind == IC::TagValue::kBlock);
  }
  // The representation's defaults stand in for what the file lacks.
  const auto rep = IC::CreateRawImageRep(tags);
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->GetBlackClampFactor(), 1u);
  EXPECT_EQ(rep->GetBaseGain(), 1.0f);
  // Starting from 0 shows that the call itself writes the default of 1.0.
  double fNumber = 0;
  rep->GetFNumber(fNumber);
  EXPECT_EQ(fNumber, 1.0);
  EXPECT_EQ(rep->GetLensName(), "unknown");
}

TEST(CaptureImage, ExifValuesEnterTheTagMapInPlaceOfMissingCaptureTags) {
  // A capture directory without ISO, active size and aperture, in a TIFF/Exif
  // file whose Exif IFD has them.
  CaptureFormatWriter w(false);
  w.Value(259, 25).Value(264, 16).Value(265, 8).Value(270, 0);
  w.Data(271, 2, std::vector<u8>(16 * 8 * 2, 1));
  lumetra::test::ExifValues exif;
  exif.iso = 400;
  exif.pixelX = 14;
  exif.aperture = std::pair<u32, u32>{4, 1};
  const auto built = lumetra::test::BuildExifCapture(false, w.Build(), lumetra::test::PatternRgb(4, 2, 1), exif);
  CaptureImage image(nullptr, WriteTempFile("exiftags.oxr", built.bytes).string());
  IC::TagMap tags;
  // The frame is not loaded first: the directory and Exif values reach the map without it.
  image.CollectCaptureTags(tags);
  ASSERT_NE(IC::FindValue(tags, 261), nullptr);
  EXPECT_EQ(*IC::FindValue(tags, 261), 400u);
  ASSERT_NE(IC::FindValue(tags, 268), nullptr);
  EXPECT_EQ(*IC::FindValue(tags, 268), 14u);
  ASSERT_NE(IC::FindValue(tags, 1025), nullptr);
  f32 apex;
  // The aperture is stored as the bit pattern of an f32 in the integer value: 4/1 becomes 4.0f,
  // which is 0x40800000 as an integer. It therefore has to be copied into a float, not converted.
  std::memcpy(&apex, IC::FindValue(tags, 1025), 4);
  EXPECT_EQ(apex, 4.0f);
  // Only a width was set in the Exif values, so 269 stays absent rather than being derived from
  // it.
  for (u32 tag : {269u, 266u, 523u, 524u, 581u, 542u}) EXPECT_EQ(tags.count(tag), 0u) << tag;
}

TEST(CaptureImage, UnreadableBlackClampTableIsReportedAndLeftOut) {
  Geometry g;
  auto w = BaseContainer(g);
  w.Raw(601, 4, g.fullHeight * 4, 0x7FFFFF00);  // data far past the end of the file
  CaptureImage image(nullptr, WriteContainer("badclamp.oxr", w));
  // An unreadable clamp table fails the whole load, with a different status from that of a short
  // frame. Tags can still be collected afterwards, without the table.
  EXPECT_EQ(image.LoadRawData(), LumetraC_ProcessingFailed);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), kBlackClampFailed);
  IC::TagMap tags;
  image.CollectCaptureTags(tags);
  EXPECT_EQ(tags.count(601), 0u);
  EXPECT_EQ(image.Frame().data, nullptr);  // nothing went on to the frame
}

TEST(CaptureImage, UncompressedFrameTooShortForItsRowsIsRefused) {
  for (u32 code : {0u, 4u, 7u}) {
    SCOPED_TRACE(code);
    Geometry g;
    g.formatCode = code;
    CaptureFormatWriter w(false);
    w.Value(259, 25).Value(264, g.fullWidth).Value(265, g.fullHeight).Value(268, 12).Value(269, 6);
    // 254 bytes, where 8 rows of 32 need 256.
    w.Value(270, code).Data(271, 2, std::vector<u8>(g.fullWidth * g.fullHeight * 2 - 2, 3));  // one sample short
    CaptureImage image(nullptr, WriteContainer("shortframe.oxr", w));
    testing::internal::CaptureStdout();
    EXPECT_EQ(image.LoadRawData(), LumetraC_ReadError);
    EXPECT_EQ(image.LoadRawData(), LumetraC_ReadError);  // read anew, refused again
    // The format line is not printed for a refused frame.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(LumetraC_GetLastErrorMessage(), kFrameReadFailed);
    EXPECT_EQ(image.Frame().data, nullptr);
    EXPECT_TRUE(image.Frame().rowOffsets.empty());
  }
}

// Tables that can be read but are too short do not fail the load, as LoadedTags expects 0. They
// are just left out of the map, unlike an unreadable table.
TEST(CaptureImage, ShortBlackClampTablesGiveNoBlocks) {
  Geometry g;
  auto w = BaseContainer(g);
  w.U32s(601, {1, 2, 3}).U32s(600, {4, 5});  // far shorter than the frame's rows and columns
  CaptureImage image(nullptr, WriteContainer("shortclamp.oxr", w));
  const IC::TagMap tags = LoadedTags(image);
  EXPECT_FALSE(IC::FindBlock(tags, 601));
  EXPECT_FALSE(IC::FindBlock(tags, 600));
}

TEST(CaptureImage, ThumbnailOfAnExifContainer) {
  const auto thumb = lumetra::test::PatternRgb(10, 6, 3);
  const auto built = lumetra::test::BuildExifCapture(false, BaseContainer({}).Build(), thumb);
  CaptureImage image(nullptr, WriteTempFile("thumb.oxr", built.bytes).string());
  LumetraC_Bitmap out{};
  ASSERT_EQ(image.GetThumbnail(TestAlloc, &out), 0);
  EXPECT_EQ(out.width, 10u);
  EXPECT_EQ(out.height, 6u);
  EXPECT_EQ(out.bitsPerSample, 8);
  EXPECT_EQ(out.samplesPerPixel, 3);
  // 10 * 6 * 3 = 180: rows of 30 bytes with no padding between them.
  EXPECT_EQ(out.dataSize, 180u);
  EXPECT_EQ(out.format, 1u);
  EXPECT_EQ(out.converted, 0u);
  EXPECT_EQ(std::vector<u8>(out.data, out.data + 180), thumb.pixels);

  // A plain capture container has no thumbnail: the allocated buffer stays named.
  CaptureImage bare(nullptr, WriteContainer("nothumb.oxr", BaseContainer({})));
  LumetraC_Bitmap none{};
  EXPECT_EQ(bare.GetThumbnail(TestAlloc, &none), LumetraC_ThumbnailUnavailable);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), kThumbnailUnavailable);
  // The allocator has already run when this failure is found, and data still names its buffer, so
  // the caller can find and release it. The other fields stay zero.
  EXPECT_EQ(none.data, g_allocations.back().data());
  EXPECT_EQ(none.width, 0u);
  EXPECT_EQ(bare.GetThumbnail(TestAlloc, nullptr), LumetraC_NullArgument);
  EXPECT_STREQ(LumetraC_GetLastErrorMessage(), kNullThumbnail);
}

// The thumbnail's size comes from the file: one the file cannot hold from
// its strip on is refused before the caller's allocator sees it.
TEST(CaptureImage, ThumbnailSizeIsCheckedAgainstTheFileBeforeAllocating) {
  const auto thumb = lumetra::test::PatternRgb(10, 6, 3);
  const auto built = lumetra::test::BuildExifCapture(false, BaseContainer({}).Build(), thumb);
  const auto& rgb = built.ifd("rgb");
  const u32 fileSize = static_cast<u32>(built.bytes.size());
  ASSERT_EQ(rgb.entry(273).valuesAt, 0u);  // one strip: its offset stands in the entry
  u32 stripOffset = 0;
  std::memcpy(&stripOffset, built.bytes.data() + rgb.entry(273).valueFieldAt(), 4);
  // A row is 10 * 3 = 30 bytes, and the division rounds down. If the file had 1000 bytes and the
  // strip began at 400, 20 rows would fit and a 21st would need 630 of the 600 bytes left.
  // Everything up to the end of the file counts, not just the strip as written.
  const u16 rowsInFile = static_cast<u16>((fileSize - stripOffset) / 30);
  struct Case {
    const char* name;
    u16 width, height;
    u32 stripOffset;
    bool served;
  };
  // The large case needs 40000 * 30000 * 3 = 3,600,000,000 bytes, which still fits in a u32, so it
  // has to be refused for its size and not through a wrapped product.
  const std::vector<Case> cases = {
      {"as written", 10, 6, stripOffset, true},
      {"every row the file holds", 10, rowsInFile, stripOffset, true},
      {"one row more", 10, static_cast<u16>(rowsInFile + 1), stripOffset, false},
      {"3.35 GiB from a small file", 40000, 30000, stripOffset, false},
      {"strip at the end of the file", 10, 6, fileSize, false},
      {"strip past the end of the file", 10, 6, 0xFFFFFF00u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the patches of one do not carry over to the next.
    std::vector<u8> bytes = built.bytes;
    const auto put16 = [&](u32 at, u16 v) { std::memcpy(bytes.data() + at, &v, 2); };
    // These are TIFF tags of the thumbnail's directory: 256 is the width, 257 the height and 273
    // the strip offset. In the capture directory the number 256 means the orientation instead.
    put16(rgb.entry(256).valueFieldAt(), c.width);
    put16(rgb.entry(257).valueFieldAt(), c.height);
    std::memcpy(bytes.data() + rgb.entry(273).valueFieldAt(), &c.stripOffset, 4);
    CaptureImage image(nullptr, WriteTempFile("thumbsize.oxr", bytes).string());
    // A static needs no capture, so the lambda below can still convert to a plain function
    // pointer. It outlives each round and is therefore reset by hand.
    static u64 largest;
    largest = 0;
    const auto record = [](u32 size) {
      largest = std::max<u64>(largest, size);
      return TestAlloc(size);
    };
    LumetraC_Bitmap out{};
    const int status = image.GetThumbnail(record, &out);
    EXPECT_LE(largest, fileSize);
    if (c.served) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(largest, u64{c.width} * c.height * 3);
      EXPECT_EQ(out.dataSize, largest);
    } else {
      EXPECT_EQ(status, LumetraC_ThumbnailUnavailable);
      // The allocator was not asked for any bytes, and data stays null, in contrast to the
      // container without a thumbnail above.
      EXPECT_EQ(largest, 0u);
      EXPECT_EQ(out.data, nullptr);
    }
  }
}

TEST(CaptureImage, ImagesHaveDistinctIds) {
  const std::string path = WriteContainer("ids.oxr", BaseContainer({}));
  // Both images are open on the same path at once, so the id belongs to the object and not to the
  // file.
  CaptureImage a(nullptr, path), b(nullptr, path);
  EXPECT_NE(a.ImageId(), b.ImageId());
}

}  // namespace
}  // namespace Vm::LumetraC

/*
 * Builds small capture containers byte by byte, opens them through CaptureFile and compares its
 * answers with values worked out by hand. The builder functions return the bytes together with the
 * expected answers, the opening helpers connect a data source, a row-offset table and a
 * CaptureFile, and the tests then query the result. Damaged input is mostly made by patching
 * single fields of a well-formed container or overriding them in the writer, so that one defect is
 * tested at a time. Nearly all cases run in little-endian (II) and big-endian (MM) form, and
 * results are expected in host order except for frames, which come back as stored. The row-offset
 * table has to be set before the source is attached, because opening is what fills it.
 */
#include "capture/CaptureFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/ThreadPool.h"
#include "support/ByteWriter.h"
#include "support/CaptureFormatWriter.h"
#include "support/ContainerWriters.h"
#include "support/LogCapture.h"
#include "support/MemoryAccessor.h"
#include "support/RawContainers.h"
#include "support/SparseAccessor.h"
#include "support/TempFiles.h"

namespace Vm::IC {
namespace {

using lumetra::test::BuildDng;
using lumetra::test::BuildExifCapture;
using lumetra::test::BuildHeaderless;
using lumetra::test::BuildPlainTiff;
using lumetra::test::BuildRawH;
using lumetra::test::BuildZip;
using lumetra::test::ByteWriter;
using lumetra::test::CaptureFormatWriter;
using lumetra::test::DngValues;
using lumetra::test::ExifValues;
using lumetra::test::LogCapture;
using lumetra::test::MemoryAccessor;
using lumetra::test::PatternRgb;
using lumetra::test::RawHHeader;
using lumetra::test::RawPlane;
using lumetra::test::RgbImage;
using lumetra::test::SampleBytes;
using lumetra::test::SparseAccessor;
using lumetra::test::TiffBuilt;
using lumetra::test::ZipEntry;

// ---------------------------------------------------------------------------
// One capture, as every container kind carries it.

constexpr u32 kWidth = 20;
// Width and height differ, so swapping them shows up as a wrong size. Both exceed the margins of
// 12 columns and 11 rows that a plain TIFF loses from its active area, which leaves 8 x 3 there.
constexpr u32 kHeight = 14;
// The nine coefficients are all exactly representable as floats and include negative values and a
// zero, so they can be compared bit for bit after a round trip through either byte order.
constexpr f32 kMatrix[9] = {1.5f, -0.25f, -0.25f, -0.125f, 1.25f, -0.125f, 0.0f, -0.5f, 1.5f};
constexpr f32 kBalance[3] = {2.0f, 1.0f, 1.75f};
constexpr char kLens[] = "Lens 35mm";

// Gives a repeatable byte sequence in which neighbours differ by 13 modulo 256, so a read that
// starts one byte off does not match. Pattern(3, 0x11) is 0x11, 0x1E, 0x2B.
std::vector<u8> Pattern(u32 n, u8 seed) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + 13 * i);
  return v;
}

// Meant for ZIP header fields, which are little-endian whatever the byte order of the capture
// inside. The at() access throws if a patch would fall outside the buffer, so a wrong position
// fails loudly instead of corrupting memory.
void PatchLe32(std::vector<u8>& b, u64 at, u32 v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<u8>(v >> (8 * i));
}
// Overwrites four bytes in the container's own order: 0x01020304 becomes 01 02 03 04 when big is
// set and 04 03 02 01 otherwise. The size of the buffer never changes, so offsets stored elsewhere
// in the container stay right.
void Patch32(std::vector<u8>& b, u64 at, u32 v, bool big) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<u8>(v >> (big ? 8 * (3 - i) : 8 * i));
}
// The low byte goes to the second position in big-endian order and to the first in little-endian
// order, so 0x002B is written as 00 2B or 2B 00.
void Patch16(std::vector<u8>& b, u64 at, u16 v, bool big) {
  b.at(at + (big ? 1 : 0)) = static_cast<u8>(v);
  b.at(at + (big ? 0 : 1)) = static_cast<u8>(v >> 8);
}

// The step of 257 is 0x0101, so both bytes of a sample move together until one carries: Words(3,
// 0x0A0B) is 0x0A0B, 0x0B0C, 0x0C0D. Large counts wrap at 16 bits, which is harmless because
// expected and written data come from the same call.
std::vector<u16> Words(u32 n, u16 seed) {
  std::vector<u16> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<u16>(seed + 257 * i);
  return v;
}

// Copies the words as they lie in memory, which gives the form the reader is expected to return
// for 16-bit tags whatever the order of the container.
std::vector<u8> HostBytes(const std::vector<u16>& v) {
  std::vector<u8> b(v.size() * 2);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Takes bit patterns rather than converted values, so what is written and what is read back can be
// compared without rounding.
std::vector<u8> FloatBytes(const f32* v, u32 n) {
  std::vector<u8> b(n * 4);
  std::memcpy(b.data(), v, b.size());
  return b;
}

// The 37 bytes are an odd length on purpose of the comparison: a reader that rounded the frame up
// to whole words would run into the guard bytes the tests place behind it.
const std::vector<u8> kFrame = Pattern(37, 0x11);  // compressed frame of the capture kinds
const std::vector<u8> kCalibration = Pattern(24, 0x40);
// Two words per row make 28 words, or 56 bytes, which is the kHeight * 4 expected in
// blackClampSizes.
const std::vector<u16> kRowBlack = Words(kHeight * 2, 0x0101);    // tag 601
// Two words per column make 40 words, or 80 bytes. The start value differs from that of the row
// table, so the two tables cannot be confused when they are joined into one block.
const std::vector<u16> kColumnBlack = Words(kWidth * 2, 0x2002);  // tag 600

// Produces evenly spaced offsets starting at 0; RowOffsets(4, 3) is 0, 3, 6, 9. The step lets a
// test tell two tables of the same length apart.
std::vector<u32> RowOffsets(u32 rows, u32 step) {
  std::vector<u32> v(rows);
  for (u32 i = 0; i < rows; ++i) v[i] = i * step;
  return v;
}

// The capture-format container of the capture. Raw format 5 needs row offsets.
CaptureFormatWriter CaptureScene(bool big) {
  // These tags are the counterpart of CaptureSceneInfo, so a value changed here has to be changed
  // there too. Tags 264 and 265 give the full size, 266 to 269 give left, top, width and height of
  // the active area, and 601 together with 600 selects black-clamp layout 5.
  CaptureFormatWriter w(big);
  w.Value(256, 1)
      .Value(259, 19)
      .Value(261, 200)
      .Data(262, 4, FloatBytes(kMatrix, 9))
      .Data(263, 4, FloatBytes(kBalance, 3))
      .Value(264, kWidth)
      .Value(265, kHeight)
      .Value(266, 2)
      .Value(267, 1)
      .Value(268, 16)
      .Value(269, 12)
      .Value(270, 5)
      .Data(271, 1, kFrame)
      .Data(272, 1, kCalibration)
      .Value(523, 2)
      .Value(524, 3)
      .U32s(540, RowOffsets(kHeight, 3))
      .Value(541, 256)
      .Value(542, 7)
      .Value(546, 4)
      .Value(548, 9)
      .Value(553, 0x553)
      .U16s(601, kRowBlack)
      .U16s(600, kColumnBlack)
      .Float(1025, 2.5f)
      .Text(1042, kLens);
  return w;
}

// Describes what the reader reports for values the container does not carry. The aperture is the
// float with all bits set, which is a NaN, so it can be checked only by its bits and not with a
// floating-point comparison.
CaptureInfo DefaultInfo() {
  CaptureInfo i;
  i.apertureValue = std::bit_cast<f32>(0xFFFFFFFFu);
  i.gainExponent = 0xFFFFFFFFu;
  i.gainFactor = 1.0f;
  return i;
}

// Starts from the defaults and fills in what the tags of CaptureScene should yield. Some values
// are translated and not copied: orientation code 1 becomes a rotation of 90 degrees, and the
// block sizes are in bytes, not in elements.
CaptureInfo CaptureSceneInfo() {
  CaptureInfo i = DefaultInfo();
  i.fullWidth = kWidth;
  i.fullHeight = kHeight;
  i.activeLeft = 2;
  i.activeTop = 1;
  i.activeWidth = 16;
  i.activeHeight = 12;
  i.rotation = 90;
  i.rawFormatCode = 5;
  std::memcpy(i.colorBalance, kBalance, sizeof kBalance);
  std::memcpy(i.colorMatrix, kMatrix, sizeof kMatrix);
  i.sensorType = 19;
  i.apertureValue = 2.5f;
  // Copies ten bytes, the nine characters and their terminator. ExpectInfo compares the whole
  // array, so the bytes behind the terminator have to match as well.
  std::memcpy(i.lensName, kLens, sizeof kLens);
  i.blackLevel = 256;
  i.gainExponent = 2;
  i.baseGain = 3;
  // No tag in the scene sets this factor; it follows from tag 259. Tag 581 would replace it, as
  // the Sensor19Tag581 case shows.
  i.gainFactor = 1.2f;  // the default of sensor type 19
  i.iso = 200;
  i.blackClampFactor = 7;
  i.tag553 = 0x553;
  i.rowBlackCount = 4;
  i.columnBlackCount = 9;
  i.calibrationSize = static_cast<u32>(kCalibration.size());
  // Indexed by the reader's own block constants, one slot per clamp tag, in bytes: 14 * 4 = 56 for
  // the rows here and 20 * 4 = 80 for the columns on the next line.
  i.blackClampSizes[kBlackClamp601] = kHeight * 4;
  i.blackClampSizes[kBlackClamp600] = kWidth * 4;
  i.frameSize = static_cast<u32>(kFrame.size());
  return i;
}

// Checks field by field with non-fatal expectations, so one run reports each field that differs. A
// new field of CaptureInfo is not covered until a line for it is added here.
void ExpectInfo(const CaptureInfo& want, const CaptureInfo& got) {
  // Floats are compared as bit patterns because the default aperture is a NaN, which is unequal
  // even to itself. This also keeps 0.0 and -0.0 apart.
  auto bits = [](f32 f) { return std::bit_cast<u32>(f); };
  EXPECT_EQ(got.fullWidth, want.fullWidth);
  EXPECT_EQ(got.fullHeight, want.fullHeight);
  EXPECT_EQ(got.activeLeft, want.activeLeft);
  EXPECT_EQ(got.activeTop, want.activeTop);
  EXPECT_EQ(got.activeWidth, want.activeWidth);
  EXPECT_EQ(got.activeHeight, want.activeHeight);
  EXPECT_EQ(got.rotation, want.rotation);
  EXPECT_EQ(got.rawFormatCode, want.rawFormatCode);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(bits(got.colorBalance[k]), bits(want.colorBalance[k])) << k;
  for (int k = 0; k < 9; ++k) EXPECT_EQ(bits(got.colorMatrix[k]), bits(want.colorMatrix[k])) << k;
  EXPECT_EQ(got.sensorType, want.sensorType);
  EXPECT_EQ(bits(got.apertureValue), bits(want.apertureValue));
  // Covers the full array and not just the text up to the terminator, so stray bytes copied from
  // behind the tag's data are noticed.
  EXPECT_EQ(std::memcmp(got.lensName, want.lensName, sizeof got.lensName), 0);
  EXPECT_EQ(got.blackLevel, want.blackLevel);
  EXPECT_EQ(got.gainExponent, want.gainExponent);
  EXPECT_EQ(got.baseGain, want.baseGain);
  EXPECT_EQ(bits(got.gainFactor), bits(want.gainFactor));
  EXPECT_EQ(got.iso, want.iso);
  EXPECT_EQ(got.blackClampFactor, want.blackClampFactor);
  EXPECT_EQ(got.tag553, want.tag553);
  EXPECT_EQ(got.rowBlackCount, want.rowBlackCount);
  EXPECT_EQ(got.columnBlackCount, want.columnBlackCount);
  EXPECT_EQ(got.rgbWidth, want.rgbWidth);
  EXPECT_EQ(got.rgbHeight, want.rgbHeight);
  EXPECT_EQ(got.calibrationSize, want.calibrationSize);
  for (u32 k = 0; k < kBlackClampBlockCount; ++k) EXPECT_EQ(got.blackClampSizes[k], want.blackClampSizes[k]) << k;
  EXPECT_EQ(got.frameSize, want.frameSize);
}

// ---------------------------------------------------------------------------
// Opening.

struct Opened {
  // The file works through plain pointers to the source and the table, so the three have to live
  // together. Members are destroyed in reverse order, which removes the file before what it points
  // to. Moving the struct keeps those pointers valid, since neither the heap object nor the
  // vector's buffer changes its address.
  std::unique_ptr<DataAccessor> source;
  std::vector<u32> table;
  std::unique_ptr<CaptureFile> file;
  bool ok = false;
};

// Without a table the open still goes ahead, which lets tests check containers that cannot be used
// unless one is set. The result of Attach is stored and not asserted, because many callers expect
// a refusal.
Opened OpenSource(std::unique_ptr<DataAccessor> source, bool withTable = true) {
  Opened o;
  o.source = std::move(source);
  // The table needs its full size before its address is handed over; growing it later could move
  // the buffer and leave the file with a stale pointer. The zeros also give entries that are not
  // read a known value.
  o.table.assign(kRowOffsetTableEntries, 0);
  o.file = std::make_unique<CaptureFile>(nullptr);
  if (withTable) o.file->SetRowOffsetTable(o.table.data());
  // The second argument turns on the reading of Exif data. The one test that needs it off attaches
  // by hand instead of using this helper.
  o.ok = o.file->Attach(o.source.get(), true);
  return o;
}

Opened OpenMemory(const std::vector<u8>& bytes, bool withTable = true) {
  return OpenSource(std::make_unique<MemoryAccessor>(bytes), withTable);
}

// Goes through a real file and FileAccessor, so that the file-backed path is tested as well as the
// in-memory one. The running number gives each call its own name within the process, so a
// container opened earlier is not overwritten.
Opened OpenFile(const std::vector<u8>& bytes) {
  static int serial = 0;
  const auto path = lumetra::test::WriteTempFile("capture-" + std::to_string(serial++) + ".oxr", bytes);
  return OpenSource(std::make_unique<FileAccessor>(path.string(), false));
}

// Opens with standard output captured (TIFF kinds print their sizes).
Opened OpenQuietly(const std::vector<u8>& bytes, bool withTable = true) {
  // Google Test allows one capture of standard output at a time, so this must not be called while
  // the caller is capturing too. The text is dropped; a test that wants to check it has to capture
  // around OpenMemory or OpenFile itself.
  testing::internal::CaptureStdout();
  Opened o = OpenMemory(bytes, withTable);
  testing::internal::GetCapturedStdout();
  return o;
}

// ---------------------------------------------------------------------------
// Every container kind in both byte orders.

struct TiffTagExpect {
  // One expected answer for a TIFF tag: the element type and count as stored in the entry, and the
  // value converted to host order. The length of hostBytes doubles as the expected byte size.
  u16 tag;
  u16 type;
  u32 count;
  std::vector<u8> hostBytes;  // what ReadTiffTag gives
};

// Pairs the bytes of a container with what the reader should answer for it. Fields left at their
// initial values mean that the kind does not offer that item, and OpensAndAnswersEveryQuery then
// expects the query to fail.
struct Container {
  std::vector<u8> bytes;
  u32 kind = 0;
  CaptureInfo info;
  std::string stdoutText;
  std::vector<u8> frame;
  std::vector<u8> thumbnail;    // empty: no thumbnail
  std::vector<u8> calibration;  // empty: no blob
  // 0 stands for no black-clamp layout. The query is then expected to leave the caller's variable
  // untouched and to return a total of 0.
  u32 layout = 0;
  std::vector<u8> blackClamp;
  std::vector<u32> rowOffsets;  // empty: not needed, the marker stays
  bool captureTags = false;
  std::vector<TiffTagExpect> tiffTags;
};

// Layout 5 puts the row table in front of the column table: 56 bytes of tag 601, then 80 bytes of
// tag 600, 136 in total.
std::vector<u8> SceneBlackClamp() {
  std::vector<u8> b = HostBytes(kRowBlack);
  const std::vector<u8> c = HostBytes(kColumnBlack);
  b.insert(b.end(), c.begin(), c.end());
  return b;
}

// The plain form of the scene. ZipContainer builds on it, so a change here affects both kinds.
Container CaptureContainer(bool big) {
  Container c;
  c.bytes = CaptureScene(big).Build();
  c.kind = kCaptureKindCapture;
  c.info = CaptureSceneInfo();
  c.frame = kFrame;
  c.calibration = kCalibration;
  c.layout = 5;
  c.blackClamp = SceneBlackClamp();
  c.rowOffsets = RowOffsets(kHeight, 3);
  c.captureTags = true;
  return c;
}

// Keeps the expectations of the plain capture and replaces just the bytes. They can hold only if
// the reader counts offsets from the start of the entry's data and not from the start of the ZIP
// file.
Container ZipContainer(bool big) {
  Container c = CaptureContainer(big);
  // An entry in front of the capture forces the reader to walk from one header to the next, and
  // moves the capture away from the start of the file.
  ZipEntry notes{"notes.txt", Pattern(11, 0x30), 0, {}};
  // The four bytes of extra field lie between the entry's name and its data, so a reader that
  // ignored their length would begin four bytes too early. The 0 is the ZIP method for stored
  // data.
  ZipEntry raw{"0.oxr", c.bytes, 0, {0xCA, 0xFE, 0x00, 0x00}};
  c.bytes = BuildZip({notes, raw});
  return c;
}

// Builds the older fixed-size header, followed by the frame and the calibration blob without gaps.
// It has no row offsets and no black-clamp tables, so those expectations stay empty.
Container LegacyContainer(bool big) {
  RawHHeader h;
  h.width = 3;  // the legacy header's first word is the orientation code
  h.height = 77;
  h.sensor = 7;
  h.t261 = 100;
  std::memcpy(h.matrix, kMatrix, sizeof kMatrix);
  std::memcpy(h.balance, kBalance, sizeof kBalance);
  // Stands for tags 264 to 270 in that order: full size, active area at 0, 0 with the full size,
  // and raw format 0. That format does not require row offsets.
  const u32 t264to270[7] = {kWidth, kHeight, 0, 0, kWidth, kHeight, 0};
  std::memcpy(h.t264to270, t264to270, sizeof t264to270);
  // The offsets have to follow the order in which the parts are appended below. The frame starts
  // right behind the header and the blob 37 bytes later, and both have to be set before BuildRawH
  // serialises the header.
  h.frameOffset = kCaptureLegacyHeaderSize;
  h.frameSize = static_cast<u32>(kFrame.size());
  h.calibOffset = h.frameOffset + h.frameSize;
  h.calibSize = static_cast<u32>(kCalibration.size());
  Container c;
  c.bytes = BuildRawH(h, big);
  c.bytes.insert(c.bytes.end(), kFrame.begin(), kFrame.end());
  c.bytes.insert(c.bytes.end(), kCalibration.begin(), kCalibration.end());
  c.kind = kCaptureKindCapture;
  c.info = DefaultInfo();
  c.info.fullWidth = c.info.activeWidth = kWidth;
  c.info.fullHeight = c.info.activeHeight = kHeight;
  // Orientation code 3, stored in the first word of the header, means 180 degrees.
  c.info.rotation = 180;
  c.info.sensorType = 7;
  c.info.iso = 100;
  std::memcpy(c.info.colorMatrix, kMatrix, sizeof kMatrix);
  std::memcpy(c.info.colorBalance, kBalance, sizeof kBalance);
  c.info.frameSize = h.frameSize;
  c.info.calibrationSize = h.calibSize;
  c.frame = kFrame;
  // The legacy header declares the blob as 4-byte elements: a big-endian
  // container swaps them like every such block.
  c.calibration = kCalibration;
  // Reverses each group of four bytes, so 40 4D 5A 67 becomes 67 5A 4D 40. The blob is 24 bytes
  // long, which leaves no incomplete group at the end.
  if (big) {
    for (size_t k = 0; k + 4 <= c.calibration.size(); k += 4) {
      std::swap(c.calibration[k], c.calibration[k + 3]);
      std::swap(c.calibration[k + 1], c.calibration[k + 2]);
    }
  }
  c.captureTags = true;
  return c;
}

// Eight pixels of three bytes make 24 bytes. Its size differs from the raw frame's, so a test
// notices if the reader takes the wrong image for the thumbnail.
const RgbImage kThumbnail = PatternRgb(4, 2, 0x21);

// A single SHORT fits into the value field of its entry, and the expected answer is its two bytes
// in host order.
TiffTagExpect IsoTag(u16 iso) {
  return {lumetra::test::kExifIsoTag, kTiffShort, 1, HostBytes({iso})};
}

Container ExifContainer(bool big) {
  // The Exif values all have capture tags that replace them.
  ExifValues exif;
  // The capture's own tag 261 says 200, so Info() has to report 200 while a direct query for the
  // Exif tag still returns 400. In the same way, the aperture stays 2.5 and not 28/10, and the
  // active area stays 16 x 12 and not 999 x 888.
  exif.iso = 400;
  exif.aperture = {{28, 10}};
  exif.compressedBits = {{4, 1}};
  exif.pixelX = 999;
  exif.pixelY = 888;
  Container c;
  c.bytes = BuildExifCapture(big, CaptureScene(big).Build(), kThumbnail, exif).bytes;
  c.kind = kCaptureKindExif;
  c.info = CaptureSceneInfo();
  // The thumbnail size is the one thing the TIFF structure adds to the capture's values.
  c.info.rgbWidth = kThumbnail.width;
  c.info.rgbHeight = kThumbnail.height;
  c.frame = kFrame;
  c.thumbnail = kThumbnail.pixels;
  c.calibration = kCalibration;
  c.layout = 5;
  c.blackClamp = SceneBlackClamp();
  c.rowOffsets = RowOffsets(kHeight, 3);
  c.captureTags = true;
  c.tiffTags = {IsoTag(400)};
  return c;
}

// Writes the samples in the order of the container. The reader is expected to pass the 560 bytes
// of the frame on unchanged, so the tests compare against this strip and not against host-order
// words.
std::vector<u8> RawStrip(bool big) { return SampleBytes(big, Words(kWidth * kHeight, 0x0A0B)); }

// There are no capture tags here, so the values come from the TIFF structure and the Exif data:
// 400 for the ISO, 28/10 for the aperture, and 4/1 compressed bits for raw format 4.
Container PlainTiffContainer(bool big) {
  ExifValues exif;
  exif.iso = 400;
  exif.aperture = {{28, 10}};
  exif.compressedBits = {{4, 1}};  // raw format 4 needs no row offsets
  const RawPlane raw{kWidth, kHeight, RawStrip(big)};
  Container c;
  c.bytes = BuildPlainTiff(big, kThumbnail, raw, exif).bytes;
  c.kind = kCaptureKindTiff;
  c.info = DefaultInfo();
  c.info.fullWidth = kWidth;
  c.info.fullHeight = kHeight;
  // Without pixel dimensions in the Exif data, the active area is the full size less fixed
  // margins: 20 - 12 = 8 columns and 14 - 11 = 3 rows.
  c.info.activeWidth = kWidth - 12;
  c.info.activeHeight = kHeight - 11;
  c.info.rawFormatCode = 4;
  c.info.iso = 400;
  c.info.apertureValue = 28.0f / 10.0f;
  c.info.rgbWidth = kThumbnail.width;
  c.info.rgbHeight = kThumbnail.height;
  c.info.frameSize = kWidth * kHeight * 2;
  // Part of the tested behaviour: opening this kind prints the frame size, including the two
  // blanks between the numbers.
  c.stdoutText = "Tiff: 20  14\n";
  c.frame = raw.strip;
  c.thumbnail = kThumbnail.pixels;
  // Both the thumbnail's directory and the raw one have an ImageWidth. The expected 20 is that of
  // the raw frame and not the thumbnail's 4.
  c.tiffTags = {IsoTag(400), {TiffTag::ImageWidth, kTiffShort, 1, HostBytes({kWidth})}};
  return c;
}

Container DngContainer(bool big) {
  ExifValues exif;
  exif.iso = 800;
  exif.aperture = {{4, 1}};
  DngValues dng;
  // Compression 7 is expected to be reported as raw format 20, while DngBalanceFromAsShotNeutral
  // checks that Compression 1 gives 0.
  dng.compression = 7;
  // The order is top, left, bottom, right, with the last two exclusive. That gives left 2, top 1,
  // a width of 18 - 2 = 16 and a height of 13 - 1 = 12.
  dng.activeArea = {{1, 2, 13, 18}};
  // The balance is the reciprocal of each neutral value: 1/2 gives 2.0, 1/1 gives 1.0 and 2/3
  // gives 1.5.
  dng.asShotNeutral = {{{1, 2}, {1, 1}, {2, 3}}};
  const RawPlane raw{kWidth, kHeight, RawStrip(big)};
  Container c;
  c.bytes = BuildDng(big, kThumbnail, raw, dng, exif).bytes;
  c.kind = kCaptureKindDng;
  c.info = DefaultInfo();
  c.info.fullWidth = kWidth;
  c.info.fullHeight = kHeight;
  c.info.activeLeft = 2;
  c.info.activeTop = 1;
  c.info.activeWidth = 16;
  c.info.activeHeight = 12;
  c.info.rawFormatCode = 20;
  c.info.colorBalance[0] = 2.0f;
  c.info.colorBalance[1] = 1.0f;
  c.info.colorBalance[2] = 1.5f;
  c.info.iso = 800;
  c.info.apertureValue = 4.0f;
  c.info.rgbWidth = kThumbnail.width;  // the preview
  c.info.rgbHeight = kThumbnail.height;
  c.info.frameSize = kWidth * kHeight * 2;
  c.stdoutText = "DNG: 20  14\n";
  c.frame = raw.strip;
  // The raw IFD's width wins over the preview's, which was read before it.
  c.tiffTags = {IsoTag(800),
                {TiffTag::ImageWidth, kTiffLong, 1, {kWidth, 0, 0, 0}},
                {lumetra::test::kDngVersionTag, kTiffByte, 4, {1, 4, 0, 0}}};
  return c;
}

// The parameter is unnamed because this format has a single byte order; it is there to match the
// signature of the other builders. Apart from size and frame, the expected values are the
// defaults, since the header holds nothing but a width and a height.
Container HeaderlessContainer(bool) {
  const std::vector<u16> samples = Words(kWidth * kHeight, 0x0C0D);
  Container c;
  c.bytes = BuildHeaderless(kWidth, kHeight, samples);
  c.kind = kCaptureKindHeaderless;
  c.info = DefaultInfo();
  c.info.fullWidth = kWidth;
  c.info.fullHeight = kHeight;
  c.info.frameSize = kWidth * kHeight * 2;
  c.frame = HostBytes(samples);
  return c;
}

// Holds the builder and not the finished container, so the bytes are made when a test runs and not
// when the tests are registered.
struct KindCase {
  std::string name;
  bool big;
  std::function<Container(bool)> build;
};

// Six kinds in two byte orders and one headerless case give 13 entries. The names become parts of
// test names, so they have to be unique and consist of letters, digits and underscores.
std::vector<KindCase> KindCases() {
  const std::vector<std::pair<std::string, std::function<Container(bool)>>> kinds = {
      {"Capture", CaptureContainer}, {"Zip", ZipContainer},         {"Legacy", LegacyContainer},
      {"Exif", ExifContainer},       {"Tiff", PlainTiffContainer},  {"Dng", DngContainer},
  };
  std::vector<KindCase> cases;
  for (const auto& [name, build] : kinds) {
    cases.push_back({name + "II", false, build});
    cases.push_back({name + "MM", true, build});
  }
  cases.push_back({"Headerless", false, HeaderlessContainer});  // one byte order only
  return cases;
}

// Needs no set-up of its own; each parameter brings its builder and byte order, and the name
// generator below turns its name into the test's suffix.
class ContainerKinds : public testing::TestWithParam<KindCase> {};
INSTANTIATE_TEST_SUITE_P(All, ContainerKinds, testing::ValuesIn(KindCases()),
                         [](const auto& info) { return info.param.name; });

// Asks one container after another the same series of questions, so a kind that lacks an item is
// tested for refusing it as well as the other kinds for delivering it.
TEST_P(ContainerKinds, OpensAndAnswersEveryQuery) {
  const Container c = GetParam().build(GetParam().big);
  LogCapture log;
  testing::internal::CaptureStdout();
  // Uses OpenFile directly, because the printed text is compared here and a second capture inside
  // the helper would collide with this one.
  Opened o = OpenFile(c.bytes);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdoutText);
  ASSERT_TRUE(o.ok);
  CaptureFile& f = *o.file;
  EXPECT_EQ(f.Kind(), c.kind);
  ExpectInfo(c.info, f.Info());

  // The frame, with a guard after it.
  std::vector<u8> frame(f.Info().frameSize + 4, 0xEE);
  // Fatal on failure, since comparing a buffer that was not filled would add nothing but noise.
  ASSERT_TRUE(f.ReadRawImage(frame.data()));
  EXPECT_EQ(std::vector<u8>(frame.begin(), frame.end() - 4), c.frame);
  EXPECT_EQ(std::vector<u8>(frame.end() - 4, frame.end()), std::vector<u8>(4, 0xEE));

  // The thumbnail at its own size or asked by size; any other size fails.
  std::vector<u8> thumb(c.thumbnail.size() + 3, 0xEE);
  EXPECT_EQ(f.ReadThumbnail(thumb.data(), 0, 0), !c.thumbnail.empty());
  if (!c.thumbnail.empty()) {
    EXPECT_EQ(std::vector<u8>(thumb.begin(), thumb.end() - 3), c.thumbnail);
    EXPECT_TRUE(f.ReadThumbnail(thumb.data(), f.Info().rgbWidth, f.Info().rgbHeight));
    EXPECT_FALSE(f.ReadThumbnail(thumb.data(), f.Info().rgbWidth + 1, f.Info().rgbHeight));
    EXPECT_FALSE(f.ReadThumbnail(nullptr, 0, 0));
  }
  EXPECT_EQ(std::vector<u8>(thumb.end() - 3, thumb.end()), std::vector<u8>(3, 0xEE));

  // The extra byte keeps the pointer non-null when there is no blob, which makes the expected
  // failure mean that there is no data.
  std::vector<u8> blob(c.calibration.size() + 1, 0xEE);
  EXPECT_EQ(f.ReadCalibrationData(blob.data()), !c.calibration.empty());
  if (!c.calibration.empty()) {
    EXPECT_EQ(std::vector<u8>(blob.begin(), blob.end() - 1), c.calibration);
  }

  // 99 is no valid layout number and shows whether the call wrote to the variable. For a container
  // without clamp tables it has to survive.
  u32 layout = 99;
  const u32 total = f.GetBlackClampLayout(layout);
  EXPECT_EQ(total, c.blackClamp.size());
  EXPECT_EQ(layout, c.layout ? c.layout : 99u);
  if (c.layout) {
    std::vector<u8> block(total);
    ASSERT_TRUE(f.ReadBlackClampBlock(block.data(), total, layout));
    EXPECT_EQ(block, c.blackClamp);
  }

  // Entry 0 holds the marker when opening succeeded without reading offsets. Otherwise the first
  // kHeight entries have to equal the offsets that were written.
  if (c.rowOffsets.empty()) {
    EXPECT_EQ(o.table[0], kRowOffsetsNotRead);
  } else {
    EXPECT_EQ(std::vector<u32>(o.table.begin(), o.table.begin() + c.rowOffsets.size()), c.rowOffsets);
  }

  // Capture tags: an UNDEFINED block, a LONG value; only whole reads.
  u16 type = 0;
  u32 count = 0, value = 0;
  if (c.captureTags) {
    // A preset value that the call must leave alone, because a block of 36 bytes does not fit into
    // an entry's value word.
    value = 12345;
    // The return value is in bytes and the count is in elements: nine floats of four bytes give 36
    // and 9, even though the type is reported as UNDEFINED.
    EXPECT_EQ(f.GetCaptureTagInfo(262, &type, &count, &value), 36u);
    EXPECT_EQ(type, kTiffUndefined);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(value, 12345u);  // a block has no inline value
    f32 matrix[9] = {};
    // A buffer of 32 bytes could hold eight of the nine floats, but a partial read is refused and
    // not cut short.
    EXPECT_FALSE(f.ReadCaptureTag(262, matrix, 32));
    ASSERT_TRUE(f.ReadCaptureTag(262, matrix, 36));
    EXPECT_EQ(std::memcmp(matrix, kMatrix, sizeof matrix), 0);
    EXPECT_EQ(f.GetCaptureTagInfo(261, &type, &count, &value), 4u);
    EXPECT_EQ(type, kTiffLong);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(value, f.Info().iso);
    // The legacy header carries neither the lens name nor the aperture, so a result of 0 is
    // accepted here and the details are checked only if the tag exists.
    if (f.GetCaptureTagInfo(1042, &type, &count, nullptr)) {
      EXPECT_EQ(type, kTiffAscii);
      // The count includes the terminating zero: nine characters and one byte make 10.
      EXPECT_EQ(count, sizeof kLens);
    }
    if (f.GetCaptureTagInfo(1025, &type, &count, nullptr)) {
      EXPECT_EQ(type, kTiffFloat);
      EXPECT_EQ(count, 1u);
    }
  } else {
    type = 1;
    EXPECT_EQ(f.GetCaptureTagInfo(262, &type, &count, &value), 0u);
    EXPECT_EQ(type, 1);  // nothing written for an absent tag
    f32 matrix[9];
    EXPECT_FALSE(f.ReadCaptureTag(262, matrix, 36));
  }

  for (const TiffTagExpect& t : c.tiffTags) {
    SCOPED_TRACE("TIFF tag " + std::to_string(t.tag));
    EXPECT_EQ(f.GetTiffTagInfo(t.tag, &type, &count, &value), t.hostBytes.size());
    EXPECT_EQ(type, t.type);
    EXPECT_EQ(count, t.count);
    std::vector<u8> got(t.hostBytes.size());
    // A buffer one byte too small has to be refused as a whole, even for tags whose value sits
    // inside the entry.
    EXPECT_FALSE(f.ReadTiffTag(t.tag, got.data(), static_cast<u32>(got.size() - 1)));
    ASSERT_TRUE(f.ReadTiffTag(t.tag, got.data(), static_cast<u32>(got.size())));
    EXPECT_EQ(got, t.hostBytes);
  }
  // None of the containers writes this tag, so the answer has to be 0 for each kind, including
  // those without any TIFF structure.
  EXPECT_EQ(f.GetTiffTagInfo(65111, &type, &count, &value), 0u);

  // A well-formed container must open without a log line. Malformed input is where the other tests
  // expect them.
  EXPECT_TRUE(log.Lines().empty());
}

// ---------------------------------------------------------------------------
// Identification by the first word, and inside a ZIP wrapper.

TEST(Identification, EveryKindBothByteOrdersZipAndHeaderless) {
  // A compact table of bytes and the expected outcome. The kind is looked at only where the open
  // should succeed, so refused cases put 0 there.
  struct Case {
    std::string name;
    std::vector<u8> bytes;
    u32 declaredSize;  // > bytes.size(): a sparse source
    bool ok;
    u32 kind;          // after a successful open
  };
  std::vector<Case> cases;
  const RawPlane rawII{kWidth, kHeight, RawStrip(false)};
  const RawPlane rawMM{kWidth, kHeight, RawStrip(true)};
  for (const bool big : {false, true}) {
    const std::string order = big ? "MM" : "II";
    const RawPlane& raw = big ? rawMM : rawII;
    const std::vector<u8> capture = CaptureScene(big).Build();
    cases.push_back({"Capture" + order, capture, 0, true, kCaptureKindCapture});
    cases.push_back({"RawH" + order, LegacyContainer(big).bytes, 0, true, kCaptureKindCapture});
    cases.push_back({"Exif" + order, BuildExifCapture(big, capture, kThumbnail).bytes, 0, true, kCaptureKindExif});
    cases.push_back({"Tiff" + order, BuildPlainTiff(big, kThumbnail, raw).bytes, 0, true, kCaptureKindTiff});
    cases.push_back({"Dng" + order, BuildDng(big, kThumbnail, raw, DngValues{}).bytes, 0, true, kCaptureKindDng});
    // The entry name is tried in upper and in lower case, and in first and second place, so
    // neither the case of the letters nor the position may matter.
    cases.push_back({"ZipFirstEntry" + order, BuildZip({{"0.OXR", capture, 0, {}}}), 0, true, kCaptureKindCapture});
    cases.push_back({"ZipSecondEntryLowerCase" + order,
                     BuildZip({{"a.txt", Pattern(9, 1), 0, {}}, {"0.oxr", capture, 0, {}}}), 0, true,
                     kCaptureKindCapture});
    // Bytes 2 and 3 of a TIFF header hold the number 42. With 43 the byte-order mark is still
    // right, but the file has to be refused instead of being read as a classic TIFF.
    std::vector<u8> badMagic = BuildPlainTiff(big, kThumbnail, raw).bytes;
    Patch16(badMagic, 2, 43, big);
    cases.push_back({"TiffMagic43" + order, badMagic, 0, false, 0});
  }
  const std::vector<u8> capture = CaptureScene(false).Build();
  // Without "0.OXR" the signature word is taken as a headerless header:
  // 0x4B50 x 0x0403 pixels, which only a file of that size holds.
  const std::vector<u8> zipWithout = BuildZip({{"0.OXS", capture, 0, {}}, {"00.OXR", capture, 0, {}}});
  // The ZIP signature PK 03 04 read as two little-endian words is 19280 x 1027, or 19800560
  // pixels. At two bytes each plus the four-byte header, the source has to claim 39601124 bytes
  // before the headerless reading is accepted.
  const u32 zipPixels = 0x4B50u * 0x0403u;
  cases.push_back({"ZipWithoutTheEntry", zipWithout, 0, false, 0});
  cases.push_back({"ZipWithoutTheEntryLargeEnough", zipWithout, 4 + zipPixels * 2, true, kCaptureKindHeaderless});
  cases.push_back({"Headerless", BuildHeaderless(kWidth, kHeight, Words(kWidth * kHeight, 1)), 0, true,
                   kCaptureKindHeaderless});
  // "IIII" and "MMMM" are capture-format marks, not TIFF byte orders.
  cases.push_back({"MarkWithUnknownFormat", {'I', 'I', 'I', 'I', 'X', 'X', 'X', 'X', 0, 0, 0, 0}, 0, false, 0});
  cases.push_back({"Empty", {}, 0, false, 0});
  // One byte short of the four that identification needs, although the three that are there look
  // like the start of a TIFF file.
  cases.push_back({"ThreeBytes", {'I', 'I', '*'}, 0, false, 0});

  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    // A declared size of 0 means the bytes are the whole source. Otherwise the sparse source
    // reports the larger size without the test having to allocate it.
    Opened o = c.declaredSize ? OpenSource(std::make_unique<SparseAccessor>(c.bytes, c.declaredSize))
                              : OpenMemory(c.bytes);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(o.file->Kind(), c.kind);
    }
  }
}

// ---------------------------------------------------------------------------
// Black-clamp layouts.

constexpr u32 k602Second = 1602;  // stands for tag 602 of the second directory

// Length and start value both depend on the tag. Tag 600 gives two words, 601 three and 602 four.
// 1602 also gives four but starts at 0x6420 instead of 0x25A0, so the two tables 602 have equal
// sizes and different contents.
std::vector<u16> ClampValues(u32 tag) { return Words(2 + tag % 5, static_cast<u16>(tag * 16)); }

// States which tags are written, the layout they should select and the order in which their
// contents appear in the block. The order can differ from that of the tags, as layout 7 shows by
// putting the second 602 before 618.
struct LayoutCase {
  std::string name;
  std::vector<u32> tags;   // 1602: tag 602 in the second directory
  u32 layout;              // 0: none
  std::vector<u32> order;  // the block's contents
  std::vector<u32> unread = {};  // counted in the total after them, not read: left 0
};

// The bool is the byte order, combined with each layout case by the instantiation below.
class BlackClampLayouts : public testing::TestWithParam<std::tuple<LayoutCase, bool>> {};

TEST_P(BlackClampLayouts, GathersTheBlocksOfTheLayout) {
  const auto& [c, big] = GetParam();
  CaptureFormatWriter w(big);
  w.Value(264, kWidth).Value(265, kHeight);
  bool second = false;
  for (u32 tag : c.tags) {
    // The second 602 is held back until the loop has ended. Starting a new directory earlier would
    // put the remaining tags into that one instead of the first.
    if (tag == k602Second) {
      second = true;
    } else {
      w.U16s(tag, ClampValues(tag));
    }
  }
  if (second) w.NewDirectory().U16s(602, ClampValues(k602Second));
  Opened o = OpenMemory(w.Build());
  ASSERT_TRUE(o.ok);
  CaptureFile& f = *o.file;

  std::vector<u8> expected;
  for (u32 tag : c.order) {
    const std::vector<u8> b = HostBytes(ClampValues(tag));
    expected.insert(expected.end(), b.begin(), b.end());
  }
  // The buffer below is filled with 0xEE, so these zeros have to be written by the reader itself.
  // In Layout7Besides600 the total is 8 + 10 + 4 = 22 bytes, of which the last four are zero.
  for (u32 tag : c.unread) expected.resize(expected.size() + HostBytes(ClampValues(tag)).size(), 0);
  u32 layout = 99;
  const u32 total = f.GetBlackClampLayout(layout);
  EXPECT_EQ(total, expected.size());
  EXPECT_EQ(layout, c.layout ? c.layout : 99u);
  // With no layout there is no block to read, and the two checks above have already covered the
  // answer.
  if (!c.layout) return;

  std::vector<u8> block(total + 4, 0xEE);
  ASSERT_TRUE(f.ReadBlackClampBlock(block.data(), total, layout));
  EXPECT_EQ(std::vector<u8>(block.begin(), block.end() - 4), expected);
  EXPECT_EQ(std::vector<u8>(block.end() - 4, block.end()), std::vector<u8>(4, 0xEE));

  // Only the layout's own total is accepted.
  EXPECT_FALSE(f.ReadBlackClampBlock(block.data(), total - 2, layout));
  // A buffer that is too large is refused like one that is too small, so a caller has to pass
  // exactly the total that GetBlackClampLayout returned. Layouts 0 and 8 below lie just outside
  // the range 1 to 7.
  EXPECT_FALSE(f.ReadBlackClampBlock(block.data(), total + 2, layout));
  EXPECT_FALSE(f.ReadBlackClampBlock(nullptr, total, layout));
  EXPECT_FALSE(f.ReadBlackClampBlock(block.data(), total, 0));
  EXPECT_FALSE(f.ReadBlackClampBlock(block.data(), total, 8));
}

// Covers the layouts 1 to 7 and the case of none, each in both byte orders. The cases with tags of
// several layouts fix the precedence, for example that 601 with 600 wins over a 547 beside them.
INSTANTIATE_TEST_SUITE_P(
    All, BlackClampLayouts,
    testing::Combine(
        testing::Values(
            LayoutCase{"None", {}, 0, {}}, LayoutCase{"Only543", {543}, 1, {543}},
            LayoutCase{"Only547", {547}, 2, {547}}, LayoutCase{"Later547Wins", {543, 547}, 2, {547}},
            LayoutCase{"Rows547Columns549", {547, 549}, 4, {547, 549}},
            LayoutCase{"Rows601Columns600", {601, 600}, 5, {601, 600}},
            // A tag of another layout is neither read nor counted.
            LayoutCase{"Layout5Besides547", {547, 601, 600}, 5, {601, 600}},
            LayoutCase{"Rows602Columns600", {602, 600}, 6, {602, 600}},
            // The second 602 goes after the column table, which stays right behind the rows.
            LayoutCase{"Layout6WithSecond602", {602, 600, k602Second}, 6, {602, 600, k602Second}},
            LayoutCase{"Rows602Columns618", {602, 618}, 7, {602, 618}},
            LayoutCase{"Layout7WithSecond602", {602, 618, k602Second}, 7, {602, k602Second, 618}},
            // Layout 7's total counts 600 as well; its bytes are not read.
            LayoutCase{"Layout7Besides600", {602, 618, 600}, 7, {602, 618}, {600}},
            LayoutCase{"Layout7WithSecond602Besides600", {602, 618, 600, k602Second}, 7, {602, k602Second, 618}, {600}},
            LayoutCase{"Only602", {602}, 3, {602}},
            LayoutCase{"Layout3WithSecond602", {602, k602Second}, 3, {602, k602Second}}),
        testing::Bool()),
    [](const auto& info) {
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "MM" : "II");
    });

// ---------------------------------------------------------------------------
// Values of the capture tags.

TEST(CaptureValues, OrientationGainFactorAndColumnRecount) {
  struct Case {
    std::string name;
    std::vector<std::pair<u32, u32>> values;  // tag, value word
    i32 rotation;
    f32 gainFactor;
    u32 columnCount;
  };
  // Values are written as 32-bit words, so the float goes in as its bit pattern. Reading it back
  // gives exactly 1.4f, which allows the plain comparison further down.
  const u32 f14 = std::bit_cast<u32>(1.4f);
  // In the recount, v is tag 548, a is 1056, low is 1059, high is 1060, and 1062 switches it on.
  // "Recount" is (100 - 10 + 6) / 8 = 12, doubled to 24. With a = 0x7FFFFFFF the divisor 2a + 2
  // wraps to 0 and the result has to be 0 and not a division by zero. With a = 0x80000000, 2a
  // wraps to 0, which leaves 90 / 2 = 45, doubled to 90.
  const std::vector<Case> cases = {
      {"Orientation0", {{256, 0}}, 0, 1.0f, 0},
      {"Orientation1", {{256, 1}}, 90, 1.0f, 0},
      {"Orientation2", {{256, 2}}, -90, 1.0f, 0},
      {"Orientation3", {{256, 3}}, 180, 1.0f, 0},
      {"Orientation7", {{256, 7}}, 0, 1.0f, 0},
      {"Sensor20", {{259, 20}}, 0, 1.2f, 0},
      {"Sensor21", {{259, 21}}, 0, 1.0f, 0},
      {"Sensor19Tag581", {{259, 19}, {581, f14}}, 0, 1.4f, 0},
      // Column recount: 2 x floor((v - low + 2a) / (2a + 2)) for low <= v <= high.
      {"RecountOff", {{548, 100}, {1062, 0}, {1056, 3}, {1059, 10}, {1060, 200}}, 0, 1.0f, 100},
      {"RecountWithoutLow", {{548, 100}, {1062, 1}, {1056, 3}, {1060, 200}}, 0, 1.0f, 100},
      {"RecountStepZero", {{548, 100}, {1062, 1}, {1056, 0}, {1059, 10}, {1060, 200}}, 0, 1.0f, 100},
      {"Recount", {{548, 100}, {1062, 1}, {1056, 3}, {1059, 10}, {1060, 200}}, 0, 1.0f, 24},
      {"RecountAtLow", {{548, 10}, {1062, 1}, {1056, 1}, {1059, 10}, {1060, 200}}, 0, 1.0f, 0},
      {"RecountAtHigh", {{548, 200}, {1062, 1}, {1056, 3}, {1059, 10}, {1060, 200}}, 0, 1.0f, 48},
      {"RecountAboveHigh", {{548, 201}, {1062, 1}, {1056, 3}, {1059, 10}, {1060, 200}}, 0, 1.0f, 0},
      {"RecountBelowLow", {{548, 9}, {1062, 1}, {1056, 3}, {1059, 10}, {1060, 200}}, 0, 1.0f, 0},
      {"RecountDivisorWraps", {{548, 100}, {1062, 1}, {1056, 0x7FFFFFFF}, {1059, 10}, {1060, 200}}, 0, 1.0f, 0},
      {"RecountTwiceStepWraps", {{548, 100}, {1062, 1}, {1056, 0x80000000}, {1059, 10}, {1060, 200}}, 0, 1.0f, 90},
  };
  for (const bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (big ? " MM" : " II"));
      CaptureFormatWriter w(big);
      // The size tags are in each container; the values of a case are added behind them, so any
      // difference in the result comes from those values.
      w.Value(264, kWidth).Value(265, kHeight);
      for (const auto& [tag, v] : c.values) w.Value(tag, v);
      Opened o = OpenMemory(w.Build());
      ASSERT_TRUE(o.ok);
      EXPECT_EQ(o.file->Info().rotation, c.rotation);
      EXPECT_EQ(o.file->Info().gainFactor, c.gainFactor);
      EXPECT_EQ(o.file->Info().columnBlackCount, c.columnCount);
    }
  }
}

TEST(CaptureValues, TextAndFloatBlocksTakeOnlyTheTagsOwnBytes) {
  // A lens name of 6 bytes followed in the file by other data, and a short
  // colour balance: what follows them must not leak into the record.
  for (const bool big : {false, true}) {
    CaptureFormatWriter w(big);
    // The balance tag holds two floats where the record has room for three. The first two have to
    // arrive and the third has to stay 0, not take four bytes from whatever comes next.
    w.Value(264, kWidth).Value(265, kHeight).Text(1042, "Lens!").Data(263, 4, FloatBytes(kBalance, 2));
    // Nonzero filler that makes reading past either tag visible.
    w.Data(9999, 1, Pattern(64, 0x77));
    Opened o = OpenMemory(w.Build());
    ASSERT_TRUE(o.ok);
    // The initialiser fills the remaining 34 bytes with zeros, so the comparison also proves that
    // the record is clean behind the terminator.
    char lens[40] = "Lens!";
    EXPECT_EQ(std::memcmp(o.file->Info().lensName, lens, sizeof lens), 0);
    EXPECT_EQ(o.file->Info().colorBalance[1], kBalance[1]);
    EXPECT_EQ(o.file->Info().colorBalance[2], 0.0f);
  }
}

// ---------------------------------------------------------------------------
// Row offsets.

TEST(RowOffsets, ReadWhenNeededAndRefusedWhenTheyDoNotFit) {
  // Sizes of tag 540 are given in bytes, so a case can be wrong by one entry. An empty optional
  // means that the directory has no such tag, which differs from having one of the wrong size.
  struct Case {
    std::string name;
    u32 rawFormat;
    u32 height;
    std::optional<u32> first540;   // byte size of tag 540 in the first directory
    bool secondDirectory;
    std::optional<u32> second540;  // in the second
    bool table;
    bool ok;
    u32 entriesRead;  // 0: the marker stays
  };
  // One 32-bit offset per row: 14 * 4 = 56 bytes.
  const u32 n = kHeight * 4;
  // Raw format 5 requires the offsets and a table to put them in; with format 0 they are optional
  // but have to be right if present. Each directory's tag must cover exactly the frame height, and
  // once the first directory has one, a second directory needs it too. Together they may fill the
  // table to its last entry but not go beyond: half the table twice is accepted, one row more in
  // each half is refused.
  const std::vector<Case> cases = {
      {"Format4WithoutTable540", 4, kHeight, {}, false, {}, true, true, 0},
      {"Format0With540", 0, kHeight, n, false, {}, true, true, kHeight},
      {"Format5With540", 5, kHeight, n, false, {}, true, true, kHeight},
      {"Format5Without540", 5, kHeight, {}, false, {}, true, false, 0},
      {"Format5WithoutTable", 5, kHeight, n, false, {}, false, false, 0},
      {"WrongSize", 0, kHeight, n - 4, false, {}, true, false, 0},
      {"TwoDirectories", 0, kHeight, n, true, n, true, true, 2 * kHeight},
      {"SecondDirectoryWithout540", 0, kHeight, n, true, {}, true, false, 0},
      {"SecondDirectoryWrongSize", 0, kHeight, n, true, n + 4, true, false, 0},
      {"FullTable", 0, kRowOffsetTableEntries, kRowOffsetTableEntries * 4, false, {}, true, true,
       kRowOffsetTableEntries},
      {"OneRowTooMany", 0, kRowOffsetTableEntries + 1, (kRowOffsetTableEntries + 1) * 4, false, {}, true, false, 0},
      {"TwoFullHalves", 0, kRowOffsetTableEntries / 2, kRowOffsetTableEntries * 2, true, kRowOffsetTableEntries * 2,
       true, true, kRowOffsetTableEntries},
      {"TwoHalvesOneRowTooMany", 0, kRowOffsetTableEntries / 2 + 1, kRowOffsetTableEntries * 2 + 4, true,
       kRowOffsetTableEntries * 2 + 4, true, false, 0},
  };
  for (const bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (big ? " MM" : " II"));
      std::vector<u32> expected;
      CaptureFormatWriter w(big);
      w.Value(264, kWidth).Value(265, c.height).Value(270, c.rawFormat);
      if (c.first540) {
        // The step is 5 in the first directory and 7 in the second, so the second half of the
        // table cannot pass for a repeat of the first.
        const std::vector<u32> v = RowOffsets(*c.first540 / 4, 5);
        expected.insert(expected.end(), v.begin(), v.end());
        w.U32s(540, v);
      }
      if (c.secondDirectory) {
        // The unrelated tag gives the second directory an entry even when it has no tag 540, so
        // the refusal is caused by the absent offsets and not by an empty directory.
        w.NewDirectory().Value(1, 1);
        if (c.second540) {
          const std::vector<u32> v = RowOffsets(*c.second540 / 4, 7);
          expected.insert(expected.end(), v.begin(), v.end());
          w.U32s(540, v);
        }
      }
      Opened o = OpenMemory(w.Build(), c.table);
      EXPECT_EQ(o.ok, c.ok);
      if (!c.table || !c.ok) continue;  // a refused open may have read part of the table
      if (c.entriesRead == 0) {
        EXPECT_EQ(o.table[0], kRowOffsetsNotRead);
      } else {
        // The offsets of the second directory are expected directly behind those of the first, as
        // in the order in which expected was filled: entries 0 to 13, then 14 to 27.
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + c.entriesRead, o.table.begin()));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Headerless sizes.

TEST(Headerless, PixelLimitAndFileSize) {
  // The declared size is what the source claims to hold; the bytes behind the header are never
  // supplied.
  struct Case {
    std::string name;
    u16 width, height;
    u32 declaredSize;
    bool ok;
  };
  // The limit is 200 million pixels: 20000 x 10000 at two bytes each is 400000000 bytes. The case
  // above it declares a source large enough for its frame, so only the pixel count can be the
  // reason for refusing it. Extra bytes behind the frame are allowed, while a single one too few
  // is not.
  const std::vector<Case> cases = {
      {"ExactlyTheLimit", 20000, 10000, 4 + 400000000u, true},
      {"AboveTheLimit", 20001, 10000, 4 + 400020000u, false},
      {"FileTooShort", kWidth, kHeight, 4 + kWidth * kHeight * 2 - 1, false},
      {"LongerFile", kWidth, kHeight, 4 + kWidth * kHeight * 2 + 100, true},
      {"ZeroWidth", 0, kHeight, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the four-byte header is real. Opening and seeking have to work from the header and the
    // declared size, without touching the samples.
    Opened o = OpenSource(std::make_unique<SparseAccessor>(BuildHeaderless(c.width, c.height, {}), c.declaredSize));
    EXPECT_EQ(o.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(o.file->Kind(), kCaptureKindHeaderless);
    EXPECT_EQ(o.file->Info().frameSize, u32{c.width} * c.height * 2);
    ASSERT_TRUE(o.file->SeekToRawData());
    // The frame begins right behind the two 16-bit size words.
    EXPECT_EQ(o.source->position, 4u);
  }
}

// ---------------------------------------------------------------------------
// Classification of TIFF/Exif files and the values Exif gives them.

TEST(TiffFamily, ClassifiesByMakerNoteAndDngVersion) {
  // A MakerNote that parses as a capture directory makes the file an Exif capture. These cases
  // cover the notes that do not parse, where DNGVersion decides between a DNG file and a refusal.
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    const RawPlane rawInOrder{kWidth, kHeight, RawStrip(big)};
    // MakerNotes that are not capture-format directories: foreign bytes, and
    // a directory refused only after its entries were taken (its next offset
    // lies past the end).
    const std::vector<std::vector<u8>> notes = {
        Pattern(40, 0x55), CaptureFormatWriter(big).Value(264, kWidth).NextOverride(0xFFFFFF00).Build()};
    for (const std::vector<u8>& note : notes) {
      ExifValues foreignNote;
      foreignNote.makerNote = note;
      {
        // With DNGVersion the file opens as DNG, without capture tags.
        LogCapture log;
        const std::vector<u8> bytes = BuildDng(big, kThumbnail, rawInOrder, DngValues{}, foreignNote).bytes;
        Opened o = OpenQuietly(bytes);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.file->Kind(), kCaptureKindDng);
        // Tag 264 is present in the second note, so a 0 here proves that entries taken before the
        // note was refused have been dropped again. The null pointers are allowed, as the caller
        // asks for the size alone.
        EXPECT_EQ(o.file->GetCaptureTagInfo(264, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(o.file->Info().colorBalance[0], 1.0f);  // no AsShotNeutral
        EXPECT_TRUE(log.Lines().empty());
      }
      {
        // Without DNGVersion it is an invalid Exif file.
        LogCapture log;
        const std::vector<u8> bytes = BuildPlainTiff(big, kThumbnail, rawInOrder, foreignNote).bytes;
        Opened o = OpenQuietly(bytes);
        EXPECT_FALSE(o.ok);
        // The full line is counted, including its line end, and it has to appear exactly once even
        // though the file passes through several checks.
        EXPECT_EQ(log.Count("Error: Invalid Exif file\n"), 1);
      }
    }
    {
      // Without readExif the MakerNote in the Exif IFD is not seen: a plain TIFF.
      const std::vector<u8> bytes =
          BuildExifCapture(big, CaptureScene(big).Build(), kThumbnail, ExifValues{}).bytes;
      MemoryAccessor source(bytes);
      CaptureFile f(nullptr);
      std::vector<u32> table(kRowOffsetTableEntries);
      f.SetRowOffsetTable(table.data());
      testing::internal::CaptureStdout();
      EXPECT_TRUE(f.Attach(&source, false));
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(f.Kind(), kCaptureKindTiff);
    }
  }
}

TEST(TiffFamily, ExifValuesReplaceWhatTheTiffStructureGives) {
  struct Case {
    std::string name;
    u32 width, height;
    ExifValues exif;
    u32 activeWidth, activeHeight;
    u32 apertureBits;
  };
  ExifValues pixelDims;
  // Pixel dimensions in the Exif data are taken as they are and replace the active area of 8 x 3
  // that the margins would give.
  pixelDims.pixelX = 15;
  pixelDims.pixelY = 5;
  ExifValues zeroAperture;
  // A denominator of 0 has no quotient, so the aperture has to keep its default instead of turning
  // into infinity.
  zeroAperture.aperture = {{3, 0}};
  // The bit pattern of the default aperture. The cases hold bits because that default is a NaN.
  const u32 unknown = 0xFFFFFFFFu;
  // For the narrow frame, 10 - 12 and 8 - 11 would wrap to values just below 2^32 in unsigned
  // arithmetic; the expected answer is 0 x 0.
  const std::vector<Case> cases = {
      {"PixelDimensions", kWidth, kHeight, pixelDims, 15, 5, unknown},
      {"ZeroDenominatorKeepsDefault", kWidth, kHeight, zeroAperture, kWidth - 12, kHeight - 11, unknown},
      // A frame narrower than the margins has no active area rather than a wrapped one.
      {"NarrowFrame", 10, 8, ExifValues{}, 0, 0, unknown},
  };
  for (const bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (big ? " MM" : " II"));
      const RawPlane raw{c.width, c.height, SampleBytes(big, Words(c.width * c.height, 1))};
      Opened o = OpenQuietly(BuildPlainTiff(big, kThumbnail, raw, c.exif).bytes);
      ASSERT_TRUE(o.ok);
      EXPECT_EQ(o.file->Info().activeWidth, c.activeWidth);
      EXPECT_EQ(o.file->Info().activeHeight, c.activeHeight);
      EXPECT_EQ(std::bit_cast<u32>(o.file->Info().apertureValue), c.apertureBits);
    }
  }
}

// A plain TIFF whose Exif IFD ("exif") holds three ISO values, with its raw
// IFD ("raw") behind the thumbnail's; rawFields adds to the raw IFD.
TiffBuilt TiffWithIsoList(bool big, const std::function<void(lumetra::test::TiffIfd&)>& rawFields,
                          std::vector<u8> trailing = {}) {
  lumetra::test::TiffIfd ifd0 = lumetra::test::RgbIfd(kThumbnail, 1);
  lumetra::test::TiffIfd exif("exif");
  // Three SHORT values need six bytes and do not fit into the four-byte value field, so the entry
  // holds an offset. A single value would sit in the field itself and miss the point of the tests
  // that use this file.
  exif.add(lumetra::test::kExifIsoTag, lumetra::test::TiffType::Short, {640, 320, 160});
  ifd0.exif(exif);
  lumetra::test::TiffIfd raw("raw");
  raw.add(TiffTag::NewSubfileType, lumetra::test::TiffType::Long, {0})
      .add(TiffTag::ImageWidth, lumetra::test::TiffType::Short, {kWidth})
      .add(TiffTag::ImageLength, lumetra::test::TiffType::Short, {kHeight})
      .add(TiffTag::SamplesPerPixel, lumetra::test::TiffType::Short, {1});
  rawFields(raw);
  // The trailing bytes become the end of the file, so a test can aim an offset at them by counting
  // back from the size.
  return lumetra::test::TiffFile(big).chain({ifd0, raw}).trailing(std::move(trailing)).Build();
}

TEST(TiffFamily, IsoOfSeveralValuesIsTheFirstValueNotTheirOffset) {
  for (const bool big : {false, true}) {
    Opened o = OpenQuietly(TiffWithIsoList(big, [](lumetra::test::TiffIfd&) {}).bytes);
    ASSERT_TRUE(o.ok);
    // Reading the value field as if it held the number would give the list's position in the file
    // instead of 640.
    EXPECT_EQ(o.file->Info().iso, 640u);
  }
}

// A SHORT list behind an offset counts only when all of it lies in the file:
// one whose first value is there but whose tail runs past the end is refused
// alike by the Exif values and by the strip the frame is read from.
TEST(TiffFamily, ShortListWhoseTailRunsPastTheEndIsRefused) {
  // fromEnd decides how much of the six-byte list lies inside the file: 6 leaves all of it, 4
  // leaves two values and 2 leaves one.
  struct Case {
    const char* name;
    const char* ifd;
    u16 tag;
    u32 fromEnd;  // the list's offset, counted back from the end of the file
    bool taken;
  };
  const std::vector<Case> cases = {
      {"Exif ISO ending at the end", "exif", lumetra::test::kExifIsoTag, 6, true},
      {"Exif ISO, last value past the end", "exif", lumetra::test::kExifIsoTag, 4, false},
      {"Exif ISO, only the first value in the file", "exif", lumetra::test::kExifIsoTag, 2, false},
      {"strips ending at the end", "raw", TiffTag::StripOffsets, 6, true},
      {"strips, last value past the end", "raw", TiffTag::StripOffsets, 4, false},
      {"strips, only the first value in the file", "raw", TiffTag::StripOffsets, 2, false},
  };
  for (const bool big : {false, true}) {
    // The last six bytes: three SHORT values 0x0707.
    const auto strips = [](lumetra::test::TiffIfd& raw) {
      // The three eights are placeholders that make the writer create a list behind an offset. The
      // cases for this tag redirect that offset, and the other cases never seek to the frame.
      raw.add(TiffTag::StripOffsets, lumetra::test::TiffType::Short, {8, 8, 8});
    };
    // Bytes of equal value read as 0x0707 in either byte order, so the expected number is the same
    // for both.
    const TiffBuilt built = TiffWithIsoList(big, strips, std::vector<u8>(6, 7));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
      // Each case patches its own copy, so a redirected offset does not carry over into the next
      // one.
      std::vector<u8> bytes = built.bytes;
      const u32 size = static_cast<u32>(bytes.size());
      Patch32(bytes, built.ifd(c.ifd).entry(c.tag).valueFieldAt(), size - c.fromEnd, big);
      Opened o = OpenQuietly(bytes);
      ASSERT_TRUE(o.ok);
      if (c.tag == lumetra::test::kExifIsoTag) {
        // A refused list leaves the ISO at 0, and the file opens all the same. The damage is
        // confined to the one value.
        EXPECT_EQ(o.file->Info().iso, c.taken ? 0x0707u : 0u);
      } else {
        EXPECT_EQ(o.file->SeekToRawData(), c.taken);
        if (c.taken) {
          // Seeking goes to the first strip's offset, which is the first value of the list and not
          // the place where the list is stored.
          EXPECT_EQ(o.source->position, 0x0707u);
        }
      }
    }
  }
}

// Follows the neutral values through to the balance. An absent tag gives unit gain in all three
// channels, as ClassifiesByMakerNoteAndDngVersion checks, while a tag with the wrong number of
// values leaves 0 so that the two can be told apart.
TEST(TiffFamily, DngBalanceFromAsShotNeutral) {
  struct Case {
    std::string name;
    std::vector<std::pair<u32, u32>> neutral;
    std::vector<f32> balance;
  };
  // 4/5 gives 1.25, and since the expected numbers are exact in binary, they can be compared
  // without a tolerance. A zero affects its own channel only: in ZeroNeutral the third value 1/2
  // still gives 2.0.
  const std::vector<Case> cases = {
      {"Reciprocals", {{1, 4}, {1, 1}, {4, 5}}, {4.0f, 1.0f, 1.25f}},
      // No finite reciprocal of 0: that channel keeps unit gain.
      {"ZeroNeutral", {{0, 1}, {1, 1}, {1, 2}}, {1.0f, 1.0f, 2.0f}},
      {"AllZero", {{0, 1}, {0, 0}, {0, 7}}, {1.0f, 1.0f, 1.0f}},
      // Two values are not a balance: left at 0 like an unreadable one.
      {"TwoValues", {{1, 2}, {1, 1}}, {0.0f, 0.0f, 0.0f}},
  };
  for (const bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (big ? " MM" : " II"));
      DngValues dng;
      dng.asShotNeutral = c.neutral;
      const RawPlane raw{kWidth, kHeight, RawStrip(big)};
      Opened o = OpenQuietly(BuildDng(big, kThumbnail, raw, dng).bytes);
      ASSERT_TRUE(o.ok);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(o.file->Info().colorBalance[k], c.balance[k]) << k;
      EXPECT_EQ(o.file->Info().rawFormatCode, 0u);  // Compression 1
    }
  }
}

TEST(TiffFamily, DngActiveAreaThatCannotBeTakenKeepsTheFullFrame) {
  // Note the two orders: the tag lists top, left, bottom, right, while the result is compared as
  // left, top, width, height.
  struct Case {
    std::string name;
    std::array<u32, 4> area;  // top, left, bottom, right
    u32 count;                // the count the entry declares
    std::array<u32, 4> expect;  // left, top, width, height
  };
  // Where bottom lies above top, or right lies left of left, the difference would be negative and
  // wrap, so the whole area is dropped and not just the bad side. A count other than four has the
  // same effect.
  const std::vector<Case> cases = {
      {"Inside", {1, 2, 13, 18}, 4, {2, 1, 16, 12}},
      {"BottomAboveTop", {13, 2, 1, 18}, 4, {0, 0, kWidth, kHeight}},
      {"RightLeftOfLeft", {1, 18, 13, 2}, 4, {0, 0, kWidth, kHeight}},
      {"FiveValues", {1, 2, 13, 18}, 5, {0, 0, kWidth, kHeight}},
      {"ThreeValues", {1, 2, 13, 18}, 3, {0, 0, kWidth, kHeight}},
  };
  for (const bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (big ? " MM" : " II"));
      DngValues dng;
      dng.activeArea = c.area;
      const RawPlane raw{kWidth, kHeight, RawStrip(big)};
      TiffBuilt t = BuildDng(big, kThumbnail, raw, dng);
      // Changes the declared count and leaves the four stored values as they are, so the numbers
      // themselves are fine in the last two cases and the count alone is at fault.
      Patch32(t.bytes, t.ifd("raw").entry(TiffTag::ActiveArea).countAt(), c.count, big);
      Opened o = OpenQuietly(t.bytes);
      ASSERT_TRUE(o.ok);
      const CaptureInfo& i = o.file->Info();
      EXPECT_EQ((std::array<u32, 4>{i.activeLeft, i.activeTop, i.activeWidth, i.activeHeight}), c.expect);
      // The tag itself is served only into a buffer that holds its values.
      std::vector<u32> values(c.count);
      EXPECT_FALSE(o.file->ReadTiffTag(TiffTag::ActiveArea, values.data(), c.count * 4 - 1));
      // With five declared values the last one would come from behind the four that were written,
      // so the test makes no claim about the full read.
      if (c.count <= 4) {
        EXPECT_TRUE(o.file->ReadTiffTag(TiffTag::ActiveArea, values.data(), c.count * 4));
      }
    }
  }
}

// A large frame read in pieces over a pool gives the same bytes as one read,
// from a file and from memory; a source without positional reads is read in
// one piece. The accessor ends behind the frame either way.
TEST(RawFrame, PooledReadGivesTheSameBytes) {
  // The frame is 17 MiB and 5 bytes, large enough to be split and with a length that does not
  // divide evenly, so the last piece is an odd one.
  std::vector<u8> big((17u << 20) + 5);
  u32 state = 99;
  for (u8& b : big) {
    // A linear congruential generator gives data without a short repeat, so a piece stored in the
    // wrong place does not match. The top byte is used because the low bits of such a generator
    // repeat quickly.
    state = state * 1664525u + 1013904223u;
    b = static_cast<u8>(state >> 24);
  }
  CaptureFormatWriter w = CaptureScene(false);
  w.Data(271, 1, big);  // the last entry wins
  const std::vector<u8> bytes = w.Build();
  // One pool is small and the other has more threads than a split of this size is sure to fill, so
  // the pieces are spread in different ways.
  ThreadPool three("pieces3-", 3), sixteen("pieces16-", 16);
  // The null pointer comes first and stands for the plain read in one piece.
  for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &three, &sixteen}) {
    // Source 0 is a real file, 1 is memory with positional reads and 2 is memory without them.
    for (int source = 0; source < 3; ++source) {
      SCOPED_TRACE(testing::Message() << "pool " << (pool ? pool->GetThreadCount() : 0) << ", source " << source);
      Opened o;
      if (source == 0) {
        o = OpenFile(bytes);
      } else {
        auto memory = std::make_unique<MemoryAccessor>(bytes);
        // Has to be set before the accessor is handed over, since ownership passes to OpenSource
        // on the next line.
        memory->positional = source == 1;
        o = OpenSource(std::move(memory));
      }
      ASSERT_TRUE(o.ok);
      ASSERT_EQ(o.file->Info().frameSize, big.size());
      ASSERT_TRUE(o.file->SeekToRawData());
      // Remembered so that the final position can be checked. Pieces read by position do not move
      // the accessor by themselves, yet the caller has to find it behind the frame just as after a
      // plain read.
      const u64 start = o.source->position;
      std::vector<u8> frame(big.size() + 4, 0xEE);
      ASSERT_TRUE(o.file->ReadRawImage(frame.data(), pool));
      EXPECT_TRUE(std::equal(big.begin(), big.end(), frame.begin()));
      EXPECT_EQ(frame[big.size()], 0xEE);
      EXPECT_EQ(o.source->position, start + big.size());
    }
  }
}

// A file put in the path of the open one (same size, another frame) is never
// read: the pieces come from the file that was opened.
TEST(RawFrame, PooledReadTakesTheFileThatWasOpened) {
  const auto frameOf = [](u8 seed) {
    std::vector<u8> frame((17u << 20) + 3);
    // The shifted term changes the sequence every 4096 bytes, so blocks that follow each other
    // differ. Frames with seeds 1 and 2 differ in each byte, which means that a single byte from
    // the wrong file is noticed.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<u8>(seed + i * 7 + (i >> 12));
    return frame;
  };
  const auto container = [](const std::vector<u8>& frame) {
    CaptureFormatWriter w = CaptureScene(false);
    w.Data(271, 1, frame);
    return w.Build();
  };
  const std::vector<u8> original = frameOf(1), replacement = frameOf(2);
  const std::vector<u8> first = container(original), second = container(replacement);
  // Equal sizes matter here: a check of the file's length could not tell the two files apart.
  ASSERT_EQ(first.size(), second.size());
  const auto path = lumetra::test::WriteTempFile("replaced.oxr", first);
  Opened o = OpenSource(std::make_unique<FileAccessor>(path.string(), false));
  ASSERT_TRUE(o.ok);
  const auto next = lumetra::test::WriteTempFile("replacement.oxr", second);
  // Has to come after the open. From here on the path names the replacement, while the accessor
  // still holds the original, so code that opened the path again for its pieces would deliver the
  // wrong frame.
  std::filesystem::rename(next, path);

  ThreadPool pool("replaced-", 3);
  // The read without a pool runs second on the same open file, which also shows that the pooled
  // read leaves it usable.
  for (ThreadPool* p : {&pool, static_cast<ThreadPool*>(nullptr)}) {
    SCOPED_TRACE(p ? "pieces" : "one piece");
    std::vector<u8> frame(original.size());
    ASSERT_TRUE(o.file->ReadRawImage(frame.data(), p));
    EXPECT_TRUE(frame == original);
  }
}

// ---------------------------------------------------------------------------
// Kinds without a frame, and misuse.

TEST(Unsupported, KindsWithoutFrameThrowAndNullBuffersFail) {
  CaptureFile unopened(nullptr);
  // Written out instead of using EXPECT_THROW because the message text is checked as well.
  // ADD_FAILURE is reached only if the call returns normally.
  try {
    unopened.SeekToRawData();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported CaptureFile format");
  }
  EXPECT_THROW(unopened.ParseImageInfo(), std::invalid_argument);
  // Opening without a source is reported by the return value, in contrast to the two calls above,
  // which throw when no container is open.
  EXPECT_FALSE(unopened.Open(true));  // no source
  EXPECT_EQ(unopened.Kind(), kCaptureKindNone);

  Opened o = OpenMemory(CaptureContainer(false).bytes);
  ASSERT_TRUE(o.ok);
  EXPECT_FALSE(o.file->ReadRawImage(nullptr));
  EXPECT_FALSE(o.file->ReadCalibrationData(nullptr));
  // 36 is the exact size of tag 262, so the null buffer is the sole reason for the refusal.
  EXPECT_FALSE(o.file->ReadCaptureTag(262, nullptr, 36));
  EXPECT_FALSE(o.file->ReadTiffTag(256, nullptr, 36));
}

// ---------------------------------------------------------------------------
// Malformed containers: a clear failure, the right log line, no crash.

struct Input {
  // The bytes may be fewer than the declared size. That makes offsets of several GiB testable
  // without allocating the memory.
  std::vector<u8> bytes;
  u32 declaredSize = 0;  // > bytes.size(): a sparse source of this size
};

// One damaged container with the outcome of the open, the log line and an optional follow-up
// check.
struct MalformedCase {
  std::string name;
  std::function<Input()> build;
  bool opens;
  std::string log;  // the one line expected, without the "Error: " prefix
  // Runs after a refused open as well, so for those cases it may ask only what an unopened file
  // can answer, such as Kind().
  std::function<void(CaptureFile&)> check = nullptr;
};


// The builders run after this function has returned, so they have to capture the writers and
// planes by value; references to the locals here would dangle.
std::vector<MalformedCase> MalformedCases(bool big) {
  std::vector<MalformedCase> cases;
  const auto withFrame = [](CaptureFormatWriter w) { return Input{w.Build()}; };
  // The smallest container that opens, as the NoFrameTag case shows. Each capture-format case
  // starts from it and adds its own defect.
  const auto base = [big] {
    CaptureFormatWriter w(big);
    w.Value(264, kWidth).Value(265, kHeight);
    return w;
  };

  cases.push_back({"FirstDirectoryEmpty", [=] { return withFrame(base().CountOverride(0)); }, false,
                   kInvalidCaptureFile});
  cases.push_back({"UnknownFormatCode", [=] { return Input{CaptureFormatWriter(big, 0x52617758).Build()}; }, false,
                   kInvalidCaptureFile});
  cases.push_back({"NextDirectoryPastTheEnd",
                   [=] { return withFrame(base().NextOverride(100000)); }, false, kInvalidCaptureFile});
  cases.push_back({"SecondDirectoryRunsPastTheEnd",
                   [=] {
                     std::vector<u8> b = base().Build();
                     // The second directory begins four bytes before the end, so its header cannot
                     // be complete. The first directory stays intact, which is why the log line
                     // names the second.
                     Patch32(b, 16, static_cast<u32>(b.size() - 4), big);  // the first directory's next
                     return Input{b};
                   },
                   false, kInvalidSecondDirectory});
  // Opening does not check that the frame lies inside the source; the read has to do that. The
  // frame size is reported all the same, so the buffer is allocated from a number that the file
  // declares.
  cases.push_back({"FrameBeyondTheEnd", [=] { return withFrame(base().Raw(271, 1, 64, 0xFFFFFF00)); }, true, "",
                   [](CaptureFile& f) {
                     std::vector<u8> frame(f.Info().frameSize);
                     EXPECT_FALSE(f.ReadRawImage(frame.data()));
                   }});
  // The offset lies just below 2 GiB, and adding the 64 bytes takes the end past it, beyond the
  // range of a signed 32-bit number.
  cases.push_back({"CalibrationBeyondTheEnd", [=] { return withFrame(base().Raw(272, 1, 64, 0x7FFFFFF0)); }, true,
                   "", [](CaptureFile& f) {
                     std::vector<u8> blob(f.Info().calibrationSize);
                     EXPECT_FALSE(f.ReadCalibrationData(blob.data()));
                   }});
  cases.push_back({"NoFrameTag", [=] { return withFrame(base()); }, true, "", [](CaptureFile& f) {
                     u8 byte = 0;
                     EXPECT_FALSE(f.ReadRawImage(&byte));
                   }});
  cases.push_back({"BlackClampBlocksBeyondTheEnd",
                   [=] { return withFrame(base().Raw(601, 2, 64, 0xFFFFFF00).Raw(600, 2, 32, 8)); }, true, "",
                   [](CaptureFile& f) {
                     u32 layout = 0;
                     const u32 total = f.GetBlackClampLayout(layout);
                     // The layout is worked out from the declared sizes alone, 64 + 32 bytes, so
                     // it succeeds although the first block points outside the source. The read
                     // then has to fail even though the second block is readable.
                     EXPECT_EQ(total, 96u);
                     std::vector<u8> block(total);
                     EXPECT_FALSE(f.ReadBlackClampBlock(block.data(), total, layout));
                   }});
  // Three blocks of 1.5 GiB each in a source of nearly 4 GiB: the sum does not fit 32 bits.
  cases.push_back({"BlackClampSumOverflows",
                   [=] {
                     CaptureFormatWriter w = base();
                     // Each block would fit the declared size of 0xF0000000 by itself, so the
                     // refusal has to come from the sum: three times 0x60000000 is 0x120000000,
                     // which would wrap to 0x20000000 in 32 bits.
                     w.Raw(602, 2, 0x60000000, 0x100).Raw(600, 2, 0x60000000, 0x100);
                     w.NewDirectory().Raw(602, 2, 0x60000000, 0x100);
                     return Input{w.Build(), 0xF0000000u};
                   },
                   false, kInvalidCaptureFile});
  // Raw format 5 needs one offset per row, and 13 for 14 rows is refused. No log line is written
  // in this case.
  cases.push_back({"RowOffsetTableOfAnotherHeight",
                   [=] { return withFrame(base().Value(270, 5).U32s(540, RowOffsets(kHeight - 1, 1))); }, false,
                   ""});

  // TIFF family.
  const RawPlane raw{kWidth, kHeight, RawStrip(big)};
  cases.push_back({"MakerNoteBeyondTheEnd",
                   [=] {
                     TiffBuilt t = BuildExifCapture(big, CaptureScene(big).Build(), kThumbnail);
                     Patch32(t.bytes, t.ifd("exif").entry(lumetra::test::kExifMakerNoteTag).valueFieldAt(),
                             static_cast<u32>(t.bytes.size() + 16), big);
                     return Input{t.bytes};
                   },
                   false, kInvalidExifFile});
  cases.push_back({"MakerNoteOffsetNearFourGiB",
                   [=] {
                     TiffBuilt t = BuildExifCapture(big, CaptureScene(big).Build(), kThumbnail);
                     // The offset plus the length of the note passes 2^32. A sum in 32 bits would
                     // wrap to a small number and look as if the note were inside the file.
                     Patch32(t.bytes, t.ifd("exif").entry(lumetra::test::kExifMakerNoteTag).valueFieldAt(),
                             0xFFFFFFF0u, big);
                     return Input{t.bytes};
                   },
                   false, kInvalidExifFile});
  cases.push_back({"MakerNoteSecondDirectoryBroken",
                   [=] {
                     // The note's first directory is good and the count of its second is negative.
                     // The expected message is the one for a second directory and not the one for
                     // an invalid Exif file.
                     std::vector<u8> note = CaptureScene(big).NewDirectory().CountOverride(-5, 1).Build();
                     return Input{BuildExifCapture(big, note, kThumbnail).bytes};
                   },
                   false, kInvalidSecondDirectory});
  cases.push_back({"ThumbnailOfFourGiB",
                   [=] {
                     TiffBuilt t = BuildPlainTiff(big, kThumbnail, raw);
                     // 65535 x 65535 pixels at three bytes each is about 12.9 billion bytes, more
                     // than 32 bits can hold. The file still opens, because the thumbnail is not
                     // needed for the frame.
                     Patch16(t.bytes, t.ifd("rgb").entry(TiffTag::ImageWidth).valueFieldAt(), 0xFFFF, big);
                     Patch16(t.bytes, t.ifd("rgb").entry(TiffTag::ImageLength).valueFieldAt(), 0xFFFF, big);
                     return Input{t.bytes};
                   },
                   true, "", [](CaptureFile& f) {
                     EXPECT_EQ(f.Info().rgbWidth, 0xFFFFu);
                     // Far too small for the declared image, so the call has to refuse before it
                     // writes anything.
                     u8 buffer[16];
                     EXPECT_FALSE(f.ReadThumbnail(buffer, 0, 0));
                   }});
  cases.push_back({"ThumbnailStripBeyondTheEnd",
                   [=] {
                     TiffBuilt t = BuildPlainTiff(big, kThumbnail, raw);
                     // Five bytes remain behind this offset, while the 4 x 2 thumbnail needs 24.
                     Patch32(t.bytes, t.ifd("rgb").entry(TiffTag::StripOffsets).valueFieldAt(),
                             static_cast<u32>(t.bytes.size() - 5), big);
                     return Input{t.bytes};
                   },
                   true, "", [](CaptureFile& f) {
                     std::vector<u8> buffer(f.Info().rgbWidth * f.Info().rgbHeight * 3);
                     EXPECT_FALSE(f.ReadThumbnail(buffer.data(), 0, 0));
                   }});
  cases.push_back({"RawStripBeyondTheEnd",
                   [=] {
                     TiffBuilt t = BuildDng(big, kThumbnail, raw, DngValues{});
                     Patch32(t.bytes, t.ifd("raw").entry(TiffTag::StripOffsets).valueFieldAt(), 0xFFFFFF00u, big);
                     return Input{t.bytes};
                   },
                   true, "", [](CaptureFile& f) {
                     std::vector<u8> frame(f.Info().frameSize);
                     EXPECT_FALSE(f.ReadRawImage(frame.data()));
                   }});
  cases.push_back({"FrameOfMoreThanFourGiB",
                   [=] {
                     TiffBuilt t = BuildPlainTiff(big, kThumbnail, raw);
                     // 65535 x 65535 samples at two bytes each do not fit the 32-bit frame size,
                     // and unlike an oversized thumbnail this makes the open itself fail, without
                     // a log line.
                     Patch16(t.bytes, t.ifd("raw").entry(TiffTag::ImageWidth).valueFieldAt(), 0xFFFF, big);
                     Patch16(t.bytes, t.ifd("raw").entry(TiffTag::ImageLength).valueFieldAt(), 0xFFFF, big);
                     return Input{t.bytes};
                   },
                   false, ""});
  cases.push_back({"TagOfMoreThanFourGiB",
                   [=] {
                     TiffBuilt t = BuildPlainTiff(big, kThumbnail, raw);
                     // A TIFF entry starts with the two-byte tag, so the type lies at offset 2.
                     // DOUBLE takes eight bytes per value, and with a count of 0x80000000 that is
                     // 16 GiB.
                     Patch16(t.bytes, t.ifd("raw").entry(TiffTag::BitsPerSample).entryAt + 2, kTiffDouble, big);
                     Patch32(t.bytes, t.ifd("raw").entry(TiffTag::BitsPerSample).countAt(), 0x80000000u, big);
                     return Input{t.bytes};
                   },
                   true, "", [](CaptureFile& f) {
                     u32 count = 0;
                     // The size saturates at the largest 32-bit number instead of wrapping to 0,
                     // while the count is reported as stored.
                     EXPECT_EQ(f.GetTiffTagInfo(TiffTag::BitsPerSample, nullptr, &count, nullptr), 0xFFFFFFFFu);
                     EXPECT_EQ(count, 0x80000000u);
                     std::vector<u8> buffer(64);
                     // Passing that saturated size back must not be taken as proof that the buffer
                     // is large enough; the real one has 64 bytes.
                     EXPECT_FALSE(f.ReadTiffTag(TiffTag::BitsPerSample, buffer.data(), 0xFFFFFFFFu));
                   }});

  cases.push_back({"IfdChainLoopsBackToTheFirst",
                   [=] {
                     TiffBuilt t = BuildPlainTiff(big, kThumbnail, raw);
                     // The raw directory's link leads back to the first one. The reader has to
                     // notice the repeat and stop, and what it gathered until then still makes a
                     // usable TIFF.
                     Patch32(t.bytes, t.ifd("raw").nextFieldAt, t.ifd("rgb").offset, big);
                     return Input{t.bytes};
                   },
                   true, "", [](CaptureFile& f) {
                     EXPECT_EQ(f.Kind(), kCaptureKindTiff);
                     EXPECT_EQ(f.Info().fullWidth, kWidth);
                   }});
  cases.push_back({"DngNeutralBeyondTheEnd",
                   [=] {
                     DngValues dng;
                     dng.asShotNeutral = {{{1, 2}, {1, 1}, {2, 3}}};
                     TiffBuilt t = BuildDng(big, kThumbnail, raw, dng);
                     // Three rationals need 24 bytes and 20 are left, so the last value is
                     // incomplete. The balance is then 0 in all channels, not a mix of read and
                     // unread ones.
                     Patch32(t.bytes, t.ifd("rgb").entry(lumetra::test::kDngAsShotNeutralTag).valueFieldAt(),
                             static_cast<u32>(t.bytes.size() - 20), big);
                     return Input{t.bytes};
                   },
                   true, "", [](CaptureFile& f) {
                     for (int k = 0; k < 3; ++k) EXPECT_EQ(f.Info().colorBalance[k], 0.0f);
                   }});

  // ZIP wrappers.
  const std::vector<u8> capture = CaptureScene(big).Build();
  cases.push_back({"ZipSizeThatWouldWrapToTheStart",
                   [=] {
                     std::vector<u32> at;
                     std::vector<u8> b = BuildZip({{"a.bin", Pattern(8, 1), 0, {}}, {"0.OXR", capture, 0, {}}}, &at);
                     // Offset 22 is the size field of the first local header. With the wrapped
                     // sum, the step to the next entry would lead back to offset 0, and a walk in
                     // 32-bit arithmetic would never end.
                     PatchLe32(b, 22, 0u - at[0]);  // at[0] + size is 0 in 32 bits
                     return Input{b};
                   },
                   false, ""});
  cases.push_back({"ZipEntryDataBeyondTheEnd",
                   [=] {
                     std::vector<u8> b = BuildZip({{"0.OXR", capture, 0, {}}});
                     // Offset 28 of a ZIP local header is the length of the extra field. The data
                     // would then start at 30 + 5 + 65535, far behind the 60 bytes that the file
                     // is cut to.
                     b.at(28) = 0xFF;  // extra length 0xFFFF
                     b.at(29) = 0xFF;
                     b.resize(60);
                     return Input{b};
                   },
                   false, "", [](CaptureFile& f) { EXPECT_EQ(f.Kind(), kCaptureKindNone); }});
  cases.push_back({"ZipEntryDeflated",
                   [=] { return Input{BuildZip({{"0.OXR", capture, 8, {}}})}; }, false, ""});
  cases.push_back({"ZipWithoutTheEntry",
                   [=] { return Input{BuildZip({{"1.OXR", capture, 0, {}}})}; }, false, ""});
  // A headerless image is accepted as a file of its own but not inside a ZIP file, and the refused
  // open has to leave no kind behind.
  cases.push_back({"ZipEntryNotACaptureContainer",
                   [=] { return Input{BuildZip({{"0.OXR", BuildHeaderless(4, 4, {}), 0, {}}})}; }, false, "",
                   [](CaptureFile& f) { EXPECT_EQ(f.Kind(), kCaptureKindNone); }});
  // Six bytes of samples follow a header that promises 560.
  cases.push_back({"HeaderlessTooShort", [] { return Input{BuildHeaderless(kWidth, kHeight, {1, 2, 3})}; }, false,
                   ""});
  return cases;
}

// The parameter is the byte order. The cases run in a loop inside one test, so their names appear
// in the trace of a failure and not in the list of tests.
class Malformed : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(All, Malformed, testing::Bool(), [](const auto& info) { return info.param ? "MM" : "II"; });

TEST_P(Malformed, FailsClearlyAndLogsWhatTheReaderLogs) {
  for (const MalformedCase& c : MalformedCases(GetParam())) {
    SCOPED_TRACE(c.name);
    const Input in = c.build();
    // Created anew for each case and before the open, so lines from one container cannot be
    // counted for the next.
    LogCapture log;
    testing::internal::CaptureStdout();
    Opened o = in.declaredSize ? OpenSource(std::make_unique<SparseAccessor>(in.bytes, in.declaredSize))
                               : OpenMemory(in.bytes);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.ok, c.opens);
    const std::vector<std::string> lines = log.Lines();
    if (c.log.empty()) {
      // Google Test evaluates the streamed part only on failure, so front() is not reached while
      // the list is empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // Fatal, because the next line reads lines[0].
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("Error: " + c.log), std::string::npos) << lines[0];
    }
    if (c.check) c.check(*o.file);
  }
}

// A container cut short anywhere either fails to open or answers only with
// the bytes the whole file gives.
TEST(Truncated, EveryLengthFailsOrAgreesWithTheWholeFile) {
  // An empty vector means that the item is absent or that its read was refused; both count as
  // giving no wrong answer.
  struct Answers {
    bool ok = false;
    std::vector<u8> frame, thumbnail, calibration, blackClamp;
    std::vector<u32> rows;
  };
  const auto answers = [](const std::vector<u8>& bytes) {
    Answers a;
    Opened o = OpenQuietly(bytes);
    a.ok = o.ok;
    if (!o.ok) return a;
    CaptureFile& f = *o.file;
    const CaptureInfo& i = f.Info();
    a.frame.resize(i.frameSize);
    if (!f.ReadRawImage(a.frame.data())) a.frame.clear();
    // Multiplied in 64 bits, because the thumbnail's sides come from the file and their product
    // may exceed 32 bits.
    a.thumbnail.resize(u64{i.rgbWidth} * i.rgbHeight * 3);
    if (!f.ReadThumbnail(a.thumbnail.data(), 0, 0)) a.thumbnail.clear();
    a.calibration.resize(i.calibrationSize);
    if (!f.ReadCalibrationData(a.calibration.data())) a.calibration.clear();
    u32 layout = 0;
    a.blackClamp.resize(f.GetBlackClampLayout(layout));
    if (!f.ReadBlackClampBlock(a.blackClamp.data(), static_cast<u32>(a.blackClamp.size()), layout)) {
      a.blackClamp.clear();
    }
    // Takes twice the frame height, enough for the offsets of two directories. Entries that were
    // not read still hold the zeros from OpenSource, so they are equal for the cut and the whole
    // container.
    if (o.table[0] != kRowOffsetsNotRead) a.rows.assign(o.table.begin(), o.table.begin() + 2 * i.fullHeight);
    return a;
  };

  // Collects the error lines that refused containers produce. They are not compared, as the right
  // message depends on where the cut falls.
  LogCapture log;
  for (const KindCase& k : KindCases()) {
    SCOPED_TRACE(k.name);
    const std::vector<u8> whole = k.build(k.big).bytes;
    const Answers full = answers(whole);
    // The whole container serves as the reference, so it has to open before any shorter one can be
    // judged.
    ASSERT_TRUE(full.ok);
    // Goes through each prefix from the empty one to one byte short of the whole, which places a
    // cut inside each header, entry and data block. The cost grows with the square of the
    // container size, so the scenes have to stay small.
    for (u64 length = 0; length < whole.size(); ++length) {
      const Answers cut = answers(std::vector<u8>(whole.begin(), whole.begin() + length));
      // Refusing to open is a correct answer at any length.
      if (!cut.ok) continue;
      SCOPED_TRACE("length " + std::to_string(length));
      // An item is compared only if it was delivered, and then it has to be complete and equal.
      // Data that is cut short or padded fails here.
      if (!cut.frame.empty()) {
        EXPECT_EQ(cut.frame, full.frame);
      }
      if (!cut.thumbnail.empty()) {
        EXPECT_EQ(cut.thumbnail, full.thumbnail);
      }
      if (!cut.calibration.empty()) {
        EXPECT_EQ(cut.calibration, full.calibration);
      }
      if (!cut.blackClamp.empty()) {
        EXPECT_EQ(cut.blackClamp, full.blackClamp);
      }
      if (!cut.rows.empty()) {
        EXPECT_EQ(cut.rows, full.rows);
      }
    }
  }
}

}  // namespace
}  // namespace Vm::IC

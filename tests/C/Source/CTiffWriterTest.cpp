/*
 * Writes TIFF files with the writer under test from a synthetic raw file and an in-memory bitmap,
 * then checks the result from the outside. Most tests reopen the file through libtiff and compare
 * fields and pixel rows with what went in; some also run tiffdump, tiffinfo, exiftool or xmllint,
 * and skip or leave out those checks when the tool is missing. One fixture shares a single written
 * file among its tests, while the others write their own, often to the same path again for each
 * case. The last tests call the IPTC, smoothing and downscaling helpers directly, without a file.
 * Failure paths are driven by bad paths, bad bitmap records and a file size limit set in a child
 * process.
 */
#include "C/Source/CTiffWriter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <fstream>
#include <set>

#include "C/Source/TiffWriterTestSupport.h"
#include "C/Source/TiffWriterTexts.h"

namespace lumetra::test {
namespace {

namespace L = Vm::LumetraC;
namespace fs = std::filesystem;

// The expected IPTC block for the capture time 2021:07:14 22:12:48. Other tests build on its
// layout: the dates start at bytes 20 and 44, the times at bytes 33 and 57, and the first 15 bytes
// come before any date. A change of length or order here must be followed by those offsets.
constexpr u8 kIptcTemplate[64] = {
    0x1C, 0x01, 0x5A, 0x00, 0x03, 0x1B, 0x25, 0x47, 0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C,
    0x02, 0x37, 0x00, 0x08, '2',  '0',  '2',  '1',  '0',  '7',  '1',  '4',  0x1C, 0x02, 0x3C, 0x00,
    0x06, '2',  '2',  '1',  '2',  '4',  '8',  0x1C, 0x02, 0x3E, 0x00, 0x08, '2',  '0',  '2',  '1',
    '0',  '7',  '1',  '4',  0x1C, 0x02, 0x3F, 0x00, 0x06, '2',  '2',  '1',  '2',  '4',  '8',  0x00};

// One raw file with every item, written as a 40 x 30 16-bit TIFF with the
// converter's options; the tests read the same file back in different ways.
class WholeWrite : public testing::Test {
 protected:
  // Runs once before the first test of the fixture, so the file is written a single time and the
  // tests must only read it. The raw file and the bitmap have to exist before the write, and they
  // stay alive afterwards because the tests compare against the bitmap's pixels.
  static void SetUpTestSuite() {
    raw_ = new OpenRaw("whole.oxr", FullWriterRaw());
    bitmap_ = new TestBitmap(40, 30, LumetraC_Rgb48);
    path_ = TempDir() / "whole.tiff";
    printed_ = WriteTiff(path_, *bitmap_, raw_->get(), ConverterOptions());
  }
  static void TearDownTestSuite() {
    delete raw_;
    delete bitmap_;
  }
  // Static because googletest makes a new fixture object for each test, while the setup and
  // teardown of the suite run without an object.
  static inline OpenRaw* raw_ = nullptr;
  static inline TestBitmap* bitmap_ = nullptr;
  static inline fs::path path_;
  static inline std::string printed_;
};

// The whole console text is compared, so any extra message fails the test. The sizes are bytes per
// row: 40 pixels x 6 bytes = 240 for the 16-bit image, and 16 x 3 = 48 for the 8-bit thumbnail.
TEST_F(WholeWrite, PrintsTheRowSizesOfBothImages) {
  EXPECT_EQ(printed_,
            "TIFF scanline size 240, image byte width: 240\n"
            "Look for thumbnail: \n"
            "TIFF scanline size 48, image byte width: 48\n");
}

TEST_F(WholeWrite, MainImageDirectory) {
  ReadTiff t(path_);
  ASSERT_TRUE(t);
  u32 width = 0, height = 0, rowsPerStrip = 0;
  u16 spp = 0, bps = 0, orientation = 0, planar = 0, photometric = 0, compression = 0, unit = 0;
  f32 xres = 0, yres = 0;
  EXPECT_TRUE(t.Get(TIFFTAG_IMAGEWIDTH, width));
  EXPECT_TRUE(t.Get(TIFFTAG_IMAGELENGTH, height));
  EXPECT_TRUE(t.Get(TIFFTAG_SAMPLESPERPIXEL, spp));
  EXPECT_TRUE(t.Get(TIFFTAG_BITSPERSAMPLE, bps));
  EXPECT_TRUE(t.Get(TIFFTAG_ORIENTATION, orientation));
  EXPECT_TRUE(t.Get(TIFFTAG_PLANARCONFIG, planar));
  EXPECT_TRUE(t.Get(TIFFTAG_PHOTOMETRIC, photometric));
  EXPECT_TRUE(t.Get(TIFFTAG_ROWSPERSTRIP, rowsPerStrip));
  EXPECT_TRUE(t.Get(TIFFTAG_COMPRESSION, compression));
  EXPECT_TRUE(t.Get(TIFFTAG_RESOLUTIONUNIT, unit));
  EXPECT_TRUE(t.Get(TIFFTAG_XRESOLUTION, xres));
  EXPECT_TRUE(t.Get(TIFFTAG_YRESOLUTION, yres));
  EXPECT_EQ(width, 40u);
  EXPECT_EQ(height, 30u);
  EXPECT_EQ(spp, 3);
  EXPECT_EQ(bps, 16);
  EXPECT_EQ(orientation, 1);
  EXPECT_EQ(planar, 1);
  EXPECT_EQ(photometric, 2);
  EXPECT_EQ(rowsPerStrip, 240u);  // width x 6: the request comes back unchanged
  EXPECT_EQ(compression, COMPRESSION_NONE);
  EXPECT_EQ(unit, 2);
  EXPECT_EQ(xres, 300.0f);
  EXPECT_EQ(yres, 300.0f);
  EXPECT_EQ(t.Text(TIFFTAG_SOFTWARE), "Lumetra");
  EXPECT_EQ(t.Text(TIFFTAG_MAKE), "Vexa");
  EXPECT_EQ(t.Text(TIFFTAG_MODEL), "Vexa Field 100");
  // Compares the stored bytes of all rows with the bitmap, so a swapped channel, a wrong byte
  // order or a shifted row would show here even when the fields above are right.
  EXPECT_EQ(t.Rows(), bitmap_->pixels);

  // The capture date of the raw file is the one in the template, so the block must match byte for
  // byte, including the closing zero.
  const std::vector<u8> iptc = t.Bytes(TIFFTAG_RICHTIFFIPTC);
  EXPECT_EQ(iptc, std::vector<u8>(std::begin(kIptcTemplate), std::end(kIptcTemplate)));
  EXPECT_EQ(t.Bytes(TIFFTAG_XMLPACKET).size(), 16384u);
  EXPECT_FALSE(t.Has(TIFFTAG_ICCPROFILE));
  EXPECT_FALSE(t.Has(34735));  // no GeoTIFF entries given
}

TEST_F(WholeWrite, ThumbnailDirectoryFollowsTheImage) {
  ReadTiff t(path_);
  ASSERT_TRUE(t);
  EXPECT_EQ(TIFFNumberOfDirectories(t.get()), 2);
  // libtiff counts directories from 0, so 1 is the second one. From here on every lookup and the
  // row read refer to the thumbnail, no longer to the main image.
  ASSERT_TRUE(TIFFSetDirectory(t.get(), 1));
  u32 subfile = 0, width = 0, height = 0, rowsPerStrip = 0;
  u16 bps = 0, spp = 0;
  EXPECT_TRUE(t.Get(TIFFTAG_SUBFILETYPE, subfile));
  EXPECT_TRUE(t.Get(TIFFTAG_IMAGEWIDTH, width));
  EXPECT_TRUE(t.Get(TIFFTAG_IMAGELENGTH, height));
  EXPECT_TRUE(t.Get(TIFFTAG_BITSPERSAMPLE, bps));
  EXPECT_TRUE(t.Get(TIFFTAG_SAMPLESPERPIXEL, spp));
  EXPECT_TRUE(t.Get(TIFFTAG_ROWSPERSTRIP, rowsPerStrip));
  EXPECT_EQ(subfile, 1u);
  EXPECT_EQ(width, 16u);
  EXPECT_EQ(height, 12u);
  EXPECT_EQ(bps, 8);
  EXPECT_EQ(spp, 3);
  EXPECT_EQ(rowsPerStrip, 48u);
  // The input is built anew and its thumbnail compared with the stored rows: without regeneration
  // the thumbnail's pixels must pass through unchanged.
  EXPECT_EQ(t.Rows(), FullWriterRaw().thumbnail.pixels);
}

TEST_F(WholeWrite, ExifDirectory) {
  ReadTiff t(path_);
  ASSERT_TRUE(t);
  // Moves the reader into the Exif directory. The lookups below find their tags only there, so
  // this must come before them and its failure ends the test.
  ASSERT_TRUE(t.ExifDirectory());
  struct Real {
    u32 tag;
    f64 value;
  };
  // libtiff keeps rationals as floats.
  for (const Real& r : {Real{33434, 1.0 / 250}, Real{33437, 5.6}, Real{37377, 7.966}, Real{37378, 4.97},
                        Real{37380, -1.0 / 3}, Real{37386, 50}, Real{41486, 2000}, Real{41487, 2500}}) {
    f32 v = 0;
    EXPECT_TRUE(t.Get(r.tag, v)) << r.tag;
    // The tolerance is relative because the values span several magnitudes: 1e-5 allows 0.02 on
    // 2000 but only 4e-8 on 1/250. A fixed tolerance would be too loose for one or too tight for
    // the other.
    EXPECT_NEAR(v, r.value, 1e-5 * std::abs(r.value)) << r.tag;
  }
  struct Short {
    u32 tag;
    u16 value;
  };
  for (const Short& s : {Short{34850, 2}, Short{37384, 1}, Short{41987, 1}, Short{41488, 3}, Short{41495, 2}}) {
    u16 v = 0;
    EXPECT_TRUE(t.Get(s.tag, v)) << s.tag;
    EXPECT_EQ(v, s.value) << s.tag;
  }
  u16 isoCount = 0;
  const u16* iso = nullptr;
  // The ISO field is returned by libtiff as a count and a pointer, so it needs both arguments. The
  // array belongs to the open file and must not be freed or used after the file is closed.
  ASSERT_EQ(TIFFGetField(t.get(), EXIFTAG_ISOSPEEDRATINGS, &isoCount, &iso), 1);
  EXPECT_EQ(isoCount, 1);
  EXPECT_EQ(iso[0], 400);
  u32 px = 0, py = 0;
  EXPECT_TRUE(t.Get(EXIFTAG_PIXELXDIMENSION, px));
  EXPECT_TRUE(t.Get(EXIFTAG_PIXELYDIMENSION, py));
  EXPECT_EQ(px, 40u);
  EXPECT_EQ(py, 30u);
  // These two must be 8-bit variables: libtiff stores through the pointer it is given in the
  // field's own width, with no check of the variable's type.
  u8 fileSource = 0, sceneType = 0;
  EXPECT_TRUE(t.Get(EXIFTAG_FILESOURCE, fileSource));
  EXPECT_TRUE(t.Get(EXIFTAG_SCENETYPE, sceneType));
  EXPECT_EQ(fileSource, 3);
  EXPECT_EQ(sceneType, 1);
  const u8* version = nullptr;
  ASSERT_TRUE(t.Get(EXIFTAG_EXIFVERSION, version));
  // The Exif version is four characters without a closing NUL, so the length is given explicitly;
  // building the string from the pointer alone could read past the value.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version), 4), "0230");
  EXPECT_EQ(t.Text(EXIFTAG_DATETIMEORIGINAL), "2021:07:14 22:12:48");
  EXPECT_EQ(t.Text(EXIFTAG_DATETIMEDIGITIZED), "2021:07:14 22:12:48");
  EXPECT_EQ(t.Text(EXIFTAG_IMAGEUNIQUEID), kImageUniqueId);
  EXPECT_EQ(t.Text(EXIFTAG_LENSMODEL), "VX 45-150mm F3.5-5.6");
  EXPECT_EQ(t.Text(EXIFTAG_LENSSERIALNUMBER), "L0042");
  EXPECT_EQ(t.Text(EXIFTAG_BODYSERIALNUMBER), "B7781");
  const f32* lens = nullptr;
  // Gives a pointer to four floats owned by libtiff, in the order shortest focal length, longest
  // focal length, then the f-numbers at those two ends.
  ASSERT_TRUE(t.Get(EXIFTAG_LENSSPECIFICATION, lens));
  EXPECT_EQ(lens[0], 45.0f);
  EXPECT_EQ(lens[1], 150.0f);
  EXPECT_NEAR(lens[2], 3.5f, 1e-5);
  EXPECT_NEAR(lens[3], 5.6f, 1e-5);
}

TEST_F(WholeWrite, GpsDirectory) {
  ReadTiff t(path_);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t.GpsDirectory());
  EXPECT_EQ(t.Text(GPSTAG_LATITUDEREF), "N");
  EXPECT_EQ(t.Text(GPSTAG_LONGITUDEREF), "E");
  const f64* lat = nullptr;
  const f64* lon = nullptr;
  const f64* time = nullptr;
  ASSERT_TRUE(t.Get(GPSTAG_LATITUDE, lat));
  ASSERT_TRUE(t.Get(GPSTAG_LONGITUDE, lon));
  ASSERT_TRUE(t.Get(GPSTAG_TIMESTAMP, time));
  // The position is kept as degrees and decimal minutes, with the seconds always 0 for this input:
  // 56 degrees and 9.1234 minutes are 56 + 9.1234 / 60 = 56.15205667 degrees, the number exiftool
  // reports in its own test.
  EXPECT_NEAR(lat[0], 56, 1e-9);
  EXPECT_NEAR(lat[1], 9.1234, 1e-6);
  EXPECT_EQ(lat[2], 0);
  EXPECT_NEAR(lon[0], 13, 1e-9);
  EXPECT_NEAR(lon[1], 24.5678, 1e-6);
  EXPECT_NEAR(time[0], 22, 1e-9);
  EXPECT_NEAR(time[1], 12, 1e-9);
  EXPECT_NEAR(time[2], 48.5, 1e-9);
  // Starts at 9 because the expected value is 0: a lookup that succeeded without storing anything
  // would otherwise go unnoticed.
  u8 altitudeRef = 9;
  f64 altitude = 0;
  EXPECT_TRUE(t.Get(GPSTAG_ALTITUDEREF, altitudeRef));
  EXPECT_TRUE(t.Get(GPSTAG_ALTITUDE, altitude));
  EXPECT_EQ(altitudeRef, 0);
  EXPECT_NEAR(altitude, 123.45, 1e-4);
  EXPECT_EQ(t.Text(GPSTAG_DATESTAMP), "2021-07-14");
  // The writer leaves the GPS version out, and the lookup must say so. The exiftool test lists the
  // same omission among its expected warnings.
  u8 version[4];
  EXPECT_FALSE(TIFFGetField(t.get(), GPSTAG_VERSIONID, &version));
}

TEST_F(WholeWrite, TiffdumpAndTiffinfoSeeTheLayout) {
  if (!HaveTool("tiffdump") || !HaveTool("tiffinfo")) GTEST_SKIP() << "tiffdump or tiffinfo missing";
  const ToolRun dump = RunTool("tiffdump " + Quoted(path_));
  ASSERT_EQ(dump.status, 0) << dump.output;
  // Exactly IFD0 and IFD1, each with exactly these fields (Compression and
  // the strip fields are libtiff's own).
  EXPECT_EQ(TiffdumpTags(dump.output),
            (std::vector<std::vector<u32>>{
                {256, 257, 258, 259, 262, 271, 272, 273, 274, 277, 278, 279, 282, 283, 284, 296, 305, 700, 33723,
                 34665, 34853},
                {254, 256, 257, 258, 259, 262, 273, 274, 277, 278, 279, 284}}))
      << dump.output;
  // Each text is searched for anywhere in the dump, so entries that end in an open bracket leave
  // out a value that depends on the layout, such as an offset. The byte counts follow from single
  // strips: 40 x 30 x 6 = 7200 for the image and 16 x 12 x 3 = 576 for the thumbnail.
  for (const char* line :
       {"ImageWidth (256) SHORT (3) 1<40>", "ImageLength (257) SHORT (3) 1<30>",
        "BitsPerSample (258) SHORT (3) 3<16 16 16>", "Compression (259) SHORT (3) 1<1>",
        "Photometric (262) SHORT (3) 1<2>", "Make (271) ASCII (2) 5<Vexa\\0>", "StripOffsets (273) LONG (4) 1<",
        "Orientation (274) SHORT (3) 1<1>", "SamplesPerPixel (277) SHORT (3) 1<3>",
        "RowsPerStrip (278) SHORT (3) 1<240>", "StripByteCounts (279) LONG (4) 1<7200>",
        "PlanarConfig (284) SHORT (3) 1<1>", "Software (305) ASCII (2) 8<Lumetra\\0>", "700 (0x2bc) BYTE (1) 16384<",
        "33723 (0x83bb) UNDEFINED (7) 64<", "34665 (0x8769) IFD (13) 1<", "34853 (0x8825) IFD (13) 1<",
        "SubFileType (254) LONG (4) 1<1>", "ImageWidth (256) SHORT (3) 1<16>",
        "BitsPerSample (258) SHORT (3) 3<8 8 8>", "RowsPerStrip (278) SHORT (3) 1<48>",
        "StripByteCounts (279) LONG (4) 1<576>"})
    EXPECT_NE(dump.output.find(line), std::string::npos) << line << "\n" << dump.output;
  EXPECT_NE(dump.output.find("Directory 1: offset"), std::string::npos);
  // A next offset of 0 ends the chain of directories, so nothing follows the thumbnail.
  EXPECT_NE(dump.output.find("next 0 (0)"), std::string::npos);

  const ToolRun info = RunTool("tiffinfo " + Quoted(path_));
  ASSERT_EQ(info.status, 0) << info.output;
  for (const char* line : {"Image Width: 40 Image Length: 30", "Bits/Sample: 16", "Rows/Strip: 240",
                           "Subfile Type: reduced-resolution image", "Image Width: 16 Image Length: 12",
                           "--- EXIF directory within directory 0", "LensSpecification: 45.000000,150.000000,3.500000,5.600000",
                           "--- GPS directory within directory 0", "Latitude: 56.000000,9.123400,0.000000",
                           "Longitude: 13.000000,24.567800,0.000000", "TimeStamp: 22.000000,12.000000,48.500000"})
    EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << info.output;
}

// A raw file whose thumbnail cannot be read gives IFD0 alone, still with
// its Exif and GPS directories.
TEST(TiffWriter, WithoutThumbnailOnlyTheImageDirectory) {
  WriterRaw input = FullWriterRaw();
  // An empty image stands for the unreadable thumbnail. The write must still succeed, which is
  // checked through the separate flag as well as through the file.
  input.thumbnail = RgbImage{};
  OpenRaw raw("nothumb.oxr", input);
  TestBitmap bitmap(6, 5, LumetraC_Rgb24);
  const fs::path path = TempDir() / "nothumb.tiff";
  bool written = false;
  const std::string printed = WriteTiff(path, bitmap, raw.get(), ConverterOptions(), &written);
  EXPECT_TRUE(written) << printed;
  {
    // The inner block closes the reader before an outside tool opens the same file.
    ReadTiff t(path);
    ASSERT_TRUE(t);
    EXPECT_EQ(TIFFNumberOfDirectories(t.get()), 1);
    EXPECT_EQ(t.Rows(), bitmap.pixels);
  }
  // The skip comes after the libtiff checks on purpose: without the tool those have still run, and
  // only the check of the exact field list is lost.
  if (!HaveTool("tiffdump")) GTEST_SKIP() << "tiffdump missing";
  const ToolRun dump = RunTool("tiffdump " + Quoted(path));
  ASSERT_EQ(dump.status, 0) << dump.output;
  EXPECT_EQ(TiffdumpTags(dump.output),
            (std::vector<std::vector<u32>>{{256, 257, 258, 259, 262, 271, 272, 273, 274, 277, 278, 279, 282, 283,
                                            284, 296, 305, 700, 33723, 34665, 34853}}))
      << dump.output;
  EXPECT_NE(dump.output.find("next 0 (0)"), std::string::npos) << dump.output;
}

TEST_F(WholeWrite, ExiftoolReadsExifIptcGpsAndXmp) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  // JSON output with the directory as a prefix of each name and plain numbers instead of readable
  // text, so that the entries below can be matched as fixed strings and a field in the wrong
  // directory is not found.
  const ToolRun run = RunTool("exiftool -j -G1 -n " + Quoted(path_));
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* item :
       {"\"IFD0:Make\": \"Vexa\"", "\"IFD0:Software\": \"Lumetra\"", "\"ExifIFD:ExposureProgram\": 2",
        "\"ExifIFD:ISO\": 400", "\"ExifIFD:DateTimeOriginal\": \"2021:07:14 22:12:48\"",
        "\"ExifIFD:CreateDate\": \"2021:07:14 22:12:48\"", "\"ExifIFD:FocalLength\": 50",
        "\"ExifIFD:FocalPlaneXResolution\": 2000", "\"ExifIFD:FocalPlaneYResolution\": 2500",
        "\"ExifIFD:FocalPlaneResolutionUnit\": 3", "\"ExifIFD:ExifVersion\": \"0230\"",
        "\"ExifIFD:LensModel\": \"VX 45-150mm F3.5-5.6\"", "\"ExifIFD:LensSerialNumber\": \"L0042\"",
        "\"ExifIFD:SerialNumber\": \"B7781\"", "\"ExifIFD:LensInfo\": \"45 150 3.5 5.6",
        "\"IPTC:CodedCharacterSet\": \"\\u001B%G\"", "\"IPTC:ApplicationRecordVersion\": 4",
        "\"IPTC:DateCreated\": \"2021:07:14\"", "\"IPTC:TimeCreated\": \"22:12:48\"",
        "\"IPTC:DigitalCreationDate\": \"2021:07:14\"", "\"IPTC:DigitalCreationTime\": \"22:12:48\"",
        "\"GPS:GPSLatitudeRef\": \"N\"", "\"GPS:GPSLatitude\": 56.15205666", "\"GPS:GPSLongitudeRef\": \"E\"",
        "\"GPS:GPSLongitude\": 13.40946333", "\"GPS:GPSAltitudeRef\": 0", "\"GPS:GPSAltitude\": 123.4",
        "\"GPS:GPSTimeStamp\": \"22:12:48.5\"", "\"XMP-aux:LensInfo\": \"45 150 3.5 5.6\"",
        "\"XMP-xmp:CreatorTool\": \"Lumetra\"", "\"XMP-xmp:Rating\": 3", "\"IFD1:ImageWidth\": 16"})
    EXPECT_NE(run.output.find(item), std::string::npos) << item << "\n" << run.output;
  // A plain read must bring no warning at all; the stricter validation below does report some, and
  // those are listed one by one.
  EXPECT_EQ(run.output.find("Warning"), std::string::npos) << run.output;

  // Validation finds only what the written field set itself implies: the
  // fields that are deliberately left out, the 6-digit IPTC times, the
  // IPTC block typed as bytes by libtiff, and the raw packet's own
  // time-only GPS time; nothing about the structure or a value.
  const std::vector<std::string> expected = {
      "[minor] Invalid date/time format for XMP:GPSDateTime",
      "Non-standard format (undef) for IFD0 0x83bb IPTC-NAA",
      "[minor] IPTC TimeCreated too short (6 bytes; should be 11)",
      "[minor] IPTC DigitalCreationTime too short (6 bytes; should be 11)",
      "Missing required TIFF ExifIFD tag 0xa000 FlashpixVersion",
      "Missing required TIFF ExifIFD tag 0xa001 ColorSpace",
      "[minor] ExifIFD tag 0xa002 ExifImageWidth is not allowed in TIFF",
      "[minor] ExifIFD tag 0xa003 ExifImageHeight is not allowed in TIFF",
      "Missing required TIFF GPS tag 0x0000 GPSVersionID",
      "Missing required TIFF GPS tag 0x001b GPSProcessingMethod"};
  // Compares the complete list, with order and number, so a new warning fails the test just as a
  // vanished one does. A change to the set of written fields has to be carried into the list.
  EXPECT_EQ(ExiftoolWarnings(path_), expected);
}

TEST_F(WholeWrite, XmpPacketIsWellFormedXml) {
  if (!HaveTool("xmllint")) GTEST_SKIP() << "xmllint missing";
  ReadTiff t(path_);
  ASSERT_TRUE(t);
  const std::vector<u8> packet = t.Bytes(TIFFTAG_XMLPACKET);
  // Stops here when the packet is absent, since an empty file would make xmllint fail for a reason
  // that has nothing to do with the XML.
  ASSERT_FALSE(packet.empty());
  const fs::path xml = WriteTempFile("whole-xmp.xml", packet);
  const ToolRun run = RunTool("xmllint --noout " + Quoted(xml));
  EXPECT_EQ(run.status, 0) << run.output;
}

// One bitmap size and format with the number of strips it must give. That number is the height
// divided by the rows per strip, rounded up: for 2 x 7 in 8 bits a strip has 2 x 3 = 6 rows, so 7
// rows need 2 strips.
struct PixelCase {
  u32 format, width, height;
  u32 strips;  // RowsPerStrip is width x bytes per pixel
};

class PixelRoundTrip : public testing::TestWithParam<PixelCase> {};

TEST_P(PixelRoundTrip, RowsComeBackExactly) {
  const PixelCase c = GetParam();
  OpenRaw raw("pixels.oxr", WriterRaw{});
  TestBitmap bitmap(c.width, c.height, c.format, c.width * 31 + c.height);
  const fs::path path = TempDir() / "pixels.tiff";
  WriteTiff(path, bitmap, raw.get(), ConverterOptions());
  ReadTiff t(path);
  ASSERT_TRUE(t);
  u16 bps = 0;
  u32 rowsPerStrip = 0;
  // The results of the two lookups are not checked here: a missing field leaves the variable at 0,
  // and the comparisons below then fail.
  t.Get(TIFFTAG_BITSPERSAMPLE, bps);
  t.Get(TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  const u32 bytesPerPixel = c.format == LumetraC_Rgb48 ? 6 : 3;
  EXPECT_EQ(bps, c.format == LumetraC_Rgb48 ? 16 : 8);
  EXPECT_EQ(rowsPerStrip, c.width * bytesPerPixel);
  // Checks the strip division itself. For 342 pixels at 6 bytes a strip has 2052 rows, so 4200
  // rows fill two strips and leave 96 rows for a third.
  EXPECT_EQ(TIFFNumberOfStrips(t.get()), c.strips);
  EXPECT_EQ(t.Rows(), bitmap.pixels);
  // The blocks reserved for the rows all lie inside the file.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The block count is in units of 512 bytes, and the file size is rounded up to whole 4096-byte
  // pages. A file of 5000 bytes may thus take 8192 bytes, or 16 blocks; space still held beyond
  // the end of the file would exceed this.
  EXPECT_LE(u64(st.st_blocks) * 512, (u64(st.st_size) + 4095) / 4096 * 4096);
}

INSTANTIATE_TEST_SUITE_P(Formats, PixelRoundTrip,
                         testing::Values(PixelCase{LumetraC_Rgb24, 5, 3, 1}, PixelCase{LumetraC_Rgb48, 4, 3, 1},
                                         PixelCase{LumetraC_Rgb24, 2, 7, 2},   // 6 rows a strip
                                         PixelCase{LumetraC_Rgb48, 1, 13, 3},  // 6 rows a strip
                                         PixelCase{LumetraC_Rgb48, 301, 17, 1},
                                         // a strip of 5 MB, written about 4 MiB at a time
                                         PixelCase{LumetraC_Rgb48, 1200, 700, 1},
                                         // strips of 2052 rows, writes of 2044: a write ends
                                         // inside each strip
                                         PixelCase{LumetraC_Rgb48, 342, 4200, 3}),
                         [](const testing::TestParamInfo<PixelCase>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so the format and the size are joined into names such as
                           // Rgb48_342x4200. Two cases with the same format and size would clash.
                           const PixelCase& c = info.param;
                           return std::string(c.format == LumetraC_Rgb48 ? "Rgb48_" : "Rgb24_") +
                                  std::to_string(c.width) + "x" + std::to_string(c.height);
                         });

// Every source type of the copy table, each into a field of another type;
// inline values and values at an offset, in both byte orders.
class TagCopy : public testing::TestWithParam<bool> {};

// Runs once for each byte order of the raw file with the same expectations. A value that fits in
// four bytes sits in the directory entry itself and a longer one at an offset, so both places must
// be read in the right order: one float is inline, one double is not.
TEST_P(TagCopy, EachSourceTypeGivesOneValueOfTheTargetField) {
  WriterRaw input;
  input.bigEndian = GetParam();
  input.ifd0Extra = [](TiffIfd& ifd) {
    ifd.ascii(271, "Abc");                                                   // inline text
    ifd.bytes(272, TiffType::Ascii, {'M', 'o', 'd', 'e', 'l', '-', 'X'});  // no NUL: ends at its size
    ifd.add(296, TiffType::Long, {3});
    ifd.floats(282, {72.5f});
    ifd.doubles(283, {96.25});
  };
  input.exifExtra = [](TiffIfd& ifd) {
    ifd.doubles(33434, {0.125});
    ifd.floats(33437, {2.8f});
    ifd.add(34850, TiffType::Byte, {4});
    ifd.add(34855, TiffType::Short, {800, 1600, 3200});  // the first value, not the offset
    // Signed rationals are given as unsigned words, so -3 is cast to its bit pattern. Read back as
    // signed it gives -3 / 2 = -1.5; taken as unsigned it would be about 2147483646.5.
    ifd.rationals(37377, TiffType::SRational, {{static_cast<u32>(-3), 2}});
    ifd.rationals(37378, TiffType::Rational, {{5, 0}});  // no number: not set
    ifd.add(37380, TiffType::SByte, {0xFE});             // -2
    ifd.add(37384, TiffType::SShort, {17});
    ifd.add(37386, TiffType::SLong, {35});
    ifd.bytes(41987, TiffType::Undefined, {1, 2, 3, 4});
    ifd.add(42016, TiffType::Short, {7});  // a number cannot fill a text field
  };
  OpenRaw raw("copy.oxr", input);
  TestBitmap bitmap(4, 2, LumetraC_Rgb24);
  const fs::path path = TempDir() / "copy.tiff";
  const std::string printed = WriteTiff(path, bitmap, raw.get(), ConverterOptions());
  // Only asks that the message appears somewhere in the output. Which entries were rejected is
  // shown below by the fields that are absent from the file.
  EXPECT_NE(printed.find(L::kUnknownTagType), std::string::npos) << printed;

  ReadTiff t(path);
  ASSERT_TRUE(t);
  EXPECT_EQ(t.Text(TIFFTAG_MAKE), "Abc");
  EXPECT_EQ(t.Text(TIFFTAG_MODEL), "Model-X");
  u16 unit = 0;
  f32 xres = 0, yres = 0;
  EXPECT_TRUE(t.Get(TIFFTAG_RESOLUTIONUNIT, unit));
  EXPECT_TRUE(t.Get(TIFFTAG_XRESOLUTION, xres));
  EXPECT_TRUE(t.Get(TIFFTAG_YRESOLUTION, yres));
  EXPECT_EQ(unit, 3);
  EXPECT_EQ(xres, 72.5f);
  EXPECT_EQ(yres, 96.25f);

  ASSERT_TRUE(t.ExifDirectory());
  struct Real {
    u32 tag;
    f32 value;
  };
  for (const Real& r : {Real{33434, 0.125f}, Real{33437, 2.8f}, Real{37377, -1.5f}, Real{37380, -2.0f},
                        Real{37386, 35.0f}}) {
    f32 v = 0;
    EXPECT_TRUE(t.Get(r.tag, v)) << r.tag;
    EXPECT_NEAR(v, r.value, 1e-6) << r.tag;
  }
  u16 program = 0, light = 0;
  EXPECT_TRUE(t.Get(34850, program));
  EXPECT_TRUE(t.Get(37384, light));
  EXPECT_EQ(program, 4);
  EXPECT_EQ(light, 17);
  u16 isoCount = 0;
  const u16* iso = nullptr;
  ASSERT_EQ(TIFFGetField(t.get(), EXIFTAG_ISOSPEEDRATINGS, &isoCount, &iso), 1);
  EXPECT_EQ(isoCount, 1);
  // The source holds 800, 1600 and 3200, and only the first arrives. Three 16-bit values take six
  // bytes and lie at an offset, so a copy that took the entry's own four bytes would give that
  // offset instead.
  EXPECT_EQ(iso[0], 800);
  f32 none = 0;
  EXPECT_FALSE(t.Get(37378, none));
  u16 wb = 0;
  EXPECT_FALSE(t.Get(41987, wb));
  // The text lookup returns this marker for a field that is not in the directory, which keeps a
  // missing field apart from an empty text.
  EXPECT_EQ(t.Text(42016), "<absent>");
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, TagCopy, testing::Bool(),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

TEST(TiffWriter, RawFileWithoutMetadataGivesOnlyTheWritersOwnFields) {
  OpenRaw raw("bare.oxr", WriterRaw{});
  TestBitmap bitmap(6, 4, LumetraC_Rgb24);
  const fs::path path = TempDir() / "bare.tiff";
  const std::string printed = WriteTiff(path, bitmap, raw.get(), ConverterOptions());
  EXPECT_EQ(printed.find("Unknown"), std::string::npos) << printed;
  ReadTiff t(path);
  ASSERT_TRUE(t);
  // Fields copied from the raw file, the XMP packet and the GPS directory must all be absent: with
  // no source the writer may not fill in defaults.
  for (u32 tag : {271u, 272u, 296u, 282u, 283u, 700u, 34853u})
    EXPECT_FALSE(t.Has(tag)) << tag;
  // IPTC without date datasets; the Exif directory holds the writer's values only.
  std::vector<u8> header(std::begin(kIptcTemplate), std::begin(kIptcTemplate) + 15);
  // The block without dates is the first 15 template bytes and one closing zero, 16 bytes in
  // total.
  header.push_back(0);
  EXPECT_EQ(t.Bytes(TIFFTAG_RICHTIFFIPTC), header);
  ASSERT_TRUE(t.ExifDirectory());
  u32 px = 0;
  // The pixel dimensions come from the bitmap being written, not from the raw file, so they are
  // present even without metadata.
  EXPECT_TRUE(t.Get(EXIFTAG_PIXELXDIMENSION, px));
  EXPECT_EQ(px, 6u);
  f32 none = 0;
  for (u32 tag : {33434u, 41486u}) EXPECT_FALSE(t.Get(tag, none)) << tag;
  const f32* lens = nullptr;
  EXPECT_FALSE(t.Get(EXIFTAG_LENSSPECIFICATION, lens));
  EXPECT_EQ(t.Text(EXIFTAG_DATETIMEORIGINAL), "<absent>");
}

// The LensSpecification field and the focal-plane resolution from capture tags.
TEST(TiffWriter, LensAndFocalPlaneFromCaptureTags) {
  // Each case removes or spoils one capture value in a complete input. The edits are plain
  // function pointers, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    void (*edit)(WriterRaw&);
    bool lens;
    f32 fNumberA;
    bool focalPlane;
  };
  // The lens fields need both focal lengths and the second f-number; when one of these is missing
  // or not a number, nothing about the lens is written. A missing first f-number is replaced by
  // 1.0 instead. A zero in just one of the two pitch values is enough to drop both focal-plane
  // resolutions and their unit.
  const Case cases[] = {
      {"all", [](WriterRaw&) {}, true, 3.5f, true},
      {"no 1044", [](WriterRaw& r) { r.apertureB.reset(); }, false, 0, true},
      {"no 1046", [](WriterRaw& r) { r.focalMin.reset(); }, false, 0, true},
      {"no 1045", [](WriterRaw& r) { r.apertureA.reset(); }, true, 1.0f, true},
      {"focal not a number", [](WriterRaw& r) { r.focalMax = std::nanf(""); }, false, 0, true},
      {"zero pitch", [](WriterRaw& r) { r.pixelPitch = {0.0f, 4.0f}; }, true, 3.5f, false},
      {"no pitch", [](WriterRaw& r) { r.pixelPitch.reset(); }, true, 3.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterRaw input = FullWriterRaw();
    c.edit(input);
    OpenRaw raw("lens.oxr", input);
    TestBitmap bitmap(4, 2, LumetraC_Rgb24);
    const fs::path path = TempDir() / "lens.tiff";
    WriteTiff(path, bitmap, raw.get(), ConverterOptions());
    ReadTiff t(path);
    ASSERT_TRUE(t);
    // The XMP packet belongs to the main directory, so it is read before the switch to the Exif
    // directory; afterwards this lookup would search the wrong directory.
    const std::vector<u8> xmp = t.Bytes(TIFFTAG_XMLPACKET);
    const std::string packet(xmp.begin(), xmp.end());
    ASSERT_TRUE(t.ExifDirectory());
    const f32* lens = nullptr;
    EXPECT_EQ(t.Get(EXIFTAG_LENSSPECIFICATION, lens), c.lens);
    // The Exif field and the XMP element must appear or be absent together, as both describe the
    // same lens.
    EXPECT_EQ(packet.find("<aux:LensInfo>") != std::string::npos, c.lens);
    // The pointer is tested too because the expectation above does not end the test: if the field
    // were missing, reading through it would crash instead of reporting the failure.
    if (c.lens && lens) {
      EXPECT_NEAR(lens[2], c.fNumberA, 1e-5);
      // In XMP the f-numbers are fractions over 10, so 3.5 reads 35/10 and the fallback 1.0 reads
      // 10/10. The blanks around the text keep it from matching a part of a longer number.
      const std::string third = c.fNumberA == 1.0f ? " 10/10 " : " 35/10 ";
      EXPECT_NE(packet.find("<aux:LensInfo>45/1 150/1" + third + "56/10</aux:LensInfo>"), std::string::npos)
          << packet;
    }
    f32 x = 0, y = 0;
    u16 unit = 0;
    EXPECT_EQ(t.Get(EXIFTAG_FOCALPLANEXRESOLUTION, x), c.focalPlane);
    EXPECT_EQ(t.Get(EXIFTAG_FOCALPLANEYRESOLUTION, y), c.focalPlane);
    EXPECT_EQ(t.Get(EXIFTAG_FOCALPLANERESOLUTIONUNIT, unit), c.focalPlane);
  }
}

TEST(TiffWriter, IptcBlockTakesTheCaptureDate) {
  struct Case {
    std::string dateTime;
    std::string date, time;  // empty: no date and time datasets
  };
  // The text is split at the first blank, only the digits of each part are kept, and they are cut
  // or filled with zeros to 8 for the date and 6 for the time. "2021:7 9:5" gives 20217 and 95,
  // stored as 20217000 and 950000. A text without digits counts as no date. The literal with the
  // control character is split in two because the letters after it would otherwise be read as
  // further hex digits.
  const Case cases[] = {
      {"2021:07:14 22:12:48", "20210714", "221248"},
      {"1999:12:31 01:02:03.25", "19991231", "010203"},
      {"2021:07:14", "20210714", "202107"},  // no blank: both parts are the whole text
      {"2021:7 9:5", "20217000", "950000"},  // parts shorter than their fields
      {" 12:30:00", "00000000", "123000"},
      {"2021-07-14 22.12.48", "20210714", "221248"},  // only digits are taken
      {"ab2\x01" "cd 1x", "20000000", "100000"},
      {"", "", ""},  // no capture date: no made-up one
      {"unknown", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dateTime);
    const std::vector<u8> block = L::BuildIptcBlock(c.dateTime);
    std::vector<u8> expected(std::begin(kIptcTemplate), std::end(kIptcTemplate));
    if (c.date.empty()) {
      expected.resize(15);
      expected.push_back(0);
    } else {
      // The block carries the same date twice and the same time twice, so each is placed at two
      // offsets. The template already holds valid digits there, which means that a copy left out
      // here would make the expectation wrong for other dates.
      std::copy(c.date.begin(), c.date.end(), expected.begin() + 20);
      std::copy(c.date.begin(), c.date.end(), expected.begin() + 44);
      std::copy(c.time.begin(), c.time.end(), expected.begin() + 33);
      std::copy(c.time.begin(), c.time.end(), expected.begin() + 57);
    }
    EXPECT_EQ(block, expected);
  }
}

// Which metadata reaches the file under each option; IFD1 stays chained.
TEST(TiffWriter, OptionsChooseTheMetadata) {
  // One set of options with the metadata blocks that must reach the file. The options are filled
  // by position and the first four values are the switches for Exif, GPS, XMP and IPTC, so a
  // reordering of that struct would silently change the cases.
  struct Case {
    const char* name;
    TiffWriteOptions options;
    bool exif, gps, xmp, iptc;
  };
  // Switching XMP off also removes the GPS directory although its own switch is on, whereas
  // switching GPS off leaves the XMP packet in place.
  const Case cases[] = {
      {"all", ConverterOptions(), true, true, true, true},
      {"no exif", {0, 1, 1, 1, 0, 16384, nullptr, 0, nullptr, 0}, false, true, true, true},
      {"no gps", {1, 0, 1, 1, 0, 16384, nullptr, 0, nullptr, 0}, true, false, true, true},
      {"no xmp: no gps either", {1, 1, 0, 1, 0, 16384, nullptr, 0, nullptr, 0}, true, false, false, true},
      {"no iptc", {1, 1, 1, 0, 0, 16384, nullptr, 0, nullptr, 0}, true, true, true, false},
      {"nothing", {0, 0, 0, 0, 0, 16384, nullptr, 0, nullptr, 0}, false, false, false, false},
  };
  OpenRaw raw("options.oxr", FullWriterRaw());
  TestBitmap bitmap(8, 4, LumetraC_Rgb48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = TempDir() / "options.tiff";
    WriteTiff(path, bitmap, raw.get(), c.options);
    ReadTiff t(path);
    ASSERT_TRUE(t);
    EXPECT_EQ(t.Has(TIFFTAG_EXIFIFD), c.exif);
    EXPECT_EQ(t.Has(TIFFTAG_GPSIFD), c.gps);
    EXPECT_EQ(t.Has(TIFFTAG_XMLPACKET), c.xmp);
    EXPECT_EQ(t.Has(TIFFTAG_RICHTIFFIPTC), c.iptc);
    // Make, the pixels and the thumbnail directory do not depend on the switches, so they are
    // checked for all cases, including the one with everything off.
    EXPECT_EQ(t.Text(TIFFTAG_MAKE), "Vexa");
    EXPECT_EQ(t.Rows(), bitmap.pixels);
    EXPECT_EQ(TIFFNumberOfDirectories(t.get()), 2);
  }
}

TEST(TiffWriter, IccProfileOnlyWithBytes) {
  const std::vector<u8> profile = {0, 0, 1, 2, 'a', 'c', 's', 'p', 9, 8, 7};
  struct Case {
    const u8* data;
    i32 size;
    bool written;
  };
  OpenRaw raw("icc.oxr", WriterRaw{});
  TestBitmap bitmap(3, 2, LumetraC_Rgb24);
  // A profile is written only with a non-null pointer and a size above zero. The other three cases
  // must leave the field out, which the reader returns as an empty vector, and must not fail the
  // write.
  for (const Case& c : {Case{profile.data(), 11, true}, Case{profile.data(), 0, false},
                        Case{profile.data(), -4, false}, Case{nullptr, 11, false}}) {
    TiffWriteOptions options = ConverterOptions();
    options.iccProfile = c.data;
    options.iccProfileSize = c.size;
    const fs::path path = TempDir() / "icc.tiff";
    WriteTiff(path, bitmap, raw.get(), options);
    ReadTiff t(path);
    ASSERT_TRUE(t);
    EXPECT_EQ(t.Bytes(TIFFTAG_ICCPROFILE), c.written ? profile : std::vector<u8>{}) << c.size;
  }
}

TEST(TiffWriter, FilesThatCannotBeWrittenLeaveNothing) {
  OpenRaw raw("fail.oxr", FullWriterRaw());
  TestBitmap bitmap(4, 2, LumetraC_Rgb24);
  // A folder that does not exist, and a folder in place of the file; libtiff's
  // own message comes on the console before the writer's.
  for (const fs::path& path : {TempDir() / "no-such-folder" / "out.tiff", TempDir()}) {
    // Starts as true, so the false checked below must have been set by the failed write.
    bool written = true;
    const std::string printed = WriteTiff(path, bitmap, raw.get(), ConverterOptions(), &written);
    EXPECT_FALSE(written) << path;
    // A reverse search limited to position 0 tests whether the text starts with the prefix, and so
    // also that the library's message comes first.
    EXPECT_EQ(printed.rfind("TIFF library error: ", 0), 0u) << printed;
    EXPECT_NE(printed.find(L::kTiffCreateFailed), std::string::npos) << printed;
  }
  // The writer may neither create the missing folder nor remove the folder that stood where the
  // file should go.
  EXPECT_FALSE(fs::exists(TempDir() / "no-such-folder"));
  EXPECT_TRUE(fs::is_directory(TempDir()));

  // Bitmaps that cannot be stored are refused before the file is created: a
  // file already at the path is left as it was.
  struct Case {
    const char* name;
    u32 format;
    u32 dataSize;
    bool data;
    const char* printed;
  };
  // The bitmap is 4 x 2 pixels, so 8-bit data takes exactly 4 x 2 x 3 = 24 bytes. With 23 bytes
  // one is missing, and the same 24 bytes declared as 16-bit data are only half of the 48 needed.
  const Case cases[] = {
      {"Argb32", LumetraC_Argb32, 24, true, L::kIllegalBitmapFormat},
      {"Bgr24", LumetraC_Bgr24, 24, true, L::kIllegalBitmapFormat},
      {"format 0", 0, 24, true, L::kIllegalBitmapFormat},
      {"short data", LumetraC_Rgb24, 23, true, L::kBitmapDataShort},
      {"16-bit size of 8-bit data", LumetraC_Rgb48, 24, true, L::kBitmapDataShort},
      {"no data", LumetraC_Rgb24, 24, false, L::kBitmapDataShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBitmap other(4, 2, LumetraC_Rgb24);
    // Only the record handed to the writer is altered; the pixel storage behind it stays as it was
    // built, so the refusal must come from the declared values.
    other.record.format = c.format;
    other.record.dataSize = c.dataSize;
    if (!c.data) other.record.data = nullptr;
    const fs::path path = WriteTempFile("kept.tiff", {1, 2, 3});
    bool written = true;
    // The output must be the message alone, with no line from libtiff, which shows that the
    // library was not asked to open the file. The three bytes still on disk confirm it.
    EXPECT_EQ(WriteTiff(path, other, raw.get(), ConverterOptions(), &written), c.printed);
    EXPECT_FALSE(written);
    EXPECT_EQ(fs::file_size(path), 3u);
  }
}

// Runs in a child process: writes with the file size limited to limit bytes
// and exits with 0 when the writer reported failure, printed message and a
// line of libtiff's, and left no file.
void WriteUnderSizeLimit(const fs::path& path, const TestBitmap& bitmap, LumetraC_Image* image, u64 limit,
                         const char* message) {
  // The console goes into a pipe: a capture file would meet the limit too.
  int pipeEnds[2];
  // Code 2 marks a failed setup, apart from 1 for a writer that did not behave as expected.
  if (pipe(pipeEnds) != 0) std::exit(2);
  // Sends text that is still buffered to the old console. After the switch below it would land in
  // the pipe and mix with the writer's messages.
  std::fflush(stdout);
  dup2(pipeEnds[1], 1);
  // Leaves descriptor 1 as the only write end of the pipe. With a second one open, the read loop
  // below would never see the end of the data and would wait forever.
  close(pipeEnds[1]);
  std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
  // Lowers both the soft and the hard limit, which an ordinary process cannot raise again. That is
  // acceptable only because this process ends right after the check.
  const rlimit size{limit, limit};
  setrlimit(RLIMIT_FSIZE, &size);
  const TiffWriteOptions options = ConverterOptions();
  CTiffWriter writer;
  const bool written = writer.WriteTiffFile(path.wstring().c_str(), &bitmap.record, image, &options);
  // The buffered messages must enter the pipe before descriptor 1 is closed, and the close is what
  // ends the read loop. Reading starts only after the write is over, so the output has to fit into
  // the pipe's buffer.
  std::fflush(stdout);
  close(1);
  std::string printed;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<size_t>(n));
  // All four conditions are needed: a false status, the expected message, a message from libtiff
  // and no file at the path. A half-written file left behind fails the case even when the messages
  // are right.
  const bool ok = !written && printed.find(message) != std::string::npos &&
                  printed.find("TIFF library error: ") != std::string::npos && !fs::exists(path);
  // Goes to standard error because standard output is closed by now, and because the parent looks
  // for this text there. On failure it carries the captured messages to the test report.
  std::fprintf(stderr, "%s", ok ? "given up" : printed.c_str());
  std::exit(ok ? 0 : 1);
}

// A disk that fills up at any point of the write (here: the file size limit
// is reached inside the image rows, a directory, the thumbnail or the last
// store) gives the file up: a false status, the message, and no half file.
TEST(TiffWriterDeathTest, FullDiskGivesTheFileUp) {
  // In this style the child runs the test program again from the start of this test instead of
  // going on from a fork. The setup below is therefore repeated in each child before its limit is
  // set, and a complete file is already at the path when the limited write begins.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OpenRaw raw("limit.oxr", FullWriterRaw());
  // 1200 x 700 x 6 bytes: more than the writer's buffer, so rows reach the
  // disk while they are written.
  TestBitmap large(1200, 700, LumetraC_Rgb48);
  TestBitmap small(8, 4, LumetraC_Rgb24);
  struct Offsets {
    u64 size, ifd0, thumbnailStrip, exif, gps;
  };
  // Writes the bitmap once without a limit and reads where its parts begin, so that the limits can
  // be aimed at them. This relies on the writer placing everything at the same offsets each time
  // for the same input.
  auto offsetsOf = [&raw](const TestBitmap& bitmap) {
    const fs::path path = TempDir() / "limit.tiff";
    WriteTiff(path, bitmap, raw.get(), ConverterOptions());
    Offsets o{fs::file_size(path), 0, 0, 0, 0};
    ReadTiff t(path);
    EXPECT_TRUE(t.Get(TIFFTAG_EXIFIFD, o.exif));
    EXPECT_TRUE(t.Get(TIFFTAG_GPSIFD, o.gps));
    const u64* strips = nullptr;
    // The Exif and GPS offsets are fields of the main directory and are read before this switch to
    // the thumbnail. The strip offsets are an array owned by libtiff, valid only while the
    // directory is current, so the first one is copied out.
    EXPECT_TRUE(TIFFSetDirectory(t.get(), 1) && TIFFGetField(t.get(), TIFFTAG_STRIPOFFSETS, &strips) && strips);
    o.thumbnailStrip = strips ? strips[0] : 0;
    return o;
  };
  const Offsets s = offsetsOf(small);
  struct Case {
    const char* name;
    const TestBitmap* bitmap;
    u64 limit;
    const char* message;
  };
  // Each limit stops the write in a chosen part. For the small bitmap the header takes 8 bytes and
  // the strip 8 x 4 x 3 = 96, so 20 falls inside the strip and 108 four bytes into the directory.
  // A limit equal to a directory's offset lets everything before it through and blocks its first
  // byte; one byte less than the full size blocks only the end. The large bitmap needs 5040000
  // bytes, far more than 1 MiB.
  const Case cases[] = {
      {"image rows", &large, 1 << 20, "Error writing scanline in row "},
      {"image strip", &small, 20, "Error writing scanline in row 3"},
      {"image directory", &small, 8 + 96 + 4, L::kDirectoryWriteFailed},  // behind the header and the strip
      {"thumbnail", &small, s.thumbnailStrip + 10, L::kThumbnailFailed},
      {"exif directory", &small, s.exif, L::kExifDirectoryFailed},
      {"gps directory", &small, s.gps, L::kGpsDirectoryFailed},
      {"last store", &small, s.size - 1, L::kCompleteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes when the child exits with code 0 and its standard error contains the text; any other
    // exit or a crash fails the case.
    EXPECT_EXIT(WriteUnderSizeLimit(TempDir() / "limit.tiff", *c.bitmap, raw.get(), c.limit, c.message),
                testing::ExitedWithCode(0), "given up");
  }
}

// Raw-file tags that are hostile to a plain copy still give a valid file:
// the value is stored in the field's own form or left out.
TEST(TiffWriter, HostileTagsStillGiveAValidFile) {
  // Used after the loop only. The table's edits are function pointers that cannot capture it, so
  // the first case builds an equal text of its own.
  const std::string longText(100000, 'M');
  struct Case {
    const char* name;
    void (*edit)(WriterRaw&);
    u32 tag;         // the field looked at afterwards
    bool exif;       // in the Exif directory
    bool present;
  };
  // A value is kept when it can be converted without loss of meaning: ISO 1600 as a 32-bit number
  // fits the 16-bit field, while 70000 is beyond 65535 and is left out. A division by zero, a
  // negative value in an unsigned field and a date that is not exactly 19 characters long are left
  // out as well.
  const Case cases[] = {
      {"very long Make", [](WriterRaw& r) { r.make = std::string(100000, 'M'); }, 271, false, true},
      {"BYTE Make", [](WriterRaw& r) {
         r.make.reset();
         r.ifd0Extra = [](TiffIfd& ifd) { ifd.bytes(271, TiffType::Byte, {'V', 'e', 'x', 'a', 0}); };
       }, 271, false, false},
      {"ISO as LONG", [](WriterRaw& r) {
         r.exifExtra = [](TiffIfd& ifd) { ifd.add(34855, TiffType::Long, {1600}); };
       }, 34855, true, true},
      {"ISO beyond 16 bits", [](WriterRaw& r) {
         r.exifExtra = [](TiffIfd& ifd) { ifd.add(34855, TiffType::Long, {70000}); };
       }, 34855, true, false},
      {"XResolution 300/0", [](WriterRaw& r) {
         r.ifd0Extra = [](TiffIfd& ifd) { ifd.rationals(282, TiffType::Rational, {{300, 0}}); };
       }, 282, false, false},
      {"negative ExposureTime", [](WriterRaw& r) {
         r.exifExtra = [](TiffIfd& ifd) { ifd.rationals(33434, TiffType::SRational, {{static_cast<u32>(-1), 250}}); };
       }, 33434, true, false},
      {"ExposureProgram as SHORT -1", [](WriterRaw& r) {
         r.exifExtra = [](TiffIfd& ifd) { ifd.add(34850, TiffType::SShort, {0xFFFF}); };
       }, 34850, true, false},
      {"short date", [](WriterRaw& r) { r.dateTimeOriginal = "2021:7"; }, 36867, true, false},
      {"long date", [](WriterRaw& r) { r.dateTimeOriginal = "2021:07:14 22:12:48.25"; }, 36868, true, false},
  };
  TestBitmap bitmap(5, 4, LumetraC_Rgb48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterRaw input = FullWriterRaw();
    // Both switches are set before the edit, so a case can still change them. The cases for the
    // resolution and exposure tags expect an absent field, which holds only if the bad entry is
    // the sole source for its tag.
    input.exposure = false;
    input.resolution = false;
    c.edit(input);
    OpenRaw raw("hostile.oxr", input);
    const fs::path path = TempDir() / "hostile.tiff";
    bool written = false;
    const std::string printed = WriteTiff(path, bitmap, raw.get(), ConverterOptions(), &written);
    EXPECT_TRUE(written) << printed;
    // Leaving a value out must happen before libtiff sees it; a complaint from the library would
    // mean that the bad value was passed on.
    EXPECT_EQ(printed.find("TIFF library"), std::string::npos) << printed;
    {
      ReadTiff t(path);
      ASSERT_TRUE(t);
      EXPECT_EQ(t.Rows(), bitmap.pixels);
      if (c.exif) {
        // The tag is looked up in the current directory only. Without this switch an Exif tag
        // would seem absent, and the cases that expect absence would pass for the wrong reason.
        ASSERT_TRUE(t.ExifDirectory());
      }
      EXPECT_EQ(t.Has(c.tag), c.present);
    }
    if (HaveTool("tiffinfo")) {
      // This option makes tiffinfo read the image data too, not just the fields. Its normal output
      // is thrown away, so what remains is what it reports as errors.
      const ToolRun info = RunTool("tiffinfo -D " + Quoted(path) + " >/dev/null");
      EXPECT_EQ(info.status, 0) << info.output;
      EXPECT_EQ(info.output, "");  // no error or warning on standard error
    }
    if (HaveTool("exiftool")) {
      const ToolRun run = RunTool("exiftool -warning -a " + Quoted(path));
      EXPECT_EQ(run.output, "") << run.output;
    }
  }
  // The long text arrives whole; the ISO as one counted SHORT value.
  WriterRaw input = FullWriterRaw();
  input.make = longText;
  // Runs once more with both conversions in one file, as the loop only looks at whether a field is
  // present and not at its value.
  input.exifExtra = [](TiffIfd& ifd) { ifd.add(34855, TiffType::Long, {1600}); };
  input.exposure = false;
  OpenRaw raw("hostile.oxr", input);
  const fs::path path = TempDir() / "hostile.tiff";
  WriteTiff(path, bitmap, raw.get(), ConverterOptions());
  ReadTiff t(path);
  ASSERT_TRUE(t);
  EXPECT_EQ(t.Text(TIFFTAG_MAKE), longText);
  ASSERT_TRUE(t.ExifDirectory());
  u16 isoCount = 0;
  const u16* iso = nullptr;
  ASSERT_EQ(TIFFGetField(t.get(), EXIFTAG_ISOSPEEDRATINGS, &isoCount, &iso), 1);
  EXPECT_EQ(isoCount, 1);
  EXPECT_EQ(iso[0], 1600);
}

// A regenerated thumbnail from a uniform 16-bit image: smoothing keeps the
// value, the conversion to 8 bits rounds and never wraps.
TEST(TiffWriter, RegeneratedThumbnailTakesTheImagesOrientationAndBytes) {
  // The conversion adds 127, divides by 256 and stops at 255. So 127 gives 254 / 256 = 0, 129
  // gives 256 / 256 = 1 and 32768 gives 128, while 65535 would give 256 and is held at 255 instead
  // of wrapping to 0.
  struct Case {
    u16 value;
    u8 expected;
  };
  OpenRaw raw("regen.oxr", WriterRaw{});  // a 16 x 12 thumbnail
  for (const Case c : {Case{65535, 255}, Case{127, 0}, Case{129, 1}, Case{32768, 128}}) {
    // The image is higher than wide but the raw file's thumbnail is 16 x 12, so the regenerated
    // one must swap its sides to 12 x 16.
    TestBitmap portrait(40, 50, LumetraC_Rgb48);
    // Writes the same 16-bit value over every sample, two bytes at a time and in the machine's own
    // byte order.
    for (size_t i = 0; i < portrait.pixels.size(); i += 2) std::memcpy(&portrait.pixels[i], &c.value, 2);
    TiffWriteOptions options = ConverterOptions();
    options.regenerateThumbnail = 1;
    const fs::path path = TempDir() / "regen.tiff";
    WriteTiff(path, portrait, raw.get(), options);
    ReadTiff t(path);
    ASSERT_TRUE(t);
    ASSERT_TRUE(TIFFSetDirectory(t.get(), 1));
    u32 width = 0, height = 0;
    u16 bps = 0;
    t.Get(TIFFTAG_IMAGEWIDTH, width);
    t.Get(TIFFTAG_IMAGELENGTH, height);
    t.Get(TIFFTAG_BITSPERSAMPLE, bps);
    EXPECT_EQ(width, 12u);
    EXPECT_EQ(height, 16u);
    EXPECT_EQ(bps, 8);
    EXPECT_EQ(t.Rows(), std::vector<u8>(12 * 16 * 3, c.expected)) << c.value;
  }
}

// The kernel's taps and weights, one tap at a time.
TEST(TiffWriter, SmoothingKernelWeights) {
  struct Tap {
    int dy, dx, weight;
  };
  // The weights add up to 14, which is also the divisor, so a uniform area keeps its value. They
  // are not symmetric: the pixel up and to the right counts 2 and the one down and to the right
  // counts 0. The taps with weight 0 show that the kernel takes nothing from those places.
  const Tap taps[] = {{0, 0, 2},  {0, -1, 1},  {0, 1, 1}, {0, -2, 1}, {0, 2, 1},  {-1, 0, 1},
                      {1, 0, 1},  {-2, 0, 1},  {2, 0, 1}, {-1, -1, 1}, {-1, 1, 2}, {1, -1, 1},
                      {1, 1, 0},  {-2, -2, 0}, {2, 2, 0}, {0, 3, 0}};
  constexpr u32 kWidth = 7;  // pixels a row; the centre at (3, 3)
  for (const Tap& tap : taps) {
    std::vector<u16> wide(kWidth * 7 * 3, 0);
    std::vector<u8> narrow(kWidth * 7 * 3, 0);
    const size_t centre = (3 * kWidth + 3) * 3 + 1;  // the green sample
    // Computed with signed numbers because rows and columns can be negative; with the unsigned
    // width a negative row would wrap around. The centre sample is at (3 x 7 + 3) x 3 + 1 = 73,
    // and the tap at -1, 1 at 73 + (-7 + 1) x 3 = 55.
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(centre) + (tap.dy * static_cast<int>(kWidth) + tap.dx) * 3;
    // A single sample of 14 x 100 makes the result 100 times the weight of that tap. The 8-bit
    // version uses 14 x 10, since 1400 does not fit into a byte.
    wide[at] = 1400;
    narrow[at] = 140;
    EXPECT_EQ(L::SmoothSample16(wide.data() + centre, kWidth), 100u * tap.weight) << tap.dy << "," << tap.dx;
    EXPECT_EQ(L::SmoothSample8(narrow.data() + centre, kWidth), 10 * tap.weight) << tap.dy << "," << tap.dx;
  }
  // Other channels are not taken.
  std::vector<u16> other(kWidth * 7 * 3, 0);
  const size_t centre = (3 * kWidth + 3) * 3 + 1;
  // The red and blue samples of the same pixel lie right beside the green one, so a step of one
  // sample instead of one pixel would pick them up.
  other[centre - 1] = other[centre + 1] = 1400;
  EXPECT_EQ(L::SmoothSample16(other.data() + centre, kWidth), 0u);
}

TEST(TiffWriter, DownscaleCopiesTheBorderAndSmoothsInside) {
  // 8 x 8 thumbnail from 32 x 32: every inner pixel has its two pixels and rows.
  constexpr u32 kSource = 32, kDest = 8;
  std::vector<u8> source(kSource * kSource * 3, 0);
  // A bright sample at each mapped position: plain copies show it whole,
  // smoothed pixels 2/14 of it.
  for (u32 y = 0; y < kDest; ++y)
    for (u32 x = 0; x < kDest; ++x) source[((y * 4) * kSource + x * 4) * 3] = 140;
  // Filled with a value that no correct result has, so a pixel the function skips is noticed.
  std::vector<u8> dest(kDest * kDest * 3, 0xAA);
  L::DownscaleThumbnail(dest.data(), source.data(), kDest, kDest, kSource, kSource, 3, 1);
  for (u32 y = 0; y < kDest; ++y)
    for (u32 x = 0; x < kDest; ++x) {
      // The first row and column and the last two of each are plain copies and show 140. Inside,
      // only the centre tap meets a bright sample, as the next one is 4 pixels away and the kernel
      // reaches 2, which gives 140 x 2 / 14 = 20.
      const bool border = x < 1 || x >= kDest - 2 || y < 1 || y >= kDest - 2;
      EXPECT_EQ(dest[(y * kDest + x) * 3], border ? 140 : 20) << x << "," << y;
      EXPECT_EQ(dest[(y * kDest + x) * 3 + 1], 0) << x << "," << y;
    }
}

TEST(TiffWriter, DownscaleFromAnImageSmallerThanTheThumbnailStaysInside) {
  // 16 x 12 from 5 x 4 (16-bit): the kernel does not fit; every pixel is a
  // copy of a source pixel.
  constexpr u32 kSw = 5, kSh = 4, kDw = 16, kDh = 12;
  std::vector<u16> source(kSw * kSh * 3);
  std::set<u8> values;
  for (size_t i = 0; i < source.size(); ++i) {
    // Gives each of the 60 samples its own 8-bit result. The product passes 65535 from the 52nd
    // sample on and wraps, which does no harm because the set is filled from the stored values:
    // the last sample is 76800 - 65536 = 11264 and becomes 44.
    source[i] = static_cast<u16>((i + 1) * 256 * 5);
    values.insert(static_cast<u8>(std::min<u32>((source[i] + 127) / 256, 255)));
  }
  std::vector<u8> dest(kDw * kDh * 3, 0);
  L::DownscaleThumbnail(dest.data(), reinterpret_cast<const u8*>(source.data()), kDw, kDh, kSw, kSh, 3, 2);
  // A smoothed value or one read from outside the source would most likely not be in the set.
  // Neither is 0, the initial fill, so a pixel that was never written fails as well.
  for (u8 v : dest) EXPECT_TRUE(values.count(v)) << int{v};
  // The last column maps past the image: it takes the image's last column.
  EXPECT_EQ(dest[(kDh * kDw - 1) * 3 + 2], std::min<u32>((source.back() + 127) / 256, 255));
}

}  // namespace
}  // namespace lumetra::test

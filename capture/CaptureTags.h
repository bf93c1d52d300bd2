#pragma once
// Tag numbers of raw files, named once for every reader: the maker's
// capture-format tags (the container reader, the tag map, the sensor
// representations, the calibration and the TIFF writer), the TIFF and Exif
// tags read from raw files, and the black-clamp layouts, which tell from the
// black-clamp tags a frame has which blocks make its black-clamp table and
// under which tags the tag map carries its row and column tables.
#include "foundation/Types.h"

namespace Vm::IC {

// Capture-format tags. The tag map carries the values and blocks it holds
// under the same numbers.
namespace CaptureTag {
constexpr u32 Orientation = 256;       // code 0, 1, 2, 3: 0, 90, -90, 180 degrees; the tag map holds the degrees
constexpr u32 Tag257 = 257;            // a word of the legacy header, not interpreted
constexpr u32 BodySerialNumber = 258;  // 16-byte text
constexpr u32 SensorType = 259;
constexpr u32 Tag260 = 260;  // a word of the legacy header, not interpreted
constexpr u32 Iso = 261;
constexpr u32 ColorMatrix = 262;   // 9 floats, row-major
constexpr u32 ColorBalance = 263;  // 3 floats
constexpr u32 FullWidth = 264;
constexpr u32 FullHeight = 265;
constexpr u32 ActiveLeft = 266;
constexpr u32 ActiveTop = 267;
constexpr u32 ActiveWidth = 268;
constexpr u32 ActiveHeight = 269;
constexpr u32 RawFormatCode = 270;  // the line-encoding mode of the frame
constexpr u32 Frame = 271;          // the compressed frame
constexpr u32 CalibrationBlob = 272;
constexpr u32 Tag274 = 274;  // a word of the legacy header, not interpreted
constexpr u32 ImageNumber = 275;
constexpr u32 GainExponent = 523;  // the frame gain is 2 to this power
constexpr u32 BaseGain = 524;      // integer gain factor
constexpr u32 RowOffsetTable = 540;  // one u32 per sensor row
constexpr u32 BlackLevel = 541;
constexpr u32 BlackClampFactor = 542;
constexpr u32 BlackClamp543 = 543;  // the one block of layout 1, no black table
constexpr u32 RowBlackCount = 546;
constexpr u32 RowBlackTable0 = 547;  // black tables; the digit is the table's kind
constexpr u32 ColumnBlackCount = 548;
constexpr u32 ColumnBlackTable0 = 549;
constexpr u32 Tag553 = 553;     // handed on in the tag map
constexpr u32 PixelPitch = 559;  // two floats, x then y, in micrometres
constexpr u32 GainFactor = 581;  // float
constexpr u32 ColumnBlackTable1 = 600;
constexpr u32 RowBlackTable1 = 601;
constexpr u32 RowBlackTable2 = 602;
constexpr u32 LineGainTable = 608;
constexpr u32 ColumnBlackTable2 = 618;
constexpr u32 Firmware = 769;        // text
constexpr u32 ApertureValue = 1025;  // APEX, float
constexpr u32 FocalLength = 1027;    // float
constexpr u32 LensName = 1042;       // 40-byte text
constexpr u32 LensApertureB = 1044;  // APEX, float: the second f-number of the lens's rated range
constexpr u32 LensApertureA = 1045;  // APEX, float: the first f-number of that range
constexpr u32 FocalMinimum = 1046;   // float
constexpr u32 FocalMaximum = 1047;   // float
// Parameters of the recount of the column black-table count.
constexpr u32 ColumnRecountStep = 1056;
constexpr u32 ColumnRecountLow = 1059;
constexpr u32 ColumnRecountHigh = 1060;
constexpr u32 ColumnRecount = 1062;  // non-zero: recount
constexpr u32 LensSerialNumber = 1328;  // text
}  // namespace CaptureTag

// TIFF and Exif tags read from raw files.
namespace TiffTag {
constexpr u16 NewSubfileType = 254;
constexpr u16 ImageWidth = 256;
constexpr u16 ImageLength = 257;
constexpr u16 BitsPerSample = 258;
constexpr u16 Compression = 259;
constexpr u16 PhotometricInterpretation = 262;
constexpr u16 Make = 271;
constexpr u16 Model = 272;
constexpr u16 StripOffsets = 273;
constexpr u16 SamplesPerPixel = 277;
constexpr u16 XResolution = 282;
constexpr u16 YResolution = 283;
constexpr u16 ResolutionUnit = 296;
constexpr u16 TileOffsets = 324;
constexpr u16 SubIfds = 330;
constexpr u16 XmpPacket = 700;
constexpr u16 Rating = 18246;
constexpr u16 ExposureTime = 33434;
constexpr u16 FNumber = 33437;
constexpr u16 ExifIfd = 34665;
constexpr u16 ExposureProgram = 34850;
constexpr u16 IsoSpeedRatings = 34855;
constexpr u16 DateTimeOriginal = 36867;
constexpr u16 CompressedBitsPerPixel = 37122;
constexpr u16 ShutterSpeedValue = 37377;
constexpr u16 ApertureValue = 37378;
constexpr u16 ExposureBiasValue = 37380;
constexpr u16 LightSource = 37384;
constexpr u16 FocalLength = 37386;
constexpr u16 MakerNote = 37500;
constexpr u16 PixelXDimension = 40962;
constexpr u16 PixelYDimension = 40963;
constexpr u16 WhiteBalance = 41987;
constexpr u16 ImageUniqueId = 42016;
constexpr u16 DngVersion = 50706;
constexpr u16 AsShotNeutral = 50728;
constexpr u16 ActiveArea = 50829;
}  // namespace TiffTag

// The black-clamp blocks a container may hold, in the order of
// CaptureInfo::blackClampSizes, and the capture tag of each.
enum BlackClampBlock : u32 {
  kBlackClamp543 = 0,
  kBlackClamp547 = 1,
  kBlackClamp549 = 2,
  kBlackClamp601 = 3,
  kBlackClamp602 = 4,        // first directory
  kBlackClamp602Second = 5,  // second directory
  kBlackClamp600 = 6,
  kBlackClamp618 = 7,
  kBlackClampBlockCount = 8,
};
inline constexpr u32 kBlackClampBlockTags[kBlackClampBlockCount] = {
    CaptureTag::BlackClamp543,  CaptureTag::RowBlackTable0,    CaptureTag::ColumnBlackTable0,
    CaptureTag::RowBlackTable1, CaptureTag::RowBlackTable2,    CaptureTag::RowBlackTable2,
    CaptureTag::ColumnBlackTable1, CaptureTag::ColumnBlackTable2};

// The black tables the sensor representation looks for, in order of
// preference; the index is the table's kind.
inline constexpr u32 kRowBlackTableTags[3] = {CaptureTag::RowBlackTable0, CaptureTag::RowBlackTable1,
                                              CaptureTag::RowBlackTable2};
inline constexpr u32 kColumnBlackTableTags[3] = {CaptureTag::ColumnBlackTable0, CaptureTag::ColumnBlackTable1,
                                                 CaptureTag::ColumnBlackTable2};

// A black-clamp layout: the blocks read into the black-clamp table, each
// right behind the one before (the second directory's 602 only when that
// directory has it), and the tags under which the tag map carries the row
// table at the table's start and the column table right behind it.
struct BlackClampLayout {
  u32 blockCount;
  BlackClampBlock blocks[3];
  bool counts600;  // tag 600 is counted in the total without being read
  u32 rowTag;      // 0: no row table in the tag map
  u32 columnTag;   // 0: no column table
};

inline constexpr u32 kBlackClampLayoutCount = 7;  // layouts 1 to 7; 0 is none
inline constexpr BlackClampLayout kBlackClampLayouts[kBlackClampLayoutCount + 1] = {
    {0, {}, false, 0, 0},
    {1, {kBlackClamp543}, false, 0, 0},
    {1, {kBlackClamp547}, false, CaptureTag::RowBlackTable0, 0},
    {2, {kBlackClamp602, kBlackClamp602Second}, false, CaptureTag::RowBlackTable2, 0},
    {2, {kBlackClamp547, kBlackClamp549}, false, CaptureTag::RowBlackTable0, CaptureTag::ColumnBlackTable0},
    {2, {kBlackClamp601, kBlackClamp600}, false, CaptureTag::RowBlackTable1, CaptureTag::ColumnBlackTable1},
    {3, {kBlackClamp602, kBlackClamp600, kBlackClamp602Second}, false, CaptureTag::RowBlackTable2,
     CaptureTag::ColumnBlackTable1},
    {3, {kBlackClamp602, kBlackClamp602Second, kBlackClamp618}, true, CaptureTag::RowBlackTable2,
     CaptureTag::ColumnBlackTable2},
};

// The layout of a frame's black-clamp blocks (their byte sizes, 0 for an
// absent tag), 0 when it has none. Later rules win.
inline u32 ChooseBlackClampLayout(const u32 sizes[kBlackClampBlockCount]) {
  u32 layout = 0;
  if (sizes[kBlackClamp543]) layout = 1;
  if (sizes[kBlackClamp547]) layout = 2;
  if (sizes[kBlackClamp549]) layout = 4;
  if (sizes[kBlackClamp601]) layout = 5;
  if (sizes[kBlackClamp602] && sizes[kBlackClamp600]) layout = 6;
  if (sizes[kBlackClamp602] && sizes[kBlackClamp618]) layout = 7;
  if (sizes[kBlackClamp602] && !sizes[kBlackClamp600] && !sizes[kBlackClamp618]) layout = 3;
  return layout;
}

}  // namespace Vm::IC

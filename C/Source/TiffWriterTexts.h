/*
 * Keeps the TIFF writer's texts together as inline constexpr arrays, so the sources that include
 * them share one definition of each. Texts without a conversion can go to fputs as they stand;
 * those with %u, %s, %lld or %llu are printf formats whose arguments must match in number and
 * type. A printed line carries its own newline, because fputs adds none.
 */
#pragma once
// Lines the TIFF writer prints on standard output, and the message it records
// in the last-error record.

namespace Vm::LumetraC {

inline constexpr char kTiffCreateFailed[] = "Unable to create TIFF file\n";
inline constexpr char kIllegalBitmapFormat[] = "illegal bitmap format\n";
inline constexpr char kBitmapDataShort[] = "bitmap data smaller than its width and height\n";
inline constexpr char kFieldSetFailed[] = "Unable to set TIFF field %u\n";
inline constexpr char kDirectoryWriteFailed[] = "Error writing TIFF directory\n";
inline constexpr char kCompleteFailed[] = "Error completing TIFF file\n";
inline constexpr char kLibtiffError[] = "TIFF library error: %s: %s\n";
inline constexpr char kLibtiffWarning[] = "TIFF library warning: %s: %s\n";
// Needs a long long and an unsigned long long argument; a 64-bit type that is a plain long must be
// cast.
inline constexpr char kScanlineSizeLine[] = "TIFF scanline size %lld, image byte width: %llu\n";
inline constexpr char kScanlineFailed[] = "Error writing scanline in row %u\n";
inline constexpr char kTagAllocFailed[] = "Could not allocate mem\n";
inline constexpr char kUnknownTagType[] = "Unknown/Not implemented type\n";
inline constexpr char kTagCopyFailed[] = "Could not find tag: %u\n";
inline constexpr char kLookForThumbnail[] = "Look for thumbnail: \n";
inline constexpr char kThumbnailFailed[] = "Error writing thumbnail\n";
inline constexpr char kExifDirectoryFailed[] = "failed TIFFWriteCustomDirectory() of the Exif data\n";
inline constexpr char kGpsDirectoryFailed[] = "failed TIFFWriteCustomDirectory() of the Gps data\n";
inline constexpr char kXmpNotExtendable[] = "Can not extend xmp block - its incompatible or not existing\n";
inline constexpr char kXmpNoPacketEnd[] = "Seems like there is no xmp block\n";
// No newline: this text goes into the last-error record through a "%s" format, not to standard
// output.
inline constexpr char kXmpWrongType[] = "The XMP meta tag data is neither ASCII nor BYTE Tiff type!";

inline constexpr char kGeoNullData[] = "GeoTiff invalid field, data is NULL\n";
inline constexpr char kGeoPixelScaleCount[] = "GeoTiff invalid tag: GeoPixelScale must have 3 values\n";
inline constexpr char kGeoPixelScaleType[] = "GeoTiff invalid tag: GeoPixelScale must have double values\n";
// The checks of one entry do not stop at the first failure: 13 values of a wrong type print this
// line and the type line.
inline constexpr char kGeoTiePointsCount[] = "GeoTiff invalid tag: GeoTiePoints must have 6 * N values\n";
inline constexpr char kGeoTiePointsNumber[] = "GeoTiff invalid tag: GeoTiePoints invalid number of tiepoints\n";
inline constexpr char kGeoTiePointsType[] = "GeoTiff invalid tag: GeoTiePoints must have double values\n";
inline constexpr char kGeoMatrixCount[] = "GeoTiff invalid tag: GeoTransformationMatrix must have 16 values\n";
inline constexpr char kGeoMatrixType[] = "GeoTiff invalid tag: GeoTransformationMatrix must have double values\n";
inline constexpr char kGeoTiePointsRange[] = "GeoTiff invalid tag: GeoTiePoints has more than 65535 values\n";
// This and the next three texts are passed to printf with the key id, so each must keep exactly
// one %u.
inline constexpr char kGeoKeyIdRange[] = "GeoTiff invalid key %u: key id above 65535\n";
inline constexpr char kGeoKeyDuplicate[] = "GeoTiff invalid key %u: duplicate key id\n";
inline constexpr char kGeoKeyRange[] = "GeoTiff invalid key %u: count or offset above 65535\n";
// A single NUL at the very end is dropped before the check, so an ordinary terminated string is
// not refused.
inline constexpr char kGeoKeyAscii[] = "GeoTiff invalid key %u: ASCII value holds '|' or NUL\n";

}  // namespace Vm::LumetraC

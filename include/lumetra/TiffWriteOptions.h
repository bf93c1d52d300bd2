// What the TIFF writer stores besides the image: the caller's choices of
// metadata, an optional ICC profile and optional GeoTIFF input.
#ifndef LUMETRA_TIFFWRITEOPTIONS_H
#define LUMETRA_TIFFWRITEOPTIONS_H

#include <cstdint>

namespace Vm::Lumetra {

// One GeoTIFF input: a model field (33550 GeoPixelScale, 33922 GeoTiePoints,
// 34264 GeoTransformationMatrix) or a GeoKey id with its values.
struct GeoTiffEntry {
  uint32_t tag;
  uint32_t valueType;       // 0 SHORT, 1 DOUBLE, 2 ASCII
  uint8_t inlineValue[8];   // a SHORT key given with count 0: its value in the first 16 bits
  const void* data;         // uint16_t, double or char elements by valueType
  uint32_t count;           // number of values; for ASCII bytes, a final NUL included or not
};

struct TiffWriteOptions {
  uint8_t writeExif;
  uint8_t writeGps;             // GPS values found in the XMP packet
  uint8_t writeXmp;             // the raw file's XMP packet, extended
  uint8_t writeIptc;
  uint8_t regenerateThumbnail;  // rebuild the thumbnail from the developed image
  uint32_t xmpPacketSize;       // length the XMP packet is filled to with blanks
  const uint8_t* iccProfile;    // or null
  int32_t iccProfileSize;
  const GeoTiffEntry* geoTiffEntries;  // or null
  uint32_t geoTiffEntryCount;
};

}  // namespace Vm::Lumetra

#endif  // LUMETRA_TIFFWRITEOPTIONS_H

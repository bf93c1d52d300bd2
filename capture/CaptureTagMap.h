#pragma once
// The tag map of a capture: the values and blocks an open container holds,
// turned from its image information back into capture tags, from which the
// engine builds the sensor representation.
#include <vector>

#include "capture/CaptureFile.h"
#include "capture/TagMap.h"
#include "foundation/Types.h"

namespace Vm::IC {

// A frame's black-clamp table as its holder read it (CaptureFile::
// ReadBlackClampBlock): bytes of the given layout; none when data is null.
struct BlackClampTableRef {
  const void* data = nullptr;
  u32 bytes = 0;
  u32 layout = 0;
};

// Fills tags anew with what the file holds: the values its reader stored
// (an Exif value where it stands in for an absent capture tag), the colour
// balance, colour matrix and lens name, the row and column black tables
// inside the black-clamp table, and the calibration blob. The blob is read
// into blob at every call when the container has one of at most
// blobCapacity bytes; blocks point into the info record, the table and
// blob, which must outlive the map.
void CollectCaptureTags(const CaptureFile& file, const BlackClampTableRef& blackClamp, std::vector<u8>& blob,
                        u32 blobCapacity, TagMap& tags);

}  // namespace Vm::IC

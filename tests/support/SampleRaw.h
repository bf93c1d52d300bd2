#pragma once
// A complete raw file of the TIFF/Exif kind with the capture-format directory
// in its MakerNote, as the project's sample and whole-road test input: a
// synthetic daylight scene mosaicked through an RGGB filter with
// signal-dependent noise, a black level, the frame line-encoded (mode 8 by
// default) with its row-offset table, an RGB thumbnail, Exif values and an
// XMP packet carrying GPS values.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

struct SampleRawOptions {
  u32 activeWidth = 1600;
  u32 activeHeight = 1200;
  u32 marginLeft = 16;  // even, so that the active area starts on red
  u32 marginTop = 8;    // even
  u32 marginRight = 8;
  u32 marginBottom = 8;
  u32 sensorType = 25;
  u32 orientation = 0;  // capture code: 0, 1 (90), 2 (-90), 3 (180)
  u32 mode = 8;         // line-encoding mode
  u32 blackLevel = 1024;
  u64 seed = 1;
  bool withXmp = true;
  std::optional<std::string> xmpPacket;  // stored in place of SampleXmpPacket()
  bool xmpOutsideFile = false;  // tag 700 points past the end of the file
  bool withThumbnail = true;
  // A calibration blob (capture-format tag 272) as a camera carries one:
  // colour-shading and vignetting gain maps over the active area on a
  // 32-pixel grid, and scattered defect pixels.
  bool withCalibration = false;
  // A blob stored as tag 272 in place of the sample's own (whatever
  // withCalibration says).
  std::optional<std::vector<u8>> calibrationBlob;
  u32 threads = 0;  // for rendering and encoding; 0 = one per hardware thread
  // Bytes cut from the end of the compressed frame (its row offsets kept), to
  // make a frame whose last lines run past its data.
  u32 frameTruncation = 0;
};

std::vector<u8> BuildSampleRaw(const SampleRawOptions& options = {});

// Linear colour of a picture pixel, 1.0 the sensor's white after the white
// balance.
struct MosaicColor {
  f64 r, g, b;
};

// The maker's container alone (no TIFF wrapper, no thumbnail) holding the
// picture's active-area pixels mosaicked through the same RGGB filter and
// white balance as the sample, without noise, in the options' geometry,
// orientation and line encoding; margins hold the black level.
std::vector<u8> BuildMosaicRaw(const SampleRawOptions& options, const std::function<MosaicColor(u32 x, u32 y)>& picture);

// The packet BuildSampleRaw stores as TIFF tag 700.
std::string SampleXmpPacket();

}  // namespace lumetra::test

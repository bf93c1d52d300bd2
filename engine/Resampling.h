#pragma once
// Rotation step at the end of a conversion: turns the developed image (and
// its mask) by whole quarter turns, moving pixels without interpolation, and
// tells the driver which sensor rectangle an output rectangle needs. Reads
// the active width and height from the settings; walks the destination in
// 16 x 16 tiles.
#include "engine/ProcessingSettings.h"
#include "foundation/ImageBuffer.h"
#include "foundation/Resampler.h"
#include "foundation/Types.h"

namespace Vm::IC {

class ThreadPool;

// Rectangles and masks of one CImgOpResampling::Process call. Top and left
// of both rectangles are read as signed 32-bit numbers.
struct ResampleRects {
  // Source image's rectangle in scaled sensor pixels; its top-left is the
  // source region's first pixel.
  ImageRect sourceRect;
  // Destination's rectangle in scaled output pixels.
  ImageRect destRect;
  // One-byte mask travelling with the source, and the view that receives it
  // turned; the mask is turned only when both are given.
  const CImageBuffer* sourceMask = nullptr;
  CImageBuffer* destMask = nullptr;
};

class CImgOpResampling {
 public:
  // Side of the square tiles in which the destination is walked.
  static constexpr u32 kTileSize = 16;

  // Copies the transform (derived terms included) and keeps the settings pointer.
  CImgOpResampling(const CResampler& transform, const CProcessingSettings* settings);

  // Sensor rectangle, in pixels scaled by the transform's rect scale, needed
  // for the output rectangle (top and left signed): the box of its image
  // under the transform, extended by its mirror images at the sensor edges
  // and limited to the sensor.
  virtual void GetSourceRect(ImageRect& source, const ImageRect& output);

  // Turns source into destination (and the source mask into the destination
  // mask) by copying pixels. False, with nothing written, when the transform
  // is not a whole number of quarter turns, when the two images differ in
  // pixel size or have a format that is not copied (Bayer16 and float
  // formats), or when a destination with pixels to fill meets an empty
  // source. Source positions outside the source region take the nearest edge
  // pixel; only the part of destRect that lies in each destination region is
  // written. With a pool the rows of tiles are split into one strip per
  // worker; the result is the same bytes.
  virtual bool Process(const CImageBuffer& source, CImageBuffer& destination, const ResampleRects& rects,
                       ThreadPool* pool = nullptr);

  virtual ~CImgOpResampling() = default;

 private:
  // Settings' active size truncated to whole pixels (0 when not positive).
  double ActiveWidth() const;
  double ActiveHeight() const;

  CResampler transform_;
  const CProcessingSettings* settings_;
};

}  // namespace Vm::IC

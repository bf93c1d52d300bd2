#pragma once
// The base of every image operation of the chain. An operation runs as
// horizontal bands on the pool; ProcessBand cuts a band into tiles of the
// operation's tile size and calls ProcessTile on each.
#include <atomic>
#include <functional>
#include <string>

#include "engine/ProcessingSettings.h"
#include "engine/RawFrame.h"
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

// Set by the caller to stop a conversion; read before each operation and
// each band.
using AbortFlag = std::atomic<u8>;

// Debug callback for intermediate images; the default does nothing and
// returns -1.
using DebugImageHook = std::function<int(CImageBuffer&, const char*)>;
DebugImageHook DefaultDebugImageHook();

class HistogramCounts;

// Everything a band needs of its own. The settings are read-only during bands.
struct BandContext {
  const CProcessingSettings* settings = nullptr;
  // top/left: position of the current tile's first pixel in the operation's
  // rectangle frame; width/height: the operation's rectangle size.
  ImageRect* origin = nullptr;
  u8* scratch = nullptr;
  RgbHistogram* histogram = nullptr;
  u64 scratchSize = 0;
  CImageBuffer mask;  // the band's rows of the mask (no data when there is none)
  CImageBuffer aux;   // the whole auxiliary image (no data when there is none)
  // Set by an operation that left a tile unwritten (too little scratch
  // memory, a missing pyramid image); the run then fails.
  u8 failed = 0;
  // Histogram bins an operation keeps for the whole band: its ProcessBand
  // sets them up around the tiles and adds them to `histogram` at the end.
  // Null when each tile counts on its own.
  HistogramCounts* bandCounts = nullptr;

  // True when the band's scratch holds `bytes`. Otherwise prints `shortage`,
  // a printf format that may show the bytes needed and the bytes there are
  // (two size_t, in that order), marks the band failed and returns false:
  // the caller leaves its tile unwritten.
  bool HasScratch(u64 bytes, const char* shortage);
};

// What an operation reads of the image pyramid, so that the raw processor
// hands it over by role rather than by the operation's name.
enum class PyramidRole : u8 {
  kNone,
  kReadsTopImage,    // the Rgb16 top image, in the settings' pyramid[0]
  kReadsGreyLevels,  // the three Grey8 levels, in pyramid[1] to pyramid[3]
  kRendersSource,    // its result is the render a pyramid can be built from
};

class CImageOperationBase {
 public:
  CImageOperationBase();
  virtual ~CImageOperationBase();

  virtual void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) = 0;
  virtual void ProcessBand(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx);
  virtual const char* GetName() const = 0;
  // True for an operation that writes only the mask and leaves the image.
  virtual bool IsPassThrough() const { return false; }
  // True for an operation whose output is its input unchanged, in the same
  // format and region: run last, it is left out and the operation before it
  // writes the result.
  virtual bool CopiesItsInput() const { return false; }
  // The output rectangle grown by the border on every side.
  virtual ImageRect GetInputRect(const ImageRect& output) const;
  // Pixels read beyond the tile on each side.
  virtual void GetBorder(u32& horizontal, u32& vertical) const {
    horizontal = 0;
    vertical = 0;
  }
  // Only width and height count; a value below 1 means the whole band.
  virtual ImageRect GetTileSize() const { return ImageRect{0, 0, 64, 64}; }
  virtual PixelFormat GetOutputFormat() const = 0;
  virtual PyramidRole GetPyramidRole() const { return PyramidRole::kNone; }
  // Called once per run, on the calling thread, before the bands: derives
  // what the tiles need from the settings and checks what they read. False
  // when the operation cannot run with these settings; the run then stops.
  virtual bool Prepare(const CProcessingSettings&) { return true; }

  void SetHook(const DebugImageHook& hook) { hook_ = hook; }
  const DebugImageHook& GetHook() const { return hook_; }

 private:
  DebugImageHook hook_;
};

}  // namespace Vm::IC

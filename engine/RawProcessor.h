#pragma once
// Develops one Bayer16 (or Grey16) view into the result of a run: builds the
// operation chain from the settings, carves the output, mask, aux and two
// intermediate images from its memory block and runs each operation as
// horizontal bands, one per worker, each handed to the pool in column pieces
// of whole tiles.
#include <functional>
#include <vector>

#include "engine/ImageOperation.h"
#include "engine/ProcessingSettings.h"
#include "engine/PyramidCache.h"
#include "engine/RawFrame.h"
#include "foundation/ImageBuffer.h"
#include "foundation/ThreadPool.h"
#include "foundation/Types.h"

namespace Vm::IC {

inline constexpr char kRunAllocError[] = "Vm::IC::CRawProcessor::Run:: Alloc error\n";
inline constexpr char kRunAbortError[] = "Vm::IC::CRawProcessor::Run:: pAbort error\n";
inline constexpr char kRunAlignError[] = "Vm::IC::CRawProcessor::Run:: Memory not 4-byte aligned\n";
inline constexpr char kRunOutOfMemory[] = "Vm::IC::CRawProcessor::Run:: Out of memory: %zu  %zu\n";
inline constexpr char kRunMemUsed[] = "Vm::IC::CRawProcessor::Run:: Memused: %zu  %zu\n";
inline constexpr char kRunLayout[] = "W: %u H: %u Pad: %u 16bit, 32 aligned\n";
inline constexpr char kMissingCacheItem[] = "missing cacheitem";
inline constexpr char kPyramidSizeError[] = "Pyramid size error\n";
inline constexpr char kRunPrepareFailed[] = "Vm::IC::CRawProcessor::Run:: %s cannot run with these settings\n";

// Gives an operation the pyramid images its GetPyramidRole says it reads,
// in the settings' pyramid references, and checks their size against the
// scale the chain renders at. Prints and returns false when the pyramid is
// missing or of another size; true for operations that read none of it.
bool HandOverPyramid(const CImageOperationBase& op, PyramidItem* pyramid, CProcessingSettings& settings);

// A band's columns as the raw processor hands them to the pool: whole tiles
// of the given width from the band's left, about width / pieces wide, the
// last one taking the rest; the whole band when its tiles span it (a tile
// width below 1 or at least the band's width). Each piece has exactly the
// tiles the band would have, so the pieces give the band's pixels.
struct ColumnPiece {
  u32 left = 0;
  u32 width = 0;
};
std::vector<ColumnPiece> SplitBandColumns(u32 bandWidth, i32 tileWidth, u32 pieces);

class CRawProcessor {
 public:
  CRawProcessor(u8* memory, u64 size);
  CRawProcessor(u8* memory, u64 size, DebugImageHook hook);
  virtual ~CRawProcessor();

  // in's pixel (0, 0) is the origin of the frame the chain's rectangles are
  // expressed in; out receives the result (attached here unless it is the
  // same view as in); mask, aux, histogram and pyramid may be null; abort
  // must not be. Problems are printed; false when the run could not be made
  // (refused arguments, too little memory), was aborted, lacked its pyramid,
  // left a tile unwritten, or had an operation whose Prepare refused the
  // settings (the run stops there).
  bool Run(const CImageBuffer& in, CImageBuffer& out, CImageBuffer* mask, CImageBuffer* aux,
           RgbHistogram* histogram, CProcessingSettings& settings, ThreadPool& pool, AbortFlag* abort,
           PyramidItem* pyramid);

  // Called on the converting thread after each operation of a run with its
  // name and the microseconds its Prepare and bands took, for measuring;
  // the run is the same with or without it.
  using OperationTimer = std::function<void(const char* name, i64 microseconds)>;
  void SetOperationTimer(OperationTimer timer) { timer_ = std::move(timer); }

  // When set, a result whose last operation only copies it stays where the
  // operation before it wrote it, in one of the run's intermediate images,
  // and out refers to it there: the image out was given stays untouched.
  // Views the caller carves after the run must then start behind out.
  // roomBehind, when set, is asked before the first operation with the
  // intermediate image that would hold the result and the result's format:
  // the result stays only when it answers true (when what the caller will
  // carve behind it fits), and goes to out otherwise.
  using RoomBehind = std::function<bool(const CImageBuffer& image, u32 format)>;
  void SetResultMayStayInPlace(bool may, RoomBehind roomBehind = {}) {
    resultMayStay_ = may;
    roomBehind_ = std::move(roomBehind);
  }

  // Called on the converting thread once the run has read its input for the
  // last time, after the first operation: the caller may then reuse or give
  // back the input's memory. Not called for a run whose output is its input.
  void SetAfterInputRead(std::function<void()> done) { inputRead_ = std::move(done); }

 private:
  u8* memory_;
  u64 size_;
  DebugImageHook hook_;
  OperationTimer timer_;
  std::function<void()> inputRead_;
  bool resultMayStay_ = false;
  RoomBehind roomBehind_;
};

}  // namespace Vm::IC

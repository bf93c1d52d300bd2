#pragma once
// The compressed sensor frame as the image object hands it to the engine, and
// the histogram that colour management counts into.
#include <memory>
#include <vector>

#include "foundation/Types.h"

namespace Vm::IC {

struct RawFrameDescriptor {
  u32 encodingMode = 0;        // line-encoding mode of the frame
  std::vector<u32> rowOffsets;  // byte offset of each sensor row into data
  const u8* data = nullptr;    // owned by the image object
  u32 byteSize = 0;
};

// Red, green and blue bin arrays (and two optional ones), zeroed when created.
class RgbHistogram {
 public:
  RgbHistogram(u32 binCount, bool withThird, bool withFifth);

  void Clear();

  u32* red() const { return red_.get(); }
  u32* green() const { return green_.get(); }
  u32* third() const { return third_.get(); }
  u32* blue() const { return blue_.get(); }
  u32* fifth() const { return fifth_.get(); }
  u32 binCount() const { return binCount_; }

 private:
  std::unique_ptr<u32[]> red_, green_, third_, blue_, fifth_;
  u32 binCount_;
};

}  // namespace Vm::IC

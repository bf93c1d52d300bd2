/*
 * Allocates the histogram's bin arrays, which make_unique zeroes, and resets them between uses. An
 * optional array that was not asked for stays null, so Clear has to step over it.
 */
#include "engine/RawFrame.h"

#include <algorithm>

namespace Vm::IC {

RgbHistogram::RgbHistogram(u32 binCount, bool withThird, bool withFifth)
    : red_(std::make_unique<u32[]>(binCount)),
      green_(std::make_unique<u32[]>(binCount)),
      third_(withThird ? std::make_unique<u32[]>(binCount) : nullptr),
      blue_(std::make_unique<u32[]>(binCount)),
      fifth_(withFifth ? std::make_unique<u32[]>(binCount) : nullptr),
      binCount_(binCount) {}

void RgbHistogram::Clear() {
  for (u32* bins : {red_.get(), green_.get(), third_.get(), blue_.get(), fifth_.get()}) {
    if (bins) std::fill(bins, bins + binCount_, 0u);
  }
}

}  // namespace Vm::IC

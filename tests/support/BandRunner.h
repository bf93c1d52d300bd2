#pragma once
// Runs one image operation over a whole image the way the raw processor cuts
// it: N horizontal bands of ((height - 1 + N) / N rounded up to 8) rows, each
// with its own BandContext, origin rectangle and slice of scratch memory,
// queued on a pool (or run one after another without one). A mask, when
// given, is cut into the same bands as the destination.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/ImageOperation.h"
#include "engine/ProcessingSettings.h"
#include "engine/RawFrame.h"
#include "foundation/ImageBuffer.h"
#include "foundation/ThreadPool.h"
#include "foundation/Types.h"

namespace lumetra::test {

class BandRunner {
 public:
  // scratchPerBand is rounded up to a multiple of 32 bytes.
  BandRunner(u32 bands, u64 scratchPerBand)
      : bands_(bands), scratchPerBand_((scratchPerBand + 31) / 32 * 32), contexts_(bands), origins_(bands) {
    scratch_ = std::make_unique<u8[]>(scratchPerBand_ * bands_ + 32);
  }

  // Each band's source region starts at src's region origin moved down by
  // the band's offset and has the destination band's size (for most
  // operations src and dst regions are of equal size). The origin of every
  // band is given in the frame of dst's region. mask, when given, has a
  // region of dst's size.
  void Run(Vm::IC::CImageOperationBase& op, const Vm::IC::CImageBuffer& src, Vm::IC::CImageBuffer& dst,
           const Vm::IC::CProcessingSettings& settings, Vm::IC::RgbHistogram* histogram,
           Vm::IC::ThreadPool* pool, const Vm::IC::CImageBuffer* mask = nullptr) {
    const Vm::IC::ImageRect region = dst.GetRoi();
    const u32 bandHeight = ((region.height - 1 + bands_) / bands_ + 7) / 8 * 8;
    u8* base = AlignedScratch();
    op.Prepare(settings);
    for (u32 b = 0; b < bands_; ++b) {
      const u64 offset = u64{b} * bandHeight;
      if (offset >= region.height) break;  // bands without rows do nothing
      const u32 rows = static_cast<u32>(std::min<u64>(bandHeight, region.height - offset));
      origins_[b] = Vm::IC::ImageRect{static_cast<u32>(offset), 0, region.width, region.height};
      Vm::IC::BandContext& ctx = contexts_[b];
      ctx.settings = &settings;
      ctx.origin = &origins_[b];
      ctx.scratch = base + b * scratchPerBand_;
      ctx.scratchSize = scratchPerBand_;
      ctx.histogram = histogram;
      if (mask != nullptr) {
        ctx.mask = *mask;
        ctx.mask.SetRoi(Vm::IC::ImageRect{mask->GetRoi().top + static_cast<u32>(offset), mask->GetRoi().left,
                                          region.width, rows});
      }
      Vm::IC::CImageBuffer srcBand = src, dstBand = dst;
      srcBand.SetRoi(Vm::IC::ImageRect{src.GetRoi().top + static_cast<u32>(offset), src.GetRoi().left, region.width, rows});
      dstBand.SetRoi(Vm::IC::ImageRect{region.top + static_cast<u32>(offset), region.left, region.width, rows});
      auto task = [&op, srcBand, dstBand, &ctx]() mutable { op.ProcessBand(srcBand, dstBand, ctx); };
      if (pool) {
        pool->AddTask(task);
      } else {
        task();
      }
    }
    if (pool) pool->Run();
  }

 private:
  u8* AlignedScratch() {
    const auto address = reinterpret_cast<std::uintptr_t>(scratch_.get());
    return scratch_.get() + ((32 - address % 32) % 32);
  }

  u32 bands_;
  u64 scratchPerBand_;
  std::unique_ptr<u8[]> scratch_;
  std::vector<Vm::IC::BandContext> contexts_;
  std::vector<Vm::IC::ImageRect> origins_;
};

}  // namespace lumetra::test

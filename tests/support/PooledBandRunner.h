#pragma once
// Runs image operations on a pool of its own the way the raw processor does:
// the destination split into one horizontal band per pool thread (heights
// rounded up to 8 rows), each band a pool task with its own context, origin
// rectangle, scratch slice and mask rows, cut into tiles by ProcessBand.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/ImageOperation.h"
#include "foundation/ThreadPool.h"

namespace lumetra::test {

struct BandRunOptions {
  // The operation's rectangle in the processing frame; for the first
  // operation of a chain the band origins are not moved down.
  Vm::IC::ImageRect operationRect{};
  bool firstOperation = false;
  Vm::IC::CImageBuffer* mask = nullptr;  // region = the destination's
};

class PooledBandRunner {
 public:
  // bands threads (0: one per hardware thread), each band with scratchPerBand
  // bytes (rounded down to 32) of a 32-byte aligned block.
  PooledBandRunner(u32 bands, u64 scratchPerBand)
      : pool_("PooledBandRunner", bands), slice_(scratchPerBand / 32 * 32), scratch_(slice_ * pool_.GetThreadCount() + 32) {}

  u32 Bands() const { return pool_.GetThreadCount(); }

  void Run(Vm::IC::CImageOperationBase& op, const Vm::IC::CImageBuffer& src, Vm::IC::CImageBuffer& dst,
           const Vm::IC::CProcessingSettings& settings, const BandRunOptions& options) {
    using namespace Vm::IC;
    const u32 n = Bands();
    const u32 height = dst.GetRoiHeight();
    const u32 width = dst.GetRoiWidth();
    const u32 bandHeight = ((height - 1 + n) / n + 7) / 8 * 8;
    u8* base = scratch_.data() + (32 - reinterpret_cast<std::uintptr_t>(scratch_.data()) % 32) % 32;

    op.Prepare(settings);
    origins_.assign(n, options.operationRect);
    contexts_.assign(n, BandContext{});
    srcBands_.assign(n, src);
    dstBands_.assign(n, dst);
    for (u32 b = 0; b < n; ++b) {
      const u32 o = b * bandHeight;
      if (o >= height) continue;  // such bands exist and do nothing
      const u32 h = std::min(bandHeight, height - o);
      if (!options.firstOperation) origins_[b].top += o;
      BandContext& ctx = contexts_[b];
      ctx.settings = &settings;
      ctx.origin = &origins_[b];
      ctx.scratch = base + b * slice_;
      ctx.scratchSize = slice_;
      if (options.mask != nullptr) {
        ctx.mask = *options.mask;
        ctx.mask.SetRoiSize(width, h);
        ctx.mask.OffsetRoi(0, static_cast<i32>(o));
      }
      srcBands_[b].SetRoiSize(width, h);
      srcBands_[b].OffsetRoi(0, static_cast<i32>(o));
      dstBands_[b].SetRoiSize(width, h);
      dstBands_[b].OffsetRoi(0, static_cast<i32>(o));
      pool_.AddTask([this, &op, b] { op.ProcessBand(srcBands_[b], dstBands_[b], contexts_[b]); });
    }
    pool_.Run();
  }

 private:
  Vm::IC::ThreadPool pool_;
  u64 slice_;
  std::vector<u8> scratch_;
  std::vector<Vm::IC::ImageRect> origins_;
  std::vector<Vm::IC::BandContext> contexts_;
  std::vector<Vm::IC::CImageBuffer> srcBands_, dstBands_;
};

}  // namespace lumetra::test

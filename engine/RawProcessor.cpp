#include "engine/RawProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/OperationChain.h"
#include "engine/ops/CreateBaseProxy.h"
#include "foundation/Logger.h"
#include "foundation/ViewCarver.h"

namespace Vm::IC {

namespace {

// Whether view's region is w x h, the products taken in single precision and
// rounded up.
bool RegionIs(const CImageBuffer* view, f32 scale, f32 factor, f32 width, f32 height) {
  if (!view || !view->GetData()) return false;
  // At scale 1 the default active height 8708 asks for 4354 rows in level 0 and ceil(1088.5) =
  // 1089 in the top image, the same as halving 4354 twice with odd sizes rounded up.
  const u32 w = static_cast<u32>(std::ceil(scale * factor * width));
  const u32 h = static_cast<u32>(std::ceil(scale * factor * height));
  return view->GetRoiWidth() == w && view->GetRoiHeight() == h;
}

// Column pieces a band is split into, so that workers that finish early take
// more of the operation: the workers of one machine need not run at the same
// speed, and one band per worker leaves the operation waiting for the
// slowest.
constexpr u32 kBandPieces = 16;

}  // namespace

std::vector<ColumnPiece> SplitBandColumns(u32 bandWidth, i32 tileWidth, u32 pieces) {
  if (tileWidth < 1 || static_cast<u32>(tileWidth) >= bandWidth || pieces <= 1) return {ColumnPiece{0, bandWidth}};
  const u64 tile = static_cast<u32>(tileWidth);
  const u64 share = (u64{bandWidth} + pieces - 1) / pieces;
  const u64 width = (share + tile - 1) / tile * tile;
  std::vector<ColumnPiece> columns;
  for (u64 left = 0; left < bandWidth; left += width)
    columns.push_back(ColumnPiece{static_cast<u32>(left), static_cast<u32>(std::min<u64>(width, bandWidth - left))});
  return columns;
}

bool HandOverPyramid(const CImageOperationBase& op, PyramidItem* pyramid, CProcessingSettings& settings) {
  const PyramidRole role = op.GetPyramidRole();
  if (role != PyramidRole::kReadsTopImage && role != PyramidRole::kReadsGreyLevels) return true;
  if (!pyramid) {
    std::printf("%s", kMissingCacheItem);
    return false;
  }
  // The pyramid matches the scale the chain renders at: a full-resolution
  // chain renders at 1 also for the scales within 0.001 of 1 that the driver
  // runs directly.
  const f32 chainScale = settings.scale > 0.5f ? 1.0f : settings.scale;
  bool ok;
  if (role == PyramidRole::kReadsTopImage) {
    settings.pyramid[0] = pyramid->GetTopImage();
    ok = RegionIs(settings.pyramid[0], chainScale, 0.125f, settings.activeWidth, settings.activeHeight);
  } else {
    for (u32 i = 0; i < PyramidItem::kLevelCount; ++i) settings.pyramid[1 + i] = pyramid->GetLevel(i);
    ok = RegionIs(settings.pyramid[1], chainScale, 0.5f, settings.activeWidth, settings.activeHeight);
  }
  if (!ok) std::printf("%s", kPyramidSizeError);
  return ok;
}

CRawProcessor::CRawProcessor(u8* memory, u64 size) : CRawProcessor(memory, size, DefaultDebugImageHook()) {}

CRawProcessor::CRawProcessor(u8* memory, u64 size, DebugImageHook hook)
    : memory_(memory), size_(size), hook_(std::move(hook)) {}

CRawProcessor::~CRawProcessor() = default;

bool CRawProcessor::Run(const CImageBuffer& in, CImageBuffer& out, CImageBuffer* mask, CImageBuffer* aux,
                        RgbHistogram* histogram, CProcessingSettings& settings, ThreadPool& pool,
                        AbortFlag* abort, PyramidItem* pyramid) {
  if (!memory_) {
    std::printf("%s", kRunAllocError);
    return false;
  }
  if (!abort) {
    std::printf("%s", kRunAbortError);
    return false;
  }
  if (reinterpret_cast<uintptr_t>(memory_) % 4 != 0) {
    std::printf("%s", kRunAlignError);
    return false;
  }

  COperationChain chain(settings, in);
  const i32 count = chain.GetOperationCount();
  const ImageRect result = chain.GetOutputRect();
  // One border for both directions: the larger of the summed borders, so the
  // last operation's region lies inside every buffer.
  const u32 border = std::max(result.left, result.top);

  ViewCarver carver(memory_, size_);
  const auto carve = [&carver](CImageBuffer& view, u32 width, u32 height, u32 pad, u32 format) {
    carver.Carve(view, width, height, pad, format, 32);
  };
  const bool outIsIn = &out == &in || (out.GetData() && out.GetData() == in.GetData());
  if (!outIsIn) carve(out, result.width, result.height, border, chain.GetOutputFormat());
  if (mask && !mask->IsReference()) carve(*mask, result.width, result.height, border, Grey8);
  if (aux) {
    const u32 d = static_cast<u32>(CImgOpCreateBaseProxy::GetDecimationFactor(settings.scale));
    carve(*aux, in.GetRoiWidth(), in.GetRoiHeight() / (2 * d), 0, Grey16);
  }
  CImageBuffer intermediate[2];
  if (count > 1) {
    std::printf(kRunLayout, result.width, result.height, border);
    carve(intermediate[0], result.width, result.height, border, Rgb16);
    carve(intermediate[1], result.width, result.height, border, Rgb16);
  }
  if (!carver.Fits()) {
    std::printf(kRunOutOfMemory, static_cast<size_t>(carver.Wanted()), static_cast<size_t>(size_));
    return false;
  }
  std::printf(kRunMemUsed, static_cast<size_t>(carver.Used()), static_cast<size_t>(size_));

  // A last operation that only copies its input (the 16-bit output) is left
  // out when the operation before it writes the same format over the same
  // region: that one writes into out, or keeps its result where it is when
  // the caller allows it, which saves a pass over the image (and the memory
  // of out).
  i32 last = count - 1;
  if (count >= 2 && !outIsIn) {
    const std::shared_ptr<CImageOperationBase> copy = chain.GetOperation(count - 1);
    const std::shared_ptr<CImageOperationBase> writer = chain.GetOperation(count - 2);
    if (copy->CopiesItsInput() && !writer->IsPassThrough() && writer->GetOutputFormat() == copy->GetOutputFormat() &&
        chain.GetRectWithBorders(count - 2) == chain.GetRectWithBorders(count - 1))
      last = count - 2;
  }

  // The intermediate image the last operation writes: each operation but a
  // pass-through one writes the other image from the one it reads.
  bool mayStay = resultMayStay_ && last < count - 1;
  if (mayStay && roomBehind_) {
    int at = 0;
    for (i32 i = 0; i < last; ++i) {
      if (!chain.GetOperation(i)->IsPassThrough()) at = 1 - at;
    }
    mayStay = roomBehind_(intermediate[1 - at], chain.GetOutputFormat());
  }

  const u32 threads = pool.GetThreadCount();
  CImageBuffer input;
  input.SetReference2(in, true);
  CImageBuffer maskView;
  if (mask) maskView.SetReference2(*mask, true);
  // Each worker has a slice of the scratch, which the pieces it runs use in
  // turn.
  const u64 scratchPerWorker = (carver.Left() / threads) & ~u64{31};
  u8* const scratch = carver.Next();
  const u64 tasks = u64{threads} * kBandPieces;
  std::vector<BandContext> contexts(tasks);
  std::vector<ImageRect> origins(tasks);
  std::vector<CImageBuffer> srcBands(tasks), dstBands(tasks);
  int index = 0;
  bool ok = true;

  for (i32 i = 0; i <= last; ++i) {
    if (abort->load()) return false;
    const std::shared_ptr<CImageOperationBase> op = chain.GetOperation(i);
    op->SetHook(hook_);
    if (!HandOverPyramid(*op, pyramid, settings)) ok = false;

    CImageBuffer& source = i == 0 ? input : intermediate[index];
    const bool stays = i == last && mayStay;
    CImageBuffer& dest = i == last && !stays ? out : intermediate[1 - index];
    dest.ChangeFormat(op->GetOutputFormat(), -1, -1, -1);
    const ImageRect region = chain.GetRectWithBorders(i);
    dest.SetRoi(region);
    if (mask) maskView.SetRoi(region);
    source.SetRoi(i == 0 ? chain.GetRect(0) : region);

    const u32 bandWidth = region.width;
    const i64 height = static_cast<i32>(region.height);
    const i64 bandHeight = ((height - 1 + threads) / threads + 7) / 8 * 8;
    const i64 started = timer_ ? GetTickUs() : 0;
    if (!op->Prepare(settings)) {
      std::printf(kRunPrepareFailed, op->GetName());
      return false;
    }
    // The first operation's rectangle is in the input's coordinates, and its
    // bands keep their whole width.
    const std::vector<ColumnPiece> columns =
        i == 0 ? std::vector<ColumnPiece>{ColumnPiece{0, bandWidth}}
               : SplitBandColumns(bandWidth, static_cast<i32>(op->GetTileSize().width), kBandPieces);
    for (BandContext& ctx : contexts) ctx.failed = 0;
    for (u32 b = 0; b < threads; ++b) {
      if (abort->load()) break;
      const i64 offset = b * bandHeight;
      const i64 rows = std::min(bandHeight, height - offset);
      if (rows <= 0) continue;
      const u32 o = static_cast<u32>(offset);
      const u32 h = static_cast<u32>(rows);
      for (size_t p = 0; p < columns.size(); ++p) {
        const u32 x = columns[p].left, w = columns[p].width;
        const u64 k = u64{b} * kBandPieces + p;
        origins[k] = chain.GetRect(i);
        if (i > 0) {
          origins[k].top += o;
          origins[k].left += x;
        }
        BandContext& ctx = contexts[k];
        ctx.settings = &settings;
        ctx.origin = &origins[k];
        ctx.scratch = nullptr;  // the worker's slice, once the piece runs
        ctx.histogram = histogram;
        ctx.scratchSize = scratchPerWorker;
        ctx.mask = CImageBuffer();
        if (mask) {
          ctx.mask = maskView;
          ctx.mask.SetRoi(ImageRect{maskView.GetRoiY() + o, maskView.GetRoiX() + x, w, h});
        }
        ctx.aux = aux ? *aux : CImageBuffer();
        srcBands[k] = source;
        srcBands[k].SetRoi(ImageRect{source.GetRoiY() + o, source.GetRoiX() + x, w, h});
        dstBands[k] = dest;
        dstBands[k].SetRoi(ImageRect{dest.GetRoiY() + o, dest.GetRoiX() + x, w, h});
        pool.AddTask([op, k, threads, scratch, scratchPerWorker, &srcBands, &dstBands, &contexts] {
          BandContext& ctx = contexts[k];
          const u32 worker = ThreadPool::CurrentWorkerIndex();
          if (worker >= threads) {
            ctx.failed = 1;
            return;
          }
          ctx.scratch = scratch + worker * scratchPerWorker;
          op->ProcessBand(srcBands[k], dstBands[k], ctx);
        });
      }
    }
    pool.Run();
    if (timer_) timer_(op->GetName(), GetTickUs() - started);
    if (abort->load()) return false;
    for (const BandContext& ctx : contexts) {
      if (ctx.failed) ok = false;
    }

    if (settings.buildPyramidAfterProxy && pyramid && op->GetPyramidRole() == PyramidRole::kRendersSource)
      PyramidItem::Build(*pyramid, dest, settings.scale > 0.5f, carver.Next(), carver.Left());
    if (stays) out = dest;
    if (!op->IsPassThrough()) index = 1 - index;
    // Only the first operation reads the input.
    if (i == 0 && inputRead_ && !outIsIn) inputRead_();
  }
  return ok;
}

}  // namespace Vm::IC

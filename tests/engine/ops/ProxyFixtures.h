#pragma once
// Frames and the band runner of the base-proxy tests: Bayer mosaics framed by
// poison samples, and one run of the operation cut into bands the way the raw
// processor cuts its first operation.
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/ImageOperation.h"
#include "engine/ProcessingSettings.h"
#include "engine/ops/CreateBaseProxy.h"
#include "foundation/ImageBuffer.h"
#include "foundation/ThreadPool.h"
#include "support/GuardedImage.h"

namespace Vm::IC::proxy_test {

using lumetra::test::GuardedImage;

// White: any read of a margin sample moves an estimate far from a flat
// colour and counts as clipped.
inline constexpr u16 kPoison = 0xFFFF;

// A Bayer16 frame of w x h samples (R G on even rows, G B on odd rows) inside
// a margin of poison samples; the frame view covers the frame only.
class Mosaic {
 public:
  static constexpr u32 kMargin = 40;

  Mosaic(u32 w, u32 h) : w_(w), h_(h), image_(w, h, Bayer16, kMargin, 32) {
    image_.FillU16(kPoison);
    frame_.SetReference(w, h, Bayer16, image_.view().GetStride(), image_.view().GetRoiData(), false);
  }
  Mosaic(const Mosaic&) = delete;
  Mosaic& operator=(const Mosaic&) = delete;

  u32 width() const { return w_; }
  u32 height() const { return h_; }
  const CImageBuffer& frame() const { return frame_; }
  u16& At(u32 x, u32 y) { return image_.U16(static_cast<int>(x), static_cast<int>(y)); }

  // Rows that hold data: every row of a full frame, the first pair of every
  // 2d rows of a frame decimated by d. The others keep poison.
  static bool Decoded(u32 y, i32 d) { return d <= 1 || y % (2 * static_cast<u32>(d)) < 2; }

  void FillSites(u16 r, u16 g, u16 b, i32 d = 1) {
    for (u32 y = 0; y < h_; ++y) {
      if (!Decoded(y, d)) continue;
      for (u32 x = 0; x < w_; ++x) At(x, y) = y % 2 == 0 ? (x % 2 == 0 ? r : g) : (x % 2 == 0 ? g : b);
    }
  }
  void Fill(u16 v) { FillSites(v, v, v); }

  // Random samples with white and black often.
  void FillRandom(u32 seed, i32 d = 1) {
    std::mt19937 gen(seed);
    for (u32 y = 0; y < h_; ++y) {
      if (!Decoded(y, d)) continue;
      for (u32 x = 0; x < w_; ++x) {
        const u32 r = gen();
        At(x, y) = (r & 0x1F) == 0 ? u16{65535} : (r & 0x1F) == 1 ? u16{0} : static_cast<u16>(r >> 16);
      }
    }
  }

 private:
  u32 w_, h_;
  GuardedImage image_;
  CImageBuffer frame_;
};

// The chain's output size of a w x h frame at a scale: ceil(size x scale) in
// single precision.
inline u32 OutputSize(u32 size, f32 scale) {
  return static_cast<u32>(std::ceil(static_cast<f32>(size) * scale));
}

inline ThreadPool& Pool() {
  static ThreadPool pool("ProxyTestPool", 8);
  return pool;
}

// Runs the operation as `bands` bands on the pool: band height (h - 1 + N) / N
// rounded up to 8, each band with its own context, scratch slice and origin
// {0, 0, frame width, frame height}; source and destination bands move down
// by the band's first row, the mask band with the destination.
inline void RunBands(const CImageBuffer& frame, CImageBuffer& dst, CImageBuffer* mask, CImageBuffer* aux,
                     const CProcessingSettings& s, u32 bands, u64 scratchPerBand = u64{4} << 20) {
  CImgOpCreateBaseProxy op;
  const ImageRect region = dst.GetRoi();
  const u32 bandHeight = ((region.height - 1 + bands) / bands + 7) / 8 * 8;
  const u64 slice = (scratchPerBand + 31) / 32 * 32;
  std::vector<u8> scratch(slice * bands + 32);
  u8* base = scratch.data() + (32 - reinterpret_cast<std::uintptr_t>(scratch.data()) % 32) % 32;
  std::vector<ImageRect> origins(bands, ImageRect{0, 0, frame.GetWidth(), frame.GetHeight()});
  std::vector<BandContext> contexts(bands);
  op.Prepare(s);
  for (u32 b = 0; b < bands; ++b) {
    const u32 offset = b * bandHeight;
    if (offset >= region.height) break;
    const u32 rows = std::min(bandHeight, region.height - offset);
    BandContext& ctx = contexts[b];
    ctx.settings = &s;
    ctx.origin = &origins[b];
    ctx.scratch = slice > 0 ? base + b * slice : nullptr;
    ctx.scratchSize = slice;
    const ImageRect band{region.top + offset, region.left, region.width, rows};
    if (mask) {
      ctx.mask = *mask;
      ctx.mask.SetRoi(band);
    }
    if (aux) ctx.aux = *aux;
    CImageBuffer srcBand = frame, dstBand = dst;
    srcBand.SetRoi(ImageRect{offset, 0, region.width, rows});
    dstBand.SetRoi(band);
    Pool().AddTask([&op, srcBand, dstBand, &ctx]() mutable { op.ProcessBand(srcBand, dstBand, ctx); });
  }
  Pool().Run();
}

// The raw processor's auxiliary rows: frame height / 2d (at least one here).
inline u32 AuxRows(u32 frameH, f32 scale) {
  const u32 d = static_cast<u32>(CImgOpCreateBaseProxy::GetDecimationFactor(scale));
  return std::max<u32>(frameH / (2 * d), 1);
}

// The destination, mask and auxiliary image of one run, each between guard
// bytes and with canaries in its row padding. The destination's region
// starts at its buffer's origin: its coordinates are output coordinates.
struct ProxyOutputs {
  ProxyOutputs(u32 frameW, u32 frameH, f32 scale, bool withAux)
      : image(OutputSize(frameW, scale), OutputSize(frameH, scale), Rgb16),
        mask(OutputSize(frameW, scale), OutputSize(frameH, scale), Grey8),
        aux(frameW, AuxRows(frameH, scale), Grey16, 0),
        withAux(withAux) {}
  GuardedImage image, mask, aux;
  bool withAux;
};

inline void Run(const Mosaic& m, ProxyOutputs& o, const CProcessingSettings& s, u32 bands,
                u64 scratchPerBand = u64{4} << 20) {
  RunBands(m.frame(), o.image.view(), &o.mask.view(), o.withAux ? &o.aux.view() : nullptr, s, bands, scratchPerBand);
}

}  // namespace Vm::IC::proxy_test

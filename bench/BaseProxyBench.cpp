// The base proxy on a full sensor frame (11608 x 8708 Bayer16, about 101
// megapixels) at scales 0.5 (2 x 2 blocks of the full frame) and 0.25 (the
// row pairs of a frame decimated by 2): the operation as bands on a pool of
// as many threads as the argument, one band per thread, with a mask; the two
// kernels alone on one thread, arg 0 the scalar row loops and arg 1 the
// vector ones; and, for the memory's speed, one memcpy of the whole frame,
// on one thread or cut into bands on the pool. The rate counts source
// megapixels per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/ops/CreateBaseProxy.h"
#include "engine/ops/CreateBaseProxyRows.h"
#include "foundation/ThreadPool.h"

namespace {

using namespace Vm::IC;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;

// An image over 32-byte aligned heap memory, rows aligned to 32 bytes.
struct Image {
  Image(u32 w, u32 h, u32 format) {
    CImageBuffer probe;
    probe.Attach(w, h, 0, format, 32, nullptr);
    memory.reset(static_cast<u8*>(std::aligned_alloc(32, (probe.GetMemorySize() + 31) / 32 * 32)));
    view.Attach(w, h, 0, format, 32, memory.get());
  }
  struct Free {
    void operator()(u8* p) const { std::free(p); }
  };
  std::unique_ptr<u8, Free> memory;
  CImageBuffer view;
};

// A textured mosaic with a few clipped samples; the values do not change the
// work done.
Image& Frame() {
  static Image frame = [] {
    Image f(kWidth, kHeight, Bayer16);
    for (u32 y = 0; y < kHeight; ++y) {
      u16* row = reinterpret_cast<u16*>(f.memory.get() + static_cast<size_t>(y) * f.view.GetStride());
      for (u32 x = 0; x < kWidth; ++x) row[x] = static_cast<u16>((x * 37 + y * 91) ^ (x >> 3) ^ (y << 5));
    }
    return f;
  }();
  return frame;
}

CProcessingSettings Settings(f32 scale) {
  CProcessingSettings s;
  s.scale = scale;
  s.whiteBalance[0] = 2.0f;
  s.whiteBalance[2] = 1.5f;
  s.blackLevel = 512;
  return s;
}

u32 Scaled(u32 size, f32 scale) { return static_cast<u32>(std::ceil(static_cast<f32>(size) * scale)); }

void CountSourcePixels(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// The operation cut into bands the way the raw processor runs its first
// operation: band height (h - 1 + N) / N rounded up to 8, one context, origin
// and scratch slice per band.
void BM_BaseProxy(benchmark::State& state, f32 scale) {
  ThreadPool pool("GenericThreadPool", static_cast<u32>(state.range(0)));
  const u32 bands = pool.GetThreadCount();
  const CProcessingSettings s = Settings(scale);
  Image out(Scaled(kWidth, scale), Scaled(kHeight, scale), Rgb16);
  Image mask(out.view.GetWidth(), out.view.GetHeight(), Grey8);
  const u32 height = out.view.GetHeight();
  const u32 bandHeight = ((height - 1 + bands) / bands + 7) / 8 * 8;
  constexpr u64 kScratchPerBand = u64{4} << 20;
  Image scratch(static_cast<u32>(kScratchPerBand), bands, Grey8);
  std::vector<ImageRect> origins(bands);
  std::vector<BandContext> contexts(bands);
  CImgOpCreateBaseProxy op;
  for (auto _ : state) {
    // Once per run, as the raw processor does.
    op.Prepare(s);
    for (u32 b = 0; b < bands; ++b) {
      const u32 offset = b * bandHeight;
      if (offset >= height) break;
      const u32 rows = std::min(bandHeight, height - offset);
      origins[b] = ImageRect{0, 0, kWidth, kHeight};
      BandContext& ctx = contexts[b];
      ctx.settings = &s;
      ctx.origin = &origins[b];
      ctx.scratch = scratch.memory.get() + b * kScratchPerBand;
      ctx.scratchSize = kScratchPerBand;
      ctx.mask = mask.view;
      ctx.mask.SetRoi(ImageRect{offset, 0, out.view.GetWidth(), rows});
      CImageBuffer src = Frame().view, dst = out.view;
      src.SetRoi(ImageRect{offset, 0, out.view.GetWidth(), rows});
      dst.SetRoi(ImageRect{offset, 0, out.view.GetWidth(), rows});
      pool.AddTask([&op, src, dst, &ctx]() mutable { op.ProcessBand(src, dst, ctx); });
    }
    pool.Run();
    benchmark::DoNotOptimize(out.memory.get());
  }
  CountSourcePixels(state);
  state.counters["threads"] = bands;
}

// One kernel over the whole frame into an image of one pixel per block.
void BM_Kernel(benchmark::State& state, f32 scale) {
  const create_base_proxy_rows::ProxyRowKernels& k =
      state.range(0) == 0 ? create_base_proxy_rows::ScalarRowKernels() : create_base_proxy_rows::VectorRowKernels();
  const CProcessingSettings s = Settings(scale);
  const i32 d = CImgOpCreateBaseProxy::GetDecimationFactor(scale);
  Image out(kWidth / (2 * d), kHeight / (2 * d), Rgb16);
  CImageBuffer noMask, noAux;
  for (auto _ : state) {
    if (d == 1) {
      create_base_proxy_rows::ReduceBayer2x2(k, Frame().view, out.view, noMask, s);
    } else {
      create_base_proxy_rows::ReduceDecimatedBayer<2>(k, Frame().view, out.view, noMask, s, noAux);
    }
    benchmark::DoNotOptimize(out.memory.get());
  }
  CountSourcePixels(state);
}

// The frame copied once into memory of its own size, as bands of rows.
void BM_MemcpyFrame(benchmark::State& state) {
  const u32 bands = static_cast<u32>(state.range(0));
  ThreadPool pool("GenericThreadPool", bands);
  const CImageBuffer& frame = Frame().view;
  Image copy(kWidth, kHeight, Bayer16);
  const size_t bytes = static_cast<size_t>(frame.GetStride()) * kHeight;
  const size_t band = (bytes / bands + 4095) / 4096 * 4096;
  for (auto _ : state) {
    for (size_t start = 0; start < bytes; start += band) {
      const size_t n = std::min(band, bytes - start);
      pool.AddTask([&, start, n] { std::memcpy(copy.memory.get() + start, Frame().memory.get() + start, n); });
    }
    pool.Run();
    benchmark::DoNotOptimize(copy.memory.get());
  }
  CountSourcePixels(state);
  state.counters["threads"] = pool.GetThreadCount();
}

BENCHMARK_CAPTURE(BM_BaseProxy, 0.5, 0.5f)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BaseProxy, 0.25, 0.25f)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFrame)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Kernel, 2x2, 0.5f)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kernel, Decimated2, 0.25f)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Quick demosaic of a full-size (11608 x 8708, 100 megapixel) mosaic into
// Rgb16, as one band per pool thread, the way the raw processor runs it, on
// 16 threads and on one; in megapixels per second and nanoseconds per pixel.
// The vector row steps are measured beside the scalar ones they must match
// (the scalar ones on a strip of the frame, to keep the run short).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/ops/BayerQuickDemosaic.h"
#include "support/PooledBandRunner.h"

namespace {

using namespace Vm::IC;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;
constexpr u32 kBorder = CImgOpBayerQuickDemosaic::kBorder;

// A mosaic with smooth colour gradients, fine texture and noise, so that the
// gradient weights vary as in a photograph.
void FillMosaic(CImageBuffer& img) {
  u32 state = 12345;
  for (u32 y = 0; y < img.GetHeight(); ++y) {
    u16* row = reinterpret_cast<u16*>(img.GetData() + static_cast<size_t>(y) * img.GetStride());
    for (u32 x = 0; x < img.GetWidth(); ++x) {
      state = state * 1664525u + 1013904223u;
      const u32 site = (y & 1) * 2 + (x & 1);
      const u32 base = 2000 + site * 3000 + (x * 3 + y * 2) % 20000 + ((x / 7 + y / 5) & 1) * 4000;
      row[x] = static_cast<u16>(base + (state >> 24));
    }
  }
}

void Demosaic(benchmark::State& state, const QuickDemosaicRowSteps& steps, u32 threads, u32 rows) {
  std::vector<u8> srcMemory, dstMemory;
  CImageBuffer src, dst;
  CImageBuffer probe;
  probe.Attach(kWidth, kHeight, kBorder, Bayer16, 32, nullptr);
  srcMemory.resize(probe.GetMemorySize());
  src.Attach(kWidth, kHeight, kBorder, Bayer16, 32, srcMemory.data());
  probe.Attach(kWidth, kHeight, 0, Rgb16, 32, nullptr);
  dstMemory.resize(probe.GetMemorySize());
  dst.Attach(kWidth, kHeight, 0, Rgb16, 32, dstMemory.data());
  FillMosaic(src);

  CProcessingSettings settings;
  settings.whiteBalance[0] = 1.9f;
  settings.whiteBalance[2] = 1.4f;
  src.SetRoiSize(kWidth, rows);
  dst.SetRoiSize(kWidth, rows);
  lumetra::test::PooledBandRunner runner(threads, CImgOpBayerQuickDemosaic::ScratchBytes(64, 64) + 64);
  lumetra::test::BandRunOptions options;
  options.operationRect = ImageRect{0, 0, kWidth, rows};
  CImgOpBayerQuickDemosaic op(steps);
  for (auto _ : state) {
    runner.Run(op, src, dst, settings, options);
    benchmark::DoNotOptimize(dstMemory.data());
  }
  const double pixels = static_cast<double>(state.iterations()) * kWidth * rows;
  state.counters["threads"] = runner.Bands();
  state.counters["Mpix/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsRate);
  state.counters["s/pixel"] =
      benchmark::Counter(pixels, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(Demosaic, VectorSteps16Threads, QuickDemosaicVectorSteps(), 16, kHeight)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Demosaic, VectorStepsOneThread, QuickDemosaicVectorSteps(), 1, kHeight)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Demosaic, ScalarSteps16Threads, QuickDemosaicScalarSteps(), 16, kHeight)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Demosaic, ScalarStepsOneThreadStrip, QuickDemosaicScalarSteps(), 1, 512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();

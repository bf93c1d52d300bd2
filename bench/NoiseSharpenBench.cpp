// Noise reduction and sharpening over one 100-megapixel Rgb16 frame (11608 x
// 8708) of noisy content, on a pool of 16 workers (the conversion's pool
// size; arg 16) or of one (arg 1, the work without the other load of the
// machine) with one band per worker, at the sensor defaults: radius 32 and
// noise model 5, 1 at scale 1; sharpening 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "engine/ops/NoiseReduction.h"
#include "engine/ops/Sharpening.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"

namespace {

using namespace Vm::IC;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;
constexpr u32 kBorder = CImgOpNoiseReduction::kBorder;

struct Frame {
  std::unique_ptr<u8[]> srcMemory, dstMemory;
  CImageBuffer src, dst;

  Frame() {
    src.Attach(kWidth, kHeight, kBorder, Rgb16, 32, nullptr);  // sizes the memory
    srcMemory = std::make_unique<u8[]>(src.GetMemorySize());
    dstMemory = std::make_unique<u8[]>(src.GetMemorySize());
    src.Attach(kWidth, kHeight, kBorder, Rgb16, 32, srcMemory.get());
    dst.Attach(kWidth, kHeight, kBorder, Rgb16, 32, dstMemory.get());
    // Colour gradients in blocks with edges between them, and noise of a
    // few hundred levels on every sample (border included), about what the
    // default noise model expects at mid-grey.
    u32 state = 12345;
    for (u32 y = 0; y < src.GetHeight(); ++y) {
      u16* row = reinterpret_cast<u16*>(src.GetData() + u64{y} * src.GetStride());
      for (u32 x = 0; x < src.GetWidth(); ++x) {
        const u32 block = (x / 97 + y / 61) % 4;
        const u32 base[3] = {8000 + 9000 * block + x % 4096, 12000 + 5000 * block + y % 2048,
                             30000 - 6000 * block + (x + y) % 1024};
        for (u32 c = 0; c < 3; ++c) {
          state = state * 1664525u + 1013904223u;
          row[3 * x + c] = static_cast<u16>(base[c] + (state >> 23) % 600 - 300);
        }
      }
    }
  }
};

Frame& SharedFrame() {
  static Frame frame;
  return frame;
}

void RunOperation(benchmark::State& state, CImageOperationBase& op, const CProcessingSettings& settings,
                  u64 scratchPerBand) {
  Frame& frame = SharedFrame();
  ThreadPool pool("GenericThreadPool", static_cast<u32>(state.range(0)));
  const u32 threads = pool.GetThreadCount();
  lumetra::test::BandRunner runner(threads, scratchPerBand);
  // The process's CPU time, the pool's workers included: less disturbed by
  // other load on the machine than the wall time.
  const std::clock_t cpuStart = std::clock();
  for (auto _ : state) {
    runner.Run(op, frame.src, frame.dst, settings, nullptr, &pool);
    benchmark::DoNotOptimize(frame.dst.GetData());
  }
  const f64 cpuMs = static_cast<f64>(std::clock() - cpuStart) * 1000.0 / CLOCKS_PER_SEC;
  const f64 megapixels = f64{kWidth} * kHeight / 1e6;
  state.counters["threads"] = threads;
  state.counters["cpu_ms"] = cpuMs / static_cast<f64>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["MP/s"] =
      benchmark::Counter(megapixels * static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_NoiseReduction100MP(benchmark::State& state) {
  CProcessingSettings settings;
  settings.noiseReductionRadius = 32;
  CImgOpNoiseReduction op;
  RunOperation(state, op, settings, CImgOpNoiseReduction::ScratchBytes(1024, 1024, 32));
}
BENCHMARK(BM_NoiseReduction100MP)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Sharpening100MP(benchmark::State& state) {
  CProcessingSettings settings;
  settings.sharpening = 2.0f;
  CImgOpSharpening op;
  RunOperation(state, op, settings, CImgOpSharpening::ScratchBytes(512, 8));
}
BENCHMARK(BM_Sharpening100MP)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();

// One 100-megapixel Rgb16 frame (11608 x 8708) through colour management on
// the pool, one band per worker, on 16 threads and on one: with the default
// settings (colour matrix, the default base curve, the encoding curve, the
// histogram after brightness), with those settings and no histogram (as the
// flat conversion runs them), and with contrast, saturation and the RGB curve
// on as well.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/ops/ColorManagement.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"
#include "support/CurveTables.h"

namespace {

using namespace Vm::IC;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;

struct Frame {
  std::unique_ptr<u8[]> srcMemory, dstMemory;
  CImageBuffer src, dst;

  Frame() {
    src.Attach(kWidth, kHeight, 0, Rgb16, 32, nullptr);  // sizes the memory
    srcMemory = std::make_unique<u8[]>(src.GetMemorySize());
    dstMemory = std::make_unique<u8[]>(src.GetMemorySize());
    src.Attach(kWidth, kHeight, 0, Rgb16, 32, srcMemory.get());
    dst.Attach(kWidth, kHeight, 0, Rgb16, 32, dstMemory.get());
    // A smooth colour gradient with some texture, every sample in range.
    for (u32 y = 0; y < kHeight; ++y) {
      u16* row = reinterpret_cast<u16*>(src.GetData() + u64{y} * src.GetStride());
      for (u32 x = 0; x < kWidth; ++x) {
        row[3 * x] = static_cast<u16>((x * 5 + y) % 65536);
        row[3 * x + 1] = static_cast<u16>((y * 7 + (x ^ y)) % 65536);
        row[3 * x + 2] = static_cast<u16>((x * 3 + y * 2) % 65536);
      }
    }
  }
};

CProcessingSettings DefaultSettings() {
  CProcessingSettings settings;
  settings.colorMatrix = {1.6f, -0.45f, -0.15f, -0.2f, 1.4f, -0.2f, 0.02f, -0.5f, 1.48f};
  settings.baseLut.Build(settings.baseCurve, 14);
  return settings;
}

// The defaults with no histogram tap, as the flat conversion runs them.
CProcessingSettings DefaultsUncounted() {
  CProcessingSettings settings = DefaultSettings();
  settings.histogramTap = 0;
  return settings;
}

CProcessingSettings MoreSteps() {
  CProcessingSettings settings = DefaultSettings();
  settings.saturation = 15;
  settings.contrast = 20;
  settings.rgbLut = lumetra::test::MakeCurveLut(11, [](f32 x) { return x * x * (3.0f - 2.0f * x); });
  return settings;
}

void BM_ColorManagement100MP(benchmark::State& state, CProcessingSettings (*makeSettings)()) {
  static Frame frame;
  ThreadPool pool("GenericThreadPool", static_cast<u32>(state.range(0)));
  const CProcessingSettings settings = makeSettings();
  RgbHistogram histogram(512, false, false);
  CImgOpColorManagement op;
  const u32 threads = pool.GetThreadCount();
  lumetra::test::BandRunner runner(threads, CImgOpColorManagement::ScratchBytes(512));
  for (auto _ : state) {
    histogram.Clear();
    runner.Run(op, frame.src, frame.dst, settings, &histogram, &pool);
    benchmark::DoNotOptimize(frame.dst.GetData());
  }
  const f64 megapixels = f64{kWidth} * kHeight / 1e6;
  state.counters["threads"] = threads;
  state.counters["MP/s"] = benchmark::Counter(megapixels * static_cast<f64>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ColorManagement100MP, Defaults, DefaultSettings)
    ->Arg(16)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ColorManagement100MP, DefaultsUncounted, DefaultsUncounted)
    ->Arg(16)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ColorManagement100MP, MoreSteps, MoreSteps)
    ->Arg(16)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

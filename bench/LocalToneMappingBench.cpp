// One 100-megapixel Rgb16 frame (11608 x 8708) through local tone mapping at
// full scale (radius 192) on the pool, one band per worker, with the three
// grey levels of its pyramid (1/2, 1/4 and 1/8 of the frame).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "engine/ops/LocalToneMappingV8.h"
#include "foundation/PixelCodes.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"

namespace {

using namespace Vm::IC;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;

// Light in broad waves over the 16-bit range with a fine texture on it.
u16 Light(u32 x, u32 y) {
  const f64 v = std::exp2(8.0 + 7.5 * std::sin(0.0011 * x) * std::cos(0.0007 * y)) *
                (1.0 + 0.2 * std::sin(0.9 * x) * std::cos(0.7 * y));
  return static_cast<u16>(std::fmin(v, 65535.0));
}

struct Frame {
  std::unique_ptr<u8[]> srcMemory, dstMemory, levelMemory[3];
  CImageBuffer src, dst, levels[3];

  Frame() {
    src.Attach(kWidth, kHeight, 0, Rgb16, 32, nullptr);  // sizes the memory
    srcMemory = std::make_unique<u8[]>(src.GetMemorySize());
    dstMemory = std::make_unique<u8[]>(src.GetMemorySize());
    src.Attach(kWidth, kHeight, 0, Rgb16, 32, srcMemory.get());
    dst.Attach(kWidth, kHeight, 0, Rgb16, 32, dstMemory.get());
    for (u32 y = 0; y < kHeight; ++y) {
      u16* row = reinterpret_cast<u16*>(src.GetData() + u64{y} * src.GetStride());
      for (u32 x = 0; x < kWidth; ++x) {
        const u16 v = Light(x, y);
        row[3 * x] = v;
        row[3 * x + 1] = static_cast<u16>(v * 0.8);
        row[3 * x + 2] = static_cast<u16>(v * 0.6);
      }
    }
    // Each level sample: the log code of the grey at its block's first pixel.
    u32 w = kWidth, h = kHeight;
    for (u32 i = 0, f = 2; i < 3; ++i, f *= 2) {
      w = (w + 1) / 2;
      h = (h + 1) / 2;
      levelMemory[i] = std::make_unique<u8[]>(u64{w} * h);
      levels[i].Attach(w, h, 0, Grey8, 0, levelMemory[i].get());
      for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
          const u16 grey = static_cast<u16>(Light(x * f, y * f) * 0.8);
          levelMemory[i][u64{y} * w + x] = static_cast<u8>(LogCode16(grey == 0 ? 1 : grey) >> 8);
        }
      }
    }
  }
};

void BM_LocalToneMapping100MP(benchmark::State& state) {
  static Frame frame;
  ThreadPool pool("GenericThreadPool", 0);
  CProcessingSettings settings;
  settings.scale = 1.0f;
  settings.shadowRecovery = 60;
  settings.highlightRecovery = 40;
  for (u32 i = 0; i < 3; ++i) settings.pyramid[1 + i] = &frame.levels[i];
  CImgOpLocalToneMappingV8 op;
  op.Prepare(settings);
  const u32 threads = pool.GetThreadCount();
  lumetra::test::BandRunner runner(threads, CImgOpLocalToneMappingV8::MaxScratchBytes(op.GetRadius()));
  for (auto _ : state) {
    runner.Run(op, frame.src, frame.dst, settings, nullptr, &pool);
    benchmark::DoNotOptimize(frame.dst.GetData());
  }
  const f64 megapixels = f64{kWidth} * kHeight / 1e6;
  state.counters["threads"] = threads;
  state.counters["MP/s"] = benchmark::Counter(megapixels * static_cast<f64>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LocalToneMapping100MP)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();

// One 100-megapixel Rgb16 frame (11608 x 8708) through clarity on the pool,
// one band per worker, with its pyramid top image (1451 x 1089), for each
// method and for a positive and a negative amount.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "engine/ops/Clarity2012.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"

namespace {

using namespace Vm::IC;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;
// Rounded up so that a partial block at the edge still gets a pixel: 8708 / 8 is 1088.5 and
// becomes 1089, while 11608 / 8 is exactly 1451.
constexpr u32 kTopWidth = (kWidth + 7) / 8;
constexpr u32 kTopHeight = (kHeight + 7) / 8;

struct Frame {
  std::unique_ptr<u8[]> srcMemory, dstMemory, topMemory;
  CImageBuffer src, dst, top;

  Frame() {
    src.Attach(kWidth, kHeight, 0, Rgb16, 32, nullptr);  // sizes the memory
    srcMemory = std::make_unique<u8[]>(src.GetMemorySize());
    // The destination has the source's size and format, so the size computed for the source serves
    // both.
    dstMemory = std::make_unique<u8[]>(src.GetMemorySize());
    src.Attach(kWidth, kHeight, 0, Rgb16, 32, srcMemory.get());
    dst.Attach(kWidth, kHeight, 0, Rgb16, 32, dstMemory.get());
    top.Attach(kTopWidth, kTopHeight, 0, Rgb16, 32, nullptr);
    topMemory = std::make_unique<u8[]>(top.GetMemorySize());
    top.Attach(kTopWidth, kTopHeight, 0, Rgb16, 32, topMemory.get());
    // A smooth colour gradient with some texture, every sample in range.
    for (u32 y = 0; y < kHeight; ++y) {
      u16* row = reinterpret_cast<u16*>(src.GetData() + u64{y} * src.GetStride());
      for (u32 x = 0; x < kWidth; ++x) {
        // The sum can pass 65535 and wrap: at the last column and row 5 * 11607 + 8707 = 66742
        // becomes 1206, which puts a hard step into the gradient.
        row[3 * x] = static_cast<u16>((x * 5 + y) % 65536);
        row[3 * x + 1] = static_cast<u16>((y * 7 + (x ^ y)) % 65536);
        row[3 * x + 2] = static_cast<u16>((x * 3 + y * 2) % 65536);
      }
    }
    // The top image: every eighth pixel of the frame.
    for (u32 y = 0; y < kTopHeight; ++y) {
      const u16* in = reinterpret_cast<const u16*>(src.GetData() + u64{std::min(8 * y, kHeight - 1)} * src.GetStride());
      u16* out = reinterpret_cast<u16*>(top.GetData() + u64{y} * top.GetStride());
      for (u32 x = 0; x < kTopWidth; ++x) {
        for (int c = 0; c < 3; ++c) out[3 * x + c] = in[3 * std::min(8 * x, kWidth - 1) + c];
      }
    }
  }
};

void BM_Clarity100MP(benchmark::State& state) {
  // Static, so the five argument sets share one frame and the filling is not repeated; it also
  // outlives the pointer to its top image kept in settings.
  static Frame frame;
  ThreadPool pool("GenericThreadPool", 0);
  CProcessingSettings settings;
  settings.clarityMethod = static_cast<i32>(state.range(0));
  settings.clarity = static_cast<f32>(state.range(1));
  settings.pyramid[0] = &frame.top;
  CImgOpClarity2012 op;
  op.Prepare(settings);
  const u32 threads = pool.GetThreadCount();
  // The height divided by the thread count, rounded up, then raised to a multiple of 8. With 16
  // threads 8708 gives 545, then 552.
  const u32 bandHeight = ((kHeight - 1 + threads) / threads + 7) / 8 * 8;
  const i32 r8 = op.LowresRadius(CImgOpClarity2012::Strength(settings.clarity, settings.clarityMethod));
  // Scratch depends on the band height, the radius for this amount and the method, so it is worked
  // out anew for each argument set, before the timed loop.
  const u64 scratch = CImgOpClarity2012::Layout(10240, bandHeight, 0, 0, r8, settings.clarityMethod == 1).TotalBytes();
  lumetra::test::BandRunner runner(threads, scratch);
  for (auto _ : state) {
    runner.Run(op, frame.src, frame.dst, settings, nullptr, &pool);
    benchmark::DoNotOptimize(frame.dst.GetData());
  }
  const double megapixels = double{kWidth} * kHeight / 1e6;
  state.counters["threads"] = threads;
  // A plain rate is only divided by the time, so the iterations are multiplied in here: 20
  // iterations in 2 s give about 1011 MP/s.
  state.counters["MP/s"] =
      benchmark::Counter(megapixels * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The first argument is read as the method and the second as the amount, so each pair must keep
// that order.
BENCHMARK(BM_Clarity100MP)
    ->ArgNames({"method", "amount"})
    ->Args({0, 50})
    ->Args({0, -50})
    ->Args({1, 50})
    ->Args({2, 50})
    ->Args({2, -50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

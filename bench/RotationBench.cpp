// Rotation step: a quarter turn of a full-size (11608 x 8708, 100 megapixel)
// Rgb16 image with its mask, and without it, in megapixels per second; in one
// pass and split over a pool of one worker per hardware thread.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/Resampling.h"
#include "foundation/ThreadPool.h"

namespace {

using namespace Vm::IC;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;

// Buffers, transform and pool are set up ahead of the timed loop, so the loop times Process and
// not allocation, filling or thread start-up.
void TurnQuarter(benchmark::State& state, bool withMask, bool pooled) {
  CProcessingSettings settings;
  settings.activeWidth = kWidth;
  settings.activeHeight = kHeight;
  settings.rotation = 90;
  // Repeats the size and angle held in settings; the operation below gets both, so change them
  // together.
  const float params[3] = {static_cast<float>(kWidth), static_cast<float>(kHeight), 90.0f};
  CResampler transform;
  transform.Init(params);

  const u32 bpp = CImageBuffer::BytesPerPixel(Rgb16);
  std::vector<u8> sourceMemory(size_t{kWidth} * kHeight * bpp);
  std::vector<u8> destMemory(sourceMemory.size());
  // Without a mask both mask vectors stay empty and the mask pointers in rects stay null.
  std::vector<u8> sourceMaskMemory(withMask ? size_t{kWidth} * kHeight : 0);
  std::vector<u8> destMaskMemory(sourceMaskMemory.size());
  for (size_t i = 0; i < sourceMemory.size(); ++i) sourceMemory[i] = static_cast<u8>(i * 7);
  // Keeps bits 1 to 4, so mask bytes are even values from 0 to 30: i = 7 gives 6, i = 33 gives 0.
  for (size_t i = 0; i < sourceMaskMemory.size(); ++i) sourceMaskMemory[i] = static_cast<u8>(i & 30);

  CImageBuffer source, dest, sourceMask, destMask;
  source.Attach(kWidth, kHeight, 0, Rgb16, 0, sourceMemory.data());
  // A quarter turn swaps the sides: 8708 wide by 11608 high, the same pixel count, so the source's
  // byte size fits.
  dest.Attach(kHeight, kWidth, 0, Rgb16, 0, destMemory.data());
  ResampleRects rects{{0, 0, kWidth, kHeight}, {0, 0, kHeight, kWidth}, nullptr, nullptr};
  if (withMask) {
    sourceMask.Attach(kWidth, kHeight, 0, Grey8, 0, sourceMaskMemory.data());
    destMask.Attach(kHeight, kWidth, 0, Grey8, 0, destMaskMemory.data());
    rects.sourceMask = &sourceMask;
    rects.destMask = &destMask;
  }

  CImgOpResampling turn(transform, &settings);
  ThreadPool pool("Turn", 0);
  for (auto _ : state) {
    if (!turn.Process(source, dest, rects, pooled ? &pool : nullptr)) state.SkipWithError("turn refused");
    benchmark::DoNotOptimize(destMemory.data());
    benchmark::DoNotOptimize(destMaskMemory.data());
  }
  // One iteration counts 101.08 megapixels; kIsRate divides the total by elapsed time, so 10 turns
  // in one second show about 1011.
  state.counters["Mpix/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}

// The flags are withMask, then pooled. Wall time is used because the calling thread's CPU time
// would leave out work done by pool threads.
BENCHMARK_CAPTURE(TurnQuarter, Rgb16, false, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(TurnQuarter, Rgb16WithMask, true, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(TurnQuarter, Rgb16Pooled, false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(TurnQuarter, Rgb16WithMaskPooled, true, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();

// Row decoding of a 100-megapixel mode-8 frame (11608 x 8708, a noisy Bayer
// scene) on the pool, at the machine's core count and on one thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "capture/DecodeRawRows.h"
#include "foundation/Platform.h"
#include "support/LineEncoder.h"
#include "support/SyntheticRaw.h"

namespace {

using namespace Vm::IC;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;
constexpr u32 kMode = 8;

u32 CoreCount() { return std::max<u32>(AvailableCpuCount(), 1); }

struct Sample {
  lumetra::test::EncodedFrame frame;
  std::vector<u32> rows;
};

const Sample& GetSample() {
  static const Sample sample = [] {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<u16> values = lumetra::test::NoisyBayerFrame(kWidth, kHeight, 16, 2024, CoreCount());
    Sample s;
    s.frame = lumetra::test::EncodeFrame(kMode, kWidth, kHeight, values, CoreCount());
    // Room for the decoders' one-word read-ahead, as the image object leaves it.
    s.frame.data.resize(s.frame.data.size() + 8);
    for (u32 L = 0; L + 2 <= kHeight; L += 2) s.rows.push_back(L);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sample frame: %u x %u, mode %u, %.1f MB compressed (%.2f bits per sample), made in %.2f s\n", kWidth,
                kHeight, kMode, static_cast<double>(s.frame.data.size()) / 1e6,
                static_cast<double>(s.frame.data.size()) * 8.0 / (double{kWidth} * kHeight), seconds);
    return s;
  }();
  return sample;
}

void BM_DecodeRawRows100MP(benchmark::State& state) {
  const Sample& sample = GetSample();
  const u32 threads = state.range(0) == 0 ? CoreCount() : static_cast<u32>(state.range(0));
  ThreadPool pool("DecodeBench", threads);
  const u64 frameBytes =
      POBitmapImageRep(nullptr, kWidth, kHeight, 0, 0, kWidth, kHeight, 16, 1, false, 0, 0).GetByteSize();
  std::unique_ptr<u8[]> memory(new u8[frameBytes]);
  const u64 compressedSize = sample.frame.data.size() - 8;
  bool ok = true;
  for (auto _ : state) {
    POBitmapImageRep frame;
    const RawRowsStatus status =
        DecodeRawRows(frame, pool, {}, memory.get(), frameBytes, sample.frame.rowOffsets, sample.frame.data.data(),
                      compressedSize, kWidth, kHeight, kWidth, kHeight, 0, 0, kMode, sample.rows);
    ok = ok && status.Ok();
    benchmark::DoNotOptimize(memory.get());
    benchmark::ClobberMemory();
  }
  if (!ok) state.SkipWithError("decoding failed");
  state.counters["threads"] = threads;
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight / 1e6,
                                              benchmark::Counter::kIsRate);
}

// 0 takes the machine's core count.
BENCHMARK(BM_DecodeRawRows100MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

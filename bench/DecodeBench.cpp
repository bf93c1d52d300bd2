// Raw line decoding of a 100-megapixel frame (11608 x 8708, a Bayer scene
// with smooth shading, edges, textured patches and photon noise in four
// exposure bands) encoded in mode 8 and in mode 6: the line decoder alone on
// one thread, the whole frame through DecodeRawRows on the pool, and a plain
// copy of the decoded bytes for scale.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "capture/DecodeRawRows.h"
#include "capture/SimpleCompress.h"
#include "foundation/Platform.h"
#include "support/LineEncoder.h"
#include "support/SyntheticRaw.h"

namespace {

using namespace Vm::IC;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;
constexpr double kSamples = double{kWidth} * kHeight;

u32 CoreCount() { return std::max<u32>(AvailableCpuCount(), 1); }

struct Sample {
  lumetra::test::EncodedFrame frame;
  u64 compressedSize = 0;
  std::vector<u32> rows;
};

const Sample& GetSample(u32 mode) {
  static std::map<u32, Sample> samples;
  auto found = samples.find(mode);
  if (found != samples.end()) return found->second;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<u16> values =
      lumetra::test::NoisyBayerFrame(kWidth, kHeight, lumetra::test::ModeDataBits(mode), 2024, CoreCount());
  Sample& s = samples[mode];
  s.frame = lumetra::test::EncodeFrame(mode, kWidth, kHeight, values, CoreCount());
  s.frame.values = {};  // not needed here
  s.compressedSize = s.frame.data.size();
  for (u32 L = 0; L + 2 <= kHeight; L += 2) s.rows.push_back(L);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sample frame: %u x %u, mode %u, %.1f MB compressed (%.2f bits per sample), made in %.2f s\n", kWidth,
              kHeight, mode, static_cast<double>(s.compressedSize) / 1e6,
              static_cast<double>(s.compressedSize) * 8.0 / kSamples, seconds);
  return s;
}

u64 FrameBytes() {
  return POBitmapImageRep(nullptr, kWidth, kHeight, 0, 0, kWidth, kHeight, 16, 1, false, 0, 0).GetByteSize();
}

void SetRate(benchmark::State& state) {
  state.counters["MS/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSamples / 1e6, benchmark::Counter::kIsRate);
}

// The line decoder alone, line after line, on the calling thread.
void BM_DecodeLines(benchmark::State& state) {
  const u32 mode = static_cast<u32>(state.range(0));
  const Sample& sample = GetSample(mode);
  std::vector<u16> frame(u64{kWidth} * kHeight);
  cSimpleCompress decoder;
  decoder.SetDimensions(0, kWidth, kHeight);
  bool ok = true;
  for (auto _ : state) {
    for (u32 r = 0; r < kHeight; ++r) {
      const u64 offset = sample.frame.rowOffsets[r];
      ok &= decoder.DecodeLine({sample.frame.data.data() + offset, sample.compressedSize - offset},
                               frame.data() + u64{r} * kWidth, mode);
    }
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  if (!ok) state.SkipWithError("decoding failed");
  SetRate(state);
}

// Every row pair of the frame through DecodeRawRows; 0 workers takes the
// machine's core count.
void BM_DecodeRawRows(benchmark::State& state) {
  const u32 mode = static_cast<u32>(state.range(0));
  const Sample& sample = GetSample(mode);
  const u32 threads = state.range(1) == 0 ? CoreCount() : static_cast<u32>(state.range(1));
  ThreadPool pool("DecodeBench", threads);
  const u64 frameBytes = FrameBytes();
  std::unique_ptr<u8[]> memory(new u8[frameBytes]);
  std::memset(memory.get(), 0, frameBytes);
  bool ok = true;
  for (auto _ : state) {
    POBitmapImageRep frame;
    const RawRowsStatus status =
        DecodeRawRows(frame, pool, {}, memory.get(), frameBytes, sample.frame.rowOffsets, sample.frame.data.data(),
                      sample.compressedSize, kWidth, kHeight, kWidth, kHeight, 0, 0, mode, sample.rows);
    ok = ok && status.Ok();
    benchmark::DoNotOptimize(memory.get());
    benchmark::ClobberMemory();
  }
  if (!ok) state.SkipWithError("decoding failed");
  state.counters["threads"] = threads;
  SetRate(state);
}

// Stands in for the row calibration to time the workers: for each worker
// thread, the thread CPU time at its first and at its last pair of an
// iteration. The difference is the job's own work (less its first pair),
// whatever else the machine runs meanwhile.
class WorkerCpuClock {
 public:
  void SetGeometry(const POBitmapImageRep&) {}
  void Apply(u16*, u32) {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    const double now = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    std::lock_guard<std::mutex> hold(lock_);
    auto [at, fresh] = spans_.try_emplace(std::this_thread::get_id(), now, now);
    at->second.second = now;
  }
  // The longest and the summed job CPU time of the iteration; then forgets it.
  std::pair<double, double> Take() {
    double longest = 0, sum = 0;
    for (const auto& [thread, span] : spans_) {
      longest = std::max(longest, span.second - span.first);
      sum += span.second - span.first;
    }
    spans_.clear();
    return {longest, sum};
  }

 private:
  std::mutex lock_;
  std::map<std::thread::id, std::pair<double, double>> spans_;
};

// DecodeRawRows with the worker clock: the rate the split would reach with a
// free core per worker (the frame over the longest job's CPU time), to set
// beside the wall-clock rate on a shared machine.
void BM_DecodeRawRowsWorkerCpu(benchmark::State& state) {
  const u32 mode = static_cast<u32>(state.range(0));
  const Sample& sample = GetSample(mode);
  const u32 threads = static_cast<u32>(state.range(1));
  ThreadPool pool("DecodeBench", threads);
  const u64 frameBytes = FrameBytes();
  std::unique_ptr<u8[]> memory(new u8[frameBytes]);
  std::memset(memory.get(), 0, frameBytes);
  WorkerCpuClock clock;
  double longest = 0, sum = 0;
  bool ok = true;
  for (auto _ : state) {
    POBitmapImageRep frame;
    const RawRowsStatus status =
        DecodeRawRows(frame, pool, clock, memory.get(), frameBytes, sample.frame.rowOffsets, sample.frame.data.data(),
                      sample.compressedSize, kWidth, kHeight, kWidth, kHeight, 0, 0, mode, sample.rows);
    ok = ok && status.Ok();
    const auto [l, s] = clock.Take();
    longest += l;
    sum += s;
  }
  if (!ok) state.SkipWithError("decoding failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["threads"] = threads;
  state.counters["longest job CPU ms"] = longest / n * 1e3;
  state.counters["summed CPU ms"] = sum / n * 1e3;
  state.counters["MS/s free cores"] = kSamples / (longest / n) / 1e6;
  SetRate(state);
}

// A plain copy of the decoded frame's bytes: on one thread, or split in row
// bands over the pool's workers.
void BM_CopyDecodedBytes(benchmark::State& state) {
  const u32 threads = static_cast<u32>(state.range(0));
  const u64 bytes = FrameBytes();
  std::unique_ptr<u8[]> from(new u8[bytes]);
  std::unique_ptr<u8[]> to(new u8[bytes]);
  std::memset(from.get(), 1, bytes);
  std::memset(to.get(), 0, bytes);
  ThreadPool pool("CopyBench", std::max<u32>(threads, 1));
  const u64 band = (bytes / threads + 63) / 64 * 64;
  for (auto _ : state) {
    if (threads == 1) {
      std::memcpy(to.get(), from.get(), bytes);
    } else {
      for (u32 t = 0; t < threads; ++t) {
        const u64 begin = std::min(bytes, t * band), end = std::min(bytes, (t + 1) * band);
        pool.AddTask([&, begin, end] { std::memcpy(to.get() + begin, from.get() + begin, end - begin); });
      }
      pool.Run();
    }
    benchmark::DoNotOptimize(to.get());
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = threads;
  SetRate(state);
}

BENCHMARK(BM_DecodeLines)->Arg(8)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeRawRows)
    ->Args({8, 1})
    ->Args({8, 4})
    ->Args({8, 8})
    ->Args({8, 16})
    ->Args({8, 0})
    ->Args({6, 1})
    ->Args({6, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeRawRowsWorkerCpu)->Args({8, 16})->Args({6, 16})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyDecodedBytes)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

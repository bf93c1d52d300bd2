// Dispatch cost of the worker pool: one batch of one tiny task per worker
// (the way bands are queued), a batch of three per worker, and one task of
// 20 microseconds per worker, whose time beyond those 20 microseconds is
// what Run adds to the tasks themselves.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "foundation/ThreadPool.h"

namespace {

using Vm::IC::ThreadPool;

void RunBatches(benchmark::State& state, u32 tasksPerWorker) {
  ThreadPool pool("Bench", static_cast<u32>(state.range(0)));
  const u32 tasks = tasksPerWorker * pool.GetThreadCount();
  // One slot per cache line so the tasks do not contend on the results.
  std::vector<u64> slots(tasks * 8, 0);
  for (auto _ : state) {
    for (u32 i = 0; i < tasks; ++i) pool.AddTask([&slots, i] { slots[i * 8] += 1; });
    pool.Run();
  }
  benchmark::DoNotOptimize(slots.data());
  state.counters["threads"] = pool.GetThreadCount();
  state.counters["per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * tasks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OnePerWorkerOf20us(benchmark::State& state) {
  ThreadPool pool("Bench", static_cast<u32>(state.range(0)));
  const auto busy = [] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < end) {
    }
  };
  for (auto _ : state) {
    for (u32 i = 0; i < pool.GetThreadCount(); ++i) pool.AddTask(busy);
    pool.Run();
  }
  state.counters["threads"] = pool.GetThreadCount();
}

void BM_BatchOnePerWorker(benchmark::State& state) { RunBatches(state, 1); }
void BM_BatchThreePerWorker(benchmark::State& state) { RunBatches(state, 3); }

// 0 takes the hardware count.
BENCHMARK(BM_BatchOnePerWorker)->Arg(1)->Arg(3)->Arg(16)->Arg(0)->UseRealTime();
BENCHMARK(BM_BatchThreePerWorker)->Arg(1)->Arg(3)->Arg(16)->Arg(0)->UseRealTime();
BENCHMARK(BM_OnePerWorkerOf20us)->Arg(1)->Arg(3)->Arg(8)->Arg(0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

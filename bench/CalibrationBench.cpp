// The calibration pass over a 100-megapixel frame (11608 x 8708): black
// clamp from row and column tables in two passes, then one set of chroma,
// luma and divisor gain maps with 16 x 16 cells. The same corrections
// applied row pair by row pair, as during decoding, for comparison.
// Megapixels per second of active area; the argument is the pool size (0:
// one thread per hardware thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "capture/FastStaticCalibration.h"
#include "capture/StaticCalibration.h"
#include "support/BayerFrame.h"
#include "support/CalibrationBlobWriter.h"
#include "support/CalibrationInputs.h"
#include "support/TagMapBuilder.h"

namespace {

using namespace Vm::IC;
using lumetra::test::BayerFrame;
using lumetra::test::CalibrationBlobWriter;
using lumetra::test::CaptureGeometry;
using lumetra::test::GainMapGeometry;

// The active area starts at 0, 0 and fills the frame, so tables sized by the full sides and rates
// counted from the active sides cover the same samples.
constexpr CaptureGeometry kFrame{11608, 8708, 0, 0, 11608, 8708};

struct Inputs {
  lumetra::test::TagMapBuilder tags;
  std::shared_ptr<CRawImageRep> rep;
  std::unique_ptr<BayerFrame> frame;
  std::vector<u16> decoded;

  // The order matters: the gain maps go into the blob, the blob and the black tables into the
  // tags, and rep is made from the finished tags. The generator has a fixed seed, so repeated runs
  // measure the same gains.
  Inputs() {
    std::mt19937 gen(1);
    std::uniform_int_distribution<u32> gain(7000, 9500);
    // The map reaches 16 samples past the active area (11624 x 8724), because neither side is a
    // multiple of the cell size: 11608 is 725 * 16 + 8 and 8708 is 544 * 16 + 4.
    const GainMapGeometry g{
        0, 0, static_cast<u16>(kFrame.activeWidth + 16), static_cast<u16>(kFrame.activeHeight + 16), 16, 16};
    auto cells = [&] {
      std::vector<u16> q13(g.Cells());
      for (u16& c : q13) c = static_cast<u16>(gain(gen));
      return q13;
    };
    CalibrationBlobWriter w;
    w.GainMap(1035, g, lumetra::test::Q15ChromaCells(cells(), cells()));
    w.GainMap(1040, g, lumetra::test::Q15Cells(cells()));
    w.GainMap(1046, g, lumetra::test::Q15Cells(cells()));
    const u32 black = 256;
    tags = lumetra::test::CaptureTags(kFrame, &black);
    tags.block(272, w.Build())
        .block(602, lumetra::test::RandomI16Block(2 * kFrame.fullHeight, 2, -1600, 1600))
        .value(546, 1)
        .block(618, lumetra::test::RandomI16Block(2 * kFrame.fullWidth, 3, -800, 800))
        .value(548, 1);
    rep = CreateRawImageRep(tags.map());
    frame = std::make_unique<BayerFrame>(kFrame.fullWidth, kFrame.fullHeight, kFrame.left, kFrame.top,
                                         kFrame.activeWidth, kFrame.activeHeight);
    frame->FillRandom(4, 0, 16383);
    decoded = frame->Samples();
  }

  // Calibration changes the samples in place, so each iteration must start from the saved copy, or
  // it would correct data that is already corrected. The copy has no size check: the frame's
  // memory must have the layout of Samples().
  void Restore() {
    u16* data = reinterpret_cast<u16*>(frame->rep().GetData());
    std::memcpy(data, decoded.data(), decoded.size() * sizeof(u16));
  }
};

Inputs& SharedInputs() {
  static Inputs inputs;
  return inputs;
}

void SetCounters(benchmark::State& state, const ThreadPool& pool) {
  const double megapixels = static_cast<double>(kFrame.activeWidth) * kFrame.activeHeight / 1e6;
  state.counters["threads"] = pool.GetThreadCount();
  // The library multiplies this per-iteration value by the iteration count and divides by the
  // time: 101.08 megapixels at 50 ms an iteration give about 2022 MPix/s.
  state.counters["MPix/s"] = benchmark::Counter(megapixels, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CalibrationPass(benchmark::State& state) {
  Inputs& in = SharedInputs();
  ThreadPool pool("GenericThreadPool", static_cast<u32>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    in.Restore();
    state.ResumeTiming();
    // Constructed inside the timed part, so its setup counts in the result; the row pair benchmark
    // builds its object once, before the loop.
    CStaticCalibration calibration(&pool, in.rep.get());
    calibration.RunCalibrationSteps(&in.frame->rep(), false, false);
    benchmark::ClobberMemory();
  }
  SetCounters(state, pool);
}

void BM_CalibrationPerRowPair(benchmark::State& state) {
  Inputs& in = SharedInputs();
  ThreadPool pool("GenericThreadPool", static_cast<u32>(state.range(0)));
  CFastStaticCalibration fast(*in.rep);
  fast.SetGeometry(in.frame->rep());
  const u32 jobs = pool.GetThreadCount();
  const u32 height = kFrame.activeHeight;
  for (auto _ : state) {
    state.PauseTiming();
    in.Restore();
    state.ResumeTiming();
    for (u32 j = 0; j < jobs; ++j)
      pool.AddTask([&, j] {
        const u32 pairs = height / 2;
        // Rounded up so that no pair is left over: 4354 pairs on 16 jobs give 273 each, and the
        // last job takes the remaining 259. No two jobs share a row.
        const u32 per = (pairs + jobs - 1) / jobs;
        for (u32 p = j * per; p < std::min(pairs, (j + 1) * per); ++p) fast.Apply(in.frame->activeRow(2 * p), 2 * p);
      });
    pool.Run();
    benchmark::ClobberMemory();
  }
  SetCounters(state, pool);
}

// Wall time is used because the work runs on pool threads, which the calling thread's CPU time
// would miss.
BENCHMARK(BM_CalibrationPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CalibrationPerRowPair)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

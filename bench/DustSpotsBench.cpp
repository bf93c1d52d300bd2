// Dust-spot healing of the most spots a pass treats (100), each recorded on
// a dust shadow of a Bayer scene with a little noise, on a 2400 x 2400
// frame: the step's time per pass, and per spot.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "capture/DustSpots.h"
#include "capture/StaticCalibration.h"
#include "support/BayerFrame.h"
#include "support/CalibrationBlobWriter.h"
#include "support/CalibrationInputs.h"
#include "support/TagMapBuilder.h"

namespace {

using namespace Vm::IC;

constexpr lumetra::test::CaptureGeometry kFrame{2400, 2400, 0, 0, 2400, 2400};
constexpr u32 kSpacing = 220;  // between shadows, in both directions

u16 Scene(u64 column, u64 row) {
  // The sites repeat every 2 x 2 pixels: 3000 and 4200 on even rows, 4200 and 2600 on odd ones.
  const double level = (row % 2 == 0) ? (column % 2 == 0 ? 3000 : 4200) : (column % 2 == 0 ? 4200 : 2600);
  const u64 h = (column * 73856093u) ^ (row * 19349663u);
  // Noise of -20 to +20, hashed from the position, so each pixel gets the same value on every run.
  double v = level + static_cast<double>(h % 41) - 20.0;
  // The nearest shadow, 4 pixels wide, 30 % deep.
  const double cx = std::round((static_cast<double>(column) - 200) / kSpacing) * kSpacing + 200;
  const double cy = std::round((static_cast<double>(row) - 200) / kSpacing) * kSpacing + 200;
  const double d2 = (column - cx) * (column - cx) + (row - cy) * (row - cy);
  // At a centre the factor is 0.7, so 3000 drops to about 2100; 8 pixels away the dip is only 4 %.
  v *= 1.0 - 0.3 * std::exp(-d2 / 32.0);
  return static_cast<u16>(v);
}

void BM_AdaptiveSpotFix(benchmark::State& state) {
  std::vector<lumetra::test::BlobDefect> spots;
  // Centres run 200, 420 and so on to 2180, ten per axis and 100 in all. Origin and step must
  // match the grid in Scene(), or spots would be recorded where there is no shadow.
  for (u32 y = 200; y + 200 <= kFrame.fullHeight && spots.size() < kMaxDustSpots; y += kSpacing)
    for (u32 x = 200; x + 200 <= kFrame.fullWidth && spots.size() < kMaxDustSpots; x += kSpacing)
      spots.push_back({static_cast<u16>(x), static_cast<u16>(y), kDefectDustSpot, 1280});
  lumetra::test::TagMapBuilder tags = lumetra::test::CaptureTags(kFrame);
  tags.block(272, lumetra::test::CalibrationBlobWriter().Defects(spots).Build());
  const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags.map());
  CStaticCalibration calibration(nullptr, rep.get());
  lumetra::test::BayerFrame frame(kFrame.fullWidth, kFrame.fullHeight, 0, 0, kFrame.activeWidth,
                                  kFrame.activeHeight);
  frame.Fill(Scene);
  const std::vector<u16> scene = frame.Samples();
  u64 healed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The step changes the frame in place, so each pass first restores the unhealed samples, with
    // the clock stopped.
    frame.Fill([&](u64 c, u64 r) { return scene[r * frame.pitch() + c]; });
    state.ResumeTiming();
    AdaptiveSpotFix(calibration, &frame.rep());
    benchmark::ClobberMemory();
    state.PauseTiming();
    healed = 0;
    // A spot counts as healed when its centre sample changed. The sum restarts each pass, so the
    // counter reports the last one.
    for (const auto& s : spots) healed += frame.at(s.x, s.y) != scene[s.y * frame.pitch() + s.x];
    state.ResumeTiming();
  }
  state.counters["spots"] = static_cast<double>(spots.size());
  state.counters["healed"] = static_cast<double>(healed);
  // The inverted rate is time / (iterations * spots * 1e-6): with 100 spots, a 2 ms pass reads 20
  // us per spot.
  state.counters["us/spot"] = benchmark::Counter(static_cast<double>(spots.size()) * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_AdaptiveSpotFix)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Cost of the colour-management adjustments over one tile row (512 pixels),
// scalar loops against their vector twins.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/ColorAdjustments.h"

namespace {

using namespace Vm::IC;
using namespace Vm::IC::color_adjustments_rows;

constexpr int kRow = 512;

// The fixed seed gives scalar and vector runs the same 1536 floats, three per pixel. The range
// runs up to 1.1, so roughly one sample in eleven lies above 1.0.
std::vector<f32> RandomRow() {
  std::mt19937 gen(7);
  std::uniform_real_distribution<f32> dist(0.0f, 1.1f);
  std::vector<f32> row(3 * kRow);
  for (f32& v : row) v = dist(gen);
  return row;
}

void BM_RowKernel(benchmark::State& state, void (*kernel)(int, f32, f32*), f32 param) {
  const std::vector<f32> src = RandomRow();
  std::vector<f32> row = src;
  for (auto _ : state) {
    // The kernel gets only this one buffer and works in place, so without the reset each pass
    // would adjust the previous pass's result. The copy is inside the timed loop and adds the same
    // cost to scalar and vector figures.
    row = src;
    kernel(kRow, param, row.data());
    benchmark::DoNotOptimize(row.data());
  }
  // Items are pixels, not floats: 512 per iteration.
  state.SetItemsProcessed(state.iterations() * kRow);
}

void BM_ColorBalance(benchmark::State& state, void (*step)(int, const PreparedColorBalance&, f32*)) {
  const f32 values[9] = {0.96f, 0.986f, 1.0f, 1.0f, 0.985f, 0.965f, 1.0f, 0.99999f, 0.99999f};
  // Prepared once before the loop, so the timing covers the row step alone.
  const PreparedColorBalance cb = PrepareColorBalance(values);
  const std::vector<f32> src = RandomRow();
  std::vector<f32> row = src;
  for (auto _ : state) {
    row = src;
    step(kRow, cb, row.data());
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations() * kRow);
}

BENCHMARK_CAPTURE(BM_RowKernel, SaturationDecrease, ApplySaturationDecrease, 0.5f);
BENCHMARK_CAPTURE(BM_RowKernel, SaturationIncrease, ApplySaturationIncrease, 1.8f);
BENCHMARK_CAPTURE(BM_RowKernel, Contrast, ApplyContrast, 0.4f);
BENCHMARK_CAPTURE(BM_RowKernel, Brightness, ApplyBrightness, 1.5f);
BENCHMARK_CAPTURE(BM_ColorBalance, ColorBalance, ApplyColorBalance);
// Each parameter must equal that of the scalar entry above, or the pair no longer compares the
// same work.
BENCHMARK_CAPTURE(BM_RowKernel, SimdSaturationDecrease, simd::ApplySaturationDecrease, 0.5f);
BENCHMARK_CAPTURE(BM_RowKernel, SimdSaturationIncrease, simd::ApplySaturationIncrease, 1.8f);
BENCHMARK_CAPTURE(BM_RowKernel, SimdContrast, simd::ApplyContrast, 0.4f);
BENCHMARK_CAPTURE(BM_RowKernel, SimdBrightness, simd::ApplyBrightness, 1.5f);
BENCHMARK_CAPTURE(BM_ColorBalance, SimdColorBalance, simd::ApplyColorBalance);

}  // namespace

BENCHMARK_MAIN();

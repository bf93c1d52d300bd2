// The end of the chain over one 100-megapixel Rgb16 frame (11608 x 8708) on
// the pool, one band per worker, on the number of threads in the argument:
// the 3-D colour table (33 nodes per axis) through the operation and, for
// comparison, the plain scalar row loop; the conversions to 16-bit and to
// 8-bit RGB.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/Lut3D.h"
#include "engine/ops/ConvertToRgb.h"
#include "engine/ops/ConvertToRgb16.h"
#include "engine/ops/Tetrahedral.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"

namespace {

using namespace Vm::IC;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;
constexpr u32 kNodes = 33;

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

Frame& TheFrame() {
  static Frame frame;
  return frame;
}

// A colour table that is not separable: every output channel mixes all three
// inputs, with a gentle curve.
std::vector<u16> MakeTable() {
  std::vector<u16> t(size_t{kNodes} * kNodes * kNodes * 3);
  size_t i = 0;
  for (u32 r = 0; r < kNodes; ++r)
    for (u32 g = 0; g < kNodes; ++g)
      for (u32 b = 0; b < kNodes; ++b) {
        const f64 fr = r / 32.0, fg = g / 32.0, fb = b / 32.0;
        const f64 out[3] = {0.8 * fr + 0.15 * fg + 0.05 * fb, 0.1 * fr + 0.8 * fg + 0.1 * fb,
                            0.05 * fr + 0.15 * fg + 0.8 * fb};
        for (f64 v : out) t[i++] = static_cast<u16>(std::lround(65535.0 * std::sqrt(v)));
      }
  return t;
}

// The scalar row loop over the same bands, to show what the vector twin buys.
class ScalarLut final : public CImageOperationBase {
 public:
  explicit ScalarLut(const lut3d_rows::Grid& grid) : grid_(grid) {}
  void ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext&) override {
    for (u32 y = 0; y < dst.GetRoiHeight(); ++y) {
      lut3d_rows::InterpolateRow(grid_, reinterpret_cast<const u16*>(src.GetRoiData() + u64{y} * src.GetStride()),
                            reinterpret_cast<u16*>(dst.GetRoiData() + u64{y} * dst.GetStride()), dst.GetRoiWidth());
    }
  }
  const char* GetName() const override { return "ScalarLut"; }
  PixelFormat GetOutputFormat() const override { return Rgb16; }

 private:
  lut3d_rows::Grid grid_;
};

void RunOnPool(benchmark::State& state, CImageOperationBase& op, const CProcessingSettings& settings,
               CImageBuffer& dst) {
  Frame& frame = TheFrame();
  ThreadPool pool("GenericThreadPool", static_cast<u32>(state.range(0)));
  const u32 threads = pool.GetThreadCount();
  lumetra::test::BandRunner runner(threads, 0);
  for (auto _ : state) {
    runner.Run(op, frame.src, dst, settings, nullptr, &pool);
    benchmark::DoNotOptimize(dst.GetData());
  }
  const f64 megapixels = f64{kWidth} * kHeight / 1e6;
  state.counters["threads"] = threads;
  state.counters["MP/s"] =
      benchmark::Counter(megapixels * static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Tetrahedral100MP(benchmark::State& state) {
  static std::vector<u16> table = MakeTable();
  CProcessingSettings settings;
  settings.colorTable = LutDescriptor{table.data(), static_cast<u32>(table.size() * 2), 32, 32, 32};
  CImgOpTetrahedral op;
  RunOnPool(state, op, settings, TheFrame().dst);
}
BENCHMARK(BM_Tetrahedral100MP)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lut3DScalarRows100MP(benchmark::State& state) {
  static std::vector<u16> table = MakeTable();
  const size_t strideG = size_t{kNodes} * 3;
  ScalarLut op(lut3d_rows::Grid{table.data(), 32, 32, 32, kNodes * strideG, strideG, table.size() * 2});
  RunOnPool(state, op, CProcessingSettings{}, TheFrame().dst);
}
BENCHMARK(BM_Lut3DScalarRows100MP)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertToRgb16_100MP(benchmark::State& state) {
  CImgOpConvertToRgb16 op;
  RunOnPool(state, op, CProcessingSettings{}, TheFrame().dst);
}
BENCHMARK(BM_ConvertToRgb16_100MP)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertToRgb100MP(benchmark::State& state) {
  CImageBuffer dst = TheFrame().dst;
  dst.Attach(kWidth, kHeight, 0, Rgb8, 32, TheFrame().dstMemory.get());
  CImgOpConvertToRgb op;
  RunOnPool(state, op, CProcessingSettings{}, dst);
}
BENCHMARK(BM_ConvertToRgb100MP)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

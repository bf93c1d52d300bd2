// The resizers on a full sensor frame (11608 x 8708 Rgb16, about 101
// megapixels) on one thread: the nearest resize of the resize variant at
// 1 / 0.75, the half-size reduction and the area resample at step 2 and at
// the base proxy's fractional steps, the in-place enlargement, and the 2x
// upsampling and transpose of the noise reduction. For the
// functions with vector kernels arg 0 runs the scalar loops and arg 1 the
// vector kernels. The rate counts source megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/Resize.h"
#include "foundation/ResizeKernels.h"

namespace {

using Vm::IC::CImageBuffer;
namespace rd = Vm::IC::resize_detail;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;

// An image over 32-byte aligned heap memory, rows aligned to 32 bytes.
struct Frame {
  Frame(u32 w, u32 h, u32 format) {
    CImageBuffer probe;
    probe.Attach(w, h, 0, format, 32, nullptr);
    memory.reset(static_cast<u8*>(std::aligned_alloc(32, (probe.GetMemorySize() + 31) / 32 * 32)));
    view.Attach(w, h, 0, format, 32, memory.get());
    // A ramp with some texture; the values do not change the work done.
    for (u32 y = 0; y < h; ++y) {
      u8* row = memory.get() + static_cast<size_t>(y) * view.GetStride();
      for (u32 i = 0; i < w * view.GetBytesPerPixel(); ++i) row[i] = static_cast<u8>((i * 7 + y * 13) ^ (i >> 5));
    }
  }
  struct Free {
    void operator()(u8* p) const { std::free(p); }
  };
  std::unique_ptr<u8, Free> memory;
  CImageBuffer view;
};

Frame& Source() {
  static Frame frame(kWidth, kHeight, Vm::IC::Rgb16);
  return frame;
}

const rd::ResizeKernels& Kernels(const benchmark::State& state) {
  return state.range(0) == 0 ? rd::ScalarKernels() : rd::VectorKernels();
}

void CountSourcePixels(benchmark::State& state, u64 pixels) {
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(pixels) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ResizeNearest_U16x3(benchmark::State& state) {
  Frame& src = Source();
  Frame dst(8706, 6531, Vm::IC::Rgb16);  // ceil(11608 x 0.75) x ceil(8708 x 0.75)
  for (auto _ : state) {
    Vm::IC::ResizeNearest_U16x3(src.view, dst.view, 1.0 / 0.75, 1.0 / 0.75, 0.0, 0.0);
    benchmark::ClobberMemory();
  }
  CountSourcePixels(state, u64{kWidth} * kHeight);
}

void BM_ResizeNearest_U8(benchmark::State& state) {
  Frame src(kWidth, kHeight, Vm::IC::Grey8);
  Frame dst(8706, 6531, Vm::IC::Grey8);
  for (auto _ : state) {
    Vm::IC::ResizeNearest_U8(src.view, dst.view, 1.0 / 0.75, 1.0 / 0.75, 0.0, 0.0);
    benchmark::ClobberMemory();
  }
  CountSourcePixels(state, u64{kWidth} * kHeight);
}

void BM_Reduce2x_U16x3(benchmark::State& state) {
  Frame& src = Source();
  Frame dst(kWidth / 2, kHeight / 2, Vm::IC::Rgb16);
  for (auto _ : state) {
    rd::Reduce2x_U16x3(Kernels(state), src.view, dst.view);
    benchmark::ClobberMemory();
  }
  CountSourcePixels(state, u64{kWidth} * kHeight);
}

void BM_Reduce2x_U16(benchmark::State& state) {
  Frame src(kWidth, kHeight, Vm::IC::Grey16);
  Frame dst(kWidth / 2, kHeight / 2, Vm::IC::Grey16);
  for (auto _ : state) {
    rd::Reduce2x_U16(Kernels(state), src.view, dst.view);
    benchmark::ClobberMemory();
  }
  CountSourcePixels(state, u64{kWidth} * kHeight);
}

// The area resample overwrites its source; repeated runs read the overwritten
// rows, which is the same work.
void AreaAt(benchmark::State& state, f64 step, f64 offset) {
  Frame& src = Source();
  const u32 w = static_cast<u32>((kWidth - 2 - offset) / step);
  const u32 h = static_cast<u32>((kHeight - 2 - offset) / step);
  Frame dst(w, h, Vm::IC::Rgb16);
  for (auto _ : state) {
    rd::ResizeArea_U16x3(Kernels(state), src.view, dst.view, step, step, offset, offset);
    benchmark::ClobberMemory();
  }
  CountSourcePixels(state, u64{kWidth} * kHeight);
}

void BM_ResizeArea_U16x3_Step2(benchmark::State& state) { AreaAt(state, 2.0, 0.0); }
// Scale 0.3 in the base proxy: 3 x 3 blocks, then an area step of 10 / 9.
void BM_ResizeArea_U16x3_Step10_9(benchmark::State& state) { AreaAt(state, 10.0 / 9.0, 0.37); }

void BM_EnlargeNearestInPlace_U16x3(benchmark::State& state) {
  // A 5804 x 4354 picture enlarged by 2 to the full frame.
  Frame img(kWidth, kHeight, Vm::IC::Rgb16);
  for (auto _ : state) {
    Vm::IC::EnlargeNearestInPlace(img.view, 2.0f);
    benchmark::ClobberMemory();
  }
  CountSourcePixels(state, u64{kWidth / 2} * (kHeight / 2));
}

// The noise reduction's half-size image (a quarter of the frame) doubled to
// the full frame.
void BM_Upsample2x_U16x3(benchmark::State& state) {
  Frame src(kWidth / 2, kHeight / 2, Vm::IC::Rgb16);
  Frame& dst = Source();
  for (auto _ : state) {
    rd::Upsample2x_U16x3(Kernels(state), src.view, dst.view);
    benchmark::ClobberMemory();
  }
  CountSourcePixels(state, u64{kWidth / 2} * (kHeight / 2));
}

// The half-size images transposed in the noise reduction's tiles: 560 x 560
// pixels (a 1024-pixel tile with its margins, halved), taken in turn from
// eight pairs of images (30 MB), so that, as in the operation, the source
// is mostly not in the core's own cache.
void BM_Transpose_U16x3(benchmark::State& state) {
  constexpr u32 kSide = 560;
  constexpr int kPairs = 8;
  std::vector<std::unique_ptr<Frame>> src, dst;
  for (int i = 0; i < kPairs; ++i) {
    src.push_back(std::make_unique<Frame>(kSide, kSide, Vm::IC::Rgb16));
    dst.push_back(std::make_unique<Frame>(kSide, kSide, Vm::IC::Rgb16));
  }
  int next = 0;
  for (auto _ : state) {
    rd::Transpose_U16x3(Kernels(state), src[next]->view, dst[next]->view);
    next = (next + 1) % kPairs;
    benchmark::ClobberMemory();
  }
  CountSourcePixels(state, u64{kSide} * kSide);
}

BENCHMARK(BM_ResizeNearest_U16x3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeNearest_U8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reduce2x_U16x3)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reduce2x_U16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeArea_U16x3_Step2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeArea_U16x3_Step10_9)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnlargeNearestInPlace_U16x3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upsample2x_U16x3)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transpose_U16x3)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

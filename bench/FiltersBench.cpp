// Throughput of the filter toolbox on whole frames, in megapixels per second
// of destination region ("MP/s"). The frames are a quarter of a 100-megapixel
// capture (2900 x 2200), Grey16 and Rgb16, with a 64-pixel margin; the box
// filter also runs on a full 11608 x 8708 frame. "Plain" runs the scalar
// loops the vector code must match, for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "foundation/FilterKernels.h"
#include "foundation/Filters.h"
#include "hwy/targets.h"

namespace {

using namespace Vm::IC;
namespace fk = Vm::IC::filter_kernels;

// Must be at least the largest radius used below (48), because the filters read that far outside
// the region.
constexpr u32 kMargin = 64;

// An image with its own storage. The view points into the vector's memory, so the vector must not
// be resized after construction, and a copied Frame would still view the original's pixels.
struct Frame {
  Frame(u32 width, u32 height, u32 format) {
    CImageBuffer probe;
    // Attached without memory first, only to learn the size that this format, margin and row
    // alignment need; the second Attach sets the real pointer.
    probe.Attach(width, height, kMargin, format, 32, nullptr);
    memory.resize(probe.GetMemorySize() + 64);
    view.Attach(width, height, kMargin, format, 32, memory.data());
    // The fixed seed gives the same content on every run, so timings of data-dependent code stay
    // comparable.
    std::mt19937 gen(42);
    if (format == GreyFloat) {
      // Plain values: random bytes would include subnormals, which are slow.
      f32* p = reinterpret_cast<f32*>(memory.data());
      for (size_t i = 0; i < memory.size() / sizeof(f32); ++i) p[i] = std::uniform_real_distribution<f32>(0, 1)(gen);
    } else {
      for (u8& b : memory) b = static_cast<u8>(gen());
    }
  }
  std::vector<u8> memory;
  CImageBuffer view;
};

struct Frames {
  Frames(u32 width, u32 height, u32 format)
      : src(width, height, format), dst(width, height, format), tmp(width, height, format) {}
  Frame src, dst, tmp;
};

// Built on first use and then shared, so a filtered run allocates only the sizes it needs, and the
// fill happens outside the timed loop. Benchmarks that share a set overwrite each other's dst and
// tmp.
Frames& Grey() {
  static Frames f(2900, 2200, Grey16);
  return f;
}
Frames& Rgb() {
  static Frames f(2900, 2200, Rgb16);
  return f;
}
// Each of the three planes takes over 200 MB, allocated only when the 100-megapixel benchmark
// runs.
Frames& Grey100() {
  static Frames f(11608, 8708, Grey16);
  return f;
}
Frames& Float() {
  static Frames f(2900, 2200, GreyFloat);
  return f;
}

// Times fn(src, dst, tmp) once per iteration. The rate counts pixels, not samples, so an Rgb16
// pixel counts once: 2900 x 2200 is 6.38 MP per iteration, and 10 ms each would read 638 MP/s.
template <class Fn>
void Run(benchmark::State& state, Frames& f, Fn&& fn) {
  for (auto _ : state) {
    fn(f.src.view, f.dst.view, f.tmp.view);
    benchmark::ClobberMemory();
  }
  const double pixels = double(f.src.view.GetRoiWidth()) * f.src.view.GetRoiHeight();
  state.counters["MP/s"] =
      benchmark::Counter(pixels * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Describes the region of b in units of T: the stride is converted from bytes and the width counts
// samples, so 2900 Rgb16 pixels give 8700. The origin is the region's first sample, so negative
// rows and columns reach into the margin.
template <typename T>
fk::Plane<T> PlaneOf(const CImageBuffer& b, std::ptrdiff_t channels) {
  return fk::Plane<T>{reinterpret_cast<T*>(b.GetRoiData()), std::ptrdiff_t(b.GetStride() / sizeof(T)),
                      std::ptrdiff_t(b.GetRoiWidth()) * channels, std::ptrdiff_t(b.GetRoiHeight())};
}

// ---- Gaussian blurs ----------------------------------------------------------

void BM_GaussianBlur_U16x3_r5(benchmark::State& s) {
  Run(s, Rgb(), [](auto& a, auto& b, auto& t) { GaussianBlur_U16x3(a, b, t, 5, 5, 0.0f); });
}
void BM_GaussianBlur_U16_r5(benchmark::State& s) {
  Run(s, Grey(), [](auto& a, auto& b, auto& t) { GaussianBlur_U16(a, b, t, 5, 5, 0.0f); });
}
void BM_GaussianBlur_S16_24x1(benchmark::State& s) {
  Run(s, Grey(), [](auto& a, auto& b, auto& t) { GaussianBlur_S16(a, b, t, 24, 1, 0.0f); });
}
// The same two passes through the plain loops.
void BM_Plain_GaussianBlur_U16x3_r5(benchmark::State& s) {
  Run(s, Rgb(), [](auto& a, auto& b, auto& t) {
    // Radius 5 needs 2 * 5 + 1 = 11 taps.
    f32 k[11];
    MakeGaussianKernel(k, 5, 3.0);
    const auto src = PlaneOf<const u16>(a, 3);
    const auto tmp = PlaneOf<u16>(t, 3);
    // The vertical pass also covers 15 samples (5 pixels x 3 channels) on either side, hence the
    // width + 30. The horizontal pass reads those columns from tmp and would otherwise find stale
    // data there.
    fk::scalar::ConvolveVertical(src.Sub(0, -15, src.height, src.width + 30),
                                 tmp.Sub(0, -15, tmp.height, tmp.width + 30), k, 11, 5);
    // The final 3 is the distance between samples of one channel, so the colours do not mix.
    fk::scalar::ConvolveHorizontal(tmp, PlaneOf<u16>(b, 3), k, 11, 5, 3);
  });
}

// ---- Box, rank and the demosaic's luma filter ----------------------------------

void BM_BoxFilter(benchmark::State& s) {
  const i32 r = static_cast<i32>(s.range(0));
  Run(s, Grey(), [r](auto& a, auto& b, auto& t) { BoxFilter(a, b, t, r, r); });
}
void BM_BoxFilter_100MP(benchmark::State& s) {
  const i32 r = static_cast<i32>(s.range(0));
  Run(s, Grey100(), [r](auto& a, auto& b, auto& t) { BoxFilter(a, b, t, r, r); });
}
void BM_Plain_BoxFilter(benchmark::State& s) {
  const i32 r = static_cast<i32>(s.range(0));
  Run(s, Grey(), [r](auto& a, auto& b, auto& t) {
    const auto src = PlaneOf<const u16>(a, 1);
    const auto tmp = PlaneOf<u16>(t, 1);
    // Rows come first here, so r extra rows above and below are filtered into tmp for the vertical
    // window to read. With r = 14 that is 2200 + 28 = 2228 rows.
    fk::scalar::BoxHorizontal(src.Sub(-r, 0, src.height + 2 * r, src.width),
                              tmp.Sub(-r, 0, tmp.height + 2 * r, tmp.width), r);
    fk::scalar::BoxVertical(tmp, PlaneOf<u16>(b, 1), r);
  });
}
// The horizontal pass alone, vector and plain.
template <bool kVector>
void BoxHorizontalPass(benchmark::State& s) {
  const i32 r = static_cast<i32>(s.range(0));
  Run(s, Grey(), [r](auto& a, auto&, auto& t) {
    const auto src = PlaneOf<const u16>(a, 1);
    const auto tmp = PlaneOf<u16>(t, 1);
    // Both variants get the same r extra rows as the full filter, so their times differ only by
    // the kernel and can be set against the whole box filter.
    const auto rows = src.Sub(-r, 0, src.height + 2 * r, src.width);
    const auto out = tmp.Sub(-r, 0, tmp.height + 2 * r, tmp.width);
    if constexpr (kVector) {
      fk::simd::BoxHorizontal(rows, out, r);
    } else {
      fk::scalar::BoxHorizontal(rows, out, r);
    }
  });
}
void BM_BoxHorizontalPass(benchmark::State& s) { BoxHorizontalPass<true>(s); }
void BM_Plain_BoxHorizontalPass(benchmark::State& s) { BoxHorizontalPass<false>(s); }
// The anchor {8, 1} is the middle of the 17 x 3 window.
void BM_MaxFilter_17x3(benchmark::State& s) {
  Run(s, Grey(), [](auto& a, auto& b, auto&) { MaxFilter(a, b, {17, 3}, {8, 1}); });
}
void BM_Plain_MaxFilter_17x3(benchmark::State& s) {
  Run(s, Grey(), [](auto& a, auto& b, auto&) {
    // The Grey16 words are read as signed here, so random samples from 0x8000 up compare as
    // negative.
    fk::scalar::MaxFilter(PlaneOf<const i16>(a, 1), PlaneOf<i16>(b, 1), {17, 3}, {8, 1});
  });
}
void BM_MinFilter_17x3(benchmark::State& s) {
  Run(s, Grey(), [](auto& a, auto& b, auto&) { MinFilter(a, b, {17, 3}, {8, 1}); });
}
// The taps add up to 1024, the same number the calls below pass as their last argument.
const i32 kLuma[] = {-102, 256, 716, 256, -102};
void BM_Convolve2D_Luma(benchmark::State& s) {
  Run(s, Grey(), [](auto& a, auto& b, auto& t) {
    // A 5 x 1 pass into t, then a 5-tap column pass from t into b; the second depends on the
    // first.
    Convolve2D(a, t, kLuma, {5, 1}, {2, 0}, 1024);
    Convolve2D(t, b, kLuma, {1, 5}, {0, 2}, 1024);
  });
}
void BM_Plain_Convolve2D_Luma(benchmark::State& s) {
  Run(s, Grey(), [](auto& a, auto& b, auto& t) {
    fk::scalar::ConvolveHorizontalInt(PlaneOf<const u16>(a, 1), PlaneOf<u16>(t, 1), kLuma, 5, 2, 1024);
    fk::scalar::ConvolveVerticalInt(PlaneOf<const u16>(t, 1), PlaneOf<u16>(b, 1), kLuma, 5, 2, 1024);
  });
}

// ---- Tone-mapping helpers ---------------------------------------------------------

const f32 kUpsample[] = {0.1f, 0.5f, 0.8f, 0.5f, 0.1f};
// Two passes through t with the same five taps, which add up to 2.
void BM_Convolve_F32_5(benchmark::State& s) {
  Run(s, Float(), [](auto& a, auto& b, auto& t) {
    ConvolveHorizontal_F32(a, t, kUpsample, 5, 2);
    ConvolveVertical_F32(t, b, kUpsample, 5, 2);
  });
}
void BM_SquareShift(benchmark::State& s) {
  Run(s, Grey(), [](auto& a, auto& b, auto&) { SquareShift(a, b, 16); });
}

}  // namespace

// Without UseRealTime the rates are per second of CPU time.
BENCHMARK(BM_GaussianBlur_U16x3_r5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_GaussianBlur_U16x3_r5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GaussianBlur_U16_r5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GaussianBlur_S16_24x1)->Unit(benchmark::kMillisecond);
// The argument is the radius. The plain and horizontal-only variants use 1 and 14 too, so their
// results can be paired with these.
BENCHMARK(BM_BoxFilter)->Arg(1)->Arg(2)->Arg(14)->Arg(48)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_BoxFilter)->Arg(1)->Arg(14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxFilter_100MP)->Arg(14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxHorizontalPass)->Arg(1)->Arg(14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_BoxHorizontalPass)->Arg(1)->Arg(14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaxFilter_17x3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_MaxFilter_17x3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinFilter_17x3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convolve2D_Luma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_Convolve2D_Luma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convolve_F32_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SquareShift)->Unit(benchmark::kMillisecond);

namespace {
// LUMETRA_BENCH_NO_AVX3=1 measures the next best target (AVX2 on x86).
const bool kTargetsChosen = [] {
  // Runs during static initialisation, before main, so the choice holds for every benchmark. Only
  // the variable's presence is tested: setting it to 0 disables the target as well.
  if (std::getenv("LUMETRA_BENCH_NO_AVX3") != nullptr) hwy::DisableTargets(HWY_AVX3);
  return true;
}();
}  // namespace

BENCHMARK_MAIN();

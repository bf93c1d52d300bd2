#pragma once
// Sample content for raw decoding tests and benchmarks: uniform noise, smooth
// lines, and a noisy Bayer scene that looks like a real capture to a line
// encoder (smooth shading, per-channel levels, signal-dependent noise).
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

// count values uniformly distributed over [0, 2^bits).
std::vector<u16> RandomValues(u64 count, u32 bits, u64 seed);

// A slow ramp per interleaved channel with a little noise, within [0, 2^bits).
std::vector<u16> SmoothValues(u64 count, u32 bits, u64 seed);

// width x height row-major Bayer samples within [0, 2^bits): a smoothly
// shaded scene with hard edges and textured patches here and there, in four
// bands of rows at different exposures, each 2 x 2 colour at its own level,
// plus noise growing with the signal. threads > 1 fills bands of rows
// in parallel with the same result.
std::vector<u16> NoisyBayerFrame(u32 width, u32 height, u32 bits, u64 seed, u32 threads = 1);

}  // namespace lumetra::test

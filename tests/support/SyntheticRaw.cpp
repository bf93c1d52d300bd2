#include "support/SyntheticRaw.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace lumetra::test {
namespace {

u64 SplitMix64(u64& state) {
  u64 z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr u32 kCell = 256;  // pixels between nodes of the scene's shading grid

}  // namespace

std::vector<u16> RandomValues(u64 count, u32 bits, u64 seed) {
  std::vector<u16> out(count);
  const u32 mask = (1u << bits) - 1;
  for (u16& v : out) v = static_cast<u16>(SplitMix64(seed) & mask);
  return out;
}

std::vector<u16> SmoothValues(u64 count, u32 bits, u64 seed) {
  std::vector<u16> out(count);
  const i64 max = (i64{1} << bits) - 1;
  i64 level[2] = {static_cast<i64>(SplitMix64(seed) % (max + 1)), static_cast<i64>(SplitMix64(seed) % (max + 1))};
  i64 slope[2] = {static_cast<i64>(SplitMix64(seed) % 9) - 4, static_cast<i64>(SplitMix64(seed) % 9) - 4};
  for (u64 i = 0; i < count; ++i) {
    const int c = static_cast<int>(i & 1);
    level[c] = std::clamp<i64>(level[c] + slope[c] + static_cast<i64>(SplitMix64(seed) % 5) - 2, 0, max);
    out[i] = static_cast<u16>(level[c]);
  }
  return out;
}

std::vector<u16> NoisyBayerFrame(u32 width, u32 height, u32 bits, u64 seed, u32 threads) {
  std::vector<u16> out(u64{width} * height);
  const i64 max = (i64{1} << bits) - 1;
  // Shading grid: levels between 4% and 70% of full scale.
  const u32 nodesX = width / kCell + 2;
  const u32 nodesY = height / kCell + 2;
  std::vector<i64> grid(u64{nodesX} * nodesY);
  u64 gridState = seed;
  for (i64& g : grid) g = max / 25 + static_cast<i64>(SplitMix64(gridState) % static_cast<u64>(max * 2 / 3));
  // Per 2 x 2 colour (R, G, G, B) level in 1/256.
  const i64 gain[4] = {140, 256, 250, 180};
  const i64 exposure[4] = {91, 181, 256, 362};
  // Noise standard deviation by signal (in 1/64 of full scale), times 256/148
  // to scale a sum of four random bytes (standard deviation 147.8).
  std::vector<i64> sigma(65);
  for (u32 i = 0; i < sigma.size(); ++i) {
    const double level = static_cast<double>(max) * i / 64.0;
    sigma[i] = static_cast<i64>((2.0 + 0.35 * std::sqrt(level * 65535.0 / static_cast<double>(max))) *
                                static_cast<double>(max) / 65535.0 * 256.0 / 147.8 * 256.0);
  }

  auto fillRows = [&](u32 first, u32 last) {
    std::vector<i64> column(nodesX);
    for (u32 y = first; y < last; ++y) {
      const u32 gy = y / kCell;
      const i64 fy = y % kCell;
      for (u32 gx = 0; gx < nodesX; ++gx) {
        const i64 a = grid[u64{gy} * nodesX + gx];
        const i64 b = grid[u64{gy + 1} * nodesX + gx];
        column[gx] = a + (b - a) * fy / kCell;
      }
      u64 state = seed ^ (u64{y} * 0xD1B54A32D192ED03ull);
      u16* row = out.data() + u64{y} * width;
      u64 random = 0;
      for (u32 x = 0; x < width; ++x) {
        const u32 gx = x / kCell;
        i64 v = column[gx] + (column[gx + 1] - column[gx]) * (x % kCell) / kCell;
        // Bright bars: hard edges that need wide deltas and raw groups.
        if (((x / 1024) + (y / 768)) % 7 == 3) v += max / 4;
        // Textured patches: a blocky pattern of +-6 % at a 2-pixel scale.
        if (((x / 384) + (y / 384)) % 3 == 1) {
          const u64 h = (u64{x / 2} * 0x9E3779B1u) ^ (u64{y / 2} * 0x85EBCA77u);
          v += v * (static_cast<i64>((h >> 7) % 33) - 16) / 256;
        }
        // Exposure bands: a quarter of the frame each at -1.5, -0.5, 0 and
        // +0.5 stops, clipping in the brightest.
        v = v * exposure[std::min<u64>(u64{y} * 4 / std::max<u32>(height, 1), 3)] / 256;
        v = v * gain[(y & 1) * 2 + (x & 1)] / 256;
        if ((x & 1) == 0) random = SplitMix64(state);
        const u32 bytes = static_cast<u32>(random >> ((x & 1) * 32));
        const i64 sum = i64{(bytes & 0xFF) + ((bytes >> 8) & 0xFF) + ((bytes >> 16) & 0xFF) + (bytes >> 24)} - 510;
        const i64 s = sigma[static_cast<u64>(std::clamp<i64>(v * 64 / max, 0, 64))];
        v += sum * s / 65536;
        row[x] = static_cast<u16>(std::clamp<i64>(v, 0, max));
      }
    }
  };

  const u32 bands = std::clamp<u32>(threads, 1, std::max<u32>(height, 1));
  const u32 per = (height + bands - 1) / bands;
  if (bands == 1) {
    fillRows(0, height);
  } else {
    std::vector<std::thread> workers;
    for (u32 b = 0; b < bands; ++b)
      workers.emplace_back(fillRows, std::min(height, b * per), std::min(height, (b + 1) * per));
    for (std::thread& t : workers) t.join();
  }
  return out;
}

}  // namespace lumetra::test

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "engine/Lut3D.h"
#include "hwy/targets.h"

namespace Vm::IC::lut3d_rows {
namespace {

constexpr size_t kMargin = 24;  // canary samples on each side of the output row
constexpr u16 kCanary = 0xA5A5;

// Random pixels with many exact ends and equal channels, so that every
// tetrahedron, every tie and the last node of each axis come up.
std::vector<u16> TestPixels(size_t count, u32 seed) {
  std::mt19937 gen(seed);
  std::vector<u16> px(3 * count);
  for (size_t i = 0; i < count; ++i) {
    u16* p = &px[3 * i];
    for (int c = 0; c < 3; ++c) {
      const u32 r = gen();
      p[c] = (r & 7) == 0 ? 65535 : (r & 7) == 1 ? 0 : static_cast<u16>(r >> 8);
    }
    if (gen() % 5 == 0) p[1] = p[0];
    if (gen() % 7 == 0) p[2] = p[0];
  }
  return px;
}

struct RandomTable {
  std::vector<u16> nodes;
  Grid grid;

  RandomTable(u32 mR, u32 mG, u32 mB, u32 seed) {
    nodes.resize(size_t{mR + 1} * (mG + 1) * (mB + 1) * 3);
    std::mt19937 gen(seed);
    for (u16& v : nodes) v = static_cast<u16>(gen());
    const size_t strideG = (size_t{mB} + 1) * 3;
    grid = Grid{nodes.data(), mR, mG, mB, (size_t{mG} + 1) * strideG, strideG, nodes.size() * sizeof(u16)};
  }
};

// Every compiled instruction set, on rows covering whole vectors and every
// remainder, gives the scalar loop's samples, in place as well, and writes
// nothing outside the row.
TEST(Lut3DSimd, BitIdenticalToScalarOnEveryTarget) {
  const std::vector<std::array<u32, 3>> grids = {{32, 32, 32}, {1, 1, 1}, {0, 0, 0}, {4, 7, 2}, {64, 16, 33}};
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (size_t g = 0; g < grids.size(); ++g) {
      const RandomTable t(grids[g][0], grids[g][1], grids[g][2], static_cast<u32>(g) + 11u);
      for (size_t count : {0, 1, 3, 7, 8, 15, 16, 17, 31, 33, 64, 67, 500}) {
        const std::vector<u16> in = TestPixels(count, static_cast<u32>(count * 31 + g));
        std::vector<u16> want(3 * count + 2 * kMargin, kCanary), got = want;
        InterpolateRow(t.grid, in.data(), want.data() + kMargin, count);
        simd::InterpolateRow(t.grid, in.data(), got.data() + kMargin, count);
        ASSERT_EQ(want, got) << "grid " << g << ", " << count << " pixels";

        std::vector<u16> inPlace = in;
        simd::InterpolateRow(t.grid, inPlace.data(), inPlace.data(), count);
        ASSERT_TRUE(std::equal(inPlace.begin(), inPlace.end(), want.begin() + kMargin))
            << "in place, grid " << g << ", " << count << " pixels";
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace Vm::IC::lut3d_rows

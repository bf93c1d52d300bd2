#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "engine/Lut3D.h"
#include "foundation/Platform.h"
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

// A table that ends where an inaccessible page begins: the vector loop's
// node reads, for white pixels (the last node) and for every other pixel,
// stay inside the table.
TEST(Lut3DSimd, NodeReadsStayInsideATableEndingAtAGuardPage) {
  const RandomTable t(32, 32, 32, 9);
  const u64 page = ReservedMemory::PageSize();
  const u64 bytes = t.grid.bytes;
  const u64 rounded = (bytes + page - 1) / page * page;
  ReservedMemory memory(rounded);
  ASSERT_NE(memory.data(), nullptr);
  u8* start = memory.data() + (rounded - bytes);
  std::memcpy(start, t.nodes.data(), bytes);
  Grid grid = t.grid;
  grid.table = reinterpret_cast<const u16*>(start);

  std::vector<u16> in = TestPixels(500, 3);
  std::fill(in.begin(), in.begin() + 3 * 40, u16{65535});
  std::fill(in.begin() + 3 * 40, in.begin() + 3 * 60, u16{0});
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    std::vector<u16> want(in.size()), got(in.size());
    InterpolateRow(t.grid, in.data(), want.data(), 500);
    simd::InterpolateRow(grid, in.data(), got.data(), 500);
    ASSERT_EQ(want, got);
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Whole tiles: rows at their own strides, in place as well, give the scalar
// rows' samples and leave the bytes between the rows alone.
TEST(Lut3DSimd, RowsAtTheirStridesBitIdenticalToScalar) {
  const struct {
    size_t width, rows, padding;  // padding: bytes after each row's pixels
  } cases[] = {{1, 3, 2}, {15, 4, 0}, {16, 2, 10}, {64, 64, 0}, {67, 5, 34}};
  const RandomTable t(32, 32, 32, 5);
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (const auto& c : cases) {
      const size_t stride = 6 * c.width + c.padding;
      const std::vector<u16> pixels = TestPixels(stride * c.rows / 2, static_cast<u32>(c.width * 13 + c.rows));
      std::vector<u8> in(stride * c.rows);
      std::memcpy(in.data(), pixels.data(), in.size());
      std::vector<u8> want(in.size(), 0x5A), got = want;
      InterpolateRows(t.grid, in.data(), stride, want.data(), stride, c.width, c.rows);
      simd::InterpolateRows(t.grid, in.data(), stride, got.data(), stride, c.width, c.rows);
      ASSERT_EQ(want, got) << c.width << " x " << c.rows;

      std::vector<u8> inPlace = in, wantInPlace = in;
      InterpolateRows(t.grid, wantInPlace.data(), stride, wantInPlace.data(), stride, c.width, c.rows);
      simd::InterpolateRows(t.grid, inPlace.data(), stride, inPlace.data(), stride, c.width, c.rows);
      ASSERT_EQ(wantInPlace, inPlace) << "in place, " << c.width << " x " << c.rows;
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace Vm::IC::lut3d_rows

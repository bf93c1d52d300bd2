/*
 * Runs the tetrahedral colour table operation over a noisy image of several tiles and compares the
 * region bytes with a reference. With a valid table the reference is one direct ApplyLut3D call
 * over the whole image; with an unusable table it is the source itself. RunOp carries out each run
 * and also checks that nothing outside the destination region was written.
 */
#include "engine/ops/Tetrahedral.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/Lut3D.h"
#include "foundation/ThreadPool.h"
#include "support/BandRunner.h"
#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::BandRunner;
using lumetra::test::GuardedImage;

constexpr u32 kWidth = 150, kHeight = 70;  // tiles of 64 x 64 with partial ones at the right and bottom

std::vector<u16> RandomNodes(u32 m, u32 seed) {
  // A grid of m steps has m + 1 nodes per axis with three channels each: m = 8 gives 9 x 9 x 9 x 3
  // = 2187 values.
  std::vector<u16> nodes(size_t{m + 1} * (m + 1) * (m + 1) * 3);
  std::mt19937 gen(seed);
  for (u16& v : nodes) v = static_cast<u16>(gen());
  return nodes;
}

GuardedImage RunOp(const CProcessingSettings& s, const GuardedImage& src, u32 bands, ThreadPool* pool) {
  GuardedImage dst(kWidth, kHeight, Rgb16, 1);
  CImgOpTetrahedral op;
  BandRunner(bands, 0).Run(op, src.view(), dst.view(), s, nullptr, pool);
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, kWidth, kHeight));
  return dst;
}

TEST(CImgOpTetrahedral, AppliesTheSettingsTableWhateverTheBandSplit) {
  std::vector<u16> nodes = RandomNodes(8, 5);
  CProcessingSettings s;
  // The size is in bytes, 2187 x 2 = 4374, and the descriptor points into nodes, which must
  // outlive the runs.
  s.colorTable = LutDescriptor{nodes.data(), static_cast<u32>(nodes.size() * 2), 8, 8, 8};
  GuardedImage src(kWidth, kHeight, Rgb16, 1);
  src.FillRandom(9);

  GuardedImage whole(kWidth, kHeight, Rgb16);
  ASSERT_TRUE(ApplyLut3D(src.view(), whole.view(), s.colorTable));
  ThreadPool pool("OpsTest", 4);
  for (u32 bands : {1u, 3u, 16u}) {
    EXPECT_EQ(RunOp(s, src, bands, &pool).RegionBytes(), whole.RegionBytes()) << bands << " bands";
  }
}

// Without a usable table the tile is a copy: no table at all, or one whose
// size does not cover its grid.
TEST(CImgOpTetrahedral, CopiesWithoutAUsableTable) {
  std::vector<u16> nodes = RandomNodes(8, 6);
  GuardedImage src(kWidth, kHeight, Rgb16, 1);
  src.FillRandom(10);
  // The third table is one value short; the last claims 9 x 8 x 8 steps, which need 10 x 9 x 9 x 3
  // x 2 = 4860 bytes of the 4374 present.
  const std::vector<LutDescriptor> tables = {
      {},
      {nodes.data(), 0, 8, 8, 8},
      {nodes.data(), static_cast<u32>(nodes.size() * 2 - 2), 8, 8, 8},
      {nodes.data(), static_cast<u32>(nodes.size() * 2), 9, 8, 8},
  };
  for (size_t i = 0; i < tables.size(); ++i) {
    CProcessingSettings s;
    s.colorTable = tables[i];
    EXPECT_EQ(RunOp(s, src, 3, nullptr).RegionBytes(), src.RegionBytes()) << "table " << i;
  }
}

}  // namespace
}  // namespace Vm::IC

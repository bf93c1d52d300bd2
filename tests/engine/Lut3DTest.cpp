#include "engine/Lut3D.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/GuardedImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedImage;
using Pixel = std::array<u16, 3>;

struct Table {
  u32 maxR, maxG, maxB;
  std::vector<u16> nodes;  // exactly the grid's size, so that ASan sees any overrun

  Table(u32 r, u32 g, u32 b) : maxR(r), maxG(g), maxB(b), nodes(size_t{r + 1} * (g + 1) * (b + 1) * 3) {}
  // Blue fastest, then green, then red.
  u16* Node(u32 iR, u32 iG, u32 iB) { return &nodes[((size_t{iR} * (maxG + 1) + iG) * (maxB + 1) + iB) * 3]; }
  u64 Bytes() const { return nodes.size() * sizeof(u16); }
};

u16 IdentityNode(u32 i, u32 m) { return static_cast<u16>((i * 65535u + m / 2) / m); }

Table Identity(u32 mR, u32 mG, u32 mB) {
  Table t(mR, mG, mB);
  for (u32 r = 0; r <= mR; ++r)
    for (u32 g = 0; g <= mG; ++g)
      for (u32 b = 0; b <= mB; ++b) {
        u16* n = t.Node(r, g, b);
        n[0] = IdentityNode(r, mR), n[1] = IdentityNode(g, mG), n[2] = IdentityNode(b, mB);
      }
  return t;
}

// Runs the lookup over the pixels laid out as one row each of `width`, in a
// destination with a canary border; checks that nothing outside its region
// changed.
std::vector<Pixel> Apply(const Table& t, const std::vector<Pixel>& pixels, u32 width = 64) {
  const u32 height = static_cast<u32>((pixels.size() + width - 1) / width);
  GuardedImage src(width, height, Rgb16, 1), dst(width, height, Rgb16, 2);
  for (size_t i = 0; i < pixels.size(); ++i)
    for (int c = 0; c < 3; ++c) src.U16(static_cast<int>(i % width), static_cast<int>(i / width), c) = pixels[i][c];
  EXPECT_TRUE(ApplyLut3D(src.view(), dst.view(), t.maxR, t.maxG, t.maxB, t.nodes.data(), t.Bytes()));
  EXPECT_TRUE(dst.UntouchedOutside(0, 0, width, height));
  std::vector<Pixel> out(pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i)
    for (int c = 0; c < 3; ++c) out[i][c] = dst.U16(static_cast<int>(i % width), static_cast<int>(i / width), c);
  return out;
}

// Every 16-bit value in every channel, each channel in a different order.
std::vector<Pixel> EveryValue() {
  std::vector<Pixel> px(65536);
  for (u32 v = 0; v < 65536; ++v) {
    px[v] = {static_cast<u16>(v), static_cast<u16>(65535 - v), static_cast<u16>(v * 40503u)};
  }
  return px;
}

TEST(ApplyLut3D, IdentityTablesKeepEveryValue) {
  const std::vector<Pixel> px = EveryValue();
  // Cubic grids, and grids of different sizes per axis, which only come out
  // right when every axis has its own stride.
  for (const std::array<u32, 3> grid :
       {std::array<u32, 3>{16, 16, 16}, {32, 32, 32}, {64, 64, 64}, {16, 32, 8}, {5, 64, 3}}) {
    SCOPED_TRACE(std::to_string(grid[0]) + " " + std::to_string(grid[1]) + " " + std::to_string(grid[2]));
    const Table t = Identity(grid[0], grid[1], grid[2]);
    EXPECT_EQ(Apply(t, px, 256), px);
  }
}

TEST(ApplyLut3D, InPlaceOnOneView) {
  const Table t = Identity(32, 32, 32);
  GuardedImage img(40, 3, Rgb16, 1);
  img.FillRandom(7);
  const std::vector<u8> before = img.RegionBytes();
  ASSERT_TRUE(ApplyLut3D(img.view(), img.view(), t.maxR, t.maxG, t.maxB, t.nodes.data(), t.Bytes()));
  EXPECT_EQ(img.RegionBytes(), before);
}

// Two nodes per axis (m = 1), where an input below 32736 is its own fraction.
// Each order of the three fractions selects one tetrahedron: the base node,
// one step along the largest axis, one along the two largest, the far node,
// weighted 65536 - fmax, fmax - fmid, fmid - fmin, fmin. Expected values
// worked out by hand from the node values below.
TEST(ApplyLut3D, EachTetrahedronByHand) {
  Table t(1, 1, 1);
  const Pixel nodes[2][2][2] = {
      {{{1000, 60000, 20000}, {3000, 50000, 64000}}, {{9000, 41000, 300}, {27000, 33000, 5000}}},
      {{{40000, 26000, 45000}, {52000, 12000, 7000}}, {{58000, 7000, 61000}, {65000, 100, 33000}}}};
  for (u32 r = 0; r < 2; ++r)
    for (u32 g = 0; g < 2; ++g)
      for (u32 b = 0; b < 2; ++b)
        for (int c = 0; c < 3; ++c) t.Node(r, g, b)[c] = nodes[r][g][b][c];

  struct Case {
    const char* order;
    Pixel in, expected;
  };
  const std::vector<Case> cases = {
      {"R > G > B: 000 100 110 111", {30000, 18000, 4000}, {24224, 38796, 34130}},
      {"R > B > G: 000 100 101 111", {30000, 4000, 18000}, {22942, 39865, 22594}},
      {"G > R > B: 000 010 110 111", {18000, 30000, 4000}, {18548, 41543, 25945}},
      {"G > B > R: 000 010 011 111", {4000, 30000, 18000}, {11925, 47097, 13982}},
      {"B > R > G: 000 001 101 111", {18000, 4000, 30000}, {16167, 44259, 26073}},
      {"B > G > R: 000 001 011 111", {4000, 18000, 30000}, {10827, 48745, 25646}},
      // Ties: the corner between the tied axes has weight 0, so both
      // neighbouring tetrahedra agree.
      {"R = G > B", {20000, 20000, 4000}, {18822, 43405, 30803}},
      {"G = B > R", {12000, 30000, 30000}, {19860, 41616, 18260}},
      {"R = B > G", {30000, 9000, 30000}, {26131, 36393, 17620}},
      // Equal channels: base and far node only, along the diagonal.
      {"R = G = B", {15000, 15000, 15000}, {15648, 46290, 22975}},
      {"all 0: the base node", {0, 0, 0}, {1000, 60000, 20000}},
      {"all 65535: the far node", {65535, 65535, 65535}, {65000, 100, 33000}},
  };
  std::vector<Pixel> in;
  for (const Case& c : cases) in.push_back(c.in);
  const std::vector<Pixel> out = Apply(t, in);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i], cases[i].expected) << cases[i].order;
}

// On an edge of the cube two channels sit at 0 or 65535, where the grid's
// last node has fraction 0 and no step beyond it; at a corner all three do.
// Only the nodes on that edge may count: every other node holds garbage.
TEST(ApplyLut3D, EdgesAndCornersUseOnlyTheirNodes) {
  const u32 m[3] = {4, 3, 5};
  const u16 inputs[] = {0, 1, 1000, 16384, 32767, 32768, 50000, 65534, 65535};
  for (int axis = 0; axis < 3; ++axis) {
    for (int ends = 0; ends < 4; ++ends) {
      const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
      const u16 v1 = (ends & 1) ? 65535 : 0, v2 = (ends & 2) ? 65535 : 0;
      Table t = Identity(m[0], m[1], m[2]);
      for (u32 r = 0; r <= m[0]; ++r)
        for (u32 g = 0; g <= m[1]; ++g)
          for (u32 b = 0; b <= m[2]; ++b) {
            const u32 idx[3] = {r, g, b};
            const bool onEdge = idx[a1] == (v1 ? m[a1] : 0) && idx[a2] == (v2 ? m[a2] : 0);
            if (!onEdge) t.Node(r, g, b)[0] = t.Node(r, g, b)[1] = t.Node(r, g, b)[2] = 0xDEAD;
          }
      std::vector<Pixel> px;
      for (u16 v : inputs) {
        Pixel p{};
        p[axis] = v, p[a1] = v1, p[a2] = v2;
        px.push_back(p);
      }
      EXPECT_EQ(Apply(t, px), px) << "axis " << axis << ", ends " << ends;
    }
  }
}

TEST(ApplyLut3D, EqualChannelsReadOnlyTheDiagonal) {
  Table t = Identity(8, 8, 8);
  for (u32 r = 0; r <= 8; ++r)
    for (u32 g = 0; g <= 8; ++g)
      for (u32 b = 0; b <= 8; ++b)
        if (r != g || g != b) t.Node(r, g, b)[0] = t.Node(r, g, b)[1] = t.Node(r, g, b)[2] = 0xDEAD;
  std::vector<Pixel> px;
  for (u32 v = 0; v < 65536; v += 97) px.push_back({static_cast<u16>(v), static_cast<u16>(v), static_cast<u16>(v)});
  px.push_back({65535, 65535, 65535});
  EXPECT_EQ(Apply(t, px), px);
}

// Tetrahedral interpolation in double precision at the exact positions
// v x m / 65535: the fixed-point lookup stays within one code of it.
Pixel ReferenceLookup(const Table& t, const Pixel& p) {
  const u32 m[3] = {t.maxR, t.maxG, t.maxB};
  u32 i[3];
  f64 f[3];
  for (int c = 0; c < 3; ++c) {
    const f64 x = p[c] * static_cast<f64>(m[c]) / 65535.0;
    i[c] = std::min(static_cast<u32>(x), m[c]);
    f[c] = i[c] == m[c] ? 0.0 : x - i[c];
  }
  // Axes by falling fraction; the corners step along them one after another.
  int axes[3] = {0, 1, 2};
  std::sort(axes, axes + 3, [&](int a, int b) { return f[a] > f[b]; });
  const auto node = [&](u32 steps) {
    u32 at[3] = {i[0], i[1], i[2]};
    for (u32 k = 0; k < steps; ++k) at[axes[k]] = std::min(at[axes[k]] + 1, m[axes[k]]);
    return const_cast<Table&>(t).Node(at[0], at[1], at[2]);
  };
  const f64 w[4] = {1.0 - f[axes[0]], f[axes[0]] - f[axes[1]], f[axes[1]] - f[axes[2]], f[axes[2]]};
  Pixel out{};
  for (int c = 0; c < 3; ++c) {
    f64 v = 0;
    for (u32 k = 0; k < 4; ++k) v += w[k] * node(k)[c];
    out[c] = static_cast<u16>(std::lround(v));
  }
  return out;
}

TEST(ApplyLut3D, RandomTablesAgreeWithADoublePrecisionReference) {
  std::mt19937 gen(4242);
  for (const std::array<u32, 3> grid : {std::array<u32, 3>{32, 32, 32}, {16, 8, 24}, {1, 1, 1}}) {
    SCOPED_TRACE(std::to_string(grid[0]) + " " + std::to_string(grid[1]) + " " + std::to_string(grid[2]));
    Table t(grid[0], grid[1], grid[2]);
    for (u16& v : t.nodes) v = static_cast<u16>(gen());
    std::vector<Pixel> px(20000);
    for (Pixel& p : px) {
      for (u16& v : p) v = static_cast<u16>(gen() % 8 == 0 ? (gen() % 2 ? 65535 : 0) : gen());
    }
    const std::vector<Pixel> got = Apply(t, px, 200);
    int worst = 0;
    for (size_t k = 0; k < px.size(); ++k) {
      const Pixel want = ReferenceLookup(t, px[k]);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[k][c] - want[c]));
    }
    EXPECT_LE(worst, 1);
  }
}

TEST(ApplyLut3D, SingleNodeMapsEverythingToIt) {
  Table t(0, 0, 0);
  t.nodes = {11, 22, 33};
  const std::vector<Pixel> out = Apply(t, {{0, 0, 0}, {65535, 1, 40000}});
  EXPECT_EQ(out, (std::vector<Pixel>{{11, 22, 33}, {11, 22, 33}}));
}

// Tables from profile files are refused unless their size covers the grid;
// the destination is then left as it was and nothing is read.
TEST(ApplyLut3D, RefusesTablesThatDoNotCoverTheirGrid) {
  struct Case {
    const char* what;
    u32 maxR, maxG, maxB;
    u64 bytes;  // the size claimed; the memory given holds min(bytes, 6 x 33^3)
    bool nullTable;
  };
  const u64 full = 33ull * 33 * 33 * 6;
  const std::vector<Case> cases = {
      {"one sample short", 32, 32, 32, full - 2, false},
      {"one node short", 32, 32, 32, full - 6, false},
      {"empty", 32, 32, 32, 0, false},
      {"a grid larger than its bytes", 32, 33, 32, full, false},
      {"no table", 32, 32, 32, full, true},
      {"axis beyond 16.16 positions", 65536, 0, 0, ~0ull, false},
      {"maxima whose node count wraps in 32 bits", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, ~0ull, false},
      {"node count that wraps in 32 bits", 65535, 65535, 0, 6, false},
  };
  for (const Case& c : cases) {
    std::vector<u16> memory(static_cast<size_t>(std::min(c.bytes, full) / 2), 1);
    GuardedImage src(5, 2, Rgb16), dst(5, 2, Rgb16);
    src.FillRandom(3);
    EXPECT_FALSE(
        ApplyLut3D(src.view(), dst.view(), c.maxR, c.maxG, c.maxB, c.nullTable ? nullptr : memory.data(), c.bytes))
        << c.what;
    EXPECT_TRUE(dst.Untouched()) << c.what;
  }
  EXPECT_EQ(Lut3DTableBytes(32, 32, 32), full);
  EXPECT_EQ(Lut3DTableBytes(65535, 65535, 65535), 65536ull * 65536 * 65536 * 6);
  EXPECT_EQ(Lut3DTableBytes(65536, 1, 1), 0u);
}

TEST(ApplyLut3D, LargerTableThanItsGridIsFine) {
  Table t = Identity(16, 16, 16);
  const u64 bytes = t.Bytes();
  t.nodes.resize(t.nodes.size() + 100, 0xDEAD);
  const std::vector<Pixel> px = {{0, 0, 0}, {65535, 65535, 65535}, {1234, 40000, 65000}};
  std::vector<Pixel> out(px.size());
  GuardedImage src(3, 1, Rgb16), dst(3, 1, Rgb16);
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) src.U16(i, 0, c) = px[i][c];
  ASSERT_TRUE(ApplyLut3D(src.view(), dst.view(), 16, 16, 16, t.nodes.data(), bytes + 200));
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(dst.U16(i, 0, c), px[i][c]);
}

}  // namespace
}  // namespace Vm::IC

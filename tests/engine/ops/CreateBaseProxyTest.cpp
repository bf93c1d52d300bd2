#include "engine/ops/CreateBaseProxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/ops/ProxyFixtures.h"
#include "foundation/Resize.h"

namespace Vm::IC {
namespace {

using proxy_test::GuardedImage;
using proxy_test::kPoison;
using proxy_test::Mosaic;
using proxy_test::OutputSize;
using proxy_test::ProxyOutputs;

// The output stage on one estimate: 0 below 1, else e x trunc(gain x 1024)
// / 1024 limited to 65535.
u16 Developed(i64 e, f32 gain) {
  if (e < 1) return 0;
  const u64 k = static_cast<u64>(gain * 1024.0f);
  return static_cast<u16>(std::min<u64>((static_cast<u64>(e) * k) >> 10, 65535));
}

CProcessingSettings Settings(f32 scale) {
  CProcessingSettings s;
  s.scale = scale;
  return s;
}

// One tile straight through ProcessTile: the frame is the whole source
// buffer, dst's region the tile.
void RunTile(const Mosaic& m, CImageBuffer& dst, CImageBuffer* mask, const CProcessingSettings& s,
             std::vector<u8>& scratch) {
  CImgOpCreateBaseProxy op;
  op.Prepare(s);
  ImageRect origin{0, 0, m.width(), m.height()};
  BandContext ctx;
  ctx.settings = &s;
  ctx.origin = &origin;
  ctx.scratch = scratch.empty() ? nullptr : scratch.data();
  ctx.scratchSize = scratch.size();
  if (mask) {
    ctx.mask = *mask;
    ctx.mask.SetRoi(dst.GetRoi());
  }
  op.ProcessTile(m.frame(), dst, ctx);
}

TEST(ProxyGeometry, ScalesPickFactorBlockAndRemainingReduction) {
  struct Case {
    f32 scale;
    i32 factor, block;
    f64 reduction;
  };
  for (const Case c : {Case{0.5f, 1, 2, 1.0}, Case{0.4f, 1, 2, 1.25}, Case{0.3f, 1, 3, 1.1111111},
                       Case{0.26f, 1, 3, 1.2820513}, Case{0.25f, 2, 4, 1.0}, Case{0.2f, 2, 4, 1.25},
                       Case{0.15f, 3, 6, 1.1111111}, Case{0.125f, 4, 8, 1.0}, Case{0.1f, 4, 8, 1.25},
                       Case{0.09375f, 5, 10, 1.0666667}, Case{0.0625f, 8, 16, 1.0}, Case{0.05f, 8, 16, 1.25},
                       Case{0.04f, 12, 24, 1.0416667}, Case{0.03f, 16, 32, 1.0416667}, Case{0.01f, 16, 32, 3.125}}) {
    ProxyGeometry g;
    ASSERT_TRUE(ComputeProxyGeometry(c.scale, g)) << c.scale;
    EXPECT_EQ(g.factor, c.factor) << c.scale;
    EXPECT_EQ(g.factor, CImgOpCreateBaseProxy::GetDecimationFactor(c.scale)) << c.scale;
    EXPECT_EQ(g.block, c.block) << c.scale;
    EXPECT_NEAR(g.reduction, c.reduction, 1e-6) << c.scale;
  }
  // Not positive, above one half, or a reduction beyond the area resampler.
  for (const f32 scale : {0.0f, -0.25f, 0.5000001f, 0.75f, 1e-7f, std::nanf("")}) {
    ProxyGeometry g;
    EXPECT_FALSE(ComputeProxyGeometry(scale, g)) << scale;
  }
}

// Flat colours per site, black level and white balance, through every
// kernel and the final resample, on frames whose sizes leave partial blocks
// at the right and bottom edges; the frames sit in poison (white) samples,
// and so do the rows of a decimated frame that hold no data: a read of any
// of them would move a colour far off and mark the block clipped.
TEST(CreateBaseProxy, FlatSitesGiveTheirColourAtEveryScale) {
  const std::array<f32, 3> gains = {2.0f, 1.0f, 1.5f};
  const i32 black = 512;
  const std::array<u16, 3> sites = {10000, 20000, 6000};
  for (const f32 scale : {0.5f, 0.4f, 0.3f, 0.26f, 0.25f, 0.2f, 0.15f, 0.125f, 0.1f, 0.09375f, 0.07f, 0.0625f,
                          0.05f, 0.04f, 0.03f, 0.01f}) {
    for (const auto& [w, h] : {std::pair<u32, u32>{301, 411}, std::pair<u32, u32>{256, 130}}) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << ", frame " << w << " x " << h);
      ProxyGeometry g;
      ASSERT_TRUE(ComputeProxyGeometry(scale, g));
      Mosaic m(w, h);
      m.FillSites(sites[0], sites[1], sites[2], g.factor);
      CProcessingSettings s = Settings(scale);
      for (int c = 0; c < 3; ++c) s.whiteBalance[c] = gains[static_cast<size_t>(c)];
      s.blackLevel = black;
      ProxyOutputs out(w, h, scale, g.factor > 1);
      proxy_test::Run(m, out, s, 3);

      const u32 ow = out.image.view().GetRoiWidth(), oh = out.image.view().GetRoiHeight();
      int wrong = 0;
      for (u32 y = 0; y < oh; ++y) {
        for (u32 x = 0; x < ow; ++x) {
          for (int c = 0; c < 3; ++c) {
            const i32 want = Developed(i64{sites[static_cast<size_t>(c)]} - black, gains[static_cast<size_t>(c)]);
            const i32 got = out.image.U16(static_cast<int>(x), static_cast<int>(y), c);
            // The fixed-point area resample keeps a flat image within a
            // part in a thousand.
            const i32 tolerance = g.reduction == 1.0 ? 0 : want / 500 + 2;
            if (std::abs(got - want) > tolerance && ++wrong <= 5) {
              ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": " << got << ", want " << want;
            }
          }
          if (out.mask.U8(static_cast<int>(x), static_cast<int>(y)) != 0 && ++wrong <= 5) {
            ADD_FAILURE() << "mask (" << x << ", " << y << ") set";
          }
        }
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_TRUE(out.image.UntouchedOutside(0, 0, ow, oh));
      EXPECT_TRUE(out.mask.UntouchedOutside(0, 0, ow, oh));
      EXPECT_TRUE(out.aux.UntouchedOutside(0, 0, out.aux.view().GetRoiWidth(), out.aux.view().GetRoiHeight()));
    }
  }
}

// Frames held in memory of exactly their own size (so that the address
// sanitizer sees any read past them), uniform where decoded and white in the
// rows a decimated frame does not decode: every kernel and factor, at odd
// heights, heights that are multiples of 6 and widths that leave partial
// blocks and a remaining reduction above 1, gives the uniform value
// everywhere and marks nothing at clip limit 0.
TEST(CreateBaseProxy, ExactSizeUniformFramesGiveAUniformImage) {
  constexpr u16 kValue = 3000;
  for (const f32 scale : {0.5f, 0.4f, 0.3f, 0.26f, 0.25f, 0.2f, 0.15f, 0.125f, 0.1f, 0.09375f, 0.08f, 0.07f,
                          0.0625f, 0.05f, 0.04f, 0.03f}) {
    ProxyGeometry g;
    ASSERT_TRUE(ComputeProxyGeometry(scale, g));
    for (const auto& [w, h] : {std::pair<u32, u32>{101, 97}, std::pair<u32, u32>{130, 96},
                               std::pair<u32, u32>{67, 132}, std::pair<u32, u32>{64, 35}}) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << ", frame " << w << " x " << h);
      std::vector<u16> memory(size_t{w} * h, kPoison);
      for (u32 y = 0; y < h; ++y) {
        if (!Mosaic::Decoded(y, g.factor)) continue;
        std::fill(memory.begin() + y * w, memory.begin() + (y + 1) * w, kValue);
      }
      CImageBuffer frame;
      frame.SetReference(w, h, Bayer16, w * 2, reinterpret_cast<u8*>(memory.data()), false);
      CProcessingSettings s = Settings(scale);
      s.clipWarningLimit = 0;
      ProxyOutputs out(w, h, scale, g.factor > 1);
      proxy_test::RunBands(frame, out.image.view(), &out.mask.view(), out.withAux ? &out.aux.view() : nullptr, s, 3);
      const u32 ow = out.image.view().GetRoiWidth(), oh = out.image.view().GetRoiHeight();
      int wrong = 0;
      for (u32 y = 0; y < oh; ++y)
        for (u32 x = 0; x < ow; ++x) {
          for (int c = 0; c < 3; ++c) {
            const int got = out.image.U16(static_cast<int>(x), static_cast<int>(y), c);
            if (std::abs(got - kValue) > (g.reduction == 1.0 ? 0 : 8)) ++wrong;
          }
          if (out.mask.U8(static_cast<int>(x), static_cast<int>(y)) != 0) ++wrong;
        }
      EXPECT_EQ(wrong, 0);
      EXPECT_TRUE(out.image.UntouchedOutside(0, 0, ow, oh));
      EXPECT_TRUE(out.aux.UntouchedOutside(0, 0, out.aux.view().GetRoiWidth(), out.aux.view().GetRoiHeight()));
      if (out.withAux) {
        // Every green line the frame's decoded pairs give is uniform too.
        const u32 lines = std::min<u32>(out.aux.view().GetRoiHeight(), (h + 2 * g.factor - 2) / (2 * g.factor));
        for (u32 y = 0; y < lines; ++y)
          for (u32 x = 0; x < w / (2 * g.factor) * (2 * g.factor); ++x)
            ASSERT_EQ(out.aux.U16(static_cast<int>(x), static_cast<int>(y)), kValue) << x << ", " << y;
      }
    }
  }
}

enum Channel { kR = 0, kG = 1, kB = 2 };
struct Contribution {
  u32 x, y;
  Channel channel;
  u16 value;
};
struct Impulse {
  const char* what;
  u32 col, row;
  std::vector<Contribution> expected;
};

// Runs one kernel over a frame that is 0 except for one sample and checks
// every sample of the intermediate image: the listed ones, 0 elsewhere.
template <typename Kernel>
void CheckImpulse(u32 w, u32 h, u32 wi, u32 hi, u16 value, const Impulse& c, Kernel kernel) {
  SCOPED_TRACE(c.what);
  Mosaic m(w, h);
  m.Fill(0);
  m.At(c.col, c.row) = value;
  GuardedImage image(wi, hi, Rgb16);
  CImageBuffer noMask;
  kernel(m.frame(), image.view(), noMask);
  for (u32 y = 0; y < hi; ++y) {
    for (u32 x = 0; x < wi; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        u16 want = 0;
        for (const Contribution& e : c.expected) {
          if (e.x == x && e.y == y && e.channel == ch) want = e.value;
        }
        EXPECT_EQ(image.U16(static_cast<int>(x), static_cast<int>(y), ch), want)
            << "pixel (" << x << ", " << y << ") channel " << ch;
      }
    }
  }
  EXPECT_TRUE(image.UntouchedOutside(0, 0, wi, hi));
}

// 2 x 2 blocks: red (25 own, 3 right, 3 below, 1 diagonal) / 32, green the
// pair mean, blue (25 own, 3 left, 3 above, 1 diagonal) / 32; the frame's
// first column and row mirror to column and row 1, the last column and row
// repeat the block's own.
TEST(CreateBaseProxyKernels, Bayer2x2Footprints) {
  const std::vector<Impulse> cases = {
      {"red site", 2, 2, {{1, 1, kR, 2500}, {0, 1, kR, 300}, {1, 0, kR, 300}, {0, 0, kR, 100}}},
      {"blue site", 3, 3, {{1, 1, kB, 2500}, {2, 1, kB, 300}, {1, 2, kB, 300}, {2, 2, kB, 100}}},
      {"green on a red row", 3, 2, {{1, 1, kG, 1600}}},
      {"green on a blue row", 2, 3, {{1, 1, kG, 1600}}},
      {"blue at the top left", 1, 1, {{0, 0, kB, 3200}, {1, 0, kB, 400}, {0, 1, kB, 400}, {1, 1, kB, 100}}},
      {"red in the last column", 6, 0, {{3, 0, kR, 2800}, {2, 0, kR, 300}}},
      {"red in the last block row", 0, 4, {{0, 2, kR, 2800}, {0, 1, kR, 300}}},
  };
  for (const Impulse& c : cases) {
    CheckImpulse(8, 6, 4, 3, 3200, c, [](const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask) {
      ReduceBayer2x2(src, image, mask, Settings(0.5f));
    });
  }
}

// 3 x 3 blocks around red (4, 4), blue (1, 1) and (7, 7), green on a blue
// row (1, 4) and on a red row (4, 1) centres; taps at distance 2 outside the
// frame read the centre's row or column.
TEST(CreateBaseProxyKernels, Bayer3x3Footprints) {
  const std::vector<Impulse> cases = {
      // The second block of a region at the frame's left edge also reads its
      // centre for column -2.
      {"red centre", 4, 4, {{1, 1, kR, 1800}}},
      {"blue between four blocks", 3, 3, {{0, 0, kB, 300}, {1, 0, kB, 400}, {0, 1, kB, 400}, {1, 1, kB, 1200}}},
      {"green beside a red centre", 3, 4, {{1, 1, kG, 1200}}},
      {"green centre on a blue row", 4, 1, {{1, 0, kG, 1600}}},
      {"blue centre of the last block", 7, 7, {{2, 2, kB, 2700}}},
      {"red in the last row", 6, 8, {{1, 2, kR, 400}, {2, 2, kR, 1200}}},
  };
  for (const Impulse& c : cases) {
    CheckImpulse(9, 9, 3, 3, 4800, c, [](const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask) {
      ReduceBayer3x3(src, image, mask, Settings(0.3f));
    });
  }
}

template <int N>
void DecimatedKernel(const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask, const CProcessingSettings& s,
                     CImageBuffer& aux) {
  ReduceDecimatedBayer<N>(src, image, mask, s, aux);
}
using DecimatedFn = void (*)(const CImageBuffer&, CImageBuffer&, CImageBuffer&, const CProcessingSettings&,
                             CImageBuffer&);

struct Decimation {
  i32 n;
  i32 c;  // the green-difference constant, 32768 / n
  DecimatedFn kernel;
};
const std::vector<Decimation>& Decimations() {
  static const std::vector<Decimation> all = {
      {2, 16384, DecimatedKernel<2>}, {3, 10922, DecimatedKernel<3>}, {4, 8192, DecimatedKernel<4>},
      {5, 6553, DecimatedKernel<5>},  {6, 5461, DecimatedKernel<6>},  {7, 4681, DecimatedKernel<7>},
      {8, 4096, DecimatedKernel<8>},  {12, 2730, DecimatedKernel<12>}, {16, 2048, DecimatedKernel<16>},
  };
  return all;
}

// A decimated block is the 2n x 2 samples of its decoded pair: red and blue
// sums / n, greens / 2n, and the green difference moved into red and blue
// with the factor C / 65536. Rows between the pairs are never read; blocks
// past the last complete one, and rows past the last pair, repeat them.
TEST(CreateBaseProxyKernels, DecimatedFootprints) {
  for (const Decimation& d : Decimations()) {
    SCOPED_TRACE(testing::Message() << "n = " << d.n);
    const u32 n = static_cast<u32>(d.n), span = 2 * n;
    // Three complete blocks and a half one; pairs at rows 0, 2n and 4n.
    const u32 w = 7 * n, h = 4 * n + 2;
    const u16 v = static_cast<u16>(2000 * n);
    const u16 moved = static_cast<u16>(i64{v} * d.c / 65536);
    std::vector<Impulse> cases;
    std::vector<std::string> names;
    names.reserve(4 * span + 8);
    for (u32 k = 0; k < span; ++k) {
      for (u32 rr = 0; rr < 2; ++rr) {
        names.push_back("sample " + std::to_string(k) + " of pair row " + std::to_string(rr));
        std::vector<Contribution> e;
        if (rr == 0 && k % 2 == 0) e = {{1, 1, kR, static_cast<u16>(v / n)}};
        if (rr == 0 && k % 2 == 1) e = {{1, 1, kG, static_cast<u16>(v / span)}, {1, 1, kB, moved}};
        if (rr == 1 && k % 2 == 0) e = {{1, 1, kG, static_cast<u16>(v / span)}, {1, 1, kR, moved}};
        if (rr == 1 && k % 2 == 1) e = {{1, 1, kB, static_cast<u16>(v / n)}};
        cases.push_back({names.back().c_str(), span + k, span + rr, e});
      }
    }
    for (u32 row = span + 2; row < 2 * span; ++row) cases.push_back({"row between pairs", span, row, {}});
    cases.push_back({"partial block", 3 * span + 1, span, {}});
    cases.push_back({"last complete block and pair", 2 * span, 2 * span,
                     {{2, 2, kR, static_cast<u16>(v / n)},
                      {3, 2, kR, static_cast<u16>(v / n)},
                      {2, 3, kR, static_cast<u16>(v / n)},
                      {3, 3, kR, static_cast<u16>(v / n)}}});
    for (const Impulse& c : cases) {
      CheckImpulse(w, h, 4, 4, v, c, [&](const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask) {
        CImageBuffer noAux;
        d.kernel(src, image, mask, Settings(0.1f), noAux);
      });
    }
  }
}

// The integer output stage: black subtracted, gains as trunc(g x 1024),
// below 1 to 0, above 65535 to 65535 without 32-bit wrap.
TEST(CreateBaseProxyKernels, OutputStageAppliesBlackAndWhiteBalance) {
  struct Case {
    const char* what;
    std::array<u16, 3> sites;
    std::array<f32, 3> gains;
    i32 black;
    std::array<u16, 3> expected;
  };
  const std::vector<Case> cases = {
      {"neutral", {10000, 10000, 10000}, {1, 1, 1}, 0, {10000, 10000, 10000}},
      {"balance and black", {10000, 20000, 6000}, {2.0f, 1.0f, 1.5f}, 512, {18976, 19488, 8232}},
      {"black above the estimate", {5000, 5000, 5000}, {1, 1, 1}, 5001, {0, 0, 0}},
      {"one above black", {5000, 5000, 5000}, {1, 1, 1}, 4999, {1, 1, 1}},
      {"limited and truncated gains", {40000, 40000, 40000}, {2.0f, 1.0f, 0.999f}, 0, {65535, 40000, 39921}},
      // 65536 x 65537 wraps a 32-bit product to 65536, which would give 64.
      {"no wrap of large products", {65535, 65535, 65535}, {64.0009765625f, 1.0f, 1.0f}, -1, {65535, 65535, 65535}},
      {"negative black", {1000, 1000, 1000}, {1, 1, 1}, -1000, {2000, 2000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mosaic m(4, 4);
    m.FillSites(c.sites[0], c.sites[1], c.sites[2]);
    CProcessingSettings s = Settings(0.5f);
    for (int i = 0; i < 3; ++i) s.whiteBalance[i] = c.gains[static_cast<size_t>(i)];
    s.blackLevel = c.black;
    GuardedImage image(2, 2, Rgb16);
    CImageBuffer noMask;
    ReduceBayer2x2(m.frame(), image.view(), noMask, s);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(image.U16(x, y, ch), c.expected[static_cast<size_t>(ch)]);
  }
}

// The decimated kernels move half the green difference into red (scaled by
// gG / gR) and out of blue (by gG / gB), rounding toward zero.
TEST(CreateBaseProxyKernels, DecimatedGreenDifferenceCorrection) {
  struct Case {
    u16 green1, green2;  // greens of the red row and of the blue row
    std::array<u16, 3> expected;
  };
  // cR = trunc(16384 / 2) = 8192, cB = trunc(16384 / 1.5) = 10922; sums over
  // the two quads: (40800 - 40000) x 8192 / 65536 = 100 and 800 x 10922 /
  // 65536 = 133.3, which is 133 toward zero in both directions.
  for (const Case c : {Case{20000, 20400, {20200, 20200, 8800}}, Case{20400, 20000, {19800, 20200, 9199}}}) {
    Mosaic m(8, 4);
    for (u32 x = 0; x < 8; ++x) {
      m.At(x, 0) = x % 2 == 0 ? 10000 : c.green1;
      m.At(x, 1) = x % 2 == 0 ? c.green2 : 6000;
    }
    CProcessingSettings s = Settings(0.25f);
    s.whiteBalance[0] = 2.0f;
    s.whiteBalance[2] = 1.5f;
    GuardedImage image(2, 1, Rgb16);
    CImageBuffer noMask, noAux;
    ReduceDecimatedBayer<2>(m.frame(), image.view(), noMask, s, noAux);
    for (int x = 0; x < 2; ++x)
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(image.U16(x, 0, ch), c.expected[static_cast<size_t>(ch)]) << c.green1 << " " << x << " " << ch;
  }
}

// A block is marked 8 when more of its samples are white than the limit
// allows (each counted sample of a decimated block standing for n sites);
// a limit below 0 or above the block's area clears the mask. The rows
// between decoded pairs are white here and never count.
TEST(CreateBaseProxy, ClipMarking) {
  struct Case {
    const char* what;
    f32 scale;
    i32 limit;
    std::vector<std::pair<u32, u32>> whites;  // (column, row)
    std::vector<std::pair<u32, u32>> marked;  // output pixels
  };
  const std::vector<Case> cases = {
      {"one white over limit 0", 0.5f, 0, {{3, 2}}, {{1, 1}}},
      {"one white within limit 1", 0.5f, 1, {{3, 2}}, {}},
      {"two whites over limit 1", 0.5f, 1, {{2, 2}, {3, 3}}, {{1, 1}}},
      {"limit equal to the block area", 0.5f, 4, {{2, 2}, {3, 2}, {2, 3}, {3, 3}}, {}},
      {"limit below 0 clears", 0.5f, -1, {{2, 2}, {3, 2}, {2, 3}, {3, 3}}, {}},
      {"limit above the block area clears", 0.5f, 5, {{2, 2}, {3, 2}, {2, 3}, {3, 3}}, {}},
      {"decimated: one white counts 2", 0.25f, 0, {{5, 4}}, {{1, 1}}},
      {"decimated: 2 is not over 2", 0.25f, 2, {{5, 4}}, {}},
      {"decimated: two whites count 4", 0.25f, 3, {{5, 4}, {6, 5}}, {{1, 1}}},
      {"decimated: only undecoded rows white", 0.25f, 0, {}, {}},
      {"3 x 3 blocks resampled", 0.3f, 0, {{4, 4}}, {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mosaic m(32, 32);
    m.FillSites(1000, 2000, 3000, CImgOpCreateBaseProxy::GetDecimationFactor(c.scale));
    for (const auto& [x, y] : c.whites) m.At(x, y) = 65535;
    CProcessingSettings s = Settings(c.scale);
    s.clipWarningLimit = c.limit;
    ProxyOutputs out(32, 32, c.scale, false);
    const u32 ow = out.mask.view().GetRoiWidth(), oh = out.mask.view().GetRoiHeight();
    for (u32 y = 0; y < oh; ++y)
      for (u32 x = 0; x < ow; ++x) out.mask.U8(static_cast<int>(x), static_cast<int>(y)) = 0x77;
    proxy_test::Run(m, out, s, 1);
    for (u32 y = 0; y < oh; ++y) {
      for (u32 x = 0; x < ow; ++x) {
        const bool marked = std::find(c.marked.begin(), c.marked.end(), std::pair<u32, u32>{x, y}) != c.marked.end();
        EXPECT_EQ(out.mask.U8(static_cast<int>(x), static_cast<int>(y)), marked ? 8 : 0) << x << ", " << y;
      }
    }
    EXPECT_TRUE(out.mask.UntouchedOutside(0, 0, ow, oh));
  }
}

// Scratch too small for a tile's intermediate buffers: the message, a black
// tile, and the mask only as the clip-warning limit left it. At scales of
// one block per output pixel no scratch is needed.
TEST(CreateBaseProxy, ScratchShortage) {
  struct Case {
    const char* what;
    f32 scale;
    i32 limit;
    u64 scratch;
    int messages;  // one per 128-row tile
    bool black;
    u8 maskAfter;
  };
  for (const Case c : {Case{"marking on", 0.3f, 0, 64, 2, true, 0x77}, Case{"marking off", 0.3f, -1, 64, 2, true, 0},
                       Case{"decimated", 0.2f, 0, 1000, 1, true, 0x77},
                       Case{"no resample left", 0.5f, 0, 0, 0, false, 0}}) {
    SCOPED_TRACE(c.what);
    proxy_test::Pool();  // its banner is printed when it starts
    Mosaic m(64, 600);
    m.FillSites(1000, 2000, 3000, CImgOpCreateBaseProxy::GetDecimationFactor(c.scale));
    CProcessingSettings s = Settings(c.scale);
    s.clipWarningLimit = c.limit;
    ProxyOutputs out(64, 600, c.scale, false);
    const u32 ow = out.image.view().GetRoiWidth(), oh = out.image.view().GetRoiHeight();
    out.image.view().FillRoi(0x55);
    out.mask.view().FillRoi(0x77);
    testing::internal::CaptureStdout();
    proxy_test::Run(m, out, s, 1, c.scratch);
    std::string want;
    for (int i = 0; i < c.messages; ++i) want += CImgOpCreateBaseProxy::kOutOfMemory;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
    for (u32 y = 0; y < oh; ++y) {
      for (u32 x = 0; x < ow; ++x) {
        const u16 red = out.image.U16(static_cast<int>(x), static_cast<int>(y), 0);
        if (c.black) {
          ASSERT_EQ(red, 0) << x << ", " << y;
        } else {
          ASSERT_EQ(red, 1000) << x << ", " << y;
        }
        ASSERT_EQ(out.mask.U8(static_cast<int>(x), static_cast<int>(y)), c.maskAfter) << x << ", " << y;
      }
    }
    EXPECT_TRUE(out.image.UntouchedOutside(0, 0, ow, oh));
  }
}

// The auxiliary image holds one line per decoded row pair: the blue row's
// greens on even columns, the red row's on odd ones, columns past the last
// complete block repeating it. It has the rows the raw processor gives it
// (frame height / 2d), which a pair at the frame's bottom edge may lack, and
// nothing is written outside it.
TEST(CreateBaseProxy, AuxiliaryGreenLines) {
  struct Case {
    f32 scale;
    u32 w, h;
  };
  for (const Case c : {Case{0.25f, 30, 42}, Case{0.15f, 40, 61}, Case{0.1f, 37, 80}, Case{0.01f, 70, 100}}) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale);
    const i32 d = CImgOpCreateBaseProxy::GetDecimationFactor(c.scale);
    const u32 span = 2 * static_cast<u32>(d);
    Mosaic m(c.w, c.h);
    m.FillRandom(c.w * 31 + c.h, d);
    ProxyOutputs out(c.w, c.h, c.scale, true);
    proxy_test::Run(m, out, Settings(c.scale), 3);
    const u32 complete = c.w / span;
    const u32 lines = out.aux.view().GetRoiHeight();
    ASSERT_EQ(lines, c.h / span);
    for (u32 j = 0; j < lines; ++j) {
      for (u32 i = 0; i < c.w; ++i) {
        const u32 block = i / span;
        const u32 col = block < complete ? i : (complete - 1) * span + i % span;
        const u16 want = i % 2 == 0 ? m.At(col, span * j + 1) : m.At(col, span * j);
        ASSERT_EQ(out.aux.U16(static_cast<int>(i), static_cast<int>(j)), want) << "line " << j << ", column " << i;
      }
    }
    EXPECT_TRUE(out.aux.UntouchedOutside(0, 0, c.w, lines));
  }
}

// Band heights move the tiles; every output sample, mask byte and green line
// comes out the same for 1, 3 and 16 bands.
TEST(CreateBaseProxy, BandSplitDoesNotChangeTheResult) {
  for (const f32 scale : {0.5f, 0.4f, 0.3f, 0.25f, 0.2f, 0.15f, 0.1f, 0.05f}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    const i32 d = CImgOpCreateBaseProxy::GetDecimationFactor(scale);
    Mosaic m(301, 1100);
    m.FillRandom(7, d);
    CProcessingSettings s = Settings(scale);
    s.whiteBalance[0] = 2.1f;
    s.whiteBalance[2] = 1.4f;
    s.blackLevel = 300;
    s.clipWarningLimit = 1;
    ProxyOutputs one(301, 1100, scale, true);
    proxy_test::Run(m, one, s, 1);
    for (const u32 bands : {3u, 16u}) {
      ProxyOutputs many(301, 1100, scale, true);
      proxy_test::Run(m, many, s, bands);
      EXPECT_EQ(one.image.Memory(), many.image.Memory()) << bands << " bands";
      EXPECT_EQ(one.mask.Memory(), many.mask.Memory()) << bands << " bands";
      EXPECT_EQ(one.aux.Memory(), many.aux.Memory()) << bands << " bands";
    }
  }
}

// The block estimates of the source window by the kernel of the geometry,
// without mask or auxiliary image; false for a factor not listed here.
bool ReduceBlocks(const ProxyGeometry& g, const CImageBuffer& window, CImageBuffer& blocks,
                  const CProcessingSettings& s) {
  CImageBuffer noMask, noAux;
  switch (g.factor) {
    case 1:
      if (g.block == 2) {
        ReduceBayer2x2(window, blocks, noMask, s);
      } else {
        ReduceBayer3x3(window, blocks, noMask, s);
      }
      return true;
    case 2: ReduceDecimatedBayer<2>(window, blocks, noMask, s, noAux); return true;
    case 3: ReduceDecimatedBayer<3>(window, blocks, noMask, s, noAux); return true;
    case 5: ReduceDecimatedBayer<5>(window, blocks, noMask, s, noAux); return true;
    default: return false;
  }
}

// At fractional scales a run of output rows starting at row `top` is the
// area resample of the block estimates from the block row at or above
// top / scale, offset by where top / scale falls inside that block row (in
// intermediate pixels). At 0.09375 the rows from 128 read the source from
// row 1360 (1365.3 rounded down to a multiple of 10) at an offset of 0.533.
TEST(CreateBaseProxy, FractionalScalesResampleTheBlockEstimates) {
  struct Case {
    f32 scale;
    u32 top;
    i64 firstRow;  // top / scale rounded down to a multiple of the block
    f64 offset;    // where top / scale falls in its block row, in blocks
  };
  // 0.4 and 0.2 in single precision lie a little above, so that 64 / 0.4
  // falls just short of 160 and starts in the block row before, at its end.
  for (const Case c : {Case{0.09375f, 128, 1360, 0.5333}, Case{0.3f, 128, 426, 0.2222}, Case{0.4f, 64, 158, 1.0},
                       Case{0.4f, 72, 178, 1.0}, Case{0.2f, 136, 676, 1.0}, Case{0.26f, 8, 30, 0.2564},
                       Case{0.15f, 16, 102, 0.7778}}) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale);
    ProxyGeometry g;
    ASSERT_TRUE(ComputeProxyGeometry(c.scale, g));
    const u32 w = 64, h = 1600, rows = 8;
    Mosaic m(w, h);
    m.FillRandom(c.top, g.factor);
    const u32 ow = OutputSize(w, c.scale);

    const f64 at = c.top * g.inverse;
    i64 y0 = static_cast<i64>(at);
    y0 -= y0 % g.block;
    const f64 offY = std::fmod(at / g.block, 1.0);
    EXPECT_EQ(y0, c.firstRow);
    EXPECT_NEAR(offY, c.offset, 1e-4);
    const f32 margin = std::ceil(static_cast<f32>(g.reduction));
    const u32 wi = static_cast<u32>(std::ceil(static_cast<f32>(ow * g.reduction)) + margin);
    const u32 hi = static_cast<u32>(std::ceil(static_cast<f32>(rows * g.reduction)) + margin);
    CImageBuffer window = m.frame();
    window.SetRoi(ImageRect{static_cast<u32>(y0), 0, w, static_cast<u32>(h - y0)});
    GuardedImage blocks(wi, hi, Rgb16);
    const CProcessingSettings s = Settings(c.scale);
    ASSERT_TRUE(ReduceBlocks(g, window, blocks.view(), s));
    GuardedImage want(ow, rows, Rgb16);
    ResizeArea_U16x3(blocks.view(), want.view(), g.reduction, g.reduction, 0.0, offY);

    GuardedImage got(ow, OutputSize(h, c.scale), Rgb16);
    got.view().SetRoi(ImageRect{c.top, 0, ow, rows});
    std::vector<u8> scratch(1 << 20);
    RunTile(m, got.view(), nullptr, s, scratch);
    EXPECT_EQ(got.RegionBytes(), want.RegionBytes());
  }
}

// Tiles of 128 output rows, and the groups of 8 rows inside them, each
// start their resample at the offset of their first row inside its block
// row, in block units: together they give the image that one resample of
// the whole frame's blocks gives, within one code of the fixed-point
// positions. An offset in output units (r times as large) would shift every
// tile after the first by a few hundredths of a block, a seam of several
// codes on this ramp of 20 codes per source row.
TEST(CreateBaseProxy, TilesJoinWithoutASeam) {
  for (const f32 scale : {0.09375f, 0.3f, 0.15f}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    ProxyGeometry g;
    ASSERT_TRUE(ComputeProxyGeometry(scale, g));
    const u32 w = 64, h = 3000;
    Mosaic m(w, h);
    for (u32 y = 0; y < h; ++y) {
      if (!Mosaic::Decoded(y, g.factor)) continue;
      for (u32 x = 0; x < w; ++x) m.At(x, y) = static_cast<u16>(1000 + 20 * y);
    }
    const CProcessingSettings s = Settings(scale);
    const u32 ow = OutputSize(w, scale), oh = OutputSize(h, scale);
    const f32 margin = std::ceil(static_cast<f32>(g.reduction));
    GuardedImage blocks(static_cast<u32>(std::ceil(static_cast<f32>(ow * g.reduction)) + margin),
                        static_cast<u32>(std::ceil(static_cast<f32>(oh * g.reduction)) + margin), Rgb16);
    ASSERT_TRUE(ReduceBlocks(g, m.frame(), blocks.view(), s));
    GuardedImage whole(ow, oh, Rgb16);
    ResizeArea_U16x3(blocks.view(), whole.view(), g.reduction, g.reduction, 0.0, 0.0);
    for (const u32 bands : {1u, 3u}) {
      ProxyOutputs out(w, h, scale, false);
      proxy_test::Run(m, out, s, bands);
      int worst = 0;
      for (u32 y = 0; y < oh; ++y)
        for (u32 x = 0; x < ow; ++x)
          for (int c = 0; c < 3; ++c) {
            const int a = out.image.U16(static_cast<int>(x), static_cast<int>(y), c);
            worst = std::max(worst, std::abs(a - whole.U16(static_cast<int>(x), static_cast<int>(y), c)));
          }
      EXPECT_LE(worst, 1) << bands << " bands";
    }
  }
}

// A scale the operation does not serve, or a frame smaller than one block:
// a black tile and a cleared mask rather than what the memory held.
TEST(CreateBaseProxy, NothingToReduceGivesBlack) {
  struct Case {
    f32 scale;
    u32 w, h;
  };
  for (const Case c : {Case{0.75f, 64, 64}, Case{0.01f, 20, 200}, Case{0.3f, 64, 2}}) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", " << c.w << " x " << c.h);
    Mosaic m(c.w, c.h);
    m.Fill(5000);
    GuardedImage image(4, 4, Rgb16), mask(4, 4, Grey8);
    image.view().FillRoi(0x55);
    mask.view().FillRoi(0x77);
    CProcessingSettings s = Settings(c.scale);
    s.clipWarningLimit = 0;
    std::vector<u8> scratch(1 << 16);
    RunTile(m, image.view(), &mask.view(), s, scratch);
    for (u8 byte : image.RegionBytes()) ASSERT_EQ(byte, 0);
    for (u8 byte : mask.RegionBytes()) ASSERT_EQ(byte, 0);
  }
}

}  // namespace
}  // namespace Vm::IC

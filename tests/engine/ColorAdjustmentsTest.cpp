#include "engine/ColorAdjustments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace Vm::IC {
namespace {

using namespace color_adjustments_rows;

using Rgb = std::array<f32, 3>;
using RowKernel = void (*)(int, f32, f32*);

// Runs a row step on a row of one pixel. The step writes in place, so the pixel is taken by value
// and the caller keeps its own copy as the colour before the change.
Rgb Adjusted(RowKernel kernel, f32 param, Rgb px) {
  kernel(1, param, px.data());
  return px;
}

// ColorBalancePixel hands its result back through the three channel arguments, so they must be
// elements of the local copy that is returned.
Rgb Balance(const PreparedColorBalance& cb, Rgb px) {
  ColorBalancePixel(px[0], px[1], px[2], cb);
  return px;
}

// Hue in the HSV sense, in sixths of the colour wheel, from double arithmetic.
double Hue(const Rgb& p) {
  const double r = p[0], g = p[1], b = p[2];
  const double hi = std::max({r, g, b}), lo = std::min({r, g, b});
  const double d = hi - lo;
  // Adding 6 before fmod brings a negative red-sector hue into [0, 6): {0.9, 0.1, 0.5} gives (0.1
  // - 0.5) / 0.8 = -0.5, hence 5.5. A grey pixel has d = 0 and gives NaN, so hues are taken of
  // coloured pixels. Colours just either side of pure red read near 0 and near 6, which a plain
  // difference would call far apart.
  if (hi == r) return std::fmod((g - b) / d + 6.0, 6.0);
  if (hi == g) return (b - r) / d + 2.0;
  return (r - g) / d + 4.0;
}

// One minus the ratio of smallest to largest channel: {0.6, 0.3, 0.1} gives 1 - 1/6 = 0.833. The
// largest channel must not be 0, or the division yields no number.
double HsvSaturation(const Rgb& p) {
  const double hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
  return 1.0 - lo / hi;
}

// The three weights add up to 1, so a grey of value v has luminance v. Working in double keeps
// this reference's own rounding far below the tolerances it is used with.
double WorkingY(const Rgb& p) { return 0.288047 * p[0] + 0.711861 * p[1] + 0.000092 * p[2]; }

void ExpectNearRgb(const Rgb& got, const Rgb& want, double tol) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "channel " << i;
}

// Stricter than ==, because 0 and -0 count as different.
bool SameBits(const Rgb& a, const Rgb& b) { return std::memcmp(a.data(), b.data(), sizeof(Rgb)) == 0; }

// Flattens the three triplets into the order PrepareColorBalance reads: shadows in 0 to 2,
// midtones in 3 to 5, highlights in 6 to 8.
std::array<f32, 9> Balances(Rgb shadow, Rgb midtone, Rgb highlight) {
  return {shadow[0], shadow[1], shadow[2], midtone[0], midtone[1], midtone[2], highlight[0], highlight[1], highlight[2]};
}

const Rgb kOnes{1.0f, 1.0f, 1.0f};

// The expected values fix each mapping from a setting v. Saturation runs along 1 + v / 100
// downwards and 1 + 1.6 v / 100 upwards, contrast is v / 50, and brightness lies on 2^(0.036 v): v
// = 50 gives 2^1.8 = 3.482 and v = -25 gives 2^-0.9 = 0.536. Setting 0 must leave brightness at
// exactly 1.
TEST(ColorAdjustments, StrengthsFromSettings) {
  EXPECT_EQ(SaturationDecreaseFactor(-100), 0.0f);
  EXPECT_FLOAT_EQ(SaturationDecreaseFactor(-50), 0.5f);
  EXPECT_FLOAT_EQ(SaturationIncreaseFactor(50), 1.8f);
  EXPECT_FLOAT_EQ(SaturationIncreaseFactor(10), 1.16f);
  EXPECT_EQ(ContrastAmount(-50), -1.0f);
  EXPECT_FLOAT_EQ(ContrastAmount(9), 0.18f);  // a real division, not an integer one
  EXPECT_EQ(BrightnessFactor(0), 1.0f);
  EXPECT_FLOAT_EQ(BrightnessFactor(50), 3.4822022531844965f);
  EXPECT_FLOAT_EQ(BrightnessFactor(-25), 0.53588673f);
}

// 2^(b / 50 x 1.8) is finite up to b = 3555 and above 0 down to about -4160;
// beyond, the factor stays at the largest finite or the smallest positive
// number, and the curve still takes every sample to a number: bright
// samples towards 1 above, and white staying white below.
TEST(ColorAdjustments, BrightnessFactorStaysAPositiveFiniteNumber) {
  EXPECT_EQ(BrightnessFactor(3555), std::exp2(3555.0f / 50.0f * 1.8f));
  EXPECT_TRUE(std::isfinite(BrightnessFactor(3555)));
  EXPECT_EQ(BrightnessFactor(-4000), std::exp2(-4000.0f / 50.0f * 1.8f));
  for (i32 b : {3556, 3560, 10000, std::numeric_limits<i32>::max()})
    EXPECT_EQ(BrightnessFactor(b), std::numeric_limits<f32>::max()) << b;
  for (i32 b : {-4200, -10000, std::numeric_limits<i32>::min()})
    EXPECT_EQ(BrightnessFactor(b), std::numeric_limits<f32>::denorm_min()) << b;
  for (i32 b : {3556, std::numeric_limits<i32>::max()}) {
    for (f32 v : {0.0f, 0.001f, 0.3f, 1.0f}) {
      const Rgb out = Adjusted(ApplyBrightness, BrightnessFactor(b), {v, v * 0.5f, v * 0.25f});
      for (f32 c : out) EXPECT_TRUE(std::isfinite(c)) << b << " on " << v;
      EXPECT_EQ(out[0], v > 0.0f ? 1.0f : 0.0f) << b << " on " << v;
    }
  }
  const Rgb white = Adjusted(ApplyBrightness, BrightnessFactor(std::numeric_limits<i32>::min()), kOnes);
  for (f32 c : white) EXPECT_FALSE(c < 1.0f) << c;  // not a number would fail too
}

// The curve is an offset that is later added to the channel, not a new channel value. Below the
// pivot p the expected numbers follow 0.75 x ((x / p)^2 - 1), above it the mirrored 0.75 (1 - x)
// (1 - ((1 - x) / (1 - p))^2). For x = 0.5 and p = 0.33 that is 0.375 x (1 - 0.5569) = 0.16616.
TEST(ColorAdjustments, ContrastSCurveValues) {
  struct Case {
    f32 x;
    double want;
  };
  const std::vector<Case> cases = {
      {0.165f, -0.0928125},            // half the pivot: 0.75 x (1/4 - 1)
      {0.665f, 0.1884375},             // half way from the pivot to 1
      {0.1f, -0.06811294765840221},    //
      {0.5f, 0.1661561595010024},      //
      {0.9f, 0.07332924927600801},     //
      {-0.2f, 0.15},                   // below 0 only the linear term remains
      {1.2f, -0.15},                   // above 1 likewise
  };
  for (const Case& c : cases) EXPECT_NEAR(ContrastSCurve(c.x, 0.33f), c.want, 2e-7) << "x = " << c.x;

  // The ends of the range must be exactly 0, since black and white have to pass through contrast
  // without a change of bits. At the pivot a rounding remainder is accepted.
  EXPECT_EQ(ContrastSCurve(0.0f, 0.33f), 0.0f);
  EXPECT_EQ(ContrastSCurve(1.0f, 0.33f), 0.0f);
  EXPECT_NEAR(ContrastSCurve(0.33f, 0.33f), 0.0f, 1e-7);
  EXPECT_NEAR(ContrastSCurve(0.5f, 0.5f), 0.0f, 1e-7);
  // The sign is what makes this a contrast curve: values below the pivot get darker and values
  // above it lighter. Steps 32, 33 and 34 are skipped, as they lie on or next to the pivot, where
  // the sign turns.
  for (int i = 1; i < 100; ++i) {
    const f32 x = static_cast<f32>(i) / 100.0f;
    if (x < 0.32f) {
      EXPECT_LT(ContrastSCurve(x, 0.33f), 0.0f) << x;
    } else if (x > 0.34f) {
      EXPECT_GT(ContrastSCurve(x, 0.33f), 0.0f) << x;
    }
  }
}

// Values from the formulas evaluated in double precision.
struct KernelCase {
  std::string name;
  RowKernel kernel;
  // The strength as the kernel itself takes it, not the -100 to 100 setting: a factor around 1 for
  // saturation and brightness, a signed amount around 0 for contrast.
  f32 param;
  Rgb in;
  Rgb want;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class RowKernelValues : public ::testing::TestWithParam<KernelCase> {};

// One pixel per case. The increase cases show saturation s becoming k s / (1 + (k - 1) s) before
// the luminance is restored: {0.6, 0.3, 0.3} has s = 0.5, so k = 1.8 gives 0.9 / 1.4 = 0.643,
// which is the saturation of the expected {0.7125, 0.2545, 0.2545}.
TEST_P(RowKernelValues, MatchTheFormulas) {
  const KernelCase& c = GetParam();
  ExpectNearRgb(Adjusted(c.kernel, c.param, c.in), c.want, 1e-6);
}

// In BrightnessHalf the largest channel follows k x / ((k - 1) x + 1), so 0.8 becomes 0.4 / 0.6 =
// 0.667. The smallest would become 0.111 on that curve, but the rebuild mixes the new saturation
// 0.833 and the old 0.75 at 3 to 1, giving 0.8125 and so 0.125. The names become test names, so
// they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ColorAdjustments, RowKernelValues,
    ::testing::Values(
        KernelCase{"DecreaseHalfOfRed", ApplySaturationDecrease, 0.5f, {1, 0, 0}, {0.6440235f, 0.1440235f, 0.1440235f}},
        KernelCase{"DecreaseSlightly", ApplySaturationDecrease, 0.9f, {0.2f, 0.4f, 0.7f},
                   {0.21424182f, 0.39424182f, 0.66424182f}},
        KernelCase{"IncreaseMidSaturated", ApplySaturationIncrease, 1.8f, {0.6f, 0.3f, 0.3f},
                   {0.712525817f, 0.254473506f, 0.254473506f}},
        KernelCase{"IncreaseNearGreyByAlmostK", ApplySaturationIncrease, 1.8f, {0.5f, 0.5f, 0.49f},
                   {0.50000071f, 0.50000071f, 0.482284149f}},
        KernelCase{"IncreaseSlightly", ApplySaturationIncrease, 1.16f, {0.2f, 0.4f, 0.7f},
                   {0.187521033f, 0.405045432f, 0.73133203f}},
        KernelCase{"ContrastUp", ApplyContrast, 1.0f, {0.6f, 0.3f, 0.1f}, {0.671342689f, 0.310202015f, 0.0694415654f}},
        KernelCase{"ContrastFull", ApplyContrast, 2.0f, {0.2f, 0.5f, 0.8f}, {0.175779048f, 0.765273235f, 1.35476742f}},
        KernelCase{"ContrastDownIsAThird", ApplyContrast, -1.0f, {0.6f, 0.3f, 0.1f},
                   {0.573728694f, 0.297606615f, 0.113525229f}},
        KernelCase{"ContrastTiedMaxima", ApplyContrast, 0.5f, {0.9f, 0.9f, 0.2f},
                   {0.936662067f, 0.936662067f, 0.180347459f}},
        KernelCase{"BrightnessDouble", ApplyBrightness, 2.0f, {0.6f, 0.3f, 0.1f}, {0.75f, 0.400568182f, 0.167613636f}},
        KernelCase{"BrightnessHalf", ApplyBrightness, 0.5f, {0.2f, 0.5f, 0.8f}, {0.125f, 0.395833333f, 0.666666667f}},
        KernelCase{"BrightnessFullWhiteStays", ApplyBrightness, 3.4822022531844965f, {1.0f, 0.5f, 0.25f},
                   {1.0f, 0.643597162f, 0.465395743f}}),
    [](const auto& info) { return info.param.name; });

TEST(ColorAdjustments, GreyStaysGrey) {
  // The list includes both ends, the contrast pivot 0.33, and 1.25 to cover a grey brighter than
  // white.
  const std::vector<f32> greys = {0.0f, 0.05f, 0.33f, 0.5f, 0.8f, 1.0f, 1.25f};
  for (f32 v : greys) {
    for (f32 c : {-1.0f, 0.5f, 2.0f}) {
      const Rgb out = Adjusted(ApplyContrast, c, {v, v, v});
      // Negative contrast acts at a third of its amount, so c = -1 adds the curve times -1/3. The
      // other contrast checks repeat this rule and must change together with it.
      const f32 eff = c > 0.0f ? c : c / 3.0f;
      // The rebuild keeps a grey pixel's changed values and the luminance scale is 1.
      const f32 want = v + eff * ContrastSCurve(v, 0.33f);
      EXPECT_TRUE(SameBits(out, Rgb{want, want, want})) << "contrast " << c << " on " << v;
    }
    for (f32 k : {0.5f, 2.0f, 3.4822022f}) {
      const Rgb out = Adjusted(ApplyBrightness, k, {v, v, v});
      EXPECT_TRUE(out[0] == out[1] && out[1] == out[2]) << "brightness " << k << " on " << v;
      // The curve's denominator stops growing at 1. A grey of 1.25 with k = 2 gives 1.25 x 2 / (1
      // x 1 + 1) = 1.25, so values above white keep their level.
      const double x = std::min(v, 1.0f);
      EXPECT_NEAR(out[0], v * k / ((k - 1.0) * x + 1.0), 1e-6) << "brightness " << k << " on " << v;
    }
    for (f32 k : {0.0f, 0.5f, 1.8f}) {
      // The two saturation steps are separate functions, and the factor decides between them:
      // below 1 decreases, above 1 increases.
      const RowKernel kernel = k < 1.0f ? ApplySaturationDecrease : ApplySaturationIncrease;
      const Rgb out = Adjusted(kernel, k, {v, v, v});
      EXPECT_TRUE(out[0] == out[1] && out[1] == out[2]) << "saturation " << k << " on " << v;
      EXPECT_NEAR(out[0], v, 1e-6) << "saturation " << k << " on " << v;
    }
  }
  // Black and white are fixed points of contrast and of brightness.
  for (f32 v : {0.0f, 1.0f}) {
    EXPECT_TRUE(SameBits(Adjusted(ApplyContrast, 2.0f, {v, v, v}), Rgb{v, v, v}));
    EXPECT_TRUE(SameBits(Adjusted(ApplyContrast, -1.0f, {v, v, v}), Rgb{v, v, v}));
    EXPECT_TRUE(SameBits(Adjusted(ApplyBrightness, 3.4822022f, {v, v, v}), Rgb{v, v, v}));
  }
}

// RebuildKeepingHue takes the old channels by value and turns the changed ones into the result in
// place. For the first case the old saturation 0.833 and the changed 0.929 mix to 0.881, so the
// smallest channel becomes 0.7 x 0.119 = 0.0833. The middle one stays 0.4 of the way up, as in the
// old pixel, which gives 0.33, and the largest keeps its changed 0.7.
TEST(ColorAdjustments, RebuildKeepsHueAndBlendsSaturation) {
  struct Case {
    f32 blend;
    Rgb old, changed;
  };
  const std::vector<Case> cases = {
      {0.5f, {0.6f, 0.3f, 0.1f}, {0.7f, 0.25f, 0.05f}},
      {0.5f, {0.2f, 0.5f, 0.8f}, {0.1f, 0.6f, 0.95f}},
      {0.75f, {0.3f, 0.9f, 0.4f}, {0.5f, 0.95f, 0.6f}},
      {0.75f, {0.05f, 0.02f, 0.04f}, {0.1f, 0.04f, 0.08f}},
      {0.5f, {0.7f, 0.1f, 0.4f}, {0.6f, 0.0f, 0.3f}},  // changed minimum at 0
  };
  for (const Case& c : cases) {
    Rgb out = c.changed;
    RebuildKeepingHue(c.blend, c.old[0], c.old[1], c.old[2], out[0], out[1], out[2]);
    SCOPED_TRACE(::testing::Message() << "old " << c.old[0] << " " << c.old[1] << " " << c.old[2]);
    EXPECT_NEAR(Hue(out), Hue(c.old), 1e-5);
    EXPECT_NEAR(HsvSaturation(out), c.blend * HsvSaturation(c.changed) + (1 - c.blend) * HsvSaturation(c.old), 1e-6);
    // The largest channel is looked up in the old pixel, because the old order decides which
    // channel keeps its changed value. An exact comparison is right here, as that channel is not
    // recomputed.
    const int top = static_cast<int>(std::max_element(c.old.begin(), c.old.end()) - c.old.begin());
    EXPECT_EQ(out[top], c.changed[top]);
  }

  // A channel tied with the old maximum keeps its changed value too, even
  // where the changed values no longer agree.
  Rgb tied{0.9f, 0.7f, 0.2f};
  RebuildKeepingHue(0.5f, 0.8f, 0.8f, 0.3f, tied[0], tied[1], tied[2]);
  EXPECT_EQ(tied[0], 0.9f);
  EXPECT_EQ(tied[1], 0.7f);
  // With three equal old channels each one is tied with the maximum, so nothing is rebuilt and no
  // hue has to be derived from a pixel that has none.
  Rgb grey{0.9f, 0.4f, 0.1f};
  RebuildKeepingHue(0.75f, 0.5f, 0.5f, 0.5f, grey[0], grey[1], grey[2]);
  EXPECT_TRUE(SameBits(grey, Rgb{0.9f, 0.4f, 0.1f}));
  // A black pixel divides only by the guard terms and stays finite.
  Rgb black{0.0f, 0.2f, 0.0f};
  RebuildKeepingHue(0.5f, 0.0f, 0.1f, 0.0f, black[0], black[1], black[2]);
  EXPECT_EQ(black[1], 0.2f);
  EXPECT_TRUE(std::isfinite(black[0]) && std::isfinite(black[2]));
}

TEST(ColorAdjustments, ContrastAndBrightnessKeepHue) {
  const std::vector<Rgb> pixels = {
      {0.6f, 0.3f, 0.1f}, {0.2f, 0.5f, 0.8f}, {0.45f, 0.4f, 0.35f}, {0.9f, 0.1f, 0.5f}, {0.15f, 0.7f, 0.2f}};
  for (const Rgb& p : pixels) {
    for (f32 c : {-1.0f, 0.3f, 2.0f}) {
      const Rgb out = Adjusted(ApplyContrast, c, p);
      EXPECT_NEAR(Hue(out), Hue(p), 1e-5) << "contrast " << c;
      // The result has the luminance of the pixel after the curve.
      const f32 eff = c > 0.0f ? c : c / 3.0f;
      // Recomputes the curve on each channel separately. This curved pixel would have a shifted
      // hue; the kernel takes its luminance and puts the original hue back.
      const Rgb curved{p[0] + eff * ContrastSCurve(p[0], 0.33f), p[1] + eff * ContrastSCurve(p[1], 0.33f),
                       p[2] + eff * ContrastSCurve(p[2], 0.33f)};
      EXPECT_NEAR(WorkingY(out), WorkingY(curved), 1e-6) << "contrast " << c;
    }
    for (f32 k : {0.5f, 1.0f, 3.4822022f}) EXPECT_NEAR(Hue(Adjusted(ApplyBrightness, k, p)), Hue(p), 1e-5) << "k " << k;
    // At k = 1 the brightness curve is x / 1, so old and changed pixels agree and the rebuild must
    // return its input to within rounding.
    ExpectNearRgb(Adjusted(ApplyBrightness, 1.0f, p), p, 2e-7);
  }
}

// Properties over seeded random pixels in [0, 1] for every strength the
// settings can give (-100 to 100): each kernel keeps the order of the
// channels (ties included) and a grey pixel grey; contrast keeps the
// luminance of its curved channels and saturation the working luminance.
// Above c = 4/3 (contrast 66) the contrast curve x + c S(x) itself falls
// within a few hundredths of 0 and of 1, so there it can swap two channels.
TEST(ColorAdjustments, PropertiesHoldOnSeededRandomPixels) {
  // The seed is fixed, so a failure repeats from run to run. The standard fixes the generator's
  // sequence but not the distribution's, so another standard library may draw other pixels.
  std::mt19937 gen(20240611);
  std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
  // Signs of the three pairwise comparisons: 1 for greater, -1 for less, 0 for a tie. {0.6, 0.3,
  // 0.3} gives {1, 0, 1}.
  const auto order = [](const Rgb& p) {
    return std::array<int, 3>{(p[0] > p[1]) - (p[0] < p[1]), (p[1] > p[2]) - (p[1] < p[2]),
                              (p[0] > p[2]) - (p[0] < p[2])};
  };
  // Kept order: a strict order stays strict or becomes a tie, never flips.
  const auto keepsOrder = [&](const Rgb& in, const Rgb& out) {
    const std::array<int, 3> a = order(in), b = order(out);
    for (int i = 0; i < 3; ++i) {
      // A negative product means the pair has swapped. The second test catches a tie that was
      // broken, which the product, being 0, cannot show.
      if (a[i] * b[i] < 0 || (a[i] == 0 && b[i] != 0)) return false;
    }
    return true;
  };
  struct Kernel {
    const char* name;
    RowKernel fn;
    f32 param;
  };
  std::vector<Kernel> kernels;
  // Settings go through the same conversion functions as in StrengthsFromSettings, so the
  // strengths lie in the range real settings produce. The loop yields 18 kernels.
  for (i32 v : {-100, -60, -20, 20, 60, 100}) {
    kernels.push_back({"saturation", v < 0 ? ApplySaturationDecrease : ApplySaturationIncrease,
                       v < 0 ? SaturationDecreaseFactor(v) : SaturationIncreaseFactor(v)});
    kernels.push_back({"contrast", ApplyContrast, ContrastAmount(v)});
    kernels.push_back({"brightness", ApplyBrightness, BrightnessFactor(v)});
  }
  for (int n = 0; n < 3000; ++n) {
    Rgb p{unit(gen), unit(gen), unit(gen)};
    if (n % 10 == 0) p[1] = p[0];  // ties occur
    const f32 grey = unit(gen);
    for (const Kernel& k : kernels) {
      SCOPED_TRACE(testing::Message() << k.name << " " << k.param << " on " << p[0] << " " << p[1] << " " << p[2]);
      const Rgb out = Adjusted(k.fn, k.param, p);
      // The curve starts with slope -0.75 at 0 and at 1, so x + c S(x) has slope 1 - 0.75 c there,
      // which turns negative once c exceeds 4/3. Of the settings used, 100 gives c = 2 and is
      // exempt; 60 gives 1.2 and is still checked.
      if (k.fn != ApplyContrast || k.param <= 4.0f / 3.0f) {
        ASSERT_TRUE(keepsOrder(p, out)) << out[0] << " " << out[1] << " " << out[2];
      }
      const Rgb g = Adjusted(k.fn, k.param, {grey, grey, grey});
      ASSERT_TRUE(g[0] == g[1] && g[1] == g[2]) << grey;
      const f32 eff = k.param > 0.0f ? k.param : k.param / 3.0f;
      const Rgb curved{p[0] + eff * ContrastSCurve(p[0], 0.33f), p[1] + eff * ContrastSCurve(p[1], 0.33f),
                       p[2] + eff * ContrastSCurve(p[2], 0.33f)};
      // Strong contrast can push a dark pixel's luminance below 0, where
      // there is none to keep; such a pixel ends black in the output.
      const bool belowBlack = WorkingY(curved) <= 0.0;
      if (k.fn == ApplyContrast && !belowBlack) {
        ASSERT_NEAR(WorkingY(out), std::max(WorkingY(curved), 1e-12), 2e-6);
      }
      if (k.fn == ApplySaturationDecrease || k.fn == ApplySaturationIncrease) {
        ASSERT_NEAR(WorkingY(out), WorkingY(p), 2e-6);
      }
    }
  }
}

TEST(ColorAdjustments, SaturationEndpoints) {
  const std::vector<Rgb> pixels = {{1, 0, 0}, {0.6f, 0.3f, 0.1f}, {0.2f, 0.5f, 0.8f}, {0.0f, 0.7f, 0.35f}};
  for (const Rgb& p : pixels) {
    const f32 y = WorkingLuminance(p[0], p[1], p[2]);
    // A factor of 0 must give the luminance itself in all three channels, to the bit, with no
    // remainder of the old colour.
    EXPECT_TRUE(SameBits(Adjusted(ApplySaturationDecrease, 0.0f, p), Rgb{y, y, y}));
    for (f32 k : {0.3f, 0.8f}) EXPECT_NEAR(WorkingY(Adjusted(ApplySaturationDecrease, k, p)), y, 1e-6);
    for (f32 k : {1.16f, 1.8f, 2.6f}) {
      const Rgb out = Adjusted(ApplySaturationIncrease, k, p);
      EXPECT_NEAR(WorkingY(out), y, 1e-6);
      EXPECT_NEAR(Hue(out), Hue(p), 1e-5);
      // An increase may leave saturation where it was, as it does for pixels with a channel at 0,
      // but may not lower it beyond rounding.
      EXPECT_GE(HsvSaturation(out), HsvSaturation(p) - 1e-7);
    }
  }
  // A channel at 0 means full saturation: the gain is 1 and the pixel stays.
  for (const Rgb& p : {Rgb{1, 0, 0}, Rgb{0.0f, 0.7f, 0.35f}, Rgb{0.4f, 0.9f, 0.0f}})
    ExpectNearRgb(Adjusted(ApplySaturationIncrease, 2.6f, p), p, 1e-7);
  // Black has no luminance to divide by and stays black.
  EXPECT_TRUE(SameBits(Adjusted(ApplySaturationIncrease, 1.8f, {0, 0, 0}), Rgb{0, 0, 0}));
}

// Inputs below 0.000001 are raised to it, and NaN ends up there too, so later divisions by a
// balance value have a positive number. The minima and maxima are taken after that step, which is
// why shadowMin is 0.000001 and not -0.5.
TEST(ColorAdjustments, PrepareColorBalanceRaisesAndMeasures) {
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  const PreparedColorBalance cb =
      PrepareColorBalance(Balances({0.0f, -0.5f, 1.2f}, {0.000001f, 0.000002f, nan}, {0.9f, 0.8f, 0.85f}));
  EXPECT_EQ(cb.shadow[0], 0.000001f);
  EXPECT_EQ(cb.shadow[1], 0.000001f);
  EXPECT_EQ(cb.shadow[2], 1.2f);
  EXPECT_EQ(cb.midtone[0], 0.000001f);
  EXPECT_EQ(cb.midtone[1], 0.000002f);
  EXPECT_EQ(cb.midtone[2], 0.000001f);
  EXPECT_EQ(cb.shadowMin, 0.000001f);
  EXPECT_EQ(cb.shadowMax, 1.2f);
  EXPECT_EQ(cb.midtoneMin, 0.000001f);
  EXPECT_EQ(cb.midtoneMax, 0.000002f);
  EXPECT_EQ(cb.highlightMin, 0.8f);
  EXPECT_EQ(cb.highlightMax, 0.9f);
  // The falloff follows 2^(4 (1 - highlightMax)): a maximum of 0.9 gives 2^0.4 = 1.3195, one of
  // 1.3 gives 2^-1.2 = 0.4353, and a neutral 1 gives exactly 1.
  EXPECT_NEAR(cb.highlightFalloff, 1.3195079107728942, 1e-6);
  EXPECT_NEAR(cb.kneeLevel, 0.8463666666666667, 1e-6);  // blue term alone divided by 0.9

  const PreparedColorBalance neutral = PrepareColorBalance(Balances(kOnes, kOnes, kOnes));
  EXPECT_EQ(neutral.highlightFalloff, 1.0f);
  EXPECT_EQ(neutral.kneeLevel, 1.0f);
  const PreparedColorBalance raised = PrepareColorBalance(Balances(kOnes, kOnes, {1.3f, 1.1f, 1.0f}));
  EXPECT_NEAR(raised.highlightFalloff, 0.435275281648062, 1e-6);
  // The level is a weighted sum of the highlights in which the blue term is divided by the
  // maximum: 0.299 x 1.3 + 0.587 x 1.1 + 0.114 x 1.0 / 1.3 = 1.12209.
  EXPECT_NEAR(raised.kneeLevel, 1.1220923076923077, 1e-6);
}

TEST(ColorAdjustments, NeutralColorBalance) {
  const PreparedColorBalance cb = PrepareColorBalance(Balances(kOnes, kOnes, kOnes));
  // No shift: every pixel inside [0, 1] comes back (the luminance ratio is 1).
  for (const Rgb& p : {Rgb{0, 0, 0}, Rgb{0.1f, 0.2f, 0.05f}, Rgb{0.5f, 0.4f, 0.3f}, Rgb{0.9f, 0.7f, 0.6f},
                       Rgb{1.0f, 1.0f, 1.0f}, Rgb{0.999f, 0.2f, 0.8f}})
    ExpectNearRgb(Balance(cb, p), p, 1e-7);
  // Channels below 0 become 0; the others keep their values.
  ExpectNearRgb(Balance(cb, {-0.2f, 0.5f, 0.3f}), {0.0f, 0.5f, 0.3f}, 1e-7);
  // Above the knee level 1 the largest channel is brought to very nearly 1,
  // channels at or below 0.8 stay, those between are compressed towards 1.
  for (const Rgb& p : {Rgb{1.5f, 0.5f, 0.2f}, Rgb{0.3f, 4.0f, 0.79f}, Rgb{1.2f, 1.2f, 1.2f}, Rgb{2.0f, 0.9f, 0.1f},
                       Rgb{0.3f, 0.5f, 1.6f}}) {
    const Rgb out = Balance(cb, p);
    // If several channels share the maximum, as in {1.2, 1.2, 1.2}, the first is taken; the loop
    // below still tests the others.
    const int top = static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin());
    EXPECT_NEAR(out[top], 1.0f, 2e-6);
    for (int i = 0; i < 3; ++i) {
      if (p[i] <= 0.8f) {
        EXPECT_NEAR(out[i], p[i], 1e-7);
      } else {
        EXPECT_TRUE(out[i] > 0.8f && out[i] < p[i] && out[i] <= 1.000001f) << i;
      }
    }
  }
}

struct BalanceCase {
  std::string name;
  std::array<f32, 9> values;
  Rgb in;
  Rgb want;
};

void PrintTo(const BalanceCase& c, std::ostream* os) { *os << c.name; }

class ColorBalanceValues : public ::testing::TestWithParam<BalanceCase> {};

// Runs preparation and pixel step together, so an error in a prepared field also shows up here as
// a wrong colour.
TEST_P(ColorBalanceValues, MatchTheFormulas) {
  const BalanceCase& c = GetParam();
  ExpectNearRgb(Balance(PrepareColorBalance(c.values), c.in), c.want, 2e-6);
}

// Each record exercises one branch: shadows above 1 (the lift), midtones
// (luminance target), highlights above 1 and below 1 (the falloff), and the
// "Fashion" style's values; pixels run from dark to beyond the knee.
const std::array<f32, 9> kShadowLift = Balances({1.2f, 1.0f, 0.9f}, kOnes, kOnes);
const std::array<f32, 9> kMidtones = Balances(kOnes, {1.1f, 1.0f, 0.95f}, kOnes);
const std::array<f32, 9> kHighlightsUp = Balances(kOnes, kOnes, {1.3f, 1.1f, 1.0f});
// These values put the knee level at 0.846, so a pixel need not exceed 1 to be compressed:
// HighDownKnee reaches it with a largest channel of 0.9.
const std::array<f32, 9> kHighlightsDown = Balances(kOnes, kOnes, {0.9f, 0.8f, 0.85f});
const std::array<f32, 9> kFashion = Balances({0.959908604621887f, 0.985918879508972f, 1},
                                             {1, 0.985436677932739f, 0.965211689472198f},
                                             {1, 0.999989986419678f, 0.999989986419678f});

// With raised highlights the knee level is 1.122, so HighUpBright may end at 1.066, above white.
// The expected values are tied to the records above; changing a record means recomputing its rows.
INSTANTIATE_TEST_SUITE_P(
    ColorAdjustments, ColorBalanceValues,
    ::testing::Values(
        BalanceCase{"ShadowDark", kShadowLift, {0.1f, 0.2f, 0.05f}, {0.217728747f, 0.232387004f, 0.0788328222f}},
        BalanceCase{"ShadowMid", kShadowLift, {0.5f, 0.4f, 0.3f}, {0.541501905f, 0.415416902f, 0.304594821f}},
        BalanceCase{"ShadowKnee", kShadowLift, {1.3f, 0.6f, 0.2f}, {0.999999841f, 0.606674408f, 0.204783565f}},
        BalanceCase{"MidtoneDark", kMidtones, {0.1f, 0.2f, 0.05f}, {0.120540023f, 0.206631869f, 0.0499355585f}},
        BalanceCase{"MidtoneMid", kMidtones, {0.5f, 0.4f, 0.3f}, {0.582486797f, 0.428922096f, 0.301834068f}},
        BalanceCase{"MidtoneKnee", kMidtones, {1.3f, 0.6f, 0.2f}, {0.999999406f, 0.52995396f, 0.211941605f}},
        BalanceCase{"HighUpMid", kHighlightsUp, {0.5f, 0.4f, 0.3f}, {0.597071571f, 0.44868692f, 0.328566012f}},
        BalanceCase{"HighUpBright", kHighlightsUp, {0.9f, 0.7f, 0.6f}, {1.06647773f, 0.847207826f, 0.678024615f}},
        BalanceCase{"HighUpKnee", kHighlightsUp, {1.3f, 0.6f, 0.2f}, {1.01130146f, 0.874129547f, 0.444146873f}},
        BalanceCase{"HighDownDark", kHighlightsDown, {0.1f, 0.2f, 0.05f}, {0.103508238f, 0.197380282f, 0.0515941656f}},
        BalanceCase{"HighDownMid", kHighlightsDown, {0.5f, 0.4f, 0.3f}, {0.507606543f, 0.378519173f, 0.296946921f}},
        BalanceCase{"HighDownKnee", kHighlightsDown, {0.9f, 0.7f, 0.6f}, {0.886208426f, 0.600578106f, 0.557208369f}},
        BalanceCase{"FashionDark", kFashion, {0.1f, 0.2f, 0.05f}, {0.0985189225f, 0.198889563f, 0.0596102863f}},
        BalanceCase{"FashionBright", kFashion, {0.9f, 0.7f, 0.6f}, {0.900074293f, 0.700021854f, 0.59969273f}},
        BalanceCase{"FashionKnee", kFashion, {1.3f, 0.6f, 0.2f}, {0.9999984f, 0.594833763f, 0.213885326f}}),
    [](const auto& info) { return info.param.name; });

// Every row step walks its triplets one by one and stops at count: a row run
// gives, bit for bit, what the pixels give one at a time, and the triplet
// after count is left alone.
TEST(ColorAdjustments, RowStepsCoverExactlyCountPixels) {
  const std::vector<Rgb> pixels = {{0.6f, 0.3f, 0.1f}, {0.2f, 0.5f, 0.8f}, {0.5f, 0.5f, 0.5f},
                                   {0.0f, 0.7f, 0.35f}, {1.3f, 0.6f, 0.2f}, {0.05f, 0.02f, 0.04f},
                                   {0.9f, 0.9f, 0.2f}};
  const int count = static_cast<int>(pixels.size());
  const PreparedColorBalance cb = PrepareColorBalance(kFashion);
  struct Step {
    const char* name;
    RowKernel kernel;
    f32 param;
  };
  const Step steps[] = {{"saturation decrease", ApplySaturationDecrease, 0.6f},
                        {"saturation increase", ApplySaturationIncrease, 1.8f},
                        {"contrast", ApplyContrast, 0.7f},
                        {"brightness", ApplyBrightness, 1.9f},
                        {"colour balance", nullptr, 0.0f}};
  const f32 canary = -12345.0f;
  for (const Step& s : steps) {
    // Room for one pixel more than the steps are told about; its three floats hold the canary.
    std::vector<f32> row(3 * (pixels.size() + 1), canary);
    // Rgb is three adjacent floats, so the pixel list already has the layout of a row and can be
    // copied as one block.
    std::memcpy(row.data(), pixels.data(), pixels.size() * sizeof(Rgb));
    if (s.kernel) s.kernel(count, s.param, row.data());
    else ApplyColorBalance(count, cb, row.data());
    for (int i = 0; i < count; ++i) {
      const Rgb one = s.kernel ? Adjusted(s.kernel, s.param, pixels[i]) : Balance(cb, pixels[i]);
      EXPECT_EQ(std::memcmp(&row[3 * i], one.data(), sizeof(Rgb)), 0) << s.name << " pixel " << i;
    }
    for (int j = 0; j < 3; ++j) EXPECT_EQ(row[3 * count + j], canary) << s.name;
  }
}

}  // namespace
}  // namespace Vm::IC

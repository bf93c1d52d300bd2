/*
 * Runs the image filters on small images whose region is framed by a margin, then compares the
 * region with hand-worked values, an independent formula or another filter that must agree. Where
 * a filter computes rather than copies, the source margin is at least as wide as its reach,
 * because neighbours are read from the memory around the region. A snapshot taken after an image
 * is filled and before the filter runs lets the later unchanged checks show writes beyond the
 * permitted area. Random fills use fixed seeds, so a failure repeats. The final test reruns many
 * of the filters tile by tile to tie their results to the region's origin.
 */
#include "foundation/Filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "FilterTestImage.h"

namespace Vm::IC {
namespace {

using lumetra::test::FilterTestImage;
using std::ptrdiff_t;

// The smallest positive normal float and the largest finite one. Float convolutions are expected
// to clamp to this range, so a zero or negative sum is expected as kFltMin and not as 0.
constexpr f32 kFltMin = 1.1754944e-38f;
constexpr f32 kFltMax = 3.4028235e38f;

// Floats come from a bounded range, which keeps sums over small kernels finite. Integers keep the
// low bits of a 32-bit draw, so a 16-bit type can take its full range, negative values included
// for i16.
template <typename T>
T RandomSample(std::mt19937& gen) {
  if constexpr (std::is_same_v<T, f32>) {
    return std::uniform_real_distribution<f32>(-1000.0f, 1000.0f)(gen);
  } else {
    return static_cast<T>(gen());
  }
}

// The generator is built afresh in each call, so the contents depend on the seed and the image's
// shape alone. The in-place tests rely on this: they make two equal images by passing the same
// seed twice.
template <typename T>
void Randomise(FilterTestImage<T>& img, u32 seed) {
  std::mt19937 gen(seed);
  img.fillAll([&] { return RandomSample<T>(gen); });
}

// ---- One-dimensional float convolutions --------------------------------------

using FloatConvFn = void (*)(const CImageBuffer&, CImageBuffer&, const f32*, i32, i32);

// Ties a sample type, a channel count and a pair of convolutions together as one type, so the
// typed suite can run the same test bodies on each format. The image buffers carry no sample type
// in their C++ type, so a wrong pairing here would still compile.
template <typename T, u32 kChannels, FloatConvFn kVertical, FloatConvFn kHorizontal>
struct FloatMember {
  using Sample = T;
  static constexpr u32 channels = kChannels;
  // k points to taps coefficients, and centre is the index of the one that lies over the output
  // sample: tap j reads the sample at offset j - centre along the axis.
  static void Vertical(const CImageBuffer& s, CImageBuffer& d, const f32* k, i32 taps, i32 centre) {
    kVertical(s, d, k, taps, centre);
  }
  static void Horizontal(const CImageBuffer& s, CImageBuffer& d, const f32* k, i32 taps, i32 centre) {
    kHorizontal(s, d, k, taps, centre);
  }
  // The stored value of a float sum that needs no clamping.
  static T Stored(f32 v) {
    if constexpr (std::is_same_v<T, f32>) {
      // The lower clamp turns a zero sum into kFltMin, so float outputs away from the impulse are
      // expected to hold that value.
      return v == 0.0f ? kFltMin : v;
    } else {
      // The fraction is dropped, not rounded: 12.5 is stored as 12 and 6.25 as 6.
      return static_cast<T>(v);
    }
  }
};

using FloatMembers =
    ::testing::Types<FloatMember<i16, 1, ConvolveVertical_S16, ConvolveHorizontal_S16>,
                     FloatMember<u16, 1, ConvolveVertical_U16, ConvolveHorizontal_U16>,
                     FloatMember<u16, 3, ConvolveVertical_U16x3, ConvolveHorizontal_U16x3>,
                     FloatMember<f32, 1, ConvolveVertical_F32, ConvolveHorizontal_F32>>;

// The fixture holds no state. What differs between runs comes from TypeParam, one entry of
// FloatMembers at a time.
template <class M>
class FloatConvolution : public ::testing::Test {};
TYPED_TEST_SUITE(FloatConvolution, FloatMembers);

// An asymmetric kernel off its middle: the impulse comes back reversed,
// centred on the impulse, in its own channel only.
TYPED_TEST(FloatConvolution, ImpulseReturnsTheReversedKernel) {
  using T = typename TypeParam::Sample;
  const u32 ch = TypeParam::channels;
  // The taps are powers of two, so their products with 100 are exact (25, 50, 12.5, 6.25, 6.25)
  // and can be compared without a tolerance.
  const f32 kernel[] = {0.25f, 0.5f, 0.125f, 0.0625f, 0.0625f};
  const i32 centre = 1;
  // The impulse goes into the last channel, so with three channels a leak into the other two
  // shows. The outputs it reaches, rows 1 to 5 or columns 2 to 6, lie wholly inside the region.
  const ptrdiff_t y0 = 4, x0 = 5, c0 = ch - 1;
  for (const bool vertical : {true, false}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    FilterTestImage<T> src(11, 9, 4, ch, T{0});
    // 77 is not among the expected outputs, so a sample the filter fails to write is noticed.
    FilterTestImage<T> dst(11, 9, 2, ch, T{77});
    src.at(y0, x0, c0) = T{100};
    dst.snapshot();
    if (vertical) {
      TypeParam::Vertical(src.view(), dst.view(), kernel, 5, centre);
    } else {
      TypeParam::Horizontal(src.view(), dst.view(), kernel, 5, centre);
    }
    for (ptrdiff_t y = 0; y < 9; ++y) {
      for (ptrdiff_t x = 0; x < 11; ++x) {
        for (ptrdiff_t c = 0; c < ch; ++c) {
          // Output (y0 + centre - j) along the axis holds kernel[j] x 100.
          const ptrdiff_t along = vertical ? y0 + centre - y : x0 + centre - x;
          const bool onLine = vertical ? x == x0 : y == y0;
          // In the vertical pass row 5 gives along = 0 and 25, and row 1 gives along = 4 and 6.25.
          // Row 6 gives -1 and row 0 gives 5, both off the kernel, so 0 is expected there. The
          // range test must come before the kernel is indexed.
          const f32 v = (onLine && c == c0 && along >= 0 && along < 5) ? kernel[along] * 100.0f : 0.0f;
          ASSERT_EQ(dst.at(y, x, c), TypeParam::Stored(v)) << "at " << y << "," << x << "," << c;
        }
      }
    }
    EXPECT_TRUE(dst.unchangedOutsideRegion());
  }
}

// A centre outside 0 .. taps - 1, a null kernel or an empty one gives nothing to compute with. The
// filter is then expected to copy the source region, not to leave the destination as it was.
TYPED_TEST(FloatConvolution, UnusableKernelCopiesTheRegion) {
  using T = typename TypeParam::Sample;
  const f32 kernel[] = {0.2f, 0.6f, 0.2f};
  struct Case {
    const char* name;
    const f32* kernel;
    i32 taps, centre;
  };
  // With no taps even centre 0 lies outside the kernel, so that case is unusable although its
  // pointer is valid.
  const std::vector<Case> cases = {
      {"centre -1", kernel, 3, -1}, {"centre == taps", kernel, 3, 3}, {"null kernel", nullptr, 3, 1},
      {"no taps", kernel, 0, 0},
  };
  for (const Case& c : cases) {
    for (const bool vertical : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (vertical ? " vertical" : " horizontal"));
      FilterTestImage<T> src(7, 5, 2, TypeParam::channels);
      FilterTestImage<T> dst(7, 5, 2, TypeParam::channels);
      Randomise(src, 1);
      // A different seed from the source's makes a destination that was left unwritten fail the
      // comparison below.
      Randomise(dst, 2);
      dst.snapshot();
      if (vertical) {
        TypeParam::Vertical(src.view(), dst.view(), c.kernel, c.taps, c.centre);
      } else {
        TypeParam::Horizontal(src.view(), dst.view(), c.kernel, c.taps, c.centre);
      }
      // Comparing bytes demands an exact copy: negative floats must come through as they are,
      // without the clamp that a real convolution applies to its results.
      EXPECT_EQ(std::memcmp(dst.region().data(), src.region().data(), src.region().size() * sizeof(T)), 0);
      EXPECT_TRUE(dst.unchangedOutsideRegion());
    }
  }
}

// One output sample of a convolution over one line of samples: inputs[j]
// lies at offset j - centre from the output along the axis.
template <typename T>
T ConvolveLine(FloatConvFn fn, bool vertical, const std::vector<f32>& kernel, i32 centre,
               const std::vector<T>& inputs, u32 channels = 1, ptrdiff_t channel = 0) {
  // A margin as long as the kernel holds the inputs for any centre inside the kernel, whichever
  // axis is used. The single output sample has no margin of its own.
  FilterTestImage<T> src(1, 1, static_cast<u32>(kernel.size()), channels, T{0});
  FilterTestImage<T> dst(1, 1, 0, channels, T{0});
  for (size_t j = 0; j < inputs.size(); ++j) {
    // With three inputs and centre 1 they land at -1, 0 and 1. The index is made signed first,
    // because positions before the output are negative.
    const ptrdiff_t at = static_cast<ptrdiff_t>(j) - centre;
    (vertical ? src.at(at, 0, channel) : src.at(0, at, channel)) = inputs[j];
  }
  fn(src.view(), dst.view(), kernel.data(), static_cast<i32>(kernel.size()), centre);
  return dst.at(0, 0, channel);
}

// The order matters for the ends of the range: a sum is limited to what the sample type can hold
// and only then loses its fraction, so a large sum gives the limit and does not wrap.
TEST(FloatConvolution, IntegerResultsClampThenTruncateTowardZero) {
  struct Case {
    const char* name;
    FloatConvFn fn;
    bool vertical;
    std::vector<f32> kernel;
    i32 centre;
    // Kept as i32 so that one table serves both sample types. Each value must fit the type it is
    // narrowed to when the case runs.
    std::vector<i32> inputs;
    i32 expected;
    // Picks the sample type ConvolveLine builds its images with. It has to match fn, whose
    // signature does not show the type.
    bool signedSamples;
  };
  // In the first case -1.5 - 2 = -3.5 becomes -3, where rounding down would give -4; the 9 has
  // weight 0. The others: -2 x 20000 = -40000 stops at -32768, 5 - 9 = -4 becomes 0 for unsigned
  // samples, and 3 x 30000 = 90000 stops at 65535. A NaN sum compares false with both limits, so
  // its result depends on how the clamp is written; the top is the expected one.
  const std::vector<Case> cases = {
      {"-3.5 truncates to -3", ConvolveHorizontal_S16, false, {0.5f, 0.5f, 0.0f}, 1, {-3, -4, 9}, -3, true},
      {"below int16", ConvolveVertical_S16, true, {-2.0f}, 0, {20000}, -32768, true},
      {"above int16", ConvolveHorizontal_S16, false, {2.0f}, 0, {20000}, 32767, true},
      {"1.5 truncates to 1", ConvolveVertical_U16, true, {0.5f}, 0, {3}, 1, false},
      {"negative gives 0", ConvolveHorizontal_U16, false, {1.0f, -1.0f, 0.0f}, 1, {5, 9, 0}, 0, false},
      {"above uint16", ConvolveVertical_U16, true, {0.0f, 3.0f, 0.0f}, 1, {0, 30000, 0}, 65535, false},
      {"NaN kernel takes the top", ConvolveHorizontal_U16, false, {std::nanf("")}, 0, {5}, 65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signedSamples) {
      std::vector<i16> in(c.inputs.begin(), c.inputs.end());
      EXPECT_EQ(ConvolveLine<i16>(c.fn, c.vertical, c.kernel, c.centre, in), c.expected);
    } else {
      std::vector<u16> in(c.inputs.begin(), c.inputs.end());
      EXPECT_EQ(ConvolveLine<u16>(c.fn, c.vertical, c.kernel, c.centre, in), c.expected);
    }
  }
  // The three channels go through the same arithmetic.
  for (const bool vertical : {true, false}) {
    const FloatConvFn fn = vertical ? ConvolveVertical_U16x3 : ConvolveHorizontal_U16x3;
    // 3 x 1.5 = 4.5 truncates to 4 in channel 1, and 65535 x 1.5 = 98302.5 stops at 65535 in
    // channel 2.
    EXPECT_EQ(ConvolveLine<u16>(fn, vertical, {1.5f}, 0, {3}, 3, 1), 4);
    EXPECT_EQ(ConvolveLine<u16>(fn, vertical, {1.5f}, 0, {65535}, 3, 2), 65535);
  }
}

// Float results stay within kFltMin .. kFltMax, so later stages see no zero, negative, infinite or
// NaN sample from these filters.
TEST(FloatConvolution, FloatResultsClampToTheNormalRange) {
  struct Case {
    const char* name;
    std::vector<f32> kernel;
    i32 centre;
    std::vector<f32> inputs;
    f32 expected;
  };
  const f32 inf = std::numeric_limits<f32>::infinity();
  // The ramp gives 7 - 16 + 9 = 0, which is lifted to kFltMin, while 1e-30 already lies above that
  // limit and is kept. 1e30 x 1e10 exceeds the largest float and stops at kFltMax. Infinity plus
  // minus infinity is NaN, which goes to the top as it does for integer samples.
  const std::vector<Case> cases = {
      {"second difference of a ramp", {1.0f, -2.0f, 1.0f}, 1, {7.0f, 8.0f, 9.0f}, kFltMin},
      {"negative", {-1.0f}, 0, {5.0f}, kFltMin},
      {"tiny positive stays", {1.0f}, 0, {1e-30f}, 1e-30f},
      {"plain", {0.5f, 0.25f}, 0, {3.0f, 2.0f}, 2.0f},
      {"overflow", {1e30f}, 0, {1e10f}, kFltMax},
      {"minus infinity", {1.0f}, 0, {-inf}, kFltMin},
      {"NaN", {1.0f, 1.0f}, 0, {inf, -inf}, kFltMax},
  };
  for (const Case& c : cases) {
    for (const bool vertical : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (vertical ? " vertical" : " horizontal"));
      const FloatConvFn fn = vertical ? ConvolveVertical_F32 : ConvolveHorizontal_F32;
      EXPECT_EQ(ConvolveLine<f32>(fn, vertical, c.kernel, c.centre, c.inputs), c.expected);
    }
  }
}

// ---- Gaussian kernel and blur ------------------------------------------------

TEST(MakeGaussianKernel, WritesNormalisedTaps) {
  struct Case {
    i32 r;
    f64 sigma;
    std::vector<f32> expected;  // to four places
  };
  // For radius 1 and sigma 0.6 the weight one step out is exp(-1 / 0.72) = 0.2494 and the sum is
  // 1.4987, which gives 0.1664 beside a centre of 0.6672. A radius r yields 2r + 1 taps.
  const std::vector<Case> cases = {
      {1, 0.6, {0.1664f, 0.6672f, 0.1664f}},
      {2, 1.2, {0.0856f, 0.2427f, 0.3434f, 0.2427f, 0.0856f}},
      {0, 2.0, {1.0f}},
      {0, 0.0, {1.0f}},                      // a zero sigma is an impulse, not 0 / 0
      {2, 0.0, {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "r " << c.r << " sigma " << c.sigma);
    const f32 canary = -9.0f;
    // The function gets a bare pointer and no length, so two canaries on either side check that it
    // writes exactly 2r + 1 floats.
    std::vector<f32> out(c.expected.size() + 4, canary);
    MakeGaussianKernel(out.data() + 2, c.r, c.sigma);
    f64 sum = 0;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(out[i + 2], c.expected[i], 5e-5) << i;
      // This index mirrors i + 2 about the centre tap. With three taps the vector has 7 entries,
      // so i = 0 pairs out[2] with out[4]. The match must be exact, not merely close.
      EXPECT_EQ(out[i + 2], out[out.size() - 3 - i]) << "symmetric at " << i;
      sum += out[i + 2];
    }
    // The taps are rounded to float after scaling, so their sum may miss 1 by a little.
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_EQ(out[0], canary);
    EXPECT_EQ(out[1], canary);
    EXPECT_EQ(out[out.size() - 2], canary);
    EXPECT_EQ(out[out.size() - 1], canary);
  }
}

// The taps are stored as floats, summed in double, and scaled by the float
// reciprocal of that sum in single precision. Dividing in double instead
// changes four of these eleven taps by one unit in the last place.
TEST(MakeGaussianKernel, ScalesByTheFloatReciprocalOfTheSum) {
  // Hexadecimal literals name exact floats, so the vector comparison below notices a change of a
  // single unit in the last place.
  const std::vector<f32> expected = {0x1.22ad1cp-5f, 0x1.df3e7ap-5f, 0x1.61862cp-4f, 0x1.d2b850p-4f,
                                     0x1.13aea8p-3f, 0x1.236e6ep-3f, 0x1.13aea8p-3f, 0x1.d2b850p-4f,
                                     0x1.61862cp-4f, 0x1.df3e7ap-5f, 0x1.22ad1cp-5f};
  std::vector<f32> out(11);
  MakeGaussianKernel(out.data(), 5, 3.0);
  EXPECT_EQ(out, expected);
}

TEST(GaussianBlur, ImpulseOnOneAxisGivesTheKernel) {
  // sigma 0.6 on radius 1: taps {0.16637851, 0.6672430, 0.16637851}; the
  // other axis has radius 0, a single tap of 1.
  for (const bool vertical : {true, false}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    FilterTestImage<u16> src(7, 7, 1, 1, 0), dst(7, 7, 1, 1, 0), tmp(7, 7, 1, 1, 0);
    src.at(3, 3) = 10000;
    GaussianBlur_U16(src.view(), dst.view(), tmp.view(), vertical ? 0 : 1, vertical ? 1 : 0, 0.6f);
    for (ptrdiff_t y = 0; y < 7; ++y) {
      for (ptrdiff_t x = 0; x < 7; ++x) {
        const ptrdiff_t off = vertical ? y - 3 : x - 3;
        const bool onLine = vertical ? x == 3 : y == 3;
        // 10000 x 0.6672430 = 6672.4 and 10000 x 0.16637851 = 1663.8. The side value shows
        // truncation, since rounding would give 1664.
        const u16 expected = !onLine || off < -1 || off > 1 ? 0 : off == 0 ? 6672 : 1663;
        EXPECT_EQ(dst.at(y, x), expected) << y << "," << x;
      }
    }
  }
}

// A constant image stays constant (to one unit of truncation) and the blur
// reads no further than its radii: everything beyond them is poison.
TEST(GaussianBlur, ConstantStaysConstantWithinTheRadii) {
  struct Case {
    const char* name;
    i32 rx, ry;
    f32 sigma;
  };
  // A sigma of 0 or less is replaced on each axis by 0.6 times that axis's radius: radius 5 gives
  // 3, and the wide case uses 14.4 across and 0.6 down. Radius 255 is the largest accepted one, a
  // kernel of 511 taps.
  const std::vector<Case> cases = {
      {"derived sigma 3", 5, 5, 0.0f}, {"wide and flat", 24, 1, -1.0f}, {"tall", 1, 6, 0.8f},
      {"radius 0 across", 0, 3, 1.5f}, {"largest radius", 255, 2, 0.0f},
  };
  const u32 w = 13, h = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One more than the larger radius, so at least one ring of the original fill remains beyond
    // the rectangle that the blur may read.
    const u32 margin = static_cast<u32>(std::max(c.rx, c.ry)) + 1;
    {
      FilterTestImage<u16> src(w, h, margin, 1, 65535), dst(w, h, 2, 1, 1), tmp(w, h, margin, 1, 2);
      // The rectangle extends the region by ry rows and rx columns on each side, the most that the
      // two passes can read together. The samples left at 65535 would pull the result away from
      // 40000 if they were read.
      src.fillRect(-c.ry, -c.rx, h + 2 * c.ry, w + 2 * c.rx, [](auto, auto, auto) { return u16{40000}; });
      dst.snapshot();
      tmp.snapshot();
      GaussianBlur_U16(src.view(), dst.view(), tmp.view(), c.rx, c.ry, c.sigma);
      for (u16 v : dst.region()) ASSERT_NEAR(v, 40000, 1);
      EXPECT_TRUE(dst.unchangedOutsideRegion());
      // The scratch image may change only in the region's own rows, widened by rx columns on each
      // side. That is the output of a vertical first pass, and the horizontal pass then needs the
      // extra columns as its input.
      EXPECT_TRUE(tmp.unchangedOutside(0, -c.rx, h, w + 2 * c.rx));
    }
    {
      FilterTestImage<i16> src(w, h, margin, 1, 32767), dst(w, h, 2, 1, 1), tmp(w, h, margin, 1, 2);
      src.fillRect(-c.ry, -c.rx, h + 2 * c.ry, w + 2 * c.rx, [](auto, auto, auto) { return i16{-1000}; });
      GaussianBlur_S16(src.view(), dst.view(), tmp.view(), c.rx, c.ry, c.sigma);
      // Truncation goes toward zero, so a negative constant may come out one higher, as -999.
      for (i16 v : dst.region()) ASSERT_NEAR(v, -1000, 1);
    }
    {
      FilterTestImage<u16> src(w, h, margin, 3, 0), dst(w, h, 2, 3, 1), tmp(w, h, margin, 3, 2);
      // The three values lie far apart, so mixed-up channels miss by much more than the tolerance,
      // and 65535 would reveal a result that wraps past the top.
      const u16 rgb[3] = {100, 20000, 65535};
      src.fillRect(-c.ry, -c.rx, h + 2 * c.ry, w + 2 * c.rx, [&](auto, auto, auto ch) { return rgb[ch]; });
      dst.snapshot();
      GaussianBlur_U16x3(src.view(), dst.view(), tmp.view(), c.rx, c.ry, c.sigma);
      for (ptrdiff_t y = 0; y < h; ++y)
        for (ptrdiff_t x = 0; x < w; ++x)
          for (ptrdiff_t ch = 0; ch < 3; ++ch) ASSERT_NEAR(dst.at(y, x, ch), rgb[ch], 1);
      EXPECT_TRUE(dst.unchangedOutsideRegion());
    }
  }
}

// 0.6 x 5 = 3, so sigma 0 and sigma -2 must both match an explicit 3. The radii are equal on
// purpose: an explicit sigma serves both axes, whereas the derived one follows each radius.
TEST(GaussianBlur, NonPositiveSigmaUsesSixTenthsOfEachRadius) {
  FilterTestImage<u16> src(20, 16, 5), a(20, 16, 0), b(20, 16, 0), tmp(20, 16, 5);
  Randomise(src, 3);
  GaussianBlur_U16(src.view(), a.view(), tmp.view(), 5, 5, 0.0f);
  GaussianBlur_U16(src.view(), b.view(), tmp.view(), 5, 5, 3.0f);
  EXPECT_EQ(a.region(), b.region());
  GaussianBlur_U16(src.view(), b.view(), tmp.view(), 5, 5, -2.0f);
  EXPECT_EQ(a.region(), b.region());
}

TEST(GaussianBlur, RgbBlursLikeThreeGreyPlanes) {
  // The margin of 4 exceeds both radii, 3 across and 2 down.
  const u32 w = 19, h = 11, m = 4;
  FilterTestImage<u16> rgb(w, h, m, 3), rgbOut(w, h, 0, 3), rgbTmp(w, h, m, 3);
  Randomise(rgb, 4);
  GaussianBlur_U16x3(rgb.view(), rgbOut.view(), rgbTmp.view(), 3, 2, 0.0f);
  for (ptrdiff_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    FilterTestImage<u16> grey(w, h, m), out(w, h, 0), tmp(w, h, m);
    // The margin is copied along with the region, because the blur reads it. m is unsigned, so it
    // must be cast before it is negated; otherwise the start position would wrap to a huge value.
    grey.fillRect(-static_cast<ptrdiff_t>(m), -static_cast<ptrdiff_t>(m), h + 2 * m, w + 2 * m,
                  [&](ptrdiff_t y, ptrdiff_t x, ptrdiff_t) { return rgb.at(y, x, c); });
    GaussianBlur_U16(grey.view(), out.view(), tmp.view(), 3, 2, 0.0f);
    for (ptrdiff_t y = 0; y < h; ++y)
      for (ptrdiff_t x = 0; x < w; ++x) ASSERT_EQ(rgbOut.at(y, x, c), out.at(y, x)) << y << "," << x;
  }
}

TEST(GaussianBlur, DestinationMayBeTheSource) {
  FilterTestImage<i16> src(21, 9, 3), copy(21, 9, 3), out(21, 9, 0), tmp(21, 9, 3);
  Randomise(src, 5);
  Randomise(copy, 5);
  GaussianBlur_S16(src.view(), out.view(), tmp.view(), 3, 2, 0.0f);
  // Source and destination are the same memory here. The result can match the separate run only if
  // no source sample is overwritten while a later output still needs it.
  GaussianBlur_S16(copy.view(), copy.view(), tmp.view(), 3, 2, 0.0f);
  EXPECT_EQ(copy.region(), out.region());
}

TEST(GaussianBlur, RadiusOutsideTheKernelArraysCopies) {
  struct Case {
    i32 rx, ry;
  };
  // Only one radius of each pair is out of range, so both axes need their own check, at the low
  // end and at the high end.
  for (const Case& c : std::vector<Case>{{256, 1}, {1, 256}, {-1, 1}, {1, -1}}) {
    SCOPED_TRACE(testing::Message() << c.rx << " x " << c.ry);
    FilterTestImage<u16> src(6, 4, 1), dst(6, 4, 1, 1, 9), tmp(6, 4, 1, 1, 7);
    Randomise(src, 6);
    dst.snapshot();
    tmp.snapshot();
    GaussianBlur_U16(src.view(), dst.view(), tmp.view(), c.rx, c.ry, 1.0f);
    EXPECT_EQ(dst.region(), src.region());
    EXPECT_TRUE(dst.unchangedOutsideRegion());
    // An empty rectangle permits no change at all: the scratch image must be left alone when the
    // blur falls back to a copy.
    EXPECT_TRUE(tmp.unchangedOutside(0, 0, 0, 0));
  }
  // Zero radii with the derived (zero) sigma pass the image through.
  FilterTestImage<u16> src(6, 4, 0), dst(6, 4, 0), tmp(6, 4, 0);
  Randomise(src, 7);
  // Both kernels are the single tap 1, so samples pass through exactly. The images need no margin,
  // since a radius of 0 reaches no neighbour.
  GaussianBlur_U16(src.view(), dst.view(), tmp.view(), 0, 0, 0.0f);
  EXPECT_EQ(dst.region(), src.region());
}

// ---- Integer kernels ---------------------------------------------------------

using IntConvFn = void (*)(const CImageBuffer&, CImageBuffer&, const i32*, i32, i32, u32);

// The divisor is turned into a multiplier m = 65536 / divisor, rounded down, and the output is sum
// x m / 65536, rounded down and clamped to 0 .. 65535. With divisor 3, m is 21845 and 9000 x 21845
// / 65536 = 2999.95 gives 2999, where a true division would give 3000.
TEST(IntKernelConvolution, ScalesByTheTruncatedReciprocal) {
  struct Case {
    const char* name;
    std::vector<i32> kernel;
    u32 divisor;
    std::vector<u16> line;      // 9 samples along the axis, output at 2 .. 6
    std::vector<u16> expected;  // 5 outputs
  };
  // The taps add up to 1024, so that divisor keeps a constant unchanged. The negative ends produce
  // sums such as -102000, which must clamp to 0.
  const std::vector<i32> luma = {-102, 256, 716, 256, -102};
  const std::vector<Case> cases = {
      {"{1,2,1}/4 keeps a constant", {1, 2, 1}, 4, std::vector<u16>(9, 1000), std::vector<u16>(5, 1000)},
      {"{1,1,1}/3 scales by 21845/65536", {1, 1, 1}, 3, std::vector<u16>(9, 3000), std::vector<u16>(5, 2999)},
      // 716000 / 1024 = 699.2, 256000 / 1024 = 250, negative sums give 0.
      {"power-of-two divisor", luma, 1024, {0, 0, 0, 0, 1000, 0, 0, 0, 0}, {0, 250, 699, 250, 0}},
      // m = 65: 716000 x 65 / 65536 = 710.1, 256000 x 65 / 65536 = 253.9.
      {"other divisor", luma, 1000, {0, 0, 0, 0, 1000, 0, 0, 0, 0}, {0, 253, 710, 253, 0}},
      // The sum, 13107000000, does not fit 32 bits.
      {"large sums", {40000, 40000, 40000, 40000, 40000}, 65536, std::vector<u16>(9, 65535),
       std::vector<u16>(5, 65535)},
      {"negative sums clamp", {-1, 0, 0}, 1, std::vector<u16>(9, 500), std::vector<u16>(5, 0)},
  };
  for (const Case& c : cases) {
    for (const bool vertical : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (vertical ? " vertical" : " horizontal"));
      const IntConvFn fn = vertical ? ConvolveVertical_U16IntKernel : ConvolveHorizontal_U16IntKernel;
      // The region is five samples long on the tested axis and one sample wide on the other.
      const ptrdiff_t w = vertical ? 1 : 5, h = vertical ? 5 : 1;
      FilterTestImage<u16> src(w, h, 2), dst(w, h, 1, 1, 3);
      // The line starts two samples before the region: line[2] is the sample under the first
      // output, while line[0], line[1], line[7] and line[8] fall in the margin. Kernels of up to
      // five taps thus have full input at both ends.
      for (ptrdiff_t i = 0; i < 9; ++i) (vertical ? src.at(i - 2, 0) : src.at(0, i - 2)) = c.line[i];
      dst.snapshot();
      const i32 taps = static_cast<i32>(c.kernel.size());
      fn(src.view(), dst.view(), c.kernel.data(), taps, taps / 2, c.divisor);
      EXPECT_EQ(dst.region(), c.expected);
      EXPECT_TRUE(dst.unchangedOutsideRegion());
    }
  }
}

// Usable divisors run from 1 to 65536. Above that 65536 / divisor is 0, which would blank the
// image, so the filter is expected to copy instead.
TEST(IntKernelConvolution, UnusableParametersCopy) {
  const i32 kernel[] = {1, 2, 1};
  struct Case {
    const char* name;
    const i32* kernel;
    i32 centre;
    u32 divisor;
  };
  const std::vector<Case> cases = {
      {"null kernel", nullptr, 1, 4}, {"centre -1", kernel, -1, 4}, {"centre == taps", kernel, 3, 4},
      {"divisor 0", kernel, 1, 0},    {"divisor negative as signed", kernel, 1, 0x80000000u},
      {"divisor above 65536", kernel, 1, 65537},
  };
  for (const Case& c : cases) {
    for (const IntConvFn fn : {ConvolveVertical_U16IntKernel, ConvolveHorizontal_U16IntKernel}) {
      SCOPED_TRACE(c.name);
      FilterTestImage<u16> src(5, 4, 1), dst(5, 4, 1);
      Randomise(src, 8);
      dst.snapshot();
      fn(src.view(), dst.view(), c.kernel, 3, c.centre, c.divisor);
      EXPECT_EQ(dst.region(), src.region());
      EXPECT_TRUE(dst.unchangedOutsideRegion());
    }
  }
}

// ---- Convolve2D ----------------------------------------------------------------

TEST(Convolve2D, SingleRowsAndColumnsRunTheOneDimensionalPasses) {
  const i32 luma[] = {-102, 256, 716, 256, -102};
  // The same taps inside zero rows or columns of a larger kernel go through
  // the general path.
  const std::vector<i32> rowIn5x3 = {0, 0, 0, 0, 0, -102, 256, 716, 256, -102, 0, 0, 0, 0, 0};
  // The taps sit in the middle column, at indices 1, 4, 7, 10 and 13, because the kernel is stored
  // row by row.
  const std::vector<i32> colIn3x5 = {0, -102, 0, 0, 256, 0, 0, 716, 0, 0, 256, 0, 0, -102, 0};
  FilterTestImage<u16> src(23, 9, 3);
  Randomise(src, 9);
  for (const bool vertical : {true, false}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    FilterTestImage<u16> expected(23, 9, 0), direct(23, 9, 0), general(23, 9, 0);
    if (vertical) {
      ConvolveVertical_U16IntKernel(src.view(), expected.view(), luma, 5, 2, 1024);
      // Sizes are given as {columns, rows} and anchors as {column, row}, so {1, 5} with {0, 2} is
      // a single column of five taps centred on its third.
      Convolve2D(src.view(), direct.view(), luma, {1, 5}, {0, 2}, 1024);
      Convolve2D(src.view(), general.view(), colIn3x5.data(), {3, 5}, {1, 2}, 1024);
    } else {
      ConvolveHorizontal_U16IntKernel(src.view(), expected.view(), luma, 5, 2, 1024);
      Convolve2D(src.view(), direct.view(), luma, {5, 1}, {2, 0}, 1024);
      Convolve2D(src.view(), general.view(), rowIn5x3.data(), {5, 3}, {2, 1}, 1024);
    }
    EXPECT_EQ(direct.region(), expected.region());
    EXPECT_EQ(general.region(), expected.region());
  }
  // The one-dimensional forms take the anchor as their centre.
  FilterTestImage<u16> expected(23, 9, 0), direct(23, 9, 0);
  // Centre 1 is not the middle of five taps, so this comparison fails if the direct path takes
  // columns / 2 in place of the anchor. The kernel then reaches three samples to the right, the
  // full width of the source margin.
  ConvolveHorizontal_U16IntKernel(src.view(), expected.view(), luma, 5, 1, 1024);
  Convolve2D(src.view(), direct.view(), luma, {5, 1}, {1, 0}, 1024);
  EXPECT_EQ(direct.region(), expected.region());
}

// The general window is centred whatever the anchor, and the kernel is read
// row by row: an impulse returns the kernel turned by half a turn.
TEST(Convolve2D, GeneralWindowIsCentredAndReadRowByRow) {
  struct Case {
    FilterSize size;
    FilterAnchor anchor;
  };
  // The three 3 x 3 cases differ only in their anchor and must give the same image. The 4 x 2
  // window has even sides, so it is lopsided: it covers columns -2 .. 1 and rows -1 .. 0 around
  // the output.
  const std::vector<Case> cases = {{{3, 3}, {1, 1}}, {{3, 3}, {0, 0}}, {{3, 3}, {2, 2}}, {{4, 2}, {3, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.columns << "x" << c.size.rows << " anchor " << c.anchor.column
                                    << "," << c.anchor.row);
    std::vector<i32> kernel;
    // The taps are numbered from 1 upward and are all different, so each output value tells which
    // tap met the impulse.
    for (i32 i = 0; i < c.size.columns * c.size.rows; ++i) kernel.push_back(i + 1);
    const ptrdiff_t y0 = 3, x0 = 4;
    FilterTestImage<u16> src(9, 7, 3, 1, 0), dst(9, 7, 1, 1, 5);
    src.at(y0, x0) = 100;
    dst.snapshot();
    Convolve2D(src.view(), dst.view(), kernel.data(), c.size, c.anchor, 1);
    for (ptrdiff_t y = 0; y < 7; ++y) {
      for (ptrdiff_t x = 0; x < 9; ++x) {
        // The window of (y, x) starts at (y - rows / 2, x - columns / 2).
        const ptrdiff_t r = y0 - (y - c.size.rows / 2), col = x0 - (x - c.size.columns / 2);
        // For a 3 x 3 kernel the output at row 2, column 3 has its window start at row 1, column
        // 2. The impulse is then at r = 2, col = 2, the last tap, and gives 900. The output at row
        // 4, column 5 meets the first tap and gives 100.
        const bool inside = r >= 0 && r < c.size.rows && col >= 0 && col < c.size.columns;
        EXPECT_EQ(dst.at(y, x), inside ? 100 * kernel[r * c.size.columns + col] : 0) << y << "," << x;
      }
    }
    EXPECT_TRUE(dst.unchangedOutsideRegion());
  }
}

// The anchor has to lie inside the window even where the general path does not use it to place the
// window. An empty size therefore fails with any anchor, 0 included.
TEST(Convolve2D, UnusableParametersCopy) {
  const i32 kernel[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  struct Case {
    const char* name;
    const i32* kernel;
    FilterSize size;
    FilterAnchor anchor;
    u32 divisor;
  };
  const std::vector<Case> cases = {
      {"anchor column outside", kernel, {3, 3}, {3, 1}, 9}, {"anchor row outside", kernel, {3, 3}, {1, -1}, 9},
      {"null kernel", nullptr, {3, 3}, {1, 1}, 9},          {"divisor 0", kernel, {3, 3}, {1, 1}, 0},
      {"empty size", kernel, {0, 0}, {0, 0}, 9},            {"one row, centre outside", kernel, {3, 1}, {3, 0}, 9},
      {"divisor above 65536", kernel, {3, 3}, {1, 1}, 65537},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterTestImage<u16> src(6, 5, 2), dst(6, 5, 1);
    Randomise(src, 10);
    dst.snapshot();
    Convolve2D(src.view(), dst.view(), c.kernel, c.size, c.anchor, c.divisor);
    EXPECT_EQ(dst.region(), src.region());
    EXPECT_TRUE(dst.unchangedOutsideRegion());
  }
}

// ---- Box filter ------------------------------------------------------------------

// A constant shows the rounding of both passes, which differs by radius:
// e.g. 65535 through rx = 1 is 65534 after the horizontal pass, and the
// (sum + 1) / 3 of ry = 1 keeps it, where the general formula would not.
TEST(BoxFilter, RoundingOfBothPassesOnConstants) {
  struct Case {
    i32 rx, ry;
    u16 value, expected;
  };
  // Seven samples of 65535 show the general formula, (sum x m + 32768) >> 16 with m = 65536 / 7 =
  // 9362: the horizontal pass gives 65533 and the vertical pass lowers that to 65531. With {5, 1}
  // the loss comes from the horizontal pass alone, 40000 to 39995, since radius 1 keeps a constant
  // vertically.
  const std::vector<Case> cases = {
      {1, -1, 65535, 65534}, {1, -1, 1000, 1000}, {2, -1, 65535, 65534}, {3, -1, 65535, 65531},
      {2, 0, 65535, 65534},  {1, 4, 65535, 65527}, {5, 1, 40000, 39995}, {14, -1, 65535, 65485},
      {7, 2, 12345, 12345},
  };
  const u32 w = 9, h = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rx " << c.rx << " ry " << c.ry << " value " << c.value);
    // A negative ry stands for the same radius as rx, and the extents below need the resolved
    // value. An ry of 0 is not replaced: it means a window one row high.
    const i32 ry = c.ry < 0 ? c.rx : c.ry;
    const u32 margin = static_cast<u32>(std::max(c.rx, ry)) + 1;
    FilterTestImage<u16> src(w, h, margin, 1, 0), dst(w, h, 2, 1, 1), tmp(w, h, margin, 1, 2);
    // What lies beyond the two radii stays 0, so reading too far would lower the result.
    src.fillRect(-ry, -c.rx, h + 2 * ry, w + 2 * c.rx, [&](auto, auto, auto) { return c.value; });
    dst.snapshot();
    tmp.snapshot();
    BoxFilter(src.view(), dst.view(), tmp.view(), c.rx, c.ry);
    EXPECT_EQ(dst.region(), std::vector<u16>(w * h, c.expected));
    EXPECT_TRUE(dst.unchangedOutsideRegion());
    // The horizontal pass runs first here, the reverse of the Gaussian blur. It fills the region's
    // columns for ry extra rows above and below, which the vertical sums then use.
    EXPECT_TRUE(tmp.unchangedOutside(-ry, 0, h + 2 * ry, w));
  }
}

// One bright row in a horizontally constant image: the horizontal pass keeps
// small values, so the rows it reaches show the vertical rounding alone.
TEST(BoxFilter, VerticalPassRoundsByRadius) {
  struct Case {
    i32 rx, ry;
    u16 value, expected;
  };
  // Each pair of cases straddles the rounding threshold of its radius: the smaller value comes out
  // as 0 and the next one as 1.
  const std::vector<Case> cases = {
      {1, -1, 1, 0},  // (0 + 0 + 1 + 1) / 3
      {1, -1, 2, 1},  // (2 + 1) / 3
      {2, -1, 2, 0},  // (2 + 2) / 5
      {2, -1, 3, 1},  // (3 + 2) / 5
      {3, -1, 3, 0},  // (3 x 9362 + 32768) >> 16
      {3, -1, 4, 1},  // (4 x 9362 + 32768) >> 16
  };
  const u32 w = 5, h = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rx " << c.rx << " value " << c.value);
    FilterTestImage<u16> src(w, h, 4, 1, 0), dst(w, h, 0), tmp(w, h, 4);
    // The row also runs through the side margins, so a horizontal window on it sees a constant,
    // even at the region's edges.
    src.fillRect(4, -4, 1, w + 8, [&](auto, auto, auto) { return c.value; });
    BoxFilter(src.view(), dst.view(), tmp.view(), c.rx, c.ry);
    for (ptrdiff_t y = 0; y < h; ++y) {
      // ry is -1, so the vertical radius equals rx. For rx = 1 the windows of rows 3 to 5 contain
      // row 4, and the other rows stay 0.
      const u16 expected = (y >= 4 - c.rx && y <= 4 + c.rx) ? c.expected : 0;
      for (ptrdiff_t x = 0; x < w; ++x) EXPECT_EQ(dst.at(y, x), expected) << y << "," << x;
    }
  }
}

TEST(BoxFilter, NonPositiveRadiusCopiesAndDestinationMayBeTheSource) {
  for (const i32 rx : {0, -3}) {
    FilterTestImage<u16> src(8, 5, 1), dst(8, 5, 1), tmp(8, 5, 1, 1, 4);
    Randomise(src, 11);
    tmp.snapshot();
    // A horizontal radius of 0 or less is enough for a plain copy, whatever ry is. The scratch
    // image must not be touched, as the empty rectangle below demands.
    BoxFilter(src.view(), dst.view(), tmp.view(), rx, 2);
    EXPECT_EQ(dst.region(), src.region());
    EXPECT_TRUE(tmp.unchangedOutside(0, 0, 0, 0));
  }
  FilterTestImage<u16> src(30, 12, 4), copy(30, 12, 4), out(30, 12, 0), tmp(30, 12, 4);
  Randomise(src, 12);
  Randomise(copy, 12);
  BoxFilter(src.view(), out.view(), tmp.view(), 4, 3);
  // The in-place run starts from equal contents and must match the run into a separate image.
  BoxFilter(copy.view(), copy.view(), tmp.view(), 4, 3);
  EXPECT_EQ(copy.region(), out.region());
}

// ---- Window maximum and minimum --------------------------------------------------

TEST(RankFilter, WindowFollowsTheAnchor) {
  struct Case {
    FilterSize size;
    FilterAnchor anchor;
    // Rows and columns, relative to the impulse, whose window holds it.
    ptrdiff_t rowFrom, rowTo, colFrom, colTo;
  };
  // A window spans offsets -anchor .. size - 1 - anchor from its pixel, so the impulse is seen
  // from offsets anchor - (size - 1) up to anchor. For four rows with anchor row 3 that is 0 .. 3,
  // and for three with anchor 0 it is -2 .. 0.
  const std::vector<Case> cases = {
      {{3, 3}, {1, 1}, -1, 1, -1, 1},   // 3 x 3 dilation
      {{3, 3}, {0, 0}, -2, 0, -2, 0},   // window to the lower right of each pixel
      {{17, 3}, {8, 1}, -1, 1, -8, 8},
      {{2, 1}, {1, 0}, 0, 0, 0, 1},
      {{1, 4}, {0, 3}, 0, 3, 0, 0},
  };
  for (const bool max : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (max ? "max " : "min ") << c.size.columns << "x" << c.size.rows
                                      << " anchor " << c.anchor.column << "," << c.anchor.row);
      // Negative background: an unsigned comparison would pick it.
      const i16 background = max ? -5 : 5, impulse = max ? 100 : -300;
      const ptrdiff_t y0 = 5, x0 = 10;
      // The destination starts at 0, which is neither background nor impulse in either mode, so
      // unwritten samples are noticed.
      FilterTestImage<i16> src(21, 11, 9, 1, background), dst(21, 11, 1, 1, 0);
      src.at(y0, x0) = impulse;
      dst.snapshot();
      (max ? MaxFilter : MinFilter)(src.view(), dst.view(), c.size, c.anchor);
      for (ptrdiff_t y = 0; y < 11; ++y) {
        for (ptrdiff_t x = 0; x < 21; ++x) {
          const bool hit = y - y0 >= c.rowFrom && y - y0 <= c.rowTo && x - x0 >= c.colFrom && x - x0 <= c.colTo;
          ASSERT_EQ(dst.at(y, x), hit ? impulse : background) << y << "," << x;
        }
      }
      EXPECT_TRUE(dst.unchangedOutsideRegion());
    }
  }
}

// Here too the fallback is a copy of the region. A window of size 0 has no valid anchor, so {0, 0}
// is rejected as well.
TEST(RankFilter, AnchorOutsideTheWindowCopies) {
  struct Case {
    FilterSize size;
    FilterAnchor anchor;
  };
  for (const Case& c : std::vector<Case>{{{3, 3}, {3, 1}}, {{3, 3}, {1, 3}}, {{3, 3}, {-1, 1}}, {{0, 0}, {0, 0}}}) {
    for (const bool max : {true, false}) {
      FilterTestImage<i16> src(6, 4, 2), dst(6, 4, 1);
      Randomise(src, 13);
      dst.snapshot();
      (max ? MaxFilter : MinFilter)(src.view(), dst.view(), c.size, c.anchor);
      EXPECT_EQ(dst.region(), src.region());
      EXPECT_TRUE(dst.unchangedOutsideRegion());
    }
  }
}

// ---- Small utilities ------------------------------------------------------------

TEST(Fill, SetsEverySampleOfTheRegionOnly) {
  FilterTestImage<u16> a(7, 3, 2, 1, 5);
  a.snapshot();
  // The two bytes of the value differ, so a fill that repeats a single byte would fail.
  Fill_U16(0xBEEF, a.view());
  EXPECT_EQ(a.region(), std::vector<u16>(21, 0xBEEF));
  EXPECT_TRUE(a.unchangedOutsideRegion());

  FilterTestImage<f32> b(5, 4, 2, 1, 1.0f);
  b.snapshot();
  // The negative value is stored as it is: the fill does not apply the lower clamp of the float
  // convolutions.
  Fill_F32(-0.25f, b.view());
  EXPECT_EQ(b.region(), std::vector<f32>(20, -0.25f));
  EXPECT_TRUE(b.unchangedOutsideRegion());
}

// The result is still a float: values inside the range keep their fraction, as 65534.5 does, and
// only the ends are limited.
TEST(ClampToU16, ClampsWithNaNAtTheTop) {
  struct Case {
    f32 x, expected;
  };
  const f32 inf = std::numeric_limits<f32>::infinity();
  const std::vector<Case> cases = {
      {70000.0f, 65535.0f}, {65535.0f, 65535.0f}, {65534.5f, 65534.5f}, {123.5f, 123.5f}, {0.0f, 0.0f},
      {-1.0f, 0.0f},        {-0.0f, 0.0f},        {inf, 65535.0f},      {-inf, 0.0f},     {std::nanf(""), 65535.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const f32 r = ClampToU16(c.x);
    EXPECT_EQ(r, c.expected);
    // Comparison with == treats -0 and 0 as equal, so the sign bit is tested separately to make
    // sure that -0 becomes +0.
    EXPECT_FALSE(std::signbit(r));
  }
}

TEST(SquareShift, KeepsSixteenBitsOfTheShiftedSquare) {
  struct Case {
    u16 x;
    u32 shift;
    u16 expected;
  };
  // 65535^2 = 0xFFFE0001.
  const std::vector<Case> cases = {
      {65535, 16, 65534}, {256, 16, 1},       {255, 16, 0},      {65535, 0, 0x0001}, {65535, 8, 0xFE00},
      {65535, 20, 0x0FFF}, {65535, 31, 1},    {65535, 32, 0},    {65535, 40, 0},     {3, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " >> " << c.shift);
    // 37 samples: full vectors and a tail.
    FilterTestImage<u16> src(37, 2, 1, 1, c.x), dst(37, 2, 1, 1, 7);
    dst.snapshot();
    SquareShift(src.view(), dst.view(), c.shift);
    EXPECT_EQ(dst.region(), std::vector<u16>(74, c.expected));
    EXPECT_TRUE(dst.unchangedOutsideRegion());
    // This run works in place and destroys the source, so it has to follow the run into dst.
    SquareShift(src.view(), src.view(), c.shift);
    EXPECT_EQ(src.region(), std::vector<u16>(74, c.expected));
  }
}

// ---- Regions of interest -----------------------------------------------------------

using RegionFilter = std::function<void(const CImageBuffer&, CImageBuffer&, CImageBuffer&)>;

// top and left count from the origin of the whole region, margin excluded. The order here is top
// before left, whereas SetRoi is called with left first.
struct Tile {
  u32 top, left, width, height;
};

// Filtering a region tile by tile, each tile given as the region of the
// same views, gives the whole region's result: the filter honours the
// region's origin and reads its margin from the memory around it.
template <typename T>
void ExpectTilesGiveTheWhole(u32 w, u32 h, u32 m, u32 channels, const std::vector<Tile>& tiles,
                              const RegionFilter& run) {
  FilterTestImage<T> src(w, h, m, channels), whole(w, h, 0, channels), parts(w, h, 0, channels),
      tmp(w, h, m, channels);
  Randomise(src, 14);
  // The whole region must be filtered before the loop, because SetRoi below narrows the views of
  // src and tmp that both runs share.
  run(src.view(), whole.view(), tmp.view());
  for (const Tile& p : tiles) {
    // SetRoi counts from the start of the image memory, so the margin m is added for src and tmp
    // but not for parts, which has none. Source samples of neighbouring tiles then act as this
    // tile's margin.
    src.view().SetRoi(m + p.left, m + p.top, p.width, p.height);
    parts.view().SetRoi(p.left, p.top, p.width, p.height);
    tmp.view().SetRoi(m + p.left, m + p.top, p.width, p.height);
    run(src.view(), parts.view(), tmp.view());
  }
  // The tiles have to cover the region without gaps, since a sample outside all of them would
  // never be filtered into parts.
  EXPECT_EQ(parts.region(), whole.region());
}

TEST(FilterRegions, TilesGiveTheWholeResult) {
  struct Case {
    const char* name;
    RegionFilter run;
  };
  const i32 luma[] = {-102, 256, 716, 256, -102};
  const i32 k3x3[] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  // The taps add up to 2, so bright integer samples also pass through the upper clamp in the tiled
  // runs.
  const f32 k5[] = {0.1f, 0.5f, 0.8f, 0.5f, 0.1f};
  // The lambdas that use a kernel hold it by reference, so the kernel arrays must outlive these
  // tables.
  const std::vector<Case> grey16 = {
      {"box 3 x 2", [](auto& s, auto& d, auto& t) { BoxFilter(s, d, t, 3, 2); }},
      {"box 14", [](auto& s, auto& d, auto& t) { BoxFilter(s, d, t, 14, -1); }},
      {"blur", [](auto& s, auto& d, auto& t) { GaussianBlur_U16(s, d, t, 4, 3, 0.0f); }},
      {"luma rows", [&](auto& s, auto& d, auto&) { Convolve2D(s, d, luma, {5, 1}, {2, 0}, 1024); }},
      {"luma columns", [&](auto& s, auto& d, auto&) { Convolve2D(s, d, luma, {1, 5}, {0, 2}, 1024); }},
      {"3 x 3", [&](auto& s, auto& d, auto&) { Convolve2D(s, d, k3x3, {3, 3}, {1, 1}, 16); }},
      {"float rows", [&](auto& s, auto& d, auto&) { ConvolveHorizontal_U16(s, d, k5, 5, 2); }},
      {"float columns", [&](auto& s, auto& d, auto&) { ConvolveVertical_U16(s, d, k5, 5, 2); }},
      {"square", [](auto& s, auto& d, auto&) { SquareShift(s, d, 16); }},
  };
  // Wider than one strip of the box filter's column sums.
  const std::vector<Tile> wide = {{0, 0, 1000, 4}, {0, 1000, 3200, 4}, {4, 0, 4096, 5}, {4, 4096, 104, 5}};
  for (const Case& c : grey16) {
    SCOPED_TRACE(c.name);
    // The seams lie at column 1000 in the upper four rows and at column 4096 in the lower five.
    // The margin of 16 covers the largest reach in the table, the 14 of the second box filter.
    ExpectTilesGiveTheWhole<u16>(4200, 9, 16, 1, wide, c.run);
  }
  const std::vector<Tile> narrow = {{0, 0, 123, 3}, {0, 123, 177, 3}, {3, 0, 300, 5}};
  const std::vector<Case> signed16 = {
      {"max", [](auto& s, auto& d, auto&) { MaxFilter(s, d, {17, 3}, {8, 1}); }},
      {"min", [](auto& s, auto& d, auto&) { MinFilter(s, d, {5, 2}, {0, 1}); }},
      {"blur", [](auto& s, auto& d, auto& t) { GaussianBlur_S16(s, d, t, 24, 1, 0.0f); }},
      {"float rows", [&](auto& s, auto& d, auto&) { ConvolveHorizontal_S16(s, d, k5, 5, 2); }},
  };
  for (const Case& c : signed16) {
    SCOPED_TRACE(c.name);
    // The margin of 26 is set by the blur, which reaches 24 columns to each side.
    ExpectTilesGiveTheWhole<i16>(300, 8, 26, 1, narrow, c.run);
  }
  // The uneven split, 37 and 63 columns, serves both the three-channel and the float run. Their
  // margin of 6 covers the blur's vertical radius of 6.
  const std::vector<Tile> rgbTiles = {{0, 0, 37, 7}, {0, 37, 63, 7}};
  ExpectTilesGiveTheWhole<u16>(100, 7, 6, 3, rgbTiles, [](auto& s, auto& d, auto& t) {
    GaussianBlur_U16x3(s, d, t, 5, 6, 0.0f);
  });
  ExpectTilesGiveTheWhole<f32>(100, 7, 6, 1, rgbTiles, [&](auto& s, auto& d, auto&) {
    ConvolveVertical_F32(s, d, k5, 5, 2);
  });
}

}  // namespace
}  // namespace Vm::IC

/*
 * Exercises the colour conversions by checking matrices and transfer curves on their own first,
 * then whole pixels through ConvertColorSpace, then the HSV, Lab and LCh helpers. Expected results
 * come from three sources: properties such as inverses and round trips, fixed codes, and a
 * double-precision recomputation inside the tests. Convert runs a single pixel through the
 * conversion under test, and ExpectWithin compares two pixels channel by channel with a tolerance
 * in 16-bit code units. The tests share no mutable state, so they can run in any order.
 */
#include "foundation/ColorSpace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Vm::IC {
namespace {

using Rgb16 = std::array<u16, 3>;

// A refused conversion is reported with EXPECT_TRUE because GoogleTest's ASSERT macros return
// without a value and so can't be used in a function that returns one. The caller then goes on to
// compare whatever is in out, which starts as black.
Rgb16 Convert(int source, int destination, int gamutSwitch, const Rgb16& in) {
  Rgb16 out = {0, 0, 0};
  EXPECT_TRUE(ConvertColorSpace(source, destination, gamutSwitch, in.data(), out.data(), 1));
  return out;
}

// Appended one string at a time: a literal followed by a temporary string makes
// GCC 12 at -O3 report a false overlap (-Wrestrict) inside the insertion.
std::string Name(const Rgb16& v) {
  std::string name = "(";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) name += ", ";
    name += std::to_string(v[i]);
  }
  return name += ")";
}

// The limit holds for each channel separately, not for their sum. The u16 values are promoted to
// int before the subtraction, so 0 against 1 gives -1 and then 1, not a wrapped 65535.
void ExpectWithin(const Rgb16& actual, const Rgb16& expected, int units, const std::string& what) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(std::abs(actual[i] - expected[i]), units)
        << what << ": got " << Name(actual) << ", expected " << Name(expected);
  }
}

// The matrices are 3x3 in row order: in toXyz, row i yields one XYZ component and column j is the
// share of one RGB channel. Both directions are stored separately, so a change to one table
// without the other fails here.
TEST(ColorSpace, MatrixPairsAreInverseAndReferToD50) {
  const f64 d50[3] = {0.9642, 1.0, 0.8249};
  for (int space = 0; space < kColorSpaceCount; ++space) {
    const f64* toXyz = RgbToXyzMatrix(space);
    const f64* toRgb = XyzToRgbMatrix(space);
    ASSERT_NE(toXyz, nullptr);
    ASSERT_NE(toRgb, nullptr);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        f64 product = 0.0;
        for (int k = 0; k < 3; ++k) product += toRgb[3 * i + k] * toXyz[3 * k + j];
        EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-6) << space << " " << i << j;
      }
      // A row sum is that XYZ component for RGB (1, 1, 1), so the three sums together are the
      // white point. It has to be the same in each space, or white would pick up a tint when
      // converted.
      EXPECT_NEAR(toXyz[3 * i] + toXyz[3 * i + 1] + toXyz[3 * i + 2], d50[i], 1e-4) << space;
    }
  }
  // These two spaces must share their primaries to the last bit, hence the exact comparison
  // instead of a tolerance.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(RgbToXyzMatrix(Rec709)[i], RgbToXyzMatrix(Srgb)[i]);
    EXPECT_EQ(XyzToRgbMatrix(Rec709)[i], XyzToRgbMatrix(Srgb)[i]);
  }
  // Callers can tell an unknown space by the null pointer. 6 is the interesting value here, being
  // just past the valid numbers.
  for (int bad : {-1, 6, 100}) {
    EXPECT_EQ(RgbToXyzMatrix(bad), nullptr);
    EXPECT_EQ(XyzToRgbMatrix(bad), nullptr);
  }
}

TEST(ColorSpace, TransferCurvesJoinAtTheirBreakpointsAndInvert) {
  struct Curve {
    const char* name;
    f32 (*encode)(f32);
    f32 (*decode)(f32);
    f32 linearBreak;  // linear-light end of the linear segment
  };
  const std::vector<Curve> curves = {
      {"sRGB", SrgbEncode, SrgbDecode, 0.003130805f},
      {"Adobe RGB", AdobeRgbEncode, AdobeRgbDecode, 0.0017368f},
      {"ProPhoto", ProPhotoEncode, ProPhotoDecode, 1.0f / 512.0f},
      {"Rec. 709", Rec709Encode, Rec709Decode, 0.018053969f},
      {"2.4 power", Gamma24Encode, Gamma24Decode, 0.0043045f},
  };
  for (const Curve& c : curves) {
    // Black has to be exact in both directions, while white may miss 1 by float rounding.
    EXPECT_EQ(c.encode(0.0f), 0.0f) << c.name;
    EXPECT_EQ(c.decode(0.0f), 0.0f) << c.name;
    EXPECT_NEAR(c.encode(1.0f), 1.0f, 2e-7f) << c.name;
    EXPECT_NEAR(c.decode(1.0f), 1.0f, 2e-7f) << c.name;
    // Both branches meet where one ends and the other begins.
    const f32 below = std::nextafter(c.linearBreak, 0.0f);
    // The two neighbouring floats lie on either side of the break, so a step between the linear
    // and the power branch shows up directly as their difference. Encoding gets the looser limit
    // because it is steep near black and magnifies a small error in the break, while decoding
    // shrinks it.
    const f32 above = std::nextafter(c.linearBreak, 1.0f);
    EXPECT_NEAR(c.encode(below), c.encode(above), 2e-4f) << c.name;
    const f32 codedBreak = c.encode(c.linearBreak);
    EXPECT_NEAR(c.decode(std::nextafter(codedBreak, 0.0f)),
                c.decode(std::nextafter(codedBreak, 1.0f)), 2e-6f)
        << c.name;
    // Starting below 0 lets the strict comparison hold for the first sample too, where decode(0)
    // is 0. From there each of the 4097 samples must be greater than the one before, so two codes
    // never decode to the same light.
    f32 previous = -1.0f;
    for (int i = 0; i <= 4096; ++i) {
      const f32 y = static_cast<f32>(i) / 4096.0f;
      const f32 x = c.decode(y);
      EXPECT_GT(x, previous) << c.name << " " << y;
      previous = x;
      // The allowed error grows with the value: 4e-6 at black and 8e-6 at white.
      EXPECT_NEAR(c.encode(x), y, 4e-6f + 4e-6f * y) << c.name << " " << y;
    }
  }
  // The ProPhoto branches match exactly at the ends of the linear segments: (1/32)^1.8 = 1/512.
  EXPECT_EQ(ProPhotoDecode(0.03125f), 0.001953125f);
  // Exact equality is possible because 1/32 and 1/512 are powers of two, which a float holds
  // without rounding.
  EXPECT_EQ(ProPhotoEncode(0.001953125f), 0.03125f);
}

TEST(ColorSpace, EqualSpacesCopyAndBadSpacesWriteNothing) {
  const std::vector<u16> in = {1, 2, 3, 65535, 0, 40000};
  // Equal spaces are a plain copy, decided before the numbers are checked: 7 to 7 and -3 to -3
  // succeed although neither names a space. The copy must also work when source and destination
  // are the same buffer.
  for (int space : {0, 5, 7, -3}) {
    std::vector<u16> out(6, 0xBEEF);
    EXPECT_TRUE(ConvertColorSpace(space, space, 1, in.data(), out.data(), 2)) << space;
    EXPECT_EQ(out, in) << space;
    std::vector<u16> same = in;
    EXPECT_TRUE(ConvertColorSpace(space, space, 0, same.data(), same.data(), 2)) << space;
    EXPECT_EQ(same, in) << space;
  }
  struct Pair {
    int source, destination;
  };
  // Either end being out of range is enough to refuse the conversion. The 0xBEEF filling proves
  // that the output is left alone in that case, so a caller must not read it after a false result.
  for (const Pair p : {Pair{-1, 0}, Pair{0, 6}, Pair{6, 0}, Pair{2, -1}, Pair{9, 3}}) {
    std::vector<u16> out(6, 0xBEEF);
    EXPECT_FALSE(ConvertColorSpace(p.source, p.destination, 1, in.data(), out.data(), 2))
        << p.source << " " << p.destination;
    EXPECT_EQ(out, std::vector<u16>(6, 0xBEEF));
  }
  std::vector<u16> out(6, 0xBEEF);
  // A count of zero or below is no error: the call returns true and writes nothing.
  EXPECT_TRUE(ConvertColorSpace(ProPhotoRgb, Srgb, 1, in.data(), out.data(), 0));
  EXPECT_TRUE(ConvertColorSpace(ProPhotoRgb, Srgb, 1, in.data(), out.data(), -5));
  EXPECT_EQ(out, std::vector<u16>(6, 0xBEEF));
}

TEST(ColorSpace, WhiteAndBlackSurviveEveryConversion) {
  for (int source = 0; source < kColorSpaceCount; ++source) {
    for (int destination = 0; destination < kColorSpaceCount; ++destination) {
      for (int gamut : {0, 1}) {
        const std::string what = std::to_string(source) + " to " + std::to_string(destination) +
                                 " gamut " + std::to_string(gamut);
        // White may land one code low through rounding, but black has no such allowance. The gamut
        // step has to keep both ends as well, hence the loop over the switch.
        ExpectWithin(Convert(source, destination, gamut, {65535, 65535, 65535}),
                     {65535, 65535, 65535}, 1, what);
        EXPECT_EQ(Convert(source, destination, gamut, {0, 0, 0}), (Rgb16{0, 0, 0})) << what;
      }
    }
  }
}

// Expected codes worked out separately, in double precision, from the
// conversion steps (curves, matrix product, clamping, gamut step); single
// precision may round one unit the other way.
TEST(ColorSpace, ConvertsKnownColours) {
  struct Case {
    int source, destination, gamut;
    Rgb16 in, expected;
  };
  // The same input appears with different switch values to isolate the gamut step: {40000, 20000,
  // 10000} clamps to {65535, 0, 0} without it and becomes {65535, 8699, 8699} with it. Only the
  // value 1 turns the step on, as the row with 2 expects the direct result: 65535 in blue, against
  // 63134 for the same colour with 1.
  const std::vector<Case> cases = {
      {ProPhotoRgb, Srgb, 1, {40000, 20000, 10000}, {57389, 16447, 9294}},
      {ProPhotoRgb, Srgb, 1, {1000, 1500, 800}, {563, 1305, 558}},
      {ProPhotoRgb, Srgb, 1, {20000, 30000, 60000}, {0, 36603, 64152}},  // clamped
      {ProPhotoRgb, Srgb, 0, {0, 65535, 0}, {0, 65535, 0}},              // clamped
      {ProPhotoRgb, Rec2020, 1, {40000, 20000, 10000}, {45370, 18880, 8922}},
      {ProPhotoRgb, Rec2020, 1, {65535, 0, 0}, {65535, 0, 1635}},
      {ProPhotoRgb, Rec2020, 1, {1000, 1500, 800}, {281, 434, 217}},
      // NarrowGamut without the gamut step: the direct matrix, clamped per channel.
      {ProPhotoRgb, NarrowGamut, 0, {40000, 20000, 10000}, {65535, 0, 0}},
      {ProPhotoRgb, NarrowGamut, 2, {20000, 30000, 60000}, {0, 37524, 65535}},
      {ProPhotoRgb, NarrowGamut, 0, {50000, 8000, 12000}, {65535, 0, 11628}},
      // With it: reds desaturated, luminance kept.
      {ProPhotoRgb, NarrowGamut, 1, {40000, 20000, 10000}, {65535, 8699, 8699}},
      {ProPhotoRgb, NarrowGamut, 1, {20000, 30000, 60000}, {0, 34046, 63134}},
      {ProPhotoRgb, NarrowGamut, 1, {50000, 8000, 12000}, {65535, 20553, 26721}},  // hue 357
      {ProPhotoRgb, NarrowGamut, 1, {0, 65535, 0}, {0, 62016, 0}},
      {ProPhotoRgb, NarrowGamut, 1, {1000, 1500, 800}, {102, 2711, 819}},
      {AdobeRgb, NarrowGamut, 1, {65535, 0, 0}, {65535, 25973, 31152}},      // hue 0
      {AdobeRgb, NarrowGamut, 1, {65535, 29000, 0}, {65535, 36760, 28490}},  // hue 10
      {AdobeRgb, NarrowGamut, 1, {65535, 0, 23000}, {65535, 26238, 33833}},  // hue 354
      {AdobeRgb, NarrowGamut, 1, {65535, 0, 40000}, {65535, 26413, 43112}},  // hue 340
      {AdobeRgb, NarrowGamut, 1, {20000, 50000, 10000}, {0, 49752, 0}},
      {AdobeRgb, NarrowGamut, 1, {30000, 30000, 30000}, {32027, 32027, 32027}},
      {AdobeRgb, NarrowGamut, 1, {65535, 65535, 0}, {63388, 65535, 18607}},
      {AdobeRgb, NarrowGamut, 1, {0, 0, 65535}, {19189, 0, 54645}},
      {AdobeRgb, NarrowGamut, 1, {12000, 9000, 4000}, {16441, 10324, 0}},
      // Blue is the maximum, just above green: hue 187 when blue is tested first.
      {AdobeRgb, NarrowGamut, 1, {0, 62000, 65535}, {0, 58627, 60343}},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.source) + " to " + std::to_string(c.destination) +
                             " gamut " + std::to_string(c.gamut) + " of " + Name(c.in);
    ExpectWithin(Convert(c.source, c.destination, c.gamut, c.in), c.expected, 1, what);
  }
}

TEST(ColorSpace, ConvertsInPlaceAndRoundTrips) {
  // Moderately saturated sRGB colours, dark to bright, which lie inside every
  // gamut; each space starts from its own coding of them.
  std::vector<u16> srgb;
  // Red and blue move by a tenth around a fixed green, so base 3000 gives 2700, 3000 and 3300.
  // That makes 9 colours per base and 36 in all; the largest value, 57200, still fits in 16 bits.
  for (int base : {3000, 12000, 30000, 52000}) {
    for (int dr = -1; dr <= 1; ++dr) {
      for (int db = -1; db <= 1; ++db) {
        srgb.push_back(static_cast<u16>(base + dr * base / 10));
        srgb.push_back(static_cast<u16>(base));
        srgb.push_back(static_cast<u16>(base + db * base / 10));
      }
    }
  }
  const int count = static_cast<int>(srgb.size() / 3);
  for (int a = 0; a < kColorSpaceCount; ++a) {
    std::vector<u16> grid(srgb.size());
    // The switch stays 0 throughout this test, because the gamut step alters colours on purpose
    // and could not be undone by the way back.
    ASSERT_TRUE(ConvertColorSpace(Srgb, a, 0, srgb.data(), grid.data(), count));
    for (int b = 0; b < kColorSpaceCount; ++b) {
      if (a == b) continue;
      std::vector<u16> there(grid.size());
      ASSERT_TRUE(ConvertColorSpace(a, b, 0, grid.data(), there.data(), count));
      std::vector<u16> inPlace = grid;
      ASSERT_TRUE(ConvertColorSpace(a, b, 0, inPlace.data(), inPlace.data(), count));
      // In-place output must match to the bit, which requires a pixel's three inputs to be read
      // before any of its outputs is stored.
      EXPECT_EQ(inPlace, there) << a << " to " << b;
      std::vector<u16> back(grid.size());
      ASSERT_TRUE(ConvertColorSpace(b, a, 0, there.data(), back.data(), count));
      // 16-bit steps in the intermediate space are amplified by the ratio of
      // the two curves' slopes near black and, for the small NarrowGamut, by
      // its matrix's large coefficients.
      const int units = a == NarrowGamut || b == NarrowGamut ? 12 : 6;
      for (std::size_t i = 0; i < grid.size(); ++i) {
        EXPECT_LE(std::abs(back[i] - grid[i]), units) << a << " to " << b << " value " << i;
      }
    }
  }
}

TEST(ColorSpace, GamutStepKeepsGreysAndNeverRaisesLuminance) {
  const f64* proPhotoToXyz = RgbToXyzMatrix(ProPhotoRgb);
  const f64* xyzToAdobe = XyzToRgbMatrix(AdobeRgb);
  // Greys: no hue, no desaturation, and the same result as without the step.
  for (u16 v : {500, 9000, 33000, 60000}) {
    const Rgb16 grey = {v, v, v};
    // For a grey the three channels must agree with each other and also with the result of the
    // direct matrix, so that the step leaves neutral tones alone.
    const Rgb16 with = Convert(ProPhotoRgb, NarrowGamut, 1, grey);
    ExpectWithin(with, {with[0], with[0], with[0]}, 1, "grey " + Name(grey));
    ExpectWithin(with, Convert(ProPhotoRgb, NarrowGamut, 0, grey), 1, "grey " + Name(grey));
  }
  // Saturated colours in every direction: the luminance of the result never
  // exceeds that of the clamped Adobe RGB colour, and equals it unless a
  // channel had to be limited at 1.
  for (u16 r : {0, 20000, 45000, 65535}) {
    for (u16 g : {0, 20000, 45000, 65535}) {
      for (u16 b : {0, 20000, 45000, 65535}) {
        const Rgb16 in = {r, g, b};
        f64 linear[3];
        // From here to the clamp the test repeats the path to linear Adobe RGB: decode the
        // ProPhoto codes, go to XYZ, then to Adobe RGB limited to 0..1. The clamp matters, since
        // the luminance to be kept is that of the clamped colour.
        for (int i = 0; i < 3; ++i) linear[i] = ProPhotoDecode(in[i] / 65535.0f);
        f64 adobe[3];
        for (int i = 0; i < 3; ++i) {
          f64 xyz[3];
          for (int k = 0; k < 3; ++k) {
            xyz[k] = proPhotoToXyz[3 * k] * linear[0] + proPhotoToXyz[3 * k + 1] * linear[1] +
                     proPhotoToXyz[3 * k + 2] * linear[2];
          }
          adobe[i] = std::clamp(xyzToAdobe[3 * i] * xyz[0] + xyzToAdobe[3 * i + 1] * xyz[1] +
                                    xyzToAdobe[3 * i + 2] * xyz[2],
                                0.0, 1.0);
        }
        // These weights, like the ones for the narrow gamut below, add up to 1. White therefore
        // has luminance 1 in both spaces, and the two sums can be compared directly.
        const f64 ya = 0.30359688 * adobe[0] + 0.6227825 * adobe[1] + 0.0736206 * adobe[2];
        const Rgb16 out = Convert(ProPhotoRgb, NarrowGamut, 1, in);
        f64 narrow[3];
        bool limited = false;
        for (int i = 0; i < 3; ++i) {
          narrow[i] = Gamma24Decode(out[i] / 65535.0f);
          // A code of 65535 means the channel may have been cut off at 1 and lost light, so for
          // such a pixel only the upper bound is checked.
          limited = limited || out[i] == 65535;
        }
        const f64 yn = 0.1906182 * narrow[0] + 0.7109774 * narrow[1] + 0.0984044 * narrow[2];
        // One 16-bit step of the coded output moves the luminance this much at most.
        const f64 step = 1.5e-4;
        EXPECT_LE(yn, ya + step) << Name(in);
        if (!limited) {
          EXPECT_NEAR(yn, ya, step) << Name(in);
        }
      }
    }
  }
}

// The gamut step without its red desaturation, in double precision from
// Adobe RGB coded values: the narrow-gamut matrix, the luminance limit and
// fill, the 2.4 power curve.
Rgb16 GamutStepWithoutDesaturation(const Rgb16& in, f64& hue, f64& chroma) {
  f64 a[3];
  for (int i = 0; i < 3; ++i) a[i] = std::clamp<f64>(AdobeRgbDecode(in[i] / 65535.0f), 0.0, 1.0);
  const f64 mx = std::max({a[0], a[1], a[2]});
  const f64 mn = std::min({a[0], a[1], a[2]});
  chroma = mx - mn;
  // With no chroma the hue is set to 0, which avoids a division by zero and puts greys in the
  // range that the caller skips. Where two channels tie for the maximum, either formula gives the
  // same angle: for magenta (1, 0, 1), blue gives 60 + 240 = 300 and red gives -60, which wraps to
  // 300.
  hue = chroma <= 0 ? 0 : mx == a[2] ? 60 * (a[0] - a[1]) / chroma + 240
                        : mx == a[1] ? 60 * (a[2] - a[0]) / chroma + 120
                                     : 60 * (a[1] - a[2]) / chroma;
  // Reds leaning towards blue come out negative: (1, 0, 0.1) gives -6 and becomes 354.
  if (hue < 0) hue += 360;
  const f64 ya = 0.30359688 * a[0] + 0.6227825 * a[1] + 0.0736206 * a[2];
  // Each row adds up to about 1, so greys pass through unchanged. Raising negative channels to 0
  // adds light, which is why the scaling below is needed.
  f64 n[3] = {std::max(0.0, 2.2193143 * a[0] - 1.3211539 * a[1] + 0.101839446 * a[2]),
              std::max(0.0, -0.15891415 * a[0] + 1.2564114 * a[1] - 0.097497314 * a[2]),
              std::max(0.0, -0.065652266 * a[0] - 0.18964256 * a[1] + 1.2552948 * a[2])};
  const auto luminance = [&] { return 0.1906182 * n[0] + 0.7109774 * n[1] + 0.0984044 * n[2]; };
  // Scaling keeps the proportions between the channels. Pure red (1, 0, 0) arrives here as (2.219,
  // 0, 0) with luminance 0.423 against a target of 0.304, and is scaled to (1.593, 0, 0). The
  // divisor can't be 0, as it is greater than ya, which is never negative.
  if (const f64 yn = luminance(); yn > ya)
    for (f64& v : n) v *= ya / yn;
  for (f64& v : n) v = std::min(v, 1.0);
  // Since the weights add up to 1, adding the shortfall to all channels raises the luminance by
  // just that amount unless one hits the limit. The red above, cut to (1, 0, 0), lacks 0.113 and
  // ends at (1, 0.113, 0.113), whose luminance of 0.282 stays below the target. This must follow
  // the cut at 1, which creates the shortfall.
  if (const f64 yn = luminance(); ya > yn)
    for (f64& v : n) v = std::min(1.0, v + (ya - yn));
  Rgb16 out;
  for (int i = 0; i < 3; ++i) out[i] = static_cast<u16>(Gamma24Encode(static_cast<f32>(n[i])) * 65535.0 + 0.5);
  return out;
}

TEST(ColorSpace, GamutStepDesaturatesOnlyReds) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> code(0, 65535);
  int untouched = 0;
  for (int k = 0; k < 4000; ++k) {
    const Rgb16 in = {static_cast<u16>(code(random)), static_cast<u16>(code(random)), static_cast<u16>(code(random))};
    f64 hue = 0, chroma = 0;
    const Rgb16 reference = GamutStepWithoutDesaturation(in, hue, chroma);
    // The reference leaves out the desaturation, so it only applies to hues outside the red range,
    // which runs from 350 through 0 to 20 degrees.
    if (hue < 20 || hue > 350) continue;
    ExpectWithin(Convert(AdobeRgb, NarrowGamut, 1, in), reference, 1, "hue " + std::to_string(hue) + " of " + Name(in));
    ++untouched;
  }
  // Guards against a hue filter that skips nearly everything and lets the loop pass without
  // testing much.
  EXPECT_GT(untouched, 3000);
  // Mild reds, which the narrow gamut holds without clipping a channel to 0
  // (clipped ones end at the same colour once the luminance is restored),
  // lose saturation: a channel moves by more than rounding.
  for (const u16 base : {20000, 35000, 50000}) {
    for (const u16 red : {4000, 8000}) {
      for (const u16 green : {0, 700}) {  // hue 0 and a few degrees above
        const Rgb16 in = {static_cast<u16>(base + red), static_cast<u16>(base + green), base};
        f64 hue = 0, chroma = 0;
        const Rgb16 reference = GamutStepWithoutDesaturation(in, hue, chroma);
        // Confirms that the chosen input really is a red in the affected range, so that a failure
        // below points to the conversion and not to the test colour.
        ASSERT_LT(hue, 20) << Name(in);
        const Rgb16 out = Convert(AdobeRgb, NarrowGamut, 1, in);
        int moved = 0;
        // Takes the largest change over the three channels. It must exceed 1 because a single unit
        // is what the other comparisons accept as rounding.
        for (int i = 0; i < 3; ++i) moved = std::max(moved, std::abs(out[i] - reference[i]));
        EXPECT_GT(moved, 1) << "hue " << hue << " of " << Name(in);
      }
    }
  }
}

TEST(ColorSpace, HsvConversions) {
  struct Case {
    f32 r, g, b;
    f32 h, s, v;
  };
  // RGB runs from 0 to 255, hue is in degrees, and saturation and value are percentages. For {204,
  // 102, 51} the value is 204 / 2.55 = 80, the saturation (204 - 51) / 204 = 75 % and the hue 60 x
  // (102 - 51) / 153 = 20.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0, 0},
      {255, 255, 255, 0, 0, 100},
      {127.5f, 127.5f, 127.5f, 0, 0, 50},
      {255, 0, 0, 0, 100, 100},
      {255, 255, 0, 60, 100, 100},
      {0, 255, 0, 120, 100, 100},
      {0, 127.5f, 127.5f, 180, 100, 50},
      {0, 0, 255, 240, 100, 100},
      {255, 0, 255, 300, 100, 100},
      {255, 0, 63.75f, 345, 100, 100},
      {204, 102, 51, 20, 75, 80},
  };
  for (const Case& c : cases) {
    // No expected result is negative, so an output that the function fails to write is caught by
    // its starting value of -1.
    f32 h = -1, s = -1, v = -1;
    RgbToHsv(c.r, c.g, c.b, &h, &s, &v);
    EXPECT_NEAR(h, c.h, 1e-4f) << c.r << " " << c.g << " " << c.b;
    EXPECT_NEAR(s, c.s, 1e-4f) << c.r << " " << c.g << " " << c.b;
    EXPECT_NEAR(v, c.v, 1e-4f) << c.r << " " << c.g << " " << c.b;
    f32 r = -1, g = -1, b = -1;
    HsvToRgb(c.h, c.s, c.v, &r, &g, &b);
    EXPECT_NEAR(r, c.r, 1e-3f) << c.h << " " << c.s << " " << c.v;
    EXPECT_NEAR(g, c.g, 1e-3f) << c.h << " " << c.s << " " << c.v;
    EXPECT_NEAR(b, c.b, 1e-3f) << c.h << " " << c.s << " " << c.v;
  }

  struct Hsv {
    f32 h, s, v;
    f32 r, g, b;
  };
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  // Hues are not reduced modulo 360: -30 gives black, not the colour at 330, so callers have to
  // wrap angles themselves. Converting 1e30 or NaN to an integer is undefined in C++, which makes
  // them worth testing wherever a sector is picked from the hue.
  const std::vector<Hsv> edges = {
      {123, 0, 40, 102, 102, 102},   // no saturation: grey v x 2.55
      {360, 100, 100, 255, 0, 0},    // 360 is 0
      {-30, 100, 100, 0, 0, 0},      // outside the sectors: black
      {420, 100, 100, 0, 0, 0},
      {1e30f, 100, 100, 0, 0, 0},
      {nan, 100, 100, 0, 0, 0},
  };
  for (const Hsv& c : edges) {
    f32 r = -1, g = -1, b = -1;
    HsvToRgb(c.h, c.s, c.v, &r, &g, &b);
    EXPECT_NEAR(r, c.r, 1e-3f) << c.h;
    EXPECT_NEAR(g, c.g, 1e-3f) << c.h;
    EXPECT_NEAR(b, c.b, 1e-3f) << c.h;
  }

  // The step of 7.5 is exact in a float, so the loop visits 48 hues without drift. Saturation
  // starts at 5 because a grey has no hue to recover.
  for (f32 h = 0; h < 360; h += 7.5f) {
    for (f32 s : {5.0f, 50.0f, 100.0f}) {
      f32 r, g, b, h2, s2, v2;
      HsvToRgb(h, s, 70.0f, &r, &g, &b);
      RgbToHsv(r, g, b, &h2, &s2, &v2);
      EXPECT_NEAR(h2, h, 1e-3f) << h << " " << s;
      EXPECT_NEAR(s2, s, 1e-4f) << h << " " << s;
      EXPECT_NEAR(v2, 70.0f, 1e-4f) << h << " " << s;
    }
  }
}

TEST(ColorSpace, LabToLch) {
  struct Case {
    ColorTriplet lab, lch;
  };
  // Chroma is the length of (a, b) and hue its angle, brought into 0..360: (-3, 4) gives 5 and
  // 126.87, and (-10, -10) gives 225, not -135.
  const std::vector<Case> cases = {
      {{50, 0, 0}, {50, 0, 0}},
      {{50, 1e-7f, -1e-7f}, {50, 1.4142135e-7f, 0}},  // below the chroma threshold: hue 0
      {{70, 10, 0}, {70, 10, 0}},
      {{70, 0, 10}, {70, 10, 90}},
      {{30, -3, 4}, {30, 5, 126.869896f}},
      {{30, -10, -10}, {30, 14.142136f, 225}},
      {{30, 10, -10}, {30, 14.142136f, 315}},
  };
  for (const Case& c : cases) {
    const ColorTriplet lch = LabToLch(c.lab);
    // The tolerance scales with the expected value, from 2e-5 at 0 to about 0.0045 at 225 degrees.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(lch[i], c.lch[i], 2e-5f * (1 + c.lch[i])) << i;
  }
}

TEST(ColorSpace, LabConversionsAgreeWithTheRgbTables) {
  // White and black.
  const ColorTriplet white = ProPhotoToLab({1, 1, 1});
  EXPECT_NEAR(white[0], 100.0f, 1e-3f);
  EXPECT_NEAR(white[1], 0.0f, 1e-3f);
  EXPECT_NEAR(white[2], 0.0f, 1e-3f);
  const ColorTriplet black = ProPhotoToLab({0, 0, 0});
  for (f32 v : black) EXPECT_NEAR(v, 0.0f, 1e-4f);
  // The two inverse functions use different scales: ProPhoto comes back as 0..1, Adobe RGB as
  // 0..255.
  for (f32 v : LabToProPhoto({100, 0, 0})) EXPECT_NEAR(v, 1.0f, 1e-4f);
  for (f32 v : LabToAdobeRgb({100, 0, 0})) EXPECT_NEAR(v, 255.0f, 0.02f);
  for (f32 v : LabToAdobeRgb({0, 0, 0})) EXPECT_NEAR(v, 0.0f, 1e-3f);

  // Lab worked out in double precision from the Adobe RGB table (pure
  // 2.19921875 power) comes back to the coded colour.
  const f64* adobeToXyz = RgbToXyzMatrix(AdobeRgb);
  // This is the standard Lab function, a cube root with a straight line near 0, where the root
  // would become infinitely steep. Writing it out here keeps the expected Lab independent of the
  // functions under test.
  const auto f = [](f64 t) { return t > 0.008856452 ? std::cbrt(t) : 7.787037 * t + 0.13793103; };
  for (f32 r : {10.0f, 90.0f, 200.0f, 255.0f}) {
    for (f32 g : {0.0f, 60.0f, 255.0f}) {
      for (f32 b : {30.0f, 128.0f, 240.0f}) {
        const f64 lin[3] = {std::pow(r / 255.0, 2.19921875), std::pow(g / 255.0, 2.19921875),
                            std::pow(b / 255.0, 2.19921875)};
        f64 xyz[3];
        for (int i = 0; i < 3; ++i) {
          xyz[i] = adobeToXyz[3 * i] * lin[0] + adobeToXyz[3 * i + 1] * lin[1] +
                   adobeToXyz[3 * i + 2] * lin[2];
        }
        const f64 fy = f(xyz[1]);
        const ColorTriplet lab = {static_cast<f32>(116 * fy - 16),
                                  static_cast<f32>(500 * (f(xyz[0] / 0.96422) - fy)),
                                  static_cast<f32>(200 * (fy - f(xyz[2] / 0.82521)))};
        // Compared in linear light: the conversion's own constants (matrix and
        // white) agree with the table to about 0.05 %, and the pure power would
        // magnify that near 0 in coded values.
        const ColorTriplet back = LabToAdobeRgb(lab);
        for (int i = 0; i < 3; ++i) {
          EXPECT_NEAR(std::pow(back[i] / 255.0, 2.19921875), lin[i], 5e-4 * (1.0 + lin[i]))
              << r << " " << g << " " << b << " channel " << i;
        }

        // The same colour through HSV: HsbToLch is the LCh of that Lab.
        f32 h, s, v;
        RgbToHsv(r, g, b, &h, &s, &v);
        const ColorTriplet lch = HsbToLch(h, s, v);
        const ColorTriplet expected = LabToLch(lab);
        EXPECT_NEAR(lch[0], expected[0], 0.01f) << r << " " << g << " " << b;
        EXPECT_NEAR(lch[1], expected[1], 0.05f + 5e-4f * expected[1]) << r << " " << g << " " << b;
        // Near grey the angle depends on tiny differences in a and b, so hue is compared only
        // above a chroma of 1. The remainder takes the short way round the circle: 359.98 against
        // 0.01 counts as 0.03 apart, not 359.97.
        if (expected[1] > 1.0f) {
          EXPECT_NEAR(std::remainder(lch[2] - expected[2], 360.0f), 0.0f, 0.05f)
              << r << " " << g << " " << b;
        }
      }
    }
  }

  // ProPhoto through Lab and back.
  for (f32 r : {0.02f, 0.3f, 0.75f, 1.0f}) {
    for (f32 g : {0.0f, 0.5f, 0.9f}) {
      for (f32 b : {0.1f, 0.6f, 1.0f}) {
        // ProPhotoToLab takes values in 0..1 and LabToProPhoto returns them on that scale, so the
        // result can be compared with the input directly.
        const ColorTriplet back = LabToProPhoto(ProPhotoToLab({r, g, b}));
        EXPECT_NEAR(back[0], r, 1e-4f) << r << " " << g << " " << b;
        EXPECT_NEAR(back[1], g, 1e-4f) << r << " " << g << " " << b;
        EXPECT_NEAR(back[2], b, 1e-4f) << r << " " << g << " " << b;
      }
    }
  }
}

}  // namespace
}  // namespace Vm::IC

/*
 * Converts 16-bit RGB between six colour spaces and single colours between HSV, Lab, LCh and coded
 * RGB, with D50 XYZ as the common ground. One constant table, indexed by space number, holds the
 * matrices and transfer curves. The buffer conversion decodes each triplet to linear light,
 * applies one joined matrix, clamps, runs the narrow-gamut mapping if asked, and encodes with the
 * destination's curve. The scalar Lab functions use their own matrix constants and pure power
 * curves instead of the table. No state is kept between calls, so they need no particular order.
 */
#include "foundation/ColorSpace.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "foundation/NumericHelpers.h"

namespace Vm::IC {
namespace {

// The Rec. 2020 constants of the Rec. 709 curve.
constexpr f32 kRec709Alpha = 1.0992968f;
// The linear segment ends here on the linear side; on the coded side it ends at 4.5 * beta, about
// 0.0812. Encoder and decoder must share both constants, or the two curves stop being inverse.
constexpr f32 kRec709Beta = 0.018053969f;

}  // namespace

// The two pieces meet near 0.04045, which is the limit SrgbDecode tests. Negative input takes the
// linear branch, so the power never sees a negative base.
f32 SrgbEncode(f32 x) {
  if (x <= 0.003130805f) return 12.92f * x;
  return 1.055f * std::pow(x, 0.41666666f) - 0.055f;
}

f32 SrgbDecode(f32 y) {
  if (y <= 0.04045f) return y * 0.07739938f;
  return std::pow((y + 0.055f) / 1.055f, 2.4f);
}

// The exponent is 1 / 2.19921875.
f32 AdobeRgbEncode(f32 x) { return std::min(32.0f * x, std::pow(x, 0.45470694f)); }

// Taking the larger of line and power selects the linear part near black without a threshold. They
// cross at a coded value of about 0.0556, which is linear 0.00174, the same point where the
// encoder's minimum changes over.
f32 AdobeRgbDecode(f32 y) { return std::max(y * 0.03125f, std::pow(y, 2.19921875f)); }

// Linear below 1/512 when encoding and below 1/32 = 16 / 512 when decoding.
f32 ProPhotoEncode(f32 x) {
  if (x <= 0.001953125f) return 16.0f * x;
  return std::pow(x, 0.5555556f);
}

f32 ProPhotoDecode(f32 y) {
  if (y <= 0.03125f) return y * 0.0625f;
  return std::pow(y, 1.8f);
}

f32 Rec709Encode(f32 x) {
  const f32 alpha = kRec709Alpha;
  const f32 beta = kRec709Beta;
  if (x < beta) return 4.5f * x;
  return alpha * std::pow(x, 0.45f) - (alpha - 1.0f);
}

f32 Rec709Decode(f32 y) {
  const f32 alpha = kRec709Alpha;
  const f32 beta = kRec709Beta;
  if (y < 4.5f * beta) return y * 0.22222222f;
  return std::pow((y + alpha - 1.0f) / alpha, 2.2222223f);
}

f32 Gamma24Encode(f32 x) { return std::min(24.0f * x, std::pow(x, 0.41666666f)); }

f32 Gamma24Decode(f32 y) { return std::max(y * 0.041666668f, std::pow(y, 2.4f)); }

namespace {

using Curve = f32 (*)(f32);

// Everything ConvertColorSpace needs to know about one space. The entries are found by the numeric
// ColorSpace value, so their order in the table must follow the enum.
struct SpaceTable {
  f64 rgbToXyz[9];
  f64 xyzToRgb[9];
  Curve encode;
  Curve decode;
};

// D50-referred matrices, row by row; each pair is inverse to about six places.
constexpr SpaceTable kSpaces[kColorSpaceCount] = {
    // Srgb
    {{0.43604191457872, 0.38511456095708, 0.14304640532357,  //
      0.22248473826024, 0.71690486368563, 0.06061039805413,  //
      0.01392039070179, 0.09706811338307, 0.71391689142295},
     {3.13418617665615, -1.61721611545446, -0.4906929054305,  //
      -0.97874960901561, 1.91613341306813, 0.03343386979271,  //
      0.07196395340636, -0.22899468717514, 1.40574524339101},
     SrgbEncode,
     SrgbDecode},
    // AdobeRgb
    {{0.60974190476521, 0.20527367901674, 0.14918729707743,  //
      0.31111290807685, 0.62567472779537, 0.06321236412778,  //
      0.01946566432675, 0.06087483891136, 0.7445648922697},
     {1.96251517942671, -0.61065452991586, -0.34138249228479,  //
      -0.97874960901561, 1.91613341306813, 0.03343386979271,   //
      0.0287141702308, -0.14069628831801, 1.34925775576339},
     AdobeRgbEncode,
     AdobeRgbDecode},
    // ProPhotoRgb
    {{0.79769022029451, 0.13518849051119, 0.03132417005367,  //
      0.28804801990396, 0.71186047813872, 0.00009150195731,  //
      0, 0, 0.82490539550781},
     {1.34591784767777, -0.25560149462908, -0.05108024717906,  //
      -0.54461370294171, 1.50819653202208, 0.02051334541144,   //
      0, 0, 1.21226022456114},
     ProPhotoEncode,
     ProPhotoDecode},
    // Rec709: the sRGB matrices
    {{0.43604191457872, 0.38511456095708, 0.14304640532357,  //
      0.22248473826024, 0.71690486368563, 0.06061039805413,  //
      0.01392039070179, 0.09706811338307, 0.71391689142295},
     {3.13418617665615, -1.61721611545446, -0.4906929054305,  //
      -0.97874960901561, 1.91613341306813, 0.03343386979271,  //
      0.07196395340636, -0.22899468717514, 1.40574524339101},
     Rec709Encode,
     Rec709Decode},
    // Rec2020, with the Rec. 709 curve
    {{0.67348112070467, 0.1656721948471, 0.1250495653076,  //
      0.27904303513453, 0.67534381996111, 0.04561314490436,  //
      -0.00193341969936, 0.02998263986901, 0.79685617533816},
     {1.64723153925641, -0.39361514911594, -0.23596675150571,  //
      -0.68261871827898, 1.6476153492526, 0.0128106634992,     //
      0.02968101627045, -0.06294847488793, 1.2538770616919},
     Rec709Encode,
     Rec709Decode},
    // NarrowGamut
    {{0.31558715396155, 0.51534590704611, 0.13326981985172,  //
      0.19410038244527, 0.71570221705443, 0.0901974005003,   //
      0.03961946834778, 0.1812808417355, 0.60400508542453},
     {5.65144135678293, -3.90106995239762, -0.6643987150586,  //
      -1.54438321248652, 2.51821113801534, -0.03529179896691,  //
      0.09281376617535, -0.49990492555771, 1.70978833755812},
     Gamma24Encode,
     Gamma24Decode},
};

// Guards the table lookups, which take a plain int that may hold any value.
bool IsSpace(int space) { return space >= 0 && space < kColorSpaceCount; }

// Hue breakpoints (degrees) and red desaturation amounts of the gamut step.
constexpr f32 kHueBreaks[5] = {0.0f, 20.0f, 350.0f, 358.0f, 360.0f};
// The last amount equals the first, so the curve is continuous where hue 360 meets hue 0.
constexpr f32 kHueAmounts[5] = {0.36364f, 0.0f, 0.0f, 0.4f, 0.36364f};

// Interpolates linearly between the breakpoints: hue 10 gives half of 0.36364, about 0.182, and
// hue 354 gives 0.2. From 20 to 350 degrees the result is 0, so only reds are touched.
f32 RedDesaturation(f32 hue) {
  for (int i = 0; i + 1 < 5; ++i) {
    const f32 lo = kHueBreaks[i];
    const f32 hi = kHueBreaks[i + 1];
    if (lo <= hue && hue <= hi) {
      return kHueAmounts[i] + (kHueAmounts[i + 1] - kHueAmounts[i]) * (hue - lo) / (hi - lo);
    }
  }
  return 0.0f;
}

f32 NarrowLuminance(const f32 v[3]) {
  return 0.1906182f * v[0] + 0.7109774f * v[1] + 0.0984044f * v[2];
}

// Takes clamped Adobe RGB to NarrowGamut without raising the Adobe RGB
// luminance: strong reds are pulled towards grey first, and luminance lost to
// clipping is added back evenly.
void GamutMapAdobeToNarrow(f32 v[3]) {
  const f32 R = v[0];
  const f32 G = v[1];
  const f32 B = v[2];
  // The target luminance is taken from the untouched input, before desaturation changes the
  // channels.
  const f32 ya = 0.30359688f * R + 0.6227825f * G + 0.0736206f * B;

  const f32 maxv = std::max(R, std::max(G, B));
  const f32 minv = std::min(R, std::min(G, B));
  const f32 chroma = maxv - minv;
  // A grey has no hue and keeps 0. That selects a nonzero amount, but the zero chroma makes k
  // equal to 1 and leaves the colour as it is.
  f32 hue = 0.0f;
  if (chroma > 0.0f) {
    if (B == maxv) {
      hue = 60.0f * (R - G) / chroma + 240.0f;
    } else if (G == maxv) {
      hue = 60.0f * (B - R) / chroma + 120.0f;
    } else {
      hue = 60.0f * (G - B) / chroma;
      if (hue < 0.0f) hue += 360.0f;
    }
  }

  const f32 amount = RedDesaturation(hue);
  if (amount > 0.0f) {
    // The pull towards grey grows with the square of the chroma, so mild reds hardly change. Pure
    // red (1, 0, 0) has hue 0 and chroma 1, hence k = 0.636 and a result of about (0.744, 0.108,
    // 0.108).
    const f32 k = std::max(0.0f, 1.0f - amount * chroma * chroma);
    const f32 yd = 0.297345f * v[0] + 0.6273641f * v[1] + 0.07529089f * v[2];
    for (int i = 0; i < 3; ++i) v[i] = (v[i] - yd) * k + yd;
  }

  // NarrowGamut XYZ-to-RGB times Adobe RGB RGB-to-XYZ, in single precision.
  const f32 r = std::max(0.0f, 2.2193143f * v[0] - 1.3211539f * v[1] + 0.101839446f * v[2]);
  const f32 g = std::max(0.0f, -0.15891415f * v[0] + 1.2564114f * v[1] - 0.097497314f * v[2]);
  const f32 b = std::max(0.0f, -0.065652266f * v[0] - 0.18964256f * v[1] + 1.2552948f * v[2]);
  v[0] = r;
  v[1] = g;
  v[2] = b;

  const f32 yn = NarrowLuminance(v);
  // Cutting negative channels to 0 can raise the luminance, and scaling all three by one factor
  // lowers it without shifting the hue. Here yn exceeds a non-negative ya, so the division is
  // never by zero.
  if (yn > ya) {
    const f32 scale = ya / yn;
    for (int i = 0; i < 3; ++i) v[i] *= scale;
  }
  for (int i = 0; i < 3; ++i) v[i] = std::min(v[i], 1.0f);
  const f32 yc = NarrowLuminance(v);
  // The luminance weights add up to 1, so adding the same lift to each channel restores the loss
  // exactly unless a channel reaches 1. Pure red arrives as about (1.52, 0.007, 0.066), is cut to
  // 1 in red, and a lift of 0.101 makes it (1, 0.108, 0.168); red cannot rise, so part of the loss
  // remains.
  if (ya > yc) {
    const f32 lift = ya - yc;
    for (int i = 0; i < 3; ++i) v[i] = std::min(v[i] + lift, 1.0f);
  }
}

}  // namespace

const f64* RgbToXyzMatrix(int space) { return IsSpace(space) ? kSpaces[space].rgbToXyz : nullptr; }

const f64* XyzToRgbMatrix(int space) { return IsSpace(space) ? kSpaces[space].xyzToRgb : nullptr; }

bool ConvertColorSpace(int source, int destination, int gamutSwitch, const u16* in, u16* out,
                       int pixelCount) {
  if (source == destination) {
    // A negative count would turn into a huge size in the cast, and memmove allows the two buffers
    // to overlap.
    if (pixelCount > 0 && in != out) {
      std::memmove(out, in, static_cast<std::size_t>(pixelCount) * 3 * sizeof(u16));
    }
    return true;
  }
  if (!IsSpace(source) || !IsSpace(destination)) return false;

  const bool gamutStep = gamutSwitch == 1 && destination == NarrowGamut;
  // With the gamut step the matrix leads to linear Adobe RGB, the input GamutMapAdobeToNarrow
  // expects; that function then does the change to NarrowGamut itself. The encoding curve is the
  // destination's in both cases.
  const f64* toRgb = kSpaces[gamutStep ? static_cast<int>(AdobeRgb) : destination].xyzToRgb;
  f64 combined[9];
  // The matrices are joined in double precision and narrowed once, so each pixel costs a single
  // float matrix product.
  MatMul3x3d(toRgb, kSpaces[source].rgbToXyz, combined);
  f32 m[9];
  for (int i = 0; i < 9; ++i) m[i] = static_cast<f32>(combined[i]);
  const Curve decode = kSpaces[source].decode;
  const Curve encode = kSpaces[destination].encode;

  for (int p = 0; p < pixelCount; ++p) {
    const std::size_t at = static_cast<std::size_t>(p) * 3;
    f32 lin[3];
    // The factor is 1 / 65535. All three channels are read before any is written, which is what
    // lets out be the same buffer as in.
    for (int i = 0; i < 3; ++i) lin[i] = decode(static_cast<f32>(in[at + i]) * 1.5259022e-5f);
    f32 v[3];
    for (int i = 0; i < 3; ++i) {
      const f32 x = m[3 * i] * lin[0] + m[3 * i + 1] * lin[1] + m[3 * i + 2] * lin[2];
      // Colours outside the target gamut are clipped channel by channel. This also keeps negative
      // values away from the power curves.
      v[i] = std::clamp(x, 0.0f, 1.0f);
    }
    if (gamutStep) GamutMapAdobeToNarrow(v);
    // Every channel is in [0, 1] here, so the rounded code fits 16 bits.
    for (int i = 0; i < 3; ++i) {
      out[at + i] = static_cast<u16>(static_cast<int>(encode(v[i]) * 65535.0f + 0.5f));
    }
  }
  return true;
}

void HsvToRgb(f32 h, f32 s, f32 v, f32* r, f32* g, f32* b) {
  const f64 sat = s / 100.0;
  const f64 val = v / 100.0;
  f64 rr = 0.0;
  f64 gg = 0.0;
  f64 bb = 0.0;
  // Without saturation the hue has no effect and the result is a grey.
  if (sat == 0.0) {
    rr = gg = bb = val;
  } else {
    const f64 hue = h == 360.0f ? 0.0 : static_cast<f64>(h);
    // The sector stays a double until it is known to be 0 to 5, so any hue
    // (negative, huge or not a number) is safe to pass.
    const f64 sector = std::floor(hue / 60.0);
    const f64 f = hue / 60.0 - sector;
    const f64 p = (1.0 - sat) * val;
    const f64 q = (1.0 - f * sat) * val;
    const f64 t = (1.0 - (1.0 - f) * sat) * val;
    // A hue outside the six sectors leaves the result black: 370 gives sector 6, while exactly 360
    // was folded to 0 above. For h = 30 and full s and v, sector 0 with f = 0.5 gives (255, 127.5,
    // 0).
    if (sector >= 0.0 && sector <= 5.0) {
      const f64 sectors[6][3] = {{val, t, p}, {q, val, p}, {p, val, t},
                                 {p, q, val}, {t, p, val}, {val, p, q}};
      const f64* c = sectors[static_cast<int>(sector)];
      rr = c[0];
      gg = c[1];
      bb = c[2];
    }
  }
  *r = static_cast<f32>(rr * 255.0);
  *g = static_cast<f32>(gg * 255.0);
  *b = static_cast<f32>(bb * 255.0);
}

void RgbToHsv(f32 r, f32 g, f32 b, f32* h, f32* s, f32* v) {
  const f64 R = r / 255.0;
  const f64 G = g / 255.0;
  const f64 B = b / 255.0;
  const f64 maxv = std::max(R, std::max(G, B));
  const f64 minv = std::min(R, std::min(G, B));
  const f64 d = maxv - minv;
  f64 H = 0.0;
  f64 S = 0.0;
  // Black has no saturation or hue, and the test avoids dividing by zero. A nonzero S in turn
  // means d is nonzero, so the hue divisions are defined.
  if (maxv != 0.0) {
    S = d / maxv;
    if (S != 0.0) {
      if (R == maxv) {
        H = (G - B) / d;
      } else if (G == maxv) {
        H = (B - R) / d + 2.0;
      } else {
        H = (R - G) / d + 4.0;
      }
      H *= 60.0;
      // Only the red branch can go negative: (255, 0, 128) gives about -30.1 and becomes 329.9.
      if (H < 0.0) H += 360.0;
    }
  }
  *h = static_cast<f32>(H);
  *s = static_cast<f32>(S * 100.0);
  *v = static_cast<f32>(maxv * 100.0);
}

namespace {

// The cube root is replaced by a line near black, and both pieces give about 0.2069 at the limit.
// LabFInverse switches at that value, so the limits must change together.
f32 LabF(f32 t) { return t > 0.008856452f ? std::cbrt(t) : 7.787037f * t + 0.13793103f; }

f32 LabFInverse(f32 f) { return f > 0.20689656f ? f * f * f : (f - 0.13793103f) * 0.12841855f; }

// X and Z already divided by the white's X and Z.
ColorTriplet XyzToLab(f32 X, f32 Y, f32 Z) {
  const f32 fx = LabF(X);
  const f32 fy = LabF(Y);
  const f32 fz = LabF(Z);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

struct Xyz {
  f32 X, Y, Z;
};

// The factors are 1/116, 1/500 and 1/200, undoing XyzToLab. The white's Y is taken as 1.
Xyz LabToXyz(const ColorTriplet& lab, f32 whiteX, f32 whiteZ) {
  const f32 fy = (lab[0] + 16.0f) * 0.00862069f;
  const f32 fx = fy + lab[1] * 0.002f;
  const f32 fz = fy - lab[2] * 0.005f;
  return {LabFInverse(fx) * whiteX, LabFInverse(fy), LabFInverse(fz) * whiteZ};
}

}  // namespace

ColorTriplet HsbToLch(f32 h, f32 s, f32 b) {
  f32 rgb[3];
  HsvToRgb(h, s, b, &rgb[0], &rgb[1], &rgb[2]);
  // A pure power is used here, without the linear part near black that AdobeRgbDecode has.
  for (f32& c : rgb) c = std::pow(c / 255.0f, 2.1992188f);
  const f32 X = 0.6097559f * rgb[0] + 0.2052401f * rgb[1] + 0.149224f * rgb[2];
  const f32 Y = 0.3111242f * rgb[0] + 0.625656f * rgb[1] + 0.0632197f * rgb[2];
  const f32 Z = 0.0194811f * rgb[0] + 0.0608902f * rgb[1] + 0.7448387f * rgb[2];
  // White 0.96422, 1, 0.82521.
  return LabToLch(XyzToLab(X * 1.0371077f, Y, Z * 1.2118127f));
}

ColorTriplet LabToLch(const ColorTriplet& lab) {
  const f32 a = lab[1];
  const f32 b = lab[2];
  const f32 C = std::sqrt(a * a + b * b);
  f32 hue = 0.0f;
  // Near-neutral colours get hue 0, because the angle of a tiny a and b would be mere rounding
  // noise. Otherwise atan2 gives -180 to 180, which is moved to 0 to 360: a = 0, b = -10 becomes
  // 270.
  if (C > 1e-6f) {
    hue = std::atan2(b, a) * 57.29578f;
    if (hue < 0.0f) hue += 360.0f;
  }
  return {lab[0], C, hue};
}

ColorTriplet LabToAdobeRgb(const ColorTriplet& lab) {
  const Xyz c = LabToXyz(lab, 0.96422f, 0.82521f);
  // Colours outside Adobe RGB give negative channels, and a fractional power of those would be not
  // a number, so they are cut to 0 first.
  const f32 r = std::max(0.0f, 1.9624274f * c.X - 0.6105343f * c.Y - 0.3413404f * c.Z);
  const f32 g = std::max(0.0f, -0.9787684f * c.X + 1.9161415f * c.Y + 0.033454f * c.Z);
  const f32 b = std::max(0.0f, 0.0286869f * c.X - 0.1406752f * c.Y + 1.3487655f * c.Z);
  return {std::pow(r, 0.45470694f) * 255.0f, std::pow(g, 0.45470694f) * 255.0f,
          std::pow(b, 0.45470694f) * 255.0f};
}

ColorTriplet LabToProPhoto(const ColorTriplet& lab) {
  // This white differs slightly from the one in LabToAdobeRgb. ProPhotoToLab divides by the same
  // pair, so a round trip needs both functions to agree.
  const Xyz c = LabToXyz(lab, 0.9642029f, 0.8249054f);
  const f32 r = std::max(0.0f, 1.3459178f * c.X - 0.2556015f * c.Y - 0.051080246f * c.Z);
  const f32 g = std::max(0.0f, -0.5446137f * c.X + 1.5081965f * c.Y + 0.020513345f * c.Z);
  const f32 b = std::max(0.0f, 1.2122602f * c.Z);
  // 1 / 1.80078125, with no linear segment.
  return {std::pow(r, 0.55531454f), std::pow(g, 0.55531454f), std::pow(b, 0.55531454f)};
}

// Channels must not be negative, since the fractional power has no real result for them.
ColorTriplet ProPhotoToLab(const ColorTriplet& rgb) {
  const f32 R = std::pow(rgb[0], 1.8007813f);
  const f32 G = std::pow(rgb[1], 1.8007813f);
  const f32 B = std::pow(rgb[2], 1.8007813f);
  const f32 X = 0.7976902f * R + 0.13518849f * G + 0.03132417f * B;
  const f32 Y = 0.28804803f * R + 0.7118605f * G + 0.000091502f * B;
  const f32 Z = 0.8249054f * B;
  return XyzToLab(X * 1.0371262f, Y, Z * 1.2122602f);
}

}  // namespace Vm::IC

#pragma once
// Colour arithmetic: the RGB colour spaces with their transfer curves and
// matrices, conversion of 16-bit RGB triplets between them, and the scalar
// conversions between HSV, CIE Lab, LCh, Adobe RGB and ProPhoto RGB. Every RGB
// space is referred to the D50 white through CIE XYZ. All functions are pure.
#include <array>

#include "foundation/Types.h"

namespace Vm::IC {

enum ColorSpace : i32 {
  Srgb = 0,
  AdobeRgb = 1,
  ProPhotoRgb = 2,
  Rec709 = 3,       // sRGB primaries, Rec. 709 curve
  Rec2020 = 4,      // Rec. 709 curve
  NarrowGamut = 5,  // 2.4 power curve
};
inline constexpr int kColorSpaceCount = 6;

// Transfer curves on single-precision values in [0, 1]: encoding takes linear
// light to the coded value, decoding the reverse.
f32 SrgbEncode(f32 x);
f32 SrgbDecode(f32 y);
f32 AdobeRgbEncode(f32 x);
f32 AdobeRgbDecode(f32 y);
f32 ProPhotoEncode(f32 x);
f32 ProPhotoDecode(f32 y);
f32 Rec709Encode(f32 x);
f32 Rec709Decode(f32 y);
f32 Gamma24Encode(f32 x);
f32 Gamma24Decode(f32 y);

// Row-major 3x3 matrices of a space, linear RGB to XYZ (D50) and back; null
// for a value that is no colour space.
const f64* RgbToXyzMatrix(int space);
const f64* XyzToRgbMatrix(int space);

// Converts pixelCount RGB triplets (0 to 65535, no gaps) from source to
// destination; out may be in. Equal spaces copy. gamutSwitch 1 with the
// NarrowGamut destination maps through Adobe RGB with a red desaturation and a
// luminance limit instead of clamping the direct matrix. False, with nothing
// written, when a space is out of range.
bool ConvertColorSpace(int source, int destination, int gamutSwitch, const u16* in, u16* out,
                       int pixelCount);

// {L, a, b}, {L, C, h} (h in degrees) or {R, G, B}.
using ColorTriplet = std::array<f32, 3>;

// h in degrees, s and v in percent; r, g, b in 0 to 255.
void HsvToRgb(f32 h, f32 s, f32 v, f32* r, f32* g, f32* b);
// r, g, b in 0 to 255; h in [0, 360), s and v in percent.
void RgbToHsv(f32 r, f32 g, f32 b, f32* h, f32* s, f32* v);
// Hue, saturation and brightness as for HsvToRgb, read as Adobe RGB, to CIE
// LCh (D50).
ColorTriplet HsbToLch(f32 h, f32 s, f32 b);
ColorTriplet LabToLch(const ColorTriplet& lab);
// Coded Adobe RGB in 0 to 255 (not limited above).
ColorTriplet LabToAdobeRgb(const ColorTriplet& lab);
// Coded ProPhoto RGB in 0 to 1, through a pure 1.80078125 power.
ColorTriplet LabToProPhoto(const ColorTriplet& lab);
ColorTriplet ProPhotoToLab(const ColorTriplet& rgb);

}  // namespace Vm::IC

#include "engine/ColorEdits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "foundation/TextNumbers.h"

namespace Vm::IC {
namespace {

// Tokens 0 to 13 are required; up to four more may follow: hue pull, invert flag, chroma pull and
// lightness pull.
constexpr std::size_t kMinTokens = 14;
constexpr std::size_t kMaxTokens = 18;

[[noreturn]] void Fail(const char* message) { throw ColorCorrectionParseError(message); }

// Lets a value that is not a number through unchanged.
f32 Clamp(f32 x, f32 lo, f32 hi) { return x < lo ? lo : (x > hi ? hi : x); }

// One step of 360 brings every ordinary angle into [0, 360); anything further
// out (or rounded up to 360 by the step) is reduced exactly, without a loop.
f32 Wrap360(f32 x) {
  if (x < 0.0f) {
    x += 360.0f;
  } else if (x >= 360.0f) {
    x -= 360.0f;
  }
  // Two cases get here: -725 is still -365 after one step, and fmod makes it -5 and then 355; a
  // tiny negative such as -1e-9 was rounded up to 360 and becomes 0. A NaN fails all these tests
  // and is returned.
  if (x < 0.0f || x >= 360.0f) {
    x = std::fmod(x, 360.0f);
    if (x < 0.0f) x += 360.0f;
    if (x >= 360.0f) x = 0.0f;
  }
  return x;
}

// Changes are held within this many units (degrees, percent, lightness):
// far beyond anything that moves a colour further, yet so far from the float
// limit that sums of them, and their products with a chroma, stay finite.
// Without the bound, changes near the limit add up to an infinity, and the
// angle of an infinity or its product with a grey's zero chroma is not a
// number, which turns table nodes black.
constexpr f32 kMaxChange = 1e30f;
// Hue sums beyond this are reduced by whole turns, so that the colour's own
// hue still counts in the result.
constexpr f32 kMaxHueChange = 1e6f;

// A term of opposite infinities (a pull and a change near the limit) counts
// as no change.
f32 BoundedChange(f32 x) { return std::isnan(x) ? 0.0f : Clamp(x, -kMaxChange, kMaxChange); }

void AddChange(f32& sum, f32 term) { sum = BoundedChange(sum + BoundedChange(term)); }

void AddHueChange(f32& sum, f32 term) {
  AddChange(sum, term);
  if (std::fabs(sum) > kMaxHueChange) sum = std::fmod(sum, 360.0f);
}

// Shortest way round the circle between two angles in [0, 360].
f32 CircularDistance(f32 a, f32 b) {
  // For 350 and 10 the plain difference is 340, so the way round through 0 gives 20.
  const f32 d = std::fabs(a - b);
  return d > 180.0f ? 360.0f - d : d;
}

// Share of a soft edge of the given width still reached at distance d >= 0
// beyond the range: t = (edge - d) / edge, limited below at 0, gives
// (3 - 2t) t^2. A negative width makes t 1 + d / |edge|, a ramp that falls
// from 1 to 0 over half the width and below 0 after it; a share below 0 (or
// none at all) counts as 0, so that an inverted pie's weight stays within
// [0, 1]. A width of 0 is a hard edge.
f32 EdgeRamp(f32 edge, f32 d) {
  if (edge == 0.0f) return 0.0f;
  f32 t = (edge - d) / edge;
  if (t < 0.0f) t = 0.0f;
  const f32 share = (3.0f - 2.0f * t) * (t * t);
  return share > 0.0f ? share : 0.0f;
}

f32 SaturationPart(const pie& p, f32 sv) {
  if (p.saturationLow <= sv && sv <= p.saturationHigh) return 1.0f;
  const f32 s = Clamp(sv, 0.0f, 100.0f);
  const f32 dLow = std::fabs(s - Clamp(p.saturationLow, 0.0f, 100.0f));
  const f32 dHigh = std::fabs(s - Clamp(p.saturationHigh, 0.0f, 100.0f));
  // Outside the range the nearer bound decides which edge width applies; equal distances use the
  // high one.
  return dLow < dHigh ? EdgeRamp(p.saturationEdgeLow, dLow) : EdgeRamp(p.saturationEdgeHigh, dHigh);
}

f32 HuePart(const pie& p, f32 hv) {
  // A start above the end means that the range passes through 0: 350 to 20 contains both 355 and
  // 10.
  const bool inside =
      p.hueStart <= p.hueEnd ? (p.hueStart <= hv && hv <= p.hueEnd) : (hv >= p.hueStart || hv <= p.hueEnd);
  if (inside) return 1.0f;
  const f32 dStart = CircularDistance(hv, p.hueStart);
  const f32 dEnd = CircularDistance(hv, p.hueEnd);
  return dStart <= dEnd ? EdgeRamp(p.hueEdgeStart, dStart) : EdgeRamp(p.hueEdgeEnd, dEnd);
}

// Kinds in the order their sums are built; unknown kinds go last and add nothing.
int SortKey(const pie& p) {
  int key = 6;
  if (p.kind == kCorrectionBlended) key = 0;
  if (p.kind == kCorrectionAdditive) key = 2;
  if (p.kind == kCorrectionTargeted) key = 4;
  // Local corrections follow the global ones of their kind: blended gives 0 and 1, additive 2 and
  // 3, targeted 4 and 5.
  return key + (p.correction.local != 0 ? 1 : 0);
}

bool ChangesAnything(const ColorCorrection& c) {
  // Only the amounts count; a correction with ranges, edge or invert flag set but all six amounts
  // within 0.001 of zero is dropped by PreparePies.
  for (const f32 v : {c.hueShift, c.saturationChange, c.lightnessChange, c.huePull, c.chromaPull, c.lightnessPull}) {
    if (std::fabs(v) > 0.001f) return true;
  }
  return false;
}

// The change of lightness that a full pull towards the centre lightness Lc
// gives a colour of lightness L.
f32 LightnessPullDelta(f32 L, f32 centreL) {
  // Keeps both divisors below, Lc and 100 - Lc, above zero for a black or white centre.
  const f32 Lc = Clamp(centreL, 0.001f, 99.999f);
  const f32 K = ((std::sqrt(4.0625f) + 0.25f) * 0.5f - 1.0f) * 4.0f;
  const f32 f = Lc <= L ? 1.0f - (1.0f - (L - Lc) * K / (100.0f - Lc)) * 0.25f : 1.0f - L / Lc * 0.25f;
  // The distance to the centre shrinks by f squared. For L = 25 and Lc = 50, f is 0.875 and the
  // colour moves up by about 5.86; at L = 0 or L = Lc the change is 0.
  return (L - Lc) * (f * f) + Lc - L;
}

}  // namespace

std::vector<std::string> SplitString(std::string text, const std::string& separator) {
  std::vector<std::string> segments;
  if (separator.empty()) {
    segments.push_back(std::move(text));
    return segments;
  }
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    if (at == std::string::npos) {
      segments.push_back(text.substr(from));
      return segments;
    }
    segments.push_back(text.substr(from, at - from));
    from = at + separator.size();
  }
}

namespace {

// The token as one number; a failure names the kind of number it is not.
template <class T>
T ParseToken(std::string_view token, const char* invalid, const char* outOfRange) {
  T value{};
  switch (WholeTokenNumber(token, value)) {
    case TextNumber::kNoNumber:
      Fail(invalid);
    case TextNumber::kOutOfRange:
      Fail(outOfRange);
    case TextNumber::kTrailing:
      Fail(kTrailingCharacters);
    case TextNumber::kNumber:
      break;
  }
  return value;
}

}  // namespace

f32 ParseFloat(std::string_view token) {
  const double value = ParseToken<double>(token, kInvalidFloat, kFloatOutOfRange);
  constexpr double kMax = std::numeric_limits<f32>::max();
  if (value > kMax) Fail(kFloatOverflow);
  if (value < -kMax) Fail(kFloatUnderflow);
  return static_cast<f32>(value);
}

int ParseInt(std::string_view token) { return ParseToken<i32>(token, kInvalidInt, kIntOutOfRange); }

// Fills out and list only when the whole entry has been read; any failure throws and leaves both
// as they were. The list number is token 2: 0 additive, 1 blended, 2 targeted.
void ParseColorCorrection(ColorCorrectionEntry& out, std::string text, u32& list) {
  if (text.empty()) Fail(kWrongNumberOfTokens);
  while (!text.empty() && text.back() == ';') text.pop_back();
  const std::vector<std::string> t = SplitString(std::move(text), ",");
  const std::size_t n = t.size();
  if (n < kMinTokens || n > kMaxTokens) Fail(kWrongNumberOfTokens);

  ColorCorrectionEntry entry{};
  ColorCorrection& c = entry.correction;
  const int listToken = ParseInt(t[2]);
  switch (listToken) {
    case 0:
      c.kind = kCorrectionAdditive;
      break;
    case 1:
      c.kind = kCorrectionBlended;
      break;
    case 2:
      c.kind = kCorrectionTargeted;
      break;
    default:
      Fail(kInvalidEnum);
  }
  if (n >= 15) {
    // Shorter entries give the hue pull in sixtieths.
    c.huePull = ParseFloat(t[14]);
    // With 15 or 16 tokens a hue pull of 0.5 becomes 30. The product can exceed the f32 range
    // although the token itself passed, so it is checked again.
    if (n < 17) {
      c.huePull *= 60.0f;
      if (std::isinf(c.huePull)) Fail(c.huePull > 0.0f ? kFloatOverflow : kFloatUnderflow);
    }
  }
  if (n >= 16) c.invert = ParseInt(t[15]) != 0 ? 1 : 0;
  if (n >= 17) c.chromaPull = ParseFloat(t[16]);
  if (n >= 18) c.lightnessPull = ParseFloat(t[17]);
  c.local = ParseInt(t[0]) != 0 ? 1 : 0;
  entry.valid = ParseInt(t[1]) != 0 ? 1 : 0;
  c.hueShift = ParseFloat(t[3]);
  c.saturationChange = ParseFloat(t[4]);
  c.lightnessChange = ParseFloat(t[5]);
  c.centreRed = ParseFloat(t[6]);
  c.centreGreen = ParseFloat(t[7]);
  c.centreBlue = ParseFloat(t[8]);
  c.hueRangeStart = ParseFloat(t[9]);
  c.hueRangeEnd = ParseFloat(t[10]);
  c.saturationRangeLow = ParseFloat(t[11]);
  c.saturationRangeHigh = ParseFloat(t[12]);
  c.edgeWidth = ParseFloat(t[13]);

  out = entry;
  list = static_cast<u32>(listToken);
}

void ParseColorCorrections(ColorCorrectionList& a, ColorCorrectionList& b, ColorCorrectionList& c,
                           const std::string& text) {
  // Everything is parsed before any list changes, so a failure leaves them as they were.
  std::vector<std::pair<u32, ColorCorrectionEntry>> parsed;
  for (std::string& segment : SplitString(text, ";")) {
    if (segment.empty()) continue;
    ColorCorrectionEntry entry{};
    u32 list = 0;
    ParseColorCorrection(entry, std::move(segment), list);
    parsed.emplace_back(list, entry);
  }
  for (const auto& [list, entry] : parsed) {
    ColorCorrectionList& target = list == 0 ? b : (list == 1 ? a : c);
    target.push_back(entry);
  }
}

// Mixes a straight line with a saturating exponential by a share k that depends on S. Chroma 0 and
// 100 map to themselves; with S = 100, k is about 0.663 and chroma 50 rises to about 74.6. Above
// 100 the result can fall below C, so callers use only positive gains.
f32 ChromaBoost(f32 C, f32 S) {
  const f32 k = 0.0092299f * S - 3.1379e-5f * (S * S) + 5.3746e-8f * (S * S * S);
  const f32 e = std::exp(C * 0.01f * -3.8215f);
  return 100.0f * ((e - 1.0f) / (std::exp(-3.8215f) - 1.0f) * k + (1.0f - k) * C * 0.01f);
}

pie MakePie(const ColorCorrection& c) {
  pie p{};
  p.correction = c;
  p.kind = c.kind;
  // The centre is read like the colours it is compared with: within [0, 255].
  f32 h = 0.0f;
  f32 s = 0.0f;
  f32 v = 0.0f;
  RgbToHsv(Clamp(c.centreRed, 0.0f, 255.0f), Clamp(c.centreGreen, 0.0f, 255.0f), Clamp(c.centreBlue, 0.0f, 255.0f), &h,
           &s, &v);
  const ColorTriplet lch = HsbToLch(h, s, v);
  p.centreL = lch[0];
  p.centreC = lch[1];
  p.centreH = lch[2];

  const f32 w = c.edgeWidth + 2.0f;
  p.hueStart = Wrap360(h + c.hueRangeStart);
  p.hueEnd = Wrap360(h + c.hueRangeEnd);
  const f32 afterEnd = Wrap360(h + c.hueRangeEnd + w);
  // The edge width is measured after wrapping: a range end of 355 with w = 12 has its edge at 7,
  // and 360 - 355 + 7 gives 12 again.
  p.hueEdgeEnd = afterEnd > p.hueEnd ? afterEnd - p.hueEnd : 360.0f - p.hueEnd + afterEnd;
  // When both angles coincide, the wrapped formula yields 360 instead of 0; this restores a hard
  // edge.
  if (p.hueEdgeEnd > 359.99f) p.hueEdgeEnd = 0.0f;
  const f32 beforeStart = Wrap360(h + c.hueRangeStart - w);
  p.hueEdgeStart = p.hueStart > beforeStart ? p.hueStart - beforeStart : p.hueStart + 360.0f - beforeStart;
  if (p.hueEdgeStart > 359.99f) p.hueEdgeStart = 0.0f;
  const f32 rangeLength =
      c.hueRangeEnd > c.hueRangeStart ? c.hueRangeEnd - c.hueRangeStart : 360.0f - c.hueRangeStart + c.hueRangeEnd;
  // If the range leaves a gap of at most a quarter of w, it is treated as the full circle. The
  // bounds -500 and 500 contain every wrapped hue, so HuePart returns 1.
  if (rangeLength >= 360.0f - w / 4.0f) {
    p.hueStart = -500.0f;
    p.hueEnd = 500.0f;
    p.hueEdgeStart = 1.0f;
    p.hueEdgeEnd = 1.0f;
  }

  p.saturationLow = Clamp(s + c.saturationRangeLow, 0.0f, 100.0f);
  p.saturationHigh = Clamp(s + c.saturationRangeHigh, 0.0f, 100.0f);
  if (c.kind != kCorrectionTargeted) {
    p.saturationEdgeHigh = c.edgeWidth;
    p.saturationEdgeLow = c.edgeWidth;
  } else {
    // Targeted corrections are masked by their range whatever their flag says. Their edges are
    // measured after clamping to 0 to 100 and are at least 1 wide: a high bound of 95 with w = 12
    // gets an edge of 5.
    p.correction.local = 1;
    p.saturationEdgeHigh =
        std::max(std::fabs(Clamp(s + c.saturationRangeHigh + w, 0.0f, 100.0f) - p.saturationHigh), 1.0f);
    p.saturationEdgeLow =
        std::max(std::fabs(p.saturationLow - Clamp(s + c.saturationRangeLow - w, 0.0f, 100.0f)), 1.0f);
  }
  return p;
}

std::vector<pie> PreparePies(const std::vector<ColorCorrection>& corrections) {
  std::vector<pie> pies;
  for (const ColorCorrection& c : corrections) {
    if (!ChangesAnything(c)) continue;
    pie p = MakePie(c);
    p.increasesSaturation = c.saturationChange > 0.0f ? 1 : 0;
    pies.push_back(p);
  }
  if (pies.size() >= 2) {
    // The stable sort keeps corrections with equal keys in their given order, which fixes the
    // order of the float sums.
    std::stable_sort(pies.begin(), pies.end(), [](const pie& x, const pie& y) { return SortKey(x) < SortKey(y); });
  }
  return pies;
}

int ColorEditsImpl::SetColorCorrections(const std::vector<ColorCorrection>& corrections) {
  // Replaces the former set as a whole; nothing is added to it.
  pies_ = PreparePies(corrections);
  return 0;
}

ColorTriplet ColorEditsImpl::ApplyColorCorrectionToPoint(const ColorTriplet& lab) const {
  if (!pies_) return lab;
  return ApplyColorCorrectionToPoint_v2017(lab);
}

ColorTriplet ColorEditsImpl::ApplyColorCorrectionToPoint_v2017(const ColorTriplet& lab) const {
  struct Sums {
    f32 hue = 0.0f;
    f32 saturation = 0.0f;
    f32 lightness = 0.0f;
  };
  const ColorTriplet lch = LabToLch(lab);
  const f32 L = lch[0];
  const f32 C = lch[1];
  const f32 hL = lch[2];
  const ColorTriplet rgb = LabToAdobeRgb(lab);
  f32 hv = 0.0f;
  f32 sv = 0.0f;
  f32 vv = 0.0f;
  RgbToHsv(Clamp(rgb[0], 0.0f, 255.0f), Clamp(rgb[1], 0.0f, 255.0f), Clamp(rgb[2], 0.0f, 255.0f), &hv, &sv, &vv);

  Sums main;
  Sums local;
  Sums global;
  f32 localWeight = 0.0f;
  if (pies_) {
    for (const pie& p : *pies_) {
      const ColorCorrection& c = p.correction;
      const bool isLocal = c.local != 0;
      f32 w = 1.0f;
      if (isLocal) {
        w = HuePart(p, hv) * SaturationPart(p, sv);
        if (c.invert != 0) w = 1.0f - w;
      }
      if (!(w > 0.0f)) continue;

      const f32 shift = c.hueShift;
      const f32 sat = c.saturationChange;
      const f32 light = c.lightnessChange * 0.1f * C;
      if (p.kind == kCorrectionBlended) {
        if (!isLocal) {
          AddHueChange(global.hue, shift);
          AddChange(global.saturation, sat);
          AddChange(global.lightness, light);
        } else {
          localWeight += w;
          AddHueChange(local.hue, shift * w);
          AddChange(local.saturation, sat * w);
          AddChange(local.lightness, light * w);
        }
      } else if (p.kind == kCorrectionAdditive) {
        AddHueChange(main.hue, shift * w);
        AddChange(main.saturation, sat * w);
        AddChange(main.lightness, light * w);
      } else if (p.kind == kCorrectionTargeted) {
        f32 dh = p.centreH - hL;
        if (dh > 180.0f) {
          dh -= 360.0f;
        } else if (dh < -180.0f) {
          dh += 360.0f;
        }
        AddHueChange(main.hue, (dh * c.huePull * 0.01f + shift) * w);
        if (std::fabs(sat) > 0.0001f) {
          if (p.increasesSaturation != 0) {
            const f32 gain = ChromaBoost(C, sat) - C;
            if (gain > 0.0f && C > 0.0f) AddChange(main.saturation, 80.0f / C * gain * w);
          } else {
            AddChange(main.saturation, sat * w);
          }
        }
        AddChange(main.saturation, c.chromaPull * 0.01f * (p.centreC - C) * w);
        const f32 dL = std::fabs(c.lightnessPull) > 0.001f ? LightnessPullDelta(L, p.centreL) : 0.0f;
        AddChange(main.lightness, c.lightnessPull * 0.01f * w * dL + light * w);
      }
    }
  }

  if (localWeight > 1.0f) {
    local.hue /= localWeight;
    local.saturation /= localWeight;
    local.lightness /= localWeight;
  }
  f32 S0 = local.saturation + global.saturation;
  if (S0 > 0.0f) {
    const f32 gain = ChromaBoost(C, S0) - C;
    if (gain > 0.0f && C > 0.0f) S0 = BoundedChange(80.0f / C * gain);
  }

  const f32 Lout = Clamp(L + main.lightness + local.lightness + global.lightness, 0.0f, 100.0f);
  const f32 hOut = Wrap360(hL + main.hue + local.hue + global.hue);
  const f32 Cout = Clamp(C + C * (main.saturation + S0) * 0.0125f, 0.0f, std::sqrt(32768.0f));
  const f32 radians = hOut * 0.017453292f;
  return {Lout, Cout * std::cos(radians), Cout * std::sin(radians)};
}

}  // namespace Vm::IC

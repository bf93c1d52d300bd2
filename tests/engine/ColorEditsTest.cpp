/*
 * Follows colour corrections from text to changed colour: tokens become numbers, entries become
 * `ColorCorrection` records, `MakePie` and `PreparePies` turn those into hue and saturation
 * ranges, and `ColorEditsImpl` applies them to Lab points. The tests come in that order, so the
 * first failing group points to the stage at fault. Parser tests vary one valid 18-token entry,
 * while the pie and application tests mostly build records directly with `Correction`. Expected
 * colours are checked in LCh, where hue, chroma and lightness changes can be read separately. The
 * last test feeds randomly damaged texts through the whole path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "engine/ColorEdits.h"

namespace Vm::IC {
namespace {

constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();

// The separator goes only between tokens, so an empty list gives "" and an empty last token leaves
// a trailing comma, which the parser counts as one more token.
std::string Join(const std::vector<std::string>& tokens, const char* separator = ",") {
  std::string text;
  for (std::size_t i = 0; i < tokens.size(); ++i) text += (i ? separator : "") + tokens[i];
  return text;
}

// The message a call fails with, or "" when it succeeds.
template <typename F>
std::string FailureOf(F&& call) {
  // Only the parser's own exception is caught. Anything else escapes and fails the running test,
  // so a wrong exception type is not mistaken for an expected message.
  try {
    call();
  } catch (const ColorCorrectionParseError& e) {
    return e.what();
  }
  return "";
}

ColorCorrectionEntry ParseEntry(const std::string& text, u32* list = nullptr) {
  ColorCorrectionEntry entry{};
  // Starts at a value that is no list number, so a caller that asks for the list can tell that the
  // parser really wrote it.
  u32 l = 99;
  ParseColorCorrection(entry, text, l);
  if (list) *list = l;
  return entry;
}

// The bytes that identify a correction (its table key is hashed over them).
std::array<u8, 68> Bytes(const ColorCorrection& c) {
  std::array<u8, 68> b{};
  // Raw bytes are compared rather than fields, because two records that are equal as floats but
  // differ in bits, such as 0.0 and -0.0, would hash to different keys.
  std::memcpy(b.data(), &c, b.size());
  return b;
}

f32 FloatAt(const std::array<u8, 68>& b, std::size_t offset) {
  f32 v = 0.0f;
  // Copying avoids reading a float through a byte pointer, which the language does not allow. The
  // offset must be at most 64 to stay inside the 68 bytes.
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// The built-in black-and-white corrections.
const char* const kBlackAndWhite =
    "1,1,1,0,0,0,127,63,119,-28.822566986084,28.822566986084,-50,50,12,0,0,0,0;"
    "1,1,1,0,0,0,67,63,127,-21.9782791137695,21.9782791137695,-50,50,12,0,0,0,0;"
    "1,1,1,0,0,0,63,118,127,-22.3223114013672,22.3223114013672,-50,50,12,0,0,0,0;"
    "1,1,1,0,0,0,69,127,63,-38.9258460998535,38.9258460998535,-50,50,12,0,0,0,0;"
    "1,1,1,0,0,0,127,115,63,-13.5424394607544,13.5424394607544,-50,50,12,0,0,0,0;"
    "1,1,1,0,0,0,127,68,63,-18.4085693359375,18.4085693359375,-50,50,12,0,0,0,0;"
    "0,1,1,0,-80,0,0,0,0,0,0,0,0,0,0,0,0,0";

// ---------------------------------------------------------------------------
// Token conversions

TEST(ColorEditsParse, TokenConversions) {
  struct Case {
    const char* token;
    // Holds either the parsed value or the expected message, so successes and failures share one
    // table.
    std::variant<f32, const char*> result;
  };
  // White space is treated differently at the two ends: a newline may lead a number, but only
  // spaces and tabs may follow it. There are also two kinds of range failure. 1e400 and 1e-400
  // don't fit even a double and are out of range, whereas 3.5e38 fits a double but exceeds the
  // largest float, about 3.4028e38, and is reported as overflow or, when negative, underflow.
  const std::vector<Case> floats = {
      {"1.5", 1.5f},
      {"  -2.25", -2.25f},
      {"\n\t3", 3.0f},
      {"+4", 4.0f},
      {"5 \t ", 5.0f},
      {".5", 0.5f},
      {"7.", 7.0f},
      {"1e3", 1000.0f},
      {"3.4028234663852886e38", std::numeric_limits<f32>::max()},
      {"1e-400", kFloatOutOfRange},
      {"", kInvalidFloat},
      {"  ", kInvalidFloat},
      {"abc", kInvalidFloat},
      {"+-1", kInvalidFloat},
      {"+", kInvalidFloat},
      {"nan", kInvalidFloat},
      {"-nan", kInvalidFloat},
      {"1.5x", kTrailingCharacters},
      {"1.5 x", kTrailingCharacters},
      {"1.5\n", kTrailingCharacters},
      {"0x10", kTrailingCharacters},
      {"1e", kTrailingCharacters},
      {"1e400", kFloatOutOfRange},
      {"-1e400", kFloatOutOfRange},
      {"3.5e38", kFloatOverflow},
      {"-3.5e38", kFloatUnderflow},
      {"inf", kFloatOverflow},
      {"-infinity", kFloatUnderflow},
  };
  for (const Case& c : floats) {
    // `get_if` gives null when the case holds a message, which selects the failure branch.
    if (const f32* want = std::get_if<f32>(&c.result)) {
      EXPECT_EQ(ParseFloat(c.token), *want) << '"' << c.token << '"';
    } else {
      EXPECT_EQ(FailureOf([&] { ParseFloat(c.token); }), std::get<const char*>(c.result)) << '"' << c.token << '"';
    }
  }
  // A NUL inside the token is a trailing character like any other.
  EXPECT_EQ(FailureOf([] { ParseFloat(std::string_view("1\0", 2)); }), kTrailingCharacters);

  struct IntCase {
    const char* token;
    std::variant<int, const char*> result;
  };
  // Integers take no fraction or exponent: in "1.0" and "1e2" the leading 1 is accepted and the
  // rest is trailing text. The two limits of int parse, and 2147483648, one above the upper limit,
  // does not. A sign must touch its digits, so "- 1" is invalid.
  const std::vector<IntCase> ints = {
      {"7", 7},
      {" -3", -3},
      {"+2\t", 2},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int>::min()},
      {"2147483648", kIntOutOfRange},
      {"-99999999999999999999", kIntOutOfRange},
      {"", kInvalidInt},
      {"x", kInvalidInt},
      {"- 1", kInvalidInt},
      {"1.0", kTrailingCharacters},
      {"1e2", kTrailingCharacters},
      {"0x1", kTrailingCharacters},
  };
  for (const IntCase& c : ints) {
    if (const int* want = std::get_if<int>(&c.result)) {
      EXPECT_EQ(ParseInt(c.token), *want) << '"' << c.token << '"';
    } else {
      EXPECT_EQ(FailureOf([&] { ParseInt(c.token); }), std::get<const char*>(c.result)) << '"' << c.token << '"';
    }
  }
}

// No time limit is asserted, so a conversion whose cost grows faster than the token length would
// show up as a test that hardly ends. Length alone must not be an error either: a million leading
// zeros before 1.25 still give 1.25.
TEST(ColorEditsParse, HugeTokensEndQuickly) {
  EXPECT_EQ(FailureOf([] { ParseFloat(std::string(1000000, '9')); }), kFloatOutOfRange);
  EXPECT_EQ(ParseFloat(std::string(1000000, '0') + "1.25"), 1.25f);
  EXPECT_EQ(FailureOf([] { ParseFloat("0." + std::string(1000000, '0') + "1"); }), kFloatOutOfRange);
  EXPECT_EQ(FailureOf([] { ParseInt(std::string(1000000, '9')); }), kIntOutOfRange);
  EXPECT_EQ(FailureOf([] { ParseFloat("1" + std::string(1000000, ' ') + "x"); }), kTrailingCharacters);
}

// N separators always give N + 1 segments, so ";;" gives three empty ones. Dropping empty segments
// here would hide an empty token from the token count. An empty separator returns the whole text
// as one segment.
TEST(ColorEditsParse, SplitKeepsEverySegment) {
  struct Case {
    std::string text;
    std::string separator;
    std::vector<std::string> segments;
  };
  for (const Case& c : std::vector<Case>{{"a;b", ";", {"a", "b"}},
                                         {"", ";", {""}},
                                         {"a;", ";", {"a", ""}},
                                         {";;", ";", {"", "", ""}},
                                         {"a::b:c", "::", {"a", "b:c"}},
                                         {"a,b", "", {"a,b"}}}) {
    EXPECT_EQ(SplitString(c.text, c.separator), c.segments) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Entries

const std::vector<std::string> kFullEntry = {"1",   "1",  "0",   "5",  "-20", "3",   "200", "100", "50",
                                             "-30", "40", "-25", "35", "12",  "0.5", "1",   "7",   "9"};

// Gives the shortest forms of the full entry. At most 18 may be asked for, since a larger count
// would run past the end of the list. In the token order, 0 is the local flag, 1 the valid flag, 2
// the list, 3 to 5 the changes, 6 to 8 the centre, 9 to 12 the ranges, 13 the edge, 14 the hue
// pull, 15 the invert flag, and 16 and 17 the other two pulls.
std::vector<std::string> FirstTokens(std::size_t n) {
  return std::vector<std::string>(kFullEntry.begin(), kFullEntry.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(ColorEditsParse, EntriesOf14To18Tokens) {
  // Token 14 is "0.5" throughout, but its meaning depends on the length: with 15 or 16 tokens it
  // is scaled to 0.5 x 60 = 30, with 17 or 18 it stays 0.5. Optional tokens that are left out must
  // read as 0.
  for (std::size_t n = 14; n <= 18; ++n) {
    SCOPED_TRACE(n);
    u32 list = 99;
    const ColorCorrectionEntry e = ParseEntry(Join(FirstTokens(n)), &list);
    const ColorCorrection& c = e.correction;
    EXPECT_EQ(list, 0u);
    EXPECT_EQ(c.kind, kCorrectionAdditive);
    EXPECT_EQ(c.local, 1u);
    EXPECT_EQ(e.valid, 1);
    EXPECT_EQ(c.hueShift, 5.0f);
    EXPECT_EQ(c.saturationChange, -20.0f);
    EXPECT_EQ(c.lightnessChange, 3.0f);
    EXPECT_EQ(c.centreRed, 200.0f);
    EXPECT_EQ(c.centreGreen, 100.0f);
    EXPECT_EQ(c.centreBlue, 50.0f);
    EXPECT_EQ(c.edgeWidth, 12.0f);
    // Shorter entries carry the hue pull in sixtieths.
    EXPECT_EQ(c.huePull, n < 15 ? 0.0f : (n < 17 ? 30.0f : 0.5f));
    EXPECT_EQ(c.invert, n >= 16 ? 1u : 0u);
    EXPECT_EQ(c.chromaPull, n >= 17 ? 7.0f : 0.0f);
    EXPECT_EQ(c.lightnessPull, n == 18 ? 9.0f : 0.0f);

    // Hashed layout: hue start, saturation low, hue end, saturation high
    // (tokens 9, 11, 10, 12), each at its fixed offset.
    const std::array<u8, 68> b = Bytes(c);
    // The text order is start, end, low, high, but the record interleaves them. Moving these
    // fields would change the hashed key of every correction while the parsed values still looked
    // right.
    EXPECT_EQ(FloatAt(b, 28), -30.0f);
    EXPECT_EQ(FloatAt(b, 32), -25.0f);
    EXPECT_EQ(FloatAt(b, 36), 40.0f);
    EXPECT_EQ(FloatAt(b, 40), 35.0f);
  }
}

TEST(ColorEditsParse, KindsFlagsAndSeparators) {
  struct Case {
    // Each case lists only the tokens that differ from the full entry, so the rest keep their
    // known values.
    std::vector<std::pair<std::size_t, std::string>> changes;  // token index, text
    std::string suffix;
    u32 list, kind, local, invert;
    u8 valid;
  };
  // Token 2 picks both the list and the kind: 0 is additive, 1 blended, 2 targeted. Flags are
  // reduced to 0 or 1, with any non-zero number, even -7, counting as 1, so that different
  // spellings give the same record. Semicolons at the end of an entry are ignored.
  const std::vector<Case> cases = {
      {{{2, "1"}}, "", 1, kCorrectionBlended, 1, 1, 1},
      {{{2, "2"}}, "", 2, kCorrectionTargeted, 1, 1, 1},
      {{{2, " 2 "}}, "", 2, kCorrectionTargeted, 1, 1, 1},
      {{{0, "0"}, {1, "0"}, {15, "0"}}, "", 0, kCorrectionAdditive, 0, 0, 0},
      {{{0, "-7"}, {1, "3"}, {15, "-1"}}, "", 0, kCorrectionAdditive, 1, 1, 1},
      {{}, ";;;", 0, kCorrectionAdditive, 1, 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> tokens = kFullEntry;
    for (const auto& [index, text] : c.changes) tokens[index] = text;
    const std::string text = Join(tokens) + c.suffix;
    SCOPED_TRACE(text);
    u32 list = 99;
    const ColorCorrectionEntry e = ParseEntry(text, &list);
    EXPECT_EQ(list, c.list);
    EXPECT_EQ(e.correction.kind, c.kind);
    EXPECT_EQ(e.correction.local, c.local);
    EXPECT_EQ(e.correction.invert, c.invert);
    EXPECT_EQ(e.valid, c.valid);
  }
}

TEST(ColorEditsParse, MalformedEntriesFailWithTheirMessage) {
  // The index must be below n, because the token is replaced after the entry has been cut to n
  // tokens.
  auto with = [](std::size_t n, std::size_t index, const std::string& token) {
    std::vector<std::string> t = FirstTokens(n);
    t[index] = token;
    return Join(t);
  };
  struct Case {
    std::string text;
    const char* message;
  };
  // A comma at the end counts as an empty token: after 18 tokens it makes 19 and breaks the count,
  // but after 14 it makes a legal count of 15 whose hue pull can't be read. The scaled pull 1e37 x
  // 60 = 6e38 is above the float limit, though 1e37 itself is not. The last two cases hold two bad
  // tokens each, as `replace` turns token 0 into "x", and the message shows which one was read
  // first.
  const std::vector<Case> cases = {
      {"", kWrongNumberOfTokens},
      {";", kWrongNumberOfTokens},
      {Join(FirstTokens(13)), kWrongNumberOfTokens},
      {Join(FirstTokens(18)) + ",1", kWrongNumberOfTokens},
      {Join(FirstTokens(18)) + ",", kWrongNumberOfTokens},
      {with(14, 2, "3"), kInvalidEnum},
      {with(14, 2, "-1"), kInvalidEnum},
      {with(14, 2, "1.0"), kTrailingCharacters},
      {with(14, 2, ""), kInvalidInt},
      {Join(FirstTokens(14)) + ",", kInvalidFloat},  // 15 tokens, the last empty
      {with(14, 0, "x"), kInvalidInt},
      {with(14, 1, "99999999999"), kIntOutOfRange},
      {with(14, 3, "nan"), kInvalidFloat},
      {with(14, 5, "2.5abc"), kTrailingCharacters},
      {with(14, 9, "1e39"), kFloatOverflow},
      {with(14, 13, "-1e39"), kFloatUnderflow},
      {with(16, 15, "yes"), kInvalidInt},
      {with(17, 16, "1e999"), kFloatOutOfRange},
      {with(18, 17, "-inf"), kFloatUnderflow},
      // The hue pull of a short entry is scaled by 60 and must still be a float.
      {with(16, 14, "1e37"), kFloatOverflow},
      {with(15, 14, "-1e37"), kFloatUnderflow},
      // Token 2 is read first, then the optional tokens, then the rest.
      {with(14, 2, "5").replace(0, 1, "x"), kInvalidEnum},
      {with(15, 14, "q").replace(0, 1, "x"), kInvalidFloat},
  };
  for (const Case& c : cases) {
    ColorCorrectionEntry out{};
    // The values 123 and 77 stand for earlier contents of the outputs. They must survive, so the
    // parser may write its results only once the whole entry has been accepted.
    out.correction.hueShift = 123.0f;
    u32 list = 77;
    EXPECT_EQ(FailureOf([&] { ParseColorCorrection(out, c.text, list); }), c.message) << c.text;
    EXPECT_EQ(out.correction.hueShift, 123.0f) << c.text;
    EXPECT_EQ(list, 77u) << c.text;
  }
  // Short entries with a pull that stays in range after scaling parse.
  EXPECT_EQ(ParseEntry(with(16, 14, "1e36")).correction.huePull, 1e36f * 60.0f);
}

TEST(ColorEditsParse, EqualMeaningGivesEqualBytesAndValidIsNotHashed) {
  // Written out in full, the 17-token form has a hue pull of 30 and a chroma pull of 0. The
  // 16-token form reaches the same record through 0.5 x 60 and the default of 0.
  std::vector<std::string> plain = FirstTokens(17);
  plain[14] = "30";
  plain[16] = "0";
  std::vector<std::string> spelled = plain;
  spelled[3] = " 5.000";
  spelled[6] = "+200";
  spelled[0] = "4";
  spelled[13] = "1.2e1\t";
  const std::vector<std::string> shortForm = FirstTokens(16);  // hue pull 0.5 x 60, no chroma pull
  // Token 1 sets only the entry's valid flag, which lies outside the correction, so clearing it
  // must not change the key.
  std::vector<std::string> invalid = plain;
  invalid[1] = "0";
  const auto reference = Bytes(ParseEntry(Join(plain)).correction);
  for (const auto& tokens : {spelled, shortForm, invalid}) {
    EXPECT_EQ(Bytes(ParseEntry(Join(tokens)).correction), reference) << Join(tokens);
  }
  // The counter-check: a real change to the chroma pull must reach the bytes, or the equalities
  // above would prove nothing.
  std::vector<std::string> other = plain;
  other[16] = "7.5";
  EXPECT_NE(Bytes(ParseEntry(Join(other)).correction), reference);
}

TEST(ColorEditsParse, TextRoutesEntriesToTheirListsInOrder) {
  auto entry = [](int listToken, int hueShift) {
    std::vector<std::string> t = FirstTokens(14);
    t[2] = std::to_string(listToken);
    t[3] = std::to_string(hueShift);
    return Join(t);
  };
  // The hue shifts 1 to 4 number the entries in text order, so the lists below show both where
  // each entry went and in which order. The extra semicolons make empty segments, which are
  // skipped.
  const std::string text = ";" + entry(1, 1) + ";;" + entry(0, 2) + ";" + entry(2, 3) + ";" + entry(1, 4) + ";";
  ColorCorrectionList a, b, c;
  // The argument order differs from the list numbers: the first list takes entries with token 1,
  // the second those with 0, the third those with 2.
  ParseColorCorrections(a, b, c, text);
  auto shifts = [](const ColorCorrectionList& list) {
    std::vector<f32> v;
    for (const auto& e : list) v.push_back(e.correction.hueShift);
    return v;
  };
  EXPECT_EQ(shifts(a), (std::vector<f32>{1, 4}));
  EXPECT_EQ(shifts(b), (std::vector<f32>{2}));
  EXPECT_EQ(shifts(c), (std::vector<f32>{3}));

  ColorCorrectionList one;
  // The same list may be passed three times. It must then keep the order of the text, not be
  // grouped by kind.
  ParseColorCorrections(one, one, one, text);
  EXPECT_EQ(shifts(one), (std::vector<f32>{1, 2, 3, 4}));

  // A failure anywhere leaves every list as it was.
  ColorCorrectionList kept = one;
  // Four good entries come before the bad one, and none of them may be appended. Adding entries to
  // the lists while still parsing would break this.
  EXPECT_EQ(FailureOf([&] { ParseColorCorrections(kept, kept, kept, text + entry(3, 5)); }), kInvalidEnum);
  EXPECT_EQ(shifts(kept), shifts(one));
  // A segment holding a single space is not empty, so it is parsed as an entry of one token and
  // fails.
  EXPECT_EQ(FailureOf([&] { ParseColorCorrections(kept, kept, kept, text + " ;"); }), kWrongNumberOfTokens);
  EXPECT_EQ(kept.size(), one.size());

  ColorCorrectionList none;
  ParseColorCorrections(none, none, none, ";;;");
  EXPECT_TRUE(none.empty());

  // Checks that a long text with all three kinds loses nothing. The hue shifts are whole numbers
  // up to 19999, which a float holds exactly, so the last one can be compared for equality.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += entry(i % 3, i) + ";";
  ColorCorrectionList all;
  ParseColorCorrections(all, all, all, many);
  ASSERT_EQ(all.size(), 20000u);
  EXPECT_EQ(all.back().correction.hueShift, 19999.0f);
}

// ---------------------------------------------------------------------------
// Pies

ColorCorrection Correction(u32 kind, u32 local, std::array<f32, 3> centre, f32 hueStart, f32 hueEnd, f32 satLow,
                           f32 satHigh, f32 edge) {
  // Zero-initialising leaves every change, pull and the invert flag at 0. The correction therefore
  // has no effect until a test sets a change, and `PreparePies` would drop it as it stands.
  ColorCorrection c{};
  c.kind = kind;
  c.local = local;
  c.centreRed = centre[0];
  c.centreGreen = centre[1];
  c.centreBlue = centre[2];
  c.hueRangeStart = hueStart;
  c.hueRangeEnd = hueEnd;
  c.saturationRangeLow = satLow;
  c.saturationRangeHigh = satHigh;
  c.edgeWidth = edge;
  return c;
}

constexpr std::array<f32, 3> kRed = {255.0f, 0.0f, 0.0f};  // hue 0, saturation 100

TEST(ColorEditsPie, RangesAndEdgesAroundTheCentre) {
  struct Case {
    std::array<f32, 3> centre;
    f32 start, end, low, high, edge;
    u32 kind;
    f32 hueStart, hueEnd, hueEdgeStart, hueEdgeEnd, satLow, satHigh, satEdgeLow, satEdgeHigh;
  };
  // Offsets are added to the centre's hue and saturation; hues wrap at 360 and saturations are
  // clamped to 0 to 100. For blue, 240 + 150 = 390 becomes 30. Hue edges are the edge width plus
  // 2, wrapped at 360, so 12 gives 14 while 358 and -2 give 0. With edge 0 the full circle starts
  // at a span of 360 - 2 / 4 = 359.5: a span of 359.6 reaches it and 359.4 does not. A full circle
  // is stored as -500 to 500, which contains every hue.
  const std::vector<Case> cases = {
      // Hue range across 0: start wraps to 330.
      {kRed, -30, 30, -50, 50, 12, kCorrectionAdditive, 330, 30, 14, 14, 50, 100, 12, 12},
      // Centre hue 240 (blue), range end past 360.
      {{0, 0, 255}, -20, 150, -200, -10, 4, kCorrectionBlended, 220, 30, 6, 6, 0, 90, 4, 4},
      // Targeted: saturation edges from the clamped band, at least 1.
      {kRed, -30, 30, -50, 0, 12, kCorrectionTargeted, 330, 30, 14, 14, 50, 100, 14, 1},
      // Equal offsets, or a range within a quarter edge of the circle: full circle.
      {kRed, 0, 0, -50, 50, 12, kCorrectionAdditive, -500, 500, 1, 1, 50, 100, 12, 12},
      {kRed, -179.8f, 179.8f, -50, 50, 0, kCorrectionAdditive, -500, 500, 1, 1, 50, 100, 0, 0},
      {kRed, -179.7f, 179.7f, -50, 50, 0, kCorrectionAdditive, 180.3f, 179.7f, 2, 2, 50, 100, 0, 0},
      // An edge that goes all the way round is no edge.
      {kRed, -10, 10, -50, 50, 358, kCorrectionAdditive, 350, 10, 0, 0, 50, 100, 358, 358},
      {kRed, -10, 10, -50, 50, -2, kCorrectionAdditive, 350, 10, 0, 0, 50, 100, -2, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "range " << c.start << " to " << c.end << ", edge " << c.edge);
    // The correction is passed as global on purpose, so that the last check shows a targeted pie
    // being made local whatever the flag says.
    const pie p = MakePie(Correction(c.kind, 0, c.centre, c.start, c.end, c.low, c.high, c.edge));
    EXPECT_NEAR(p.hueStart, c.hueStart, 1e-3);
    EXPECT_NEAR(p.hueEnd, c.hueEnd, 1e-3);
    EXPECT_NEAR(p.hueEdgeStart, c.hueEdgeStart, 1e-3);
    EXPECT_NEAR(p.hueEdgeEnd, c.hueEdgeEnd, 1e-3);
    EXPECT_NEAR(p.saturationLow, c.satLow, 1e-3);
    EXPECT_NEAR(p.saturationHigh, c.satHigh, 1e-3);
    EXPECT_NEAR(p.saturationEdgeLow, c.satEdgeLow, 1e-3);
    EXPECT_NEAR(p.saturationEdgeHigh, c.satEdgeHigh, 1e-3);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.correction.local, c.kind == kCorrectionTargeted ? 1u : 0u);
  }
}

TEST(ColorEditsPie, CentreColourInLch) {
  struct Case {
    std::array<f32, 3> centre, seen;
  };
  // A centre outside the coded range is read at the nearest coded colour.
  for (const Case& c : std::vector<Case>{{{200, 100, 50}, {200, 100, 50}},
                                         {{30, 200, 90}, {30, 200, 90}},
                                         {{-5, 100, 100}, {0, 100, 100}},
                                         {{300, -1, 40}, {255, 0, 40}}}) {
    const pie p = MakePie(Correction(kCorrectionTargeted, 1, c.centre, -10, 10, -10, 10, 5));
    // The centre hue is in degrees. Converting the stored LCh centre back to RGB tests it without
    // writing down any Lab numbers, and shows that -5 was read as 0 and 300 as 255.
    const f32 rad = p.centreH * 0.017453292f;
    const ColorTriplet rgb = LabToAdobeRgb({p.centreL, p.centreC * std::cos(rad), p.centreC * std::sin(rad)});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], c.seen[i], 0.05) << c.centre[i];
  }
}

TEST(ColorEditsPie, OnlyChangingCorrectionsAreKeptAndSortedStably) {
  ColorCorrectionList parsed;
  ParseColorCorrections(parsed, parsed, parsed, kBlackAndWhite);
  ASSERT_EQ(parsed.size(), 7u);
  std::vector<ColorCorrection> bw;
  for (const auto& e : parsed) {
    EXPECT_EQ(e.valid, 1);
    bw.push_back(e.correction);
  }
  // The first six corrections have ranges but no change, so they are dropped, leaving only the
  // last one with its saturation change of -80.
  const std::vector<pie> bwPies = PreparePies(bw);
  ASSERT_EQ(bwPies.size(), 1u);
  EXPECT_EQ(bwPies[0].kind, kCorrectionBlended);
  EXPECT_EQ(bwPies[0].correction.local, 0u);
  EXPECT_EQ(bwPies[0].correction.saturationChange, -80.0f);
  EXPECT_EQ(bwPies[0].increasesSaturation, 0);

  // Each of the six changes counts above 0.001 only.
  f32 ColorCorrection::*fields[] = {&ColorCorrection::hueShift,        &ColorCorrection::saturationChange,
                                    &ColorCorrection::lightnessChange, &ColorCorrection::huePull,
                                    &ColorCorrection::chromaPull,      &ColorCorrection::lightnessPull};
  for (auto field : fields) {
    // The limit itself does not count: 0.001 is dropped and 0.0011 kept, with either sign. A NaN
    // is dropped too, since it compares greater than nothing.
    for (const f32 v : {0.001f, -0.001f, 0.0011f, -0.0011f, kNaN}) {
      ColorCorrection c = Correction(kCorrectionAdditive, 1, kRed, -10, 10, -10, 10, 5);
      c.*field = v;
      EXPECT_EQ(PreparePies({c}).size(), std::fabs(v) > 0.001f ? 1u : 0u) << v;
    }
  }

  // Order: blended global, blended local, additive global, additive local,
  // targeted (always local); ties keep their order.
  struct In {
    u32 kind, local;
    // Stored as the hue shift, so each pie can be recognised after sorting. It is never 0, as a
    // correction without any change would be dropped.
    f32 id;
  };
  std::vector<ColorCorrection> mixed;
  for (const In in : {In{kCorrectionTargeted, 0, 1}, In{kCorrectionAdditive, 1, 2}, In{kCorrectionBlended, 1, 3},
                      In{kCorrectionAdditive, 0, 4}, In{kCorrectionBlended, 0, 5}, In{kCorrectionAdditive, 1, 6},
                      In{kCorrectionBlended, 0, 7}, In{kCorrectionTargeted, 1, 8}}) {
    ColorCorrection c = Correction(in.kind, in.local, kRed, -10, 10, -10, 10, 5);
    c.hueShift = in.id;
    // Gives negative changes for ids 1 to 4, exactly 0 for 5 and positive ones for 6 to 8, so the
    // flag check below covers zero as well.
    c.saturationChange = in.id - 5.0f;
    mixed.push_back(c);
  }
  std::vector<f32> order;
  for (const pie& p : PreparePies(mixed)) {
    order.push_back(p.correction.hueShift);
    EXPECT_EQ(p.increasesSaturation, p.correction.saturationChange > 0.0f ? 1 : 0);
  }
  // Id 1 was given as global but ties with id 8, because targeted pies are always local. It stays
  // in front only because the sort is stable.
  EXPECT_EQ(order, (std::vector<f32>{5, 7, 3, 4, 2, 6, 1, 8}));
}

// ---------------------------------------------------------------------------
// Application

ColorTriplet LabFromLch(const ColorTriplet& lch) {
  // Hue is in degrees, so it is multiplied by pi / 180 before the polar form is turned into a and
  // b.
  const f32 rad = lch[2] * 0.017453292f;
  return {lch[0], lch[1] * std::cos(rad), lch[1] * std::sin(rad)};
}

// The Lab colour of an Adobe RGB colour given as hue, saturation, brightness.
ColorTriplet LabFromHsv(f32 h, f32 s, f32 v) { return LabFromLch(HsbToLch(h, s, v)); }

// Gives the signed turn the short way round: from 355 to 5 the plain difference is -350, which
// becomes 10. One correction by 360 is enough only while both hues lie within the same full turn.
f32 HueDifference(f32 to, f32 from) {
  f32 d = to - from;
  if (d > 180.0f) d -= 360.0f;
  if (d < -180.0f) d += 360.0f;
  return d;
}

ColorTriplet Apply(const std::vector<ColorCorrection>& corrections, const ColorTriplet& lab) {
  // A new object for each call keeps pies from an earlier case out of the result. The check on the
  // return code is an EXPECT because an ASSERT can't be used in a function that returns a value.
  ColorEditsImpl edits;
  EXPECT_EQ(edits.SetColorCorrections(corrections), 0);
  return edits.ApplyColorCorrectionToPoint(lab);
}

// The weight of a local pie at a colour, seen as the share of a hue shift of
// 10 degrees that the colour receives.
f32 WeightAt(ColorCorrection c, f32 h, f32 s, f32 v) {
  // The copy is made additive because such pies add their weighted change directly, without
  // averaging against others. A colour that turns by 5 of the 10 degrees thus has weight 0.5. The
  // colour needs some chroma, since a grey has no hue to measure.
  c.kind = kCorrectionAdditive;
  c.local = 1;
  c.hueShift = 10.0f;
  const ColorTriplet lab = LabFromHsv(h, s, v);
  const ColorTriplet out = Apply({c}, lab);
  const ColorTriplet before = LabToLch(lab);
  const ColorTriplet after = LabToLch(out);
  EXPECT_NEAR(after[0], before[0], 1e-4);
  EXPECT_NEAR(after[1], before[1], 1e-3);
  return HueDifference(after[2], before[2]) / 10.0f;
}

TEST(ColorEditsApply, PieWeightsInsideOnTheEdgesAndOutside) {
  // Red centre: hue 330 to 30 with 14-degree edges, saturation 50 to 100 with
  // 12-percent edges. Half way across an edge the weight is 1/2.
  const ColorCorrection redPie = Correction(kCorrectionAdditive, 1, kRed, -30, 30, -50, 50, 12);
  struct Case {
    f32 h, s, weight;
  };
  // The share across an edge is (3 - 2t) t^2, where t falls from 1 at the range to 0 at the far
  // side of the edge. Hue 37 is 7 past the end at 30, so t = (14 - 7) / 14 = 0.5 and the weight is
  // 0.5. Saturation 44 is 6 below 50 with an edge of 12 and gives 0.5 as well. Outside both ranges
  // the shares multiply, so hue 37 with saturation 44 gets 0.25.
  const std::vector<Case> cases = {
      {0, 80, 1},
      {20, 80, 1},
      {340, 80, 1},
      {359.5f, 60, 1},
      {37, 80, 0.5f},
      {323, 80, 0.5f},
      {44, 80, 0},
      {316, 80, 0},
      {180, 80, 0},
      {0, 44, 0.5f},
      {0, 38, 0},
      {37, 44, 0.25f},
      {40, 80, (3 - 2 * (4.0f / 14)) * (4.0f / 14) * (4.0f / 14)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(WeightAt(redPie, c.h, c.s, 80), c.weight, 2e-3) << "hue " << c.h << ", saturation " << c.s;
    ColorCorrection inverted = redPie;
    inverted.invert = 1;
    // Inverting acts on the finished product, not on each share: for hue 37 and saturation 44 the
    // result is 1 - 0.25 = 0.75.
    EXPECT_NEAR(WeightAt(inverted, c.h, c.s, 80), 1 - c.weight, 2e-3) << "inverted, hue " << c.h;
  }
  // A full-circle range takes every hue; the saturation band still counts.
  const ColorCorrection ring = Correction(kCorrectionAdditive, 1, kRed, -180, 180, -50, 50, 12);
  for (const f32 h : {0.0f, 90.0f, 179.0f, 181.0f, 270.0f, 359.0f}) {
    EXPECT_NEAR(WeightAt(ring, h, 70, 80), 1.0f, 2e-3) << h;
    EXPECT_NEAR(WeightAt(ring, h, 30, 80), 0.0f, 2e-3) << h;
  }
  // Hard edges (width 0): nothing outside the range, no division by zero.
  const ColorCorrection hard = Correction(kCorrectionAdditive, 1, kRed, -30, 30, -50, 50, 0);
  EXPECT_NEAR(WeightAt(hard, 10, 70, 80), 1.0f, 2e-3);
  EXPECT_NEAR(WeightAt(hard, 10, 49, 80), 0.0f, 2e-3);
  // A negative edge width: t = (edge - d) / edge is 1 + d / 5 below the
  // saturation band (50 to 100), so the share (3 - 2t) t^2 falls from 1 at the
  // band to 0 at d = 2.5 and below 0 beyond, where it counts as 0: weights and
  // inverted weights stay within [0, 1].
  struct NegativeCase {
    f32 s, weight;
  };
  // At saturation 49, d is 1 and t is 1.2, giving 0.864; at 48, t is 1.4, giving 0.392. At 47, t
  // is 1.6 and the formula turns negative, so the weight must be held at 0. Without that limit the
  // inverted weight would rise above 1.
  const std::vector<NegativeCase> negativeCases = {
      {70, 1}, {49, (3 - 2 * 1.2f) * 1.2f * 1.2f}, {48, (3 - 2 * 1.4f) * 1.4f * 1.4f}, {47, 0}, {44, 0}, {10, 0}};
  for (const NegativeCase& c : negativeCases) {
    ColorCorrection negative = Correction(kCorrectionAdditive, 1, kRed, -30, 30, -50, 50, -5);
    EXPECT_NEAR(WeightAt(negative, 10, c.s, 80), c.weight, 2e-3) << "negative edge, saturation " << c.s;
    negative.invert = 1;
    EXPECT_NEAR(WeightAt(negative, 10, c.s, 80), 1 - c.weight, 2e-3) << "negative edge, inverted, saturation " << c.s;
  }
  // A saturation band of 95 to 100 around a red centre with an edge of -4,
  // and a colour just below it: Lab (54, 80, 67) has hue 358.78, saturation
  // 93.62 and chroma 104.35, so t = 1 + 1.376 / 4 and the saturation part is
  // 0.5635. A saturation change of -80 leaves 1 - weight of the chroma.
  struct TextCase {
    const char* what;
    const char* text;
    f32 chroma;
  };
  // These entries have 14 tokens, so the invert flag and the pulls are 0 and only the saturation
  // change acts. The first should leave about 45.5 of the chroma and the second about 74.9,
  // because its hue share of 0.5009 roughly halves the weight.
  const std::vector<TextCase> textCases = {
      {"hue inside its range", "1,1,0,0,-80,0,255,0,0,-30,30,-5,5,-4", 104.35f * (1 - 0.5635f)},
      // Offsets of -180 and 180 span 360 degrees, short of the whole circle
      // for an edge of -4 (360 - (-4 + 2) / 4); both ends sit at hue 180 with
      // edges of 358, so the hue part is (3 - 2t) t^2 at t = (358 - 178.78) / 358.
      {"range of 360 degrees", "1,1,0,0,-80,0,255,0,0,-180,180,-5,5,-4", 104.35f * (1 - 0.5635f * 0.5009f)},
  };
  for (const TextCase& c : textCases) {
    SCOPED_TRACE(c.what);
    ColorCorrectionList list;
    ParseColorCorrections(list, list, list, c.text);
    ASSERT_EQ(list.size(), 1u);
    ColorEditsImpl edits;
    ASSERT_EQ(edits.SetColorCorrections({list[0].correction}), 0);
    const ColorTriplet point{54, 80, 67};
    const ColorTriplet after = LabToLch(edits.ApplyColorCorrectionToPoint(point));
    // Confirms the starting chroma that the expected values are worked out from, so an error in
    // the conversion is not taken for a wrong weight.
    EXPECT_NEAR(LabToLch(point)[1], 104.35f, 0.01f);
    EXPECT_NEAR(after[1], c.chroma, 0.02f);
    EXPECT_NEAR(after[0], 54.0f, 1e-3);
  }
}

TEST(ColorEditsApply, GlobalAndLocalSums) {
  // The local pies here have weight 1 at this colour, so the expected sums contain no edge shares.
  const ColorTriplet lab = LabFromHsv(10, 70, 80);  // inside the red pie below
  const ColorTriplet before = LabToLch(lab);
  auto with = [](u32 kind, u32 local, f32 hueShift, f32 satChange, f32 lightChange) {
    ColorCorrection c = Correction(kind, local, kRed, -30, 30, -50, 50, 12);
    c.hueShift = hueShift;
    c.saturationChange = satChange;
    c.lightnessChange = lightChange;
    return c;
  };
  struct Case {
    const char* what;
    std::vector<ColorCorrection> corrections;
    f32 hueChange, chromaFactor, lightChangePerChroma;
  };
  // Local blended pies are averaged by weight, (10 + 30) / 2 = 20, while additive ones simply add
  // up to 40, and the global and local parts are then summed. Below zero, and for additive pies
  // above it, saturation is linear in eightieths: -40 gives 1 - 40 / 80 = 0.5 and +80 gives 2.
  // Lightness moves by a tenth of the change times the chroma, so a change of 2 adds 0.2 x chroma.
  const std::vector<Case> cases = {
      {"global hue", {with(kCorrectionBlended, 0, 10, 0, 0)}, 10, 1, 0},
      {"local weights average",
       {with(kCorrectionBlended, 1, 10, 0, 0), with(kCorrectionBlended, 1, 30, 0, 0)},
       20,
       1,
       0},
      {"additive pies add", {with(kCorrectionAdditive, 1, 10, 0, 0), with(kCorrectionAdditive, 0, 30, 0, 0)}, 40, 1, 0},
      {"global plus local", {with(kCorrectionBlended, 0, 10, 0, 0), with(kCorrectionBlended, 1, 30, 0, 0)}, 40, 1, 0},
      {"lightness in tenths of chroma", {with(kCorrectionBlended, 0, 0, 0, 2)}, 0, 1, 0.2f},
      {"saturation -40 halves chroma", {with(kCorrectionAdditive, 1, 0, -40, 0)}, 0, 0.5f, 0},
      {"saturation -80 removes chroma", {with(kCorrectionBlended, 0, 0, -80, 0)}, 0, 0, 0},
      {"additive +80 doubles chroma", {with(kCorrectionAdditive, 0, 0, 80, 0)}, 0, 2, 0},
  };
  for (const Case& c : cases) {
    const ColorTriplet after = LabToLch(Apply(c.corrections, lab));
    EXPECT_NEAR(after[0], before[0] + c.lightChangePerChroma * before[1], 1e-3) << c.what;
    EXPECT_NEAR(after[1], before[1] * c.chromaFactor, 1e-3) << c.what;
    // Once the chroma has been removed the hue has no meaning, so it is compared only when some
    // chroma is left.
    if (c.chromaFactor > 0) {
      EXPECT_NEAR(HueDifference(after[2], before[2]), c.hueChange, 1e-3) << c.what;
    }
  }

  // Positive blended saturation and a positive targeted change follow the
  // boost curve instead of the straight line.
  for (u32 kind : {kCorrectionBlended, kCorrectionTargeted}) {
    for (const f32 sat : {20.0f, 80.0f}) {
      const ColorTriplet after = LabToLch(Apply({with(kind, 0, 0, sat, 0)}, lab));
      EXPECT_NEAR(after[1], ChromaBoost(before[1], sat), 1e-3) << kind << " " << sat;
    }
  }
  // A local blended pie of weight 1/2 is not scaled up.
  const ColorTriplet edgeLab = LabFromHsv(37, 80, 80);
  const ColorTriplet edgeBefore = LabToLch(edgeLab);
  const ColorTriplet edgeAfter = LabToLch(Apply({with(kCorrectionBlended, 1, 10, 0, 0)}, edgeLab));
  // The expected turn is 10 x 0.5 = 5. Dividing by the total weight of 0.5 would give 10 again,
  // and the soft edge would vanish.
  EXPECT_NEAR(HueDifference(edgeAfter[2], edgeBefore[2]), 5.0f, 0.02f);
}

TEST(ColorEditsApply, TargetedPullsTowardsTheCentre) {
  // Built only to read the centre's hue and lightness. `MakePie` accepts a correction without any
  // change; the dropping happens in `PreparePies`.
  const pie centre = MakePie(Correction(kCorrectionTargeted, 1, kRed, -30, 30, -50, 50, 12));
  ColorCorrection pull = Correction(kCorrectionTargeted, 1, kRed, -30, 30, -50, 50, 12);
  pull.huePull = 100.0f;
  const ColorTriplet lab = LabFromHsv(15, 75, 80);
  const ColorTriplet before = LabToLch(lab);
  const ColorTriplet after = LabToLch(Apply({pull}, lab));
  // At weight 1 a hue pull of 100 carries the hue all the way to the centre, while lightness and
  // chroma stay as they were.
  EXPECT_NEAR(after[2], centre.centreH, 1e-3);
  EXPECT_NEAR(after[0], before[0], 1e-4);
  EXPECT_NEAR(after[1], before[1], 1e-3);

  // Lightness pull: colours move towards the centre lightness without passing it.
  ColorCorrection light = Correction(kCorrectionTargeted, 1, kRed, -180, 180, -100, 100, 12);
  light.lightnessPull = 100.0f;
  for (const f32 L : {5.0f, 30.0f, 70.0f, 95.0f}) {
    const ColorTriplet moved = Apply({light}, {L, 20.0f, 15.0f});
    const f32 towards = centre.centreL - L;
    // The product is positive only if the colour moved in the direction of the centre, from
    // whichever side it started. The next check keeps it strictly short of the centre, so even a
    // full pull of 100 must not reach it.
    EXPECT_GT((moved[0] - L) * towards, 0.0f) << L;
    EXPECT_LT(std::fabs(moved[0] - L), std::fabs(towards)) << L;
  }
  const ColorTriplet atCentre = Apply({light}, {centre.centreL, 20.0f, 15.0f});
  EXPECT_NEAR(atCentre[0], centre.centreL, 1e-3);
}

TEST(ColorEditsApply, GreyStaysGrey) {
  // Equal range offsets mean the full circle, so these pies leave out no hue.
  ColorCorrection hue = Correction(kCorrectionBlended, 0, kRed, 0, 0, 0, 0, 0);
  hue.hueShift = 50.0f;
  ColorCorrection sat = Correction(kCorrectionAdditive, 0, kRed, 0, 0, 0, 0, 0);
  sat.saturationChange = 60.0f;
  sat.lightnessChange = 5.0f;
  ColorCorrection boost = Correction(kCorrectionBlended, 0, kRed, 0, 0, 0, 0, 0);
  boost.saturationChange = 40.0f;
  ColorCorrection targeted = Correction(kCorrectionTargeted, 1, kRed, -180, 180, -100, 100, 12);
  targeted.saturationChange = 30.0f;
  targeted.chromaPull = 100.0f;
  targeted.huePull = 100.0f;
  for (const f32 L : {0.0f, 20.0f, 50.0f, 100.0f}) {
    // Exact zeros are expected. Each change here scales chroma, turns a hue or, for lightness, is
    // proportional to chroma, so with a chroma of 0 nothing may move, not even by rounding.
    const ColorTriplet out = Apply({hue, sat, boost, targeted}, {L, 0.0f, 0.0f});
    EXPECT_EQ(out[0], L);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
  }
  // The lightness pull is the exception: it does not depend on chroma and so moves greys as well,
  // towards the centre but not up to it. The a value still has to stay 0.
  targeted.lightnessPull = 100.0f;
  const pie p = MakePie(targeted);
  const ColorTriplet pulled = Apply({targeted}, {20.0f, 0.0f, 0.0f});
  EXPECT_GT(pulled[0], 20.0f);
  EXPECT_LT(pulled[0], p.centreL);
  EXPECT_EQ(pulled[1], 0.0f);
}

TEST(ColorEditsApply, BlackAndWhiteKeepsLightnessAndDropsChroma) {
  ColorCorrectionList parsed;
  ParseColorCorrections(parsed, parsed, parsed, kBlackAndWhite);
  std::vector<ColorCorrection> list;
  for (const auto& e : parsed) list.push_back(e.correction);
  ColorEditsImpl edits;
  ASSERT_EQ(edits.SetColorCorrections(list), 0);
  ASSERT_NE(edits.Pies(), nullptr);
  EXPECT_EQ(edits.Pies()->size(), 1u);
  for (const ColorTriplet lab : {ColorTriplet{50, 40, -30}, ColorTriplet{90, -70, 80}, ColorTriplet{10, 5, 5},
                                 ColorTriplet{62.5f, 0, 100}, ColorTriplet{0, 0, 0}}) {
    const ColorTriplet out = edits.ApplyColorCorrectionToPoint(lab);
    // Lightness must come through exactly, because the one pie kept changes saturation only.
    // Chroma gets a small tolerance. The points include one with a = 0 and black, where there is
    // no chroma to remove.
    EXPECT_EQ(out[0], lab[0]);
    EXPECT_NEAR(out[1], 0.0f, 1e-5);
    EXPECT_NEAR(out[2], 0.0f, 1e-5);
  }
}

TEST(ColorEditsApply, PointUnchangedOnlyUntilPiesAreSet) {
  const ColorTriplet lab = {120.0f, 3.0f, -4.0f};
  ColorEditsImpl edits;
  EXPECT_EQ(edits.Pies(), nullptr);
  const ColorTriplet same = edits.ApplyColorCorrectionToPoint(lab);
  // A lightness of 120 is outside the normal range, so identical bytes show that the point was
  // handed back without any correction or limit.
  EXPECT_EQ(std::memcmp(same.data(), lab.data(), sizeof lab), 0);
  // Set, even with nothing kept, the point goes through the correction and
  // its lightness is limited to 100.
  ASSERT_EQ(edits.SetColorCorrections({ColorCorrection{}}), 0);
  ASSERT_NE(edits.Pies(), nullptr);
  EXPECT_TRUE(edits.Pies()->empty());
  const ColorTriplet out = edits.ApplyColorCorrectionToPoint(lab);
  EXPECT_EQ(out[0], 100.0f);
  EXPECT_NEAR(out[1], 3.0f, 1e-5);
  EXPECT_NEAR(out[2], -4.0f, 1e-5);
}

// Changes near the float limit add up to at most what the colour math can
// take: every result is a colour, and opposite extremes cancel.
TEST(ColorEditsApply, ChangesNearTheFloatLimitKeepEveryPointAColour) {
  const std::string global = "0,1,1,0,0,0,0,0,0,0,0,0,0,0";  // blended, all colours
  const std::string additive = "0,1,0,0,0,0,0,0,0,0,0,0,0,0";
  const auto with = [](std::string entry, int token, const char* value) {
    std::vector<std::string> t = SplitString(entry, ",");
    t[static_cast<size_t>(token)] = value;
    return Join(t);
  };
  struct Case {
    const char* name;
    std::string text;
    bool keepsLightnessAndChroma;
    bool keepsHue;
  };
  // 3e38 + 3e38 is 6e38, above the largest float of about 3.4e38, so a plain float sum would
  // become infinite and spoil the colour. In the second case two additive and two blended changes
  // cancel, which works only if neither partial sum is cut off before they meet.
  const std::vector<Case> cases = {
      {"two hue changes of 3e38", with(global, 3, "3e38") + ";" + with(global, 3, "3e38"), true, false},
      {"saturation of +3e38 twice against -3e38 twice",
       with(additive, 4, "3e38") + ";" + with(additive, 4, "3e38") + ";" + with(global, 4, "-3e38") + ";" +
           with(global, 4, "-3e38"),
       true, true},
      {"lightness and pulls at both limits",
       with(global, 5, "3.4e38") + ";" + with(additive, 5, "-3.4e38") + ";" +
           "1,1,2,3e38,-3e38,-3.4e38,255,0,0,-180,180,-100,100,12,3.4e38,0,-3.4e38,3.4e38;" +
           "1,1,2,-3e38,3e38,3.4e38,0,0,255,-180,180,-100,100,12,-3.4e38,1,3.4e38,-3.4e38",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColorCorrectionList parsed;
    ParseColorCorrections(parsed, parsed, parsed, c.text);
    std::vector<ColorCorrection> corrections;
    for (const auto& e : parsed) corrections.push_back(e.correction);
    ColorEditsImpl edits;
    ASSERT_EQ(edits.SetColorCorrections(corrections), 0);
    // Which angle a shift this large comes to is not predicted here. The test asks only that it be
    // one common turn, taken from the first colour with enough chroma and compared with the rest.
    std::optional<f32> turn;  // the hue change, the same for every colour
    // The grid has 9 x 13 x 13 = 1521 points. All its steps are exact in float, so the loops do
    // reach their end values.
    for (f32 L = 0; L <= 100; L += 12.5f) {
      for (f32 a = -120; a <= 120; a += 20) {
        for (f32 b = -120; b <= 120; b += 20) {
          const ColorTriplet out = edits.ApplyColorCorrectionToPoint({L, a, b});
          ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]))
              << L << " " << a << " " << b;
          ASSERT_GE(out[0], 0.0f);
          ASSERT_LE(out[0], 100.0f);
          // The square root of 32768 is 128 x sqrt(2), about 181. The factor 1.0001 leaves room
          // for rounding in the conversion.
          ASSERT_LE(std::hypot(out[1], out[2]), std::sqrt(32768.0f) * 1.0001f);
          const ColorTriplet before = LabToLch({L, a, b}), after = LabToLch(out);
          if (c.keepsLightnessAndChroma) {
            EXPECT_EQ(after[0], before[0]);
            EXPECT_NEAR(after[1], before[1], 1e-3f * (1 + before[1]));
          }
          // Close to grey a tiny change in a or b swings the hue widely, so colours with a chroma
          // below 1 skip the hue checks.
          if (before[1] < 1) continue;
          const f32 d = HueDifference(after[2], before[2]);
          if (c.keepsHue) {
            EXPECT_NEAR(d, 0.0f, 1e-2f);
          }
          // The pulls of the third case act differently on each colour, so it has no common turn
          // to compare.
          if (!c.keepsLightnessAndChroma) continue;
          if (!turn) turn = d;
          EXPECT_NEAR(d, *turn, 1e-2f);
        }
      }
    }
  }
}

// A change of 0 returns the chroma as it is, and a chroma of 0 stays 0, which the grey test relies
// on. The boost fades out as chroma grows: with a change of 80, a chroma of 50 rises to about
// 70.97 but one of 100 stays at 100.
TEST(ColorEditsApply, ChromaBoostCurve) {
  struct Case {
    f32 C, S;
    double expected;
  };
  for (const Case& c : std::vector<Case>{{0, 80, 0.0},
                                         {50, 0, 50.0},
                                         {50, 80, 70.9704714709891},
                                         {20, 40, 31.16577511134088},
                                         {100, 80, 100.0},
                                         {10, 100, 24.89752163616433}}) {
    EXPECT_NEAR(ChromaBoost(c.C, c.S), c.expected, 1e-4) << c.C << " " << c.S;
  }
}

// ---------------------------------------------------------------------------
// Malformed texts: random mutations of valid texts never crash, and every
// outcome is either a known parse error or entries of finite numbers.

TEST(ColorEditsFuzz, MutatedTextsParseOrFailCleanly) {
  const std::vector<std::string> known = {kWrongNumberOfTokens, kInvalidEnum,   kInvalidFloat,
                                          kFloatOutOfRange,     kInvalidInt,    kIntOutOfRange,
                                          kTrailingCharacters,  kFloatOverflow, kFloatUnderflow};
  // Commas and semicolons are repeated so that they are drawn more often and disturb the
  // structure, not just the numbers. The NUL is appended as a character because inside the literal
  // it would end the string.
  const std::string alphabet = std::string("0123456789,,,;;.-+eE \txnaifNI") + '\0' + "\n";
  const std::vector<std::string> seeds = {kBlackAndWhite, Join(kFullEntry),
                                          Join(FirstTokens(14)) + ";" + Join(FirstTokens(16)),
                                          "2,1,2,10,30,-5,250,20,20,-40,40,-30,30,8,0.4,0,20,50"};
  const std::vector<ColorTriplet> points = {{50, 40, -30}, {70, -20, 60}, {30, 0, 0}, {95, 10, 5}};
  // The fixed seed and plain remainders, without library distributions, produce the same texts on
  // every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  int parsedCount = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text = seeds[rng() % seeds.size()];
    const int mutations = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < mutations; ++k) {
      // Mutations may shrink the text to nothing. The position is then 0, where inserting is still
      // valid, while replacing and erasing are skipped.
      const std::size_t at = text.empty() ? 0 : rng() % text.size();
      const char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0:
          if (!text.empty()) text[at] = ch;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), ch);
          break;
        case 2:
          if (!text.empty()) text.erase(at, 1 + rng() % 3);
          break;
        default:
          // Repeats up to 11 characters in place, which can double tokens or separators and so
          // shift the token count. `substr` makes its own copy before the text is changed.
          text.insert(at, text.substr(at, rng() % 12));
          break;
      }
    }
    ColorCorrectionList list;
    try {
      ParseColorCorrections(list, list, list, text);
    } catch (const ColorCorrectionParseError& e) {
      EXPECT_NE(std::find(known.begin(), known.end(), e.what()), known.end()) << e.what();
      // The list was empty before the call, so a failure must leave it empty, even when valid
      // entries came before the bad one.
      EXPECT_TRUE(list.empty());
      continue;
    }
    ++parsedCount;
    std::vector<ColorCorrection> corrections;
    for (const auto& e : list) {
      const ColorCorrection& c = e.correction;
      EXPECT_LE(c.local, 1u);
      EXPECT_LE(c.invert, 1u);
      EXPECT_LE(e.valid, 1);
      EXPECT_TRUE(c.kind == kCorrectionBlended || c.kind == kCorrectionAdditive || c.kind == kCorrectionTargeted);
      // Offsets 4 to 56 hold the record's 14 floats, so one loop covers them all. No text may
      // bring in an infinity or a NaN, as the application step builds on finite numbers.
      for (std::size_t offset = 4; offset < 60; offset += 4) {
        const f32 v = FloatAt(Bytes(c), offset);
        EXPECT_TRUE(std::isfinite(v)) << text;
      }
      corrections.push_back(c);
    }
    ColorEditsImpl edits;
    ASSERT_EQ(edits.SetColorCorrections(corrections), 0);
    for (const ColorTriplet& lab : points) {
      const ColorTriplet out = edits.ApplyColorCorrectionToPoint(lab);
      // A NaN fails both comparisons, so these bounds also prove that the result is a number.
      EXPECT_GE(out[0], 0.0f) << text;
      EXPECT_LE(out[0], 100.0f) << text;
      EXPECT_LE(std::hypot(out[1], out[2]), std::sqrt(32768.0f) * 1.0001f) << text;
    }
  }
  // The mutations must leave a fair share of texts parseable.
  EXPECT_GT(parsedCount, 500);
}

}  // namespace
}  // namespace Vm::IC

/*
 * Exercises the style library from outside: a style text goes in through AddStyle, and the tests
 * then read back the parsed settings, the entries handed back, the error, the printed lines and
 * the baked colour table. A style is looked up by the Fnv1a32_String hash of its whole text, so
 * the tests compute that key themselves. Expected results start as a copy of the default settings
 * and take on just the changes a case names, which also shows that nothing else moved. Tables live
 * in memory the test owns, and its size decides how many fit; with null memory the parsing is
 * tested alone. The last tests feed randomly edited texts and numbers near the float limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/Styles.h"
#include "foundation/ColorSpace.h"
#include "foundation/PixelCodes.h"

namespace Vm::IC {
namespace {

// Typed u64 so that products such as 4 * kMiB stay 64-bit. One table takes 1572866 bytes: 2 MiB
// hold one, 4 MiB hold two, and a third would need 4718598 bytes.
constexpr u64 kMiB = 1 << 20;

// A style text in the built-in form with the given entries in this order.
std::string StyleText(const StyleEntries& entries, const std::string& version = "1100") {
  // Keys and values are pasted in without escaping, and neither order nor duplicates are touched.
  // The tests on application order and on keys given twice depend on that.
  std::string text = "<?xml version=\"1.0\"?><SL Engine=\"" + version + "\">";
  for (const auto& [key, value] : entries) text += "\t<E K=\"" + key + "\" V=\"" + value + "\" />";
  return text + "</SL>";
}

// Memory for a library's tables; calloc'ed, so what no table touches costs nothing.
struct TableMemory {
  // The library gets the raw pointer, so the memory must outlive it. The tests declare the memory
  // first and the library after it, and destruction runs in the reverse order.
  explicit TableMemory(u64 size) : size(size), bytes(static_cast<u8*>(std::calloc(size, 1)), &std::free) {}
  u64 size;
  std::unique_ptr<u8, decltype(&std::free)> bytes;
};

// Everything a style can change in the settings.
struct Adjustments {
  // The order of these fields is the order of the values in AdjustmentsOf, which fills them by
  // position. A new field needs its value at the same place there.
  std::array<f32, 3> whiteBalance;
  i32 exposure, contrast, brightness, saturation;
  std::array<f32, 9> colorBalance;
  u8 colorBalanceOn;
  std::array<f32, 4> gamma, inputBlack, inputWhite, outputBlack, outputWhite;
  CurvePoints redCurve, greenCurve, blueCurve, lumaCurve, rgbCurve;
  i32 clarityMethod;
  f32 clarity, shadowRecovery, highlightRecovery;
  u32 styleTableKey;
  // Floats are compared exactly, so expected values must go through the same rounding as the
  // parser's: 0.2f and not 0.2. A NaN would make an object unequal even to itself, while -0 equals
  // 0.
  bool operator==(const Adjustments&) const = default;
};

// Takes N from the argument, so a settings array whose length differs from the field in
// Adjustments does not compile.
template <std::size_t N>
std::array<f32, N> ArrayOf(const f32 (&a)[N]) {
  std::array<f32, N> out{};
  std::copy(std::begin(a), std::end(a), out.begin());
  return out;
}

// Snapshot of the style-related part of the settings. Exchanging two neighbours of one type, such
// as exposure and contrast, would still compile and put the values under the wrong names.
Adjustments AdjustmentsOf(const CProcessingSettings& s) {
  return {ArrayOf(s.whiteBalance), s.exposure,     s.contrast,         s.brightness,          s.saturation,
          ArrayOf(s.colorBalance), s.colorBalanceOn, ArrayOf(s.gamma), ArrayOf(s.inputBlack), ArrayOf(s.inputWhite),
          ArrayOf(s.outputBlack),  ArrayOf(s.outputWhite), s.redCurve, s.greenCurve,          s.blueCurve,
          s.lumaCurve,             s.rgbCurve,     s.clarityMethod,    s.clarity,             s.shadowRecovery,
          s.highlightRecovery,     s.styleTableKey};
}

// Works for any range whose elements stream; the curves need PrintCurve because their elements are
// pairs.
template <class C>
void PrintValues(std::ostream& os, const char* name, const C& values) {
  os << ' ' << name << '{';
  for (const auto& v : values) os << v << ' ';
  os << '}';
}
void PrintCurve(std::ostream& os, const char* name, const CurvePoints& curve) {
  os << ' ' << name << '{';
  for (const auto& [x, y] : curve) os << '(' << x << ',' << y << ')';
  os << '}';
}
// GoogleTest finds this by argument-dependent lookup and uses it when an EXPECT_EQ on Adjustments
// fails; without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Adjustments& a) {
  // 17 significant digits tell any two doubles apart, so values that differ in the last bit also
  // print differently.
  os.precision(17);
  PrintValues(os, "wb", a.whiteBalance);
  os << " exposure " << a.exposure << " contrast " << a.contrast << " brightness " << a.brightness << " saturation "
     << a.saturation;
  PrintValues(os, "colorBalance", a.colorBalance);
  // Widened to int because a u8 would be streamed as a character, and 0 or 1 would be invisible.
  os << " on " << int{a.colorBalanceOn};
  PrintValues(os, "gamma", a.gamma);
  PrintValues(os, "inBlack", a.inputBlack);
  PrintValues(os, "inWhite", a.inputWhite);
  PrintValues(os, "outBlack", a.outputBlack);
  PrintValues(os, "outWhite", a.outputWhite);
  PrintCurve(os, "red", a.redCurve);
  PrintCurve(os, "green", a.greenCurve);
  PrintCurve(os, "blue", a.blueCurve);
  PrintCurve(os, "luma", a.lumaCurve);
  PrintCurve(os, "rgb", a.rgbCurve);
  return os << " clarityMethod " << a.clarityMethod << " clarity " << a.clarity << " shadow " << a.shadowRecovery
            << " highlight " << a.highlightRecovery << " tableKey " << a.styleTableKey;
}

// Built once from default-constructed settings. Tests copy it before changing anything, so the
// shared object stays as it is.
const Adjustments& Defaults() {
  static const Adjustments defaults = AdjustmentsOf(CProcessingSettings{});
  return defaults;
}

// Numbers of a text as single-precision values, widened.
f64 F(f32 v) { return v; }
// Two explicit points, which is not the same as the empty list that the settings hold when a style
// gives no curve. Comparisons tell the two apart.
const CurvePoints kIdentityCurve = {{0, 0}, {1, 1}};

// The table key of the black-and-white corrections: the hash over all their
// bytes at once, starting from 0.
u32 BlackAndWhiteTableKey() {
  // One list is passed for all three list arguments and then read front to back. The order of the
  // entries matters, since the hash depends on the order of the bytes.
  ColorCorrectionList list;
  ParseColorCorrections(list, list, list, BuiltinBwColorCorrections());
  std::vector<u8> bytes;
  for (const ColorCorrectionEntry& e : list) {
    // Hashes the object representation of the correction, so the key depends on the layout of that
    // struct and not just on its values.
    const u8* p = reinterpret_cast<const u8*>(&e.correction);
    bytes.insert(bytes.end(), p, p + sizeof e.correction);
  }
  return Fnv1a32_Buffer(bytes.data(), bytes.size(), 0);
}

// What a style prints and refuses while it is added.
struct Added {
  // The entries AddStyle returns because it knows no setting for them.
  StyleEntries others;
  // Empty means the text was accepted; AddStyle writes here through the pointer.
  std::string error;
  std::string output;
};
// GoogleTest allows one stdout capture at a time, so this must not be called while another is
// running. The mutation test captures around its whole loop and therefore calls AddStyle directly.
Added Add(KTStyleLibrary& library, const std::string& text) {
  Added added;
  testing::internal::CaptureStdout();
  added.others = library.AddStyle(text, &added.error);
  added.output = testing::internal::GetCapturedStdout();
  return added;
}

// --- Built-in texts -------------------------------------------------------

TEST(Styles, BuiltinTextsAreOneLineEntriesInAscendingKeyOrder) {
  const std::regex form(R"(<\?xml version="1\.0"\?><SL Engine="1100">(\t<E K="[^"]*" V="[^"]*" />)+</SL>)");
  // The custom delimiter is needed because the pattern itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  const std::regex entry(R"rx(\t<E K="([^"]*)" V="([^"]*)" />)rx");
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  // Other tests pick built-in texts by these positions: 0 and 1 are the two black-and-white styles
  // that share a table, 2 is a style without one.
  const std::vector<std::string> names = {"B&W High Contrast", "B&W Neutral", "Fashion",
                                          "Landscape",         "Still Life",  "NV Professor"};
  const std::vector<std::string>& texts = BuiltinStyleTexts();
  ASSERT_EQ(texts.size(), names.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(std::regex_match(texts[i], form));
    std::vector<std::string> keys;
    std::string name, id;
    // Group 1 is the key and group 2 the value of one entry. The full match against the form above
    // has already checked that nothing stands between the entries.
    for (auto it = std::sregex_iterator(texts[i].begin(), texts[i].end(), entry); it != std::sregex_iterator(); ++it) {
      keys.push_back((*it)[1]);
      if ((*it)[1] == "Name") name = (*it)[2];
      if ((*it)[1] == "UUID") id = (*it)[2];
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));  // std::string compares bytes
    // is_sorted accepts equal neighbours, so duplicates need their own check: the keys a, a, b are
    // sorted, but a set of them has 2 elements and not 3.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
    EXPECT_EQ(name, names[i]);
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
  }
}

TEST(Styles, TheLibraryHoldsTheSixBuiltinStylesByTheHashOfTheirText) {
  KTStyleLibrary library(nullptr, 0);
  std::vector<std::pair<u32, std::string>> expected;
  for (const std::string& text : BuiltinStyleTexts()) {
    const u32 key = Fnv1a32_String(text);
    ASSERT_TRUE(library.HasStyle(key));
    const KTStyle& style = library.GetStyle(key);
    EXPECT_EQ(style.GetKey(), key);
    EXPECT_EQ(style.GetText(), text);
    // Nothing left over means that the parser recognised the key of each entry in the built-in
    // texts.
    EXPECT_TRUE(style.GetOtherEntries().empty()) << style.GetName();
    expected.emplace_back(key, style.GetName());
  }
  // Pairs sort by key first, so the names end up in the order of their keys and not
  // alphabetically. GetStyleIds and GetStyleNames must agree with each other position by position.
  std::sort(expected.begin(), expected.end());
  std::vector<u32> ids;
  std::vector<std::string> names;
  for (const auto& [key, name] : expected) {
    ids.push_back(key);
    names.push_back(name);
  }
  EXPECT_EQ(library.GetStyleIds(), ids);
  EXPECT_EQ(library.GetStyleNames(), names);
  // Key 0 is reserved as the key of no style. Asking for it must give a plain false here and an
  // exception from GetStyle, not a new empty entry.
  EXPECT_FALSE(library.HasStyle(0));
  EXPECT_THROW(library.GetStyle(0), std::out_of_range);
}

TEST(Styles, BuiltinStylesCarryTheAdjustmentsOfTheirTexts) {
  const u32 bw = BlackAndWhiteTableKey();
  // 0 stands for no table in styleTableKey. If the hash came out as 0, the comparisons below could
  // not tell a style with a table from one without.
  ASSERT_NE(bw, 0u);
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture; the table key is therefore handed
    // in as an argument.
    void (*change)(Adjustments&, u32 bwKey);
  };
  const std::vector<Case> cases = {
      {"B&W High Contrast",
       [](Adjustments& a, u32 key) {
         // This text spells out straight curves for the channels it leaves alone, so they are
         // expected as two points and not as empty lists.
         a.redCurve = a.greenCurve = a.blueCurve = a.rgbCurve = kIdentityCurve;
         a.lumaCurve = {{0, 0},
                        {F(0.184000000357628f), F(0.146999999880791f)},
                        {F(0.702000021934509f), F(0.797999978065491f)},
                        {1, 1}};
         a.styleTableKey = key;
       }},
      {"B&W Neutral", [](Adjustments& a, u32 key) { a.styleTableKey = key; }},
      {"Fashion",
       [](Adjustments& a, u32) {
         a.whiteBalance = {1, 1, 1};
         // Three triplets in a row: shadows at 0 to 2, midtones at 3 to 5, highlights at 6 to 8.
         a.colorBalance = {0.959908604621887f, 0.985918879508972f, 1, 1, 0.985436677932739f, 0.965211689472198f, 1,
                           0.999989986419678f, 0.999989986419678f};
         a.colorBalanceOn = 1;
         a.contrast = 9;
         a.saturation = -10;
       }},
      {"Landscape",
       [](Adjustments& a, u32) {
         a.brightness = 0;  // -0.2066... cut towards zero
         a.contrast = 5;
         a.saturation = 20;
         a.rgbCurve = {{0, 0},
                       {F(0.0570000000298023f), F(0.0989999994635582f)},
                       {F(0.189999997615814f), F(0.256000012159348f)},
                       {F(0.797999978065491f), F(0.763999998569489f)},
                       {1, 1}};
         a.redCurve = a.greenCurve = a.blueCurve = a.lumaCurve = kIdentityCurve;
         a.inputWhite = {1, 1, 1, 1};
         a.gamma = {0, 0, 0, 0};
         a.inputBlack = {0.00783600006252527f, 0, 0, 0};  // the global value comes first
       }},
      {"Still Life",
       [](Adjustments& a, u32) {
         a.rgbCurve = {{0, 0},
                       {F(0.281291395425797f), F(0.232049852609634f)},
                       {F(0.760780155658722f), F(0.761941969394684f)},
                       {1, 1}};
         a.redCurve = a.greenCurve = a.blueCurve = kIdentityCurve;
         a.lumaCurve = {{0, 0}, {F(0.409921586513519f), F(0.491927087306976f)}, {1, 1}};
       }},
      {"NV Professor",
       [](Adjustments& a, u32) {
         a.contrast = -34;
         a.saturation = 10;
       }},
  };
  // Building the library parses the six built-in texts, and none of them may cause a message.
  testing::internal::CaptureStdout();
  KTStyleLibrary library(nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Cases and texts are paired by index, so the cases must keep the order of BuiltinStyleTexts.
    // The name check below reports a pair that got out of step.
    const KTStyle& style = library.GetStyle(Fnv1a32_String(BuiltinStyleTexts()[i]));
    EXPECT_EQ(style.GetName(), cases[i].name);
    Adjustments expected = Defaults();
    cases[i].change(expected, bw);
    EXPECT_EQ(AdjustmentsOf(style.GetSettings()), expected);
    // The library has no table memory here, yet the black-and-white styles must still carry their
    // key: the key comes from the corrections, not from a baked table.
    EXPECT_EQ(style.GetTableKey(), expected.styleTableKey);
  }
}

// --- Reading and applying entries -----------------------------------------

TEST(Styles, EntriesSetTheirSettingsAndUnknownOnesAreKeptInAppliedOrder) {
  // Entries are applied from the last to the first. That is why Alpha, contrast, Beta come back as
  // Beta, contrast, Alpha, and why of Contrast 1 followed by Contrast 2 the 1 remains: it is
  // written last.
  struct Case {
    const char* what;
    StyleEntries entries;
    void (*change)(Adjustments&);
    // The defaults let a case leave out its trailing fields, which then mean no output, no unknown
    // entries and no name.
    std::string output = {};
    StyleEntries others = {};
    std::string name = {};
  };
  const std::vector<Case> cases = {
      {"numbers cut towards zero",
       {{"Exposure", "0.5"}, {"Brightness", "-0.99"}, {"Contrast", "12.9abc"}, {"Saturation", " +7"}},
       [](Adjustments& a) {
         // Exposure is scaled by 50 before it is cut: 0.5 gives 25, and -0.03 gives -1.5 and so
         // -1. The other three are cut unscaled, after a leading blank and plus sign are skipped
         // and trailing letters ignored.
         a.exposure = 25;
         a.brightness = 0;
         a.contrast = 12;
         a.saturation = 7;
       },
       " ---- Found Exposure: 25\n"},
      {"negative exposure", {{"Exposure", "-0.03"}}, [](Adjustments& a) { a.exposure = -1; },
       " ---- Found Exposure: -1\n"},
      {"float amounts and the clarity method",
       {{"Clarity", "0.25"}, {"ClarityMethod", "3"}, {"HighlightRecovery", "-1.5"}, {"ShadowRecovery", "2e-1"}},
       [](Adjustments& a) {
         a.clarity = 0.25f;
         a.clarityMethod = 3;
         a.highlightRecovery = -1.5f;
         a.shadowRecovery = 0.2f;
       }},
      {"target levels, global first",
       {{"TargetShadow", "0.1;0.2;0.3;0.4"}, {"TargetHighlight", "0.9;0.8;0.7;0.6"}},
       [](Adjustments& a) {
         // The text gives three channel values and then the global one, while the array holds the
         // global one at index 0, so 0.4 moves to the front. A shorter text fills from index 1: a
         // Midtone of 0.5;0.25 gives 0, 0.5, 0.25, 0.
         a.outputBlack = {0.4f, 0.1f, 0.2f, 0.3f};
         a.outputWhite = {0.6f, 0.9f, 0.8f, 0.7f};
       }},
      {"short quadruplet", {{"Midtone", "0.5;0.25"}}, [](Adjustments& a) { a.gamma = {0, 0.5f, 0.25f, 0}; },
       "Parse error \n"},
      {"short triplets",
       {{"ColorBalance", "2;0.5"}, {"ColorBalanceShadow", "x"}},
       [](Adjustments& a) {
         // A triplet that breaks off keeps what was read: 2 and 0.5 are taken and the third factor
         // stays 1. Each of the two entries prints its own parse error, but the style is accepted,
         // and the shadow entry switches the colour balance on although no number was read from
         // it.
         a.whiteBalance = {2, 0.5f, 1};
         a.colorBalanceOn = 1;  // the shadows stay at 1
       },
       "Parse error \nParse error \n"},
      {"colour balance parts",
       {{"ColorBalanceHighlight", "0.7;0.8;0.9"}, {"ColorBalanceMidtone", "0.4;0.5;0.6"}},
       [](Adjustments& a) {
         // The position in the array follows the part and not the order of the entries: highlights
         // land at 6 to 8 although they are given first, and the shadows, not given, stay at 1.
         a.colorBalance = {1, 1, 1, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
         a.colorBalanceOn = 1;
       }},
      {"the first of a key given twice wins", {{"Contrast", "1"}, {"Contrast", "2"}},
       [](Adjustments& a) { a.contrast = 1; }},
      // A leading number is taken, the rest ignored; none reads as 0, which
      // the earlier entry of a key given twice then sets.
      {"numbers without a leading number read as 0",
       {{"Contrast", ""}, {"Contrast", "7"}, {"Brightness", "abc"}, {"Brightness", "3"}, {"Saturation", "12.9xyz"},
        {"Name", "N"}},
       [](Adjustments& a) { a.saturation = 12; }, "", {}, "N"},
      {"amounts and the clarity method without numbers",
       {{"ClarityMethod", "x"}, {"ClarityMethod", "2"}, {"Clarity", "abc"}, {"Clarity", "0.5"},
        {"HighlightRecovery", "-"}, {"HighlightRecovery", "1"}, {"ShadowRecovery", "inf"}, {"ShadowRecovery", "1"}},
       [](Adjustments&) {}},
      {"exposure without a number", {{"Exposure", "e5"}}, [](Adjustments&) {}, " ---- Found Exposure: 0\n"},
      {"curve segments that do not scan are skipped",
       {{"GradationCurveRed", "0,0;abc;1,1"},
        {"GradationCurveGreen", ""},
        {"GradationCurveBlue", "0.5, 0.25;0.5 ,0.75;-.5,+1e-50"}},
       [](Adjustments& a) {
         // A blank may follow the comma but not precede it, so the middle segment of the blue
         // curve is dropped. 1e-50 is below the smallest float and becomes 0. The empty green text
         // leaves the curve empty, as in the defaults.
         a.redCurve = kIdentityCurve;
         a.blueCurve = {{0.5, 0.25}, {-0.5, 0}};
       }},
      {"unknown and miscased keys, UUID dropped",
       {{"Alpha", "1"}, {"UUID", "x"}, {"contrast", "5"}, {"Name", "A&B;C"}, {"Beta", ""}},
       [](Adjustments&) {},
       "",
       {{"Beta", ""}, {"contrast", "5"}, {"Alpha", "1"}},
       "A&B;C"},
      {"a correction entry that is not valid gives no table",
       {{"ColorCorrections", "1,0,1,0,-80,0,255,0,0,-30,30,-100,100,5"}},
       [](Adjustments&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new library for each case, so a style stored by an earlier case cannot make HasStyle
    // succeed.
    KTStyleLibrary library(nullptr, 0);
    const std::string text = StyleText(c.entries);
    const Added added = Add(library, text);
    // Input that merely does not scan is no reason for refusal; the error stays empty even where a
    // parse error is printed.
    EXPECT_EQ(added.error, "");
    EXPECT_EQ(added.output, c.output);
    EXPECT_EQ(added.others, c.others);
    ASSERT_TRUE(library.HasStyle(Fnv1a32_String(text)));
    const KTStyle& style = library.GetStyle(Fnv1a32_String(text));
    EXPECT_EQ(style.GetOtherEntries(), c.others);
    EXPECT_EQ(style.GetName(), c.name);
    Adjustments expected = Defaults();
    c.change(expected);
    EXPECT_EQ(AdjustmentsOf(style.GetSettings()), expected);
    // No case here leads to a table. The one with a correction has 0 as its second number, where
    // the corrections that later tests bake have 1.
    EXPECT_EQ(style.GetTableKey(), 0u);
  }
}

TEST(Styles, ParseCurvePointsKeepsPairsThatScanAndRefusesNumbersBeyondFloat) {
  struct Case {
    const char* text;
    // nullopt means the whole text is refused; an empty list means it was read and held no usable
    // pair. The two must not be mixed up, because just the first one makes AddStyle fail.
    std::optional<CurvePoints> points;
  };
  const std::vector<Case> cases = {
      {"0,0;abc;1,1", CurvePoints{{0, 0}, {1, 1}}},
      {"", CurvePoints{}},
      {";;", CurvePoints{}},
      {" 0.5,\t0.25;", CurvePoints{{0.5, 0.25}}},
      {"0.1,0.2", CurvePoints{{F(0.1f), F(0.2f)}}},  // read in single precision
      {"0.5 ,0.25;0.5;,1;+-1,0;- 1,0", CurvePoints{}},  // the comma must follow the number
      {"inf,1;nan,1;0x1,1;1,2,3", CurvePoints{{1, 2}}},
      {"1e-60,-0", CurvePoints{{0, 0}}},
      {"1e39,0", std::nullopt},
      {"0,1;0,-3.5e38", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Numbers must be plain decimals: inf, nan and 0x1 drop their segment, and a third number
    // after a pair is ignored. One value beyond float, about 3.4e38, refuses everything, even when
    // the pair before it was fine. Values too small become 0, and -0 compares equal to 0.
    EXPECT_EQ(ParseCurvePoints(c.text), c.points);
  }
}

TEST(Styles, TheEngineVersionAndTheTagStructureAreRead) {
  struct Case {
    const char* what;
    std::string text;
    std::string output;   // empty: the entries were applied
    // 0 is also the default, so in the cases with an unsupported engine it shows that the entry
    // with 5 was not applied.
    i32 contrast;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"older engine", StyleText({{"Contrast", "5"}, {"Name", "N"}}, "1000"), "KTStyle : Unsupported engine (1000) \n",
       0, ""},
      {"version that is no number", StyleText({{"Contrast", "5"}}, "abc"), "KTStyle : Unsupported engine (0) \n", 0,
       ""},
      {"version without its closing quote", "<?xml?><SL Engine=\"1100><E K=\"Contrast\" V=\"5\"/></SL>",
       "KTStyle : Unsupported engine (0) \n", 0, ""},
      {"another element", "<?xml?><Style Engine=\"1100\"><E K=\"Contrast\" V=\"5\"/></SL>",
       "KTStyle : Unsupported engine (0) \n", 0, ""},
      {"version beyond int", StyleText({{"Contrast", "5"}}, "99999999999"), "KTStyle : Unsupported engine (0) \n", 0,
       ""},
      {"newer engine", StyleText({{"Contrast", "5"}}, "2000"), "", 5, ""},
      {"blanks before the attribute", "<?xml?><SL \t Engine=\" 1100\"><E K=\"Contrast\" V=\"5\"/></SL>", "", 5, ""},
      {"names unexamined, text between tags and after the end ignored",
       "junk<?x?>\n<SL Engine=\"1100\">  x <Foo a=\"Contrast\" b=\"7\" c=\"more\"/>yy<E K=\"Name\" V=\"N\"></SL>"
       "<E K=\"Contrast\" V=\"9\"/>",
       "", 7, "N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KTStyleLibrary library(nullptr, 0);
    const Added added = Add(library, c.text);
    // An unsupported version is reported on stdout but is not an error: the style is stored under
    // its key, with default settings and an empty name.
    EXPECT_EQ(added.error, "");
    EXPECT_EQ(added.output, c.output);
    ASSERT_TRUE(library.HasStyle(Fnv1a32_String(c.text)));
    const KTStyle& style = library.GetStyle(Fnv1a32_String(c.text));
    Adjustments expected = Defaults();
    expected.contrast = c.contrast;
    EXPECT_EQ(AdjustmentsOf(style.GetSettings()), expected);
    EXPECT_EQ(style.GetName(), c.name);
  }
}

// Joins count copies of one valid correction with semicolons, with none before the first. The
// copies are identical, so the limit counts entries and not distinct ones.
std::string ManyCorrections(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? ";" : "") + std::string("1,1,1,0,-80,0,255,0,0,-30,30,-100,100,5");
  return text;
}

TEST(Styles, MalformedTextsAreRefusedAndStoreNothing) {
  // The closing tag is five characters long. Cutting 5 from the end removes it whole; cutting 2
  // leaves a tag that is opened and not finished, which has its own message.
  const std::string full = StyleText({{"Contrast", "5"}});
  // Fnv1a32_String of this text is 0, the key of no style.
  const std::string keyZero = "<?xml version=\"1.0\"?><SL Engine=\"1100\"></SL>bICdgo";
  // Text after the closing tag is ignored by the reader, so these letters serve only the hash. The
  // text would otherwise be accepted, and the key alone causes the refusal.
  ASSERT_EQ(Fnv1a32_String(keyZero), 0u);
  struct Case {
    const char* what;
    std::string text;
    // The position in a message counts from 0: "entry 1" is the second one, whose value has no
    // quotes.
    std::string error;
  };
  // The numbers sit just past different limits. 3e9 exceeds the 2147483647 of an int by itself; an
  // exposure of 5e7 fits, but its fiftyfold, 2.5e9, does not; 1e39 fits a double but no float;
  // 1e999 fits neither.
  const std::vector<Case> cases = {
      {"empty text", "", "the text ends before the closing tag"},
      {"declaration only", "<?xml version=\"1.0\"?>", "the text ends before the closing tag"},
      {"no closing tag", full.substr(0, full.size() - 5), "the text ends before the closing tag"},
      {"ends inside a tag", full.substr(0, full.size() - 2), "the text ends inside a tag"},
      {"entry without value", "<?xml?><SL Engine=\"1100\"><E K=\"a\" V=\"b\"/><E K=\"Contrast\" V=5/></SL>",
       "entry 1 has no key and value"},
      // The table of the corrections, applied first, is not baked for a refused text.
      {"number out of range after corrections",
       StyleText({{"Contrast", "3e9"}, {"ColorCorrections", "1,1,1,0,-80,0,255,0,0,-30,30,-100,100,5"}}),
       "entry Contrast: number out of range"},
      {"contrast beyond int", StyleText({{"Contrast", "3e9"}}), "entry Contrast: number out of range"},
      {"exposure beyond int", StyleText({{"Exposure", "5e7"}}), "entry Exposure: number out of range"},
      {"number beyond double", StyleText({{"Saturation", "1e999"}}), "entry Saturation: number out of range"},
      {"clarity beyond float", StyleText({{"Clarity", "1e39"}}), "entry Clarity: number out of range"},
      {"method beyond int", StyleText({{"ClarityMethod", "99999999999"}}), "entry ClarityMethod: number out of range"},
      {"triplet beyond float", StyleText({{"ColorBalance", "1e39;1;1"}}), "entry ColorBalance: number out of range"},
      {"quadruplet beyond float", StyleText({{"Shadow", "0;0;0;-1e40"}}), "entry Shadow: number out of range"},
      {"curve beyond float", StyleText({{"GradationCurveY", "0,0;1,1e39"}}),
       "entry GradationCurveY: number out of range"},
      {"bad corrections", StyleText({{"Contrast", "1"}, {"ColorCorrections", "1,1,1"}}),
       "ColorCorrections: ParseColorCorrection WrongNumberOfTokens"},
      {"too many corrections", StyleText({{"ColorCorrections", ManyCorrections(257)}}),
       "entry ColorCorrections: too many colour corrections"},
      {"key 0", keyZero, "key 0 is the key of no style"},
  };
  // Room for two tables while the built-in styles use one, so a table baked for a refused text
  // would raise the item count and be noticed.
  TableMemory memory(4 * kMiB);
  KTStyleLibrary library(memory.bytes.get(), memory.size);
  // Taken once before the loop. All cases share this library, so anything a refused text left
  // behind would also show up in the cases after it.
  const std::vector<u32> ids = library.GetStyleIds();
  const u64 tables = library.GetTableCache().GetItemCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Added added = Add(library, c.text);
    EXPECT_EQ(added.error, c.error);
    // The reason given to the caller and the printed one must be the same text.
    EXPECT_EQ(added.output, "KTStyle : Style refused: " + c.error + "\n");
    EXPECT_TRUE(added.others.empty());
    EXPECT_EQ(library.GetStyleIds(), ids);
    EXPECT_EQ(library.GetTableCache().GetItemCount(), tables);
  }
  // At the limit the corrections are still taken (not baked: no table memory).
  KTStyleLibrary bare(nullptr, 0);
  // 256 corrections are accepted and 257 refused, so the two checks together pin the limit from
  // both sides.
  EXPECT_EQ(Add(bare, StyleText({{"ColorCorrections", ManyCorrections(256)}})).error, "");
}

// --- Colour tables ----------------------------------------------------------

std::vector<u16> Nodes(const LutDescriptor& table) {
  // Copies the nodes out, because the descriptor points into the library's memory, where a later
  // style may overwrite the slot. The table must not be null. 64 * 64 * 64 nodes of three channels
  // make 786432 values.
  return std::vector<u16>(table.table, table.table + 3 * u64{kStyleTableNodes});
}

// Indices run from 0 to 63 and are not checked. Node (63, 0, 0) starts at 3 * 63 * 4096 = 774144.
std::array<u16, 3> NodeAt(const LutDescriptor& table, u32 r, u32 g, u32 b) {
  // Red varies slowest, blue fastest.
  const u16* n = table.table + 3 * ((u64{r} * 64 + g) * 64 + b);
  return {n[0], n[1], n[2]};
}

// Brings 16-bit channels to the range 0 to 1 that the conversion takes; element 0 of the result is
// the lightness.
f32 LightnessOf(u16 r, u16 g, u16 b) { return ProPhotoToLab({r / 65535.0f, g / 65535.0f, b / 65535.0f})[0]; }

TEST(Styles, BlackAndWhiteStylesShareOneTableThatKeepsLightnessAndRemovesColour) {
  TableMemory memory(4 * kMiB);
  KTStyleLibrary library(memory.bytes.get(), memory.size);
  EXPECT_EQ(library.GetTableCache().GetItemCount(), 1u);  // the four other styles have no table

  const u32 key = BlackAndWhiteTableKey();
  LutDescriptor high, neutral;
  CProcessingSettings settings;
  library.GetStyle(Fnv1a32_String(BuiltinStyleTexts()[0])).ApplyTo(settings, high);
  EXPECT_EQ(settings.styleTableKey, key);
  library.GetStyle(Fnv1a32_String(BuiltinStyleTexts()[1])).ApplyTo(settings, neutral);
  ASSERT_NE(high.table, nullptr);
  // Both styles have the same corrections and so the same key, which must lead to the same memory
  // and not to a second copy.
  EXPECT_EQ(neutral.table, high.table);
  EXPECT_EQ(reinterpret_cast<u8*>(high.table), memory.bytes.get());
  // 64 * 64 * 64 nodes of three 16-bit values are 1572864 bytes; the size reported is 2 bytes
  // larger.
  EXPECT_EQ(high.byteSize, 1572866u);
  EXPECT_EQ(high.maxR, 63u);
  EXPECT_EQ(high.maxG, 63u);
  EXPECT_EQ(high.maxB, 63u);

  // Corners: black stays black, white stays white.
  EXPECT_EQ(NodeAt(high, 0, 0, 0), (std::array<u16, 3>{0, 0, 0}));
  EXPECT_EQ(NodeAt(high, 63, 63, 63), (std::array<u16, 3>{65535, 65535, 65535}));
  for (u32 r = 0; r < 64; ++r) {
    for (u32 g = 0; g < 64; ++g) {
      for (u32 b = 0; b < 64; ++b) {
        const auto n = NodeAt(high, r, g, b);
        // Equal channels mean grey in this colour space, and one unit is allowed for rounding. The
        // u16 operands are promoted to int, so the difference may be negative and abs works on it.
        ASSERT_LE(std::abs(n[0] - n[1]), 1) << r << ' ' << g << ' ' << b;
        ASSERT_LE(std::abs(n[1] - n[2]), 1) << r << ' ' << g << ' ' << b;
        // Lightness is compared at about one node in seven, which spares most of the Lab
        // conversions but still reaches all parts of the cube.
        if ((r + g + b) % 7 == 0) {
          const f32 in = LightnessOf(StyleTableNodeValue(r), StyleTableNodeValue(g), StyleTableNodeValue(b));
          ASSERT_NEAR(LightnessOf(n[0], n[1], n[2]), in, 0.02f) << r << ' ' << g << ' ' << b;
        }
      }
    }
  }
}

// The tables baked on a pool are the ones baked on the calling thread, node
// for node, whatever the pool's size: the built-in one at the start and one
// added later.
TEST(Styles, TablesBakedOnAPoolAreTheSameForEveryPoolSize) {
  const std::string reds = StyleText({{"ColorCorrections", "1,1,1,0,-80,0,255,0,0,-30,30,-100,100,5"}});
  // Memory and library end with the lambda, so the nodes are returned as copies and not as
  // descriptors. A missing table gives an empty vector, which the size checks below catch.
  auto tables = [&reds](ThreadPool* pool) {
    TableMemory memory(4 * kMiB);
    KTStyleLibrary library(memory.bytes.get(), memory.size, pool);
    EXPECT_EQ(library.AddStyle(reds).size(), 0u);
    CProcessingSettings settings;
    LutDescriptor bw, red;
    library.GetStyle(Fnv1a32_String(BuiltinStyleTexts()[0])).ApplyTo(settings, bw);
    library.GetStyle(Fnv1a32_String(reds)).ApplyTo(settings, red);
    std::pair<std::vector<u16>, std::vector<u16>> nodes;
    if (bw.table) nodes.first = Nodes(bw);
    if (red.table) nodes.second = Nodes(red);
    return nodes;
  };
  const auto alone = tables(nullptr);
  ASSERT_EQ(alone.first.size(), 3u * kStyleTableNodes);
  ASSERT_EQ(alone.second.size(), 3u * kStyleTableNodes);
  // Guards the comparisons that follow: if both descriptors led to the same table, matching
  // results would prove little.
  EXPECT_NE(alone.first, alone.second);
  for (const u32 threads : {1u, 3u, 16u}) {
    SCOPED_TRACE(threads);
    // Keeps whatever the pool prints while starting out of the test's output.
    testing::internal::CaptureStdout();
    ThreadPool pool("StylePool", threads);
    testing::internal::GetCapturedStdout();
    const auto pooled = tables(&pool);
    EXPECT_TRUE(pooled.first == alone.first);
    EXPECT_TRUE(pooled.second == alone.second);
  }
}

TEST(Styles, TablesFollowTheirCorrectionsAndAreRebuiltAfterEviction) {
  TableMemory memory(4 * kMiB);  // two tables
  KTStyleLibrary library(memory.bytes.get(), memory.size);
  const u32 bwStyle = Fnv1a32_String(BuiltinStyleTexts()[1]);
  LutDescriptor bw;
  CProcessingSettings settings;
  library.GetStyle(bwStyle).ApplyTo(settings, bw);
  ASSERT_NE(bw.table, nullptr);
  // Must be copied before the next styles are added, since one of them takes over this slot.
  const std::vector<u16> bwNodes = Nodes(bw);

  // Reds lose their colour; the other primaries and greys stay as they were,
  // up to the rounding of the Lab round trip.
  const std::string reds = StyleText({{"ColorCorrections", "1,1,1,0,-80,0,255,0,0,-30,30,-100,100,5"}});
  // A valid correction that changes nothing.
  const std::string none = StyleText({{"ColorCorrections", "1,1,1,0,0,0,255,0,0,-30,30,-100,100,5"}});
  ASSERT_EQ(Add(library, reds).error, "");
  ASSERT_EQ(Add(library, none).error, "");  // takes the black-and-white table's slot
  EXPECT_EQ(library.GetTableCache().GetItemCount(), 2u);
  // The table is gone from the cache while the style itself remains; its corrections are enough to
  // bake it again.
  EXPECT_EQ(library.GetTableCache().Find(BlackAndWhiteTableKey()), nullptr);

  LutDescriptor red, identity;
  library.GetStyle(Fnv1a32_String(reds)).ApplyTo(settings, red);
  library.GetStyle(Fnv1a32_String(none)).ApplyTo(settings, identity);
  ASSERT_NE(identity.table, nullptr);
  ASSERT_NE(red.table, nullptr);
  // The Lab round trip is exact to one unit where it is well conditioned: no
  // channel near 0 (the 1.8 power is steep there) and a chroma within the
  // limit of sqrt(32768).
  int worst = 0;
  // Starting at 8 leaves out the low channel values, where the inverse power magnifies rounding.
  for (u32 r = 8; r < 64; ++r) {
    for (u32 g = 8; g < 64; ++g) {
      for (u32 b = 8; b < 64; ++b) {
        const std::array<u16, 3> in = {StyleTableNodeValue(r), StyleTableNodeValue(g), StyleTableNodeValue(b)};
        const ColorTriplet lab = ProPhotoToLab({in[0] / 65535.0f, in[1] / 65535.0f, in[2] / 65535.0f});
        // 180 lies just below sqrt(32768), about 181.02, so colours at the chroma limit are left
        // out with a small margin.
        if (std::hypot(lab[1], lab[2]) >= 180.0f) continue;
        const auto n = NodeAt(identity, r, g, b);
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(n[c] - in[c]));
      }
    }
  }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(NodeAt(identity, 0, 0, 0), (std::array<u16, 3>{0, 0, 0}));
  EXPECT_EQ(NodeAt(identity, 63, 63, 63), (std::array<u16, 3>{65535, 65535, 65535}));
  // Full red must come out grey, with its channels equal to within one unit.
  const auto redNode = NodeAt(red, 63, 0, 0);
  EXPECT_LE(std::abs(redNode[0] - redNode[1]), 1);
  EXPECT_LE(std::abs(redNode[1] - redNode[2]), 1);
  // Compared with the table that changes nothing and not with the input colour, so the rounding of
  // the round trip is the same on both sides and exact equality can be asked for.
  EXPECT_EQ(NodeAt(red, 0, 63, 0), NodeAt(identity, 0, 63, 0));
  EXPECT_EQ(NodeAt(red, 0, 0, 63), NodeAt(identity, 0, 0, 63));

  // Applying the black-and-white style brings its table back, as it was.
  library.GetStyle(bwStyle).ApplyTo(settings, bw);
  ASSERT_NE(bw.table, nullptr);
  EXPECT_EQ(Nodes(bw), bwNodes);
  EXPECT_NE(library.GetTableCache().Find(BlackAndWhiteTableKey()), nullptr);
}

TEST(Styles, ApplyToCopiesTheAdjustmentsAndMultipliesTheWhiteBalance) {
  TableMemory memory(4 * kMiB);
  KTStyleLibrary library(memory.bytes.get(), memory.size);
  const std::string text = StyleText({{"ColorBalance", "0.5;2;1.25"},
                                      {"Contrast", "-3"},
                                      {"Midtone", "0.1;0.2;0.3;0.4"},
                                      {"GradationCurveRed", "0,0.1;1,0.9"},
                                      {"BwEnabled", "0"}});
  ASSERT_EQ(Add(library, text).error, "");
  KTStyle& style = library.GetStyle(Fnv1a32_String(text));

  // Settings as a conversion has them before the style: sensor values and
  // adjustments that the style replaces whether it sets them or not.
  CProcessingSettings settings;
  // The middle factor is left at its default of 1, so the product below shows all three: 2 * 0.5 =
  // 1, 1 * 2 = 2 and 1.5 * 1.25 = 1.875. These are exact in binary, which the exact comparison
  // needs.
  settings.whiteBalance[0] = 2.0f;
  settings.whiteBalance[2] = 1.5f;
  settings.sharpening = 2.0f;
  settings.noiseReductionRadius = 32;
  settings.blackLevel = 128;
  settings.outputColorSpace = AdobeRgb;
  settings.exposure = 11;
  settings.clarity = 0.5f;
  settings.clarityMethod = 2;
  settings.blueCurve = kIdentityCurve;
  // Gives the descriptor a non-null pointer and non-zero sizes beforehand, so that clearing it
  // later is a visible change.
  u16 marker = 0;
  LutDescriptor table{&marker, 1, 2, 3, 4};
  style.ApplyTo(settings, table);

  // Apart from the white balance, which is multiplied, the result must equal the style's own
  // settings, defaults included.
  Adjustments expected = AdjustmentsOf(style.GetSettings());
  expected.whiteBalance = {1.0f, 2.0f, 1.875f};
  EXPECT_EQ(AdjustmentsOf(settings), expected);
  // The style does not mention exposure, yet the earlier 11 is replaced by the default: applying a
  // style overwrites the adjustments and does not merge them.
  EXPECT_EQ(settings.exposure, 0);
  EXPECT_EQ(settings.clarityMethod, 0);
  EXPECT_TRUE(settings.blueCurve.empty());
  // Sharpening, noise reduction, black level and output colour space are not adjustments of a
  // style and must survive.
  EXPECT_EQ(settings.sharpening, 2.0f);
  EXPECT_EQ(settings.noiseReductionRadius, 32);
  EXPECT_EQ(settings.blackLevel, 128);
  EXPECT_EQ(settings.outputColorSpace, u32{AdobeRgb});
  EXPECT_EQ(settings.styleTableKey, BlackAndWhiteTableKey());
  EXPECT_NE(table.table, nullptr);  // the switch's value is not examined

  // A style without a table clears the descriptor.
  table = LutDescriptor{&marker, 1, 2, 3, 4};
  library.GetStyle(Fnv1a32_String(BuiltinStyleTexts()[2])).ApplyTo(settings, table);
  EXPECT_EQ(table.table, nullptr);
  EXPECT_EQ(table.byteSize, 0u);
  EXPECT_EQ(settings.styleTableKey, 0u);

  // Without table memory the key stays but there is no table to hand over.
  KTStyleLibrary bare(nullptr, 0);
  table = LutDescriptor{};
  // The key tells which table the style wants, the descriptor whether there is one. Code that uses
  // the table must test the pointer and not the key.
  bare.GetStyle(Fnv1a32_String(BuiltinStyleTexts()[1])).ApplyTo(settings, table);
  EXPECT_EQ(settings.styleTableKey, BlackAndWhiteTableKey());
  EXPECT_EQ(table.table, nullptr);
}

// --- Untrusted texts ----------------------------------------------------------

bool AllFinite(const Adjustments& a) {
  auto finite = [](const auto& values) {
    return std::all_of(values.begin(), values.end(), [](f32 v) { return std::isfinite(v); });
  };
  auto finiteCurve = [](const CurvePoints& c) {
    return std::all_of(c.begin(), c.end(), [](const CurvePoint& p) { return std::isfinite(p.first) && std::isfinite(p.second); });
  };
  return finite(a.whiteBalance) && finite(a.colorBalance) && finite(a.gamma) && finite(a.inputBlack) &&
         finite(a.inputWhite) && finite(a.outputBlack) && finite(a.outputWhite) && finiteCurve(a.redCurve) &&
         finiteCurve(a.greenCurve) && finiteCurve(a.blueCurve) && finiteCurve(a.lumaCurve) &&
         finiteCurve(a.rgbCurve) && std::isfinite(a.clarity) && std::isfinite(a.shadowRecovery) &&
         std::isfinite(a.highlightRecovery);
}

TEST(Styles, MutatedTextsAreEitherReadCompletelyOrRefused) {
  std::vector<std::string> seeds = BuiltinStyleTexts();
  // An extra seed with forms of entry worth mutating: triplets, quadruplets, scaled and plain
  // numbers, and a correction.
  seeds.push_back(StyleText({{"ColorBalance", "0.5;2;1.25"},
                             {"ColorBalanceShadow", "1;0.9;0.8"},
                             {"ClarityMethod", "2"},
                             {"Clarity", "0.3"},
                             {"Exposure", "1.5"},
                             {"Highlight", "1;1;1;0.9"},
                             {"TargetShadow", "0;0;0;0.1"},
                             {"ColorCorrections", "1,0,1,0,-80,0,255,0,0,-30,30,-100,100,5"}}));
  const std::string alphabet = "<>\"/;,.-+e0123456789 \tSLEKVx&?=";
  // With a fixed seed the generator's sequence is laid down by the standard, so a failing text
  // comes up again in the next run.
  std::mt19937 random(20240611);
  // A range of 0 is treated as 1 and gives 0. Without that, an edit that emptied the text would
  // lead to a remainder by zero in the next one.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % (n ? n : 1)); };

  KTStyleLibrary library(nullptr, 0);  // tables are not baked: parsing is what is tried here
  testing::internal::CaptureStdout();
  int accepted = 0, refused = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text = seeds[pick(seeds.size())];
    for (std::size_t edits = 1 + pick(4); edits > 0; --edits) {
      // May equal the size, so that insertions can also append. Overwriting a character needs the
      // check below, because there is none at that position.
      const std::size_t at = pick(text.size() + 1);
      switch (pick(5)) {
        case 0:
          if (at < text.size()) text[at] = alphabet[pick(alphabet.size())];
          break;
        case 1:
          text.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 2:
          text.erase(at, pick(8));
          break;
        case 3:
          text.resize(at);
          break;
        default:
          // Repeats up to 39 characters of the text itself, which can double keys, tags or parts
          // of numbers. substr returns a copy, so the insertion does not read from the string it
          // is changing.
          text.insert(at, text.substr(pick(text.size()), pick(40)));
          break;
      }
    }
    const u32 key = Fnv1a32_String(text);
    // The library is kept through all iterations, so the key may belong to a style stored earlier.
    // A refused text can be expected to be absent only if its key was absent before.
    const bool known = library.HasStyle(key);
    std::string error;
    library.AddStyle(text, &error);
    if (error.empty()) {
      ++accepted;
      ASSERT_TRUE(library.HasStyle(key)) << text;
      KTStyle& style = library.GetStyle(key);
      ASSERT_EQ(style.GetText(), text);
      ASSERT_TRUE(AllFinite(AdjustmentsOf(style.GetSettings()))) << text;
      CProcessingSettings settings;
      LutDescriptor table;
      style.ApplyTo(settings, table);
      // Applying multiplies the white balance, so the result is checked as well as the parsed
      // values.
      ASSERT_TRUE(AllFinite(AdjustmentsOf(settings))) << text;
    } else {
      ++refused;
      if (!known) {
        ASSERT_FALSE(library.HasStyle(key)) << text;
      }
    }
  }
  testing::internal::GetCapturedStdout();
  // Both outcomes were reached often.
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(refused, 2000);
}

TEST(Styles, ExtremeCorrectionsBakeWithinTheTable) {
  // These are written with 18 numbers each, where the corrections in the tests above have 14; both
  // lengths are accepted. 3e38 is still a float, but twice that is not.
  const std::vector<std::string> corrections = {
      "0,1,1,3e38,3e38,3e38,0,0,0,0,0,0,0,0,0,0,0,0",
      "1,1,2,-3e38,-3e38,-3e38,255,255,255,-3e38,3e38,-3e38,3e38,-3e38,3e38,1,-3e38,3e38",
      "1,1,0,1e-30,1e30,-1e30,1e30,-1e30,0,360,-360,1e30,-1e30,1e30,-1e30,0,1e30,-1e30",
  };
  TableMemory memory(2 * kMiB);  // one table: each one takes the slot of the one before
  KTStyleLibrary library(memory.bytes.get(), memory.size);
  for (const std::string& c : corrections) {
    SCOPED_TRACE(c);
    const std::string text = StyleText({{"ColorCorrections", c}});
    ASSERT_EQ(Add(library, text).error, "");
    CProcessingSettings settings;
    LutDescriptor table;
    library.GetStyle(Fnv1a32_String(text)).ApplyTo(settings, table);
    // No particular colours are expected here, only that such numbers are accepted and still
    // produce a table with a key.
    ASSERT_NE(table.table, nullptr);
    EXPECT_NE(settings.styleTableKey, 0u);
  }
}

// Changes near the float limit whose sums would overflow: no node of the
// baked table turns black. Two hue changes of 3e38 turn every colour by one
// angle; saturation changes of +3e38 and -3e38 cancel, leaving the table of
// a correction that changes next to nothing.
TEST(Styles, ExtremeSumsKeepEveryNodeOfTheTable) {
  const std::string hue = "0,1,1,3e38,0,0,0,0,0,0,0,0,0,0";
  // Applied as more, more, less, less, a plain running float sum would reach 6e38, become infinite
  // and stay so, although the four changes add up to nothing.
  const std::string more = "0,1,0,0,3e38,0,0,0,0,0,0,0,0,0", less = "0,1,1,0,-3e38,0,0,0,0,0,0,0,0,0";
  const std::string slight = "0,1,0,0,0.002,0,0,0,0,0,0,0,0,0";
  TableMemory memory(2 * kMiB);  // one table: each takes the slot of the one before
  KTStyleLibrary library(memory.bytes.get(), memory.size);
  // Adds a style, applies it and copies its nodes in the order blue, green, red from fastest to
  // slowest, so index 0 is black. The copies are needed because the next call reuses the only
  // slot; without a table the result is empty and fails the size checks.
  const auto bake = [&](const std::string& corrections) {
    const std::string text = StyleText({{"ColorCorrections", corrections}});
    EXPECT_EQ(Add(library, text).error, "");
    CProcessingSettings settings;
    LutDescriptor table;
    library.GetStyle(Fnv1a32_String(text)).ApplyTo(settings, table);
    std::vector<std::array<u16, 3>> nodes;
    if (!table.table) return nodes;
    for (u32 r = 0; r < 64; ++r)
      for (u32 g = 0; g < 64; ++g)
        for (u32 b = 0; b < 64; ++b) nodes.push_back(NodeAt(table, r, g, b));
    return nodes;
  };
  const std::vector<std::array<u16, 3>> reference = bake(slight);
  ASSERT_EQ(reference.size(), kStyleTableNodes);
  struct Case {
    std::string corrections;
    // True if the sum cancels and the table must match the reference, false if it must differ from
    // it.
    bool asReference;
  };
  for (const Case& c : {Case{hue + ";" + hue, false}, Case{more + ";" + more + ";" + less + ";" + less, true}}) {
    SCOPED_TRACE(c.corrections);
    const std::vector<std::array<u16, 3>> nodes = bake(c.corrections);
    ASSERT_EQ(nodes.size(), kStyleTableNodes);
    // black counts nodes, while moved counts single channels and can reach 3 * 262144 = 786432.
    u32 black = 0, moved = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
      black += nodes[i] == std::array<u16, 3>{0, 0, 0};
      // 64 in 65535: the reference's slight change moves colours at the gamut's edge a little.
      for (int k = 0; k < 3; ++k) moved += std::abs(nodes[i][k] - reference[i][k]) > 64;
    }
    EXPECT_EQ(nodes[0], (std::array<u16, 3>{0, 0, 0}));
    // Exactly one black node, the one at index 0; any other would be a colour lost to an overflow.
    EXPECT_EQ(black, 1u);
    if (c.asReference) {
      EXPECT_EQ(moved, 0u);
    } else {
      // More moved channels than there are nodes, so over a third of all channels changed: the hue
      // changes really took effect and were not dropped to avoid the overflow.
      EXPECT_GT(moved, kStyleTableNodes);  // turned
    }
  }
}

}  // namespace
}  // namespace Vm::IC

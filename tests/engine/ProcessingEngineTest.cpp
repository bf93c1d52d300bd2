/*
 * Exercises the processing engine from its memory layout through profile registration and sensor
 * defaults to fully prepared settings, comparing results with values worked out here. A fixture
 * owns the engine's memory block, the profile buffers and the tags, and these must outlive what
 * the engine keeps pointing at. Tests that expect a colour table register a profile, attach a
 * sensor and then call PrepareSettings, since the table is looked up by the attached sensor.
 * Messages are checked by capturing standard output around the call under test. Expected tables
 * are computed independently with the colour conversion and 3D lookup functions, then compared
 * value by value.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/Lut3D.h"
#include "engine/ProcessingEngine.h"
#include "engine/Styles.h"
#include "foundation/ColorSpace.h"
#include "foundation/PixelCodes.h"
#include "support/SensorProfileWriter.h"
#include "support/TagMapBuilder.h"

namespace Vm::IC {
namespace {

using lumetra::test::IdentityColorTable;
using lumetra::test::IdentityProfileEntry;
using lumetra::test::ProfileEntry;
using lumetra::test::TagMapBuilder;
using lumetra::test::WriteSensorProfile;

constexpr u64 kMiB = 1 << 20;
constexpr u32 kKey27 = 0x3A38376F;  // sensor type 27
constexpr u32 kKey25 = 0xBCCB27B4;  // sensor type 25

// The text is cut at 511 characters plus the terminator. The arguments travel as C varargs, so
// each must have exactly the type its format specifier names; that is why callers write 1u and not
// 1.
std::string Format(const char* format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// A representation over a tag map whose blocks live in builder.
std::shared_ptr<CRawImageRep> Rep(TagMapBuilder& b, u32 sensorType, u32 gainExponent, bool withBlack) {
  // Tag 523 carries the gain exponent from which the noise model is expected to follow, tag 263
  // the white balance that the defaults test reads back, and tag 541 the black level. Without 541
  // the caller's black level has to survive.
  b.value(259, sensorType).value(264, 64).value(265, 48).value(268, 64).value(269, 48);
  b.floats(263, {2.0f, 1.0f, 1.5f}).value(523, gainExponent).value(524, 2).floatValue(581, 1.5f);
  if (withBlack) b.value(541, 128);
  return CreateRawImageRep(b.map());
}

// The block is calloc'ed: untouched pages cost nothing.
struct EngineFixture {
  // block is declared ahead of engine, so it is initialised first and block.get() is valid here;
  // destruction runs in reverse, so the memory is freed only after the engine is gone. Swapping
  // the two members would break both.
  explicit EngineFixture(u64 blockSize = 96 * kMiB)
      : block(static_cast<u8*>(std::calloc(blockSize, 1)), &std::free), engine(block.get(), blockSize) {}

  // Registers bytes that stay alive with the fixture; returns what was printed.
  std::string Register(std::vector<u8> bytes) {
    // The bytes move to their final place before the engine sees them, because its entries point
    // straight into this storage. A deque keeps references to existing elements valid when another
    // is appended, so earlier profiles stay readable after a later Register.
    const std::vector<u8>& kept = buffers.emplace_back(std::move(bytes));
    testing::internal::CaptureStdout();
    engine.RegisterColorProfiles(kept.data(), kept.size());
    return testing::internal::GetCapturedStdout();
  }
  const u8* Buffer(size_t i) const { return buffers[i].data(); }
  // Writes into the fixture's single tag builder, so the tag blocks behind the returned
  // representation live as long as the fixture. The representation is returned so that a test can
  // compare settings with its getters.
  std::shared_ptr<CRawImageRep> Attach(u32 sensorType, u32 gainExponent, bool withBlack) {
    std::shared_ptr<CRawImageRep> rep = Rep(tags, sensorType, gainExponent, withBlack);
    engine.SetAttachedSensor(rep, 1);
    return rep;
  }

  std::unique_ptr<u8, decltype(&std::free)> block{nullptr, &std::free};
  CProcessingEngine engine;
  std::deque<std::vector<u8>> buffers;
  TagMapBuilder tags;
};

TEST(ProcessingEngine, CarvesItsBlockIntoCachesAndProcessingMemory) {
  // Expected sizes of the ranges, which lie back to back: 8 + 4 + 68 + 16 = 96 MiB fills the
  // default block exactly. With 10 MiB the table cache still gets its 8, the style range gets the
  // remaining 2 and the two behind it get nothing.
  struct Case {
    u64 blockSize;
    u64 style, pyramid, processing;  // sizes of the ranges after the 8 MiB table cache
    u64 tableCache;
  };
  const std::vector<Case> cases = {
      {96 * kMiB, 4 * kMiB, 68 * kMiB, 16 * kMiB, 8 * kMiB},
      {10 * kMiB, 2 * kMiB, 0, 0, 8 * kMiB},  // a short block cuts the ranges
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockSize);
    EngineFixture f(c.blockSize);
    u8* b = f.block.get();
    EXPECT_EQ(f.engine.GetColorTransformCache().GetBase(), b);
    EXPECT_EQ(f.engine.GetColorTransformCache().GetCapacity(), c.tableCache);
    EXPECT_EQ(f.engine.GetStyleMemory(), b + 8 * kMiB);
    EXPECT_EQ(f.engine.GetStyleMemorySize(), c.style);
    // A range that starts beyond the block is expected to begin at the block's end with size 0.
    // For 10 MiB that is min(12, 10) = 10 MiB, so the pointer never passes the end.
    EXPECT_EQ(f.engine.GetPyramidCache().GetBase(), b + std::min<u64>(12 * kMiB, c.blockSize));
    EXPECT_EQ(f.engine.GetPyramidCache().GetCapacity(), c.pyramid);
    EXPECT_EQ(f.engine.GetProcessingMemory(), b + std::min<u64>(80 * kMiB, c.blockSize));
    EXPECT_EQ(f.engine.GetProcessingMemorySize(), c.processing);
  }
  // A freshly built engine has no sensor, calibration or row cache, and its debug hook can already
  // be called: it answers -1.
  EngineFixture f;
  EXPECT_EQ(f.engine.GetRawImageRep(), nullptr);
  EXPECT_EQ(f.engine.GetFastCalibration(), nullptr);
  EXPECT_EQ(f.engine.GetImageId(), 0u);
  EXPECT_EQ(f.engine.GetRowCache(), nullptr);
  CImageBuffer image;
  EXPECT_EQ(f.engine.GetDebugHook()(image, "x"), -1);
  EXPECT_EQ(f.engine.GetStyleIds().size(), 7u);  // the default style, then the built-in ones
  EXPECT_EQ(f.engine.GetStyleNames().front(), "Default Style");
}

// --- Sensor-profile buffers ---------------------------------------------

std::vector<u8> Padded(std::vector<u8> bytes, size_t size) {
  // Fills with zeros up to size, but also shortens when the input is longer, so the result has
  // exactly size bytes either way.
  bytes.resize(size, 0);
  return bytes;
}
// cut must not exceed the number of bytes: the subtraction is unsigned and would wrap to an
// enormous size.
std::vector<u8> Truncated(std::vector<u8> bytes, size_t cut) {
  bytes.resize(bytes.size() - cut);
  return bytes;
}

// Offsets in this test follow from the layout: kinds 0 and 2 start with 8 bytes, kind 1 with 4. An
// entry header takes 16 bytes, or 20 with a key, and its table follows directly. So the first
// table of a kind 2 file is at 8 + 20 = 28, and the second at 28 + 48 + 20 = 96.
TEST(ProcessingEngine, RegistersTheEntriesOfEveryFileKind) {
  constexpr u32 kA = 0x11111111, kB = 0x22222222;
  const ProfileEntry a = IdentityProfileEntry(kA, 1);  // 8 nodes, 48 bytes
  const ProfileEntry b = IdentityProfileEntry(kB, 1);
  ProfileEntry wrongSize = a;
  // 42 bytes are 7 whole nodes of 6 bytes, one fewer than the 2 x 2 x 2 grid needs, so only the
  // comparison with the grid can reject it.
  wrongSize.table.resize(42);
  // Other sizes per axis: 5 x 5 x 3 nodes.
  ProfileEntry notCubic = a;
  // The fields hold the highest index, not the node count: a maximum of 4 means 5 nodes. The table
  // is 5 * 5 * 3 * 6 = 450 bytes.
  notCubic.maxR = notCubic.maxG = 4;
  notCubic.maxB = 2;
  notCubic.table.resize(5 * 5 * 3 * 6);
  // The longest axis the lookup can address, and one node more.
  ProfileEntry longest = a;
  longest.maxR = 65535;
  longest.table.resize(65536 * 2 * 2 * 6);
  ProfileEntry tooLong = a;
  tooLong.maxR = 65536;
  tooLong.table.resize(65537 * 2 * 2 * 6);
  // Adding 1 to such a maximum gives 0 in 32 bits, and the true node count of 2^96 does not fit 64
  // bits either. A size check that lets its product wrap could accept this entry.
  ProfileEntry huge = a;
  huge.maxR = huge.maxG = huge.maxB = 0xFFFFFFFF;
  // Only the size stated in the header is changed; the table itself keeps its 48 bytes, so the
  // claim reaches far past the end of the buffer.
  ProfileEntry endless = a;
  endless.byteSize = 0xFFFFFFFF;
  ProfileEntry oneNode = a;  // a grid of one node per axis interpolates nothing
  oneNode.maxR = oneNode.maxG = oneNode.maxB = 0;
  oneNode.table.resize(6);
  ProfileEntry roomy = a;  // more bytes than the grid needs
  // 54 bytes are 9 nodes where the grid needs 8: a surplus in whole triplets is accepted.
  roomy.table.resize(54);
  ProfileEntry partTriplet = a;
  // 49 bytes would cover the grid's 48, but are not divisible by 6. This separates the
  // whole-triplet rule from the minimum-size rule.
  partTriplet.table.resize(49);

  // One entry that must be found after registration. The default size and grid describe the
  // 48-byte identity table with maxima of 1, so the cases spell out only what differs.
  struct Expected {
    u32 key;
    u64 tableOffset;
    u32 byteSize = 48;
    std::array<u32, 3> grid = {1, 1, 1};
  };
  // output is the exact text expected on standard output; an empty one means the buffer is taken
  // without a word.
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    std::vector<Expected> entries;
    std::string output;
  };
  // Reading stops at the first bad entry: those before it stay registered, while it and those
  // behind it are dropped. With {b, wrongSize, a} only kB remains, although a is sound. The first
  // number in each message is the zero-based index of the entry that stopped the read. The
  // shortest accepted buffer is 28 bytes, shown by the pair of cases with 28 and 27.
  const std::vector<Case> cases = {
      {"kind 1: one header without a key", WriteSensorProfile(1, {a}), {{0, 20}}, ""},
      // Kind 0 has no keys: the second entry replaces the first. Each header
      // follows the table before it.
      {"kind 0, two entries", WriteSensorProfile(0, {a, b}), {{0, 8 + 16 + 48 + 16}}, ""},
      {"kind 2, two keyed entries", WriteSensorProfile(2, {a, b}), {{kA, 28}, {kB, 28 + 48 + 20}}, ""},
      {"kind 3, count 0", Padded(WriteSensorProfile(3, {}, 0), 28), {}, ""},
      {"27 bytes", Padded(WriteSensorProfile(1, {}), 27), {}, "Illegal color profile buffer"},
      {"empty buffer", {}, {}, "Illegal color profile buffer"},
      {"second header cut short",
       Truncated(WriteSensorProfile(2, {a, b}), 48 + 10),
       {{kA, 28}},
       Format(CProcessingEngine::kProfileEntryTruncatedText, 1u)},
      {"table one byte short",
       Truncated(WriteSensorProfile(2, {a}), 1),
       {},
       Format(CProcessingEngine::kProfileEntryTruncatedText, 0u)},
      {"byte size beyond the buffer",
       WriteSensorProfile(2, {endless}),
       {},
       Format(CProcessingEngine::kProfileEntryTruncatedText, 0u)},
      {"count above the entries",
       WriteSensorProfile(2, {a}, 0xFFFFFFFF),
       {{kA, 28}},
       Format(CProcessingEngine::kProfileEntryTruncatedText, 1u)},
      {"table size disagrees with its grid",
       WriteSensorProfile(2, {b, wrongSize, a}),
       {{kB, 28}},
       Format(CProcessingEngine::kProfileGridMismatchText, 1u, kA, 42u, 1u, 1u, 1u)},
      {"grid maxima that overflow",
       WriteSensorProfile(2, {huge}),
       {},
       Format(CProcessingEngine::kProfileGridMismatchText, 0u, kA, 48u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu)},
      // The entries behind one with other sizes per axis are kept too.
      {"grid of other sizes per axis",
       WriteSensorProfile(2, {notCubic, b}),
       {{kA, 28, 450, {4, 4, 2}}, {kB, 28 + 450 + 20}},
       ""},
      {"longest axis", WriteSensorProfile(2, {longest}), {{kA, 28, 65536 * 24, {65535, 1, 1}}}, ""},
      {"axis beyond the lookup",
       WriteSensorProfile(2, {b, tooLong, a}),
       {{kB, 28}},
       Format(CProcessingEngine::kProfileGridTooLargeText, 1u, kA, 65536u, 1u, 1u, 65535u)},
      {"grid maxima of 0",
       WriteSensorProfile(2, {oneNode, b}),
       {},
       Format(CProcessingEngine::kProfileGridMismatchText, 0u, kA, 6u, 0u, 0u, 0u)},
      {"table not in whole triplets",
       WriteSensorProfile(2, {partTriplet}),
       {},
       Format(CProcessingEngine::kProfileGridMismatchText, 0u, kA, 49u, 1u, 1u, 1u)},
      // The next header follows the whole table, not the grid's part of it.
      {"table larger than its grid", WriteSensorProfile(2, {roomy, b}), {{kA, 28, 54}, {kB, 28 + 54 + 20}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    EXPECT_EQ(f.Register(c.bytes), c.output);
    const auto& profiles = f.engine.GetSensorProfiles();
    // Equal counts together with a successful lookup of each expected key rule out additional
    // entries. It is an ASSERT because the lookups below mean little once the counts differ.
    ASSERT_EQ(profiles.size(), c.entries.size());
    for (const Expected& e : c.entries) {
      const ColorProfileEntry* entry = f.engine.FindSensorProfile(e.key);
      ASSERT_NE(entry, nullptr) << std::hex << e.key;
      // Comparing addresses, not contents, shows that the entry refers to the registered buffer
      // itself and that the offset of its table was computed correctly.
      EXPECT_EQ(entry->table, f.Buffer(0) + e.tableOffset);
      EXPECT_EQ(entry->byteSize, e.byteSize);
      EXPECT_EQ(entry->maxR, e.grid[0]);
      EXPECT_EQ(entry->maxG, e.grid[1]);
      EXPECT_EQ(entry->maxB, e.grid[2]);
    }
  }
}

TEST(ProcessingEngine, ALaterFileReplacesTheEntryOfTheSameKey) {
  EngineFixture f;
  EXPECT_EQ(f.Register(WriteSensorProfile(2, {IdentityProfileEntry(kKey27, 1)})), "");
  EXPECT_EQ(f.Register(WriteSensorProfile(2, {IdentityProfileEntry(kKey27, 2), IdentityProfileEntry(kKey25, 1)})), "");
  const ColorProfileEntry* entry = f.engine.FindSensorProfile(kKey27);
  ASSERT_NE(entry, nullptr);
  // The entry must now point into the second buffer, with that file's grid: a maximum of 2 gives 3
  // * 3 * 3 = 27 nodes. Three entries were registered under two keys, so two remain.
  EXPECT_EQ(entry->table, f.Buffer(1) + 28);
  EXPECT_EQ(entry->maxR, 2u);
  EXPECT_EQ(entry->byteSize, 27u * 6);
  EXPECT_EQ(f.engine.GetSensorProfiles().size(), 2u);
}

// --- Sensor defaults ----------------------------------------------------

// Settings with every field that the defaults touch or keep set away from
// its default.
CProcessingSettings Changed() {
  // Starting from altered values makes the tests meaningful: a field that is skipped shows the
  // number set here instead of looking as if it had been reset. The two-point curves matter
  // because a curve counts as reset when it is empty.
  CProcessingSettings s;
  s.blackLevel = 77;
  s.redCurve = s.greenCurve = s.blueCurve = s.lumaCurve = s.rgbCurve = {{0, 0}, {1, 1}};
  s.styleTableKey = 9;
  s.exposure = s.contrast = s.brightness = s.saturation = 3;
  s.sharpening = 7;
  s.noiseReductionRadius = 5;
  for (f32& v : s.colorBalance) v = 0.5f;
  for (f32* levels : {s.gamma, s.inputBlack, s.inputWhite, s.outputBlack, s.outputWhite})
    for (int i = 0; i < 4; ++i) levels[i] = 0.25f;
  s.clarity = s.shadowRecovery = s.highlightRecovery = 0.5f;
  s.clarityMethod = 2;
  s.colorBalanceOn = 1;
  s.noiseReductionTuning[3] = 4;
  s.histogramTap = 3;
  s.outputOperation = 3;
  s.outputColorSpace = 1;
  s.scale = 0.5f;
  s.outputRect = ImageRect{1, 2, 3, 4};
  return s;
}

TEST(ProcessingEngine, SensorDefaultsComeFromTheRepresentationAndResetTheAdjustments) {
  struct Case {
    u32 sensorType;
    u32 gainExponent;
    bool withBlack;
    f32 noiseA, noiseB;
    i32 black;
  };
  // The noise expectations are 5 * 2^gainExponent and 2^gainExponent: an exponent of 2 gives 20
  // and 4, 0 gives 5 and 1, and 10 gives 5120 and 1024. The third case has no black level tag, so
  // the 77 from Changed() remains.
  const std::vector<Case> cases = {
      {27, 2, true, 20, 4, 128}, {25, 0, true, 5, 1, 128}, {29, 10, false, 5120, 1024, 77},  // no black level: kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sensorType);
    EngineFixture f;
    const auto rep = f.Attach(c.sensorType, c.gainExponent, c.withBlack);
    ASSERT_NE(rep, nullptr);
    CProcessingSettings s = Changed();
    f.engine.ApplySensorDefaults(s);

    EXPECT_EQ(s.whiteBalance[0], 2.0f);
    EXPECT_EQ(s.whiteBalance[1], 1.0f);
    EXPECT_EQ(s.whiteBalance[2], 1.5f);
    EXPECT_EQ(s.colorMatrix, rep->GetColorMatrix());
    EXPECT_EQ(s.gain, rep->GetGain());
    EXPECT_EQ(s.monochrome, rep->IsMonochrome() ? 1 : 0);
    EXPECT_EQ(s.noiseModelA, c.noiseA);
    EXPECT_EQ(s.noiseModelB, c.noiseB);
    EXPECT_EQ(s.blackLevel, c.black);

    for (const CurvePoints* curve : {&s.redCurve, &s.greenCurve, &s.blueCurve, &s.lumaCurve, &s.rgbCurve})
      EXPECT_TRUE(curve->empty());
    EXPECT_EQ(s.styleTableKey, 0u);
    // All four started at 3, so a single one left alone would make the sum 3. The sum of the three
    // recovery and clarity values below works the same way from 0.5.
    EXPECT_EQ(s.exposure + s.contrast + s.brightness + s.saturation, 0);
    EXPECT_EQ(s.sharpening, 2.0f);
    EXPECT_EQ(s.noiseReductionRadius, 32);
    for (f32 v : s.colorBalance) EXPECT_EQ(v, 1.0f);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(s.gamma[i], 0.0f);
      EXPECT_EQ(s.inputBlack[i], 0.0f);
      EXPECT_EQ(s.inputWhite[i], 1.0f);
      EXPECT_EQ(s.outputBlack[i], 0.0f);
      EXPECT_EQ(s.outputWhite[i], 1.0f);
    }
    EXPECT_EQ(s.clarity + s.shadowRecovery + s.highlightRecovery, 0.0f);

    // Not the defaults' business.
    EXPECT_EQ(s.clarityMethod, 2);
    EXPECT_EQ(s.colorBalanceOn, 1);
    EXPECT_EQ(s.noiseReductionTuning[3], 4.0f);
    EXPECT_EQ(s.histogramTap, 3);
    EXPECT_EQ(s.outputOperation, 3);
    EXPECT_EQ(s.outputColorSpace, 1u);
    EXPECT_EQ(s.scale, 0.5f);
    EXPECT_EQ(s.outputRect, (ImageRect{1, 2, 3, 4}));
  }
}

TEST(ProcessingEngine, WithoutASensorTheSettingsStayAsTheyAre) {
  EngineFixture f;
  CProcessingSettings s = Changed();
  f.engine.ApplySensorDefaults(s);
  EXPECT_EQ(s.sharpening, 7.0f);
  EXPECT_EQ(s.blackLevel, 77);
  EXPECT_EQ(s.redCurve.size(), 2u);

  // Preparing settings without a sensor gives no colour table but still the curves.
  testing::internal::CaptureStdout();
  // No sensor means no defaults, so the caller's two-point curves are still there when the curve
  // tables are built. This is why redLut is active here, while it is inactive once a sensor's
  // defaults have emptied the curves.
  f.engine.PrepareSettings(s, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), CProcessingEngine::kNoColorTransformText);
  EXPECT_EQ(s.colorTable.table, nullptr);
  EXPECT_TRUE(s.baseLut.active);
  EXPECT_TRUE(s.redLut.active);
}

// --- Settings preparation -----------------------------------------------

std::vector<u16> Converted(const std::vector<u8>& table, int space) {
  // Computes the expected table without the engine: the profile's bytes become 16-bit values,
  // three to a node, and are converted from ProPhoto RGB as a row of pixels. For 17 nodes per
  // axis, 29478 bytes give 14739 values and 4913 pixels. Copying with memcpy avoids reading 16-bit
  // values through a byte pointer.
  std::vector<u16> in(table.size() / 2), out(table.size() / 2);
  std::memcpy(in.data(), table.data(), table.size());
  EXPECT_TRUE(ConvertColorSpace(ProPhotoRgb, space, 1, in.data(), out.data(), static_cast<int>(in.size() / 3)));
  return out;
}

// Takes a copy of the values, so the result no longer depends on the cache memory the descriptor
// points to. byteSize counts bytes, hence the division by 2.
std::vector<u16> TableOf(const LutDescriptor& d) { return std::vector<u16>(d.table, d.table + d.byteSize / 2); }

TEST(ProcessingEngine, PreparedColorTableIsBuiltOnceAndReusedForTheSameKey) {
  EngineFixture f;
  ASSERT_EQ(f.Register(WriteSensorProfile(2, {IdentityProfileEntry(kKey27, 16)})), "");
  f.Attach(27, 0, true);

  CProcessingSettings first = Changed();
  first.outputColorSpace = Srgb;
  testing::internal::CaptureStdout();
  f.engine.PrepareSettings(first, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The descriptor is copied, but its pointer still leads into the engine's cache. Later checks
  // use it both to recognise the slot and to plant a marker in it.
  const LutDescriptor table = first.colorTable;
  ASSERT_NE(table.table, nullptr);
  const u8* cache = f.engine.GetColorTransformCache().GetBase();
  // The table must lie within the first 8 MiB of the block, the range of the table cache, and not
  // in the registered profile.
  EXPECT_GE(reinterpret_cast<u8*>(table.table), cache);
  EXPECT_LT(reinterpret_cast<u8*>(table.table), cache + 8 * kMiB);
  EXPECT_EQ(table.byteSize, 17u * 17 * 17 * 6);
  EXPECT_EQ(table.maxR, 16u);
  EXPECT_EQ(table.maxG, 16u);
  EXPECT_EQ(table.maxB, 16u);
  EXPECT_EQ(TableOf(table), Converted(IdentityColorTable(16), Srgb));
  // The profile itself is left as it was read.
  EXPECT_EQ(std::memcmp(f.engine.FindSensorProfile(kKey27)->table, IdentityColorTable(16).data(), table.byteSize), 0);

  // Curve tables: the base curve at 14 bits; the user curves were emptied.
  EXPECT_TRUE(first.baseLut.active);
  EXPECT_EQ(first.baseLut.table.size(), 16384u);
  for (const CurveLut* lut : {&first.redLut, &first.greenLut, &first.blueLut, &first.lumaLut, &first.rgbLut})
    EXPECT_FALSE(lut->active);

  // A second conversion with the same key takes the cached table as it is:
  // the marker shows that nothing was copied or converted again.
  table.table[0] = 12345;
  // Default settings must select sRGB for this to hit the same key. The two settings differ in
  // many other fields, which shows that those take no part in the key.
  CProcessingSettings second;
  f.engine.PrepareSettings(second, 0);
  EXPECT_EQ(second.colorTable.table, table.table);
  EXPECT_EQ(second.colorTable.byteSize, table.byteSize);
  EXPECT_EQ(table.table[0], 12345);

  // Another output colour space is another key with its own table.
  CProcessingSettings adobe;
  adobe.outputColorSpace = AdobeRgb;
  f.engine.PrepareSettings(adobe, 0);
  ASSERT_NE(adobe.colorTable.table, nullptr);
  EXPECT_NE(adobe.colorTable.table, table.table);
  EXPECT_EQ(TableOf(adobe.colorTable), Converted(IdentityColorTable(16), AdobeRgb));
  // Back to the first key after another table was added: both fit side by side, and the marker
  // proves that the first was neither evicted nor rebuilt.
  CProcessingSettings again;
  f.engine.PrepareSettings(again, 0);
  EXPECT_EQ(again.colorTable.table, table.table);
  EXPECT_EQ(table.table[0], 12345);
}

// A sensor whose profile has other sizes per axis attaches, and its prepared
// table keeps the grid: 5 x 5 x 3 nodes, blue fastest, converted node by node
// like any other. The entry behind it stays usable.
TEST(ProcessingEngine, AProfileOfOtherSizesPerAxisAttachesAndIsPrepared) {
  constexpr u32 kR = 4, kG = 4, kB = 2;
  ProfileEntry entry{kKey27, kR, kG, kB, {}, {}};
  // Each node holds its own position scaled to 16 bits, low byte first, with integer division:
  // index 1 of 4 gives 16383, index 1 of 2 gives 32767, and the last index gives 65535. Blue must
  // be the innermost loop to match the table's node order.
  for (u32 r = 0; r <= kR; ++r)
    for (u32 g = 0; g <= kG; ++g)
      for (u32 b = 0; b <= kB; ++b)
        for (const u32 v : {r * 65535 / kR, g * 65535 / kG, b * 65535 / kB}) {
          entry.table.push_back(static_cast<u8>(v));
          entry.table.push_back(static_cast<u8>(v >> 8));
        }
  EngineFixture f;
  ASSERT_EQ(f.Register(WriteSensorProfile(2, {entry, IdentityProfileEntry(kKey25, 1)})), "");
  // Both types have to attach silently. Type 25 belongs to the entry behind the uneven one, so it
  // also shows that the reader stepped over all 450 bytes correctly.
  for (const u32 sensorType : {27u, 25u}) {
    SCOPED_TRACE(sensorType);
    TagMapBuilder b;
    b.value(259, sensorType).value(264, 64).value(265, 48).value(268, 64).value(269, 48);
    TagMap map = b.map();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.engine.AttachSensor(1, map));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  // The loop ended with type 25 attached. Type 27 must be attached again before preparing, or the
  // table would come from the identity profile.
  f.Attach(27, 0, true);
  CProcessingSettings s;
  s.outputColorSpace = Srgb;
  f.engine.PrepareSettings(s, 0);
  ASSERT_NE(s.colorTable.table, nullptr);
  EXPECT_EQ(s.colorTable.maxR, kR);
  EXPECT_EQ(s.colorTable.maxG, kG);
  EXPECT_EQ(s.colorTable.maxB, kB);
  EXPECT_EQ(s.colorTable.byteSize, entry.table.size());
  EXPECT_EQ(TableOf(s.colorTable), Converted(entry.table, Srgb));
}

TEST(ProcessingEngine, PreparationReportsWhatItCannotProvideAndGoesOn) {
  struct Case {
    const char* what;
    u32 profileKey;  // 0: none registered
    u32 gridMax;
    u32 styleId;
    std::string output;
    bool table;
  };
  // The failures are independent: an unknown style still leaves the sensor's table, and a missing
  // table still leaves defaults and curves. For the last case, 112^3 * 6 = 8429568 bytes, just
  // above the cache's 8388608.
  const std::vector<Case> cases = {
      {"no profile for the sensor", kKey25, 1, 0, CProcessingEngine::kNoColorTransformText, false},
      {"unknown style", kKey27, 1, 5, "Style id 5 does not exist\n", true},
      // 112^3 nodes of 6 bytes exceed the 8 MiB table cache: no item, no message.
      {"profile larger than the cache", kKey27, 111, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    ASSERT_EQ(f.Register(WriteSensorProfile(2, {IdentityProfileEntry(c.profileKey, c.gridMax)})), "");
    f.Attach(27, 2, true);
    CProcessingSettings s;
    testing::internal::CaptureStdout();
    f.engine.PrepareSettings(s, c.styleId);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(s.colorTable.table != nullptr, c.table);
    // 5 * 2^2 from the attached gain exponent; the defaults are applied even when the table or the
    // style is not available.
    EXPECT_EQ(s.noiseModelA, 20.0f);  // the sensor defaults were applied
    EXPECT_EQ(s.sharpening, 2.0f);
    EXPECT_TRUE(s.baseLut.active);
  }
}

// --- Styles -------------------------------------------------------------

u32 BuiltinStyleId(std::size_t i) { return Fnv1a32_String(BuiltinStyleTexts()[i]); }
// Positions in the list of built-in style texts. A style's id is the hash of its text, so editing
// a text changes its id, while reordering the list makes these constants select other styles.
constexpr std::size_t kBwNeutral = 1, kFashion = 2, kLandscape = 3;

TEST(ProcessingEngine, StyleIdsAndNamesStartWithTheDefaultStyle) {
  EngineFixture f;
  std::vector<std::pair<u32, std::string>> styles;
  for (std::size_t i = 0; i < BuiltinStyleTexts().size(); ++i) {
    styles.emplace_back(BuiltinStyleId(i), f.engine.GetStyleLibrary().GetStyle(BuiltinStyleId(i)).GetName());
  }
  // Pairs sort by their first member, so the built-in styles are expected in ascending order of
  // id, behind id 0. Names are carried along, which checks that both lists use the same order.
  std::sort(styles.begin(), styles.end());
  std::vector<u32> ids = {0};
  std::vector<std::string> names = {"Default Style"};
  for (const auto& [id, name] : styles) {
    ids.push_back(id);
    names.push_back(name);
  }
  EXPECT_EQ(f.engine.GetStyleIds(), ids);
  EXPECT_EQ(f.engine.GetStyleNames(), names);
  const std::set<std::string> builtin = {"B&W High Contrast", "B&W Neutral", "Fashion",
                                         "Landscape",         "Still Life",  "NV Professor"};
  EXPECT_EQ(std::set<std::string>(names.begin() + 1, names.end()), builtin);
  // The library's tables live in the engine's style range.
  EXPECT_EQ(f.engine.GetStyleLibrary().GetTableCache().GetBase(), f.engine.GetStyleMemory());
  EXPECT_EQ(f.engine.GetStyleLibrary().GetTableCache().GetCapacity(), 4 * kMiB);
}

TEST(ProcessingEngine, PreparationAppliesTheStyleOverTheSensorDefaults) {
  EngineFixture f;
  ASSERT_EQ(f.Register(WriteSensorProfile(2, {IdentityProfileEntry(kKey27, 16)})), "");
  f.Attach(27, 2, true);
  // Reference run without a style; its table pointer is compared below with that of the styled
  // settings.
  CProcessingSettings plain;
  f.engine.PrepareSettings(plain, 0);

  // The caller's altered values must not shine through: contrast was 3 and clarityMethod 2 before,
  // and the style decides both. The order is sensor defaults first, then the style, otherwise the
  // defaults would wipe the style's adjustments.
  CProcessingSettings s = Changed();
  s.outputColorSpace = Srgb;
  testing::internal::CaptureStdout();
  f.engine.PrepareSettings(s, BuiltinStyleId(kLandscape));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(s.contrast, 5);
  EXPECT_EQ(s.saturation, 20);
  EXPECT_EQ(s.inputBlack[0], 0.00783600006252527f);
  EXPECT_EQ(s.clarity, 0.0f);
  EXPECT_EQ(s.clarityMethod, 0);  // the style's, replacing the caller's 2
  EXPECT_EQ(s.colorBalanceOn, 0);
  // The sensor's values stay, the white balance times the style's (1, 1, 1).
  EXPECT_EQ(s.noiseModelA, 20.0f);
  EXPECT_EQ(s.whiteBalance[0], 2.0f);
  EXPECT_EQ(s.whiteBalance[2], 1.5f);
  // The style's curves have their tables; without a colour table the
  // sensor's colour transform is the one of no style.
  EXPECT_TRUE(s.rgbLut.active);
  EXPECT_TRUE(s.lumaLut.active);
  // The curve lifts dark values, but by less than 0.1: the result for 0.1 must lie strictly
  // between 0.1 and 0.2. A straight curve would fail the second check.
  EXPECT_LT(s.rgbLut.Lookup(0.1f), 0.1f + 0.1f);
  EXPECT_GT(s.rgbLut.Lookup(0.1f), 0.1f);
  EXPECT_EQ(s.styleTableKey, 0u);
  // This style brings no table of its own, so sensor, output space and style key all match the
  // plain run and the same cached table is returned.
  EXPECT_EQ(s.colorTable.table, plain.colorTable.table);

  CProcessingSettings fashion;
  f.engine.PrepareSettings(fashion, BuiltinStyleId(kFashion));
  EXPECT_EQ(fashion.colorBalanceOn, 1);
  // Sensor defaults set the balance to 1, so this value can only come from the style applied
  // afterwards.
  EXPECT_EQ(fashion.colorBalance[0], 0.959908604621887f);
  EXPECT_EQ(fashion.contrast, 9);
}

TEST(ProcessingEngine, AStyleTableThatCannotBeHadIsReported) {
  // The table cache takes the first 8 MiB, which is the whole block here.
  EngineFixture f(8 * kMiB);  // no style range: the black-and-white table has no slot
  ASSERT_EQ(f.engine.GetStyleMemorySize(), 0u);
  ASSERT_EQ(f.Register(WriteSensorProfile(2, {IdentityProfileEntry(kKey27, 4)})), "");
  f.Attach(27, 0, true);
  CProcessingSettings s;
  testing::internal::CaptureStdout();
  f.engine.PrepareSettings(s, BuiltinStyleId(kBwNeutral));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), CProcessingEngine::kStyleTransformMissingText);
  // The key is set even though the table could not be provided, so a nonzero key alone does not
  // prove that the style's table was used.
  EXPECT_NE(s.styleTableKey, 0u);
  ASSERT_NE(s.colorTable.table, nullptr);  // the sensor's table alone
  EXPECT_EQ(TableOf(s.colorTable), Converted(IdentityColorTable(4), Srgb));
}

TEST(ProcessingEngine, AStyleTablePassesOverTheSensorTableBeforeTheColourSpace) {
  EngineFixture f;
  ASSERT_EQ(f.Register(WriteSensorProfile(2, {IdentityProfileEntry(kKey27, 16)})), "");
  f.Attach(27, 0, true);
  const u32 style = BuiltinStyleId(kBwNeutral);
  // ProPhoto RGB is the space the tables start in, so the first pass isolates the style's table,
  // and the second adds a real conversion. Applying the two steps in the opposite order would give
  // different values.
  for (const ColorSpace space : {ProPhotoRgb, Srgb}) {
    SCOPED_TRACE(space);
    CProcessingSettings s;
    s.outputColorSpace = space;
    testing::internal::CaptureStdout();
    f.engine.PrepareSettings(s, style);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(s.colorTable.table, nullptr);
    EXPECT_EQ(s.styleTableKey, f.engine.GetStyleLibrary().GetStyle(style).GetTableKey());
    EXPECT_NE(s.styleTableKey, 0u);

    // The identity sensor table through the black-and-white table, then
    // into the output space.
    CProcessingSettings scratch;
    LutDescriptor bw;
    // Only the descriptor of the black-and-white table is wanted; scratch merely receives the
    // style's other settings.
    f.engine.GetStyleLibrary().GetStyle(style).ApplyTo(scratch, bw);
    ASSERT_NE(bw.table, nullptr);
    std::vector<u8> expected = IdentityColorTable(16);
    CImageBuffer nodes;
    // The nodes are presented as an image one row high: 29478 bytes make 4913 pixels of 6 bytes,
    // with the whole table as its row. The lookup then runs in place, so expected itself holds the
    // result.
    nodes.SetReference(static_cast<u32>(expected.size() / 6), 1, Rgb16, static_cast<u32>(expected.size()),
                       expected.data(), false);
    ASSERT_TRUE(ApplyLut3D(nodes, nodes, bw));
    EXPECT_EQ(TableOf(s.colorTable), Converted(expected, space));
    // Every colour has become a grey.
    const std::vector<u16> table = TableOf(s.colorTable);
    // Steps node by node and allows a difference of 2 out of 65535 between neighbouring channels,
    // which leaves room for rounding. A failure prints the node's index.
    for (std::size_t i = 0; i < table.size(); i += 3) {
      ASSERT_LE(std::abs(table[i] - table[i + 1]), 2) << i / 3;
      ASSERT_LE(std::abs(table[i + 1] - table[i + 2]), 2) << i / 3;
    }

    // Without the style the same sensor and space have their own table.
    CProcessingSettings plain;
    plain.outputColorSpace = space;
    f.engine.PrepareSettings(plain, 0);
    ASSERT_NE(plain.colorTable.table, nullptr);
    // Sensor and output space are equal in both runs, so only the style's key can separate the
    // tables. Without it in the cache key, the plain settings would receive the grey table.
    EXPECT_NE(plain.colorTable.table, s.colorTable.table);
    EXPECT_EQ(TableOf(plain.colorTable), Converted(IdentityColorTable(16), space));
  }
}

}  // namespace
}  // namespace Vm::IC

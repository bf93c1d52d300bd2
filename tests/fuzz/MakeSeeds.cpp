// Writes the seed corpus of every fuzz target, one folder each, with the test
// writers:
// - capture: one small file of every container kind in both byte orders,
//   each with the parts the reader serves (two directories, row offsets,
//   black-clamp blocks, a calibration blob, a thumbnail), and a few
//   malformed variants;
// - calibration: blobs with every kind of tag, gain-map sets over the
//   target's frame, lens variants, entries that share their data;
// - profile: sensor-profile files of every kind, and malformed ones;
// - style: the built-in styles, styles with corrections and curves, and
//   correction texts of every kind;
// - xmp: XMP packets with GPS values in their forms, and malformed ones;
// - conversion: small raw files of several line encodings, orientations,
//   with and without calibration and thumbnail.
// Usage: fuzz_make_seeds <folder>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/Styles.h"
#include "fuzz/FuzzInputs.h"
#include "support/CalibrationBlobWriter.h"
#include "support/CalibrationInputs.h"
#include "support/CaptureFormatWriter.h"
#include "support/ContainerWriters.h"
#include "support/RawContainers.h"
#include "support/SampleRaw.h"
#include "support/SensorProfileWriter.h"

namespace {

using namespace lumetra::test;

// Frame size shared by the capture-format, legacy, TIFF, DNG and headerless seeds. Tables
// elsewhere are sized from it, but the active areas in Scene and in the DNG values are literals
// and must be kept inside 8 x 6 by hand.
constexpr u32 kWidth = 8;
constexpr u32 kHeight = 6;

// Reproducible filler: byte i is seed + 29 * i modulo 256, so seed 3 gives 3, 32, 61. As 29 is
// odd, no value repeats within the first 256 bytes, and data read from a wrong offset looks
// different.
std::vector<u8> Bytes(u32 n, u8 seed) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + 29 * i);
  return v;
}

// Steps of 263 (0x107) change the high and the low byte alike, so samples read in the wrong byte
// order differ from the right ones. Seed 5 gives 5, 268, 531.
std::vector<u16> Words(u32 n, u16 seed) {
  std::vector<u16> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<u16>(seed + 263 * i);
  return v;
}

// One offset per frame row: step 7 gives 0, 7, 14, 21, 28, 35. The second directory uses step 9 so
// that its table can be told from the first.
std::vector<u32> RowOffsets(u32 step) {
  std::vector<u32> v(kHeight);
  for (u32 i = 0; i < kHeight; ++i) v[i] = i * step;
  return v;
}

// Returns the writer before Build, so that callers can still add a directory or override the entry
// count or the next-directory offset. The tags used are among those the capture target queries by
// number.
CaptureFormatWriter Scene(bool big) {
  CaptureFormatWriter w(big);
  w.Value(256, 1).Value(259, 19).Value(261, 200).Data(262, 4, Bytes(36, 1)).Data(263, 4, Bytes(12, 2));
  // The active area is 6 x 4 at (1, 1), which leaves a margin of one on every side: 1 + 6 + 1 = 8
  // and 1 + 4 + 1 = 6.
  w.Value(264, kWidth).Value(265, kHeight).Value(266, 1).Value(267, 1).Value(268, 6).Value(269, 4);
  w.Value(270, 5).Data(271, 1, Bytes(40, 3)).Data(272, 1, Bytes(24, 4)).U32s(540, RowOffsets(7));
  w.Value(546, 2).Value(548, 3).Value(1062, 1).Value(1056, 1).Value(1059, 1).Value(1060, 9);
  // Two words per row (12) and two per column (16); both counts must follow the frame size.
  w.U16s(602, Words(kHeight * 2, 5)).U16s(618, Words(kWidth * 2, 6)).Text(1042, "Lens");
  return w;
}

// Repeats tags 540 and 602 with other values in a second directory, so the result shows which
// directory a query was answered from.
CaptureFormatWriter TwoDirectories(bool big) {
  CaptureFormatWriter w = Scene(big);
  w.NewDirectory().U32s(540, RowOffsets(9)).U16s(602, Words(kHeight * 2, 7));
  return w;
}

std::vector<u8> Legacy(bool big) {
  RawHHeader h;
  // Unlike Scene, no margins: the active size equals the frame size.
  const u32 sizes[7] = {kWidth, kHeight, 0, 0, kWidth, kHeight, 0};
  for (int i = 0; i < 7; ++i) h.t264to270[i] = sizes[i];
  // The offsets describe the tail appended below: the frame takes bytes 156 to 171 and the
  // calibration 172 to 179, together the 24 bytes of the tail. Change one of these numbers and the
  // others must follow.
  h.frameOffset = 156;
  h.frameSize = 16;
  h.calibOffset = 172;
  h.calibSize = 8;
  std::vector<u8> b = BuildRawH(h, big);
  const std::vector<u8> tail = Bytes(24, 9);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// The flag must be the one given to the container around the plane, since the samples are laid out
// by it.
RawPlane Plane(bool big) { return RawPlane{kWidth, kHeight, SampleBytes(big, Words(kWidth * kHeight, 8))}; }

bool Write(const std::filesystem::path& folder, const std::string& name, const std::vector<u8>& bytes) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A stream that did not open or took no data is in a failed state here, which turns into false.
  return static_cast<bool>(out);
}

bool WriteText(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
  return Write(folder, name, std::vector<u8>(text.begin(), text.end()));
}

bool CaptureSeeds(const std::filesystem::path& folder) {
  const RgbImage thumbnail = PatternRgb(3, 2, 0x21);
  // Results are gathered with &= rather than &&, so one failed file does not keep the rest of the
  // group from being written.
  bool ok = true;
  for (const bool big : {false, true}) {
    const std::string order = big ? "-mm" : "-ii";
    ExifValues exif;
    exif.iso = 400;
    exif.aperture = {{28, 10}};
    exif.compressedBits = {{4, 1}};
    // 7 x 5 matches neither the 8 x 6 frame nor the 6 x 4 active area, so it is visible which size
    // a reader took.
    exif.pixelX = 7;
    exif.pixelY = 5;
    DngValues dng;
    dng.compression = 7;
    // DNG orders this as top, left, bottom, right: rows 1 to 5 and columns 1 to 7 give the same 6
    // x 4 area as Scene.
    dng.activeArea = {{1, 1, 5, 7}};
    dng.asShotNeutral = {{{1, 2}, {1, 1}, {2, 3}}};

    ok &= Write(folder, "capture" + order, Scene(big).Build());
    ok &= Write(folder, "capture-two" + order, TwoDirectories(big).Build());
    ok &= Write(folder, "rawh" + order, Legacy(big));
    ok &= Write(folder, "exif" + order, BuildExifCapture(big, TwoDirectories(big).Build(), thumbnail, exif).bytes);
    ok &= Write(folder, "tiff" + order, BuildPlainTiff(big, thumbnail, Plane(big), exif).bytes);
    ok &= Write(folder, "dng" + order, BuildDng(big, thumbnail, Plane(big), dng, exif).bytes);
    ok &= Write(folder, "zip" + order,
                BuildZip({{"notes.txt", Bytes(5, 1), 0, {}}, {"0.OXR", Scene(big).Build(), 0, {1, 2, 3, 4}}}));
    // Malformed: an entry count past the directory, a second directory
    // beyond the end, a foreign MakerNote.
    ok &= Write(folder, "capture-count" + order, Scene(big).CountOverride(300).Build());
    // The offset is just below 2^31: adding 16 already passes the largest signed 32-bit value, so
    // this also exercises the arithmetic of bounds checks.
    ok &= Write(folder, "capture-next" + order, Scene(big).NextOverride(0x7FFFFFF0).Build());
    ExifValues foreign = exif;
    // The note starts with 0x55, 0x72, which is neither of the byte-order marks II and MM.
    foreign.makerNote = Bytes(20, 0x55);
    ok &= Write(folder, "tiff-note" + order, BuildPlainTiff(big, thumbnail, Plane(big), foreign).bytes);
  }
  ok &= Write(folder, "headerless", BuildHeaderless(kWidth, kHeight, Words(kWidth * kHeight * 2, 3)));
  // The capture inside is well formed; what it lacks is the entry name 0.OXR that the other zip
  // seeds use.
  ok &= Write(folder, "zip-without", BuildZip({{"1.OXR", Scene(false).Build(), 0, {}}}));
  return ok;
}

// Fills a map with a ramp that wraps. The remainder applies to 97 * i, so cell 41 adds 3977 and
// cell 42 only 74. The shift by 2 makes 8192 into 32768, which is 1.0 in Q15. Keep first at 12384
// or less, or (first + 3999) * 4 no longer fits 16 bits.
std::vector<u16> Q15(const GainMapGeometry& g, u16 first) {
  std::vector<u16> cells(g.Cells());
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<u16>((first + 97 * i % 4000) << 2);
  return cells;
}

bool CalibrationSeeds(const std::filesystem::path& folder) {
  using lumetra::fuzz::kCalibrationGeometry;
  const CaptureGeometry& g = kCalibrationGeometry;
  const auto at = [](u32 v) { return static_cast<u16>(v); };
  const GainMapGeometry area{at(g.left), at(g.top), at(g.activeWidth), at(g.activeHeight), 4, 4};
  // Starts at (11, 7) and ends at (19, 13), well inside the active area, so its edges fall on
  // pixels that the wide maps cover too.
  const GainMapGeometry perPixel{at(g.left + 5), at(g.top + 3), 9, 7, 1, 1};
  std::array<f32, 21> correction{};
  // Entries 0, 4, 8 and so on up to 20 are 1, the others run from 0.01 to 0.19, so no coefficient
  // but a repeated 1 can be swapped unnoticed.
  for (u32 i = 0; i < 21; ++i) correction[i] = i % 4 == 0 ? 1.0f : 0.01f * static_cast<f32>(i);

  // Every kind of tag, in two chained directories.
  CalibrationBlobWriter every;
  every.Defects({{10, 8, 129, 0}, {20, 6, 132, 5}, {30, 9, 134, 100}, {31, 9, 134, 101}, {40, 12, 139, 300},
                 {12, 15, 137, 2}, {50, 30, 131, 0}});
  every.FloatGainMap(area, std::vector<f32>(area.Cells(), 1.25f)).GainMap(1035, area, Q15(area, 6000));
  every.GainMap(1040, area, Q15(area, 7000)).GainMap(1046, area, Q15(area, 8192));
  // Tag 1047 gets six words per cell, where the other maps get one.
  every.GainMap(1047, perPixel, std::vector<u16>(perPixel.Cells() * 6, 1)).Correction(4, correction, 7);
  every.NewDirectory().Value(1026, 99).Double(1032, 1.5).Block(1031, Bytes(16, 3)).Block(1075, Bytes(1028, 4));
  // Tag 1040 comes a second time, now with another geometry, so the chained directories hold two
  // maps under one tag.
  every.GainMap(1040, perPixel, Q15(perPixel, 9000));

  // Lens maps, and a variant block for the listed lens that replaces them.
  const auto lensMaps = [&](u16 first) {
    CalibrationBlobWriter w;
    // Both maps cover the same area, but 60 and 44 divide evenly by 4 and not by 8, so the second
    // grid ends in partial cells.
    w.GainMap(1083, area, Q15(area, first)).GainMap(1082, area, Q15({area.x0, area.y0, area.width, area.height,
                                                                     8, 8}, first));
    return w;
  };
  CalibrationBlobWriter lens = lensMaps(8000);
  lens.GainMap(1040, area, Q15(area, 7000));
  // Each variant carries a complete blob of its own. The calibration target picks its lens by the
  // blob's size modulo 4, so the length of this seed decides which variant, if any, applies;
  // adding data here can change that.
  lens.LensVariant(LensVariantFlags(lumetra::fuzz::kCalibrationLensCodes[1], true, true), lensMaps(9000).Build());
  lens.LensVariant(LensVariantFlags(lumetra::fuzz::kCalibrationLensCodes[2], true, false), lensMaps(5000).Build());

  bool ok = true;
  ok &= Write(folder, "every-tag", every.Build());
  ok &= Write(folder, "every-tag-mm", CalibrationBlobWriter("MMMM").GainMap(1040, area, Q15(area, 3)).Build());
  ok &= Write(folder, "lens-variants", lens.Build());
  ok &= Write(folder, "mixed-maps", MixedGainMapBlob(g, 1));
  ok &= Write(folder, "mixed-maps-per-pixel", MixedGainMapBlob(g, 2, true));
  ok &= Write(folder, "shared-defects", RepeatedDefectListBlob(at(g.left), at(g.top), 20, 30, 12));
  ok &= Write(folder, "shared-maps", RepeatedGainMapBlob(area, 12));
  // Malformed: a map one cell short, a directory chain that returns.
  std::vector<u16> shortMap = Q15(area, 100);
  // The geometry still declares the full number of cells, so the data ends two bytes early.
  shortMap.pop_back();
  ok &= Write(folder, "short-map", CalibrationBlobWriter().GainMap(1040, area, shortMap).Build());
  // The next-directory offset leads back into the blob, so a reader that follows it without a
  // limit would never finish.
  ok &= Write(folder, "chain-loop", CalibrationBlobWriter().Defects({{1, 1, 129, 0}}).NextOverride(20).Build());
  return ok;
}

bool ProfileSeeds(const std::filesystem::path& folder) {
  // The profile target attaches a sensor of this type, so entries under this key also pass through
  // the engine's own choice of table.
  constexpr u32 kKey25 = 0xBCCB27B4;  // sensor type 25
  bool ok = true;
  ok &= Write(folder, "kind2", WriteSensorProfile(2, {IdentityProfileEntry(kKey25, 4), IdentityProfileEntry(7, 2)}));
  ok &= Write(folder, "kind1", WriteSensorProfile(1, {IdentityProfileEntry(0, 3)}));
  // Both entries have key 0 but different grids, which makes a duplicate key.
  ok &= Write(folder, "kind0", WriteSensorProfile(0, {IdentityProfileEntry(0, 2), IdentityProfileEntry(0, 1)}));
  ok &= Write(folder, "count-past-end", WriteSensorProfile(2, {IdentityProfileEntry(kKey25, 2)}, 40));
  ProfileEntry shortTable = IdentityProfileEntry(kKey25, 3);
  // Six bytes are one node of three 16-bit values: the entry declares one node less than its table
  // holds.
  shortTable.byteSize = static_cast<u32>(shortTable.table.size() - 6);
  ok &= Write(folder, "short-table", WriteSensorProfile(2, {shortTable}));
  ProfileEntry notCubic = IdentityProfileEntry(kKey25, 2);
  notCubic.maxB = 1;
  ok &= Write(folder, "not-cubic", WriteSensorProfile(2, {notCubic}));
  return ok;
}

// Keys and values go in unescaped, so callers must not pass quotes, ampersands or angle brackets.
std::string StyleText(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text = "<?xml version=\"1.0\"?><SL Engine=\"1100\">";
  for (const auto& [key, value] : entries) text += "\t<E K=\"" + key + "\" V=\"" + value + "\" />";
  return text + "</SL>";
}

bool StyleSeeds(const std::filesystem::path& folder) {
  // Three corrections separated by semicolons, of 14, 15 and 18 numbers, so that the shorter and
  // the longer forms are all read.
  const std::string corrections =
      "1,1,1,10,-20,3,250,20,20,-40,40,-30,30,8;0,1,0,0,15,0,0,0,0,0,0,0,0,0,0.5;"
      "1,1,2,-5,30,-2,20,200,40,-60,60,-50,50,12,0.4,1,20,50";
  bool ok = true;
  u32 n = 0;
  for (const std::string& text : Vm::IC::BuiltinStyleTexts()) ok &= WriteText(folder, "builtin-" + std::to_string(n++), text);
  ok &= WriteText(folder, "bw-corrections", Vm::IC::BuiltinBwColorCorrections());
  // Bare corrections work as a seed because the style target reads each input both as a style and
  // as a correction text.
  ok &= WriteText(folder, "corrections", corrections);
  // 3e38 is still a finite float, but two of them add up to 6e38, beyond the largest float of
  // about 3.4e38.
  ok &= WriteText(folder, "extreme-corrections", "0,1,1,3e38,0,0,0,0,0,0,0,0,0,0;0,1,1,3e38,0,0,0,0,0,0,0,0,0,0");
  ok &= WriteText(folder, "style",
                  StyleText({{"Exposure", "0.5"}, {"Contrast", "-10"}, {"Saturation", "12"},
                             {"GradationCurve", "0,0;0.25,0.3;0.75,0.8;1,1"}, {"GradationCurveRed", "0,0.1;1,0.9"},
                             {"ColorCorrections", corrections}, {"BwEnabled", "0"}}));
  ok &= WriteText(folder, "style-bw", StyleText({{"BwEnabled", "1"}, {"GradationCurveY", "0,0;0.5,0.6;1,1"}}));
  return ok;
}

bool XmpSeeds(const std::filesystem::path& folder) {
  const std::string sample = SampleXmpPacket();
  // Replaces the first match in a copy of the sample. The text must occur in the sample packet: if
  // it does not, find returns npos and replace throws, so these strings have to follow any change
  // to the sample.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string p = sample;
    p.replace(p.find(from), from.size(), to);
    return p;
  };
  bool ok = true;
  ok &= WriteText(folder, "sample", sample);
  ok &= WriteText(folder, "south-west", replaced("47,22.5012N", "33,51.25S"));
  // Degrees, minutes and seconds instead of decimal minutes: 8 + 32/60 + 7.2/3600 is about 8.5353
  // degrees west.
  ok &= WriteText(folder, "seconds", replaced("8,32.1203E", "8,32,7.2W"));
  // A negative altitude with a zero denominator, which a reader must not divide by.
  ok &= WriteText(folder, "below-sea", replaced("4521/10", "-4521/0"));
  ok &= WriteText(folder, "zone-time", replaced("10:22:31", "22:12:48.5+02:00"));
  ok &= WriteText(folder, "attributes",
                  "<x:xmpmeta><rdf:RDF><rdf:Description exif:GPSLatitude='1,2N'/></rdf:RDF></x:xmpmeta>"
                  "<?xpacket end='w'?>");
  // Vertical tab and form feed count as white space in C but not in XML.
  ok &= WriteText(folder, "whitespace", "<x:xmpmeta>\r\n\t <rdf:RDF>\n\n</rdf:RDF>\v\f</x:xmpmeta>");
  ok &= WriteText(folder, "long", sample + std::string(20000, ' '));
  return ok;
}

bool ConversionSeeds(const std::filesystem::path& folder) {
  struct Seed {
    const char* name;
    u32 mode, orientation;
    bool calibration, thumbnail;
    u32 truncation;
  };
  const Seed seeds[] = {
      {"mode8", 8, 0, false, false, 0},       {"mode3-turned", 3, 1, false, false, 0},
      {"mode6-left", 6, 2, true, false, 0},   {"mode0-upside-down", 0, 3, false, false, 0},
      {"mode5", 5, 0, false, false, 0},       {"mode12-calibrated", 12, 0, true, false, 0},
      {"thumbnail", 8, 0, true, true, 0},     {"truncated", 8, 0, false, false, 40},
  };
  bool ok = true;
  for (const Seed& s : seeds) {
    SampleRawOptions o;
    // With its margins the frame is 60 x 40, or 2400 pixels, far below kMaxConvertedPixels, above
    // which the target opens an image without converting it. At scale 0.1 the active area still
    // gives 4 x 3, so that conversion is not skipped.
    o.activeWidth = 48;
    o.activeHeight = 32;
    o.marginLeft = 8;
    o.marginTop = 4;
    o.marginRight = 4;
    o.marginBottom = 4;
    o.mode = s.mode;
    o.orientation = s.orientation;
    o.withCalibration = s.calibration;
    o.withThumbnail = s.thumbnail;
    o.frameTruncation = s.truncation;
    o.threads = 1;
    ok &= Write(folder, s.name, BuildSampleRaw(o));
  }
  SampleRawOptions bare;
  bare.activeWidth = 40;
  bare.activeHeight = 24;
  bare.threads = 1;
  ok &= Write(folder, "mosaic", BuildMosaicRaw(bare, [](u32 x, u32 y) {
                // The divisors repeat the active size set above and must change with it; their
                // decimal point keeps the division from truncating to 0.
                return MosaicColor{x / 40.0, y / 24.0, 0.5};
              }));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // The subfolders separate the seeds by target. Here && does stop early: after a group with a
  // failed write, the later groups are not started and the program returns 1.
  const bool ok = CaptureSeeds(folder / "capture") && CalibrationSeeds(folder / "calibration") &&
                  ProfileSeeds(folder / "profile") && StyleSeeds(folder / "style") && XmpSeeds(folder / "xmp") &&
                  ConversionSeeds(folder / "conversion");
  if (!ok) {
    std::fprintf(stderr, "cannot write the seeds to %s\n", folder.c_str());
    return 1;
  }
  return 0;
}

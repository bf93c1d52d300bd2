// Writes the fuzzer's seed corpus: one small file of every container kind in
// both byte orders, each with the parts the reader serves (two directories,
// row offsets, black-clamp blocks, a calibration blob, a thumbnail), and a
// few malformed variants. Usage: fuzz_make_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/CaptureFormatWriter.h"
#include "support/ContainerWriters.h"
#include "support/RawContainers.h"

namespace {

using namespace lumetra::test;

constexpr u32 kWidth = 8;
constexpr u32 kHeight = 6;

// Values wrap modulo 256: with seed 1, index 9 gives 1 + 261 = 262, stored as 6.
std::vector<u8> Bytes(u32 n, u8 seed) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + 29 * i);
  return v;
}

// The step 263 is 0x107, so neighbouring words differ in both bytes and a wrong byte order changes
// the values read.
std::vector<u16> Words(u32 n, u16 seed) {
  std::vector<u16> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<u16>(seed + 263 * i);
  return v;
}

// One offset per row: step 7 gives 0, 7, 14, 21, 28, 35, all below the 36 bytes that Scene stores
// under tag 262.
std::vector<u32> RowOffsets(u32 step) {
  std::vector<u32> v(kHeight);
  for (u32 i = 0; i < kHeight; ++i) v[i] = i * step;
  return v;
}

// Returns the writer unbuilt, so that a caller can still add a directory or an override before
// Build.
CaptureFormatWriter Scene(bool big) {
  CaptureFormatWriter w(big);
  w.Value(256, 1).Value(259, 19).Value(261, 200).Data(262, 4, Bytes(36, 1)).Data(263, 4, Bytes(12, 2));
  w.Value(264, kWidth).Value(265, kHeight).Value(266, 1).Value(267, 1).Value(268, 6).Value(269, 4);
  w.Value(270, 5).Data(271, 1, Bytes(40, 3)).Data(272, 1, Bytes(24, 4)).U32s(540, RowOffsets(7));
  w.Value(546, 2).Value(548, 3).Value(1062, 1).Value(1056, 1).Value(1059, 1).Value(1060, 9);
  w.U16s(602, Words(kHeight * 2, 5)).U16s(618, Words(kWidth * 2, 6)).Text(1042, "Lens");
  return w;
}

// Repeats tags 540 and 602 with other contents, so an answer tells which directory it came from.
CaptureFormatWriter TwoDirectories(bool big) {
  CaptureFormatWriter w = Scene(big);
  w.NewDirectory().U32s(540, RowOffsets(9)).U16s(602, Words(kHeight * 2, 7));
  return w;
}

// The frame at 156 with 16 bytes ends at 172, where the 8 calibration bytes begin. The 24 appended
// bytes cover both, which relies on the built header being 156 bytes long.
std::vector<u8> Legacy(bool big) {
  RawHHeader h;
  const u32 sizes[7] = {kWidth, kHeight, 0, 0, kWidth, kHeight, 0};
  for (int i = 0; i < 7; ++i) h.t264to270[i] = sizes[i];
  h.frameOffset = 156;
  h.frameSize = 16;
  h.calibOffset = 172;
  h.calibSize = 8;
  std::vector<u8> b = BuildRawH(h, big);
  const std::vector<u8> tail = Bytes(24, 9);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

RawPlane Plane(bool big) { return RawPlane{kWidth, kHeight, SampleBytes(big, Words(kWidth * kHeight, 8))}; }

// Writing to a stream that failed to open fails too, so the final state reports both kinds of
// error. Binary mode keeps newline bytes unchanged.
bool Write(const std::filesystem::path& folder, const std::string& name, const std::vector<u8>& bytes) {
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const RgbImage thumbnail = PatternRgb(3, 2, 0x21);
  // The &= below does not short-circuit: after one failed write the remaining seeds are still
  // written, and the exit code reports the failure at the end.
  bool ok = true;
  for (const bool big : {false, true}) {
    // Named after the byte-order marks that open a TIFF file, MM for big-endian and II for
    // little-endian.
    const std::string order = big ? "-mm" : "-ii";
    ExifValues exif;
    exif.iso = 400;
    exif.aperture = {{28, 10}};
    exif.compressedBits = {{4, 1}};
    exif.pixelX = 7;
    exif.pixelY = 5;
    DngValues dng;
    dng.compression = 7;
    // DNG orders the area as top, left, bottom, right, so this leaves a border of one pixel around
    // the 8 by 6 plane.
    dng.activeArea = {{1, 1, 5, 7}};
    dng.asShotNeutral = {{{1, 2}, {1, 1}, {2, 3}}};

    ok &= Write(folder, "capture" + order, Scene(big).Build());
    ok &= Write(folder, "capture-two" + order, TwoDirectories(big).Build());
    ok &= Write(folder, "rawh" + order, Legacy(big));
    ok &= Write(folder, "exif" + order, BuildExifCapture(big, TwoDirectories(big).Build(), thumbnail, exif).bytes);
    ok &= Write(folder, "tiff" + order, BuildPlainTiff(big, thumbnail, Plane(big), exif).bytes);
    ok &= Write(folder, "dng" + order, BuildDng(big, thumbnail, Plane(big), dng, exif).bytes);
    // The capture is the second entry, so a reader that looks only at the first finds plain text.
    ok &= Write(folder, "zip" + order,
                BuildZip({{"notes.txt", Bytes(5, 1), 0, {}}, {"0.OXR", Scene(big).Build(), 0, {1, 2, 3, 4}}}));
    // Malformed: an entry count past the directory, a second directory
    // beyond the end, a foreign MakerNote.
    ok &= Write(folder, "capture-count" + order, Scene(big).CountOverride(300).Build());
    ok &= Write(folder, "capture-next" + order, Scene(big).NextOverride(0x7FFFFFF0).Build());
    ExifValues foreign = exif;
    foreign.makerNote = Bytes(20, 0x55);
    ok &= Write(folder, "tiff-note" + order, BuildPlainTiff(big, thumbnail, Plane(big), foreign).bytes);
  }
  ok &= Write(folder, "headerless", BuildHeaderless(kWidth, kHeight, Words(kWidth * kHeight * 2, 3)));
  // Holds well-formed capture bytes, but under 1.OXR instead of the 0.OXR used above, so only the
  // entry name sets it apart.
  ok &= Write(folder, "zip-without", BuildZip({{"1.OXR", Scene(false).Build(), 0, {}}}));
  if (!ok) {
    std::fprintf(stderr, "cannot write the seeds to %s\n", folder.c_str());
    return 1;
  }
  return 0;
}

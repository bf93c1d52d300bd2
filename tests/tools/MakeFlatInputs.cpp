// Writes the raw files the C program of the flat interface reads, one of
// each container kind it opens, with a manifest of what each one holds:
//
//   lumetra_make_flat_inputs DIR
//
// DIR/manifest.txt has one line per file:
//   name width height captureTag captureStatus captureValue tiffTag tiffBytes
//   tiffText thumbnailStatus thumbnailWidth thumbnailHeight
// (sizes as the flat interface reports them, oriented; "-" for no text).
// Each file with a thumbnail has its expected RGB bytes in DIR/name.rgb.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/CaptureFormatWriter.h"
#include "support/ContainerWriters.h"
#include "support/RawContainers.h"

namespace {

namespace fs = std::filesystem;
using namespace lumetra::test;

constexpr u32 kFullWidth = 40, kFullHeight = 24, kActiveWidth = 32, kActiveHeight = 20;
constexpr u32 kIso = 800;

// A capture-format container of a 40 x 24 sensor, active 32 x 20.
std::vector<u8> Capture(bool bigEndian, u32 orientation) {
  CaptureFormatWriter w(bigEndian);
  w.Value(256, orientation).Value(259, 25).Value(261, kIso).Value(264, kFullWidth).Value(265, kFullHeight);
  w.Value(266, 4).Value(267, 2).Value(268, kActiveWidth).Value(269, kActiveHeight).Value(270, 0);
  w.Data(271, 2, std::vector<u8>(kFullWidth * kFullHeight * 2, 0x40));
  return w.Build();
}

bool Write(const fs::path& path, const std::vector<u8>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

struct Entry {
  std::string name;
  std::vector<u8> bytes;
  u32 width, height;
  u32 captureTag, captureStatus, captureValue;
  u32 tiffTag, tiffBytes;
  std::string tiffText;
  u32 thumbnailStatus;
  RgbImage thumbnail;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumetra_make_flat_inputs DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  std::error_code ec;
  fs::create_directories(dir, ec);

  const RgbImage thumbLittle = PatternRgb(12, 8, 5);
  const RgbImage thumbBig = PatternRgb(16, 10, 9);
  const RgbImage thumbTiff = PatternRgb(10, 6, 2);
  auto make = [](const std::string& text) { return [text](TiffIfd& ifd) { ifd.ascii(271, text); }; };
  RawPlane plane{kFullWidth, kFullHeight, SampleBytes(false, std::vector<u16>(kFullWidth * kFullHeight, 300))};

  const std::vector<Entry> entries = {
      // The maker's container, turned by a quarter: no TIFF tags, no thumbnail.
      {"capture.oxr", Capture(false, 1), kActiveHeight, kActiveWidth, 261, 0, kIso, 271, 0, "-", 16, {}},
      // The same, big-endian, inside a ZIP wrapper.
      {"wrapped.zip", BuildZip({{"0.OXR", Capture(true, 0), 0, {}}}), kActiveWidth, kActiveHeight, 261, 0, kIso, 271, 0,
       "-", 16, {}},
      // TIFF/Exif files with the container in the MakerNote, both byte orders.
      {"exif.tif", BuildExifCapture(false, Capture(false, 3), thumbLittle, {}, make("FlatMaker")).bytes,
       kActiveWidth, kActiveHeight, 261, 0, kIso, 271, 10, "FlatMaker", 0, thumbLittle},
      {"exif-be.tif", BuildExifCapture(true, Capture(true, 2), thumbBig, {}, make("BigMaker")).bytes, kActiveHeight,
       kActiveWidth, 261, 0, kIso, 271, 9, "BigMaker", 0, thumbBig},
      // A plain TIFF: no capture directory; its active area is the frame less
      // 12 columns and 11 rows.
      {"plain.tif", BuildPlainTiff(false, thumbTiff, plane).bytes, kFullWidth - 12, kFullHeight - 11, 261, 14, 0,
       256, 2, "-", 0, thumbTiff},
  };

  std::ofstream manifest(dir / "manifest.txt");
  for (const Entry& e : entries) {
    if (!Write(dir / e.name, e.bytes)) return 1;
    if (!e.thumbnail.pixels.empty() && !Write(dir / (e.name + ".rgb"), e.thumbnail.pixels)) return 1;
    manifest << e.name << ' ' << e.width << ' ' << e.height << ' ' << e.captureTag << ' ' << e.captureStatus << ' '
             << e.captureValue << ' ' << e.tiffTag << ' ' << e.tiffBytes << ' ' << e.tiffText << ' '
             << e.thumbnailStatus << ' ' << e.thumbnail.width << ' ' << e.thumbnail.height << '\n';
  }
  return manifest ? 0 : 1;
}

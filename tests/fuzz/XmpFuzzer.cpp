// Takes each input as the XMP packet of a raw file (TIFF tag 700, with the
// tags its extension reads) and writes the converter's TIFF of a small
// bitmap from it: the packet is read, collapsed, extended and filled, its
// GPS elements are parsed and written as the GPS directory. A file the
// writer reports as written must open and read back with libtiff. The GPS
// parsers also read the input directly, as each of the texts they take.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "C/Source/CTiffWriter.h"
#include "fuzz/FuzzInputs.h"
#include "fuzz/FuzzTiff.h"
#include "lumetra/LumetraC.h"
#include "support/TempFiles.h"
#include "support/TiffWriterInputs.h"

namespace {

using lumetra::fuzz::Require;
using Vm::LumetraC::CTiffWriter;

void ParseDirectly(const std::string& text) {
  f64 values[3];
  f32 altitude = 0;
  CTiffWriter::ParseGpsCoordinate(text, values, 'N', 'S');
  CTiffWriter::ParseGpsCoordinate(text, values, 'E', 'W');
  CTiffWriter::ParseGpsAltitude(text, &altitude);
  CTiffWriter::ParseGpsTime(text, values);
  for (const char* key : {"exif:GPSLatitude", "exif:GPSTimeStamp", "rdf:RDF"})
    CTiffWriter::ExtractXmpElement(text, key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumetra::fuzz::Quiet();
  lumetra::fuzz::QuietTiff();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string packet(reinterpret_cast<const char*>(data), size);
  ParseDirectly(packet);

  // Every tag the extension reads, around the packet.
  lumetra::test::WriterRaw raw = lumetra::test::FullWriterRaw();
  raw.thumbnail = lumetra::test::PatternRgb(8, 6, 3);
  raw.xmp = packet;
  const std::string input = lumetra::test::WriteTempFile("xmp.oxr", lumetra::test::BuildWriterRaw(raw)).string();
  LumetraC_Image* image = nullptr;
  Require(LumetraC_OpenImage(input.c_str(), &image) == 0);

  std::vector<u8> pixels(4 * 3 * 6);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u8>(i * 37);
  LumetraC_Bitmap bitmap{};
  bitmap.width = 4;
  bitmap.height = 3;
  bitmap.format = LumetraC_Rgb48;
  bitmap.dataSize = static_cast<u32>(pixels.size());
  bitmap.data = pixels.data();
  lumetra::fuzz::RequireConverterTiffReadsBack(bitmap, image, (lumetra::test::TempDir() / "xmp.tiff").string());
  LumetraC_ReleaseImage(image);
  return 0;
}

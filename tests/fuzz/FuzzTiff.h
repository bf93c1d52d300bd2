#pragma once
// The TIFF of the targets that write one: written as the converter writes
// it, and, when the writer reports it as written, read back whole: every
// directory with every row.
#include <tiffio.h>

#include <cstdlib>
#include <string>

#include "C/Source/CTiffWriter.h"
#include "lumetra/LumetraC.h"

namespace lumetra::fuzz {

inline void RequireTiffReadsBack(const std::string& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) std::abort();
  do {
    const tmsize_t size = TIFFScanlineSize(tiff);
    uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    std::string row(static_cast<size_t>(size > 0 ? size : 0), '\0');
    for (uint32_t y = 0; y < height && size > 0; ++y)
      if (TIFFReadScanline(tiff, row.data(), y, 0) != 1) std::abort();
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
}

// Writes the TIFF of bitmap and image at path with the converter's options;
// one the writer reports as written must read back whole.
inline void RequireConverterTiffReadsBack(const LumetraC_Bitmap& bitmap, LumetraC_Image* image,
                                          const std::string& path) {
  Vm::LumetraC::TiffWriteOptions options{};
  options.writeExif = options.writeGps = options.writeXmp = options.writeIptc = 1;
  options.xmpPacketSize = 16384;
  const std::wstring wide(path.begin(), path.end());
  Vm::LumetraC::CTiffWriter writer;
  if (writer.WriteTiffFile(wide.c_str(), &bitmap, image, &options)) RequireTiffReadsBack(path);
}

// libtiff's messages would drown the fuzzer's report.
inline void QuietTiff() {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
}

}  // namespace lumetra::fuzz

#pragma once
// A TIFF the writer reports as written must read back whole: every
// directory with every row.
#include <tiffio.h>

#include <cstdlib>
#include <string>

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

// libtiff's messages would drown the fuzzer's report.
inline void QuietTiff() {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
}

}  // namespace lumetra::fuzz

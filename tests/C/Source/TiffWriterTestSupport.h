#pragma once
// Helpers of the TIFF writer's tests: a raw file opened through the flat
// interface, bitmaps with a pattern, one write with its standard output, the
// written file read back with libtiff, and independent tools run on it.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "C/Source/CTiffWriter.h"
#include "lumetra/LumetraC.h"
#include "support/TempFiles.h"
#include "support/TiffWriterInputs.h"

namespace lumetra::test {

using Vm::LumetraC::CTiffWriter;
using Vm::LumetraC::TiffWriteOptions;

// What the converter asks for.
inline TiffWriteOptions ConverterOptions() { return {1, 1, 1, 1, 0, 16384, nullptr, 0, nullptr, 0}; }

// A raw file written to the scratch folder and opened through the flat interface.
class OpenRaw {
 public:
  OpenRaw(const std::string& name, const std::vector<u8>& bytes) {
    const std::string path = WriteTempFile(name, bytes).string();
    if (LumetraC_OpenImage(path.c_str(), &image_) != 0) {
      ADD_FAILURE() << "cannot open " << path << ": " << LumetraC_GetLastErrorMessage();
      image_ = nullptr;
    }
  }
  OpenRaw(const std::string& name, const WriterRaw& raw) : OpenRaw(name, BuildWriterRaw(raw)) {}
  ~OpenRaw() {
    if (image_) LumetraC_ReleaseImage(image_);
  }
  OpenRaw(const OpenRaw&) = delete;
  OpenRaw& operator=(const OpenRaw&) = delete;
  LumetraC_Image* get() const { return image_; }

 private:
  LumetraC_Image* image_ = nullptr;
};

// A packed RGB bitmap whose samples all differ from their neighbours.
struct TestBitmap {
  std::vector<u8> pixels;
  LumetraC_Bitmap record{};

  TestBitmap(u32 width, u32 height, u32 format, u32 seed = 1) {
    const u32 bytesPerSample = format == LumetraC_Rgb48 ? 2 : 1;
    pixels.resize(u64{width} * height * 3 * bytesPerSample);
    if (bytesPerSample == 2) {
      for (size_t i = 0; i < pixels.size() / 2; ++i) {
        const u16 v = static_cast<u16>((i + seed) * 40503u);
        std::memcpy(pixels.data() + 2 * i, &v, 2);
      }
    } else {
      for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u8>(i * 7 + seed);
    }
    record.width = width;
    record.height = height;
    record.format = format;
    record.dataSize = static_cast<u32>(pixels.size());
    record.data = pixels.data();
  }
};

// Writes one file and returns what the writer printed; written receives its status.
inline std::string WriteTiff(const std::filesystem::path& path, const TestBitmap& bitmap, LumetraC_Image* image,
                             const TiffWriteOptions& options, bool* written = nullptr) {
  testing::internal::CaptureStdout();
  CTiffWriter writer;
  const bool ok = writer.WriteTiffFile(path.wstring().c_str(), &bitmap.record, image, &options);
  if (written) *written = ok;
  return testing::internal::GetCapturedStdout();
}

// A written file opened for reading with libtiff; IFD0 is current. Strips
// are seen as stored (libtiff would otherwise present one large strip as many).
class ReadTiff {
 public:
  explicit ReadTiff(const std::filesystem::path& path) : tiff_(TIFFOpen(path.c_str(), "rc")) {}
  ~ReadTiff() {
    if (tiff_) TIFFClose(tiff_);
  }
  ReadTiff(const ReadTiff&) = delete;
  ReadTiff& operator=(const ReadTiff&) = delete;
  TIFF* get() const { return tiff_; }
  explicit operator bool() const { return tiff_ != nullptr; }

  template <class T>
  bool Get(u32 tag, T& out) const {
    return TIFFGetField(tiff_, tag, &out) == 1;
  }
  bool Has(u32 tag) const {
    // A counted field hands back a count and a pointer; any field fits these.
    u64 a = 0, b = 0;
    return TIFFGetField(tiff_, tag, &a, &b) == 1;
  }
  std::string Text(u32 tag) const {
    const char* s = nullptr;
    return TIFFGetField(tiff_, tag, &s) == 1 && s ? std::string(s) : std::string("<absent>");
  }
  // A field passed as a 32-bit count and a pointer (XMP, IPTC, ICC).
  std::vector<u8> Bytes(u32 tag) const {
    u32 count = 0;
    const u8* data = nullptr;
    if (TIFFGetField(tiff_, tag, &count, &data) != 1 || !data) return {};
    return std::vector<u8>(data, data + count);
  }
  // All rows of the current directory, packed.
  std::vector<u8> Rows() const {
    u32 height = 0;
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height);
    const tmsize_t line = TIFFScanlineSize(tiff_);
    std::vector<u8> out(static_cast<size_t>(line) * height);
    for (u32 row = 0; row < height; ++row)
      if (TIFFReadScanline(tiff_, out.data() + row * line, row, 0) < 0) return {};
    return out;
  }
  bool ExifDirectory() const {
    toff_t offset = 0;
    return TIFFGetField(tiff_, TIFFTAG_EXIFIFD, &offset) == 1 && TIFFReadEXIFDirectory(tiff_, offset) == 1;
  }
  bool GpsDirectory() const {
    toff_t offset = 0;
    return TIFFGetField(tiff_, TIFFTAG_GPSIFD, &offset) == 1 && TIFFReadGPSDirectory(tiff_, offset) == 1;
  }

 private:
  TIFF* tiff_;
};

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error
};

inline ToolRun RunTool(const std::string& command) {
  ToolRun run;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
  run.status = pclose(pipe);
  return run;
}

inline bool HaveTool(const std::string& name) { return RunTool("command -v " + name).status == 0; }

inline std::string Quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The tag numbers of each directory tiffdump lists, in its order.
inline std::vector<std::vector<u32>> TiffdumpTags(const std::string& dump) {
  std::vector<std::vector<u32>> directories;
  size_t at = 0;
  while (at < dump.size()) {
    size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(at, end - at);
    at = end + 1;
    if (line.rfind("Directory ", 0) == 0) {
      directories.emplace_back();
    } else if (!directories.empty() && !line.empty()) {
      // "Name (256) TYPE ..." or, for a tag without a name, "700 (0x2bc) TYPE ...".
      const size_t open = line.find('(');
      const std::string number = line[0] >= '0' && line[0] <= '9' ? line.substr(0, line.find(' '))
                                 : open != std::string::npos ? line.substr(open + 1, line.find(')') - open - 1)
                                                             : std::string();
      if (!number.empty()) directories.back().push_back(static_cast<u32>(std::stoul(number)));
    }
  }
  return directories;
}

// exiftool's warnings about a file: every "Warning" line of -validate.
inline std::vector<std::string> ExiftoolWarnings(const std::filesystem::path& path) {
  const ToolRun run = RunTool("exiftool -validate -warning -a -s3 " + Quoted(path));
  std::vector<std::string> warnings;
  size_t at = 0;
  while (at < run.output.size()) {
    size_t end = run.output.find('\n', at);
    if (end == std::string::npos) end = run.output.size();
    const std::string line = run.output.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.find("Warnings") == std::string::npos && line != "OK") warnings.push_back(line);
  }
  return warnings;
}

}  // namespace lumetra::test

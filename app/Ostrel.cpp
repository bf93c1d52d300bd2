// Ostrel: converts one raw file into "xmp.xml" (its XMP packet) and a 16-bit
// RGB TIFF named after it, in an output folder.
//
//   Ostrel INPUT_OXR OUTPUT_PATH [SCALE:0.0-1.0]
//
// Exit codes: 0 done; 1 sensor-profile folder missing, too few arguments or a
// scale that is not a positive number; 2 the output folder cannot be created
// or is not a folder, the raw file cannot be opened, or an output file cannot
// be written (or would replace the input); 3 any other failure after the open
// (the conversion). Every failure is reported on standard error as "Err. ..."
// and no "Done" follows; a raw file without a readable XMP packet converts
// with a notice on standard error and no "xmp.xml". A TIFF left there by an
// earlier run (a regular file of one name that may be written) is removed
// before the conversion and written anew.
//
// With LUMETRA_STAGE_TIMES set in the environment, the end of each stage is
// also reported on standard error as "Stage NAME SECONDS" (start, open, xmp,
// convert, release, tiff, end), SECONDS on the machine's monotonic clock, so
// that a caller that times the run from outside can tell the stages and the
// exit apart.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "capture/CaptureTags.h"
#include "engine/SdkInstance.h"
#include "foundation/Platform.h"
#include "lumetra/Lumetra.h"

namespace fs = std::filesystem;
namespace L = Vm::Lumetra;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSetup = 1;
constexpr int kExitOutput = 2;
constexpr int kExitFailed = 3;

constexpr char kUsage[] = "Usage: Ostrel INPUT_OXR OUTPUT_PATH [SCALE:0.0-1.0]\n";

// The folder of the running executable. /proc/self/exe names the binary
// itself, so the profiles are found also when the converter is started
// through PATH or a link; argument 0 serves where /proc is not mounted.
fs::path ExecutableFolder(const char* argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.is_absolute()) return self.parent_path();
  return fs::path(argv0 ? argv0 : "").parent_path();
}

// The scale as the standard string-to-double conversion reads it: leading
// white space skipped and the longest valid prefix taken ("0.5x" is 0.5).
// No number at all, one out of range, and one that is not finite or not
// above 0 are refused.
std::optional<double> ParseScale(const char* text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || errno == ERANGE || !std::isfinite(value) || !(value > 0)) return std::nullopt;
  return value;
}

void MarkStage(const char* name) {
  static const bool wanted = std::getenv("LUMETRA_STAGE_TIMES") != nullptr;
  if (wanted)
    std::fprintf(stderr, "Stage %s %.6f\n", name, static_cast<double>(Vm::IC::MonotonicNanoseconds()) / 1e9);
}

void ReportError(const L::SdkException& e) {
  std::cerr << "Err. " << static_cast<int>(e.Code()) << ": " << e.what() << std::endl;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// A TIFF of an earlier run at the output path is removed before the new one
// is converted, rather than truncated and written again in place: the file
// system writes such a file's pages out at its close (0.14 s for 100 MP), and
// the pages it frees serve the conversion. Only a regular file of one name
// that the writer could open for reading and writing goes; a link, a file
// that other names share and one the writer could not replace stay as they
// are, and a removal that fails leaves the writer to replace the file.
void RemovePreviousOutput(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  const std::uintmax_t links = fs::hard_link_count(path, ec);
  if (ec || links != 1) return;
  std::FILE* f = Vm::IC::OpenFile(path.string(), "r+b");
  if (!f) return;
  std::fclose(f);
  fs::remove(path, ec);
}

// The packet as a text-mode file stores it on the converter's home platform:
// every line feed as CR LF, keeping a CR LF the packet already holds.
bool WriteXmpFile(const fs::path& path, const std::string& text) {
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
    crlf += text[i];
  }
  std::FILE* f = Vm::IC::OpenFile(path.string(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(crlf.data(), 1, crlf.size(), f) == crlf.size();
  return std::fclose(f) == 0 && written;
}

int Run(int argc, char** argv) {
  MarkStage("start");
  const fs::path exeFolder = ExecutableFolder(argc > 0 ? argv[0] : nullptr);
  const L::SdkVersion v = L::GetVersion();
  std::cout << "Using Lumetra " << v.major << "." << v.minor << "." << v.patch << " (" << L::GetBuildRevision()
            << "), " << L::GetBuildDate() << std::endl;

  const fs::path profiles = exeFolder / "Lumetra/SensorProfiles";
  std::error_code ec;
  if (!fs::is_directory(profiles, ec)) {
    std::cerr << "Error: Could not find SensorProfile files in " << profiles.string() << "!\n"
              << "Please run this executable from the build directory.\n";
    return kExitSetup;
  }
  L::SetSensorProfilesLocation(profiles.string());

  if (argc < 3) {
    std::cerr << "Err. Not enough arguments! Missing input file path!\n" << kUsage;
    return kExitSetup;
  }
  std::optional<double> scale;
  if (argc > 3) {
    scale = ParseScale(argv[3]);
    if (!scale) {
      std::cerr << "Err. Scale factor " << std::quoted(argv[3]) << " is not a positive number!\n" << kUsage;
      return kExitSetup;
    }
  }
  const fs::path input = argv[1];
  const fs::path output = argv[2];
  std::cout << "Opening OXR file: " << argv[1] << "..." << '\n';

  // Anything already there (a dangling link too) is not replaced; a missing
  // folder is made one level deep, its parents are not created.
  const bool exists = fs::exists(fs::symlink_status(output, ec));
  if (exists ? !fs::is_directory(output, ec) : ::mkdir(output.c_str(), 0777) != 0) {
    std::cerr << std::endl << "Err. Invalid output folder " << std::quoted(output.string()) << std::endl;
    return kExitOutput;
  }

  L::RawImage image;
  try {
    image = L::RawImage(input.string());
  } catch (const L::SdkException& e) {
    std::cerr << "Err. Failed to open image " << static_cast<int>(e.Code()) << ": " << e.what() << std::endl;
    return kExitOutput;
  }
  MarkStage("open");

  // Neither output may replace the raw file being read (the same file by
  // identity, whatever its name or links).
  const fs::path xmpPath = output / "xmp.xml";
  fs::path tiffPath = output / input.stem();
  tiffPath += ".tiff";
  for (const fs::path& target : {xmpPath, tiffPath}) {
    if (SameFile(target, input)) {
      std::cerr << "Err. Output file " << std::quoted(target.string()) << " is the input file" << std::endl;
      return kExitOutput;
    }
  }
  std::wstring tiffWide;
  if (!Vm::IC::Utf8ToWide(tiffPath.string(), tiffWide)) {
    std::cerr << "Err. Output path " << std::quoted(tiffPath.string()) << " is not UTF-8 text" << std::endl;
    return kExitOutput;
  }

  // A packet that is missing, not text or cannot be read (its bytes lie
  // outside the file, say) only costs the side file: the TIFF writer treats
  // it the same way.
  std::optional<std::string> packet;
  try {
    L::ImageTag xmp = image.GetTag(L::TagRequest{L::TagType::Tiff, Vm::IC::TiffTag::XmpPacket, 0});
    packet = xmp.ToString();
  } catch (const L::SdkException& e) {
    if (e.Code() == LumetraC_WrongTagType) {
      std::cerr << "Note: the raw file holds no XMP packet; xmp.xml is not written." << std::endl;
    } else {
      std::cerr << "Note: the raw file's XMP packet cannot be read (" << e.what() << "); xmp.xml is not written."
                << std::endl;
    }
  }
  if (packet && !WriteXmpFile(xmpPath, *packet)) {
    const int error = errno;
    std::cerr << "Err. Failed to write " << std::quoted(xmpPath.string()) << ": " << std::strerror(error)
              << std::endl;
    return kExitOutput;
  }
  RemovePreviousOutput(tiffPath);

  MarkStage("xmp");

  std::cout << "Configuring convertion pipeline...\n";
  L::ConvertConfig config;
  if (scale) {
    std::cout << "OutputOutput scale factor: " << *scale << std::endl;
    config.SetOutputScale(*scale);
  }
  config.SetOutputFormat(2);

  std::cout << "Converting image...\n";
  // This program converts once: each block of memory the conversion is
  // done with goes back at once, so that the next one needed reuses its
  // pages rather than touching new ones.
  Vm::IC::SetMemoryReleasedEarly(Vm::IC::GetGenericThreadPool(), true);
  const L::BitmapImage bitmap = image.Convert(config);
  std::cout << "Output image is: " << bitmap.Width() << " x " << bitmap.Height() << std::endl;
  MarkStage("convert");
  // The one conversion is done: the engine's scratch memory goes back to the
  // system before the TIFF is written, so that the file's cached pages can
  // reuse it instead of memory that is touched for the first time, and the
  // exit has less to give back.
  Vm::IC::ReleaseProcessingMemory(Vm::IC::GetGenericThreadPool());
  MarkStage("release");

  L::TiffWriteOptions options{};
  options.writeExif = 1;
  options.writeGps = 1;
  options.writeXmp = 1;
  options.writeIptc = 1;
  options.regenerateThumbnail = 0;
  options.xmpPacketSize = 16384;
  try {
    L::WriteTiff(tiffWide, bitmap, image, &options);
  } catch (const L::SdkException& e) {
    ReportError(e);
    return kExitOutput;
  }
  MarkStage("tiff");
  std::cout << "Done\n";
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Every failure ends the run with a message and an exit code of its own
  // rather than through the runtime's termination handler.
  try {
    const int code = Run(argc, argv);
    MarkStage("end");
    return code;
  } catch (const L::SdkException& e) {
    ReportError(e);
  } catch (const std::exception& e) {
    std::cerr << "Err. " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Err. Unknown failure" << std::endl;
  }
  return kExitFailed;
}

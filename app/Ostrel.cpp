// Ostrel: converts one raw file into "xmp.xml" (its XMP packet) and a 16-bit
// RGB TIFF named after it, in an output folder.
//
//   Ostrel INPUT_OXR OUTPUT_PATH [SCALE:0.0-1.0]
//
// Exit codes: 0 done; 1 sensor-profile folder missing or too few arguments;
// 2 output folder cannot be created or the raw file cannot be opened;
// 3 any later failure (reading the XMP packet, the scale text, the conversion).
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>

#include "lumetra/Lumetra.h"

namespace fs = std::filesystem;
namespace L = Vm::Lumetra;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSetup = 1;
constexpr int kExitOpen = 2;
constexpr int kExitFailed = 3;

// The XMP text as a text-mode file stores it on the converter's home
// platform: every line feed as CR LF.
void WriteXmpFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return;
  for (char c : text) {
    if (c == '\n') out.put('\r');
    out.put(c);
  }
}

int Run(int argc, char** argv) {
  const fs::path exeFolder = fs::path(argc > 0 ? argv[0] : "").parent_path();
  const L::SdkVersion v = L::GetVersion();
  std::cout << "Using Lumetra " << v.major << "." << v.minor << "." << v.patch << " (" << L::GetBuildRevision()
            << "), " << L::GetBuildDate() << std::endl;

  const fs::path profiles = exeFolder / "Lumetra/SensorProfiles";
  if (!fs::exists(profiles)) {
    std::cerr << "Error: Could not find SensorProfile files in ./Lumetra/SensorProfiles!\n"
              << "Please run this executable from the build directory.\n";
    return kExitSetup;
  }
  L::SetSensorProfilesLocation(profiles.string());

  if (argc < 3) {
    std::cerr << "Err. Not enough arguments! Missing input file path!\n"
                 "Usage: Ostrel INPUT_OXR OUTPUT_PATH [SCALE:0.0-1.0]\n";
    return kExitSetup;
  }
  const fs::path input = argv[1];
  const fs::path output = argv[2];
  std::cout << "Opening OXR file: " << argv[1] << "..." << '\n';

  if (!fs::exists(output)) {
    if (::mkdir(output.c_str(), 0777) != 0) {
      std::cerr << std::endl << "Err. Invalid output folder " << std::quoted(output.string()) << std::endl;
      return kExitOpen;
    }
  }

  L::RawImage image;
  try {
    image = L::RawImage(input.string());
  } catch (const L::SdkException& e) {
    std::cerr << "Err. Failed to open image " << static_cast<int>(e.Code()) << ": " << e.what() << std::endl;
    return kExitOpen;
  }

  L::ImageTag xmp = image.GetTag(L::TagRequest{L::TagType::Tiff, 700, 0});
  WriteXmpFile(output / "xmp.xml", xmp.ToString());

  std::cout << "Configuring convertion pipeline...\n";
  L::ConvertConfig config;
  if (argc > 3) {
    const double scale = std::stod(argv[3]);
    std::cout << "OutputOutput scale factor: " << scale << std::endl;
    config.SetOutputScale(scale);
  }
  config.SetOutputFormat(2);

  std::cout << "Converting image...\n";
  const L::BitmapImage bitmap = image.Convert(config);
  std::cout << "Output image is: " << bitmap.Width() << " x " << bitmap.Height() << std::endl;

  fs::path tiff = output / input.stem();
  tiff += ".tiff";
  L::TiffWriteOptions options{};
  options.writeExif = 1;
  options.writeGps = 1;
  options.writeXmp = 1;
  options.writeIptc = 1;
  options.regenerateThumbnail = 0;
  options.xmpPacketSize = 16384;
  L::WriteTiff(tiff.wstring(), bitmap, image, &options);
  std::cout << "Done\n";
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Failures after the open end the run with a message and their own exit
  // code rather than through the runtime's termination handler.
  try {
    return Run(argc, argv);
  } catch (const L::SdkException& e) {
    std::cerr << "Err. " << static_cast<int>(e.Code()) << ": " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "Err. " << e.what() << std::endl;
  }
  return kExitFailed;
}

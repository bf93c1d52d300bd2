// A C++ program of a user, built against an installed kit: converts a raw
// file through the object interface into 16-bit RGB at half size, prints the
// result's size and a checksum of its pixels and stores it as a TIFF with the
// converter's options. An empty handle's SdkException must reach the program
// with its type and code, also from a shared kit.
//
//   object_consumer RAW_FILE OUTPUT_TIFF
//
// The profile folder is the installed one that the CMake package names.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include <lumetra/Lumetra.h>

namespace L = Vm::Lumetra;

namespace {

uint64_t Checksum(const uint8_t* data, uint32_t size) {
  uint64_t h = 14695981039346656037ull;
  for (uint32_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: object_consumer RAW_FILE OUTPUT_TIFF\n");
    return 2;
  }
  try {
    try {
      L::RawImage().Size();
      std::fprintf(stderr, "object_consumer: an empty image answered\n");
      return 1;
    } catch (const L::SdkException& e) {
      if (e.Code() != LumetraC_InvalidObject) throw;
    }
    L::SetSensorProfilesLocation(LUMETRA_PROFILE_DIR);
    const L::RawImage image(argv[1]);
    L::ConvertConfig config;
    config.SetOutputScale(0.5);
    config.SetOutputFormat(LumetraC_Rgb48);
    const L::BitmapImage bitmap = image.Convert(config);
    std::printf("pixels %u x %u fnv %016" PRIx64 "\n", bitmap.Width(), bitmap.Height(),
                Checksum(bitmap.Data().get(), bitmap.DataSize()));

    L::TiffWriteOptions options{};
    options.writeExif = 1;
    options.writeGps = 1;
    options.writeXmp = 1;
    options.writeIptc = 1;
    options.xmpPacketSize = 16384;
    const std::string path = argv[2];
    L::WriteTiff(std::wstring(path.begin(), path.end()), bitmap, image, &options);
  } catch (const L::SdkException& e) {
    std::fprintf(stderr, "object_consumer: error %d: %s\n", static_cast<int>(e.Code()), e.what());
    return 1;
  }
  return 0;
}

// Takes each input as a raw file and runs the converter's road on it: the
// open, conversions at scales 1, 0.5 and 0.1 to 16-bit RGB, and the TIFF of
// each result written with the converter's options. A conversion may fail;
// one that succeeds hands back a bitmap of its stated size, and a TIFF the
// writer reports as written reads back whole.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "C/Source/CaptureImage.h"
#include "engine/SdkInstance.h"
#include "engine/SensorProfileFolder.h"
#include "fuzz/FuzzInputs.h"
#include "fuzz/FuzzTiff.h"
#include "lumetra/LumetraC.h"
#include "support/SensorProfileWriter.h"
#include "support/TempFiles.h"

namespace {

using lumetra::fuzz::Require;
using Vm::LumetraC::CaptureImage;

std::vector<u8> g_bitmap;
u8* Allocate(u32 size) {
  g_bitmap.assign(size, 0);
  return g_bitmap.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumetra::fuzz::Quiet();
  lumetra::fuzz::QuietTiff();
  const auto profiles = lumetra::test::TempDir() / "profiles";
  lumetra::test::WriteSensorProfileSet(profiles);
  Vm::IC::SetSensorProfileFolder(profiles.string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (16u << 20)) return 0;
  // One worker keeps the fuzzer to one core; the results do not depend on it.
  static Vm::IC::SdkInstance sdk(1, Vm::IC::EngineMemorySizes{384u << 20, 32u << 20});
  const std::string path =
      lumetra::test::WriteTempFile("conversion.oxr", std::vector<u8>(data, data + size)).string();
  const std::string output = (lumetra::test::TempDir() / "conversion.tiff").string();

  std::unique_ptr<CaptureImage> image;
  try {
    image = std::make_unique<CaptureImage>(&sdk, path);
  } catch (...) {
    return 0;  // not a raw file this kit opens
  }
  const u32 width = image->GetWidth(), height = image->GetHeight();
  if (u64{width} * height > lumetra::fuzz::kMaxConvertedPixels) return 0;

  for (const double scale : {1.0, 0.5, 0.1}) {
    LumetraC_ConvertRequest request{};
    request.cropWidth = width;
    request.cropHeight = height;
    request.wishWidth = static_cast<u32>(std::trunc(width * scale));
    request.wishHeight = static_cast<u32>(std::trunc(height * scale));
    request.outputFormat = LumetraC_Rgb48;
    if (request.wishWidth == 0 || request.wishHeight == 0) continue;
    LumetraC_Bitmap bitmap{};
    if (image->Convert(&sdk, Allocate, &request, &bitmap) != 0) continue;
    Require(bitmap.data == g_bitmap.data() && u64{bitmap.width} * bitmap.height * 6 <= bitmap.dataSize &&
            bitmap.dataSize == g_bitmap.size());
    lumetra::fuzz::RequireConverterTiffReadsBack(bitmap, image.get(), output);
  }
  return 0;
}

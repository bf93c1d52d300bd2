// Opens one raw file through the flat interface, converts it at full size to
// 16-bit RGB and reports what that cost this process: the wall time of the
// open and the conversion, and the peak resident memory.
//
//   lumetra_convert_cost RAW_FILE SENSOR_PROFILE_FOLDER
//
// The kit's own lines go to standard output; the last line of standard error
// is "cost <seconds> <peak resident bytes>". Exit code 0 when the conversion
// succeeded.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lumetra/LumetraC.h"

namespace {

uint8_t* Allocate(uint32_t size) { return static_cast<uint8_t*>(std::malloc(size)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RAW_FILE SENSOR_PROFILE_FOLDER\n", argv[0]);
    return 2;
  }
  if (LumetraC_SetSensorProfilesLocation(argv[2]) != 0) return 2;

  const auto start = std::chrono::steady_clock::now();
  LumetraC_Image* image = nullptr;
  if (LumetraC_OpenImage(argv[1], &image) != 0) {
    std::fprintf(stderr, "open failed: %s\n", LumetraC_GetLastErrorMessage());
    return 1;
  }
  LumetraC_ConvertRequest request{};
  LumetraC_GetImageSize(image, &request.cropWidth, &request.cropHeight);
  request.wishWidth = request.cropWidth;
  request.wishHeight = request.cropHeight;
  request.outputFormat = LumetraC_Rgb48;
  LumetraC_Bitmap bitmap{};
  const int status = LumetraC_ConvertImage(image, Allocate, &request, &bitmap);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) std::fprintf(stderr, "conversion failed: %s\n", LumetraC_GetLastErrorMessage());
  std::free(bitmap.data);
  LumetraC_ReleaseImage(image);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const unsigned long long peak = static_cast<unsigned long long>(usage.ru_maxrss) * 1024;  // reported in KiB
  std::fflush(stdout);
  std::fprintf(stderr, "cost %.6f %llu\n", seconds, peak);
  return status == 0 ? 0 : 1;
}

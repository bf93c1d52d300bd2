// Writes the project's own sample data: the sensor-profile files of the kit
// and a synthetic raw file.
//
//   lumetra_make_sample --profiles DIR
//   lumetra_make_sample --raw FILE [--width W] [--height H] [--sensor N]
//                       [--mode M] [--orientation O] [--seed S] [--calibration 0|1]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/SampleRaw.h"
#include "support/SensorProfileWriter.h"

namespace {

// Returns the exit code so that main can end with "return Usage()"; 2 marks bad arguments, 1 a
// failure while working.
int Usage() {
  std::fprintf(stderr,
               "usage: lumetra_make_sample --profiles DIR\n"
               "       lumetra_make_sample --raw FILE [--width W] [--height H] [--sensor N] [--mode M]\n"
               "                           [--orientation O] [--seed S] [--calibration 0|1]\n");
  return 2;
}

// Succeeds only if strtoul stops at the terminating null, so "12x" fails. The range is tested
// before the cast because unsigned long may have 64 bits, where 4294967296 would turn into 0. On
// failure out keeps its old value.
bool ParseU32(const char* text, u32& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!end || *end || v > 0xFFFFFFFFul) return false;
  out = static_cast<u32>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string profiles, raw;
  lumetra::test::SampleRawOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so a name in last place is an error; the ++i below then steps
    // past the value.
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    u32 n = 0;
    if (arg == "--profiles") {
      profiles = value;
    } else if (arg == "--raw") {
      raw = value;
    } else if (!ParseU32(value, n)) {
      // The two path options are handled above, so from here on the value has to be a number.
      // Parsing it before the name is matched lets the branches below use n directly; a numeric
      // option placed above this test would read 0.
      return Usage();
    } else if (arg == "--width") {
      options.activeWidth = n;
    } else if (arg == "--height") {
      options.activeHeight = n;
    } else if (arg == "--sensor") {
      options.sensorType = n;
    } else if (arg == "--mode") {
      options.mode = n;
    } else if (arg == "--orientation") {
      options.orientation = n;
    } else if (arg == "--seed") {
      options.seed = n;
    } else if (arg == "--calibration") {
      options.withCalibration = n != 0;
    } else {
      return Usage();
    }
  }
  // The two are equal when both paths are given or neither is; exactly one must be.
  if (profiles.empty() == raw.empty()) return Usage();
  try {
    if (!profiles.empty()) {
      lumetra::test::WriteSensorProfileSet(profiles);
      std::printf("Sensor profiles written to %s\n", profiles.c_str());
      return 0;
    }
    if (options.activeWidth < 16 || options.activeHeight < 16 || options.activeWidth % 2 || options.activeHeight % 2) {
      std::fprintf(stderr, "width and height must be even and at least 16\n");
      return 2;
    }
    const std::vector<u8> bytes = lumetra::test::BuildSampleRaw(options);
    const std::filesystem::path path(raw);
    // A bare file name has no parent to create. This overload throws on failure, which the catch
    // below reports with exit code 1.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", raw.c_str());
      return 1;
    }
    std::printf("Sample raw file written to %s (%u x %u, %zu bytes)\n", raw.c_str(), options.activeWidth,
                options.activeHeight, bytes.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

#pragma once
// What the fuzz targets and the program writing their seeds share: the
// geometry and lens names the calibration target puts around a blob, the
// quiet start every target makes and the check that stops a run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/Logger.h"
#include "support/CalibrationInputs.h"

namespace lumetra::fuzz {

// The sensor of the calibration target: 72 x 52, active 60 x 44 at (6, 4).
inline constexpr test::CaptureGeometry kCalibrationGeometry{72, 52, 6, 4, 60, 44};

// Lens names of the calibration target, chosen by the blob's size modulo 4:
// none, a listed lens, an unlisted one of the first group (code 16), and one
// of the second group.
inline constexpr const char* kCalibrationLenses[] = {"", "Halvorn AX 35mm f/3.5", "Halvorn AX 500mm",
                                                     "Tervane WR 90mm f/5.6"};
inline constexpr unsigned kCalibrationLensCodes[] = {0, 0x80, 16, 0x40000};

// Conversions of larger images cost time in proportion to their declared
// size, which tells the fuzzer nothing: they are opened but not converted.
inline constexpr unsigned long long kMaxConvertedPixels = 1ull << 18;

// The kit's diagnostic lines (standard output) and logged errors would drown
// the fuzzer's own report, which goes to standard error.
inline void Quiet() {
  if (!std::freopen("/dev/null", "w", stdout)) return;
  Vm::IC::Logger::Instance().SetSink([](const std::string&) {});
}

// A checked condition that fails stops the run as a crash the fuzzer reports.
inline void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace lumetra::fuzz

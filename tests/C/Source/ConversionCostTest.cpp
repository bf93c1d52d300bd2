// What a hostile calibration blob may cost a whole conversion: blobs whose
// entries read the same bytes over and over are converted, each in a process
// of its own, beside the same file without a blob. Their cost must stay
// within 2 x the time plus 0.5 s and within the peak memory plus 4 x the
// blob's size plus 64 MiB; sanitizer builds check the memory only.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture/CalibrationData.h"
#include "support/CalibrationInputs.h"
#include "support/SampleRaw.h"
#include "support/SensorProfileWriter.h"
#include "support/TempFiles.h"

namespace {
namespace fs = std::filesystem;

constexpr u32 kSide = 2000;  // active width and height
constexpr u32 kMargin = 8;
constexpr double kMiB = 1024.0 * 1024.0;

struct Cost {
  int exitCode = -1;
  double seconds = 0;
  double peakBytes = 0;
  std::string out;
};

std::string Slurp(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  std::string text;
  if (!f) return text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

Cost Convert(const fs::path& raw, const fs::path& profiles) {
  const fs::path out = raw.string() + ".out", err = raw.string() + ".err";
#ifdef LUMETRA_SANITIZE
  // The sanitizer holds freed blocks back from reuse, which would count them
  // into the peak.
  const std::string environment = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\" ";
#else
  const std::string environment;
#endif
  const std::string command = environment + "'" + CONVERT_COST_PATH + "' '" + raw.string() + "' '" +
                              profiles.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
  const int status = std::system(command.c_str());
  Cost c;
  c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  c.out = Slurp(out);
  const std::string errors = Slurp(err);
  const std::size_t at = errors.rfind("cost ");
  if (at != std::string::npos) std::istringstream(errors.substr(at + 5)) >> c.seconds >> c.peakBytes;
  return c;
}

TEST(ConversionCost, RepeatedBlobEntriesCostNoMoreThanTheBlobsSize) {
  const fs::path profiles = lumetra::test::TempDir() / "cost-profiles";
  lumetra::test::WriteSensorProfileSet(profiles);
  struct Case {
    const char* name;
    std::optional<std::vector<u8>> blob;
  };
  const lumetra::test::GainMapGeometry area{kMargin, kMargin, kSide, kSide, 1, 2};
  const std::vector<Case> cases = {
      {"none", std::nullopt},
      {"defects", lumetra::test::RepeatedDefectListBlob(kMargin, kMargin, kSide, kSide, 200)},
      {"gainmaps", lumetra::test::RepeatedGainMapBlob(area, 64)},
  };
  std::optional<Cost> base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lumetra::test::SampleRawOptions o;
    o.activeWidth = o.activeHeight = kSide;
    o.marginLeft = o.marginTop = o.marginRight = o.marginBottom = kMargin;
    o.withThumbnail = false;
    o.threads = 4;
    o.calibrationBlob = c.blob;
    const fs::path raw =
        lumetra::test::WriteTempFile(std::string("cost-") + c.name + ".oxr", lumetra::test::BuildSampleRaw(o));
    const Cost cost = Convert(raw, profiles);
    ASSERT_EQ(cost.exitCode, 0) << cost.out;
    ASSERT_GT(cost.peakBytes, 0) << "no cost line";
    const double blobBytes = c.blob ? static_cast<double>(c.blob->size()) : 0.0;
    std::printf("%-8s blob %8.0f KiB: %.3f s, peak %.1f MiB\n", c.name, blobBytes / 1024, cost.seconds,
                cost.peakBytes / kMiB);
    if (!base) {
      base = cost;
      continue;
    }
    // The entries past what the blob holds are refused; the conversion goes on.
    EXPECT_NE(cost.out.find(Vm::IC::kCalibrationDataOverreadText), std::string::npos) << cost.out;
    EXPECT_LE(cost.peakBytes, base->peakBytes + 4 * blobBytes + 64 * kMiB);
#ifndef LUMETRA_SANITIZE
    EXPECT_LE(cost.seconds, 2 * base->seconds + 0.5);
#endif
  }
}

}  // namespace

// Whole conversion of one large raw file, as Markdown table rows:
//   --converter: the converter end to end (open, "xmp.xml", conversion, TIFF
//     on local disk), one child process per run, wall time and peak resident
//     memory of the child; the stages the child reports (LUMETRA_STAGE_TIMES)
//     with the exit after the last one; after each run a plain write of as
//     many bytes as the TIFF into the same folder (4 MiB blocks from one
//     buffer, like dd), a plain write of the TIFF's own bytes from memory
//     (4 MiB a write, as the TIFF writer writes the image), and with --vips a
//     "vips copy" of the converter's TIFF (load and save of the same 16-bit
//     image), all timed the same way; then at scale 1 run again into the
//     folder that holds its previous output;
//   --flat: the flat conversion alone at each scale and pool size, first in a
//     fresh engine instance (frame load, engine start, first touch of the
//     engine memory) and then repeated with a fresh image each time (so every
//     row is decoded again), with the FNV-1a checksum of the bitmap;
//   --stages: the same conversion taken step by step (open, XMP, frame load,
//     engine start, settings, decoding, row cache, calibration, each
//     operation of the chain, resize, rotation, copy-out, TIFF write), its
//     bitmap checked against the flat conversion's.
//
//   ConversionBench --raw FILE --out DIR [--profiles DIR] [--converter OSTREL]
//                   [--vips VIPS] [--flat] [--stages] [--scales 1,0.5,0.25]
//                   [--pools 1,4,8,16] [--repeat N] [--stage-pool N]
//
// --profiles is the sensor-profile folder of the flat and step runs (by
// default "Lumetra/SensorProfiles" beside the converter); --stage-pool the
// pool size of the step run (by default the machine's hardware threads).
// The kit's own console lines are sent to /dev/null while it runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "C/Source/CTiffWriter.h"
#include "C/Source/CaptureImage.h"
#include "capture/DecodeRawRows.h"
#include "capture/FastStaticCalibration.h"
#include "capture/POBitmapImageRep.h"
#include "capture/StaticCalibration.h"
#include "engine/EngineContext.h"
#include "engine/ProcessingEngine.h"
#include "engine/RawProcessor.h"
#include "engine/Resampling.h"
#include "foundation/ThreadPool.h"
#include "engine/SdkInstance.h"
#include "engine/ops/CreateBaseProxy.h"
#include "foundation/NumericHelpers.h"
#include "foundation/PixelCodes.h"
#include "foundation/Platform.h"
#include "foundation/Resampler.h"
#include "foundation/Resize.h"
#include "foundation/ViewCarver.h"
#include "lumetra/LumetraC.h"

namespace {

namespace fs = std::filesystem;
using namespace Vm::IC;
using Vm::LumetraC::CaptureImage;
using Clock = std::chrono::steady_clock;

f64 Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<f64>(b - a).count(); }

f64 Median(std::vector<f64> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Standard output of the kit goes to /dev/null; the results to the saved one.
class QuietKit {
 public:
  QuietKit() {
    std::fflush(stdout);
    results_ = fdopen(dup(1), "w");
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietKit() {
    std::fflush(stdout);
    std::fclose(results_);
  }
  std::FILE* Results() const { return results_; }

 private:
  std::FILE* results_;
};

std::FILE* g_out = stdout;

// Bitmaps come from huge-page mappings, as the object interface allocates them.
std::vector<ReservedMemory> g_bitmaps;
u8* Allocate(u32 size) {
  g_bitmaps.emplace_back(size, true);
  return g_bitmaps.back().data();
}
void FreeBitmaps() { g_bitmaps.clear(); }

u32 Checksum(const LumetraC_Bitmap& b) { return Fnv1a32_Buffer(b.data, b.dataSize, kFnv1aOffsetBasis); }

// The request the converter makes for a scale (the whole image, format 2).
LumetraC_ConvertRequest Request(const CaptureImage& image, f64 scale) {
  LumetraC_ConvertRequest r{};
  r.cropWidth = image.GetWidth();
  r.cropHeight = image.GetHeight();
  r.wishWidth = static_cast<u32>(std::trunc(r.cropWidth * scale));
  r.wishHeight = static_cast<u32>(std::trunc(r.cropHeight * scale));
  r.outputFormat = LumetraC_Rgb48;
  return r;
}

// ---- the converter in a child process -------------------------------------

struct ChildRun {
  bool ok = false;
  f64 seconds = 0;  // from the fork to the reaping
  f64 peakMiB = 0;
  // Monotonic readings in seconds: the fork, the stages the child reported
  // ("Stage NAME SECONDS" lines on its standard error) and the reaping.
  f64 forked = 0, reaped = 0;
  std::vector<std::pair<std::string, f64>> stages;
};

f64 MonotonicSeconds() { return static_cast<f64>(MonotonicNanoseconds()) / 1e9; }

// Runs argv as a child with standard output to /dev/null and standard error
// read back for its stage lines.
ChildRun RunChild(const std::vector<std::string>& argv, bool stageTimes) {
  ChildRun run;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return run;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  run.forked = MonotonicSeconds();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(pipeEnds[1], 2);
    close(pipeEnds[0]);
    if (stageTimes) setenv("LUMETRA_STAGE_TIMES", "1", 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  if (pid < 0) {
    close(pipeEnds[0]);
    return run;
  }
  std::string errors;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) errors.append(buffer, static_cast<size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.reaped = MonotonicSeconds();
  run.seconds = run.reaped - run.forked;
  run.peakMiB = static_cast<f64>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::istringstream lines(errors);
  std::string line;
  while (std::getline(lines, line)) {
    char name[32];
    double at = 0;
    if (std::sscanf(line.c_str(), "Stage %31s %lf", name, &at) == 2) run.stages.emplace_back(name, at);
  }
  return run;
}

// Writes size bytes into a new file, 4 MiB a write, and returns the seconds
// from the open to the close; negative on failure. The bytes come from
// `from` when given, else from one 4 MiB block written again and again (it
// stays in the cache, so that write reads no memory).
f64 PlainWrite(const fs::path& path, u64 size, const u8* from = nullptr) {
  constexpr u64 kBlock = u64{4} << 20;
  static const std::vector<u8> block = [] {
    std::vector<u8> b(kBlock);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(i * 7);
    return b;
  }();
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  u64 done = 0;
  while (done < size) {
    const u8* bytes = from ? from + done : block.data();
    const ssize_t n = write(fd, bytes, static_cast<size_t>(std::min<u64>(size - done, kBlock)));
    if (n <= 0) break;
    done += static_cast<u64>(n);
  }
  const bool closed = close(fd) == 0;
  return done == size && closed ? Seconds(start, Clock::now()) : -1;
}

// Durations between the stage marks of a run, the first from the fork, and
// the exit from the last mark to the reaping.
std::vector<std::pair<std::string, f64>> StageDurations(const ChildRun& run) {
  std::vector<std::pair<std::string, f64>> out;
  f64 previous = run.forked;
  for (const auto& [name, at] : run.stages) {
    out.emplace_back(name, at - previous);
    previous = at;
  }
  if (!run.stages.empty()) out.emplace_back("exit", run.reaped - previous);
  return out;
}

// One scale's runs: the run times, the stage durations by name in the order
// they came, the plain writes (of one block, and of the TIFF's bytes), the
// TIFF stage over each plain write of its run, and the vips copies.
struct ConverterRuns {
  f64 scale = 0;
  std::vector<f64> times, plain, ratios, same, sameRatios, copies;
  std::vector<std::string> order;
  std::map<std::string, std::vector<f64>> stages;
  f64 peak = 0;
};

std::string MedianCell(const std::vector<f64>& v, const char* format = "%.3f") {
  if (v.empty()) return "";
  char cell[32];
  std::snprintf(cell, sizeof cell, format, Median(v));
  return cell;
}

void BenchConverter(const std::string& converter, const std::string& vips, const std::string& raw,
                    const fs::path& out, const std::vector<f64>& scales, u32 repeat) {
  std::fprintf(g_out, "\n| Converter end to end | scale | median s | best s | peak RSS MiB | runs |\n");
  std::fprintf(g_out, "|---|---|---|---|---|---|\n");
  const std::string file = fs::path(raw).filename().string();
  const std::string tiffName = fs::path(raw).stem().string() + ".tiff";
  const fs::path scratch = out.parent_path() / (out.filename().string() + "-scratch");
  std::vector<ConverterRuns> all;
  for (const f64 scale : scales) {
    ConverterRuns r;
    r.scale = scale;
    for (u32 i = 0; i < repeat; ++i) {
      fs::remove_all(out);
      const ChildRun run = RunChild({converter, raw, out.string(), std::to_string(scale)}, true);
      if (!run.ok) {
        std::fprintf(g_out, "| %s | %g | failed | | | |\n", file.c_str(), scale);
        r.times.clear();
        break;
      }
      r.times.push_back(run.seconds);
      r.peak = std::max(r.peak, run.peakMiB);
      f64 tiffStage = -1;
      for (const auto& [name, seconds] : StageDurations(run)) {
        if (!r.stages.count(name)) r.order.push_back(name);
        r.stages[name].push_back(seconds);
        if (name == "tiff") tiffStage = seconds;
      }
      // As many bytes written plainly, right after the run, and the TIFF
      // loaded and saved by vips.
      std::error_code ec;
      const fs::path tiff = out / tiffName;
      const u64 size = fs::file_size(tiff, ec);
      if (ec) continue;
      fs::create_directories(scratch, ec);
      const f64 written = PlainWrite(scratch / "plain.bin", size);
      fs::remove(scratch / "plain.bin", ec);
      if (written > 0) {
        r.plain.push_back(written);
        if (tiffStage >= 0) r.ratios.push_back(tiffStage / written);
      }
      // The TIFF read back into memory (not timed), then written plainly;
      // freed before the next run's fork, which would copy its mapping.
      std::vector<u8> tiffBytes(size);
      std::ifstream back(tiff, std::ios::binary);
      if (back.read(reinterpret_cast<char*>(tiffBytes.data()), static_cast<std::streamsize>(size))) {
        const f64 same = PlainWrite(scratch / "plain.bin", size, tiffBytes.data());
        fs::remove(scratch / "plain.bin", ec);
        if (same > 0) {
          r.same.push_back(same);
          if (tiffStage >= 0) r.sameRatios.push_back(tiffStage / same);
        }
      }
      if (!vips.empty()) {
        const ChildRun copy = RunChild({vips, "copy", tiff.string(), (scratch / "copy.tiff").string()}, false);
        fs::remove(scratch / "copy.tiff", ec);
        if (copy.ok) r.copies.push_back(copy.seconds);
      }
    }
    fs::remove_all(scratch);
    if (r.times.empty()) continue;
    std::fprintf(g_out, "| %s | %g | %.3f | %.3f | %.0f | %zu |\n", file.c_str(), scale, Median(r.times),
                 *std::min_element(r.times.begin(), r.times.end()), r.peak, r.times.size());
    std::fflush(g_out);
    all.push_back(std::move(r));
  }
  const bool measured = std::any_of(all.begin(), all.end(), [](const ConverterRuns& r) {
    return !r.order.empty() || !r.plain.empty() || !r.same.empty() || !r.copies.empty();
  });
  if (!measured) return;

  // The stages: each from the end of the one before (the first from the
  // fork), "exit" from the last mark to the reaping; medians over the runs.
  std::vector<std::string> order;
  for (const ConverterRuns& r : all) {
    for (const std::string& name : r.order) {
      if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    }
  }
  std::string head = "\n| Converter stages of " + file + ", median s | scale |";
  std::string rule = "|---|---|";
  for (const std::string& name : order) {
    head += " " + name + " |";
    rule += "---|";
  }
  head += " plain write of as many bytes | TIFF stage / plain write | plain write of the TIFF's bytes | TIFF stage /"
          " that | vips copy of the TIFF |\n";
  rule += "---|---|---|---|---|\n";
  std::fprintf(g_out, "%s%s", head.c_str(), rule.c_str());
  for (ConverterRuns& r : all) {
    char scale[32];
    std::snprintf(scale, sizeof scale, "%g", r.scale);
    std::string row = std::string("| | ") + scale + " |";
    for (const std::string& name : order) row += " " + MedianCell(r.stages[name]) + " |";
    row += " " + MedianCell(r.plain) + " | " + MedianCell(r.ratios, "%.2f") + " | " + MedianCell(r.same) + " | " +
           MedianCell(r.sameRatios, "%.2f") + " | " + MedianCell(r.copies) + " |\n";
    std::fprintf(g_out, "%s", row.c_str());
  }
  std::fflush(g_out);
}

// The converter run again into the folder that holds its previous output, as
// a user converting the same file twice does: the TIFF of the run before is
// there when the next run starts.
void BenchConverterAgain(const std::string& converter, const std::string& raw, const fs::path& out, u32 repeat) {
  const std::string file = fs::path(raw).filename().string();
  const char* head =
      "\n| Converter over its previous output | scale | median s | best s | TIFF stage median s | peak RSS MiB | runs "
      "|\n|---|---|---|---|---|---|---|\n";
  const auto failed = [&] {
    fs::remove_all(out);
    std::fprintf(g_out, "%s| %s | 1 | failed | | | | |\n", head, file.c_str());
    std::fflush(g_out);
  };
  fs::remove_all(out);
  if (!RunChild({converter, raw, out.string(), "1"}, false).ok) return failed();
  std::vector<f64> times, tiff;
  f64 peak = 0;
  for (u32 i = 0; i < repeat; ++i) {
    const ChildRun run = RunChild({converter, raw, out.string(), "1"}, true);
    if (!run.ok) return failed();
    times.push_back(run.seconds);
    peak = std::max(peak, run.peakMiB);
    for (const auto& [name, seconds] : StageDurations(run)) {
      if (name == "tiff") tiff.push_back(seconds);
    }
  }
  fs::remove_all(out);
  std::fprintf(g_out, "%s| %s | 1 | %.3f | %.3f | %s | %.0f | %zu |\n", head, file.c_str(), Median(times),
               *std::min_element(times.begin(), times.end()), MedianCell(tiff).c_str(), peak, times.size());
  std::fflush(g_out);
}

// ---- the flat conversion ----------------------------------------------------

struct Conversion {
  int status = -1;
  f64 seconds = 0;
  u32 checksum = 0;
  u32 width = 0, height = 0;
};

Conversion ConvertOnce(SdkInstance& sdk, const std::string& raw, f64 scale) {
  CaptureImage image(&sdk, raw);
  const LumetraC_ConvertRequest request = Request(image, scale);
  LumetraC_Bitmap bitmap{};
  Conversion c;
  const auto start = Clock::now();
  c.status = image.Convert(&sdk, Allocate, &request, &bitmap);
  c.seconds = Seconds(start, Clock::now());
  if (c.status == 0) {
    c.checksum = Checksum(bitmap);
    c.width = bitmap.width;
    c.height = bitmap.height;
  }
  FreeBitmaps();
  return c;
}

void BenchFlat(const std::string& raw, const std::vector<f64>& scales, const std::vector<u32>& pools, u32 repeat) {
  std::fprintf(g_out,
               "\n| Flat conversion | pool | scale | first s | median s | best s | size | checksum |\n"
               "|---|---|---|---|---|---|---|---|\n");
  for (const u32 threads : pools) {
    SdkInstance sdk(threads);
    bool first = true;
    for (const f64 scale : scales) {
      // The first conversion of the instance pays the frame load, the engine
      // start and the first touch of its memory.
      f64 firstSeconds = 0;
      if (first) {
        const Conversion c = ConvertOnce(sdk, raw, scale);
        if (c.status != 0) {
          std::fprintf(g_out, "| | %u | %g | failed (%d) | | | | |\n", threads, scale, c.status);
          return;
        }
        firstSeconds = c.seconds;
        first = false;
      }
      std::vector<f64> times;
      Conversion last;
      for (u32 i = 0; i < repeat; ++i) {
        last = ConvertOnce(sdk, raw, scale);
        if (last.status != 0) break;
        times.push_back(last.seconds);
      }
      if (last.status != 0) {
        std::fprintf(g_out, "| | %u | %g | failed (%d) | | | | |\n", threads, scale, last.status);
        continue;
      }
      char firstText[32] = "";
      if (firstSeconds > 0) std::snprintf(firstText, sizeof firstText, "%.3f", firstSeconds);
      std::fprintf(g_out, "| | %u | %g | %s | %.3f | %.3f | %u x %u | %08x |\n", threads, scale, firstText,
                   Median(times), *std::min_element(times.begin(), times.end()), last.width, last.height,
                   last.checksum);
      std::fflush(g_out);
    }
  }
}

// ---- step by step -------------------------------------------------------------

// The process's resident memory: its peak since the last reset, in MiB
// (VmHWM; 0 when it cannot be read). Writing 5 to clear_refs resets the peak
// to the current size.
f64 PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU time of the calling thread: for a step that runs on the converting
// thread alone it is close to the step's wall time whatever the machine's
// load; for a step on the pool it is only the time spent queueing tasks.
f64 ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<f64>(t.tv_sec) + static_cast<f64>(t.tv_nsec) / 1e9;
}

struct Step {
  std::string name;
  f64 seconds;
  f64 peakMiB;     // resident memory of the process at its highest during the step
  f64 cpuSeconds;  // of the converting thread; negative when not measured
};

class Steps {
 public:
  template <class F>
  auto Time(const std::string& name, F&& f) {
    ResetPeakResident();
    const auto start = Clock::now();
    const f64 cpu = ThreadCpuSeconds();
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      steps_.push_back({name, Seconds(start, Clock::now()), PeakResidentMiB(), ThreadCpuSeconds() - cpu});
    } else {
      auto result = f();
      steps_.push_back({name, Seconds(start, Clock::now()), PeakResidentMiB(), ThreadCpuSeconds() - cpu});
      return result;
    }
  }
  // An operation of the chain, timed by the raw processor; the peak is that
  // of the whole chain so far.
  void Add(const std::string& name, f64 seconds) { steps_.push_back({name, seconds, PeakResidentMiB(), -1}); }
  const std::vector<Step>& All() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// The XMP side file as the converter writes it: every line feed as CR LF.
bool WriteXmp(CaptureImage& image, const fs::path& path) {
  u16 type = 0;
  u32 count = 0, value = 0, size = 0;
  if (image.GetTiffTagInfo(700, &type, &count, &value, &size) != 0) return false;
  std::vector<char> packet(size);
  if (image.ReadTiffTag(700, packet.data(), size) != 0) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (char c : packet) {
    if (c == '\0') break;
    if (c == '\n') out.put('\r');
    out.put(c);
  }
  return static_cast<bool>(out);
}

u64 AlignUp(u64 v, u64 a) { return (v + a - 1) / a * a; }

u32 Failed(const char* step) {
  std::fprintf(stderr, "step failed: %s\n", step);
  return 0;
}

// One conversion of the converter's default request taken step by step with
// the kit's own components, in the order the conversion entry and the driver
// run them. Returns the checksum of the copied bitmap (0 when a step failed).
u32 RunSteps(SdkInstance& sdk, const std::string& raw, const fs::path& out, f64 scaleWanted, Steps& steps) {
  fs::create_directories(out);
  std::unique_ptr<CaptureImage> image;
  steps.Time("open", [&] { image = std::make_unique<CaptureImage>(&sdk, raw); });
  if (!steps.Time("xmp.xml", [&] { return WriteXmp(*image, out / "xmp.xml"); })) return Failed("xmp.xml");
  if (steps.Time("frame load", [&] { return image->LoadRawData(&sdk.GetPool()); }) != 0) return Failed("frame load");
  EngineContext* context = steps.Time("engine start", [&] { return GetEngineContext(sdk); });
  if (!context) return Failed("engine start");
  CProcessingEngine& engine = context->GetEngine();
  ThreadPool& pool = sdk.GetPool();

  // The settings of a request without adjustments (the conversion entry).
  const LumetraC_ConvertRequest request = Request(*image, scaleWanted);
  CProcessingSettings s;
  i32 degrees = 0;
  f32 scale = 0;
  const bool attached = steps.Time("settings", [&] {
    TagMap tags;
    image->CollectCaptureTags(tags);
    if (!engine.AttachSensor(image->ImageId(), tags)) return false;
    engine.PrepareSettings(s, 0);
    std::copy(std::begin(image->File()->Info().colorBalance), std::end(image->File()->Info().colorBalance),
              s.whiteBalance);
    s.sharpening = 0;
    s.histogramTap = 0;
    s.activeWidth = static_cast<f32>(*FindValue(tags, 268));
    s.activeHeight = static_cast<f32>(*FindValue(tags, 269));
    degrees = static_cast<i32>(*FindValue(tags, 256));
    s.rotation = static_cast<f32>(degrees);
    const f32 qx = static_cast<f32>(request.wishWidth) / static_cast<f32>(request.cropWidth);
    const f32 qy = static_cast<f32>(request.wishHeight) / static_cast<f32>(request.cropHeight);
    scale = qx <= qy ? qx : qy;
    s.scale = scale;
    const u32 margin = static_cast<u32>(6 * static_cast<i32>(1.0f / scale) - 1);
    u32 top = 0, left = 0;
    if (degrees == 90 || degrees == 180) left -= margin;
    if (degrees == 180 || degrees == 270 || degrees == -90) top -= margin;
    s.outputRect = ImageRect{top, left, request.cropWidth + margin, request.cropHeight + margin};
    s.outputColorSpace = 0;
    s.outputOperation = kOutputRgb16;
    s.focusMaskThreshold = 0;
    ComputeProcessingRect(s);
    return true;
  });
  if (!attached) return Failed("settings (sensor not attached)");

  // Rows, decoded into the start of the processing memory.
  const CRawImageRep& rep = *engine.GetRawImageRep();
  u8* memory = engine.GetProcessingMemory();
  const u64 memorySize = engine.GetProcessingMemorySize();
  const DecodeRowList list = engine.GetDecodeRows(s, rep.GetActiveHeight());
  const u64 itemSize = ((u64{rep.GetWidth()} * 2 + 31) & ~u64{31}) * 2;
  std::vector<u32> cached, missing;
  RawRowCache* cache = engine.GetRowCache();
  steps.Time("row cache lookup", [&] {
    if (cache) cache->SplitRows(image->ImageId(), itemSize, list.rows, cached, missing);
    else missing = list.rows;
  });
  POBitmapImageRep decoded;
  CFastStaticCalibration* fast = engine.GetFastCalibration().get();
  const RowCalibration rowCalibration = fast ? RowCalibration(*fast) : RowCalibration();
  const RawFrameDescriptor& frame = image->Frame();
  const RawRowsStatus status = steps.Time("decoding", [&] {
    return DecodeRawRows(decoded, pool, rowCalibration, memory, memorySize, frame.rowOffsets, frame.data,
                         frame.byteSize, rep.GetWidth(), rep.GetHeight(), rep.GetActiveWidth(), rep.GetActiveHeight(),
                         rep.GetActiveTop(), rep.GetActiveLeft(), frame.encodingMode, missing);
  });
  if (!status.Ok()) return Failed("decoding");
  if (cache) steps.Time("row cache transfer", [&] { cache->TransferRows(image->ImageId(), decoded, cached, missing, &pool); });
  const u64 frameBytes = AlignUp(decoded.GetByteSize(), 32);
  const bool fastEnabled = fast && fast->IsEnabled();
  if (!(list.decimated && fastEnabled)) {
    steps.Time("calibration", [&] {
      CStaticCalibration calibration(&pool, engine.GetRawImageRep().get());
      calibration.RunCalibrationSteps(&decoded, fastEnabled, fastEnabled);
    });
  }

  // The chain, with the time of each operation.
  const ImageRect pr = s.processingRect;
  i32 x0 = 0, y0 = 0;
  if (!(scale > 0.5f)) {
    const i32 d = CImgOpCreateBaseProxy::GetDecimationFactor(scale);
    x0 = static_cast<i32>(pr.left) & ~1;
    y0 = static_cast<i32>(pr.top) / (2 * d) * (2 * d);
  }
  CImageBuffer view;
  view.SetReference(rep.GetActiveWidth() - x0, rep.GetActiveHeight() - y0, Bayer16, decoded.GetStride(),
                    decoded.GetData() + (u64{rep.GetActiveTop()} + y0) * decoded.GetStride() +
                        (u64{rep.GetActiveLeft()} + x0) * 2,
                    false);
  u8* rawMemory = memory + frameBytes;
  const u64 rawSize = memorySize - frameBytes;
  const bool rotate = std::fabs(s.rotation) > 0.01f;
  const bool direct = !(scale > 0.5f) || (scale >= 0.999f && scale <= 1.001f);
  CImageBuffer runResult, runMask, result, mask;
  CRawProcessor processor(rawMemory, rawSize, engine.GetDebugHook());
  processor.SetOperationTimer(
      [&](const char* name, i64 microseconds) { steps.Add(std::string("op ") + name, microseconds / 1e6); });
  processor.SetResultMayStayInPlace(direct && !rotate);
  AbortFlag abort{0};
  image->Histogram().Clear();
  if (!direct) s.scale = 1.0f;
  if (!processor.Run(view, runResult, &runMask, nullptr, &image->Histogram(), s, pool, &abort, nullptr)) return Failed("chain");
  s.scale = scale;
  // Further views behind the run's, as the driver lays them out.
  ViewCarver carver(rawMemory, rawSize);
  carver.After(runResult);
  carver.After(runMask);
  if (direct) {
    result = runResult;
    mask = runMask;
  } else {
    const u32 w = CeilScaled(pr.width, scale), h = CeilScaled(pr.height, scale);
    if (!carver.Carve(result, w, h, 0, runResult.GetFormat(), 32) ||
        !carver.Carve(mask, w, h, 0, runMask.GetFormat(), 32))
      return Failed("resize (out of memory)");
    steps.Time("resize", [&] {
      ResizeNearest_U16x3(runResult, result, 1.0 / scale, 1.0 / scale, 0, 0);
      ResizeNearest_U8(runMask, mask, 1.0 / scale, 1.0 / scale, 0, 0);
    });
  }
  CImageBuffer turned, turnedMask;
  if (rotate) {
    CResampler transform;
    ResampleRects rects;
    PrepareRotation(s, pr, scale, transform, rects);
    CImgOpResampling resampling(transform, &s);
    carver.After(result);
    carver.After(mask);
    if (!carver.Carve(turned, rects.destRect.width, rects.destRect.height, 0, result.GetFormat(), 0) ||
        !carver.Carve(turnedMask, rects.destRect.width, rects.destRect.height, 0, mask.GetFormat(), 0))
      return Failed("rotation (out of memory)");
    rects.sourceMask = &mask;
    rects.destMask = &turnedMask;
    if (!steps.Time("rotation", [&] { return resampling.Process(result, turned, rects, &pool); })) return Failed("rotation");
    result = turned;
  }

  // Copy-out into the caller's buffer, as the conversion entry does it.
  LumetraC_Bitmap bitmap{};
  steps.Time("copy-out", [&] {
    const u32 w = static_cast<u32>(static_cast<f64>(static_cast<f32>(request.cropWidth) * scale) + 0.5);
    const u32 h = static_cast<u32>(static_cast<f64>(static_cast<f32>(request.cropHeight) * scale) + 0.5);
    const u32 marginX = result.GetRoiWidth() - w, marginY = result.GetRoiHeight() - h;
    const u64 rowBytes = u64{w} * 6;
    u8* buffer = Allocate(static_cast<u32>(rowBytes * h));
    u32 x = 0, y = 0;
    if (degrees == 90 || degrees == 180) x = marginX;
    if (degrees == 180 || degrees == 270 || degrees == -90) y = marginY;
    const u8* src = result.GetRoiData() + u64{y} * result.GetStride() + u64{x} * 6;
    const u64 stride = result.GetStride();
    RunRowStrips(&pool, h, 1, [&](u32 begin, u32 end) {
      for (u64 row = begin; row < end; ++row) std::memcpy(buffer + row * rowBytes, src + row * stride, rowBytes);
    });
    bitmap.width = w;
    bitmap.height = h;
    bitmap.bitsPerSample = 16;
    bitmap.samplesPerPixel = 3;
    bitmap.dataSize = static_cast<u32>(rowBytes * h);
    bitmap.format = LumetraC_Rgb48;
    bitmap.converted = 1;
    bitmap.cropWidth = request.cropWidth;
    bitmap.cropHeight = request.cropHeight;
    bitmap.data = buffer;
  });
  const u32 checksum = Checksum(bitmap);

  // The TIFF with the converter's options.
  const fs::path tiff = out / (fs::path(raw).stem().string() + ".tiff");
  const Vm::LumetraC::TiffWriteOptions options{1, 1, 1, 1, 0, 16384, nullptr, 0, nullptr, 0};
  // As in the converter's runs, which start from an empty folder: the step
  // does not pay for truncating the previous file.
  std::error_code ec;
  fs::remove(tiff, ec);
  const bool written = steps.Time("TIFF write", [&] {
    Vm::LumetraC::CTiffWriter writer;
    return writer.WriteTiffFile(tiff.wstring().c_str(), &bitmap, image.get(), &options);
  });
  FreeBitmaps();
  return written ? checksum : Failed("TIFF write");
}

void BenchStages(const std::string& raw, const fs::path& out, const std::vector<f64>& scales, u32 threads) {
  for (const f64 scale : scales) {
    // A fresh instance, as in the converter: the first conversion of a
    // process; then the same steps again in the now warm instance.
    SdkInstance sdk(threads);
    Steps cold, warm;
    const u32 coldSum = RunSteps(sdk, raw, out, scale, cold);
    const u32 warmSum = RunSteps(sdk, raw, out, scale, warm);
    const Conversion reference = ConvertOnce(sdk, raw, scale);
    const bool same = coldSum != 0 && coldSum == warmSum && reference.status == 0 && reference.checksum == coldSum;
    std::fprintf(g_out,
                 "\n| Steps of %s at scale %g, pool %u | first s | repeated s | repeated %% | converting thread "
                 "CPU s | peak RSS MiB |\n",
                 fs::path(raw).filename().c_str(), scale, threads);
    std::fprintf(g_out, "|---|---|---|---|---|---|\n");
    f64 coldTotal = 0, warmTotal = 0;
    for (const Step& st : cold.All()) coldTotal += st.seconds;
    for (const Step& st : warm.All()) warmTotal += st.seconds;
    const size_t n = std::min(cold.All().size(), warm.All().size());
    for (size_t i = 0; i < n; ++i) {
      const Step& c = cold.All()[i];
      const Step& w = warm.All()[i];
      char cpu[32] = "pool";
      if (w.cpuSeconds >= 0) std::snprintf(cpu, sizeof cpu, "%.3f", w.cpuSeconds);
      std::fprintf(g_out, "| %s | %.3f | %.3f | %.1f | %s | %.0f |\n", c.name.c_str(), c.seconds, w.seconds,
                   warmTotal > 0 ? 100.0 * w.seconds / warmTotal : 0.0, cpu, c.peakMiB);
    }
    std::fprintf(g_out, "| total | %.3f | %.3f | 100 | | |\n", coldTotal, warmTotal);
    std::fprintf(g_out, "\nBitmap checksum of the steps %08x, of the flat conversion %08x: %s\n", coldSum,
                 reference.checksum, same ? "identical" : "DIFFERENT");
    std::fflush(g_out);
  }
}

template <class T>
std::vector<T> ParseList(const std::string& text) {
  std::vector<T> values;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t comma = std::min(text.find(',', pos), text.size());
    const std::string item = text.substr(pos, comma - pos);
    if (!item.empty()) values.push_back(static_cast<T>(std::stod(item)));
    pos = comma + 1;
  }
  return values;
}

int Usage() {
  std::fprintf(stderr,
               "usage: ConversionBench --raw FILE --out DIR [--profiles DIR] [--converter OSTREL]\n"
               "                       [--vips VIPS] [--flat] [--stages] [--scales 1,0.5,0.25]\n"
               "                       [--pools 1,4,8,16] [--repeat N] [--stage-pool N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string raw, converter, out, profiles, vips;
  std::vector<f64> scales{1, 0.5, 0.25};
  const u32 cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<u32> pools{1, 4, 8, 16};
  if (std::find(pools.begin(), pools.end(), cores) == pools.end()) pools.push_back(cores);
  u32 repeat = 3;
  u32 stagePool = cores;
  bool flat = false, stages = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--flat") flat = true;
    else if (arg == "--stages") stages = true;
    else if (!hasValue) return Usage();
    else if (arg == "--raw") raw = argv[++i];
    else if (arg == "--out") out = argv[++i];
    else if (arg == "--converter") converter = argv[++i];
    else if (arg == "--vips") vips = argv[++i];
    else if (arg == "--profiles") profiles = argv[++i];
    else if (arg == "--scales") scales = ParseList<f64>(argv[++i]);
    else if (arg == "--pools") pools = ParseList<u32>(argv[++i]);
    else if (arg == "--repeat") repeat = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--stage-pool") stagePool = static_cast<u32>(std::max(1, std::atoi(argv[++i])));
    else return Usage();
  }
  if (raw.empty() || out.empty() || (!flat && !stages && converter.empty())) return Usage();
  if (profiles.empty() && !converter.empty()) profiles = (fs::path(converter).parent_path() / "Lumetra/SensorProfiles").string();
  if ((flat || stages) && !fs::is_directory(profiles)) {
    std::fprintf(stderr, "no sensor-profile folder: give --profiles DIR or --converter OSTREL\n");
    return 2;
  }
  if (!profiles.empty()) LumetraC_SetSensorProfilesLocation(profiles.c_str());

  QuietKit quiet;
  g_out = quiet.Results();
  std::fprintf(g_out, "%s: %u hardware threads\n", fs::path(raw).filename().c_str(), cores);
  if (!converter.empty()) {
    BenchConverter(converter, vips, raw, out, scales, repeat);
    BenchConverterAgain(converter, raw, out, repeat);
  }
  if (flat) BenchFlat(raw, scales, pools, repeat);
  if (stages) BenchStages(raw, out, scales, stagePool);
  return 0;
}

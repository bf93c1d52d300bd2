// TIFF writer: a full-size (11608 x 8708, 100 megapixel) 16-bit RGB bitmap
// written to a file in a temporary folder on local disk, in MB/s of pixel
// data, beside a plain write of the same bytes to the same folder (the
// disk's own speed). "Synced" also waits until the file is on the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "C/Source/CTiffWriter.h"
#include "lumetra/LumetraC.h"
#include "support/TiffWriterInputs.h"

namespace {

namespace fs = std::filesystem;
using Vm::LumetraC::CTiffWriter;

constexpr u32 kWidth = 11608;
constexpr u32 kHeight = 8708;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("lumetra-bench-" + std::to_string(getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The writer reports each image's row size on standard output; keep it out
// of the benchmark's table.
bool WriteQuietly(CTiffWriter& writer, const fs::path& path, const LumetraC_Bitmap& bitmap, LumetraC_Image* image,
                  const Vm::LumetraC::TiffWriteOptions& options) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  const bool written = writer.WriteTiffFile(path.wstring().c_str(), &bitmap, image, &options);
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  return written;
}

std::vector<u8> Pixels() {
  std::vector<u8> pixels(size_t{kWidth} * kHeight * 6);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u8>(i * 7);
  return pixels;
}

void Sync(benchmark::State& state, const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || fsync(fd) != 0) state.SkipWithError("cannot sync the file");
  if (fd >= 0) close(fd);
}

void Report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * bytes / 1e6, benchmark::Counter::kIsRate);
}

// The same bytes written with write(2) into a new file in 4 MiB blocks (here
// faster than one call for all of them), as fast as the disk takes them.
void PlainWrite(benchmark::State& state, bool synced) {
  Folder folder;
  const std::vector<u8> pixels = Pixels();
  const fs::path out = folder.path / "plain.bin";
  for (auto _ : state) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      break;
    }
    size_t done = 0;
    while (done < pixels.size()) {
      const ssize_t n = write(fd, pixels.data() + done, std::min<size_t>(pixels.size() - done, size_t{4} << 20));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != pixels.size()) state.SkipWithError("short write");
    if (synced) Sync(state, out);
  }
  Report(state, pixels.size());
}

void WriteRgb16(benchmark::State& state, bool synced) {
  Folder folder;
  const fs::path rawPath = folder.path / "bench.oxr";
  {
    const std::vector<u8> raw = lumetra::test::BuildWriterRaw(lumetra::test::FullWriterRaw());
    std::FILE* f = std::fopen(rawPath.c_str(), "wb");
    if (!f || std::fwrite(raw.data(), 1, raw.size(), f) != raw.size()) state.SkipWithError("cannot write the raw file");
    if (f) std::fclose(f);
  }
  LumetraC_Image* image = nullptr;
  if (LumetraC_OpenImage(rawPath.c_str(), &image) != 0) {
    state.SkipWithError("cannot open the raw file");
    return;
  }

  std::vector<u8> pixels = Pixels();
  LumetraC_Bitmap bitmap{};
  bitmap.width = kWidth;
  bitmap.height = kHeight;
  bitmap.format = LumetraC_Rgb48;
  bitmap.dataSize = static_cast<u32>(pixels.size());
  bitmap.data = pixels.data();
  const Vm::LumetraC::TiffWriteOptions options{1, 1, 1, 1, 0, 16384, nullptr, 0, nullptr, 0};
  const fs::path out = folder.path / "bench.tiff";

  for (auto _ : state) {
    CTiffWriter writer;
    if (!WriteQuietly(writer, out, bitmap, image, options)) {
      state.SkipWithError("the writer failed");
      break;
    }
    if (synced) Sync(state, out);
  }
  if (fs::file_size(out) < pixels.size()) state.SkipWithError("the file is short");
  Report(state, pixels.size());
  LumetraC_ReleaseImage(image);
}

// Each writer run beside the plain write it is compared with.
BENCHMARK_CAPTURE(PlainWrite, PageCache, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK_CAPTURE(WriteRgb16, PageCache, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK_CAPTURE(PlainWrite, Synced, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK_CAPTURE(WriteRgb16, Synced, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace
BENCHMARK_MAIN();

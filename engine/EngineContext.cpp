#include "engine/EngineContext.h"

#include <cstdio>
#include <filesystem>
#include <new>

#include "engine/SensorProfileFolder.h"
#include "foundation/Platform.h"

namespace Vm::IC {
namespace {

// Opens a profile file when its path names a regular file. The test comes
// before the open because opening a pipe for reading waits for a writer; the
// size check after the open catches a file swapped in between.
std::FILE* OpenRegularFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  return OpenFile(path, "rb");
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

const std::vector<std::string>& SensorProfileNames() {
  static const std::vector<std::string> names = {
#define LUMETRA_SENSOR_PROFILE(name) #name,
#include "engine/SensorProfileNames.def"
#undef LUMETRA_SENSOR_PROFILE
  };
  return names;
}

ReservedMemory EngineContext::ReserveBlock(u32 size) {
  ReservedMemory block(size, true);
  if (!block.data()) throw std::bad_alloc();
  return block;
}

EngineContext::EngineContext(u32 threadCount, u64 memorySize, EngineMemorySizes sizes, ThreadPool* pool)
    : threadCount_(threadCount), profileNames_(SensorProfileNames()) {
  std::printf(kMemorySizeText, static_cast<unsigned long long>(memorySize));
  block1_ = ReserveBlock(sizes.block1);
  block1Size_ = sizes.block1;
  block2_ = ReserveBlock(sizes.block2);
  block2Size_ = sizes.block2;

  engine_ = std::make_unique<CProcessingEngine>(block1_.data(), block1Size_, pool);
  rowCache_ = std::make_unique<RawRowCache>(block2_.data(), block2Size_);
  engine_->SetRowCache(rowCache_.get());

  styleIds_ = engine_->GetStyleIds();
  styleNames_ = engine_->GetStyleNames();

  LoadSensorProfiles();
}

EngineContext::~EngineContext() = default;

void EngineContext::LoadSensorProfiles() {
  const std::string folder = GetSensorProfileFolder();
  std::vector<std::string> paths;
  for (const std::string& name : profileNames_) paths.push_back(folder + name + kProfileExtension);

  // First pass: the size of every regular file that opens.
  std::vector<u64> measured(paths.size(), 0);
  u64 total = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const File file(OpenRegularFile(paths[i]));
    const i64 size = file ? RegularFileSize(file.get()) : -1;
    if (size <= 0) continue;
    measured[i] = static_cast<u64>(size);
    total += measured[i];
  }
  if (total == 0) return;
  profileBuffer_.resize(total);

  // Second pass: each file into its place. A file that changed since it was
  // measured is left out, so no read exceeds the room the first pass gave it.
  u64 position = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (measured[i] == 0) continue;
    const File file(OpenRegularFile(paths[i]));
    if (!file || RegularFileSize(file.get()) != static_cast<i64>(measured[i])) continue;
    u8* at = profileBuffer_.data() + position;
    const u64 read = std::fread(at, 1, static_cast<size_t>(measured[i]), file.get());
    if (read == measured[i]) engine_->RegisterColorProfiles(at, read);
    position += read;
  }
}

}  // namespace Vm::IC

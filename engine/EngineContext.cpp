#include "engine/EngineContext.h"

#include <cstdio>
#include <new>

#include "engine/SensorProfileFolder.h"
#include "foundation/Platform.h"

namespace Vm::IC {
namespace {

// Size of an open file, or -1 when it cannot be told.
i64 FileSize(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  return std::ftell(file);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

const std::vector<std::string>& SensorProfileNames() {
  static const std::vector<std::string> names = {
      "SensorID25_VelmoraPhotoRGB", "SensorID27_VelmoraPhotoRGB", "SensorID28_VelmoraPhotoRGB",
      "SensorID29_VelmoraPhotoRGB", "SensorID30_VelmoraPhotoRGB", "SensorID31_VelmoraPhotoRGB",
      "SensorID34_VelmoraPhotoRGB",
  };
  return names;
}

EngineContext::Block EngineContext::AllocateBlock(u32 size) {
  // calloc hands large blocks over as fresh zero pages, committed on first touch.
  Block block(static_cast<u8*>(std::calloc(size ? size : 1, 1)));
  if (!block) throw std::bad_alloc();
  return block;
}

EngineContext::EngineContext(u32 threadCount, u64 memorySize, EngineMemorySizes sizes)
    : threadCount_(threadCount), profileNames_(SensorProfileNames()) {
  std::printf(kMemorySizeText, static_cast<unsigned long long>(memorySize));
  block1_ = AllocateBlock(sizes.block1);
  block1Size_ = sizes.block1;
  block2_ = AllocateBlock(sizes.block2);
  block2Size_ = sizes.block2;

  engine_ = std::make_unique<CProcessingEngine>(block1_.get(), block1Size_);
  rowCache_ = std::make_unique<RawRowCache>(block2_.get(), block2Size_);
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

  u64 total = 0;
  for (const std::string& path : paths) {
    const File file(OpenFile(path, "rb"));
    if (!file) continue;
    const i64 size = FileSize(file.get());
    if (size > 0) total += static_cast<u64>(size);
  }
  if (total == 0) return;
  profileBuffer_.resize(total);

  u64 position = 0;
  for (const std::string& path : paths) {
    const File file(OpenFile(path, "rb"));
    if (!file) continue;
    const i64 size = FileSize(file.get());
    // A file that grew since the first pass would not fit: it is left out
    // rather than read past the buffer.
    if (size < 0 || static_cast<u64>(size) > total - position) continue;
    std::rewind(file.get());
    u8* at = profileBuffer_.data() + position;
    const u64 read = std::fread(at, 1, static_cast<size_t>(size), file.get());
    if (read == static_cast<u64>(size)) engine_->RegisterColorProfiles(at, read);
    position += read;
  }
}

}  // namespace Vm::IC

#pragma once
// The engine state of the process, created at its first conversion: the two
// memory blocks every image buffer of a conversion is carved from, the
// processing engine working in the first block, the cache of decoded raw rows
// filling the second, the style lists and the sensor colour profiles read
// from the sensor-profile folder.
#include <memory>
#include <string>
#include <vector>

#include "engine/ProcessingEngine.h"
#include "engine/SlotCache.h"
#include "foundation/Platform.h"
#include "foundation/Types.h"

namespace Vm::IC {

// Sizes of the two engine blocks. Each block is reserved address space with a
// guard page behind it: pages that a conversion never touches cost no memory.
struct EngineMemorySizes {
  u32 block1 = 0xE0000000u;  // 3.5 GiB: engine caches and processing memory
  u32 block2 = 0x10000000u;  // 256 MiB: decoded-row cache
};

// The profile files looked for in the sensor-profile folder, in load order;
// each is the folder text, the name and ".tab".
const std::vector<std::string>& SensorProfileNames();

class EngineContext {
 public:
  static constexpr u64 kDefaultMemorySize = 0xE0000000ull;
  static constexpr const char* kMemorySizeText = "Set Size Of Quor Processing Memory: %llu\n";
  static constexpr const char* kProfileExtension = ".tab";

  // memorySize is only reported; the blocks have the sizes given. pool (not
  // owned; may be null) serves the engine's start-up work. Throws
  // std::bad_alloc, with nothing left reserved, when a block cannot be had.
  EngineContext(u32 threadCount, u64 memorySize, EngineMemorySizes sizes = {}, ThreadPool* pool = nullptr);
  ~EngineContext();
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  u32 GetThreadCount() const { return threadCount_; }
  CProcessingEngine& GetEngine() const { return *engine_; }
  RawRowCache& GetRowCache() const { return *rowCache_; }
  u8* GetBlock1() const { return block1_.data(); }
  u32 GetBlock1Size() const { return block1Size_; }
  u8* GetBlock2() const { return block2_.data(); }
  u32 GetBlock2Size() const { return block2Size_; }
  const std::vector<u8>& GetProfileBuffer() const { return profileBuffer_; }
  const std::vector<u32>& GetStyleIds() const { return styleIds_; }
  const std::vector<std::string>& GetStyleNames() const { return styleNames_; }
  const std::vector<std::string>& GetProfileNames() const { return profileNames_; }

 private:
  static ReservedMemory ReserveBlock(u32 size);
  // Reads every profile file that opens into one buffer, back to back, and
  // registers each with the engine.
  void LoadSensorProfiles();

  u32 threadCount_;
  ReservedMemory block1_;
  u32 block1Size_ = 0;
  ReservedMemory block2_;
  u32 block2Size_ = 0;
  std::vector<u8> profileBuffer_;
  std::unique_ptr<CProcessingEngine> engine_;
  std::unique_ptr<RawRowCache> rowCache_;
  std::vector<u32> styleIds_;
  std::vector<std::string> styleNames_;
  std::vector<std::string> profileNames_;
};

}  // namespace Vm::IC

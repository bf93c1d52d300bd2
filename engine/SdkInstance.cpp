/*
 * Creates the engine context on demand over the pool that the instance already owns. mutex_ covers
 * only the creating and reading of context_, while conversionMutex_ keeps out a running
 * conversion.
 */
#include "engine/SdkInstance.h"

#include <cstdio>
#include <new>

#include "foundation/Platform.h"

namespace Vm::IC {

SdkInstance::SdkInstance(u32 threadCount, EngineMemorySizes sizes) : sizes_(sizes), pool_(kPoolName, threadCount) {}

// The context holds a pointer to pool_, so it has to be destroyed while the pool still exists.
SdkInstance::~SdkInstance() { context_.reset(); }

SdkInstance& GetGenericThreadPool() {
  static SdkInstance instance;
  return instance;
}

EngineContext* GetEngineContext(SdkInstance& sdk) {
  std::lock_guard<std::mutex> lock(sdk.mutex_);
  if (!sdk.context_) {
    try {
      sdk.context_ =
          std::make_unique<EngineContext>(sdk.pool_.GetThreadCount(), EngineContext::kDefaultMemorySize, sdk.sizes_,
                                          &sdk.pool_);
    } catch (const std::bad_alloc&) {
      std::printf("%s", kEngineMemoryFailedText);
      return nullptr;
    }
  }
  return sdk.context_.get();
}

void ReleaseProcessingMemory(SdkInstance& sdk) {
  std::lock_guard<std::mutex> oneAtATime(sdk.conversionMutex_);
  // Taken second, after conversionMutex_: waiting for a conversion while holding mutex_ would
  // block GetEngineContext for that whole time.
  std::lock_guard<std::mutex> lock(sdk.mutex_);
  if (!sdk.context_) return;
  const CProcessingEngine& engine = sdk.context_->GetEngine();
  DiscardPages(engine.GetProcessingMemory(), engine.GetProcessingMemorySize());
}

void SetMemoryReleasedEarly(SdkInstance& sdk, bool released) {
  std::lock_guard<std::mutex> oneAtATime(sdk.conversionMutex_);
  sdk.memoryReleasedEarly_ = released;
}

bool MemoryReleasedEarly(const SdkInstance& sdk) { return sdk.memoryReleasedEarly_; }

}  // namespace Vm::IC

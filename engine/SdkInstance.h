#pragma once
// The process-wide instance of the kit: the worker pool every conversion and
// the row decoding run on and, from the first conversion on, the engine
// context. Conversions share the context and must not overlap.
#include <memory>
#include <mutex>

#include "engine/EngineContext.h"
#include "foundation/ThreadPool.h"
#include "foundation/Types.h"

namespace Vm::IC {

class SdkInstance {
 public:
  static constexpr const char* kPoolName = "GenericThreadPool";

  // threadCount 0: one worker per hardware thread. The sizes are those of the
  // engine blocks the context will take.
  explicit SdkInstance(u32 threadCount = 0, EngineMemorySizes sizes = {});
  // The context goes first, then the pool's workers are stopped.
  ~SdkInstance();
  SdkInstance(const SdkInstance&) = delete;
  SdkInstance& operator=(const SdkInstance&) = delete;

  ThreadPool& GetPool() { return pool_; }
  // Held for the whole of a conversion: conversions share the engine's
  // memory and caches, so two threads converting at once wait for each other.
  std::mutex& ConversionMutex() { return conversionMutex_; }

 private:
  friend EngineContext* GetEngineContext(SdkInstance& sdk);
  friend void ReleaseProcessingMemory(SdkInstance& sdk);
  friend void SetMemoryReleasedEarly(SdkInstance& sdk, bool released);
  friend bool MemoryReleasedEarly(const SdkInstance& sdk);

  EngineMemorySizes sizes_;
  ThreadPool pool_;
  std::mutex mutex_;
  std::mutex conversionMutex_;
  std::unique_ptr<EngineContext> context_;
  bool memoryReleasedEarly_ = false;
};

// The process-wide instance, built at the first call (thread-safe) and torn
// down at exit.
SdkInstance& GetGenericThreadPool();

// The instance's engine context, created at the first call with the pool's
// thread count. Null, with kEngineMemoryFailedText printed, when its memory
// cannot be allocated; a later call tries again.
EngineContext* GetEngineContext(SdkInstance& sdk);

// Gives the pages of the engine's processing memory (the scratch of a
// conversion, which holds nothing once a conversion has returned) back to the
// system, waiting for a conversion that runs. For a program whose
// conversions are done: what it does next, such as writing its output, can
// reuse that memory, and its exit has less to free. The memory stays
// reserved and the caches stay; a later conversion faults the pages in again
// and gives the same result. Nothing happens before the first conversion.
void ReleaseProcessingMemory(SdkInstance& sdk);

// For a program that converts once and then writes the result out: from now
// on a conversion touches as little new memory as it can. It gives the
// engine's processing memory, all of it but the result, back to the system
// before it asks the caller's allocation callback for the output buffer; the
// image's compressed frame goes back once its rows are decoded, and the
// decoded frame once the chain has read it; no rows are kept in the row
// cache (ProcessingEngine.h). New buffers then take the pages this process
// has just given back rather than pages it never touched, which on a machine
// that hands freed memory back to its host cost a fault there each. The
// result is the same; the next conversion reads the frame again, faults the
// scratch pages in again and decodes every row, so a program that converts
// many images is faster without it. Off by default.
void SetMemoryReleasedEarly(SdkInstance& sdk, bool released);
// What a conversion, holding ConversionMutex, reads of it.
bool MemoryReleasedEarly(const SdkInstance& sdk);

inline constexpr const char kEngineMemoryFailedText[] = "Engine memory could not be allocated\n";

}  // namespace Vm::IC

#pragma once
// Fixed pool of worker threads. A user asks GetThreadCount, queues about one
// task per share with AddTask and calls Run, which starts the tasks in queue
// order on the workers and returns when all of them have finished. A worker
// that finishes a task takes the next queued one itself, so a batch of more
// tasks than workers keeps every worker busy. Tasks of one batch must be
// independent and write disjoint data. A task that throws does not end the
// process: the batch completes and Run rethrows the first exception.
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/OsThread.h"
#include "foundation/Types.h"

namespace Vm::IC {

class ThreadPool;

// One worker: runs its job each time start is set, then the tasks its pool
// hands it while a Run is in progress, then sets done. done's value is true
// while the worker is idle.
class ThreadPoolThread final : public OsThread {
 public:
  // Starts the thread; throws std::system_error when it cannot be created.
  ThreadPoolThread(std::string name, u32 index, ThreadPool& pool);

  void Run() override;

  std::function<void()> job;
  OsEvent start;
  OsEvent done;
  const u32 index;
  std::atomic<bool> exit{false};

 private:
  ThreadPool& pool_;
};

class ThreadPool {
 public:
  using Task = std::function<void()>;

  static constexpr const char* kBanner = "ThreadPool is using %d threads\n";
  static constexpr const char* kIllegalIndex = "Illegal thread index: %u > %u  - skip it\n";
  static constexpr const char* kThreadInUse = "Cannot setup function while thread is in use\n";

  // count 0 takes HardwareConcurrency, and 1 when that is 0. Worker i is
  // named name followed by i in decimal.
  ThreadPool(const std::string& name, u32 count);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Stops and joins every worker; tasks still queued are discarded.
  ~ThreadPool();

  u32 GetThreadCount() const { return threadCount_; }
  // The index of the worker that runs the calling code (0 to its pool's
  // thread count - 1), or kNotAWorker on a thread that is no pool's worker.
  // Tasks that need memory of their own use it to pick their worker's share.
  static constexpr u32 kNotAWorker = ~u32{0};
  static u32 CurrentWorkerIndex();
  const std::string& GetThreadName(u32 index) const { return threads_.at(index)->Name(); }

  // Queues a task; nothing runs before Run.
  void AddTask(Task task);
  // Runs every queued task and returns when all have finished and every
  // worker is idle; then rethrows the first exception a task of the batch
  // threw, if any. One caller at a time.
  void Run();
  // Hands one task to one idle worker; an illegal index or a busy worker
  // prints a message and drops the task.
  void SetupThread(u32 index, Task task);

 private:
  friend class ThreadPoolThread;

  void StopWorkers();
  // For a worker that finished a task: the next queued task while a Run is
  // in progress, else an empty one.
  Task TakeNextTask();
  // Keeps the first exception of a batch for Run to rethrow.
  void RecordFailure(std::exception_ptr failure);

  std::deque<Task> tasks_;
  std::vector<std::unique_ptr<ThreadPoolThread>> threads_;
  u32 threadCount_ = 0;
  std::mutex lock_;  // guards tasks_, running_ and failure_
  bool running_ = false;
  std::exception_ptr failure_;
};

// Splits rows [0, rows) into at most one strip per worker, each a whole
// number of granule rows, runs fn(begin, end) for every strip on the pool and
// waits; without a pool, or with one strip, fn runs once on the caller. Every
// row is handled by exactly one call, so disjoint row writes give the same
// bytes whatever the pool size.
void RunRowStrips(ThreadPool* pool, u32 rows, u32 granule, const std::function<void(u32, u32)>& fn);

}  // namespace Vm::IC

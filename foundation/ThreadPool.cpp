#include "foundation/ThreadPool.h"

#include <algorithm>

#include <cstdio>
#include <utility>

namespace Vm::IC {

ThreadPoolThread::ThreadPoolThread(std::string name, u32 index, ThreadPool& pool)
    : OsThread(name), start(name + "Start", false), done(name + "Done", true), index(index), pool_(pool) {
  // Started last: the class is final, so the thread runs this Run on a
  // completely built worker.
  Start();
}

namespace {

thread_local u32 currentWorker = ThreadPool::kNotAWorker;

}  // namespace

u32 ThreadPool::CurrentWorkerIndex() { return currentWorker; }

void ThreadPoolThread::Run() {
  currentWorker = index;
  while (!exit.load()) {
    start.Wait(-1);
    if (!exit.load()) {
      while (job) {
        try {
          job();
        } catch (...) {
          pool_.RecordFailure(std::current_exception());
        }
        // Captured state is released before the caller learns the job is done.
        job = nullptr;
        job = pool_.TakeNextTask();
      }
    }
    done.Set(true);
  }
}

ThreadPool::ThreadPool(const std::string& name, u32 count) {
  if (count == 0) count = HardwareConcurrency();
  if (count == 0) count = 1;
  threadCount_ = count;
  std::printf(kBanner, static_cast<int>(count));
  threads_.reserve(count);
  try {
    for (u32 i = 0; i < count; ++i) {
      threads_.push_back(std::make_unique<ThreadPoolThread>(name + std::to_string(i), i, *this));
    }
  } catch (...) {
    // The workers already running must be joined before they are destroyed.
    StopWorkers();
    throw;
  }
}

ThreadPool::~ThreadPool() { StopWorkers(); }

void ThreadPool::StopWorkers() {
  for (std::unique_ptr<ThreadPoolThread>& worker : threads_) {
    worker->exit.store(true);
    worker->start.Set(false);
    worker->done.Set(true);
    worker->Join();
    worker.reset();
  }
  threads_.clear();
}

void ThreadPool::AddTask(Task task) {
  std::lock_guard<std::mutex> guard(lock_);
  tasks_.push_back(std::move(task));
}

ThreadPool::Task ThreadPool::TakeNextTask() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!running_ || tasks_.empty()) return nullptr;
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

void ThreadPool::RecordFailure(std::exception_ptr failure) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!failure_) failure_ = std::move(failure);
}

void ThreadPool::Run() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = true;
  }
  // Passes in index order start idle workers while tasks wait and wait for
  // busy ones; busy workers take further tasks themselves. A pass that
  // neither starts nor waits finds every worker idle and the queue empty.
  bool acted = true;
  while (acted) {
    acted = false;
    for (u32 i = 0; i < threadCount_; ++i) {
      ThreadPoolThread& worker = *threads_[i];
      if (!worker.done.Value()) {
        worker.done.Wait(-1);
        acted = true;
        continue;
      }
      Task task;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (tasks_.empty()) continue;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Dispatched outside the pool's lock, so no two locks are ever held.
      SetupThread(i, std::move(task));
      acted = true;
    }
  }
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void ThreadPool::SetupThread(u32 index, Task task) {
  if (index >= threadCount_) {
    std::printf(kIllegalIndex, index, threadCount_);
    return;
  }
  ThreadPoolThread& worker = *threads_[index];
  if (!worker.done.Value()) {
    std::fputs(kThreadInUse, stdout);
    return;
  }
  worker.done.Reset(false);
  worker.job = std::move(task);
  worker.start.Set(true);
}

void RunRowStrips(ThreadPool* pool, u32 rows, u32 granule, const std::function<void(u32, u32)>& fn) {
  if (rows == 0) return;
  granule = std::max<u32>(granule, 1);
  const u32 units = static_cast<u32>((u64{rows} + granule - 1) / granule);
  const u32 strips = pool ? std::min(pool->GetThreadCount(), units) : 1;
  if (strips <= 1) {
    fn(0, rows);
    return;
  }
  const u64 stripRows = u64{(units + strips - 1) / strips} * granule;
  for (u64 begin = 0; begin < rows; begin += stripRows) {
    const u32 b = static_cast<u32>(begin);
    const u32 e = static_cast<u32>(std::min<u64>(rows, begin + stripRows));
    pool->AddTask([&fn, b, e] { fn(b, e); });
  }
  pool->Run();
}

}  // namespace Vm::IC

#pragma once
// Named events and threads that the worker pool is built from.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/Types.h"

namespace Vm::IC {

// The empty body used wherever an operation has nothing to do.
inline void NoOp() {}

// Hardware threads the process may use, taken once on first use; 0 when the
// system cannot tell.
u32 HardwareConcurrency();

// An event with a value and an auto-reset signal: every Set signals and
// wakes all waiters, every return from Wait clears the signal. A waiter
// first spins for a few tens of microseconds before it sleeps, so that a
// signal that follows soon (the next task of a batch, a task's end) is seen
// without the cost of waking a sleeping thread.
class OsEvent {
 public:
  OsEvent(std::string name, bool value);
  OsEvent(const OsEvent&) = delete;
  OsEvent& operator=(const OsEvent&) = delete;

  void Set(bool value);
  // milliseconds < 0: waits until signaled and returns true. > 0: waits until
  // signaled or the deadline passes on a steady clock and returns whether it
  // was signaled. 0: polls, returning whether it was signaled.
  bool Wait(i32 milliseconds);
  // Sets the value and clears the signal without waking anybody.
  void Reset(bool value);
  bool Value() const;
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  std::condition_variable condition_;
  mutable std::mutex lock_;
  bool value_;
  // Written under lock_ only; read without it while spinning.
  std::atomic<bool> signaled_{false};
};

// A named thread running the virtual Run. The thread is started by Start,
// which a derived class calls once it is fully constructed, so the thread
// never sees a half-built object. Owners Join before destroying; destroying
// a thread that is still joinable ends the process.
class OsThread {
 public:
  explicit OsThread(std::string name) : name_(std::move(name)) {}
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  virtual ~OsThread();

  virtual void Run() { NoOp(); }

  const std::string& Name() const { return name_; }
  bool Joinable() const { return thread_.joinable(); }
  // Throws std::system_error (resource unavailable, try again) when the
  // thread cannot be created.
  void Start();
  void Join();

 private:
  void ThreadMain() { Run(); }

  const std::string name_;
  std::thread thread_;
};

}  // namespace Vm::IC

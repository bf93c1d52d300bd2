/*
 * Provides the signalling event and the thread wrapper. Set stores value and signal together under
 * the lock and then notifies; Wait spins on the atomic flag alone, then takes the lock to decide
 * and to consume the signal. Signals do not add up: two Sets before a Wait release it once.
 */
#include "foundation/OsThread.h"

#include <chrono>
#include <exception>

#include "foundation/Platform.h"

namespace Vm::IC {

u32 HardwareConcurrency() {
  static const u32 count = AvailableCpuCount();
  return count;
}

namespace {

// How long a waiter spins before it sleeps. Long enough to span the gap
// between two batches of one conversion and a short task, short enough to
// cost little when nothing follows.
constexpr auto kSpinTime = std::chrono::microseconds(50);

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

OsEvent::OsEvent(std::string name, bool value) : name_(std::move(name)), value_(value) {}

void OsEvent::Set(bool value) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    value_ = value;
    // Written under the lock so that a waiter that has just found no signal is already asleep when
    // the notification comes; otherwise it could miss it.
    signaled_.store(true, std::memory_order_release);
  }
  condition_.notify_all();
}

bool OsEvent::Wait(i32 milliseconds) {
  if (milliseconds != 0 && !signaled_.load(std::memory_order_acquire)) {
    const auto spinEnd = std::chrono::steady_clock::now() + kSpinTime;
    for (u32 i = 1; !signaled_.load(std::memory_order_acquire); ++i) {
      CpuRelax();
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= spinEnd) break;
    }
  }
  std::unique_lock<std::mutex> guard(lock_);
  const auto isSignaled = [this] { return signaled_.load(std::memory_order_relaxed); };
  bool signaled;
  if (milliseconds < 0) {
    condition_.wait(guard, isSignaled);
    signaled = true;
  } else if (milliseconds == 0) {
    signaled = isSignaled();
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    signaled = condition_.wait_until(guard, deadline, isSignaled);
  }
  // Still under the lock, so one Set lets through the first waiter to get here; others that wake
  // find the flag cleared and sleep on.
  signaled_.store(false, std::memory_order_relaxed);
  return signaled;
}

void OsEvent::Reset(bool value) {
  std::lock_guard<std::mutex> guard(lock_);
  value_ = value;
  signaled_.store(false, std::memory_order_relaxed);
}

bool OsEvent::Value() const {
  std::lock_guard<std::mutex> guard(lock_);
  return value_;
}

OsThread::~OsThread() {
  if (thread_.joinable()) std::terminate();
}

void OsThread::Start() { thread_ = std::thread(&OsThread::ThreadMain, this); }

// Throws std::system_error if the thread was not started or was already joined.
void OsThread::Join() { thread_.join(); }

}  // namespace Vm::IC

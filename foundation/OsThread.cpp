#include "foundation/OsThread.h"

#include <chrono>
#include <exception>

#include "foundation/Platform.h"

namespace Vm::IC {

u32 HardwareConcurrency() {
  static const u32 count = AvailableCpuCount();
  return count;
}

OsEvent::OsEvent(std::string name, bool value) : name_(std::move(name)), value_(value) {}

void OsEvent::Set(bool value) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    value_ = value;
    signaled_ = true;
  }
  condition_.notify_all();
}

bool OsEvent::Wait(i32 milliseconds) {
  std::unique_lock<std::mutex> guard(lock_);
  bool signaled;
  if (milliseconds < 0) {
    condition_.wait(guard, [this] { return signaled_; });
    signaled = true;
  } else if (milliseconds == 0) {
    signaled = signaled_;
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    signaled = condition_.wait_until(guard, deadline, [this] { return signaled_; });
  }
  signaled_ = false;
  return signaled;
}

void OsEvent::Reset(bool value) {
  std::lock_guard<std::mutex> guard(lock_);
  value_ = value;
  signaled_ = false;
}

bool OsEvent::Value() const {
  std::lock_guard<std::mutex> guard(lock_);
  return value_;
}

OsThread::~OsThread() {
  if (thread_.joinable()) std::terminate();
}

void OsThread::Start() { thread_ = std::thread(&OsThread::ThreadMain, this); }

void OsThread::Join() { thread_.join(); }

}  // namespace Vm::IC

#include "foundation/Logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "foundation/Platform.h"

namespace Vm::IC {

namespace {
// Set when the process-wide logger has been destroyed at exit; later calls
// print directly instead of touching the dead object.
std::atomic<bool> g_instanceDestroyed{false};

// Called inside a catch handler: prints what stopped the delivery of lines,
// directly, since the sink may be what failed.
void PrintDeliveryFailure() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::printf("Unhandeled exception in Logger loop: %s", e.what());
  } catch (...) {
    std::printf("%s", "Unknown unhandeled exception in Logger loop.");
  }
}
}  // namespace

void DefaultLogSink(const std::string& line) {
  std::printf("%s", line.c_str());
}

u32 LogThreadTag(u32 threadId) {
  u64 hash = 14695981039346656037ull;
  for (int i = 0; i < 4; ++i) {
    hash ^= static_cast<u8>(threadId >> (8 * i));
    hash *= 1099511628211ull;
  }
  return static_cast<u32>(hash & 0xFFFF);
}

int FormatLogPrefix(char* out, u64 capacity, i64 ticks, u32 threadTag) {
  // Whole seconds rounded down, so that a clock before 1970 still gives
  // milliseconds 0-999.
  i64 seconds = ticks / 10'000'000;
  if (ticks % 10'000'000 < 0) --seconds;
  const u32 millis = static_cast<u32>((ticks - seconds * 10'000'000) / 10'000);
  std::tm tm{};
  LocalCalendarTime(seconds, tm);
  return std::snprintf(out, capacity, "%4i-%02i-%02i %02i:%02i:%02i.%03u (%04x) | ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, threadTag);
}

Logger& Logger::Instance() {
  static Logger instance(DefaultLogSink, true);
  return instance;
}

Logger::Logger(LogSink sink) : Logger(std::move(sink), false) {}

Logger::Logger(LogSink sink, bool processWide) : sink_(std::move(sink)), processWide_(processWide) {
  // The worker starts last, once every member it touches exists.
  try {
    worker_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    direct_ = true;
  }
}

Logger::~Logger() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
  if (processWide_) g_instanceDestroyed = true;
}

void Logger::SetSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

bool Logger::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ && !direct_;
}

void Logger::Deliver(const std::string& line) {
  sink_(line);
}

void Logger::Run() {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !running_ || !queue_.empty(); });
      // Lines queued before teardown are still delivered; the worker ends
      // only once the queue is empty and running has been cleared.
      if (queue_.empty()) break;
      std::unique_ptr<LogMessage> message = std::move(queue_.front());
      queue_.pop_front();
      const std::string line(reinterpret_cast<const char*>(message->data.get()), message->size);
      Deliver(line);
    }
  } catch (...) {
    PrintDeliveryFailure();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

void Logger::Enqueue(u32 level, std::unique_ptr<LogMessage> message) {
  if (level < minLevel_ || !message) return;
  if (direct_) {
    // As the worker would: one line at a time under the mutex, and a sink
    // that throws stops the logger.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    try {
      Deliver(std::string(reinterpret_cast<const char*>(message->data.get()), message->size));
    } catch (...) {
      PrintDeliveryFailure();
      running_ = false;
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    queue_.push_back(std::move(message));
  }
  wake_.notify_one();
}

void Logger::Post(u32 level, const void* bytes, u64 size) {
  if (level < minLevel_) return;
  auto message = std::make_unique<LogMessage>();
  message->capacity = kLogLineCapacity;
  message->data = std::make_unique<u8[]>(size ? size : 1);
  if (size) std::memcpy(message->data.get(), bytes, size);
  message->size = size;
  Enqueue(level, std::move(message));
}

void Logger::Log(u32 level, const char* format, va_list args) {
  if (level < minLevel_) return;
  auto message = std::unique_ptr<LogMessage>(new (std::nothrow) LogMessage);
  u8* buffer = message ? new (std::nothrow) u8[kLogLineCapacity] : nullptr;
  if (!buffer) {
    Post(Critical, kLogAllocFailed, sizeof kLogAllocFailed);
    return;
  }
  message->data.reset(buffer);
  message->size = kLogLineCapacity;
  char* text = reinterpret_cast<char*>(buffer);

  const i64 ticks = SystemTimeTicks();
  const int prefix = FormatLogPrefix(text, kLogLineCapacity, ticks, LogThreadTag(CurrentThreadId()));
  const i64 room = static_cast<i64>(kLogLineCapacity) - prefix;
  i64 length = std::vsnprintf(text + prefix, static_cast<size_t>(room), format, args);
  if (length < 0) {
    Post(Critical, kLogSerializeFailed, sizeof kLogSerializeFailed);
    return;
  }
  if (length + 2 > room) {
    Post(Warning, kLogTruncated, sizeof kLogTruncated);
    length = room - 2;
  }
  const u64 lineSize = static_cast<u64>(prefix + length + 2);
  text[prefix + length] = '\r';
  text[prefix + length + 1] = '\n';
  u8* exact = new (std::nothrow) u8[lineSize];
  if (!exact) {
    Post(Critical, kLogReallocFailed, sizeof kLogReallocFailed);
    return;
  }
  std::memcpy(exact, buffer, lineSize);
  message->data.reset(exact);
  message->size = lineSize;
  Enqueue(level, std::move(message));
}

void LogError(const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  try {
    std::string full = "Error: ";
    full += format;
    if (g_instanceDestroyed.load()) {
      // After teardown the line is printed at once, without the queue.
      char prefix[96];
      FormatLogPrefix(prefix, sizeof prefix, SystemTimeTicks(), LogThreadTag(CurrentThreadId()));
      std::printf("%s", prefix);
      std::vprintf(full.c_str(), args);
      std::printf("\r\n");
    } else {
      Logger::Instance().Log(Error, full.c_str(), args);
    }
  } catch (...) {
    // Logging never throws into a reader's error path.
  }
  va_end(args);
}

i64 GetTickMs() { return SystemTimeTicks() / 10'000; }
i64 GetTickUs() { return SystemTimeTicks() / 10; }

}  // namespace Vm::IC

#pragma once
// Asynchronous line logger of the container readers. A caller formats one
// time-stamped line and queues it; one worker thread hands the lines, in
// queueing order, to a sink that by default prints them on standard output.
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/Types.h"

namespace Vm::IC {

enum LogLevel : u32 {
  Warning = 4,
  Error = 8,
  Critical = 16,
};

// Texts the logger queues about itself; each is posted with its zero byte.
inline constexpr char kLogSerializeFailed[] = "Failed to serialize a log message.";
inline constexpr char kLogTruncated[] =
    "Warning: Insufficient size of serialization buffer for message (will be truncated).";
inline constexpr char kLogReallocFailed[] = "Failed to realloc serialization buffer for message.";
inline constexpr char kLogAllocFailed[] = "Failed to allocate serialization buffer for message.";

inline constexpr u32 kLogLineCapacity = 16384;

struct LogMessage {
  u32 capacity = kLogLineCapacity;
  std::unique_ptr<u8[]> data;
  u64 size = 0;
};

using LogSink = std::function<void(const std::string&)>;

// Prints a line with "%s": output stops at the first zero byte.
void DefaultLogSink(const std::string& line);

class Logger {
 public:
  // The process-wide logger, created on first use.
  static Logger& Instance();

  // A logger of its own with the given sink; the process-wide one uses
  // DefaultLogSink. Queued lines are delivered before the destructor returns.
  explicit Logger(LogSink sink);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(u32 level, const char* format, va_list args);
  void Post(u32 level, const void* bytes, u64 size);
  void Enqueue(u32 level, std::unique_ptr<LogMessage> message);

  u32 MinLevel() const { return minLevel_; }
  // Replaces the sink; lines already queued go to the new one.
  void SetSink(LogSink sink);
  // False once teardown began or the worker stopped on an error.
  bool IsRunning();

 private:
  Logger(LogSink sink, bool processWide);
  void Run();
  void Deliver(const std::string& line);

  std::deque<std::unique_ptr<LogMessage>> queue_;
  u32 minLevel_ = 0;
  LogSink sink_;
  bool running_ = true;
  bool direct_ = false;  // no worker could be started: lines go straight to the sink
  bool processWide_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
};

// Formats "Error: " + format and logs it at level Error. Never throws.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds and microseconds of the system clock since 1970-01-01 UTC.
i64 GetTickMs();
i64 GetTickUs();

// The tag printed in a line's prefix for a thread id: the low 16 bits of the
// 64-bit FNV-1a hash of its four bytes, low byte first.
u32 LogThreadTag(u32 threadId);

// Writes the prefix "%4i-%02i-%02i %02i:%02i:%02i.%03u (%04x) | " for a clock
// reading in 100-ns ticks into out (at least 64 bytes); returns its length.
int FormatLogPrefix(char* out, u64 capacity, i64 ticks, u32 threadTag);

}  // namespace Vm::IC

/*
 * Checks the logger from the formatting of a line to its delivery by a worker thread. Calls build
 * a prefixed line and queue it, and the worker hands it to a replaceable sink. Most tests own a
 * Logger in an inner scope, because destroying it delivers what is queued and makes the results
 * readable without waiting. The process-wide instance lives longer, so its tests either wait for
 * lines or run in a child process that exits. The remaining tests cover the paths without a
 * worker, where lines are dropped or printed directly.
 */
#include "foundation/Logger.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Platform.h"
#include "support/TempFiles.h"

namespace Vm::IC {
namespace {

// Collects delivered lines and lets a test wait for a number of them.
class CollectingSink {
 public:
  LogSink sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  // The wait is bounded, and on a timeout it returns what has arrived, so a lost line fails the
  // caller's size check instead of hanging the run.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

void LogTo(Logger& logger, u32 level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.Log(level, format, args);
  va_end(args);
}

// The time takes 23 characters, the space 1, the tag with its parentheses 6 and the separator 3.
constexpr int kPrefixLength = 33;  // "YYYY-MM-DD HH:MM:SS.mmm (xxxx) | "

TEST(Logger, LogErrorLineHasPrefixErrorTextAndCrLf) {
  CollectingSink collected;
  Logger::Instance().SetSink(collected.sink());
  LogError("Invalid Capture file\n");
  const auto lines = collected.waitFor(1);
  // The process-wide logger outlives this test, so the sink that points at the local collector is
  // replaced before the assertions, which may return early.
  Logger::Instance().SetSink(DefaultLogSink);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  static const std::regex pattern(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \(([0-9a-f]{4})\) \| Error: Invalid Capture file\n\r\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
  char tag[8];
  // The tag belongs to the thread that logged the line, here the test's own, and not to the worker
  // that delivers it.
  std::snprintf(tag, sizeof tag, "%04x", LogThreadTag(CurrentThreadId()));
  EXPECT_EQ(m[1].str(), tag);
}

TEST(Logger, PrefixIsBuiltFromOneClockReading) {
  const char* oldTz = std::getenv("TZ");
  // The text is copied before setenv runs, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-12-18 19:06:07 UTC, 9,999,999 ticks into the second.
  const i64 seconds = 1797620767;
  char out[96];
  // A tick is 100 ns, so 9,999,999 ticks are 999.9999 ms and must be cut to 999. Rounding up would
  // show 1000 or pair the old second with 000. One tick more moves the second and the milliseconds
  // together.
  EXPECT_EQ(FormatLogPrefix(out, sizeof out, seconds * 10'000'000 + 9'999'999, 0xbeef), kPrefixLength);
  EXPECT_STREQ(out, "2026-12-18 19:06:07.999 (beef) | ");
  FormatLogPrefix(out, sizeof out, seconds * 10'000'000 + 10'000'000, 0x7);
  EXPECT_STREQ(out, "2026-12-18 19:06:08.000 (0007) | ");
  // A clock before 1970 still counts milliseconds within the second, 0-999.
  FormatLogPrefix(out, sizeof out, -1, 0x7);
  EXPECT_STREQ(out, "1969-12-31 23:59:59.999 (0007) | ");
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Logger, ThreadTagIsLowBitsOfFnv1a) {
  // Reference hash computed independently of the logger.
  auto fnv = [](u32 id) {
    u64 h = 0xcbf29ce484222325ull;
    const u8 b[4] = {u8(id), u8(id >> 8), u8(id >> 16), u8(id >> 24)};
    for (u8 c : b) { h ^= c; h *= 0x100000001b3ull; }
    return u32(h & 0xffff);
  };
  for (u32 id : {0u, 1u, 4242u, 0xFFFFFFFFu}) EXPECT_EQ(LogThreadTag(id), fnv(id)) << id;
}

struct TruncationCase {
  int extra;  // message length relative to the room left after the prefix, minus 2
  bool warned;
  size_t lineSize;
};

// A line holds the prefix, the text and CR LF. With extra at 0 the text is room - 2 characters and
// the line fills the capacity exactly; one character more is cut and announced. The CR LF must
// survive the cut.
TEST(Logger, TruncationBoundary) {
  const int room = static_cast<int>(kLogLineCapacity) - kPrefixLength;
  for (const TruncationCase c : {TruncationCase{-1, false, kLogLineCapacity - 1},
                                 TruncationCase{0, false, kLogLineCapacity},
                                 TruncationCase{1, true, kLogLineCapacity},
                                 TruncationCase{5000, true, kLogLineCapacity}}) {
    CollectingSink collected;
    {
      Logger logger(collected.sink());
      const std::string text(static_cast<size_t>(room - 2 + c.extra), 'x');
      LogTo(logger, Error, "%s", text.c_str());
    }
    const auto lines = collected.lines();
    ASSERT_EQ(lines.size(), c.warned ? 2u : 1u) << c.extra;
    if (c.warned) {
      // The notice arrives before the shortened line. Building the string from sizeof includes the
      // terminating zero, which is part of what the sink receives.
      EXPECT_EQ(lines[0], std::string(kLogTruncated, sizeof kLogTruncated));
    }
    const std::string& line = lines.back();
    EXPECT_EQ(line.size(), c.lineSize) << c.extra;
    EXPECT_EQ(line.substr(line.size() - 3), "x\r\n");
  }
}

TEST(Logger, NoticesCarryTheirZeroByteAndPrintWithoutIt) {
  EXPECT_EQ(sizeof kLogSerializeFailed, 35u);
  EXPECT_EQ(sizeof kLogTruncated, 84u);
  EXPECT_EQ(sizeof kLogReallocFailed, 52u);
  EXPECT_EQ(sizeof kLogAllocFailed, 53u);
  testing::internal::CaptureStdout();
  DefaultLogSink(std::string(kLogTruncated, sizeof kLogTruncated));
  std::fflush(stdout);
  // Comparing with a C string uses its length up to the zero, so a zero byte printed by the sink
  // would make the captured text longer and fail.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kLogTruncated);
}

TEST(Logger, EveryLevelIsAccepted) {
  CollectingSink collected;
  {
    Logger logger(collected.sink());
    for (u32 level : {0u, 1u, 4u, 8u, 16u, 0xFFFFFFFFu}) logger.Post(level, "n", 1);
  }
  EXPECT_EQ(collected.lines().size(), 6u);
}

// Order is promised within a thread, not between the two, so each producer has its own counter.
// The 200 repeated letters show whether text from the other thread got into a line.
TEST(Logger, TwoBusyThreadsDeliverWholeLinesInOrder) {
  constexpr int kPerThread = 2000;
  CollectingSink collected;
  {
    Logger logger(collected.sink());
    auto produce = [&](char who) {
      for (int i = 0; i < kPerThread; ++i) LogTo(logger, Error, "%c %06d %s", who, i, std::string(200, who).c_str());
    };
    std::thread a(produce, 'a'), b(produce, 'b');
    a.join();
    b.join();
  }
  const auto lines = collected.lines();
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  int next[2] = {0, 0};
  static const std::regex body(R"(^.{33}([ab]) (\d{6}) ([ab]{200})\r\n$)");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, body)) << line;
    const int who = m[1].str()[0] - 'a';
    EXPECT_EQ(m[3].str(), std::string(200, m[1].str()[0]));
    EXPECT_EQ(std::stoi(m[2].str()), next[who]++);
  }
}

// The sink takes at least 200 microseconds a line, so a backlog builds up behind it. The vector
// has no lock: it is read after the destructor, which must therefore have finished with the sink
// by then.
TEST(Logger, LinesQueuedAtTeardownAreDelivered) {
  std::vector<std::string> seen;
  {
    Logger logger([&](const std::string& line) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      seen.push_back(line);
    });
    for (int i = 0; i < 300; ++i) LogTo(logger, Error, "line %d", i);
  }
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_NE(seen.back().find("line 299\r\n"), std::string::npos);
}

// An exception from the sink ends the worker for good. Its text goes to standard output once, and
// later calls neither reach the sink nor print.
TEST(Logger, WorkerStopsOnSinkExceptionAndLaterLinesAreDiscarded) {
  int calls = 0;
  testing::internal::CaptureStdout();
  {
    Logger logger([&](const std::string&) {
      ++calls;
      throw std::runtime_error("boom");
    });
    logger.Post(Error, "first", 5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logger.IsRunning() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(logger.IsRunning());
    logger.Post(Error, "second", 6);
    LogTo(logger, Error, "third");
  }
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unhandeled exception in Logger loop: boom");
  EXPECT_EQ(calls, 1);
}

// The process-wide logger in a fresh process: its standard output goes to a
// file, which the last exit handler reads back.
std::string g_capturedStdout;

std::string CapturedOutput() {
  // Text still in the stdio buffer would not be in the file yet.
  std::fflush(stdout);
  const std::vector<u8> bytes = lumetra::test::ReadWholeFile(g_capturedStdout);
  return std::string(bytes.begin(), bytes.end());
}

void RedirectStdout(const char* name) {
  g_capturedStdout = (lumetra::test::TempDir() / name).string();
  if (!std::freopen(g_capturedStdout.c_str(), "w", stdout)) std::_Exit(2);
}

const char kLinePrefix[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \([0-9a-f]{4}\) \| )";

// Runs after the logger's teardown: the lines queued before exit must all be
// there, and a line logged now is printed at once.
void CheckAfterTeardown() {
  LogError("%s", "after teardown\n");
  const std::string out = CapturedOutput();
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += std::string(kLinePrefix) + "Error: queued " + std::to_string(i) + "\n\r\n";
  expected += std::string(kLinePrefix) + "Error: after teardown\n\r\n";
  const bool ok = std::regex_match(out, std::regex(expected));
  // The verdict goes to stderr because a death test matches its pattern against that stream. On a
  // mismatch the whole output is printed instead, which puts it in the failure message.
  std::fprintf(stderr, "%s", ok ? "teardown: ok" : out.c_str());
}

void ExitWithLinesQueued() {
  RedirectStdout("teardown.txt");
  // Registered before the logger exists, so it runs after the logger is gone.
  std::atexit(CheckAfterTeardown);
  // A slow sink keeps the lines queued when exit begins.
  Logger::Instance().SetSink([](const std::string& line) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    DefaultLogSink(line);
  });
  for (int i = 0; i < 5; ++i) LogError("queued %d\n", i);
  // std::exit runs exit handlers and static destructors in reverse order of their registration, so
  // the logger empties its queue before the check. A quick exit would skip both.
  std::exit(0);
}

TEST(LoggerDeathTest, ProcessLoggerDeliversQueuedLinesAtExitAndLaterCallsPrintDirectly) {
  // The threadsafe style starts the test binary again for the child, so the process-wide logger
  // does not exist yet when the function begins.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithLinesQueued(), testing::ExitedWithCode(0), "teardown: ok");
}

#if !defined(LUMETRA_SANITIZE)
// No thread can start under the address-space limit below (a thread stack
// does not fit); the sanitizers reserve more than that limit allows.
void LogWithoutAWorker() {
  RedirectStdout("direct.txt");
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  const rlimit saved = limit;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  if (!statm || std::fscanf(statm, "%llu", &pages) != 1) std::_Exit(3);
  std::fclose(statm);
  // The first field of statm is the current address space in pages. The limit leaves 1 MiB above
  // it, enough for small allocations but not for a usual thread stack. It is the soft limit that
  // changes, so it can be raised again afterwards.
  limit.rlim_cur = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) + (1ull << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
  bool threw = false;
  try {
    LogError("%s", "no worker\n");
  } catch (...) {
    threw = true;
  }
  // The limit is lifted before the output is read and matched, since both allocate memory.
  setrlimit(RLIMIT_AS, &saved);
  const std::string out = CapturedOutput();
  const bool ok = !threw && std::regex_match(out, std::regex(std::string(kLinePrefix) + "Error: no worker\n\r\n"));
  std::fprintf(stderr, "%s", ok ? "direct: ok" : out.c_str());
  std::_Exit(0);
}

TEST(LoggerDeathTest, LogErrorPrintsDirectlyWhenTheWorkerCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogWithoutAWorker(), testing::ExitedWithCode(0), "direct: ok");
}
#endif

TEST(Logger, TicksInMillisecondsAndMicrosecondsAgree) {
  const i64 us = GetTickUs();
  const i64 ms = GetTickMs();
  // The microseconds are read first, so the later millisecond reading cannot be smaller while the
  // clock runs forwards.
  EXPECT_GE(ms, us / 1000);
  EXPECT_LT(ms - us / 1000, 1000);  // read within a second of each other
  EXPECT_GT(ms, 1'600'000'000'000);  // after 2020
}

}  // namespace
}  // namespace Vm::IC

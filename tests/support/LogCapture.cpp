/*
 * Collects log lines for tests by replacing the logger's sink with one that stores them under a
 * mutex. To read them, Lines posts a marker through the same logger and waits until the sink has
 * seen it, so lines delivered ahead of the marker are included. Count and the destructor both go
 * through Lines.
 */
#include "support/LogCapture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/Logger.h"

namespace lumetra::test {

namespace {
constexpr char kMarker[] = "\x01lumetra-log-capture-marker";
}

struct LogCapture::State {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int markers = 0;
};

LogCapture::LogCapture() : state_(new State) {
  Vm::IC::Logger::Instance().SetSink([s = state_](const std::string& line) {
    std::lock_guard<std::mutex> lock(s->m);
    if (line == kMarker) {
      ++s->markers;
    } else {
      s->lines.push_back(line);
    }
    s->cv.notify_all();
  });
}

LogCapture::~LogCapture() {
  Lines();  // drain what is queued before the sink goes back
  Vm::IC::Logger::Instance().SetSink(Vm::IC::DefaultLogSink);
  delete state_;
}

std::vector<std::string> LogCapture::Lines() {
  int target;
  {
    std::lock_guard<std::mutex> lock(state_->m);
    // The lock is released before posting, since the sink takes the same mutex.
    target = state_->markers + 1;
  }
  Vm::IC::Logger::Instance().Post(Vm::IC::Error, kMarker, sizeof kMarker - 1);
  std::unique_lock<std::mutex> lock(state_->m);
  // After ten seconds the wait gives up and the lines received so far are returned.
  state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->markers >= target; });
  return state_->lines;
}

int LogCapture::Count(const std::string& text) {
  int n = 0;
  // Counts matching lines, not occurrences: a line holding the text twice adds one.
  for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace lumetra::test

#pragma once
// Collects the lines of the process-wide logger while in scope.
#include <string>
#include <vector>

namespace lumetra::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Every line delivered so far, after all lines queued before the call.
  std::vector<std::string> Lines();
  // Lines that contain the text.
  int Count(const std::string& text);

 private:
  struct State;
  State* state_;
};

}  // namespace lumetra::test

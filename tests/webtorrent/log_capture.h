#pragma once
// Collects the log lines of a test so that it can look for the system's own texts. Lines also go
// to standard error, for reading a failed run.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace testing_peer {

class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    // Detached tasks may still log after the test: the writer keeps the lines alive.
    logger::SetWriter([s = state_](std::string_view line) {
      std::lock_guard l(s->mu);
      s->lines.emplace_back(line);
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      return base::Error();
    });
  }
  bool Contains(const std::string& needle) { return Count(needle) > 0; }
  int Count(const std::string& needle) {
    std::lock_guard l(state_->mu);
    int n = 0;
    for (const auto& s : state_->lines)
      if (s.find(needle) != std::string::npos) n++;
    return n;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

// Polls `cond` until it holds or `seconds` pass.
template <class F>
bool WaitFor(F cond, double seconds = 10) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testing_peer

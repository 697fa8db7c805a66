#pragma once
// Collects the logger's lines for a test: raw, and parsed into (level, message). Lines also go
// to standard error, for reading a failed run.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace harness {

struct LogEntry {
  std::string level;
  std::string msg;
};

class LogCapture {
 public:
  // With a level, the logger runs at it while the capture lives (and at info afterwards).
  explicit LogCapture(std::optional<logger::Level> level = std::nullopt);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Raw lines holding `needle` anywhere.
  bool Contains(const std::string& needle) const { return Count(needle) > 0; }
  int Count(const std::string& needle) const;

  // Parsed lines: the level and the unquoted message.
  std::vector<LogEntry> Entries() const;
  bool Has(std::string_view level, std::string_view msg) const;
  int CountMsg(std::string_view msg) const;
  bool AnyStartsWith(std::string_view prefix) const;
  std::string Dump() const;

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  // Detached tasks may still log while the capture ends: the writer keeps the lines alive.
  std::shared_ptr<State> state_;
  bool set_level_ = false;
};

// Polls `cond` until it holds or `seconds` pass.
template <class F>
bool WaitFor(F cond, double seconds = 10) {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace harness

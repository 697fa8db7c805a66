#pragma once
// Collects the logger's lines as (level, message) pairs for a test's lifetime.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace natprobe_test {

struct LogEntry {
  std::string level;
  std::string msg;
};

class LogCapture {
 public:
  explicit LogCapture(logger::Level level = logger::Level::Debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const;
  bool Has(std::string_view level, std::string_view msg) const;
  int Count(std::string_view msg) const;
  bool AnyStartsWith(std::string_view prefix) const;
  // The verdict and inconclusive lines, in order.
  std::vector<std::string> Verdicts() const;
  std::string Dump() const;

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

}  // namespace natprobe_test

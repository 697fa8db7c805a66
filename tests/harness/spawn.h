#pragma once
// Child processes for tests written in C++: started with a parent-death signal so that they
// die with the test, stdout readable line by line with a deadline, killed on destruction.
//
//   harness::Child bus({"tests/harness/dbus_bus.sh", dir});
//   std::string address = bus.ReadLine(std::chrono::seconds(5));
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace harness {

class Child {
 public:
  // `env` entries ("NAME=value") are added to the test's own environment.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output without its "\n"; nullopt on end of output or timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one equals `line`; false on timeout or end of output.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// $EDGESEED_SOURCE_DIR and $EDGESEED_BUILD_DIR, set by CTest (fallbacks for a manual run).
std::string SourceDir();
std::string BuildDir();

// A fresh directory under /tmp, removed by the caller.
std::string MakeTempDir(const std::string& prefix);

}  // namespace harness

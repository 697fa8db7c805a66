#pragma once
// Child processes for tests written in C++: started with a parent-death signal so that they
// die with the test, stdout readable line by line with a deadline, killed on destruction.
//
// A program without a slash in its name is looked up in PATH.
//
//   harness::Child bus({"tests/harness/dbus_bus.sh", dir});
//   std::string address = bus.ReadLine(std::chrono::seconds(5));
#include <sys/types.h>

#include <chrono>
#include <memory>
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

// A Node.js script of the source tree that prints "PORT <n>" as its first line once it listens
// (trackers, WebSocket peers); it dies with the test. port() is 0 when it did not start.
class PortScript {
 public:
  PortScript(const std::string& script, const std::vector<std::string>& args,
             std::chrono::milliseconds ready = std::chrono::seconds(60));
  int port() const { return port_; }
  // Kills the script now rather than at destruction.
  void Stop() { child_.reset(); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// $EDGESEED_SOURCE_DIR and $EDGESEED_BUILD_DIR, set by CTest (fallbacks for a manual run).
std::string SourceDir();
std::string BuildDir();

// A fresh directory under /tmp, removed by the caller.
std::string MakeTempDir(const std::string& prefix);

}  // namespace harness

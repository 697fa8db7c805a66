#pragma once
// C++ side of the browser harness: starts driver.cjs (headless Chromium with a scriptable WebRTC
// peer) as a child process and talks JSON lines with it. Run the test program under netns-run.
// Commands and their arguments: docs/browser-harness.md.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harness {

// The payload the page sends for {"kind":..,"size":..} without explicit data.
std::string PatternPayload(std::string_view kind, size_t size);
std::string Sha1Hex(std::string_view bytes);

class BrowserDriver {
 public:
  // Starts node + Chromium and waits for the page to be ready (up to `timeout`).
  // On failure returns nullptr and sets *error.
  static std::unique_ptr<BrowserDriver> Start(
      std::string* error, std::chrono::seconds timeout = std::chrono::seconds(60));
  // The same with another driver speaking this protocol, started as `argv` (argv[0] looked up
  // in PATH); e.g. a driver of another page, or one run in another network namespace.
  static std::unique_ptr<BrowserDriver> StartCommand(
      const std::vector<std::string>& argv, std::string* error,
      std::chrono::seconds timeout = std::chrono::seconds(60));
  ~BrowserDriver();  // quits the driver; kills it when it does not end within 10 s

  BrowserDriver(const BrowserDriver&) = delete;
  BrowserDriver& operator=(const BrowserDriver&) = delete;

  // One request; returns the reply object {"ok":true,"result":{...}} or {"ok":false,"error":"..."}.
  // A reply that does not come within `timeout` gives {"ok":false,"error":"timeout: <cmd>"}.
  // Safe to call from several threads at once.
  nlohmann::json Call(std::string_view cmd, nlohmann::json args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Call that must succeed: returns "result", or sets *error and returns null.
  nlohmann::json Must(std::string_view cmd, nlohmann::json args, std::string* error,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  const std::string& user_agent() const { return user_agent_; }

 private:
  BrowserDriver() = default;
  void ReadLoop();
  bool WriteLine(const std::string& line);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::string user_agent_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool ended_ = false;
  std::string start_error_;
  int64_t next_id_ = 1;
  std::map<int64_t, nlohmann::json> replies_;
  std::mutex write_mu_;
};

}  // namespace harness

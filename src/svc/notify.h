#pragma once
// Readiness and liveness for the service manager. Under systemd (Type=notify) the unit's start
// completes with READY=1, STATUS= says what the node serves, and WATCHDOG=1 arrives every half
// of the unit's WatchdogSec= for as long as the watched loops (svc/progress.h) make progress.
// Outside systemd (no NOTIFY_SOCKET) each of these does nothing.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "svc/progress.h"

namespace svc {

// READY=1 with the given STATUS= line.
void NotifyReady(const std::string& status);
void NotifyStatus(const std::string& status);

// Tells a stuck loop from an idle or a busy one: a loop is stuck when it was inside a turn at
// the previous look and has finished none since.
class StallCheck {
 public:
  // The name of the first loop stuck since the previous call, or nullptr.
  const char* Look();

 private:
  struct Seen {
    uint32_t inside = 0;
    uint64_t done = 0;
  };
  std::array<Seen, kLoopCount> last_{};
};

// Sends WATCHDOG=1 every half period while no loop is stuck; when one is, the pings stop (the
// service manager then restarts the node) and STATUS= names the loop. The period is the one the
// service manager asks for (WATCHDOG_USEC); without it Start does nothing.
class Watchdog {
 public:
  Watchdog() = default;
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // `status` is the STATUS= line to restore once a stuck loop moves again.
  base::Error Start(std::string status);
  void Stop();

 private:
  void Run(std::chrono::microseconds period);

  std::string status_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace svc

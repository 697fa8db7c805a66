/*
 * Service state goes out through sd_notify, and one thread decides whether the keep-alive may be
 * sent. That thread alternates between comparing the loops' counters and a timed wait on cv_,
 * holding mu_ except while it waits. Stop sets stop_ under the same mutex, so the wake-up cannot
 * be missed, then joins the thread.
 */
#include "svc/notify.h"

#include <systemd/sd-daemon.h>

#include <utility>

#include "base/thread_start.h"

namespace svc {

void NotifyReady(const std::string& status) {
  const std::string state = "READY=1\nSTATUS=" + status;
  sd_notify(0, state.c_str());
}

void NotifyStatus(const std::string& status) {
  const std::string state = "STATUS=" + status;
  sd_notify(0, state.c_str());
}

const char* StallCheck::Look() {
  const char* stuck = nullptr;
  for (int i = 0; i < kLoopCount; ++i) {
    const auto loop = static_cast<Loop>(i);
    const LoopProgress& p = ProgressOf(loop);
    Seen now{p.inside.load(std::memory_order_relaxed), p.done.load(std::memory_order_relaxed)};
    // Counts of inside 1, done 7 at both looks mean stuck; done 8 at the second means busy. Later
    // loops are still recorded after a hit.
    if (!stuck && now.inside > 0 && last_[i].inside > 0 && now.done == last_[i].done)
      stuck = NameOf(loop);
    last_[i] = now;
  }
  return stuck;
}

Watchdog::~Watchdog() {
  Stop();
}

base::Error Watchdog::Start(std::string status) {
  uint64_t usec = 0;
  // No watchdog and a failed query both count as success with no thread.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return {};
  // Set before the thread starts, because Run reads it.
  status_ = std::move(status);
  const std::chrono::microseconds period{usec};
  auto started = base::StartThread("svc-watchdog", [this, period] { Run(period); });
  if (!started.ok()) return started.err;
  thread_ = std::move(started.value);
  return {};
}

void Watchdog::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The service manager's own clock decides; a tick of half its period leaves a ping a whole
// half period to arrive.
void Watchdog::Run(std::chrono::microseconds period) {
  StallCheck check;
  const char* reported = nullptr;
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stop_) {
    const char* stuck = check.Look();
    if (!stuck) sd_notify(0, "WATCHDOG=1");
    if (stuck != reported) {
      NotifyStatus(stuck
                       ? std::string("Not responding: the ") + stuck + " loop is stuck in one turn"
                       : status_);
      reported = stuck;
    }
    // Stepping from the previous deadline keeps the time spent looking from adding up.
    next += period / 2;
    cv_.wait_until(lock, next, [this] { return stop_; });
  }
}

}  // namespace svc

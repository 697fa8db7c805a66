// The service manager's side of readiness and the watchdog: a datagram socket named by
// NOTIFY_SOCKET, as systemd gives one, and loops whose turns the test holds open or lets finish.
#include "svc/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/thread_start.h"
#include "svc/progress.h"

namespace svc {
namespace {

using namespace std::chrono_literals;

TEST(StallCheck, TellsStuckFromIdleAndBusy) {
  StallCheck check;
  EXPECT_EQ(check.Look(), nullptr) << "nothing has run";
  EXPECT_EQ(check.Look(), nullptr) << "idle between turns";
  {
    Turn t(Loop::kWebRtc);
    EXPECT_EQ(check.Look(), nullptr) << "a turn just begun";
    { Turn other(Loop::kControlWriter); }
    EXPECT_STREQ(check.Look(), "rtc-loop") << "still in the same turn, the other loop moved";
    EXPECT_STREQ(check.Look(), "rtc-loop");
  }
  EXPECT_EQ(check.Look(), nullptr) << "the turn ended";
  {
    Turn t(Loop::kControlWriter);
    EXPECT_EQ(check.Look(), nullptr);
    { Turn nested(Loop::kControlWriter); }  // another instance finishing turns is progress
    EXPECT_EQ(check.Look(), nullptr);
    EXPECT_STREQ(check.Look(), "ws-writer");
  }
  { Turn t(Loop::kControlWriter); }
  EXPECT_EQ(check.Look(), nullptr);
}

// A bound datagram socket and the environment that points the notifier at it.
class ServiceManager {
 public:
  explicit ServiceManager(std::chrono::microseconds watchdog) {
    path_ = "/tmp/es-notify-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    ::setenv("WATCHDOG_USEC", std::to_string(watchdog.count()).c_str(), 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  }
  ~ServiceManager() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next datagram within `wait`.
  std::optional<std::string> Next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Datagrams until one equal to `want` arrives or `wait` passes; counts the pings seen.
  bool WaitFor(const std::string& want, std::chrono::milliseconds wait, int* pings = nullptr) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto m = Next(left);
      if (!m) return false;
      if (pings && *m == "WATCHDOG=1") ++*pings;
      if (*m == want) return true;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Notify, ReadyCarriesTheStatus) {
  ServiceManager sm(0us);
  NotifyReady("Serving the store /x");
  EXPECT_EQ(sm.Next(2000ms), "READY=1\nSTATUS=Serving the store /x");
}

TEST(Watchdog, PingsOnlyWhileTheLoopsMove) {
  ServiceManager sm(200ms);  // pings every 100 ms
  Watchdog w;
  ASSERT_FALSE(w.Start("Serving"));
  int pings = 0;
  ASSERT_TRUE(sm.WaitFor("WATCHDOG=1", 2000ms));
  ASSERT_TRUE(sm.WaitFor("WATCHDOG=1", 2000ms));

  std::optional<Turn> hung;
  hung.emplace(Loop::kWebRtc);
  ASSERT_TRUE(sm.WaitFor("STATUS=Not responding: the rtc-loop loop is stuck in one turn", 3000ms));
  // From the report on, not one ping while the turn stays open.
  EXPECT_FALSE(sm.WaitFor("WATCHDOG=1", 1000ms, &pings));
  EXPECT_EQ(pings, 0);

  hung.reset();
  EXPECT_TRUE(sm.WaitFor("WATCHDOG=1", 2000ms)) << "pings resume once the loop moves";
  EXPECT_TRUE(sm.WaitFor("STATUS=Serving", 2000ms));
  w.Stop();
}

TEST(Watchdog, RefusedThreadIsAnErrorNotTheEnd) {
  ServiceManager sm(200ms);
  base::FailNextThreadStarts(1);
  Watchdog w;
  base::Error err = w.Start("Serving");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("start svc-watchdog thread: ", 0), 0u) << err.text();
  EXPECT_EQ(sm.Next(300ms), std::nullopt);
}

TEST(Watchdog, NothingWithoutAPeriod) {
  ServiceManager sm(0us);
  ::unsetenv("WATCHDOG_USEC");
  Watchdog w;
  EXPECT_FALSE(w.Start("Serving"));
  EXPECT_EQ(sm.Next(300ms), std::nullopt);
}

}  // namespace
}  // namespace svc

// The probe against a real RFC 5780 server: coturn listening on two loopback addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/stun/attributes.h"
#include "probe_fixture.h"
#include "ws/natprobe/natprobe.h"

namespace natprobe_test {
namespace {

namespace fs = std::filesystem;

// Tries the bind for real and closes the socket at once, so a true result says only that the port
// was free at that moment. When no socket could be made, fd is -1, the bind fails too and the port
// counts as taken.
bool Bindable(int type, const char* ip, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// A port p with p and p+1 free for UDP and TCP on both addresses coturn listens on.
uint16_t FreePortPair() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Candidates lie in 20000 to 49999, so p + 1 still fits in 16 bits. The process id spreads
    // parallel test runs apart: id 1000 starts at 20000 + 7000 = 27000 and tries 27131 next.
    const auto p = static_cast<uint16_t>(20000 + (getpid() * 7 + attempt * 131) % 30000);
    bool ok = true;
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        // Once ok is false the && skips the remaining binds for this candidate.
        ok = ok && Bindable(type, ip, p) && Bindable(type, ip, static_cast<uint16_t>(p + 1));
      }
    }
    if (ok) return p;
  }
  // 0 stands for no pair found, which the test asserts against through port().
  return 0;
}

// True once `ip:port` answers a Binding request.
bool Answers(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  const auto req = stun::BindingRequest().Encode();
  sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd p{fd, POLLIN, 0};
  uint8_t buf[1024];
  // Any datagram counts as an answer; its content is not decoded. The socket is unconnected, so a
  // port nobody listens on yet reports no error and simply costs the full 200 ms.
  const bool ok = poll(&p, 1, 200) == 1 && recv(fd, buf, sizeof buf, 0) > 0;
  close(fd);
  return ok;
}

// Owns one turnserver child process and its temporary directory. The constructor starts the child
// without waiting for it, Ready() must be called before using the server, and the destructor kills
// the child and deletes the directory.
class Coturn {
 public:
  Coturn() {
    char tmpl[] = "/tmp/natprobe-coturn-XXXXXX";
    // mkdtemp writes the unique name into tmpl, which is why that is a writable array.
    dir_ = mkdtemp(tmpl);
    port_ = FreePortPair();
    const std::string port = std::to_string(port_);
    const std::string alt = std::to_string(port_ + 1);
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--stun-only",
                                     "--listening-ip=127.0.0.1",
                                     "--listening-ip=127.0.0.2",
                                     "--listening-port=" + port,
                                     "--alt-listening-port=" + alt,
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--log-file=stdout",
                                     "--simple-log",
                                     "--pidfile=" + (dir_ / "turn.pid").string(),
                                     "--db=" + (dir_ / "turn.db").string()};
    const std::string logPath = (dir_ / "turn.log").string();
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until execvp. Everything
    // that allocates is done before the fork, leaving the child little more than system calls.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test, also when the test is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the test died between fork and prctl, the death signal would never arrive. A changed
      // parent id reveals that case, which is why the parent's id is read before the fork.
      if (getppid() != parent) _exit(1);
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      execvp("turnserver", argv.data());
      // Reached only when execvp failed. _exit keeps the child from running the test program's
      // exit handlers or flushing its copied buffers; Ready() then sees the child as exited.
      _exit(127);
    }
  }

  ~Coturn() {
    // The check matters: kill with -1 would signal every process the user may signal. pid_ is -1
    // after a failed fork and after Ready() has reaped the child.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Waits until all four listeners answer; false when coturn exited or never came up.
  bool Ready() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      // WNOHANG makes this a poll. A match also reaps the child, so its id may be reused from here
      // on and must be forgotten before the destructor runs.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      const auto alt = static_cast<uint16_t>(port_ + 1);
      // The first silent listener ends the round, so a failed round with one missing answer takes
      // about 200 ms plus the pause below.
      if (Answers("127.0.0.1", port_) && Answers("127.0.0.2", port_) && Answers("127.0.0.1", alt) &&
          Answers("127.0.0.2", alt)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Looks in these three directories only, whereas execvp searches PATH; a turnserver installed
// elsewhere leads to a skipped test.
bool TurnserverInstalled() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    if (access((std::string(dir) + "/turnserver").c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST(NatProbeCoturn, LoopbackHasNoNatToFind) {
  if (!TurnserverInstalled()) GTEST_SKIP() << "coturn is not installed";
  Coturn coturn;
  ASSERT_NE(coturn.port(), 0);
  ASSERT_TRUE(coturn.Ready()) << "coturn did not come up";

  // Taken after coturn is up, so that only what the probe itself opens can change the counts.
  ProcessResources before;
  LogCapture log;
  const std::string primary = "127.0.0.1:" + std::to_string(coturn.port());
  const std::string other = "127.0.0.2:" + std::to_string(coturn.port() + 1);
  natprobe::natProbe("stun:" + primary);

  EXPECT_EQ(log.Verdicts(), std::vector<std::string>({kMapEI, kFilterEI})) << log.Dump();
  EXPECT_TRUE(log.Has("warning", "[natprobe] => NAT mapping behavior: endpoint independent"));
  EXPECT_TRUE(log.Has("warning", "[natprobe] => NAT filtering behavior: endpoint independent"));
  EXPECT_TRUE(log.Has("debug", "[natprobe] \tOTHER-ADDRESS:      " + other)) << log.Dump();
  EXPECT_TRUE(log.AnyStartsWith("[natprobe] \tSOFTWARE: Coturn"));
  EXPECT_TRUE(log.AnyStartsWith("[natprobe] Received XOR-MAPPED-ADDRESS: 127.0.0.1:"));
  // coturn answers the change-address-and-port request from its other address and port.
  EXPECT_TRUE(log.Has("info", "[natprobe] Sending to " + primary + ": (28 bytes)"));
  EXPECT_TRUE(log.AnyStartsWith("[natprobe] Response from " + other + ": ")) << log.Dump();
  before.Check();
}

}  // namespace
}  // namespace natprobe_test

#pragma once
// coturn as a STUN-only server for the stack's browser tests: started on one address, dies with
// the test, and its verbose log can be searched for what it saw.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace rtctest {

class StunServer {
 public:
  explicit StunServer(const std::string& address) {
    char dir[] = "/tmp/edgeseed-turn-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    log_ = dir_ + "/turn.log";
    std::string logArg = "--log-file=" + log_;
    std::string pidArg = "--pidfile=" + dir_ + "/turn.pid";
    std::string dbArg = "--userdb=" + dir_ + "/turn.db";
    std::string listen = "--listening-ip=" + address;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("turnserver", "turnserver", "-n", "-V", "--stun-only", listen.c_str(),
             "--listening-port=3478", "--no-tls", "--no-dtls", "--no-cli", logArg.c_str(),
             "--simple-log", pidArg.c_str(), dbArg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ready_ = Logged("UDP listener opened on: " + address + ":3478", std::chrono::seconds(10));
  }
  ~StunServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  bool Ready() const { return ready_; }

  // Waits up to `limit` for `what` to appear in the log.
  bool Logged(std::string_view what, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::ifstream in(log_);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(what) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::string dir_;
  std::string log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace rtctest

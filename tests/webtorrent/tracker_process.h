#pragma once
// Starts the npm bittorrent-tracker on loopback for a test; it dies with the test process.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_peer {

class TrackerProcess {
 public:
  // Port 0 picks a free one. With a certificate and key the tracker is reached over TLS (wss).
  explicit TrackerProcess(int port = 0, const std::string& certFile = {}, const std::string& keyFile = {})
      : TrackerProcess("tracker_server.mjs", std::to_string(port), certFile, keyFile) {}

  // Another script of this directory that prints "PORT <n>" likewise, with its arguments.
  TrackerProcess(const std::string& scriptName, const std::string& arg, const std::string& certFile = {},
                 const std::string& keyFile = {})
      : tls_(!certFile.empty()) {
    const char* src = std::getenv("EDGESEED_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/webtorrent/" + scriptName;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (certFile.empty())
        execlp("node", "node", script.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      else
        execlp("node", "node", script.c_str(), arg.c_str(), certFile.c_str(), keyFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {};
    if (out && fgets(line, sizeof line, out)) std::sscanf(line, "PORT %d", &port_);
    if (out) fclose(out);
  }
  ~TrackerProcess() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return (tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/announce";
  }

 private:
  bool tls_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing_peer

#pragma once
// A Node.js script of the tests (browser peers, benchmark drivers) run as a child process.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace testing_peer {

// `node <script> <json args>` as a child that dies with this process: lines from its standard
// output, lines to its standard input.
class NodeScript {
 public:
  // `script` relative to the source tree (EDGESEED_SOURCE_DIR, else the working directory).
  NodeScript(const std::string& script, const nlohmann::json& args) {
    const char* src = std::getenv("EDGESEED_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/" + script;
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      // Nothing else of the test (its tracker and channel sockets above all) lives on in the
      // child.
      if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 4096; ++fd) close(fd);
      std::string a = args.dump();
      execlp("node", "node", path.c_str(), a.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~NodeScript() {
    Release();
    if (out_) fclose(out_);
    if (pid_ > 0) {
      // Given a moment to end in order (close its browser), then ended.
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50000);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The next line that starts with `prefix`, without the prefix; nothing at the end of output.
  std::optional<std::string> Line(const std::string& prefix) {
    char buf[1 << 16];
    std::string line;
    while (out_ && fgets(buf, sizeof buf, out_)) {
      line += buf;
      if (line.empty() || line.back() != '\n') continue;
      line.pop_back();
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      line.clear();
    }
    return std::nullopt;
  }
  bool Write(const std::string& line) {
    std::string l = line + "\n";
    return stdin_ >= 0 && write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Ends its standard input (the scripts here then close their browser).
  void Release() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace testing_peer

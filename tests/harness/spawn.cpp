/*
 * Starts a child process whose standard output is a pipe, and reads that pipe line by line against
 * a deadline. Bytes past the returned line wait in buf_ for the next ReadLine, which WaitForLine
 * and PortScript build on. The destructor kills and reaps the child. Helpers at the end find the
 * source and build directories and make temporary ones.
 */
#include "harness/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace harness {

// Throws when the pipe or the fork fails. A program that cannot be executed shows only later: the
// child exits with 127 and ReadLine meets end of output.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Taken only once envs is complete, since its growth would move the strings and leave these
  // pointers dangling.
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);
    // Sockets of the test process (asio opens them without close-on-exec) would otherwise stay
    // open in the child: a connection the test closed would live on at its far end, which then
    // still counts the closed client as present (a tracker keeps relaying to it).
    if (::close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = fds[0];
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // Polling first keeps read from blocking past the deadline. A timeout or an interrupting
    // signal goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// One deadline covers all lines: of 1000 ms, a first line that took 300 leaves 700 for the next.
// Lines that do not match are consumed.
bool Child::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto got = ReadLine(left);
    if (!got) return false;
    if (*got == line) return true;
  }
}

PortScript::PortScript(const std::string& script, const std::vector<std::string>& args,
                       std::chrono::milliseconds ready) {
  std::vector<std::string> argv = {"node", SourceDir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(argv);
  auto line = child_->ReadLine(ready);
  // "PORT 8080" gives 8080, read from offset 5; another first line, or none in time, leaves port_
  // at 0.
  if (line && line->rfind("PORT ", 0) == 0) port_ = std::atoi(line->c_str() + 5);
}

static std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string SourceDir() {
  return envOr("EDGESEED_SOURCE_DIR", ".");
}
std::string BuildDir() {
  return envOr("EDGESEED_BUILD_DIR", "build");
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace harness

/*
 * Runs a driver program as a child process and trades one JSON object per line with it over two
 * pipes. StartCommand forks the child, starts a reader thread and waits for the driver's "ready"
 * event. From then on Call writes a numbered request and sleeps on cv_ until the reader has filed
 * the reply with that id, so replies may come in any order. The destructor ends the process first
 * and joins the reader after.
 */
#include "harness/browser/browser_driver.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace harness {
namespace {

std::string DriverScript() {
  if (const char* dir = std::getenv("EDGESEED_SOURCE_DIR"); dir && *dir) {
    return std::string(dir) + "/tests/harness/browser/driver.cjs";
  }
  return EDGESEED_BROWSER_HARNESS_DIR "/driver.cjs";
}

}  // namespace

std::string PatternPayload(std::string_view kind, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Text repeats a to z. Other kinds repeat 0 to 250, so the pattern drifts against 256-byte
    // blocks: offset 256 holds 5, not 0.
    out[i] = kind == "text" ? static_cast<char>('a' + i % 26) : static_cast<char>(i % 251);
  }
  return out;
}

std::string Sha1Hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::unique_ptr<BrowserDriver> BrowserDriver::Start(std::string* error,
                                                    std::chrono::seconds timeout) {
  return StartCommand({"node", DriverScript()}, error, timeout);
}

std::unique_ptr<BrowserDriver> BrowserDriver::StartCommand(const std::vector<std::string>& argv,
                                                           std::string* error,
                                                           std::chrono::seconds timeout) {
  // A driver that dies must fail the next call, not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // Dies with the test, also when the test is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died before prctl took effect, no signal will come; a changed parent pid reveals
    // that.
    if (getppid() != parent) _exit(127);
    // The copies made by dup2 lose close-on-exec, so 0 and 1 survive exec while the original pipe
    // descriptors close.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // With this write end still open here, read would not report end of output after the driver
  // exits, and the destructor would hang in join.
  close(out_pipe[1]);
  // From here the object owns the process and both pipe ends, so the early returns below clean up
  // through the destructor.
  std::unique_ptr<BrowserDriver> d(new BrowserDriver());
  d->pid_ = pid;
  d->to_child_ = in_pipe[1];
  d->from_child_ = out_pipe[0];
  d->reader_ = std::thread([p = d.get()] { p->ReadLoop(); });

  std::unique_lock lock(d->mu_);
  // A "failed" event does not end this wait; its text is reported once the driver's output ends.
  if (!d->cv_.wait_for(lock, timeout, [&] { return d->ready_ || d->ended_; })) {
    *error = "browser harness did not start within " + std::to_string(timeout.count()) + " s";
    lock.unlock();
    return nullptr;  // the destructor kills the driver
  }
  if (!d->ready_) {
    *error = "browser harness failed to start: " +
             (d->start_error_.empty() ? std::string("driver exited") : d->start_error_);
    lock.unlock();
    return nullptr;
  }
  return d;
}

BrowserDriver::~BrowserDriver() {
  if (pid_ > 0) {
    WriteLine(R"({"cmd":"quit"})");
    close(to_child_);
    to_child_ = -1;
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) usleep(10000);
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // The reader still uses from_child_, so that is closed only after the join.
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
  if (to_child_ >= 0) close(to_child_);
}

// write may take only part of a line, so it is repeated under the lock to keep lines from parallel
// calls whole. The lock is not mu_: a writer stuck on a full pipe must not stop the reader from
// filing replies.
bool BrowserDriver::WriteLine(const std::string& line) {
  std::lock_guard lock(write_mu_);
  if (to_child_ < 0) return false;
  std::string data = line + "\n";
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(to_child_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void BrowserDriver::ReadLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one; the unfinished tail stays in buf for the
    // next read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto msg = nlohmann::json::parse(line, nullptr, false);
      if (msg.is_discarded() || !msg.is_object()) continue;
      std::lock_guard lock(mu_);
      if (msg.contains("event")) {
        if (msg["event"] == "ready") {
          ready_ = true;
          user_agent_ = msg.value("userAgent", "");
        } else if (msg["event"] == "failed") {
          start_error_ = msg.value("error", "");
        }
      } else if (msg.contains("id") && msg["id"].is_number_integer()) {
        int64_t id = msg["id"].get<int64_t>();
        replies_[id] = std::move(msg);
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Lets waiting calls fail at once rather than run into their timeouts.
  ended_ = true;
  cv_.notify_all();
}

nlohmann::json BrowserDriver::Call(std::string_view cmd, nlohmann::json args,
                                   std::chrono::milliseconds timeout) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  nlohmann::json req = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  if (!WriteLine(req.dump())) {
    return {{"ok", false}, {"error", "browser harness is gone"}};
  }
  std::unique_lock lock(mu_);
  bool got = cv_.wait_for(lock, timeout, [&] { return replies_.count(id) > 0 || ended_; });
  // The map decides, not got: a reply filed before the driver ended is still returned. Without
  // one, got being true means ended_ was set.
  auto it = replies_.find(id);
  if (it == replies_.end()) {
    return {{"ok", false},
            {"error", got ? "browser harness ended" : "timeout: " + std::string(cmd)}};
  }
  nlohmann::json reply = std::move(it->second);
  replies_.erase(it);
  return reply;
}

nlohmann::json BrowserDriver::Must(std::string_view cmd, nlohmann::json args, std::string* error,
                                   std::chrono::milliseconds timeout) {
  auto reply = Call(cmd, std::move(args), timeout);
  if (!reply.value("ok", false)) {
    *error = std::string(cmd) + ": " + reply.value("error", std::string("failed"));
    return nullptr;
  }
  return reply["result"];
}

}  // namespace harness

// The node's entry point: command line, working directory, configuration, then either the
// command-line client (program name "cliclient") or the daemon's start-up sequence.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "binfo/binfo.h"
#include "config/config.h"
#include "devinfo/devinfo.h"
#include "exit_status.h"
#include "gc/gc.h"
#include "logger/logger.h"
#include "logger/setup.h"
#include "node_wiring.h"
#include "osys/fdlimit.h"
#include "peer_client_adapter.h"
#include "rest/rest.h"
#include "stor/stor.h"
#include "svc/notify.h"

namespace {

// Filled once from the file before any other task exists; only read afterwards.
config::configStruct g_config;

// Before logging exists everything goes to standard output, one flushed line at a time, so
// that a supervisor reading a pipe sees each line as it happens.
template <class... A>
void say(fmt::format_string<A...> f, A&&... args) {
  std::string text = fmt::format(f, std::forward<A>(args)...);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ---- command line -------------------------------------------------------------------------
// The option syntax operators already script against: one or two dashes, "-confile x" or
// "-confile=x"; parsing stops at the first non-option or at "--"; -h/-help prints the usage.

constexpr const char* kDefaultConfile = "config.yml";

struct CommandLine {
  std::string confile = kDefaultConfile;
  std::vector<std::string> rest;
};

void printUsage(const char* argv0) {
  std::fprintf(stderr,
               "Usage of %s:\n  -confile string\n    \tConfig file (default %s)\n"
               "  -version\n    \tPrint the build information and exit\n",
               argv0, base::Quote(kDefaultConfile).c_str());
}

[[noreturn]] void usageError(const char* argv0, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  printUsage(argv0);
  std::exit(exitstatus::kUsage);
}

// The same text as the local interface's build-information page, so that packaging scripts
// and operators can read the installed build without a configuration or a running daemon.
[[noreturn]] void printVersion() {
  say("{}\n", binfo::Json());
  std::exit(0);
}

// A switch may be written bare or as -name=true/false, as operators know from other daemons.
bool switchValue(const char* argv0, const std::string& name,
                 const std::optional<std::string>& value) {
  if (!value || *value == "true" || *value == "1") return true;
  if (*value == "false" || *value == "0") return false;
  usageError(argv0, fmt::format("invalid boolean value {} for -{}", base::Quote(*value), name));
}

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  int i = 1;
  for (; i < argc; ++i) {
    std::string s = argv[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      usageError(argv[0], "bad flag syntax: " + s);
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "version") {
      if (switchValue(argv[0], name, value)) printVersion();
      continue;
    }
    if (name != "confile") {
      if (name == "h" || name == "help") {
        printUsage(argv[0]);
        std::exit(0);
      }
      usageError(argv[0], "flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= argc) usageError(argv[0], "flag needs an argument: -" + name);
      value = argv[++i];
    }
    cl.confile = *value;
  }
  for (; i < argc; ++i) cl.rest.emplace_back(argv[i]);
  return cl;
}

// ---- program path -------------------------------------------------------------------------

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

std::string baseOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// ---- process guard ------------------------------------------------------------------------

struct LockFile {
  int fd = -1;
};

// The single-instance lock. The file is not truncated before the lock is ours, so a refused
// second instance leaves the running one's pid readable.
base::Result<LockFile> processRunSet(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    base::Error err(fmt::format("already in use: {}", std::strerror(errno)));
    ::close(fd);
    return err;
  }
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    base::Error err(fmt::format("write {}: {}", path, std::strerror(errno)));
    ::close(fd);
    return err;
  }
  return LockFile{fd};
}

base::Error prSetPdeathsig(int signal) {
  if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signal), 0, 0, 0) != 0) {
    return base::Error(fmt::format("PRCTL failed with errno {}", errno));
  }
  return {};
}

// ---- open files -----------------------------------------------------------------------------

// Every stored resource is announced with an offer of its own, each holding sockets until it is
// answered, so the daemon takes all the open files its hard limit allows. The limit is raised
// before any task starts; the line about it waits until "Start..." has opened the log.
std::function<void()> raiseFileLimit() {
  auto before = osys::GetFileLimit();
  auto now = osys::RaiseFileLimit();
  if (!now.ok()) return [err = now.err.text()] { logger::Warn("[RaiseFileLimit] {}", err); };
  const auto soft = now.value.Soft;
  const auto was = before.ok() ? before.value.Soft : soft;
  return [soft, was] { logger::Info("[RaiseFileLimit] open files limit {} (was {})", soft, was); };
}

// The loader's read errors name the file ("open <path>: ...", "read <path>: ..."); anything else
// is the YAML decoder's.
int configFailureStatus(const std::string& path, const base::Error& err) {
  const std::string& text = err.text();
  if (text.rfind("open " + path + ": ", 0) == 0 || text.rfind("read " + path + ": ", 0) == 0)
    return exitstatus::kConfigUnreadable;
  return exitstatus::kConfigInvalid;
}

// ---- client mode --------------------------------------------------------------------------

int runClient(const config::restApiConfig& restapi, const std::string& cmd,
              const std::string& data) {
  wiring::InitRest();
  return rest::cliclient(restapi, cmd, data);
}

// ---- daemon start-up, steps after logging ---------------------------------------------------

void startCatalogue(const std::string& store_root) {
  wiring::StartCatalogue(store_root);
}

void startControlChannel(const config::WssConnConfig& wssconn) {
  wiring::InitRest();
  wiring::StartControlChannel(wssconn);
}

void startLocalInterface(const config::restApiConfig& restapi) {
  wiring::StartLocalInterface(restapi);
}

// Under systemd: the start is complete, this is what the node serves, and from now on the
// watchdog pings while its loops make progress.
void notifyServiceManager(const config::configStruct& c) {
  const std::string local =
      c.RestApi.Enabled ? fmt::format("127.0.0.1:{}", c.RestApi.Port) : std::string("off");
  const std::string status =
      fmt::format("Serving the store {} to browser peers; control server {}; local interface {}",
                  stor::StorageDir(), c.WssConn.Addr, local);
  svc::NotifyReady(status);
  static svc::Watchdog watchdog;
  if (base::Error err = watchdog.Start(status)) logger::Error("[watchdog] {}", err.text());
}

[[noreturn]] void blockForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output (a pipe to a supervisor or a terminal tool) that goes away
  // must not end the node: writes then fail with EPIPE, which the writers ignore.
  std::signal(SIGPIPE, SIG_IGN);
  gc::TuneAllocator();
  const std::string argv0 = argc > 0 ? argv[0] : "edgeseed";
  CommandLine cl = parseCommandLine(argc, argv);

  const std::string dir = dirOf(argv0);
  if (::chdir(dir.c_str()) != 0) {
    say("change working directory to {} failed. chdir {}: {}\n", dir, dir, std::strerror(errno));
    return exitstatus::kWorkingDirectory;
  }

  if (base::Error err = config::loadConfig(cl.confile, g_config)) {
    say("load Config file:({}) failed. {}\n", cl.confile, err.text());
    return configFailureStatus(cl.confile, err);
  }

  const std::string program = baseOf(argv0);
  if (program == "cliclient") {
    if (cl.rest.empty()) {
      say("Usage:\n    {} <cmd> [data]\n", program);
      return exitstatus::kUsage;
    }
    return runClient(g_config.RestApi, cl.rest[0], cl.rest.size() > 1 ? cl.rest[1] : "");
  }

  // A port out of range would be cut to some other port by the socket layer: refused before
  // anything starts.
  if (g_config.RestApi.Enabled) {
    if (base::Error err = rest::CheckPort(g_config.RestApi.Port)) {
      say("{}\n", err.text());
      return exitstatus::kSetting;
    }
  }

  if (base::Error err = config::checkWebtorrent(g_config.Webtorrent)) {
    say("{}\n", err.text());
    return exitstatus::kSetting;
  }
  if (base::Error err = config::checkWssConn(g_config.WssConn)) {
    say("{}\n", err.text());
    return exitstatus::kSetting;
  }
  wiring::SetPeerBounds(g_config.Webtorrent);

  auto lock = processRunSet("./.pid_" + program);
  if (!lock.ok()) {
    say("process run set failed. {}\n", lock.err.text());
    return exitstatus::kLock;
  }

  if (base::Error err = prSetPdeathsig(SIGKILL)) say("prSetPdeathsig set failed. {}\n", err.text());

  devinfo::Init();

  if (base::Error err = stor::Init(g_config.Stor)) {
    say("Stor init failed. {}\n", err.text());
    ::close(lock.value.fd);
    return err.text() == "Not set stor config" ? exitstatus::kSetting : exitstatus::kStorage;
  }

  logger::Init(g_config.Logger, stor::StorageDir());
  gc::Init(g_config.GC);
  auto logFileLimit = raiseFileLimit();

  startCatalogue(stor::StorageDir());
  startControlChannel(g_config.WssConn);
  startLocalInterface(g_config.RestApi);

  logger::Warn("Start...");
  notifyServiceManager(g_config);
  logFileLimit();
  blockForever();
}

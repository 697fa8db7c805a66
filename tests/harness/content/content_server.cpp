/*
 * Runs a Python server as a child process and reads back the log of requests it keeps. The
 * constructor forks, then blocks until the child prints its port or closes its output. Requests
 * and CountRequests reread the log file at each call, so they see what has been written by then.
 * The destructor kills and reaps the child before it deletes the log. MakeTestPki stands apart
 * from the class and writes the key and certificate files that an https server can be given.
 */
#include "harness/content/content_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace testharness {

namespace {

std::string ScriptPath() {
  const char* src = std::getenv("EDGESEED_SOURCE_DIR");
  if (src != nullptr && *src != '\0')
    return std::string(src) + "/tests/harness/content/content_server.py";
  return CONTENT_SERVER_SCRIPT;
}

}  // namespace

ContentServer::ContentServer(Options opts) : opts_(std::move(opts)) {
  log_ = opts_.root + ".requests.log";
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::vector<std::string> args = {
      "python3", ScriptPath(), "--root",    opts_.root,
      "--log",   log_,         "--slow-ms", std::to_string(opts_.slowMs)};
  // Without a certificate the two flags are left out; BaseUrl picks its scheme by the same test.
  if (!opts_.cert.empty()) {
    args.insert(args.end(), {"--cert", opts_.cert, "--key", opts_.key});
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so a child that exits without printing ends this loop
  // instead of blocking it.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  // "PORT 8123" gives 8123; other output leaves port_ at 0 and ok() false.
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
}

ContentServer::~ContentServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::remove(log_.c_str());
}

std::string ContentServer::BaseUrl(const std::string& host) const {
  return (opts_.cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port_);
}

std::vector<std::string> ContentServer::Requests() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    // "GET /a" is returned as "/a"; lines with another prefix are skipped.
    if (line.rfind("GET ", 0) == 0) out.push_back(line.substr(4));
  }
  return out;
}

int ContentServer::CountRequests(const std::string& path) const {
  int n = 0;
  for (const auto& p : Requests()) n += p == path ? 1 : 0;
  return n;
}

TestPki MakeTestPki(const std::string& dir, const std::string& san) {
  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", false};
  const std::string q = "'" + dir + "'";
  {
    // The inner scope closes the stream, so the file is complete before openssl reads it.
    std::ofstream ext(dir + "/ext.cnf");
    ext << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmd =
      "cd " + q + " && openssl req -x509" + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=edgeseed-test-ca"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
      " 2>/dev/null && openssl req" +
      ec +
      " -keyout server.key -out server.csr -subj /CN=edgeseed-test-server 2>/dev/null"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
  // The steps are joined with &&, so one failure stops the rest and leaves ok false.
  pki.ok = std::system(cmd.c_str()) == 0;
  return pki;
}

}  // namespace testharness

#pragma once
// A real local content server for tests (tests/harness/content/content_server.py), started as
// a child process that dies with the test. See the script for the misbehaviour modes chosen by
// the first path element (404, stall, hang, reset, gzip, slow, redirect/<n>).
#include <sys/types.h>

#include <string>
#include <vector>

namespace testharness {

class ContentServer {
 public:
  struct Options {
    std::string root;  // directory whose files are served
    std::string cert;  // with key: serve https
    std::string key;
    int slowMs = 100;  // pause between 1 KiB pieces in "slow" mode
  };
  explicit ContentServer(Options opts);
  ~ContentServer();
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https, or with another host name).
  std::string BaseUrl(const std::string& host = "127.0.0.1") const;
  // Request paths received so far, in order.
  std::vector<std::string> Requests() const;
  int CountRequests(const std::string& path) const;

 private:
  Options opts_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A throw-away CA and a server certificate signed by it, made with the openssl command line.
struct TestPki {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  bool ok = false;
};
// `san` is the server certificate's subjectAltName, e.g. "DNS:localhost".
TestPki MakeTestPki(const std::string& dir, const std::string& san);

}  // namespace testharness

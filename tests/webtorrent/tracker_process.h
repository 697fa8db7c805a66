#pragma once
// Starts the npm bittorrent-tracker on loopback for a test; it dies with the test process.
#include <string>
#include <vector>

#include "harness/spawn.h"

namespace testing_peer {

class TrackerProcess {
 public:
  // Port 0 picks a free one. With a certificate and key the tracker is reached over TLS (wss).
  explicit TrackerProcess(int port = 0, const std::string& certFile = {},
                          const std::string& keyFile = {})
      : TrackerProcess("tracker_server.mjs", std::to_string(port), certFile, keyFile) {}

  // Another script of this directory that prints "PORT <n>" likewise, with its arguments.
  TrackerProcess(const std::string& scriptName, const std::string& arg,
                 const std::string& certFile = {}, const std::string& keyFile = {})
      : tls_(!certFile.empty()),
        script_("tests/webtorrent/" + scriptName,
                certFile.empty() ? std::vector<std::string>{arg}
                                 : std::vector<std::string>{arg, certFile, keyFile}) {}
  void Stop() { script_.Stop(); }
  int port() const { return script_.port(); }
  std::string url(const std::string& host = "127.0.0.1") const {
    return (tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + "/announce";
  }

 private:
  bool tls_ = false;
  harness::PortScript script_;
};

}  // namespace testing_peer

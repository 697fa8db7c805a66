#pragma once
// A STUN server whose every answer a test writes: it listens on the four endpoints an RFC 5780
// server has (primary and other address, each with primary and other port) and answers each
// request with whatever the script returns — from any of its endpoints, late, twice, broken,
// or not at all.
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/stun/address.h"
#include "platform/stun/message.h"

namespace natprobe_test {

class ScriptedResponder {
 public:
  enum Endpoint { kPrimary = 0, kOtherIpPrimaryPort = 1, kOther = 2, kPrimaryIpOtherPort = 3 };

  struct Request {
    int endpoint;  // where it arrived
    stun::Address from;
    stun::Message msg;
    std::optional<uint32_t> change;  // CHANGE-REQUEST flags
  };
  struct Reply {
    int endpoint;  // where it leaves from
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds delay{0};
  };
  using Script = std::function<std::vector<Reply>(const ScriptedResponder&, const Request&)>;

  ScriptedResponder(const std::string& primaryIp, const std::string& otherIp, Script script);
  ~ScriptedResponder();

  stun::Address Addr(int endpoint) const { return addrs_[endpoint]; }
  std::string Primary() const { return addrs_[kPrimary].String(); }
  std::vector<Request> Requests() const;

  // A success response to `r` with XOR-MAPPED-ADDRESS `mapped`, RESPONSE-ORIGIN of the
  // endpoint it is sent from, OTHER-ADDRESS when asked and a SOFTWARE name.
  stun::Message Answer(const Request& r, const stun::Address& mapped, int fromEndpoint,
                       bool withOther = true) const;
  // The endpoint an RFC 5780 server answers `r` from, following its CHANGE-REQUEST.
  static int ChangedEndpoint(const Request& r);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    Reply reply;
    stun::Address to;
  };
  void Run();

  Script script_;
  std::array<int, 4> fds_{-1, -1, -1, -1};
  std::array<stun::Address, 4> addrs_;
  int stop_ = -1;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// An RFC 5780 server behind no NAT: mapped address is the source, answers follow CHANGE-REQUEST.
ScriptedResponder::Script FaithfulServer();

// Open descriptors and threads of this process, to show a run leaves none behind.
int OpenFdCount();
int ThreadCount();

}  // namespace natprobe_test

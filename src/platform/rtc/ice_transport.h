#pragma once
// The ICE transport: one libnice agent with one stream of one UDP component, its candidates,
// consent freshness and the selected pair. Loop thread only, except where marked.
#include <netinet/in.h>
#include <nice/agent.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/rtc/internal.h"
#include "platform/rtc/rtc.h"
#include "platform/rtc_sdp/sdp.h"

namespace rtc::detail {

struct StunServer {
  std::string host;  // an address once resolved
  unsigned port = 3478;
};

// The first STUN server of `urls`, its host resolved; none when there is none or its lookup
// failed (the connection then has its host candidates). Blocks for the lookup: any thread but
// the loop, no lock held.
base::Result<std::optional<StunServer>> StunServerOf(const std::vector<std::string>& urls);

// The addresses host candidates are gathered on: those of every interface that is up, except
// loopback and IPv6 link-local ones. Browsers leave link-local candidates out themselves, so
// they reach nothing, and each address costs every connection a socket of its own.
std::vector<std::string> HostAddresses();

class IceTransport {
 public:
  enum class State { Checking, Connected, Failed };
  struct Events {
    std::function<void(std::span<const uint8_t>)> receive;
    std::function<void(State)> state;
    std::function<void()> gathered;
  };

  // `handle` is the connection's, through which the agent's callbacks find this transport.
  // Gathers on `addresses` only.
  static base::Result<std::unique_ptr<IceTransport>> Create(
      uintptr_t handle, const std::optional<StunServer>& stun,
      const std::vector<std::string>& addresses, Events events);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  // Our credentials and every candidate gathered so far.
  void Describe(DataChannelSession& session) const;
  base::Error Gather(bool controlling);
  void SetRemote(const DataChannelSession& remote, bool controlling);
  // Datagrams sent before a pair is selected wait (a few) and leave once it is.
  void Send(Datagrams datagrams);
  // Between Cork and the matching Uncork, sends are gathered and leave together at the end, in
  // as few system calls as the pair allows.
  void Cork() { ++corked_; }
  void Uncork();
  bool Connected() const { return connected_; }
  std::optional<CandidatePair> SelectedPair() const { return selected_; }

  // Reached from the agent's callbacks.
  void OnReceive(std::span<const uint8_t> data);
  void OnState(guint state);
  void OnGatheringDone() { events_.gathered(); }
  void OnSelectedPair(const NiceCandidate* local, const NiceCandidate* remote);

 private:
  IceTransport(NiceAgent* agent, GMainContext* context, guint stream, Events events)
      : agent_(agent), context_(context), stream_(stream), events_(std::move(events)) {}
  void SendNow(const Datagrams& datagrams);
  // Several datagrams in one system call on the selected pair's socket. Returns how many were
  // dealt with (sent, or dropped for a full buffer); the rest go through the agent one by one.
  size_t SendBatch(const Datagrams& datagrams);
  void ForgetDirectPath();

  NiceAgent* agent_;
  GMainContext* context_;  // shared with a few other agents (AcquireAgentContext)
  guint stream_;
  Events events_;
  bool gathering_ = false;
  bool connected_ = false;
  Datagrams held_;  // waiting for ICE to select a pair
  // While a received datagram is handled, what it causes to be sent (acknowledgements, data its
  // acknowledgement made room for) is gathered here and leaves in one batch afterwards.
  int corked_ = 0;
  Datagrams corkedOut_;
  // The selected pair when it is plain UDP: its socket (a reference we hold) and the remote
  // address, for batched sends.
  GSocket* directSocket_ = nullptr;
  sockaddr_storage directTo_{};
  socklen_t directToLen_ = 0;
  std::optional<CandidatePair> selected_;
};

}  // namespace rtc::detail

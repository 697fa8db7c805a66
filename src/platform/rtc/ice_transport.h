#pragma once
// The ICE transport: one libnice agent with one stream of one UDP component, its candidates,
// consent freshness and the selected pair. An own offer has no agent until its answer arrives:
// an OfferReservation holds its port and candidates meanwhile. Loop thread only, except where
// marked.
#include <netinet/in.h>
#include <nice/agent.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/rtc/consent.h"
#include "platform/rtc/internal.h"
#include "platform/rtc/offer_reservation.h"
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
  // For an own offer (`controlling`) only the port and candidates are taken; the agent comes
  // with the answer.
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
  void OnGatheringDone();
  void OnSelectedPair(const NiceCandidate* local, const NiceCandidate* remote);
  // Reached from the reservation's socket watches and timer.
  void OnReservationReadable(size_t socket);
  void OnReservationTimer();
  // Reached from the timer that ends a held failure's grace.
  void OnGraceEnd();

 private:
  IceTransport(uintptr_t handle, const std::optional<StunServer>& stun,
               std::vector<std::string> addresses, Events events)
      : handle_(handle),
        stun_(stun),
        addresses_(std::move(addresses)),
        events_(std::move(events)) {}
  // The agent, with our credentials, gathering; on `port` when it takes over a reservation's.
  base::Error CreateAgent(std::optional<uint16_t> port);
  void ReportGathered();
  void SendNow(const Datagrams& datagrams);
  // Several datagrams in one system call on the selected pair's socket. Returns how many were
  // dealt with (sent, or dropped for a full buffer); the rest go through the agent one by one.
  size_t SendBatch(const Datagrams& datagrams);
  void ForgetDirectPath();
  void ArmGraceTimer();
  // Selects the agent's failed pair again; false if it has none or refuses.
  bool TakeBackPair();
  void ReportFailed();

  uintptr_t handle_;
  std::optional<StunServer> stun_;
  std::vector<std::string> addresses_;
  std::string ufrag_, pwd_;
  NiceAgent* agent_ = nullptr;
  GMainContext* context_ = nullptr;  // shared with a few other agents (AcquireAgentContext)
  guint stream_ = 0;
  Events events_;
  std::unique_ptr<OfferReservation> reservation_;
  bool controlling_ = false;
  bool gathering_ = false;
  bool gatheredReported_ = false;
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
  // A failure of the agent after connecting, held for a while (consent.h).
  ConsentHold hold_;
  guint graceTimer_ = 0;
  bool failed_ = false;  // reported: final
  bool takingBack_ = false;
};

}  // namespace rtc::detail

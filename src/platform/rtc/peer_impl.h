#pragma once
// The peer connection's implementation, shared by its translation units.
#include <nice/agent.h>
#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/rtc/datachannel.h"
#include "platform/rtc/internal.h"
#include "platform/rtc/rtc.h"

namespace rtc::detail {

using Datagrams = std::vector<std::vector<uint8_t>>;
enum class DtlsRole { Unknown, Client, Server };

class PeerImpl final : public PeerConnection, public std::enable_shared_from_this<PeerImpl> {
 public:
  explicit PeerImpl(Configuration config)
      : config_(std::move(config)), post_(config_.post ? config_.post : NewEventStrand()) {}
  ~PeerImpl() override;

  base::Error Init();

  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label) override;
  base::Result<SessionDescription> CreateOffer() override;
  base::Result<SessionDescription> CreateAnswer() override;
  base::Error SetLocalDescription(const SessionDescription& desc) override;
  base::Error SetRemoteDescription(const SessionDescription& desc) override;
  std::optional<SessionDescription> LocalDescription() override;
  Signal GatheringComplete() override { return gathered_; }
  PeerConnectionState State() override;
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) override;
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) override;
  std::optional<CandidatePair> SelectedCandidatePair() override;
  base::Error Close() override;

  // Opens a channel on a stream of our choosing, parity or not, as a misbehaving peer would.
  base::Result<std::shared_ptr<DataChannel>> OpenOnStream(std::string label, uint16_t sid);

  // Reached from C callbacks through the handle table.
  void OnIceReceive(const uint8_t* data, size_t len);
  void OnIceState(guint state);
  void OnGatheringDone() { gathered_.Set(); }
  void OnSelectedPair(const NiceCandidate* local, const NiceCandidate* remote);
  void OnDtlsTimer();
  void OnHandshakeDeadline();
  void OnSctpOutput(const void* data, size_t len);
  void OnSctpReceive(const uint8_t* data, size_t len, const sctp_rcvinfo& info, int flags);
  // The association's socket has news (data, notifications, room to send).
  void OnSctpEvents() { ScheduleDrain(); }
  // Hands queued sends to the association and reads what it holds, on the loop thread; reads
  // stop while a channel's inbox is full.
  void ScheduleDrain();
  void DrainSctp();

  // Used by channels.
  void CloseChannel(const std::shared_ptr<ChannelImpl>& channel);

 private:
  // Runs `task` through the connection's post, after every event posted before it.
  void Post(std::function<void()> task);
  SendOutcome TrySend(uint16_t sid, uint32_t ppid, std::span<const uint8_t> payload);
  void FlushSends();
  size_t OpenChannelsLocked() const;
  void SetState(PeerConnectionState state);
  void SetStateForce(PeerConnectionState state);
  void Fail();
  // Ends and forgets every channel, with their handlers.
  void DropChannels();
  // Frees the SCTP socket, the SSL object and the agent with its sockets; loop thread, never
  // inside one of their callbacks.
  void ReleaseTransports();
  void ArmDtlsTimerLocked();
  void Disconnect();
  std::string BuildLocalSdp(SdpType type);
  void SetupDtls(DtlsRole role);
  void StartHandshakeIfReady();
  void SendDatagrams(Datagrams out);
  void StartSctp();
  void StopSctp();
  void OnAssocUp();
  void OnAssocDown();
  void OnStreamReset(const sctp_stream_reset_event& ev, size_t len);
  void OnDcep(uint16_t sid, const std::vector<uint8_t>& msg);
  void OpenChannel(const std::shared_ptr<ChannelImpl>& channel);
  int AllocateSidLocked();
  void ResetStream(uint16_t sid);
  void EndAllChannels();

  const Configuration config_;
  const Poster post_;
  uintptr_t id_ = 0;

  std::mutex mu_;
  PeerConnectionState state_ = PeerConnectionState::New;
  bool closed_ = false;
  std::function<void(PeerConnectionState)> onState_;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel_;
  std::optional<DataChannelSession> remote_;
  std::optional<SdpType> remoteType_;
  std::optional<SdpType> localType_;
  bool gatheringStarted_ = false;
  bool everConnected_ = false;
  DtlsRole role_ = DtlsRole::Unknown;
  bool assocUp_ = false;
  int nextSid_ = -1;
  std::map<uint16_t, std::shared_ptr<ChannelImpl>> channels_;
  std::vector<std::shared_ptr<ChannelImpl>> waiting_;  // created before the association was up
  std::map<uint16_t, std::vector<uint8_t>> partial_;
  std::optional<CandidatePair> selected_;
  uint64_t sessionId_ = 0;
  Signal gathered_;

  std::shared_mutex agentMu_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::atomic<bool> iceConnected_{false};
  std::mutex heldMu_;
  Datagrams held_;  // DTLS datagrams waiting for ICE to select a pair

  std::mutex dtlsMu_;
  SSL* ssl_ = nullptr;
  Datagrams outbox_;
  Datagrams early_;
  ExpectedFingerprint expected_;
  bool handshakeStarted_ = false;
  bool handshakeDone_ = false;
  bool dtlsDead_ = false;
  bool dtlsTimerArmed_ = false;

  std::atomic<bool> drainScheduled_{false};
  std::atomic<int> pausedChannels_{0};  // channels whose inbox is full
  std::vector<uint8_t> recvBuf_;        // used on the loop thread only

  // usrsctp frees a closed socket from whichever thread ends its association: feeding it input
  // and closing it must never overlap, or both free it. Taken before dtlsMu_.
  std::mutex sctpInputMu_;
  std::shared_mutex sockMu_;
  struct socket* sock_ = nullptr;
  uint16_t remoteSctpPort_ = 5000;
};

}  // namespace rtc::detail

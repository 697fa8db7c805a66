#pragma once
// The peer connection: the layers composed, and what the caller sees of them.
#include <atomic>
#include <memory>
#include <optional>

#include "platform/rtc/datachannel.h"
#include "platform/rtc/dtls_transport.h"
#include "platform/rtc/ice_transport.h"
#include "platform/rtc/internal.h"
#include "platform/rtc/pacer.h"
#include "platform/rtc/rtc.h"
#include "platform/rtc/sctp_association.h"

namespace rtc::detail {

class PeerImpl final : public PeerConnection,
                       public Layers,
                       public ChannelHost,
                       public std::enable_shared_from_this<PeerImpl> {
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
  PeerConnectionState State() override { return state_.load(); }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) override;
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) override;
  std::optional<CandidatePair> SelectedCandidatePair() override;
  base::Error Close() override;

  // Opens a channel on a stream of our choosing, parity or not, as a misbehaving peer would.
  base::Result<std::shared_ptr<DataChannel>> OpenOnStream(std::string label, uint16_t sid);

  // Layers
  IceTransport* Ice() override { return ice_.get(); }
  DtlsTransport* Dtls() override { return dtls_.get(); }
  SctpAssociation* Sctp() override { return sctp_.get(); }

  // ChannelHost
  void Wake() override;
  void CloseChannel(const std::shared_ptr<ChannelImpl>& channel) override;
  size_t PathWindow() const override { return cwnd_.load(std::memory_order_relaxed); }
  size_t MaxSendSize() const override { return maxSendSize_; }

  // Hands queued sends to the association and reads what it holds; loop thread.
  void Drain();
  // Lets the packets whose time has come leave, and sets the timer for the next; loop thread.
  void Pace();

 private:
  // Loop thread, all of them.
  std::string BuildLocalSdp(SdpType type);
  void StartDtls();
  void StartSctp();
  void OnIceReceive(std::span<const uint8_t> datagram);
  void OnIceState(IceTransport::State state);
  void SetState(PeerConnectionState state, bool force = false);
  void Fail();
  void Disconnect();
  // Frees the SCTP socket, the SSL object and the agent with its sockets; never inside one of
  // their callbacks.
  void ReleaseTransports();
  // Takes the association's window and round trip for the pacer, at most once a millisecond.
  void UpdatePath(int64_t nowUs);
  void ArmPacer(int64_t inUs);

  const Configuration config_;
  const Poster post_;
  uintptr_t handle_ = 0;
  Signal gathered_;
  std::atomic<PeerConnectionState> state_{PeerConnectionState::New};
  std::atomic<bool> drainScheduled_{false};
  std::atomic<size_t> maxSendSize_{kMaxMessageSize};  // lowered by the remote description

  // Loop thread only.
  bool closed_ = false;
  bool everConnected_ = false;
  std::function<void(PeerConnectionState)> onState_;
  std::optional<DataChannelSession> remote_;
  std::optional<SdpType> remoteType_;
  std::optional<SdpType> localType_;
  DtlsRole role_ = DtlsRole::Unknown;
  uint64_t sessionId_ = 0;
  std::unique_ptr<IceTransport> ice_;
  Datagrams early_;  // DTLS datagrams that came before the answer
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SctpAssociation> sctp_;
  std::unique_ptr<DataChannels> channels_;
  std::unique_ptr<Pacer> pacer_;  // between the association and DTLS
  guint paceTimer_ = 0;
  std::atomic<uint32_t> cwnd_{0};  // the last window read, for the channels' writers
  int64_t pathReadUs_ = 0;
};

}  // namespace rtc::detail

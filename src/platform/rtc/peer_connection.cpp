// A peer connection: an ICE transport (libnice), a DTLS transport over it (OpenSSL) and an SCTP
// association over DTLS (usrsctp, AF_CONN) carrying the data channels.
//
// Locks: none here. The layers and this connection's own state live on the loop thread; a public
// call does its work there (CallOnLoop; the loop never waits for another thread) and only the
// state, the drain flag and the gathering signal are read from elsewhere, atomically. A
// channel's queues are shared with the threads that send and read on it under the channel's own
// lock, which is never held while calling out of the channel.
#include <fmt/format.h>

#include "base/random.h"
#include "platform/rtc/peer_impl.h"

namespace rtc::detail {
namespace {

// DTLS datagrams kept from before the answer: the peer's first flight or two.
constexpr size_t kMaxEarlyDatagrams = 32;

}  // namespace

// ---- creation and teardown ----

base::Error PeerImpl::Init() {
  // Off the loop: the STUN host's lookup may block.
  auto stun = StunServerOf(config_.iceServers);
  if (!stun.ok()) return stun.err;
  auto addresses =
      config_.extraLocalAddresses.empty() ? HostAddresses() : config_.extraLocalAddresses;
  uint8_t rnd[8] = {};
  if (!base::RandomBytes(rnd)) return base::Error("no random source for the session id");
  memcpy(&sessionId_, rnd, sizeof rnd);
  sessionId_ &= 0x7fffffffffffffffULL;
  handle_ = RegisterPeer(std::static_pointer_cast<Layers>(shared_from_this()));
  channels_ = std::make_unique<DataChannels>(
      config_.maxChannels, post_, std::static_pointer_cast<ChannelHost>(shared_from_this()));
  base::Error err;
  CallOnLoop([&] {
    IceTransport::Events events{
        .receive = [this](std::span<const uint8_t> d) { OnIceReceive(d); },
        .state = [this](IceTransport::State s) { OnIceState(s); },
        .gathered = [this] { gathered_.Set(); },
    };
    auto ice = IceTransport::Create(handle_, stun.value, addresses, std::move(events));
    if (ice.ok())
      ice_ = std::move(ice.value);
    else
      err = ice.err;
  });
  if (err) UnregisterPeer(handle_);
  return err;
}

namespace {

// What a connection dropped without Close leaves for the loop to free.
struct Leftovers {
  std::unique_ptr<IceTransport> ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpAssociation> sctp;  // freed first
};

}  // namespace

PeerImpl::~PeerImpl() {
  // The last reference may go inside a callback of one of the layers, or on any thread: they
  // are freed in a later turn of the loop, out of reach of every callback from now on.
  UnregisterPeer(handle_);
  if (ice_ || dtls_ || sctp_) {
    auto* left = new Leftovers{std::move(ice_), std::move(dtls_), std::move(sctp_)};
    DeferOnLoop([left] { delete left; });
  }
}

base::Error PeerImpl::Close() {
  auto self = shared_from_this();
  CallOnLoop([&] {
    if (closed_) return;
    closed_ = true;
    SetState(PeerConnectionState::Closed, true);
    onState_ = nullptr;  // handlers may own what owns this connection
    channels_->EndAll(false, true);
    DeferOnLoop([self] {
      self->ReleaseTransports();
      UnregisterPeer(self->handle_);
    });
  });
  return {};
}

void PeerImpl::ReleaseTransports() {
  // In this order: the ABORT still leaves through DTLS (at once, past what waits in the pacer),
  // then close_notify through ICE.
  CancelLoopTimer(paceTimer_);
  if (pacer_) {
    pacer_->Clear();
    pacer_->SetPath(0, 0, 0);
  }
  if (sctp_) sctp_->Close();
  sctp_.reset();
  if (dtls_) dtls_->Shutdown();
  dtls_.reset();
  ice_.reset();
  early_.clear();
}

// ---- state ----

void PeerImpl::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
  CallOnLoop([&] {
    if (!closed_) onState_ = std::move(handler);
  });
}

void PeerImpl::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  CallOnLoop([&] {
    if (!closed_ && state_ != PeerConnectionState::Failed)
      channels_->SetHandler(std::move(handler));
  });
}

void PeerImpl::SetState(PeerConnectionState state, bool force) {
  PeerConnectionState now = state_.load();
  if (now == state) return;
  // Failure is final until the close.
  if (!force && (closed_ || now == PeerConnectionState::Failed)) return;
  state_ = state;
  if (state == PeerConnectionState::Connected) everConnected_ = true;
  if (onState_) post_([handler = onState_, state] { handler(state); });
}

void PeerImpl::Fail() {
  if (closed_ || state_ == PeerConnectionState::Failed) return;
  auto self = shared_from_this();
  SetState(PeerConnectionState::Failed);
  // A failed connection never comes back: everything it holds goes now, whether or not its
  // owner ever closes it.
  channels_->EndAll(false, true);
  DeferOnLoop([self] { self->ReleaseTransports(); });
}

void PeerImpl::Disconnect() {
  SetState(PeerConnectionState::Disconnected);
  channels_->EndAll(true, false);
}

std::optional<CandidatePair> PeerImpl::SelectedCandidatePair() {
  std::optional<CandidatePair> pair;
  CallOnLoop([&] {
    if (!closed_ && ice_) pair = ice_->SelectedPair();
  });
  return pair;
}

// ---- descriptions ----

std::string PeerImpl::BuildLocalSdp(SdpType type) {
  if (!ice_) return "";
  DataChannelSession session;
  ice_->Describe(session);
  session.end_of_candidates = gathered_.IsSet();
  session.fingerprint.algorithm = "sha-256";
  session.fingerprint.value = CertificateFingerprint();
  session.sctp_port = kSctpPort;
  session.max_message_size = kMaxMessageSize;
  session.session_id = sessionId_;
  if (type == SdpType::kOffer) {
    session.setup = DtlsSetup::kActpass;
    return BuildOffer(session);
  }
  session.setup = role_ == DtlsRole::Server ? DtlsSetup::kPassive : DtlsSetup::kActive;
  if (remote_) {
    session.mid = remote_->mid;
    session.media_index = remote_->media_index;
    session.foreign_media = remote_->foreign_media;
  }
  return BuildAnswer(session);
}

base::Result<SessionDescription> PeerImpl::CreateOffer() {
  base::Result<SessionDescription> out = base::Error("peer connection is closed");
  CallOnLoop([&] {
    if (closed_) return;
    if (remoteType_ == SdpType::kOffer) {
      out = base::Error("cannot create an offer while a remote offer is set");
      return;
    }
    out = SessionDescription{SdpType::kOffer, BuildLocalSdp(SdpType::kOffer)};
  });
  return out;
}

base::Result<SessionDescription> PeerImpl::CreateAnswer() {
  base::Result<SessionDescription> out = base::Error("peer connection is closed");
  CallOnLoop([&] {
    if (closed_) return;
    if (remoteType_ != SdpType::kOffer) {
      out = base::Error("cannot create an answer without a remote offer");
      return;
    }
    out = SessionDescription{SdpType::kAnswer, BuildLocalSdp(SdpType::kAnswer)};
  });
  return out;
}

base::Error PeerImpl::SetLocalDescription(const SessionDescription& desc) {
  if (desc.type != SdpType::kOffer && desc.type != SdpType::kAnswer &&
      desc.type != SdpType::kPranswer)
    return base::Error(
        fmt::format("unsupported session description type {}", SdpTypeName(desc.type)));
  if (desc.sdp.empty()) return base::Error("empty session description");
  base::Error err;
  CallOnLoop([&] {
    if (closed_ || !ice_) {
      err = base::Error("peer connection is closed");
    } else if (desc.type == SdpType::kOffer && remoteType_ == SdpType::kOffer) {
      err = base::Error("cannot set a local offer while a remote offer is set");
    } else if (desc.type != SdpType::kOffer && remoteType_ != SdpType::kOffer) {
      err = base::Error("cannot set a local answer without a remote offer");
    } else {
      localType_ = desc.type;
      err = ice_->Gather(desc.type == SdpType::kOffer);
    }
  });
  return err;
}

std::optional<SessionDescription> PeerImpl::LocalDescription() {
  std::optional<SessionDescription> out;
  CallOnLoop([&] {
    if (localType_) out = SessionDescription{*localType_, BuildLocalSdp(*localType_)};
  });
  return out;
}

base::Error PeerImpl::SetRemoteDescription(const SessionDescription& desc) {
  if (desc.type != SdpType::kOffer && desc.type != SdpType::kAnswer &&
      desc.type != SdpType::kPranswer)
    return base::Error(
        fmt::format("unsupported session description type {}", SdpTypeName(desc.type)));
  auto parsed = ParseSdp(desc.sdp);
  if (!parsed.ok()) return base::Error(parsed.error);
  DataChannelSession p = std::move(parsed.value);
  if (p.ice_ufrag.empty() || p.ice_pwd.empty())
    return base::Error("session description without ICE credentials");
  if (p.fingerprint.value.empty())
    return base::Error("session description without a DTLS fingerprint");
  base::Error err;
  CallOnLoop([&] {
    if (closed_ || !ice_) {
      err = base::Error("peer connection is closed");
      return;
    }
    if (remote_) {
      err = base::Error("a remote description is already set");
      return;
    }
    bool offer = desc.type == SdpType::kOffer;
    if (offer && localType_ == SdpType::kOffer) {
      err = base::Error("cannot set a remote offer while a local offer is set");
      return;
    }
    if (!offer && localType_ != SdpType::kOffer) {
      err = base::Error("cannot set a remote answer without a local offer");
      return;
    }
    if (offer)
      role_ = p.setup == DtlsSetup::kActive ? DtlsRole::Server : DtlsRole::Client;
    else
      role_ = p.setup == DtlsSetup::kPassive ? DtlsRole::Client : DtlsRole::Server;
    // RFC 8841: 0 is no limit of the remote's own.
    if (p.max_message_size != 0 && p.max_message_size < kMaxMessageSize)
      maxSendSize_ = static_cast<size_t>(p.max_message_size);
    remote_ = std::move(p);
    remoteType_ = desc.type;
    channels_->SetRole(role_);
    ice_->SetRemote(*remote_, !offer);
    SetState(PeerConnectionState::Connecting);
    StartDtls();
  });
  return err;
}

// ---- the layers' events ----

void PeerImpl::OnIceReceive(std::span<const uint8_t> d) {
  // DTLS records start with a content type of 20..63 (RFC 7983); anything else is not ours.
  if (d.empty() || d[0] < 20 || d[0] > 63 || closed_) return;
  if (!dtls_) {
    // The DTLS state exists only from the answer on: an outstanding offer holds none.
    if (early_.size() < kMaxEarlyDatagrams && state_ != PeerConnectionState::Failed)
      early_.emplace_back(d.begin(), d.end());
    return;
  }
  dtls_->Receive(d);
  // Acknowledgements free send-buffer room, and usrsctp's writable upcall does not always
  // tell: hand queued messages over while we are here.
  if (sctp_) channels_->Flush();
}

void PeerImpl::OnIceState(IceTransport::State state) {
  if (state == IceTransport::State::Connected) {
    if (dtls_) dtls_->Start();
  } else if (state == IceTransport::State::Failed) {
    if (everConnected_)
      Disconnect();
    else
      Fail();
  }
}

void PeerImpl::StartDtls() {
  DtlsTransport::Events events{
      .send =
          [this](Datagrams out) {
            if (ice_) ice_->Send(std::move(out));
          },
      .connected =
          [this] {
            SetState(PeerConnectionState::Connected);
            StartSctp();
          },
      .failed = [this] { Fail(); },
      .data =
          [this](std::span<const uint8_t> record) {
            if (sctp_) sctp_->Input(record);
          },
      .closed =
          [this] {
            if (sctp_) sctp_->Close();
            Disconnect();
          },
  };
  ExpectedFingerprint expected{remote_->fingerprint.algorithm, remote_->fingerprint.value};
  dtls_ = std::make_unique<DtlsTransport>(handle_, role_, std::move(expected), std::move(events));
  for (auto& d : std::exchange(early_, {})) dtls_->Receive(d);
  if (ice_ && ice_->Connected()) dtls_->Start();
}

void PeerImpl::StartSctp() {
  if (closed_) return;
  SctpEvents events{
      .up = [this] { channels_->Up(); },
      .down =
          [this] {
            channels_->Down();
            Disconnect();
          },
      .message = [this](
                     uint16_t sid, uint32_t ppid,
                     std::vector<uint8_t> msg) { channels_->Message(sid, ppid, std::move(msg)); },
      .reset = [this](std::span<const uint16_t> sids, bool in,
                      bool out) { channels_->Reset(sids, in, out); },
  };
  SctpAssociation::Callbacks callbacks{
      .output =
          [this](std::span<const uint8_t> packet) {
            if (!pacer_) return;
            pacer_->Offer(packet, g_get_monotonic_time());
            if (pacer_->Queued() && !paceTimer_) ArmPacer(0);
          },
      .paused = [this] { return channels_->Paused(); },
      .news = [this] { Wake(); },
  };
  pacer_ = std::make_unique<Pacer>([this](std::span<const uint8_t> packet) {
    if (dtls_) dtls_->Write(packet);
  });
  sctp_ = SctpAssociation::Start(handle_, kMaxMessageSize, std::move(events), std::move(callbacks));
  if (!sctp_) {
    Fail();
    return;
  }
  channels_->SetTransport({
      .send =
          [this](uint16_t sid, uint32_t ppid, std::span<const uint8_t> data) {
            return sctp_ ? sctp_->Send(sid, ppid, data) : SendOutcome::Failed;
          },
      .reset =
          [this](uint16_t sid) {
            if (sctp_) sctp_->ResetStream(sid);
          },
  });
  // Only now: our INIT leaves from inside the connect, through sctp_.
  if (!sctp_->Connect(remote_->sctp_port)) Fail();
}

// ---- channels ----

base::Result<std::shared_ptr<DataChannel>> PeerImpl::CreateDataChannel(std::string label) {
  base::Result<std::shared_ptr<DataChannel>> out = base::Error("peer connection is closed");
  CallOnLoop([&] {
    if (closed_) return;
    auto r = channels_->Create(std::move(label));
    if (r.ok())
      out = std::shared_ptr<DataChannel>(r.value);
    else
      out = r.err;
  });
  return out;
}

base::Result<std::shared_ptr<DataChannel>> PeerImpl::OpenOnStream(std::string label, uint16_t sid) {
  base::Result<std::shared_ptr<DataChannel>> out = base::Error("stream not available");
  CallOnLoop([&] {
    if (closed_) return;
    auto r = channels_->OpenOnStream(std::move(label), sid);
    if (r.ok()) out = std::shared_ptr<DataChannel>(r.value);
  });
  return out;
}

void PeerImpl::CloseChannel(const std::shared_ptr<ChannelImpl>& channel) {
  // A later turn: the caller may be a handler run inside the table's own work.
  DeferOnLoop([self = shared_from_this(), channel] {
    if (!self->closed_) self->channels_->Close(channel);
  });
}

void PeerImpl::Wake() {
  if (drainScheduled_.exchange(true)) return;
  DeferOnLoop([handle = handle_] {
    if (auto peer = LookupPeer(handle)) static_cast<PeerImpl*>(peer.get())->Drain();
  });
}

void PeerImpl::Drain() {
  // Cleared first: news arriving during this drain schedules the next one.
  drainScheduled_ = false;
  if (!sctp_) return;
  if (ice_) ice_->Cork();
  UpdatePath(g_get_monotonic_time());
  channels_->Flush();
  sctp_->Drain();
  if (ice_) ice_->Uncork();
}

void PeerImpl::UpdatePath(int64_t nowUs) {
  if (!sctp_ || !pacer_ || nowUs - pathReadUs_ < 1000) return;
  pathReadUs_ = nowUs;
  SctpAssociation::Path path = sctp_->ReadPath();
  pacer_->SetPath(path.cwndBytes, path.srttMs, nowUs);
  sctp_->FollowWindow(path.cwndBytes);
  cwnd_.store(path.cwndBytes, std::memory_order_relaxed);
}

void PeerImpl::ArmPacer(int64_t inUs) {
  // GLib's timers count whole milliseconds; what falls due meanwhile leaves within the burst
  // allowance when the timer fires.
  auto ms = std::chrono::milliseconds(std::max<int64_t>(1, (inUs + 999) / 1000));
  paceTimer_ = StartLoopTimer(ms, [handle = handle_] {
    if (auto peer = LookupPeer(handle)) static_cast<PeerImpl*>(peer.get())->Pace();
  });
}

void PeerImpl::Pace() {
  paceTimer_ = 0;
  if (!pacer_ || !sctp_) return;
  int64_t now = g_get_monotonic_time();
  UpdatePath(now);
  if (ice_) ice_->Cork();
  int64_t next = pacer_->Release(now);
  if (ice_) ice_->Uncork();
  if (next >= 0) ArmPacer(next);
}

}  // namespace rtc::detail

namespace rtc {

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(const Configuration& config) {
  auto pc = std::make_shared<detail::PeerImpl>(config);
  if (auto err = pc->Init()) return err;
  return std::shared_ptr<PeerConnection>(pc);
}

std::string_view StateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "unknown";
}

}  // namespace rtc

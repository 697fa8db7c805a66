// A peer connection: one ICE stream (libnice), DTLS 1.2 over it (OpenSSL), and one SCTP
// association over DTLS (usrsctp, AF_CONN) carrying the data channels.
//
// Locks (never nested, never held across a call into usrsctp or libnice that can call back):
//   mu_       connection state, descriptions, channel table, handlers
//   dtlsMu_   the SSL object and its datagram outbox
//   sockMu_   the SCTP socket's life: shared while using it, exclusive to close it
//   agentMu_  the ICE agent's life: shared while sending, exclusive to drop it
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <nice/agent.h>
#include <openssl/rand.h>
#include <strings.h>
#include <usrsctp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/timescale.h"
#include "platform/rtc/peer_impl.h"

namespace rtc::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSctpPort = 5000;
constexpr int kSendBuffer = 512 * 1024;  // above the largest message, so one always fits
constexpr int kReceiveBuffer = 256 * 1024;
constexpr uint16_t kStreams = 256;
constexpr uint32_t kPathMtu = 1150;  // DTLS datagrams stay below 1,200 bytes
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr size_t kMaxEarlyDatagrams = 32;

uintptr_t IdOf(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}
void* PtrOf(uintptr_t id) {
  return reinterpret_cast<void*>(id);
}

Candidate FromNice(const NiceCandidate* c) {
  Candidate out;
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, text);
  out.address = text;
  out.port = static_cast<uint16_t>(nice_address_get_port(&c->addr));
  out.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  switch (c->type) {
    case NICE_CANDIDATE_TYPE_HOST: out.type = "host"; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: out.type = "srflx"; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: out.type = "prflx"; break;
    case NICE_CANDIDATE_TYPE_RELAYED: out.type = "relay"; break;
  }
  out.priority = c->priority;
  out.foundation = c->foundation;
  return out;
}

struct StunServer {
  std::string host;  // as written; an address once resolved
  unsigned port = 3478;
};

base::Result<StunServer> ParseStunUrl(const std::string& url) {
  std::string_view rest = url;
  if (rest.substr(0, 5) != "stun:")
    return base::Error(fmt::format("unsupported ICE server URL {:?}", url));
  rest.remove_prefix(5);
  std::string host;
  std::string port = "3478";
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return base::Error(fmt::format("invalid ICE server URL {:?}", url));
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Error(fmt::format("invalid ICE server URL {:?}", url));
      port = rest.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  char* end = nullptr;
  long p = strtol(port.c_str(), &end, 10);
  if (host.empty() || port.empty() || *end != '\0' || p <= 0 || p > 65535)
    return base::Error(fmt::format("invalid ICE server URL {:?}", url));
  return StunServer{host, static_cast<unsigned>(p)};
}

// The STUN host's address, looked up once and kept. A failed lookup is retried only after a
// while, so a broken resolver costs one blocking lookup per minute, not one per connection.
constexpr auto kFailedLookupRetry = std::chrono::seconds(60);

struct Lookup {
  std::string address;  // empty: failed
  Clock::time_point when;
};

std::optional<std::string> ResolveStunHost(const std::string& host) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, Lookup>;
  {
    std::lock_guard lock(mu);
    auto it = cache->find(host);
    if (it != cache->end()) {
      if (!it->second.address.empty()) return it->second.address;
      if (Clock::now() - it->second.when < kFailedLookupRetry) return std::nullopt;
    }
  }
  // No lock held: the lookup may take the resolver's full timeout.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string address;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
    char text[INET6_ADDRSTRLEN] = {};
    const addrinfo* pick = res;
    for (const addrinfo* a = res; a; a = a->ai_next)
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    if (pick->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_addr, text,
                sizeof text);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_addr, text,
                sizeof text);
    freeaddrinfo(res);
    address = text;
  }
  std::lock_guard lock(mu);
  (*cache)[host] = Lookup{address, Clock::now()};
  if (address.empty()) return std::nullopt;
  return address;
}

int SctpOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t);
void SctpUpcall(struct socket*, void* ulp, int);

}  // namespace

void EnsureSctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No threads of its own: its timers run on the loop (SctpClockAcquire), so every SCTP step
    // of every connection happens on the one loop thread.
    usrsctp_init_nothreads(0, SctpOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_max_burst_default(1);
    usrsctp_sysctl_set_sctp_sendspace(kSendBuffer);
    usrsctp_sysctl_set_sctp_recvspace(kReceiveBuffer);
  });
}

namespace {

void IceReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer id) {
  if (auto pc = LookupPeer(IdOf(id))) pc->OnIceReceive(reinterpret_cast<uint8_t*>(buf), len);
}
void IceGatheringDone(NiceAgent*, guint, gpointer id) {
  if (auto pc = LookupPeer(IdOf(id))) pc->OnGatheringDone();
}
void IceStateChanged(NiceAgent*, guint, guint, guint state, gpointer id) {
  if (auto pc = LookupPeer(IdOf(id))) pc->OnIceState(state);
}
void IceSelectedPair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote,
                     gpointer id) {
  if (auto pc = LookupPeer(IdOf(id))) pc->OnSelectedPair(local, remote);
}
gboolean DtlsTimer(gpointer id) {
  if (auto pc = LookupPeer(IdOf(id))) pc->OnDtlsTimer();
  return G_SOURCE_REMOVE;
}
gboolean HandshakeDeadline(gpointer id) {
  if (auto pc = LookupPeer(IdOf(id))) pc->OnHandshakeDeadline();
  return G_SOURCE_REMOVE;
}

int SctpOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  if (auto pc = LookupPeer(IdOf(addr))) pc->OnSctpOutput(buffer, length);
  return 0;
}
void SctpUpcall(struct socket*, void* ulp, int) {
  // Called inside usrsctp, possibly with its locks held: only note the news here.
  if (auto pc = LookupPeer(IdOf(ulp))) pc->OnSctpEvents();
}
gboolean SctpDrain(gpointer id) {
  if (auto pc = LookupPeer(IdOf(id))) pc->DrainSctp();
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---- creation and teardown ----

base::Error PeerImpl::Init() {
  std::optional<StunServer> stun;
  for (const auto& url : config_.iceServers) {
    auto r = ParseStunUrl(url);
    if (!r.ok()) return r.err;
    if (!stun) stun = r.value;  // libnice asks one STUN server
  }
  if (stun) {
    // Without the server's address the connection still has its host candidates.
    auto address = ResolveStunHost(stun->host);
    if (address)
      stun->host = *address;
    else
      stun.reset();
  }
  id_ = RegisterPeer(shared_from_this());
  unsigned char rnd[8];
  RAND_bytes(rnd, sizeof rnd);
  memcpy(&sessionId_, rnd, sizeof rnd);
  sessionId_ &= 0x7fffffffffffffffULL;

  // Consent freshness: a peer that stops answering our checks for 30 s fails the ICE
  // component, so a vanished browser ends the connection instead of holding it for minutes.
  NiceAgent* agent = nice_agent_new_full(LoopContext(), NICE_COMPATIBILITY_RFC5245,
                                         NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  g_object_set(agent, "ice-tcp", FALSE, "upnp", FALSE, NULL);
  if (stun)
    g_object_set(agent, "stun-server", stun->host.c_str(), "stun-server-port", stun->port, NULL);
  for (const auto& a : config_.extraLocalAddresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str())) {
      g_object_unref(agent);
      UnregisterPeer(id_);
      return base::Error(fmt::format("invalid local address {:?}", a));
    }
    nice_agent_add_local_address(agent, &addr);
  }
  stream_ = nice_agent_add_stream(agent, 1);
  nice_agent_set_stream_name(agent, stream_, "application");
  gpointer id = PtrOf(id_);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(IceGatheringDone), id);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(IceStateChanged), id);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(IceSelectedPair), id);
  nice_agent_attach_recv(agent, stream_, 1, LoopContext(), IceReceive, id);
  std::unique_lock lock(agentMu_);
  agent_ = agent;
  return {};
}

PeerImpl::~PeerImpl() {
  // Dropped without Close: tear down what is left. The last reference may go inside a callback
  // of the agent or of usrsctp, so they are freed in a later turn of the loop.
  UnregisterPeer(id_);
  struct socket* s = sock_;
  NiceAgent* agent = agent_;
  guint stream = stream_;
  uintptr_t id = id_;
  if (s || agent)
    DeferOnLoop([s, agent, stream, id] {
      if (s) {
        usrsctp_close(s);
        usrsctp_deregister_address(PtrOf(id));
        SctpClockRelease();
      }
      if (agent) {
        nice_agent_remove_stream(agent, stream);
        g_object_unref(agent);
      }
    });
  if (ssl_) SSL_free(ssl_);
}

base::Error PeerImpl::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  SetStateForce(PeerConnectionState::Closed);
  {
    // Handlers may own what owns this connection.
    std::lock_guard lock(mu_);
    onState_ = nullptr;
    onChannel_ = nullptr;
  }
  DropChannels();
  DeferOnLoop([self = shared_from_this()] {
    self->ReleaseTransports();
    UnregisterPeer(self->id_);
  });
  return {};
}

void PeerImpl::DropChannels() {
  std::vector<std::shared_ptr<ChannelImpl>> channels;
  {
    std::lock_guard lock(mu_);
    for (auto& [sid, ch] : channels_) channels.push_back(ch);
    for (auto& ch : waiting_) channels.push_back(ch);
    channels_.clear();
    waiting_.clear();
  }
  for (auto& ch : channels) ch->End(false);
}

void PeerImpl::ReleaseTransports() {
  StopSctp();
  Datagrams farewell;
  {
    std::lock_guard lock(dtlsMu_);
    if (ssl_ && handshakeDone_ && !dtlsDead_) {
      SSL_shutdown(ssl_);  // close_notify, so the peer ends at once instead of at its timeout
      farewell = std::move(outbox_);
    }
    dtlsDead_ = true;
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    outbox_.clear();
    early_.clear();
  }
  SendDatagrams(std::move(farewell));
  NiceAgent* agent = nullptr;
  {
    std::unique_lock lock(agentMu_);
    std::swap(agent, agent_);
  }
  if (agent) {
    nice_agent_remove_stream(agent, stream_);
    g_object_unref(agent);
  }
  std::lock_guard lock(heldMu_);
  held_.clear();
}

// ---- state ----

PeerConnectionState PeerImpl::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void PeerImpl::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
  std::lock_guard lock(mu_);
  onState_ = std::move(handler);
}

void PeerImpl::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::lock_guard lock(mu_);
  onChannel_ = std::move(handler);
}

void PeerImpl::SetState(PeerConnectionState state) {
  std::function<void(PeerConnectionState)> handler;
  {
    std::lock_guard lock(mu_);
    if (closed_ || state_ == state) return;
    if (state_ == PeerConnectionState::Failed) return;  // failure is final until the close
    state_ = state;
    if (state == PeerConnectionState::Connected) everConnected_ = true;
    handler = onState_;
  }
  if (handler) Post([handler, state] { handler(state); });
}

void PeerImpl::SetStateForce(PeerConnectionState state) {
  std::function<void(PeerConnectionState)> handler;
  {
    std::lock_guard lock(mu_);
    if (state_ == state) return;
    state_ = state;
    handler = onState_;
  }
  if (handler) Post([handler, state] { handler(state); });
}

void PeerImpl::Fail() {
  {
    std::lock_guard lock(dtlsMu_);
    dtlsDead_ = true;
  }
  SetState(PeerConnectionState::Failed);
  // A failed connection never comes back: everything it holds goes now, whether or not its
  // owner ever closes it.
  DropChannels();
  {
    std::lock_guard lock(mu_);
    onChannel_ = nullptr;
  }
  DeferOnLoop([self = shared_from_this()] { self->ReleaseTransports(); });
}

void PeerImpl::Disconnect() {
  SetState(PeerConnectionState::Disconnected);
  EndAllChannels();
}

void PeerImpl::EndAllChannels() {
  std::vector<std::shared_ptr<ChannelImpl>> channels;
  {
    std::lock_guard lock(mu_);
    for (auto& [sid, ch] : channels_) channels.push_back(ch);
    for (auto& ch : waiting_) channels.push_back(ch);
  }
  for (auto& ch : channels) ch->End(true);
}

std::optional<CandidatePair> PeerImpl::SelectedCandidatePair() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  return selected_;
}

// ---- descriptions ----

std::string PeerImpl::BuildLocalSdp(SdpType type) {
  DataChannelSession session;
  {
    std::shared_lock lock(agentMu_);
    if (!agent_) return "";
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    session.ice_ufrag = ufrag ? ufrag : "";
    session.ice_pwd = pwd ? pwd : "";
    g_free(ufrag);
    g_free(pwd);
    GSList* cands = nice_agent_get_local_candidates(agent_, stream_, 1);
    for (GSList* i = cands; i; i = i->next) {
      gchar* line =
          nice_agent_generate_local_candidate_sdp(agent_, static_cast<NiceCandidate*>(i->data));
      if (!line) continue;
      auto parsed = ParseCandidate(line);
      if (parsed.ok()) session.candidates.push_back(std::move(parsed.value));
      g_free(line);
    }
    g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
  session.end_of_candidates = gathered_.IsSet();
  session.fingerprint.algorithm = "sha-256";
  session.fingerprint.value = CertificateFingerprint();
  session.sctp_port = kSctpPort;
  session.max_message_size = kMaxMessageSize;
  std::lock_guard lock(mu_);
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
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("peer connection is closed");
    if (remoteType_ == SdpType::kOffer)
      return base::Error("cannot create an offer while a remote offer is set");
  }
  return SessionDescription{SdpType::kOffer, BuildLocalSdp(SdpType::kOffer)};
}

base::Result<SessionDescription> PeerImpl::CreateAnswer() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("peer connection is closed");
    if (remoteType_ != SdpType::kOffer)
      return base::Error("cannot create an answer without a remote offer");
  }
  return SessionDescription{SdpType::kAnswer, BuildLocalSdp(SdpType::kAnswer)};
}

base::Error PeerImpl::SetLocalDescription(const SessionDescription& desc) {
  bool gather = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("peer connection is closed");
    if (desc.type == SdpType::kOffer) {
      if (remoteType_ == SdpType::kOffer)
        return base::Error("cannot set a local offer while a remote offer is set");
    } else if (desc.type == SdpType::kAnswer || desc.type == SdpType::kPranswer) {
      if (remoteType_ != SdpType::kOffer)
        return base::Error("cannot set a local answer without a remote offer");
    } else {
      return base::Error(
          fmt::format("unsupported session description type {}", SdpTypeName(desc.type)));
    }
    if (desc.sdp.empty()) return base::Error("empty session description");
    localType_ = desc.type;
    gather = !gatheringStarted_;
    gatheringStarted_ = true;
  }
  std::shared_lock lock(agentMu_);
  if (!agent_) return base::Error("peer connection is closed");
  if (desc.type == SdpType::kOffer) g_object_set(agent_, "controlling-mode", TRUE, NULL);
  if (gather && !nice_agent_gather_candidates(agent_, stream_))
    return base::Error("ICE gathering failed to start");
  return {};
}

std::optional<SessionDescription> PeerImpl::LocalDescription() {
  SdpType type;
  {
    std::lock_guard lock(mu_);
    if (!localType_) return std::nullopt;
    type = *localType_;
  }
  return SessionDescription{type, BuildLocalSdp(type)};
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
  DtlsRole role;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("peer connection is closed");
    if (remote_) return base::Error("a remote description is already set");
    if (desc.type == SdpType::kOffer) {
      if (localType_ == SdpType::kOffer)
        return base::Error("cannot set a remote offer while a local offer is set");
      role = p.setup == DtlsSetup::kActive ? DtlsRole::Server : DtlsRole::Client;
    } else {
      if (localType_ != SdpType::kOffer)
        return base::Error("cannot set a remote answer without a local offer");
      role = p.setup == DtlsSetup::kPassive ? DtlsRole::Client : DtlsRole::Server;
    }
    remote_ = p;
    remoteType_ = desc.type;
    role_ = role;
    remoteSctpPort_ = p.sctp_port;
  }
  {
    std::shared_lock lock(agentMu_);
    if (!agent_) return base::Error("peer connection is closed");
    if (desc.type == SdpType::kOffer) g_object_set(agent_, "controlling-mode", FALSE, NULL);
    nice_agent_set_remote_credentials(agent_, stream_, p.ice_ufrag.c_str(), p.ice_pwd.c_str());
    GSList* list = nullptr;
    for (const auto& c : p.candidates) {
      std::string line = "a=" + c.ToAttribute();
      NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
      if (nc) list = g_slist_append(list, nc);
    }
    if (list) nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
  SetState(PeerConnectionState::Connecting);
  // The DTLS state exists only from here on: an outstanding offer holds none.
  RunOnLoop([self = shared_from_this(), role] { self->SetupDtls(role); });
  return {};
}

// ---- ICE ----

void PeerImpl::OnIceState(guint state) {
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    iceConnected_ = true;
    Datagrams held;
    {
      std::lock_guard lock(heldMu_);
      held.swap(held_);
    }
    SendDatagrams(std::move(held));
    StartHandshakeIfReady();
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    bool wasConnected;
    {
      std::lock_guard lock(mu_);
      wasConnected = everConnected_;
    }
    if (wasConnected)
      Disconnect();
    else
      Fail();
  }
}

void PeerImpl::OnSelectedPair(const NiceCandidate* local, const NiceCandidate* remote) {
  std::lock_guard lock(mu_);
  selected_ = CandidatePair{FromNice(local), FromNice(remote)};
}

void PeerImpl::SendDatagrams(Datagrams out) {
  if (out.empty()) return;
  if (!iceConnected_) {
    std::lock_guard lock(heldMu_);
    for (auto& d : out)
      if (held_.size() < kMaxEarlyDatagrams) held_.push_back(std::move(d));
    return;
  }
  std::shared_lock lock(agentMu_);
  if (!agent_) return;
  for (const auto& d : out)
    nice_agent_send(agent_, stream_, 1, d.size(), reinterpret_cast<const gchar*>(d.data()));
}

void PeerImpl::OnIceReceive(const uint8_t* data, size_t len) {
  // DTLS records start with a content type of 20..63 (RFC 7983); anything else is not ours.
  if (len == 0 || data[0] < 20 || data[0] > 63) return;
  Datagrams out;
  std::vector<std::vector<uint8_t>> app;
  bool justDone = false, failed = false, peerClosed = false;
  {
    std::lock_guard lock(dtlsMu_);
    if (dtlsDead_) return;
    if (!ssl_) {
      if (early_.size() < kMaxEarlyDatagrams) early_.emplace_back(data, data + len);
      return;
    }
    BIO_write(SSL_get_rbio(ssl_), data, static_cast<int>(len));
    if (!handshakeDone_) {
      handshakeStarted_ = true;
      int rc = SSL_do_handshake(ssl_);
      ArmDtlsTimerLocked();
      if (rc == 1) {
        handshakeDone_ = justDone = true;
        X509* peer = SSL_get1_peer_certificate(ssl_);
        std::string got = peer ? FingerprintOf(peer, expected_.algorithm) : "";
        if (peer) X509_free(peer);
        if (got.empty() || strcasecmp(got.c_str(), expected_.value.c_str()) != 0) failed = true;
      } else {
        int err = SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
    if (handshakeDone_ && !failed) {
      uint8_t buf[16384];
      for (;;) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          app.emplace_back(buf, buf + n);
          continue;
        }
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN)
          peerClosed = true;
        else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
          peerClosed = true;
        break;
      }
    }
    if (failed || peerClosed) dtlsDead_ = true;
    out = std::move(outbox_);
    outbox_.clear();
  }
  SendDatagrams(std::move(out));
  if (failed) {
    Fail();
    return;
  }
  if (justDone) {
    SetState(PeerConnectionState::Connected);
    StartSctp();
  }
  if (!app.empty()) {
    {
      std::lock_guard lock(sctpInputMu_);
      for (auto& a : app) usrsctp_conninput(PtrOf(id_), a.data(), a.size(), 0);
    }
    // Acknowledgements free send-buffer room, and usrsctp's writable upcall does not always
    // tell: hand queued messages over while we are here.
    FlushSends();
  }
  if (peerClosed) {
    StopSctp();
    Disconnect();
  }
}

// ---- DTLS ----

void PeerImpl::SetupDtls(DtlsRole role) {
  Datagrams early;
  {
    std::lock_guard lock(dtlsMu_);
    if (ssl_ || dtlsDead_) return;
    {
      std::lock_guard l(mu_);
      expected_.algorithm = remote_->fingerprint.algorithm;
      expected_.value = remote_->fingerprint.value;
    }
    ssl_ = SSL_new(DtlsContext());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl_, rbio, NewDatagramWriteBio(&outbox_));
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl_, 1200);
    SetExpectedFingerprint(ssl_, &expected_);
    if (role == DtlsRole::Client)
      SSL_set_connect_state(ssl_);
    else
      SSL_set_accept_state(ssl_);
    early.swap(early_);
  }
  GSource* deadline =
      g_timeout_source_new(static_cast<guint>(base::Scaled(kHandshakeLimit).count()));
  g_source_set_callback(deadline, HandshakeDeadline, PtrOf(id_), nullptr);
  g_source_attach(deadline, LoopContext());
  g_source_unref(deadline);
  for (auto& d : early) OnIceReceive(d.data(), d.size());
  StartHandshakeIfReady();
}

void PeerImpl::StartHandshakeIfReady() {
  if (!iceConnected_) return;
  Datagrams out;
  {
    std::lock_guard lock(dtlsMu_);
    if (!ssl_ || dtlsDead_ || handshakeStarted_ || !SSL_in_connect_init(ssl_)) return;
    handshakeStarted_ = true;
    SSL_do_handshake(ssl_);
    ArmDtlsTimerLocked();
    out = std::move(outbox_);
    outbox_.clear();
  }
  SendDatagrams(std::move(out));
}

void PeerImpl::ArmDtlsTimerLocked() {
  if (dtlsTimerArmed_ || !ssl_ || handshakeDone_ || dtlsDead_) return;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;  // no flight waits for an answer
  auto ms = static_cast<guint>(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1);
  GSource* timer = g_timeout_source_new(ms);
  g_source_set_callback(timer, DtlsTimer, PtrOf(id_), nullptr);
  g_source_attach(timer, LoopContext());
  g_source_unref(timer);
  dtlsTimerArmed_ = true;
}

void PeerImpl::OnDtlsTimer() {
  Datagrams out;
  {
    std::lock_guard lock(dtlsMu_);
    dtlsTimerArmed_ = false;
    if (!ssl_ || dtlsDead_ || handshakeDone_) return;
    DTLSv1_handle_timeout(ssl_);  // retransmits the last flight if its time has come
    ArmDtlsTimerLocked();
    out = std::move(outbox_);
    outbox_.clear();
  }
  SendDatagrams(std::move(out));
}

void PeerImpl::OnHandshakeDeadline() {
  {
    std::lock_guard lock(dtlsMu_);
    if (handshakeDone_ || dtlsDead_) return;
  }
  Fail();
}

void PeerImpl::OnSctpOutput(const void* data, size_t len) {
  Datagrams out;
  {
    std::lock_guard lock(dtlsMu_);
    if (!ssl_ || !handshakeDone_ || dtlsDead_) return;
    SSL_write(ssl_, data, static_cast<int>(len));
    out = std::move(outbox_);
    outbox_.clear();
  }
  SendDatagrams(std::move(out));
}

// ---- SCTP ----

namespace {

// One socket option with the reason it is set; a refused option fails the association.
struct SockOpt {
  int level;
  int name;
  const void* value;
  socklen_t len;
  const char* what;
};

bool Apply(struct socket* s, const SockOpt& o) {
  return usrsctp_setsockopt(s, o.level, o.name, o.value, o.len) == 0;
}

}  // namespace

void PeerImpl::StartSctp() {
  // Loop thread: nothing else touches the socket, so it is complete before anyone can see it.
  EnsureSctp();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  usrsctp_register_address(PtrOf(id_));
  // No receive callback: data stays in the socket until we read it, so a reader that falls
  // behind closes the SCTP receive window instead of growing our queues.
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) {
    usrsctp_deregister_address(PtrOf(id_));
    Fail();
    return;
  }
  SctpClockAcquire();
  {
    std::unique_lock lock(sockMu_);
    sock_ = s;
  }
  usrsctp_set_non_blocking(s, 1);
  usrsctp_set_upcall(s, SctpUpcall, PtrOf(id_));
  const linger abortOnClose{1, 0};
  const int sendBuffer = kSendBuffer;
  const int receiveBuffer = kReceiveBuffer;
  sctp_assoc_value resets{};
  resets.assoc_id = SCTP_ALL_ASSOC;
  resets.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  const int on = 1;
  // Each stream costs memory in both directions for the association's whole life; a peer
  // needs one channel, so a few hundred streams leave ample room.
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  const SockOpt options[] = {
      {SOL_SOCKET, SO_LINGER, &abortOnClose, sizeof abortOnClose,
       "close sends ABORT: a closed connection frees its association at once"},
      {SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer,
       "room for the largest message plus what is in flight"},
      {SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer,
       "the receive window a reader that falls behind closes"},
      {IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &resets, sizeof resets,
       "channels close by resetting their streams (RFC 8831 section 6.7); Firefox also asks "
       "to add streams"},
      {IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on,
       "small messages (DCEP, requests) leave at once instead of waiting to be bundled"},
      {IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on,
       "the stream id and PPID of each message say its channel and kind (RFC 8831 section 6.6)"},
      {IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "the streams this association offers"},
  };
  bool ok = true;
  for (const auto& o : options) ok = ok && Apply(s, o);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT,
                        SCTP_SEND_FAILED_EVENT, SCTP_REMOTE_ERROR, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    ok = ok && Apply(s, {IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev,
                         "the association's coming up, end and stream resets are told"});
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = PtrOf(id_);
  ok = ok && usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remoteSctpPort_);
  // Both sides connect; the INIT collision resolves into one association (RFC 8841 section 9.3).
  ok = ok && (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 ||
              errno == EINPROGRESS);
  sctp_paddrparams pp{};
  memcpy(&pp.spp_address, &remote, sizeof remote);
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kPathMtu;
  ok = ok && Apply(s, {IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp,
                       "a fixed path MTU: DTLS datagrams of 1,150 bytes of SCTP stay under 1,200 "
                       "and Chromium fails the connection on datagrams above 2,048"});
  if (!ok) Fail();
}

void PeerImpl::StopSctp() {
  struct socket* s = nullptr;
  {
    std::unique_lock lock(sockMu_);
    std::swap(s, sock_);
  }
  if (s) {
    std::lock_guard lock(sctpInputMu_);
    usrsctp_close(s);
    usrsctp_deregister_address(PtrOf(id_));
    SctpClockRelease();
  }
}

void PeerImpl::ScheduleDrain() {
  if (drainScheduled_.exchange(true)) return;
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(idle, SctpDrain, PtrOf(id_), nullptr);
  g_source_attach(idle, LoopContext());
  g_source_unref(idle);
}

void PeerImpl::DrainSctp() {
  // Cleared first: news arriving during this drain schedules the next one.
  drainScheduled_ = false;
  FlushSends();
  if (recvBuf_.empty()) recvBuf_.resize(64 * 1024);
  while (pausedChannels_.load() == 0) {
    sctp_rcvinfo info{};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    sockaddr_conn from{};
    socklen_t fromLen = sizeof from;
    int flags = 0;
    ssize_t n;
    {
      std::shared_lock lock(sockMu_);
      if (!sock_) return;
      n = usrsctp_recvv(sock_, recvBuf_.data(), recvBuf_.size(), reinterpret_cast<sockaddr*>(&from),
                        &fromLen, &info, &infoLen, &infoType, &flags);
    }
    if (n <= 0) return;  // nothing more for now (or the association's end, told by a notification)
    if (infoType != SCTP_RECVV_RCVINFO) info = sctp_rcvinfo{};
    OnSctpReceive(recvBuf_.data(), static_cast<size_t>(n), info, flags);
  }
}

void PeerImpl::OnSctpReceive(const uint8_t* data, size_t len, const sctp_rcvinfo& info, int flags) {
  if (flags & MSG_NOTIFICATION) {
    if (len < sizeof(sctp_notification::sn_header)) return;
    const auto* n = reinterpret_cast<const sctp_notification*>(data);
    switch (n->sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        if (len < sizeof(sctp_assoc_change)) break;
        if (n->sn_assoc_change.sac_state == SCTP_COMM_UP)
          OnAssocUp();
        else if (n->sn_assoc_change.sac_state == SCTP_COMM_LOST ||
                 n->sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                 n->sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC)
          OnAssocDown();
        break;
      case SCTP_SHUTDOWN_EVENT: OnAssocDown(); break;
      case SCTP_STREAM_RESET_EVENT: OnStreamReset(n->sn_strreset_event, len); break;
      default: break;
    }
    return;
  }
  uint16_t sid = info.rcv_sid;
  uint32_t ppid = ntohl(info.rcv_ppid);
  std::vector<uint8_t> msg;
  std::shared_ptr<ChannelImpl> channel;
  {
    std::lock_guard lock(mu_);
    auto& part = partial_[sid];
    // A message beyond the size we advertise is dropped whole instead of buffered.
    if (part.size() + len <= kMaxMessageSize)
      part.insert(part.end(), data, data + len);
    else
      part.assign(kMaxMessageSize + 1, 0);
    if (!(flags & MSG_EOR)) return;
    msg.swap(part);
    partial_.erase(sid);
    if (msg.size() > kMaxMessageSize) return;
    auto it = channels_.find(sid);
    if (it != channels_.end()) channel = it->second;
  }
  switch (ppid) {
    case kPpidDcep: OnDcep(sid, msg); break;
    case kPpidString:
    case kPpidBinary:
      if (channel) channel->Deliver(std::move(msg), ppid == kPpidString, pausedChannels_);
      break;
    case kPpidStringEmpty:
    case kPpidBinaryEmpty:
      if (channel) channel->Deliver({}, ppid == kPpidStringEmpty, pausedChannels_);
      break;
    default: break;
  }
}

void PeerImpl::OnDcep(uint16_t sid, const std::vector<uint8_t>& msg) {
  if (msg.empty() || msg[0] != kDcepOpen)
    return;  // an ACK changes nothing: we open on sending OPEN
  if (msg.size() < 12) return;
  size_t labelLen = (msg[8] << 8) | msg[9];
  size_t protoLen = (msg[10] << 8) | msg[11];
  if (12 + labelLen + protoLen > msg.size()) return;
  std::string label(msg.begin() + 12, msg.begin() + 12 + labelLen);
  auto channel = std::make_shared<ChannelImpl>(weak_from_this(), std::move(label), sid, post_);
  std::function<void(std::shared_ptr<DataChannel>)> handler;
  bool refuse = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || channels_.count(sid)) return;
    // The remote opens only on its own streams (odd ones when it is the DTLS server, RFC 8832
    // section 6), and no peer gets more channels than the service gives one.
    int remoteParity = role_ == DtlsRole::Client ? 1 : 0;
    refuse = sid % 2 != remoteParity || OpenChannelsLocked() >= config_.maxChannels;
    if (!refuse) {
      channels_[sid] = channel;
      handler = onChannel_;
    }
  }
  if (refuse) {
    // Resetting the stream tells the peer the channel will not open (RFC 8832 section 5).
    ResetStream(sid);
    return;
  }
  channel->QueueControl({kDcepAck});
  channel->MarkOpen();
  ScheduleDrain();
  if (handler) Post([handler, channel] { handler(channel); });
  Post([channel] { channel->FireOpen(); });
}

size_t PeerImpl::OpenChannelsLocked() const {
  size_t n = 0;
  for (const auto& [sid, ch] : channels_)
    if (!ch->localReset && !ch->remoteReset) ++n;
  return n;
}

int PeerImpl::AllocateSidLocked() {
  if (nextSid_ < 0) nextSid_ = role_ == DtlsRole::Client ? 0 : 1;
  while (channels_.count(static_cast<uint16_t>(nextSid_))) nextSid_ += 2;
  if (nextSid_ >= kStreams) return -1;
  int sid = nextSid_;
  nextSid_ += 2;
  return sid;
}

void PeerImpl::OpenChannel(const std::shared_ptr<ChannelImpl>& channel) {
  std::string label = channel->Label();
  std::vector<uint8_t> open(12, 0);
  open[0] = kDcepOpen;
  open[1] = 0x00;  // reliable, ordered
  open[8] = static_cast<uint8_t>(label.size() >> 8);
  open[9] = static_cast<uint8_t>(label.size());
  open.insert(open.end(), label.begin(), label.end());
  // Queued on the channel, so no data of it can overtake its OPEN.
  channel->QueueControl(std::move(open));
  channel->MarkOpen();
  ScheduleDrain();
  Post([channel] { channel->FireOpen(); });
}

base::Result<std::shared_ptr<DataChannel>> PeerImpl::CreateDataChannel(std::string label) {
  if (label.size() > 65535) return base::Error("data channel label too long");
  auto channel = std::make_shared<ChannelImpl>(weak_from_this(), std::move(label), -1, post_);
  bool openNow = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("peer connection is closed");
    if (assocUp_) {
      int sid = AllocateSidLocked();
      if (sid < 0) return base::Error("no free data channel stream id");
      channel->AssignSid(sid);
      channels_[static_cast<uint16_t>(sid)] = channel;
      openNow = true;
    } else {
      waiting_.push_back(channel);
    }
  }
  if (openNow) OpenChannel(channel);
  return std::shared_ptr<DataChannel>(channel);
}

base::Result<std::shared_ptr<DataChannel>> PeerImpl::OpenOnStream(std::string label, uint16_t sid) {
  auto channel = std::make_shared<ChannelImpl>(weak_from_this(), std::move(label), sid, post_);
  {
    std::lock_guard lock(mu_);
    if (closed_ || !assocUp_ || channels_.count(sid)) return base::Error("stream not available");
    channels_[sid] = channel;
  }
  OpenChannel(channel);
  return std::shared_ptr<DataChannel>(channel);
}

void PeerImpl::OnAssocUp() {
  std::vector<std::shared_ptr<ChannelImpl>> opening;
  {
    std::lock_guard lock(mu_);
    if (assocUp_ || closed_) return;
    assocUp_ = true;
    for (auto& ch : waiting_) {
      int sid = AllocateSidLocked();
      if (sid < 0) break;
      ch->AssignSid(sid);
      channels_[static_cast<uint16_t>(sid)] = ch;
      opening.push_back(ch);
    }
    waiting_.clear();
  }
  for (auto& ch : opening) OpenChannel(ch);
}

void PeerImpl::OnAssocDown() {
  {
    std::lock_guard lock(mu_);
    assocUp_ = false;
  }
  Disconnect();
}

void PeerImpl::OnStreamReset(const sctp_stream_reset_event& ev, size_t len) {
  // Both lengths are the sender's word; the shorter one bounds the stream list we may read.
  size_t total = std::min<size_t>(len, ev.strreset_length);
  if (total < sizeof(sctp_stream_reset_event)) return;
  size_t count = (total - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
  if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
  std::vector<std::shared_ptr<ChannelImpl>> ended;
  std::vector<uint16_t> answer;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < count; ++i) {
      uint16_t sid = ev.strreset_stream_list[i];
      auto it = channels_.find(sid);
      if (it == channels_.end()) continue;
      auto& ch = it->second;
      if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        partial_.erase(sid);
        ch->remoteReset = true;
        if (!ch->localReset) {
          ch->localReset = true;
          answer.push_back(sid);
        }
        ended.push_back(ch);
      }
      if (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) ch->localResetDone = true;
      if (ch->remoteReset && ch->localResetDone) channels_.erase(it);
    }
  }
  for (auto& ch : ended) ch->End(true);
  for (uint16_t sid : answer) ResetStream(sid);
}

void PeerImpl::ResetStream(uint16_t sid) {
  std::shared_lock lock(sockMu_);
  if (!sock_) return;
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = sid;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs,
                     static_cast<socklen_t>(buf.size()));
}

void PeerImpl::CloseChannel(const std::shared_ptr<ChannelImpl>& channel) {
  int sid = channel->StreamId();
  bool reset = false;
  {
    std::lock_guard lock(mu_);
    std::erase(waiting_, channel);
    if (sid >= 0) {
      auto it = channels_.find(static_cast<uint16_t>(sid));
      if (it != channels_.end() && it->second == channel) {
        if (!assocUp_ || closed_) {
          channels_.erase(it);
        } else if (!channel->localReset) {
          channel->localReset = true;
          reset = true;
        }
      }
    }
  }
  if (reset) RunOnLoop([self = shared_from_this(), sid] { self->ResetStream(sid); });
}

SendOutcome PeerImpl::TrySend(uint16_t sid, uint32_t ppid, std::span<const uint8_t> payload) {
  std::shared_lock lock(sockMu_);
  if (!sock_) return SendOutcome::Failed;
  sctp_sndinfo info{};
  info.snd_sid = sid;
  info.snd_flags = SCTP_EOR;
  info.snd_ppid = htonl(ppid);
  errno = 0;
  ssize_t n = usrsctp_sendv(sock_, payload.data(), payload.size(), nullptr, 0, &info, sizeof info,
                            SCTP_SENDV_SNDINFO, 0);
  if (n == static_cast<ssize_t>(payload.size())) return SendOutcome::Sent;
  int err = errno;
  // usrsctp sometimes answers 0 where it means "would block".
  if (n == 0 || (n < 0 && (err == EWOULDBLOCK || err == EAGAIN || err == ENOBUFS || err == 0)))
    return SendOutcome::WouldBlock;
  return SendOutcome::Failed;
}

void PeerImpl::FlushSends() {
  std::vector<std::shared_ptr<ChannelImpl>> channels;
  {
    std::lock_guard lock(mu_);
    if (!assocUp_) return;
    for (auto& [sid, ch] : channels_) channels.push_back(ch);
  }
  auto send = [this](uint16_t sid, uint32_t ppid, std::span<const uint8_t> data) {
    return TrySend(sid, ppid, data);
  };
  for (auto& ch : channels) {
    switch (ch->Flush(send)) {
      case ChannelImpl::FlushResult::DrainedClosing: CloseChannel(ch); break;
      case ChannelImpl::FlushResult::Failed: ch->End(true); break;
      default: break;
    }
  }
}

void PeerImpl::Post(std::function<void()> task) {
  post_(std::move(task));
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

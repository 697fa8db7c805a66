// ICE over libnice: the agent runs on a context the loop thread drives, so every callback arrives
// on the loop thread.
#include "platform/rtc/ice_transport.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/host_port.h"
#include "base/random.h"

namespace rtc::detail {
namespace {

using Clock = std::chrono::steady_clock;

// DTLS datagrams kept while no pair is selected: a handshake flight or two.
constexpr size_t kMaxHeldDatagrams = 32;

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

base::Result<StunServer> ParseStunUrl(const std::string& url) {
  std::string_view rest = url;
  if (rest.substr(0, 5) != "stun:")
    return base::Error(fmt::format("unsupported ICE server URL {:?}", url));
  rest.remove_prefix(5);
  auto hp = base::ParseHostPort(rest, {.default_port = 3478});
  if (!hp.ok())
    return base::Error(fmt::format("invalid ICE server URL {:?}: {}", url, hp.err.text()));
  return StunServer{hp.value.host, hp.value.port};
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

std::mutex debug_mu;
std::shared_ptr<const std::function<void(std::string_view)>> debug_sink;

bool IsLoopbackAddress(const std::string& address) {
  IceCandidate probe;
  probe.address = address;
  probe.port = 9;
  return UnusableRemoteCandidate(probe, false) == "loopback";
}

void DebugLog(std::string_view line) {
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
  {
    std::lock_guard lock(debug_mu);
    sink = debug_sink;
  }
  // Called unlocked: the sink may take locks of its own (the node's logger does).
  if (sink && *sink) (*sink)(line);
}

}  // namespace

std::vector<std::string> HostAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(a6) || IN6_IS_ADDR_LOOPBACK(a6)) continue;
      inet_ntop(AF_INET6, a6, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

namespace {

// GLib blocks a source with descriptors while it dispatches it and unblocks it afterwards, and
// each step signals the context's wake-up eventfd: two writes, a read and an extra poll round
// for every received datagram. libnice calls IceReceive straight from its socket source's
// dispatch, so the source being dispatched is that socket's; letting it recurse skips the block
// and unblock. Recursion itself never happens: nothing on the loop runs a nested main loop.
void SkipBlockingOfCurrentSource() {
  GSource* source = g_main_current_source();
  if (source && !g_source_get_can_recurse(source)) g_source_set_can_recurse(source, TRUE);
}

// Each callback keeps the connection alive while it runs.
void IceReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer handle) {
  SkipBlockingOfCurrentSource();
  auto peer = LookupPeer(HandleOf(handle));
  if (IceTransport* ice = peer ? peer->Ice() : nullptr)
    ice->OnReceive({reinterpret_cast<const uint8_t*>(buf), len});
}
void IceGatheringDone(NiceAgent*, guint, gpointer handle) {
  auto peer = LookupPeer(HandleOf(handle));
  if (IceTransport* ice = peer ? peer->Ice() : nullptr) ice->OnGatheringDone();
}
void IceStateChanged(NiceAgent*, guint, guint, guint state, gpointer handle) {
  auto peer = LookupPeer(HandleOf(handle));
  if (IceTransport* ice = peer ? peer->Ice() : nullptr) ice->OnState(state);
}
void IceSelectedPair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote,
                     gpointer handle) {
  auto peer = LookupPeer(HandleOf(handle));
  if (IceTransport* ice = peer ? peer->Ice() : nullptr) ice->OnSelectedPair(local, remote);
}

}  // namespace

base::Result<std::optional<StunServer>> StunServerOf(const std::vector<std::string>& urls) {
  std::optional<StunServer> stun;
  for (const auto& url : urls) {
    auto r = ParseStunUrl(url);
    if (!r.ok()) return r.err;
    if (!stun) stun = r.value;  // libnice asks one STUN server
  }
  if (stun) {
    auto address = ResolveStunHost(stun->host);
    if (address)
      stun->host = *address;
    else
      stun.reset();
  }
  return stun;
}

namespace {

// ICE credentials (RFC 8839 section 5.4): ice-chars, 4 for the user fragment and 22 for the
// password, the lengths a browser and libnice use themselves.
base::Result<std::string> IceChars(size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes(n);
  if (!base::RandomBytes(bytes)) return base::Error("no random source for the ICE credentials");
  std::string out;
  for (uint8_t b : bytes) out += kChars[b % 64];
  return out;
}

}  // namespace

base::Result<std::unique_ptr<IceTransport>> IceTransport::Create(
    uintptr_t handle, const std::optional<StunServer>& stun,
    const std::vector<std::string>& addresses, Events events) {
  for (const auto& a : addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str()))
      return base::Error(fmt::format("invalid local address {:?}", a));
  }
  auto ufrag = IceChars(4);
  if (!ufrag.ok()) return ufrag.err;
  auto pwd = IceChars(22);
  if (!pwd.ok()) return pwd.err;
  std::unique_ptr<IceTransport> t(new IceTransport(handle, stun, addresses, std::move(events)));
  t->ufrag_ = std::move(ufrag.value);
  t->pwd_ = std::move(pwd.value);
  return t;
}

base::Error IceTransport::CreateAgent(std::optional<uint16_t> port) {
  context_ = AcquireAgentContext();
  // Consent freshness: a peer that stops answering our checks fails the ICE component (about
  // 10 s after the last answer, then held: consent.h), so a vanished browser ends the connection
  // instead of holding it for minutes.
  agent_ = nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245,
                               NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  g_object_set(agent_, "ice-tcp", FALSE, "upnp", FALSE, "controlling-mode", controlling_, NULL);
  if (stun_)
    g_object_set(agent_, "stun-server", stun_->host.c_str(), "stun-server-port", stun_->port, NULL);
  // Given addresses replace the agent's own discovery, which would also take link-local ones.
  for (const auto& a : addresses_) {
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, a.c_str());  // checked at Create
    nice_agent_add_local_address(agent_, &addr);
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  nice_agent_set_stream_name(agent_, stream_, "application");
  if (port) nice_agent_set_port_range(agent_, stream_, 1, *port, *port);
  nice_agent_set_local_credentials(agent_, stream_, ufrag_.c_str(), pwd_.c_str());
  gpointer id = HandlePointer(handle_);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(IceGatheringDone), id);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(IceStateChanged), id);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(IceSelectedPair), id);
  nice_agent_attach_recv(agent_, stream_, 1, context_, IceReceive, id);
  gathering_ = true;
  if (!nice_agent_gather_candidates(agent_, stream_))
    return base::Error("ICE gathering failed to start");
  return {};
}

IceTransport::~IceTransport() {
  CancelLoopTimer(graceTimer_);
  reservation_.reset();
  if (!agent_) return;
  ForgetDirectPath();
  nice_agent_remove_stream(agent_, stream_);
  g_object_unref(agent_);
  ReleaseAgentContext(context_);
}

void IceTransport::Describe(DataChannelSession& session) const {
  session.ice_ufrag = ufrag_;
  session.ice_pwd = pwd_;
  if (!agent_) {
    if (reservation_) reservation_->AddCandidates(session.candidates);
    return;
  }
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

base::Error IceTransport::Gather(bool controlling) {
  if (gathering_ || reservation_ || agent_) return {};
  controlling_ = controlling;
  if (controlling) {
    // An own offer: most are never answered, so they hold sockets, not agents.
    auto r = OfferReservation::Create(handle_, stun_, addresses_);
    if (r.ok()) {
      reservation_ = std::move(r.value);
      if (reservation_->Gathered()) {
        uintptr_t handle = handle_;
        DeferOnLoop([handle] {  // reported in a later turn, as the agent's gathering is
          auto peer = LookupPeer(handle);
          if (IceTransport* ice = peer ? peer->Ice() : nullptr) ice->ReportGathered();
        });
      }
      return {};
    }
    // No port on every address: the agent gathers as it would for an answer.
  }
  return CreateAgent(std::nullopt);
}

void IceTransport::ReportGathered() {
  if (gatheredReported_) return;
  gatheredReported_ = true;
  events_.gathered();
}

void IceTransport::OnGatheringDone() {
  ReportGathered();
}

void IceTransport::OnReservationReadable(size_t socket) {
  if (reservation_ && reservation_->OnReadable(socket)) ReportGathered();
}

void IceTransport::OnReservationTimer() {
  if (reservation_ && reservation_->OnTimer()) ReportGathered();
}

void IceTransport::SetRemote(const DataChannelSession& remote, bool controlling) {
  controlling_ = controlling;
  if (!agent_) {
    // The answer to an own offer: the agent takes the reservation's port, so the candidates the
    // remote has are ours.
    std::optional<uint16_t> port;
    if (reservation_) port = reservation_->Port();
    reservation_.reset();
    if (CreateAgent(port)) {
      uintptr_t handle = handle_;
      DeferOnLoop([handle] {
        auto peer = LookupPeer(handle);
        if (IceTransport* ice = peer ? peer->Ice() : nullptr)
          ice->OnState(NICE_COMPONENT_STATE_FAILED);
      });
      return;
    }
  } else if (!controlling) {
    g_object_set(agent_, "controlling-mode", FALSE, NULL);
  }
  nice_agent_set_remote_credentials(agent_, stream_, remote.ice_ufrag.c_str(),
                                    remote.ice_pwd.c_str());
  // The agent would send checks carrying a remote-chosen user name to whatever address the
  // remote names: never to this host's own services, a multicast group or a broadcast.
  bool loopback = std::any_of(addresses_.begin(), addresses_.end(), IsLoopbackAddress);
  size_t dropped = remote.dropped_candidates;
  std::string first = remote.first_dropped;
  GSList* list = nullptr;
  for (const auto& c : remote.candidates) {
    if (std::string_view why = UnusableRemoteCandidate(c, loopback); !why.empty()) {
      if (dropped++ == 0) first = fmt::format("{} {} ({})", c.address, c.port, why);
      continue;
    }
    std::string line = "a=" + c.ToAttribute();
    NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    if (nc) list = g_slist_append(list, nc);
  }
  if (list) nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  if (dropped)
    DebugLog(fmt::format("remote candidates left out: {}, the first {}", dropped, first));
}

void IceTransport::OnState(guint state) {
  if (failed_ || takingBack_) return;  // taking back: the agent passes through its states at once
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    if (hold_.InSeries()) {
      // Reached again after a failure, on an answer to a check or the peer's nomination: the
      // failure was a lost check or two, and the connection never stopped being connected.
      const bool byItself = hold_.Holding();
      if (byItself) CancelLoopTimer(graceTimer_);
      hold_.OnAgentConnected();
      if (byItself) {
        // libnice takes a pair back on the peer's check but goes on refusing to send on it;
        // selected again, it sends. Not from inside its own callback.
        uintptr_t handle = handle_;
        DeferOnLoop([handle] {
          auto peer = LookupPeer(handle);
          IceTransport* ice = peer ? peer->Ice() : nullptr;
          if (ice && !ice->failed_ && !ice->TakeBackPair()) ice->ReportFailed();
        });
      }
      return;
    }
    if (!connected_) {
      connected_ = true;
      // Before a pair is selected nice_agent_send drops the datagram.
      Send(std::exchange(held_, {}));
    }
    events_.state(State::Connected);
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    if (!connected_) {
      ReportFailed();  // never connected: nothing to wait for
      return;
    }
    // The agent sends nothing meanwhile; batches on the direct path still leave, as RFC 7675
    // gives consent 30 s and the agent gives it up after 10.
    if (!hold_.Holding()) {
      hold_.OnAgentFailed(ConsentHold::Clock::now());
      ArmGraceTimer();
    }
  }
}

void IceTransport::ArmGraceTimer() {
  CancelLoopTimer(graceTimer_);
  uintptr_t handle = handle_;
  graceTimer_ = StartLoopTimer(ConsentHold::kGrace, [handle] {
    auto peer = LookupPeer(handle);
    if (IceTransport* ice = peer ? peer->Ice() : nullptr) ice->OnGraceEnd();
  });
}

void IceTransport::OnGraceEnd() {
  graceTimer_ = 0;  // a one-shot timer is gone once it fired
  if (failed_) return;
  switch (hold_.OnGraceEnd(ConsentHold::Clock::now())) {
    case ConsentHold::Verdict::None: return;
    case ConsentHold::Verdict::Lost: ReportFailed(); return;
    case ConsentHold::Verdict::TakeBack:
      if (!TakeBackPair()) ReportFailed();
      return;
  }
}

bool IceTransport::TakeBackPair() {
  if (!agent_) return false;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_, 1, &local, &remote)) return false;
  // The agent goes on checking consent on the pair and fails it again if no answer comes.
  takingBack_ = true;
  bool ok = nice_agent_set_selected_pair(agent_, stream_, 1, local->foundation, remote->foundation);
  takingBack_ = false;
  if (ok) DebugLog("ICE pair selected again: its consent check went unanswered, its peer did not");
  return ok;
}

void IceTransport::ReportFailed() {
  failed_ = true;
  CancelLoopTimer(graceTimer_);
  // Consent lost or never given: nothing more leaves behind the agent's back.
  ForgetDirectPath();
  events_.state(State::Failed);
}

void IceTransport::OnSelectedPair(const NiceCandidate* local, const NiceCandidate* remote) {
  selected_ = CandidatePair{FromNice(local), FromNice(remote)};
  ForgetDirectPath();
  // A relayed or TCP pair wraps each datagram; only a plain UDP pair is written directly.
  if (local->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
      local->type == NICE_CANDIDATE_TYPE_RELAYED)
    return;
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, 1);
  if (!socket) return;
  sockaddr_storage to{};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
  socklen_t len = to.ss_family == AF_INET    ? sizeof(sockaddr_in)
                  : to.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                             : 0;
  if (len == 0) {
    g_object_unref(socket);
    return;
  }
  directSocket_ = socket;
  directTo_ = to;
  directToLen_ = len;
}

void IceTransport::ForgetDirectPath() {
  if (directSocket_) g_object_unref(std::exchange(directSocket_, nullptr));
  directToLen_ = 0;
}

void IceTransport::OnReceive(std::span<const uint8_t> data) {
  // What the datagram causes (acknowledgements, data its acknowledgement made room for) leaves
  // in one batch. The transport outlives this call: a connection frees its layers in a later
  // loop turn.
  hold_.OnPeerTraffic();
  Cork();
  events_.receive(data);
  Uncork();
}

void IceTransport::Uncork() {
  if (--corked_ > 0 || corkedOut_.empty()) return;
  SendNow(corkedOut_);
  corkedOut_.clear();  // keeps its room: the next received datagram gathers into it again
}

void IceTransport::Send(Datagrams datagrams) {
  if (!connected_) {
    for (auto& d : datagrams)
      if (held_.size() < kMaxHeldDatagrams) held_.push_back(std::move(d));
    return;
  }
  if (corked_) {
    for (auto& d : datagrams) corkedOut_.push_back(std::move(d));
    return;
  }
  SendNow(datagrams);
}

void IceTransport::SendNow(const Datagrams& datagrams) {
  if (!agent_) return;
  size_t done = datagrams.size() > 1 ? SendBatch(datagrams) : 0;
  for (size_t i = done; i < datagrams.size(); ++i) {
    const auto& d = datagrams[i];
    nice_agent_send(agent_, stream_, 1, d.size(), reinterpret_cast<const gchar*>(d.data()));
  }
}

size_t IceTransport::SendBatch(const Datagrams& datagrams) {
  if (!directSocket_) return 0;
  int fd = g_socket_get_fd(directSocket_);
  constexpr size_t kMaxBatch = 64;
  iovec iov[kMaxBatch];
  mmsghdr msgs[kMaxBatch];
  size_t start = 0;
  while (start < datagrams.size()) {
    size_t n = std::min(kMaxBatch, datagrams.size() - start);
    for (size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[start + i];
      iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &directTo_;
      msgs[i].msg_hdr.msg_namelen = directToLen_;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    if (sent > 0) {
      start += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // A full socket buffer drops the rest, as single sends would: SCTP sends them again.
    if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
      return datagrams.size();
    // Anything else (a kernel without sendmmsg, say): the agent takes this pair's traffic again.
    ForgetDirectPath();
    break;
  }
  return start;
}

}  // namespace rtc::detail

namespace rtc {
void SetDebugLog(std::function<void(std::string_view)> sink) {
  auto next = std::make_shared<const std::function<void(std::string_view)>>(std::move(sink));
  std::lock_guard lock(detail::debug_mu);
  // The one before may be running on the loop right now: it goes when that call ends.
  detail::debug_sink = std::move(next);
}
}  // namespace rtc

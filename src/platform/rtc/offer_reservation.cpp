/*
 * Binds one UDP socket per local address, all on one port, and asks a STUN server from the sockets
 * of its address family how they look from outside. Create binds them and sends the first
 * requests; socket watches and one shared timer then lead back through the connection's handle to
 * OnReadable and OnTimer, which both end a socket's query through Finish. A socket's `request` is
 * set just while its query runs, and `pending_` counts those queries. AddCandidates lists what is
 * known when it is called.
 */
#include "platform/rtc/offer_reservation.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rtc/ice_transport.h"
#include "platform/stun/attributes.h"

namespace rtc::detail {
namespace {

// A Binding is sent at 0, 0.5 and 1.5 s and given up at 2.5 s: RFC 5389 section 7.2.1's first
// timeout and its doubling, cut short so that an unreachable server delays an offer by little.
constexpr std::chrono::milliseconds kResend[] = {std::chrono::milliseconds(500),
                                                 std::chrono::milliseconds(1000),
                                                 std::chrono::milliseconds(1000)};
constexpr int kBindingTries = 3;
constexpr int kReceiveBuffer = 4096;  // the kernel doubles it for its bookkeeping
// Another process may take the port on the second address between two binds.
constexpr int kPortTries = 8;

// RFC 8445 section 5.1.2.1: type preference, then local preference by address order, then the
// component (1).
uint32_t Priority(uint32_t typePreference, size_t index) {
  // `index` must stay below 65536 or the subtraction wraps. The first host address gives 126 << 24
  // | 65535 << 8 | 255 = 2130706431; the first reflexive one, with 100, gives 1694498815, so host
  // candidates rank higher.
  return (typePreference << 24) | (static_cast<uint32_t>(65535 - index) << 8) | 255;
}

// Takes numeric addresses only, IPv4 tried first; a host name returns false. `len` is set only on
// success.
bool ToSockaddr(const std::string& host, uint16_t port, sockaddr_storage& out, socklen_t& len) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// One per watch, owned by its GSource, which frees it through DeleteTarget. It names the socket by
// index, which stays valid because `sockets_` no longer changes once the queries start.
struct WatchTarget {
  uintptr_t handle;
  size_t socket;
};

gboolean OnSocketReadable(gint, GIOCondition, gpointer data) {
  const auto* target = static_cast<WatchTarget*>(data);
  // The shared pointer keeps the connection alive for the whole call; a connection already
  // unregistered yields null and the event is ignored.
  auto peer = LookupPeer(target->handle);
  if (IceTransport* ice = peer ? peer->Ice() : nullptr) ice->OnReservationReadable(target->socket);
  return G_SOURCE_CONTINUE;  // the reservation destroys it when done
}

// The timer reaches the reservation through the connection's handle, like the watches.
guint StartResendTimer(uintptr_t handle, std::chrono::milliseconds after) {
  return StartLoopTimer(after, [handle] {
    auto peer = LookupPeer(handle);
    if (IceTransport* ice = peer ? peer->Ice() : nullptr) ice->OnReservationTimer();
  });
}

void DeleteTarget(gpointer data) {
  delete static_cast<WatchTarget*>(data);
}

}  // namespace

base::Result<std::unique_ptr<OfferReservation>> OfferReservation::Create(
    uintptr_t handle, const std::optional<StunServer>& stun,
    const std::vector<std::string>& addresses) {
  if (addresses.empty()) return base::Error("no local address for the offer's candidates");
  std::unique_ptr<OfferReservation> r(new OfferReservation);
  r->handle_ = handle;
  // An attempt gets all addresses on one port or keeps none. If the first address is given 40000
  // and the second finds 40000 in use, both are closed and the next attempt starts from a new
  // port.
  for (int attempt = 0; attempt < kPortTries && r->sockets_.empty(); ++attempt) {
    std::vector<Socket> bound;
    uint16_t port = 0;
    base::Error failed;
    bool taken = false;
    for (const auto& a : addresses) {
      sockaddr_storage ss;
      socklen_t len = 0;
      if (!ToSockaddr(a, port, ss, len)) {
        failed = base::Error(fmt::format("invalid local address {:?}", a));
        break;
      }
      int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        failed = base::Error(fmt::format("socket: {}", strerror(errno)));
        break;
      }
      if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        int e = errno;
        close(fd);
        // Only a clash on the port the first address was given is worth another attempt; other
        // bind errors end Create at once.
        taken = port != 0 && e == EADDRINUSE;
        if (!taken) failed = base::Error(fmt::format("bind {}: {}", a, strerror(e)));
        break;
      }
      // It carries one STUN answer; what else arrives (a browser's early checks) is dropped
      // when the agent takes over, so a small buffer bounds what an unanswered offer can hold
      // in the kernel. A refusal only leaves the default size, which is no error.
      const int small = kReceiveBuffer;
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      // Port 0 let the kernel choose; the choice is read back so that the remaining addresses bind
      // to the same number.
      if (port == 0) {
        sockaddr_storage got{};
        socklen_t gotLen = sizeof got;
        getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLen);
        port = ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
      }
      Socket held;
      held.address = a;
      held.fd = fd;
      bound.push_back(std::move(held));
    }
    if (!failed && !taken) {
      r->sockets_ = std::move(bound);
      r->port_ = port;
      break;
    }
    for (auto& s : bound) close(s.fd);
    if (failed) return failed;
  }
  if (r->sockets_.empty()) return base::Error("no port free on every local address");
  if (stun) r->StartBindings(*stun);
  return r;
}

// The watches go before their descriptors are closed, so the loop never polls a number that may
// already belong to another socket.
OfferReservation::~OfferReservation() {
  CancelLoopTimer(timer_);
  for (auto& s : sockets_) {
    if (s.watch) {
      g_source_destroy(s.watch);
      g_source_unref(s.watch);
    }
    close(s.fd);
  }
}

void OfferReservation::StartBindings(const StunServer& stun) {
  sockaddr_storage server;
  socklen_t len = 0;
  if (!ToSockaddr(stun.host, static_cast<uint16_t>(stun.port), server, len)) return;
  server_.assign(reinterpret_cast<uint8_t*>(&server), reinterpret_cast<uint8_t*>(&server) + len);
  for (size_t i = 0; i < sockets_.size(); ++i) {
    Socket& s = sockets_[i];
    sockaddr_storage local;
    socklen_t localLen = 0;
    // A socket of the other family cannot reach the server, so it gets no query and contributes
    // just its host candidate.
    if (!ToSockaddr(s.address, 0, local, localLen) || local.ss_family != server.ss_family) continue;
    s.watch = g_unix_fd_source_new(s.fd, G_IO_IN);
    g_source_set_callback(s.watch, G_SOURCE_FUNC(OnSocketReadable), new WatchTarget{handle_, i},
                          DeleteTarget);
    g_source_attach(s.watch, LoopContext());
    // Kept for every resend, so the transaction ID stays the same and a late answer to an earlier
    // try still matches.
    s.request = stun::BindingRequest();
    ++pending_;
    Send(s);
  }
  if (pending_ > 0) {
    timer_ = StartResendTimer(handle_, kResend[0]);
  }
}

void OfferReservation::Send(Socket& s) {
  auto bytes = s.request->Encode();
  // The result is ignored: a failed send counts as a try, and the timer treats it like a lost
  // datagram.
  sendto(s.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(server_.data()),
         static_cast<socklen_t>(server_.size()));
  ++s.sent;
}

void OfferReservation::Finish(Socket& s) {
  // A second call for the same socket must not lower `pending_` again.
  if (!s.request) return;
  s.request.reset();
  if (s.watch) {
    g_source_destroy(s.watch);
    g_source_unref(std::exchange(s.watch, nullptr));
  }
  if (--pending_ == 0) CancelLoopTimer(timer_);
}

// Returns true only when this call ended the last open query; the same holds for OnTimer, so
// completion is reported once.
bool OfferReservation::OnReadable(size_t socket) {
  if (socket >= sockets_.size() || pending_ == 0) return false;
  Socket& s = sockets_[socket];
  uint8_t buf[1500];
  // Reads past unrelated datagrams until the answer comes or the socket is empty; Finish clears
  // `request`, which ends the loop.
  while (s.request) {
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) break;  // nothing more (a browser's early check was read and dropped)
    auto msg = stun::Decode({buf, static_cast<size_t>(n)});
    if (!msg || msg->cls != stun::Class::SuccessResponse ||
        msg->transactionId != s.request->transactionId)
      continue;
    auto mapped = stun::GetXorMappedAddress(*msg);
    if (!mapped) mapped = stun::GetMappedAddress(*msg);
    // Without address translation the server sees the socket's own address and port, which the
    // host candidate already covers.
    if (mapped && !(mapped->Host() == s.address && mapped->port == port_)) {
      IceCandidate c;
      // Follows on from the host foundations: with two sockets the hosts have 1 and 2, the
      // reflexive ones 3 and 4.
      c.foundation = std::to_string(sockets_.size() + socket + 1);
      c.transport = "udp";
      c.priority = Priority(100, socket);
      c.address = mapped->Host();
      c.port = mapped->port;
      c.type = "srflx";
      c.related_address = s.address;
      c.related_port = port_;
      c.has_related_port = true;
      s.reflexive = std::move(c);
    }
    Finish(s);
  }
  return pending_ == 0;
}

bool OfferReservation::OnTimer() {
  // The one-shot timer has fired, so its id must not be cancelled later.
  timer_ = 0;
  if (pending_ == 0) return false;
  int round = 0;
  for (auto& s : sockets_) {
    if (!s.request) continue;
    if (s.sent < kBindingTries) {
      Send(s);
      // The sockets were first sent to together and share this timer, so their counts agree. After
      // the second send `round` is 1, and the next wait is kResend[1], one second.
      round = s.sent - 1;
    } else {
      Finish(s);  // no answer: host candidates only
    }
  }
  if (pending_ == 0) return true;
  timer_ = StartResendTimer(handle_, kResend[round]);
  return false;
}

// Host candidates come first, in address order, then the reflexive ones found so far; a query
// still open or unanswered adds nothing.
void OfferReservation::AddCandidates(std::vector<IceCandidate>& out) const {
  for (size_t i = 0; i < sockets_.size(); ++i) {
    IceCandidate c;
    c.foundation = std::to_string(i + 1);
    c.transport = "udp";
    c.priority = Priority(126, i);
    c.address = sockets_[i].address;
    c.port = port_;
    c.type = "host";
    out.push_back(std::move(c));
  }
  for (const auto& s : sockets_)
    if (s.reflexive) out.push_back(*s.reflexive);
}

}  // namespace rtc::detail

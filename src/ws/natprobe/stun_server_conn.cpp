/*
 * Carries STUN requests and responses over one UDP socket. connect resolves the server, binds the
 * socket and starts a listener thread, which decodes datagrams and hands them over through a
 * queue. roundTrip sends a request and takes messages from that queue until one matches its
 * transaction identifier or the deadline passes. Close wakes the listener through an eventfd and
 * joins it before the descriptors are released.
 */
#include "ws/natprobe/stun_server_conn.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/timescale.h"
#include "logger/logger.h"

namespace natprobe {
namespace {

// recvfrom cuts a longer datagram to this size, so decoding sees at most 1024 bytes.
constexpr size_t kReceiveBufferSize = 1024;
constexpr long long kResponseTimeoutSeconds = 3;

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void listenLoop(int fd, int stop, const std::shared_ptr<MessageQueue>& queue) {
  pthread_setname_np(pthread_self(), "natprobe-rx");
  uint8_t buf[kReceiveBufferSize];
  for (;;) {
    // The wait has no time limit, so without the second descriptor an idle listener could not be
    // told to stop.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the socket, so a stop request wins over datagrams still waiting.
    if (fds[1].revents != 0) break;
    UdpAddr from;
    socklen_t fromLen = sizeof from.sa;
    // poll can report a datagram that is then discarded, for example for a bad checksum. Without
    // MSG_DONTWAIT the read would block where the stop descriptor cannot wake it.
    const ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from.sa), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    logger::Info("[natprobe] Response from {}: ({} bytes)", from.String(), n);
    std::string why;
    auto msg = stun::Decode({buf, static_cast<size_t>(n)}, &why);
    if (!msg) {
      logger::Info("[natprobe] Error decoding message: {}", why);
      break;
    }
    // Hand-over: waits until a round trip takes it, or until the connection closes.
    if (!queue->Put(std::move(*msg))) break;
  }
  // Reached on each way out of the loop. It lets roundTrip tell a listener that has ended from a
  // server that stays silent.
  queue->Close();
}

}  // namespace

std::shared_ptr<MessageQueue> stunServerConn::listen() {
  // Capacity one is the nearest the queue type comes to an unbuffered hand-over: the listener
  // holds at most one decoded message while the next datagram waits in the socket.
  auto queue = std::make_shared<MessageQueue>(1);
  // The thread gets copies of the descriptors and its own share of the queue, so it does not touch
  // the connection object.
  listener_ = std::thread(listenLoop, conn, stop_, queue);
  return queue;
}

base::Result<std::unique_ptr<stunServerConn>> connect(const std::string& addr) {
  logger::Info("[natprobe] Connecting to STUN server: {}", addr);
  auto remote = resolveUdp4(addr);
  if (!remote.ok()) {
    logger::Warn("[natprobe] Error resolving address: {}", remote.err.text());
    return remote.err;
  }

  auto c = std::make_unique<stunServerConn>();
  c->conn = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (c->conn < 0) return base::Error(Errno("socket"));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(c->conn, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return base::Error(Errno("bind"));  // the destructor closes the socket
  }
  auto local = localAddr(c->conn);
  if (!local.ok()) return local.err;
  c->stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->stop_ < 0) return base::Error(Errno("eventfd"));
  c->LocalAddr = local.value;
  c->RemoteAddr = remote.value;
  logger::Info("[natprobe] Local address: {}", c->LocalAddr.String());
  logger::Info("[natprobe] Remote address: {}", c->RemoteAddr.String());
  // Started last, because the listener needs both descriptors and no later step can fail while it
  // runs.
  c->messageChan = c->listen();
  return c;
}

base::Result<stun::Message> stunServerConn::roundTrip(stun::Message& request, const UdpAddr& dst,
                                                      bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  // Must come before Encode, or the bytes sent would carry the old identifier and the match below
  // would reject the answer.
  request.NewTransactionId();
  const auto bytes = request.Encode();
  logger::Info("[natprobe] Sending to {}: ({} bytes)", dst.String(), bytes.size());
  if (logger::Enabled(logger::Level::Debug)) {
    logger::Debug("{}", request.String());
    for (const auto& a : request.attributes)
      logger::Debug("\t{} (l={})", a.String(), a.value.size());
  }
  if (sendto(conn, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dst.sa),
             sizeof dst.sa) < 0) {
    // The text is made before logging, since the log call may change errno.
    const std::string why = Errno("sendto");
    logger::Warn("[natprobe] Error sending request to {}", dst.String());
    return base::Error(why);
  }

  // One deadline covers the whole wait, so ignored responses do not extend it: at normal scale,
  // one that arrives after 1 second leaves 2 of the 3.
  const auto deadline =
      std::chrono::steady_clock::now() + base::ScaledSeconds(kResponseTimeoutSeconds);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Once the time is up, a message already queued is still taken, without waiting.
    auto msg = left > left.zero() ? messageChan->GetFor(left) : messageChan->TryGet();
    if (!msg) {
      // A closed queue is an error but not a time-out: timedOut stays false, so the filtering
      // tests draw no verdict from it.
      if (messageChan->closed()) return base::Error("error reading from response message channel");
      logger::Info("[natprobe] Timed out waiting for response from server {}", dst.String());
      if (timedOut != nullptr) *timedOut = true;
      return base::Error("timed out waiting for response");
    }
    // A response to an earlier request of this connection (late or duplicated) says nothing
    // about this one; taking it would pin the wrong mapping or filtering verdict.
    if (msg->transactionId != request.transactionId) {
      logger::Info("[natprobe] Ignoring response to another request: {}", msg->String());
      continue;
    }
    return std::move(*msg);
  }
}

void stunServerConn::Close() {
  if (conn < 0) return;
  if (stop_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(stop_, &one, sizeof one);
  }
  // Also frees a listener that is waiting in Put on a full queue, where the eventfd alone would
  // not reach it.
  if (messageChan) messageChan->Close();
  // The join comes before the descriptors are closed; otherwise the listener could poll a number
  // that the system has since given to another file.
  if (listener_.joinable()) listener_.join();
  ::close(conn);
  // Marks the connection closed, so a second call returns at once.
  conn = -1;
  if (stop_ >= 0) ::close(stop_);
  stop_ = -1;
}

}  // namespace natprobe

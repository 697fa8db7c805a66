#include "ws/natprobe/stun_server_conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/thread_start.h"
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
  uint8_t buf[kReceiveBufferSize];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    UdpAddr from;
    socklen_t fromLen = sizeof from.sa;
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
  queue->Close();
}

}  // namespace

void Stop::Raise() {
  std::vector<std::shared_ptr<MessageQueue>> close;
  {
    std::lock_guard lock(mu_);
    raised_ = true;
    for (const auto& w : queues_) {
      if (auto q = w.lock()) close.push_back(std::move(q));
    }
    queues_.clear();
  }
  for (const auto& q : close) q->Close();
}

bool Stop::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Stop::Watch(const std::shared_ptr<MessageQueue>& queue) {
  {
    std::lock_guard lock(mu_);
    if (!raised_) {
      std::erase_if(queues_, [](const auto& w) { return w.expired(); });
      queues_.push_back(queue);
      return;
    }
  }
  queue->Close();
}

base::Result<std::shared_ptr<MessageQueue>> stunServerConn::listen() {
  // Capacity one is the nearest the queue type comes to an unbuffered hand-over: the listener
  // holds at most one decoded message while the next datagram waits in the socket.
  auto queue = std::make_shared<MessageQueue>(1);
  auto started = base::StartThread(
      "natprobe-rx", [fd = conn, stop = stop_, queue] { listenLoop(fd, stop, queue); });
  if (!started.ok()) return started.err;
  listener_ = std::move(started.value);
  return queue;
}

base::Result<std::unique_ptr<stunServerConn>> connect(const std::string& addr,
                                                      std::shared_ptr<Stop> stop) {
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
  auto queue = c->listen();
  if (!queue.ok()) return queue.err;
  c->messageChan = std::move(queue.value);
  c->probeStop_ = std::move(stop);
  if (c->probeStop_) c->probeStop_->Watch(c->messageChan);
  return c;
}

base::Result<stun::Message> stunServerConn::roundTrip(stun::Message& request, const UdpAddr& dst,
                                                      bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (probeStop_ && probeStop_->Raised()) return base::Error("probe stopped");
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
    const std::string why = Errno("sendto");
    logger::Warn("[natprobe] Error sending request to {}", dst.String());
    return base::Error(why);
  }

  const auto deadline =
      std::chrono::steady_clock::now() + base::ScaledSeconds(kResponseTimeoutSeconds);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    auto msg = left > left.zero() ? messageChan->GetFor(left) : messageChan->TryGet();
    if (!msg) {
      if (probeStop_ && probeStop_->Raised()) return base::Error("probe stopped");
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

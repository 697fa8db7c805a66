/*
 * Plays a STUN server with two addresses and two ports from one background thread. The constructor
 * binds the four sockets and starts the thread, which decodes each request, records it and hands
 * it to the test's script. The replies the script returns are queued with their due time and sent
 * from whichever endpoint each one names, so a test controls source, content, delay and number of
 * answers. Tests read the recorded requests from their own thread under a mutex, and the
 * destructor wakes and joins the thread before closing the sockets.
 */
#include "scripted_responder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/stun/attributes.h"

namespace natprobe_test {
namespace {

// IPv4 only: the first four bytes of a.ip are copied unchanged, as they are already in network
// order.
sockaddr_in ToSockaddr(const stun::Address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.ip.data(), 4);
  return sa;
}

stun::Address FromSockaddr(const sockaddr_in& sa) {
  return stun::Address::V4(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
}

// Binds a UDP socket to ip:port (port 0: any); -1 when taken.
int BindUdp(const std::string& ip, uint16_t port, uint16_t* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sa = ToSockaddr(*stun::Address::Parse(ip + ":" + std::to_string(port)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // With port 0 the kernel picks the port, so the real one has to be read back.
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *bound = ntohs(sa.sin_port);
  return fd;
}

// Names starting with a dot are skipped, which leaves out "." and "..".
int CountEntries(const char* path) {
  int n = 0;
  DIR* d = opendir(path);
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

}  // namespace

ScriptedResponder::ScriptedResponder(const std::string& primaryIp, const std::string& otherIp,
                                     Script script)
    : script_(std::move(script)) {
  // Two ports free on both addresses; another test's socket may hold one, so retry.
  for (int attempt = 0; attempt < 100 && fds_[3] < 0; ++attempt) {
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    uint16_t p1 = 0, p2 = 0, got = 0;
    fds_[kPrimary] = BindUdp(primaryIp, 0, &p1);
    // The kernel chose p1 as free on the primary address only; the other address may have it in
    // use, and then the round starts over. The second port is found the same way, in the opposite
    // direction.
    fds_[kOtherIpPrimaryPort] = BindUdp(otherIp, p1, &got);
    if (fds_[kOtherIpPrimaryPort] < 0) continue;
    fds_[kOther] = BindUdp(otherIp, 0, &p2);
    fds_[kPrimaryIpOtherPort] = BindUdp(primaryIp, p2, &got);
    if (fds_[kPrimaryIpOtherPort] < 0) continue;
    addrs_[kPrimary] = *stun::Address::Parse(primaryIp + ":" + std::to_string(p1));
    addrs_[kOtherIpPrimaryPort] = *stun::Address::Parse(otherIp + ":" + std::to_string(p1));
    addrs_[kOther] = *stun::Address::Parse(otherIp + ":" + std::to_string(p2));
    addrs_[kPrimaryIpOtherPort] = *stun::Address::Parse(primaryIp + ":" + std::to_string(p2));
  }
  if (fds_[3] < 0) throw std::runtime_error("no free port pair for the scripted responder");
  stop_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because Run() reads the sockets, the addresses and stop_ without a lock.
  thread_ = std::thread([this] { Run(); });
}

ScriptedResponder::~ScriptedResponder() {
  const uint64_t one = 1;
  // An eventfd takes writes of 8 bytes. This makes stop_ readable and wakes a poll that may have
  // no time limit.
  [[maybe_unused]] ssize_t ignored = write(stop_, &one, sizeof one);
  // The join comes before the closes, since the thread uses these descriptors until it returns.
  // Replies still queued are dropped.
  thread_.join();
  for (int fd : fds_) close(fd);
  close(stop_);
}

std::vector<ScriptedResponder::Request> ScriptedResponder::Requests() const {
  // Returns a copy, because the responder's thread may append at any time.
  std::lock_guard lock(mu_);
  return requests_;
}

// fromEndpoint only fills in RESPONSE-ORIGIN. The socket actually used is the endpoint in the
// Reply, so a script has to pass the same value in both places for a truthful answer.
stun::Message ScriptedResponder::Answer(const Request& r, const stun::Address& mapped,
                                        int fromEndpoint, bool withOther) const {
  stun::Message m;
  m.method = stun::kMethodBinding;
  m.cls = stun::Class::SuccessResponse;
  m.transactionId = r.msg.transactionId;
  m.Add(stun::kAttrXorMappedAddress, stun::EncodeXorAddress(mapped, m.transactionId));
  m.Add(stun::kAttrMappedAddress, stun::EncodeAddress(mapped));
  m.Add(stun::kAttrResponseOrigin, stun::EncodeAddress(addrs_[fromEndpoint]));
  if (withOther) m.Add(stun::kAttrOtherAddress, stun::EncodeAddress(addrs_[kOther]));
  m.Add(stun::kAttrSoftware, {'s', 'c', 'r', 'i', 'p', 't'});
  return m;
}

int ScriptedResponder::ChangedEndpoint(const Request& r) {
  const uint32_t c = r.change.value_or(0);
  const bool ip = (c & stun::kChangeIp) != 0, port = (c & stun::kChangePort) != 0;
  // Flip the address and/or port of the endpoint the request came in on.
  const bool inOtherIp = r.endpoint == kOtherIpPrimaryPort || r.endpoint == kOther;
  const bool inOtherPort = r.endpoint == kOther || r.endpoint == kPrimaryIpOtherPort;
  // Unequal booleans act as an exclusive or: each flag flips its half of the endpoint. A request
  // to kPrimary with both flags gives kOther, and one to kOther with both gives kPrimary.
  const bool outIp = inOtherIp != ip, outPort = inOtherPort != port;
  if (outIp) return outPort ? kOther : kOtherIpPrimaryPort;
  return outPort ? kPrimaryIpOtherPort : kPrimary;
}

void ScriptedResponder::Run() {
  // Used by this thread alone, so it needs no lock.
  std::vector<Pending> pending;
  uint8_t buf[2048];
  for (;;) {
    int timeoutMs = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& p : pending) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
      // The cast drops fractions, so 0.6 ms left would become 0 and make the loop spin; adding 1
      // waits 1 ms instead. With nothing pending the time-out stays -1 and poll waits without
      // limit.
      const int wait = ms < 0 ? 0 : static_cast<int>(ms) + 1;
      if (timeoutMs < 0 || wait < timeoutMs) timeoutMs = wait;
    }
    pollfd fds[5];
    for (int i = 0; i < 4; ++i) fds[i] = {fds_[i], POLLIN, 0};
    fds[4] = {stop_, POLLIN, 0};
    poll(fds, 5, timeoutMs);
    if (fds[4].revents != 0) return;

    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due > std::chrono::steady_clock::now()) {
        ++it;
        continue;
      }
      const auto to = ToSockaddr(it->to);
      sendto(fds_[it->reply.endpoint], it->reply.bytes.data(), it->reply.bytes.size(), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
      it = pending.erase(it);
    }

    for (int i = 0; i < 4; ++i) {
      if (fds[i].revents == 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // poll can report a datagram that is then discarded, for example for a bad checksum. Without
      // MSG_DONTWAIT the read would block and hold up all queued replies.
      const ssize_t n = recvfrom(fds_[i], buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      auto msg = stun::Decode({buf, static_cast<size_t>(n)});
      if (!msg) continue;
      Request r{i, FromSockaddr(from), *msg, std::nullopt};
      // The value is read in network byte order: bytes 0, 0, 0, 6 give 6. An absent attribute, or
      // one of another length, leaves change empty.
      if (const auto* c = msg->Find(stun::kAttrChangeRequest);
          c != nullptr && c->value.size() == 4) {
        r.change = (uint32_t{c->value[0]} << 24) | (uint32_t{c->value[1]} << 16) |
                   (uint32_t{c->value[2]} << 8) | c->value[3];
      }
      {
        // Recorded before the script runs, so requests it leaves unanswered are counted too. The
        // lock is released first, so a script may call Requests() itself.
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      for (auto& reply : script_(*this, r)) {
        // Even a reply without delay is only queued here and goes out on a later pass of the loop.
        pending.push_back(
            {std::chrono::steady_clock::now() + reply.delay, std::move(reply), r.from});
      }
    }
  }
}

ScriptedResponder::Script FaithfulServer() {
  return [](const ScriptedResponder& self, const ScriptedResponder::Request& r) {
    const int from = ScriptedResponder::ChangedEndpoint(r);
    return std::vector<ScriptedResponder::Reply>{{from, self.Answer(r, r.from, from).Encode()}};
  };
}

// The listing's own descriptor shows up in /proc/self/fd while it is read.
int OpenFdCount() {
  // The subtracted entry is the descriptor opendir holds during the count.
  return CountEntries("/proc/self/fd") - 1;
}
int ThreadCount() {
  // The kernel lists one entry here per live thread of the process, the main thread included.
  return CountEntries("/proc/self/task");
}

}  // namespace natprobe_test

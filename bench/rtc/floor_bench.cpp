// The floor under the stack's CPU per MiB on this machine: the system calls and wake-ups of the
// data path with no protocol at all. A "node" thread sends datagrams of the size the stack sends
// over loopback to a "browser" thread, which answers every second one with a small
// acknowledgement, as browsers acknowledge SCTP data; the node keeps a fixed number in flight and
// sends two more (in one sendmmsg) for each acknowledgement it reads. Printed: the node thread's
// CPU per MiB of message data, once reading as the stack reads through libnice (one receive per
// datagram, then one that finds nothing) and once with one recvmmsg per wake-up.
//   build/bench/rtc/bench_rtc_floor [MiB] [datagrams in flight]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A 1,150-byte SCTP packet in a DTLS record with AES-GCM (13 header, 8 nonce, 16 tag bytes).
constexpr size_t kDatagram = 1150 + 37;
// What one such packet carries of a message: less the common header and the DATA chunk header.
constexpr size_t kCarried = 1150 - 12 - 16;
// A SACK with no gap blocks in its DTLS record.
constexpr size_t kAck = 28 + 37;
constexpr int kBatch = 32;

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench_rtc_floor: %s (%s)\n", what.c_str(), strerror(errno));
  exit(1);
}

int BoundSocket(sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *addr = a;
  return fd;
}

struct Cpu {
  double user = 0, system = 0;
};

Cpu ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto s = [](timeval t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {s(u.ru_utime), s(u.ru_stime)};
}

// Reads until it blocks; a one-byte datagram ends it. Acknowledges every second datagram.
void Browser(int fd, sockaddr_in node) {
  std::vector<char> buf(2048), ack(kAck, 1);
  for (long n = 0;;) {
    ssize_t got = recv(fd, buf.data(), buf.size(), 0);
    if (got < 0) Die("browser recv");
    if (got == 1) return;
    if (++n % 2 == 0)
      sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&node), sizeof node);
  }
}

struct Result {
  Cpu cpu;
  long wakeups;
  long datagrams;
};

Result Node(int fd, sockaddr_in browser, long datagrams, int inFlight, bool batchedReads) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  std::vector<char> data(kDatagram, 7);
  std::vector<mmsghdr> out(kBatch);
  std::vector<iovec> outIov(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    outIov[i] = {data.data(), data.size()};
    out[i].msg_hdr = {};
    out[i].msg_hdr.msg_name = &browser;
    out[i].msg_hdr.msg_namelen = sizeof browser;
    out[i].msg_hdr.msg_iov = &outIov[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  std::vector<std::vector<char>> inBufs(kBatch, std::vector<char>(2048));
  std::vector<mmsghdr> in(kBatch);
  std::vector<iovec> inIov(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    inIov[i] = {inBufs[i].data(), inBufs[i].size()};
    in[i].msg_hdr = {};
    in[i].msg_hdr.msg_iov = &inIov[i];
    in[i].msg_hdr.msg_iovlen = 1;
  }
  long sent = 0, wakeups = 0;
  auto send = [&](int n) {
    n = static_cast<int>(std::min<long>(n, datagrams - sent));
    if (n <= 0) return;
    int done = sendmmsg(fd, out.data(), static_cast<unsigned>(n), 0);
    if (done != n) Die("sendmmsg");
    sent += n;
  };
  Cpu cpu0 = ThreadCpu();
  send(inFlight);
  long acked = 0;
  while (acked * 2 < datagrams) {
    epoll_event ready{};
    if (epoll_wait(ep, &ready, 1, 5000) != 1) Die("no acknowledgement within 5 s");
    ++wakeups;
    int acks = 0;
    if (batchedReads) {
      int n = recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) acks = n;
    } else {
      while (recvmsg(fd, &in[0].msg_hdr, MSG_DONTWAIT) >= 0) ++acks;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Die("recvmsg");
    }
    acked += acks;
    for (int left = 2 * acks; left > 0; left -= kBatch) send(std::min(left, kBatch));
  }
  Cpu cpu = ThreadCpu();
  cpu.user -= cpu0.user;
  cpu.system -= cpu0.system;
  char stop = 0;
  sendto(fd, &stop, 1, 0, reinterpret_cast<sockaddr*>(&browser), sizeof browser);
  close(ep);
  return {cpu, wakeups, sent};
}

Result Run(long datagrams, int inFlight, bool batchedReads) {
  sockaddr_in nodeAddr{}, browserAddr{};
  int nodeFd = BoundSocket(&nodeAddr), browserFd = BoundSocket(&browserAddr);
  std::thread browser(Browser, browserFd, nodeAddr);
  Result r{};
  std::thread node([&] { r = Node(nodeFd, browserAddr, datagrams, inFlight, batchedReads); });
  node.join();
  browser.join();
  close(nodeFd);
  close(browserFd);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? atof(argv[1]) : 64;
  const long datagrams = static_cast<long>(mib * (1 << 20) / kCarried) & ~1L;
  // Two in flight: every wake-up reads one acknowledgement and sends two datagrams, close to
  // what a browser's acknowledgements cause (1.6 datagrams per wake-up measured against
  // Chromium); more in flight lets acknowledgements gather between wake-ups.
  const int inFlight = argc > 2 ? std::max(2, atoi(argv[2]) & ~1) : 2;
  printf("%d datagrams in flight\n", inFlight);
  Run(datagrams / 8, inFlight, false);  // warm-up
  for (bool batched : {false, true}) {
    Result r = Run(datagrams, inFlight, batched);
    printf(
        "%s: node thread %.1f ms per MiB (%.1f of it in the kernel), %.2f datagrams per "
        "wake-up\n",
        batched ? "one recvmmsg per wake-up" : "reads until one would block",
        (r.cpu.user + r.cpu.system) * 1000 / mib, r.cpu.system * 1000 / mib,
        static_cast<double>(r.datagrams) / static_cast<double>(r.wakeups));
  }
}

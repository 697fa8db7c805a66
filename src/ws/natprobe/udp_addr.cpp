#include "ws/natprobe/udp_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/host_port.h"

namespace natprobe {

std::string UdpAddr::String() const {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(Port());
}

UdpAddr UdpAddr::WithPort(uint16_t port) const {
  UdpAddr a = *this;
  // The port is kept in network byte order, as the socket calls expect; Port() converts it back.
  a.sa.sin_port = htons(port);
  return a;
}

base::Result<UdpAddr> resolveUdp4(const std::string& hostPort) {
  auto parsed = base::ParseHostPort(hostPort);
  if (!parsed.ok()) return parsed.err;
  const std::string& host = parsed.value.host;
  const std::string port = std::to_string(parsed.value.port);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return base::Error("lookup " + hostPort + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, freeaddrinfo);
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      UdpAddr a;
      std::memcpy(&a.sa, ai->ai_addr, sizeof(sockaddr_in));
      return a;
    }
  }
  return base::Error("lookup " + hostPort + ": no IPv4 address");
}

base::Result<UdpAddr> localAddr(int fd) {
  UdpAddr a;
  socklen_t len = sizeof a.sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a.sa), &len) != 0) {
    return base::Error(std::string("getsockname: ") + std::strerror(errno));
  }
  return a;
}

}  // namespace natprobe

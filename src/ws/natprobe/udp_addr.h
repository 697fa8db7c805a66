#pragma once
// IPv4 UDP endpoints: the probe speaks to its server over IPv4 only.
#include <netinet/in.h>

#include <string>

#include "base/error.h"

namespace natprobe {

struct UdpAddr {
  sockaddr_in sa{};

  // "host:port"
  std::string String() const;
  uint16_t Port() const { return ntohs(sa.sin_port); }
  UdpAddr WithPort(uint16_t port) const;
};

// Resolves "host:port" ("[host]:port" accepted, the port in 1-65535) to an IPv4 UDP endpoint.
base::Result<UdpAddr> resolveUdp4(const std::string& hostPort);

// The local address a socket reports.
base::Result<UdpAddr> localAddr(int fd);

}  // namespace natprobe

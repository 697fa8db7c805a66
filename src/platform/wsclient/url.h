#pragma once
// The parts of a ws:// or wss:// address that a dial needs.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace wsclient {

struct UrlParts {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // default 80 or 443
  uint16_t port_number = 0;
  std::string host_port;  // the Host header: as written in the URL
  std::string target;     // path and query, "/" when empty
};

// Errors start "malformed ws or wss URL: " and say why: another scheme, user information, a
// port outside 1-65535, no host.
base::Result<UrlParts> ParseUrl(const std::string& url);

}  // namespace wsclient

#pragma once
// The node's one reader of network addresses in text: "host:port" (the NAT probe's server, STUN
// attributes, ICE server URLs) and scheme://host[:port][/path][?query] (the control server and
// the trackers). Ports outside 1-65535 are refused here, so no resolver ever wraps one into
// another port.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  uint16_t port = 0;

  bool IsIpv6Literal() const { return host.find(':') != std::string::npos; }
  // "host:port", an IPv6 host in square brackets.
  std::string String() const;
};

struct HostPortRules {
  uint16_t default_port = 0;     // 0: the port must be written
  bool allow_port_zero = false;  // addresses read off the wire, where 0 is a value
};

// "host:port", "[v6]:port", and with a default port also "host" and "[v6]". The errors name the
// text: "address <text>: missing port in address", "... too many colons in address",
// "... missing host in address", "... invalid port \"<p>\"", "... port <n> out of range 1-65535".
Result<HostPort> ParseHostPort(std::string_view text, HostPortRules rules = {});

struct Url {
  std::string scheme;     // lower case, without "://"
  HostPort host;          // the port defaulted by the scheme where it is left out
  std::string authority;  // host and port as written: the HTTP Host header
  std::string target;     // path and query; "/" when empty
};

// scheme "://" authority [path] ["?" query] ["#" fragment, dropped]. The port defaults to 80 for
// ws and http, 443 for wss and https; other schemes must give it. User information is refused.
// Errors read "url <text>: <why>".
Result<Url> ParseUrl(std::string_view text);

}  // namespace base

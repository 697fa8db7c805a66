#pragma once
// The parts of a ws:// or wss:// address that a dial needs.
#include <string>

#include "base/error.h"

namespace wsclient {

struct UrlParts {
  bool tls = false;
  std::string host;       // without brackets for IPv6 literals
  std::string port;       // default 80 or 443
  std::string host_port;  // the Host header: as written in the URL
  std::string target;     // path and query, "/" when empty
};

// "malformed ws or wss URL" for anything else, user information included.
base::Result<UrlParts> ParseUrl(const std::string& url);

}  // namespace wsclient

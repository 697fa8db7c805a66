#include "platform/wsclient/url.h"

#include "base/host_port.h"

namespace wsclient {

base::Result<UrlParts> ParseUrl(const std::string& url) {
  const std::string malformed = "malformed ws or wss URL";
  auto u = base::ParseUrl(url);
  if (!u.ok()) return base::Error(malformed + ": " + u.err.text());
  if (u.value.scheme != "ws" && u.value.scheme != "wss") {
    return base::Error(malformed + ": url " + url + ": scheme " + u.value.scheme +
                       " is neither ws nor wss");
  }
  UrlParts p;
  p.tls = u.value.scheme == "wss";
  p.host = u.value.host.host;
  p.port_number = u.value.host.port;
  p.port = std::to_string(p.port_number);
  p.host_port = u.value.authority;
  p.target = u.value.target;
  return p;
}

}  // namespace wsclient

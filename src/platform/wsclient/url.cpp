#include "platform/wsclient/url.h"

namespace wsclient {

base::Result<UrlParts> ParseUrl(const std::string& url) {
  const base::Error malformed("malformed ws or wss URL");
  UrlParts p;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    p.tls = true;
    rest = url.substr(6);
  } else {
    return malformed;
  }
  size_t slash = rest.find_first_of("/?");
  p.host_port = rest.substr(0, slash);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (p.target[0] == '?') p.target = "/" + p.target;
  if (p.host_port.find('@') != std::string::npos) return malformed;
  std::string hp = p.host_port;
  // "[::1]:8080" gives host "::1" and port "8080"; after the bracket only a colon may follow.
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return malformed;
    p.host = hp.substr(1, close - 1);
    std::string tail = hp.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return malformed;
      p.port = tail.substr(1);
    }
  } else {
    size_t colon = hp.rfind(':');
    p.host = hp.substr(0, colon);
    if (colon != std::string::npos) p.port = hp.substr(colon + 1);
  }
  if (p.host.empty()) return malformed;
  if (p.port.empty()) p.port = p.tls ? "443" : "80";
  if (p.port.find_first_not_of("0123456789") != std::string::npos) return malformed;
  return p;
}

}  // namespace wsclient

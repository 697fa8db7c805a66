/*
 * Turns address text into host, port and URL parts, and hands back an Error that quotes the input
 * when the text breaks a rule. ParseUrl cuts the text into scheme, authority and target, then
 * passes the authority to ParseHostPort with a default port chosen by the scheme. ParseHostPort
 * separates host from port, and ParsePort checks the digits. The functions share no mutable state.
 */
#include "base/host_port.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace base {
namespace {

constexpr uint32_t kMaxPort = 65535;

uint16_t DefaultPortOf(std::string_view scheme) {
  // The comparison is case-sensitive, so ParseUrl lowers the scheme before it asks. The 0 for
  // other schemes reaches ParseHostPort as "the port must be written".
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  return 0;
}

// Characters that end or break an authority; a host holding one was cut from a wrong text.
bool BadHostChar(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '?' || c == '#' ||
         c == '@' || c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

Result<uint16_t> ParsePort(std::string_view digits, const HostPortRules& rules,
                           const std::string& where) {
  // all_of holds for an empty range, so without the empty test "host:" would read as port 0.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error(where + ": invalid port \"" + std::string(digits) + "\"");
  }
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // For "99999999999" the loop stops at 99999, already out of range; the error still quotes all
    // the digits.
    if (v > kMaxPort) break;  // no overflow however many digits follow
  }
  const uint32_t low = rules.allow_port_zero ? 0 : 1;
  if (v < low || v > kMaxPort) {
    return Error(where + ": port " + std::string(digits) + " out of range " + std::to_string(low) +
                 "-65535");
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::string HostPort::String() const {
  const std::string p = std::to_string(port);
  // Without the brackets ParseHostPort would refuse the result for its many colons.
  return IsIpv6Literal() ? "[" + host + "]:" + p : host + ":" + p;
}

Result<HostPort> ParseHostPort(std::string_view text, HostPortRules rules) {
  const std::string where = "address " + std::string(text);
  HostPort out;
  std::string_view port;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Error(where + ": missing ']' in address");
    out.host = std::string(text.substr(1, close - 1));
    std::string_view tail = text.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return Error(where + ": unexpected text after ']'");
      port = tail.substr(1);
      has_port = true;
    }
    in6_addr scratch{};
    // An empty "[]" skips this check so that it gets the missing host error below.
    if (!out.host.empty() && inet_pton(AF_INET6, out.host.c_str(), &scratch) != 1) {
      return Error(where + ": invalid IPv6 address \"" + out.host + "\"");
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      // A bare IPv6 literal such as "::1" ends here, since its last group could not be told from a
      // port.
      if (text.find(':') != colon) return Error(where + ": too many colons in address");
      out.host = std::string(text.substr(0, colon));
      port = text.substr(colon + 1);
      has_port = true;
    } else {
      out.host = std::string(text);
    }
  }
  // The default stands in only when no colon introduces a port; "host:" goes on to ParsePort and
  // fails there.
  if (!has_port && rules.default_port == 0) return Error(where + ": missing port in address");
  if (out.host.empty()) return Error(where + ": missing host in address");
  if (std::any_of(out.host.begin(), out.host.end(), BadHostChar)) {
    return Error(where + ": invalid host \"" + out.host + "\"");
  }
  if (!has_port) {
    out.port = rules.default_port;
    return out;
  }
  auto p = ParsePort(port, rules, where);
  if (!p.ok()) return p.err;
  out.port = p.value;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  const std::string where = "url " + std::string(text);
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error(where + ": missing scheme");
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (char& c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return Error(where + ": invalid scheme");
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  u.authority = std::string(rest.substr(0, end));
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  target = target.substr(0, target.find('#'));
  u.target =
      target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (u.authority.find('@') != std::string::npos)
    return Error(where + ": user information not allowed");
  if (u.authority.empty()) return Error(where + ": missing host");
  auto hp = ParseHostPort(u.authority, HostPortRules{.default_port = DefaultPortOf(u.scheme)});
  if (!hp.ok()) {
    // The address part of the text already names it; say it once.
    const std::string& why = hp.err.text();
    const size_t colon = why.find(": ");
    return Error(where + why.substr(colon == std::string::npos ? why.size() : colon));
  }
  u.host = std::move(hp.value);
  return u;
}

}  // namespace base

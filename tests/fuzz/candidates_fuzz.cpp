// Remote candidates on their way to libnice: a remote description's candidates as the parser
// keeps them and the ICE transport filters them, then libnice's own parser on the line we hand
// it. What libnice makes of a line must be the address and port we checked: otherwise a line
// that passed our filter could still point the agent at this host, a multicast group or a
// broadcast. The agent is never started, so nothing is sent.
#include <arpa/inet.h>
#include <nice/agent.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/rtc_sdp/sdp.h"

namespace {

struct Agent {
  GMainContext* context = g_main_context_new();
  NiceAgent* agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
  guint stream = nice_agent_add_stream(agent, 1);
};

// What libnice parsed, classified without our code: the kinds of address the filter refuses.
bool Refused(const NiceAddress& addr, uint16_t port) {
  if (port == 0) return true;
  sockaddr_storage ss{};
  nice_address_copy_to_sockaddr(&addr, reinterpret_cast<sockaddr*>(&ss));
  if (ss.ss_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr);
    return (a >> 24) == 0 || (a >> 24) == 127 || (a >> 28) == 0xe || a == 0xffffffffu;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr* a = &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a)) {
      uint32_t v4;
      std::memcpy(&v4, a->s6_addr + 12, 4);
      v4 = ntohl(v4);
      return (v4 >> 24) == 0 || (v4 >> 24) == 127 || (v4 >> 28) == 0xe || v4 == 0xffffffffu;
    }
    return IN6_IS_ADDR_UNSPECIFIED(a) || IN6_IS_ADDR_LOOPBACK(a) || IN6_IS_ADDR_MULTICAST(a);
  }
  return false;
}

void Check(Agent& agent, const rtc::IceCandidate& c) {
  if (!rtc::UnusableRemoteCandidate(c, false).empty()) return;
  std::string line = "a=" + c.ToAttribute();
  NiceCandidate* nc =
      nice_agent_parse_remote_candidate_sdp(agent.agent, agent.stream, line.c_str());
  if (!nc) return;
  uint16_t port = static_cast<uint16_t>(nice_address_get_port(&nc->addr));
  bool refused = Refused(nc->addr, port);
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&nc->addr, text);
  nice_candidate_free(nc);
  if (refused) fuzz::Fail("libnice takes a candidate our filter let through to", line + " " + text);
  if (port != c.port) fuzz::Fail("libnice reads another port", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Agent* agent = new Agent;
  const std::string_view text = fuzz::AsText(data, size);
  // A whole description, as an offer or answer brings them...
  auto parsed = rtc::ParseSdp(text);
  if (parsed.ok()) {
    if (parsed.value.candidates.size() > rtc::kMaxRemoteCandidates)
      fuzz::Fail("more candidates kept than the limit");
    for (const auto& c : parsed.value.candidates) Check(*agent, c);
  }
  // ...and every line on its own in a description of ours, so that short inputs reach libnice.
  static const std::string head =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:fuzZ\r\n"
      "a=ice-pwd:0123456789abcdefghijkl\r\na=fingerprint:sha-256 "
      "3C:4A:AA:B6:52:C4:3C:7E:50:3B:D2:56:0C:FC:2C:38:75:C5:B0:A4:0A:3F:1F:0B:9B:1C:5E:21:8D:15:"
      "34:7B\r\na=";
  size_t start = 0;
  for (int lines = 0; start <= text.size() && lines < 256; ++lines) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("a=")) line.remove_prefix(2);
    if (!line.starts_with("candidate:")) continue;
    auto one = rtc::ParseSdp(head + std::string(line) + "\r\n");
    if (one.ok())
      for (const auto& c : one.value.candidates) Check(*agent, c);
  }
  return 0;
}

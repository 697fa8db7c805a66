// Data-channel-only SDP: one application m-section with ICE, DTLS and SCTP attributes.
#include "platform/rtc/description.h"

#include <fmt/format.h>

#include <charconv>

namespace rtc::detail {
namespace {

// Turns MediaParams into SDP text and parses a peer's SDP back into MediaParams. Writing is a
// straight append in fixed order. Reading walks the text line by line, keeps values seen before
// the data-channel section in separate fallback variables, and merges them only after the last
// line. Malformed input or missing ICE credentials or fingerprint come back as an error, not a
// partial result.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "5000x" stops at the x and fails, as do empty text and, for a
  // 16-bit target, 70000.
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::string WriteDescription(const MediaParams& p, uint64_t sessionId) {
  std::string s;
  s += "v=0\r\n";
  s += fmt::format("o=- {} 2 IN IP4 127.0.0.1\r\n", sessionId);
  s += "s=-\r\nt=0 0\r\n";
  // The BUNDLE entry must name the same mid as the a=mid line below.
  s += fmt::format("a=group:BUNDLE {}\r\n", p.mid);
  s += "a=msid-semantic: WMS\r\n";
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  s += "c=IN IP4 0.0.0.0\r\n";
  for (const auto& c : p.candidates) s += "a=" + c + "\r\n";
  if (p.endOfCandidates) s += "a=end-of-candidates\r\n";
  s += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", p.iceUfrag, p.icePwd);
  s += fmt::format("a=fingerprint:{} {}\r\n", p.fingerprintAlgorithm, p.fingerprint);
  s += fmt::format("a=setup:{}\r\na=mid:{}\r\n", p.setup, p.mid);
  s += fmt::format("a=sctp-port:{}\r\na=max-message-size:{}\r\n", p.sctpPort, p.maxMessageSize);
  return s;
}

base::Result<MediaParams> ReadDescription(std::string_view sdp) {
  MediaParams p;
  p.maxMessageSize = 65536;
  std::string sessionUfrag, sessionPwd, sessionFpAlg, sessionFp, sessionSetup;
  bool inApplication = false, sawApplication = false, sawVersion = false;
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // Without a final newline the rest is the last line, and emptying sdp ends the loop.
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return base::Error(fmt::format("sdp: malformed line {:?}", line));
    if (line[0] == 'v') {
      if (line != "v=0") return base::Error("sdp: unsupported version");
      sawVersion = true;
      continue;
    }
    if (line[0] == 'm') {
      // Only the first matching section counts; a later m-line clears inApplication, so its
      // attributes are skipped.
      inApplication = !sawApplication && StartsWith(line, "m=application ") &&
                      line.find("DTLS/SCTP") != std::string_view::npos;
      if (inApplication) sawApplication = true;
      continue;
    }
    if (line[0] != 'a') continue;
    std::string_view attr = line.substr(2);
    std::string_view value;
    size_t colon = attr.find(':');
    // An attribute without a colon, such as end-of-candidates, becomes the key whole, with an
    // empty value.
    std::string_view key = attr.substr(0, colon);
    if (colon != std::string_view::npos) value = attr.substr(colon + 1);
    bool session = !sawApplication;
    if (!session && !inApplication) continue;
    if (key == "ice-ufrag") (session ? sessionUfrag : p.iceUfrag) = value;
    else if (key == "ice-pwd") (session ? sessionPwd : p.icePwd) = value;
    else if (key == "setup") (session ? sessionSetup : p.setup) = value;
    else if (key == "fingerprint") {
      size_t sp = value.find(' ');
      if (sp == std::string_view::npos) return base::Error("sdp: malformed fingerprint");
      (session ? sessionFpAlg : p.fingerprintAlgorithm) = value.substr(0, sp);
      (session ? sessionFp : p.fingerprint) = value.substr(sp + 1);
    } else if (session) {
      continue;
    } else if (key == "mid") {
      p.mid = value;
    } else if (key == "sctp-port") {
      if (!ParseNumber(value, p.sctpPort)) return base::Error("sdp: malformed sctp-port");
    } else if (key == "max-message-size") {
      if (!ParseNumber(value, p.maxMessageSize)) return base::Error("sdp: malformed max-message-size");
    } else if (key == "candidate") {
      // Stores the whole attribute including "candidate:", the form WriteDescription prefixes with
      // "a=".
      p.candidates.emplace_back(attr);
    } else if (key == "end-of-candidates") {
      p.endOfCandidates = true;
    }
  }
  if (!sawVersion) return base::Error("sdp: missing version line");
  if (!sawApplication) return base::Error("sdp: no data-channel media section");
  // Merged after the loop so that a value from the media section wins over the fallback.
  if (p.iceUfrag.empty()) p.iceUfrag = sessionUfrag;
  if (p.icePwd.empty()) p.icePwd = sessionPwd;
  if (p.setup.empty()) p.setup = sessionSetup;
  // Algorithm and digest are replaced together, so a digest is not paired with another line's hash
  // name.
  if (p.fingerprint.empty()) {
    p.fingerprintAlgorithm = sessionFpAlg;
    p.fingerprint = sessionFp;
  }
  if (p.iceUfrag.empty() || p.icePwd.empty()) return base::Error("sdp: missing ICE credentials");
  if (p.fingerprint.empty()) return base::Error("sdp: missing fingerprint");
  if (p.setup.empty()) p.setup = "actpass";
  return p;
}

}  // namespace rtc::detail

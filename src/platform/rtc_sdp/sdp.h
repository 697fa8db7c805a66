#pragma once
// SDP for a data-channel-only WebRTC session (one UDP/DTLS/SCTP m-section, ICE + DTLS + SCTP),
// and the JSEP {type, sdp} pair. Built for what browsers send and accept; nothing of the node.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtc {

// A value or an error text; mirrors base::Result so callers convert in one line.
// The error text is never empty when the result failed.
template <class T>
struct SdpResult {
  T value{};
  std::string error;

  SdpResult() = default;
  SdpResult(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, `return value;`

  static SdpResult Fail(std::string text) {
    SdpResult r;
    r.error = text.empty() ? std::string("sdp error") : std::move(text);
    return r;
  }
  bool ok() const { return error.empty(); }
};

// a=setup (RFC 8842 / RFC 4145).
enum class DtlsSetup { kActpass, kActive, kPassive };

std::string_view DtlsSetupName(DtlsSetup setup);
// The role an answer takes for an offer's role: active for actpass or passive, passive for active.
DtlsSetup AnswerSetupFor(DtlsSetup offered);

// One ICE candidate (RFC 8839 section 5.1).
struct IceCandidate {
  std::string foundation;
  uint32_t component = 1;
  std::string transport;  // "udp" or "tcp", lower case
  uint32_t priority = 0;
  std::string address;  // IPv4 or IPv6 literal
  uint16_t port = 0;
  std::string type;             // host, srflx, prflx, relay
  std::string related_address;  // empty when absent
  uint16_t related_port = 0;
  bool has_related_port = false;
  // Extension name/value pairs in their order (generation, ufrag, network-id, tcptype, ...).
  std::vector<std::pair<std::string, std::string>> extensions;

  // "candidate:..." without the leading "a=" (also the form of RTCIceCandidate.candidate).
  std::string ToAttribute() const;
};

// Accepts "candidate:...", "a=candidate:..." or the bare value after "candidate:".
SdpResult<IceCandidate> ParseCandidate(std::string_view text);

// Why no connectivity check may go to a remote candidate: "loopback", "unspecified",
// "multicast", "broadcast" or "port 0"; empty when it may (private ranges included: they are the
// household's own browsers). An IPv4-mapped IPv6 address counts as its IPv4 address. Loopback is
// allowed only to a connection that gathers on loopback itself, which only tests do.
std::string_view UnusableRemoteCandidate(const IceCandidate& candidate, bool loopback_allowed);

// What a remote description may make the parser spend. Browsers write 1 to 6 KB; a longer
// description is refused before anything is parsed, and parsing costs what the length does.
constexpr size_t kMaxSdpSize = 32 * 1024;
// m-sections of a remote description; an answer echoes each one, so they bound it too.
constexpr size_t kMaxMediaSections = 64;
// Usable remote candidates kept; later ones are left out (a browser sends a handful).
constexpr size_t kMaxRemoteCandidates = 32;

// a=fingerprint: hash function name in lower case ("sha-256") and the digest as colon-separated
// upper-case hex pairs.
struct Fingerprint {
  std::string algorithm = "sha-256";
  std::string value;

  static Fingerprint FromDigest(std::string_view algorithm, const unsigned char* digest,
                                size_t len);
  // The digest bytes; empty when `value` is not well-formed hex pairs.
  std::vector<unsigned char> Digest() const;
  bool operator==(const Fingerprint&) const = default;
};

// An m-section other than ours in a remote offer; an answer must echo it, rejected (port 0).
struct ForeignMedia {
  size_t index = 0;   // position among the offer's m-sections
  std::string media;  // "audio", "video", ...
  std::string proto;
  std::string formats;  // the m-line's format list, as received
  std::string mid;      // empty when the section had none
};

struct DataChannelSession {
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_lite = false;
  Fingerprint fingerprint;
  DtlsSetup setup = DtlsSetup::kActpass;
  std::string mid = "0";
  uint16_t sctp_port = 5000;
  // RFC 8841: 0 means no limit; a description without the attribute means 65536.
  uint64_t max_message_size = 262144;
  // Only UDP candidates with IP-literal addresses; parsing drops TCP and mDNS (.local) ones.
  std::vector<IceCandidate> candidates;
  // Remote candidates left out past kMaxRemoteCandidates, and the first one as
  // "address port (why)": for the one line that reports what was left out.
  size_t dropped_candidates = 0;
  std::string first_dropped;
  // Our descriptions go out once gathering is complete, so they say so by default.
  bool end_of_candidates = true;

  // o= line; the builder keeps session_id below 2^63 as browsers expect.
  uint64_t session_id = 1;
  uint64_t session_version = 2;

  // Where our section stands among the m-sections of a parsed description, and the others.
  size_t media_index = 0;
  std::vector<ForeignMedia> foreign_media;
};

// Offers always say actpass. Answers carry `setup` (use AnswerSetupFor; actpass becomes active) and
// echo `foreign_media` of the offer they answer, rejected, so the m-sections line up (RFC 8829).
std::string BuildOffer(const DataChannelSession& session);
std::string BuildAnswer(const DataChannelSession& session);

// Parses a whole description (CRLF or LF). Picks the first accepted application m-section that
// runs SCTP over DTLS; media-level attributes override session-level ones. Refuses descriptions
// over kMaxSdpSize bytes or kMaxMediaSections m-sections, and fingerprints weaker than SHA-256.
// `steps`, when given, receives the work done: lines read plus BUNDLE members, m-sections and
// candidates looked at. It grows with the description's length, never with a product of counts.
SdpResult<DataChannelSession> ParseSdp(std::string_view sdp, size_t* steps = nullptr);

// The JSEP/W3C session description.
enum class SdpType { kOffer, kPranswer, kAnswer, kRollback };

std::string_view SdpTypeName(SdpType type);
// Exact lower-case names only.
SdpResult<SdpType> ParseSdpType(std::string_view name);

struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

// {"type":"offer","sdp":"..."}, keys in that order.
nlohmann::ordered_json SessionDescriptionToJson(const SessionDescription& desc);
SdpResult<SessionDescription> SessionDescriptionFromJson(const nlohmann::ordered_json& json);
std::string EncodeSessionDescription(const SessionDescription& desc);
SdpResult<SessionDescription> DecodeSessionDescription(std::string_view text);

}  // namespace rtc

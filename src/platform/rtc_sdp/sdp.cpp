/*
 * Reads and writes the SDP of a WebRTC data-channel session, and wraps descriptions in JSON.
 * ParseSdp scans the text once into session-level attributes and a list of m-sections, takes the
 * first usable data-channel section, then resolves its transport values from that section, its
 * BUNDLE tag and the session level, in that order. BuildOffer and BuildAnswer share one writer;
 * for an answer it also refuses the other sections at the places they had in the offer. During a
 * parse, many fields are views into the caller's text, which must stay alive until the call
 * returns. Malformed input comes back as a failed SdpResult.
 */
#include "platform/rtc_sdp/sdp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <unordered_map>

namespace rtc {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// Without the attribute a peer promises only 64 KiB (RFC 8841 section 6).
constexpr uint64_t kDefaultMaxMessageSize = 65536;
constexpr uint16_t kDefaultSctpPort = 5000;

// Takes the whole string or nothing. from_chars accepts no leading space or plus sign, and the
// check on p refuses trailing text: "5000" parses, "5000x" and "" do not. A value too large for T,
// such as 65536 for uint16_t, fails through ec.
template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7f become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A run of blanks counts as one separator, so no returned field is ever empty. The fields are
// views into s and are valid only as long as its buffer.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// ice-char = ALPHA / DIGIT / "+" / "/" (RFC 8839 section 5.4).
bool IsIceChars(std::string_view s) {
  // An empty string passes. ParseSdp therefore checks the lengths of ufrag and password itself,
  // and a foundation cannot be empty because it comes from SplitSpaces.
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

bool IsIpLiteral(const std::string& s) {
  // Only the verdict counts, the bytes are thrown away; 16 of them hold an IPv6 address, the
  // larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// SHA-256 and stronger only: browsers send SHA-256, and a weaker digest would let a peer choose
// a certificate whose fingerprint is easier to match.
size_t DigestLength(std::string_view algorithm) {
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  // Zero marks an algorithm that is not accepted; ParseFingerprint turns it into nullopt. The
  // names compare in lower case, so the caller lowers them first.
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<unsigned char> DecodeHexPairs(std::string_view value) {
  std::vector<unsigned char> out;
  // n pairs joined by n - 1 colons take 3n - 1 characters, so the remainder is 2: "AB:CD" has 5.
  // This also refuses an empty string and a trailing colon. Every failure here gives an empty
  // vector.
  if (value.size() % 3 != 2) return {};
  for (size_t i = 0; i < value.size(); i += 3) {
    int hi = HexValue(value[i]), lo = HexValue(value[i + 1]);
    if (hi < 0 || lo < 0) return {};
    // The last pair has no separator after it, hence the bounds check before looking for the
    // colon.
    if (i + 2 < value.size() && value[i + 2] != ':') return {};
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

// "sha-256 AB:CD:..." with the digest length checked; nullopt for anything else.
std::optional<Fingerprint> ParseFingerprint(std::string_view value) {
  auto parts = SplitSpaces(value);
  if (parts.size() != 2) return std::nullopt;
  std::string algorithm = Lower(parts[0]);
  size_t len = DigestLength(algorithm);
  auto digest = DecodeHexPairs(parts[1]);
  if (len == 0 || digest.size() != len) return std::nullopt;
  // Rebuilding the text from the bytes makes the stored value upper-case hex, whichever case the
  // peer used.
  return Fingerprint::FromDigest(algorithm, digest.data(), digest.size());
}

std::optional<DtlsSetup> ParseSetup(std::string_view value) {
  std::string v = Lower(Trim(value));
  if (v == "actpass") return DtlsSetup::kActpass;
  if (v == "active") return DtlsSetup::kActive;
  if (v == "passive") return DtlsSetup::kPassive;
  return std::nullopt;  // holdconn and unknown values
}

// Attributes that may sit at session level and apply to every m-section.
struct CommonAttributes {
  // Being optional, these tell an absent attribute from an empty one: an empty ice-ufrag does not
  // fall back to another level, it fails the length check in ParseSdp.
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<DtlsSetup> setup;
  bool end_of_candidates = false;
};

// One m-line and the attributes below it, as collected by the scan and before any choice is made.
// The formats and candidates are views into the text given to ParseSdp, so a section must not
// outlive that text.
struct MediaSection {
  std::string media;
  std::string port;
  std::string proto;
  std::vector<std::string_view> formats;
  // The formats joined by single spaces, kept so that an answer can repeat them when it refuses
  // the section.
  std::string formats_text;
  CommonAttributes common;
  std::string mid;
  bool bundle_only = false;
  std::optional<std::string> sctp_port;
  std::optional<std::string> sctpmap_port;  // old "DTLS/SCTP <port>" form
  std::optional<std::string> max_message_size;
  // Whole attribute values, with the "candidate:" prefix that ParseCandidate strips.
  std::vector<std::string_view> candidates;
};

// Returns false when the attribute is one of the common ones (and stores it).
bool TakeCommonAttribute(std::string_view name, std::string_view value, CommonAttributes& common) {
  if (name == "ice-ufrag") {
    common.ice_ufrag = std::string(Trim(value));
  } else if (name == "ice-pwd") {
    common.ice_pwd = std::string(Trim(value));
  } else if (name == "fingerprint") {
    // Fingerprints add up, while a repeated ufrag or password replaces the earlier one. An
    // unusable fingerprint is skipped here and matters only if no usable one turns up at any level
    // consulted.
    if (auto fp = ParseFingerprint(value)) common.fingerprints.push_back(*fp);
  } else if (name == "setup") {
    // An unknown value leaves an earlier setup in place.
    if (auto s = ParseSetup(value)) common.setup = *s;
  } else if (name == "end-of-candidates") {
    common.end_of_candidates = true;
  } else {
    return false;
  }
  return true;
}

bool IsOurSection(const MediaSection& m) {
  // Port 0 is a rejected section, unless it is bundle-only (its transport is the group's).
  bool rejected = m.port.empty() || (m.port[0] == '0' && !m.bundle_only);
  if (m.media != "application" || rejected) return false;
  if (m.proto == "UDP/DTLS/SCTP" || m.proto == "TCP/DTLS/SCTP") {
    return std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end();
  }
  // The old form lists an SCTP port where the new one says webrtc-datachannel, so the protocol
  // alone decides.
  return m.proto == "DTLS/SCTP";
}

// A sha-256 entry wins wherever it stands in the list; without one, the first entry is taken.
std::optional<Fingerprint> PickFingerprint(const std::vector<Fingerprint>& fps) {
  for (const auto& fp : fps) {
    if (fp.algorithm == "sha-256") return fp;
  }
  if (fps.empty()) return std::nullopt;
  return fps.front();
}

SdpResult<DataChannelSession> Fail(std::string text) {
  return SdpResult<DataChannelSession>::Fail("sdp: " + std::move(text));
}

// Writes both offers and answers. The setup role comes from the argument, not from s.setup, so
// that the two callers can each apply their own rule. Foreign sections are written for an answer
// only.
std::string BuildDescription(const DataChannelSession& s, DtlsSetup setup, bool answer) {
  std::string out;
  out.reserve(1024 + 160 * s.candidates.size());
  auto line = [&out](std::string_view text) {
    out += text;
    out += kCrlf;
  };
  line("v=0");
  // The mask keeps the id within 63 bits, so a peer that reads it as a signed 64-bit number never
  // sees a negative one.
  line("o=- " + std::to_string(s.session_id & 0x7fffffffffffffffULL) + " " +
       std::to_string(s.session_version) + " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  // Only our mid joins the group; the refused sections stay outside it.
  if (!s.mid.empty()) line("a=group:BUNDLE " + s.mid);
  line("a=msid-semantic: WMS");

  size_t sections = 1 + (answer ? s.foreign_media.size() : 0);
  // An answer must list its m-sections in the order of the offer. With media_index 1 and two
  // foreign sections there are three in all: foreign, data, foreign. The min keeps the index
  // inside the list, so the data section is written exactly once and foreign_next never runs past
  // foreign_media.
  size_t data_index = answer ? std::min(s.media_index, sections - 1) : 0;
  size_t foreign_next = 0;
  for (size_t i = 0; i < sections; ++i) {
    if (i != data_index) {
      const ForeignMedia& f = s.foreign_media[foreign_next++];
      // Port 0 refuses the section while keeping its place in the list.
      line("m=" + f.media + " 0 " + f.proto + (f.formats.empty() ? "" : " " + f.formats));
      line("c=IN IP4 0.0.0.0");
      if (!f.mid.empty()) line("a=mid:" + f.mid);
      continue;
    }
    // Port 9 and the zero address below are the customary placeholders; the real addresses travel
    // in the candidate lines.
    line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    line("c=IN IP4 0.0.0.0");
    for (const auto& c : s.candidates) line("a=" + c.ToAttribute());
    if (s.end_of_candidates) line("a=end-of-candidates");
    line("a=ice-ufrag:" + s.ice_ufrag);
    line("a=ice-pwd:" + s.ice_pwd);
    line("a=fingerprint:" + s.fingerprint.algorithm + " " + s.fingerprint.value);
    line("a=setup:" + std::string(DtlsSetupName(setup)));
    if (!s.mid.empty()) line("a=mid:" + s.mid);
    line("a=sctp-port:" + std::to_string(s.sctp_port));
    line("a=max-message-size:" + std::to_string(s.max_message_size));
  }
  return out;
}

}  // namespace

std::string_view DtlsSetupName(DtlsSetup setup) {
  switch (setup) {
    case DtlsSetup::kActpass: return "actpass";
    case DtlsSetup::kActive: return "active";
    case DtlsSetup::kPassive: return "passive";
  }
  return "actpass";
}

// One side has to start the DTLS handshake and the other to wait for it. An active offerer is
// answered with passive; both actpass and passive are answered with active.
DtlsSetup AnswerSetupFor(DtlsSetup offered) {
  return offered == DtlsSetup::kActive ? DtlsSetup::kPassive : DtlsSetup::kActive;
}

// Gives the value without "a=", which BuildDescription adds. Raddr, rport and extensions come in
// the order ParseCandidate expects, so a candidate can be read back.
std::string IceCandidate::ToAttribute() const {
  std::string out = "candidate:" + foundation + " " + std::to_string(component) + " " + transport +
                    " " + std::to_string(priority) + " " + address + " " + std::to_string(port) +
                    " typ " + type;
  if (!related_address.empty()) out += " raddr " + related_address;
  if (has_related_port) out += " rport " + std::to_string(related_port);
  for (const auto& [name, value] : extensions) out += " " + name + " " + value;
  return out;
}

// Accepts "a=candidate:...", "candidate:..." or the bare fields. Eight are required, in this
// order: foundation, component, transport, priority, address, port, the word "typ", type. The
// address is not checked here and may be a host name; ParseSdp filters those out.
SdpResult<IceCandidate> ParseCandidate(std::string_view text) {
  using R = SdpResult<IceCandidate>;
  text = Trim(text);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto f = SplitSpaces(text);
  if (f.size() < 8 || f[6] != "typ") return R::Fail("candidate: too few fields");
  IceCandidate c;
  if (f[0].size() > 32 || !IsIceChars(f[0])) return R::Fail("candidate: bad foundation");
  c.foundation = std::string(f[0]);
  auto component = ParseNumber<uint32_t>(f[1]);
  auto priority = ParseNumber<uint32_t>(f[3]);
  auto port = ParseNumber<uint16_t>(f[5]);
  if (!component || *component < 1 || *component > 256) return R::Fail("candidate: bad component");
  if (!priority) return R::Fail("candidate: bad priority");
  if (!port) return R::Fail("candidate: bad port");
  c.component = *component;
  c.priority = *priority;
  c.port = *port;
  // Lowered so that "UDP" passes the comparison with "udp" in ParseSdp.
  c.transport = Lower(f[2]);
  c.address = std::string(f[4]);
  c.type = std::string(f[7]);
  if (c.address.empty() || c.type.empty()) return R::Fail("candidate: missing address or type");
  size_t i = 8;
  // raddr and rport are both optional but are recognised only in this order; a raddr that follows
  // the rport is kept as an ordinary extension.
  if (i + 1 < f.size() && f[i] == "raddr") {
    c.related_address = std::string(f[i + 1]);
    i += 2;
  }
  if (i + 1 < f.size() && f[i] == "rport") {
    auto rport = ParseNumber<uint16_t>(f[i + 1]);
    if (!rport) return R::Fail("candidate: bad rport");
    c.related_port = *rport;
    // A flag of its own, because 0 is a valid rport and could not stand for "absent".
    c.has_related_port = true;
    i += 2;
  }
  // The rest must be name and value pairs. The check keeps f[i + 1] in the loop below within
  // bounds, and also refuses a final "raddr" or "rport" without a value.
  if ((f.size() - i) % 2 != 0) return R::Fail("candidate: extension without value");
  for (; i < f.size(); i += 2) c.extensions.emplace_back(std::string(f[i]), std::string(f[i + 1]));
  return c;
}

// Writes each byte as two upper-case digits with colons between them: the bytes 0x0a and 0xff
// become "0A:FF". The digest length is not checked against the algorithm; ParseFingerprint does
// that before it calls.
Fingerprint Fingerprint::FromDigest(std::string_view algorithm, const unsigned char* digest,
                                    size_t len) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  Fingerprint fp;
  fp.algorithm = Lower(algorithm);
  fp.value.reserve(len * 3);
  for (size_t i = 0; i < len; ++i) {
    if (i > 0) fp.value += ':';
    fp.value += kHex[digest[i] >> 4];
    fp.value += kHex[digest[i] & 0x0f];
  }
  return fp;
}

// The reverse of FromDigest; empty when the value is not well-formed hex pairs.
std::vector<unsigned char> Fingerprint::Digest() const {
  return DecodeHexPairs(value);
}

// An offer leaves the role to the peer, so it says actpass whatever session.setup holds.
std::string BuildOffer(const DataChannelSession& session) {
  return BuildDescription(session, DtlsSetup::kActpass, false);
}

std::string BuildAnswer(const DataChannelSession& session) {
  // actpass is not an answer (RFC 8842): the default field value must not leak into one.
  DtlsSetup setup = session.setup == DtlsSetup::kActpass ? DtlsSetup::kActive : session.setup;
  return BuildDescription(session, setup, true);
}

// Gives the reason why a candidate cannot be used, or an empty view when there is no objection. An
// IPv4 address, plain or inside IPv6, ends up in v4 and is judged by the rules at the end; other
// IPv6 addresses are decided on the spot.
std::string_view UnusableRemoteCandidate(const IceCandidate& c, bool loopback_allowed) {
  if (c.port == 0) return "port 0";
  unsigned char a[16];
  unsigned char* v4 = nullptr;
  if (inet_pton(AF_INET, c.address.c_str(), a) == 1) {
    v4 = a;
  } else if (inet_pton(AF_INET6, c.address.c_str(), a) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The mapped form holds an IPv4 address in its last four bytes. Judging those gives a loopback
    // or multicast address written this way the same answer as its plain form.
    if (std::equal(a, a + 12, kMapped)) {
      v4 = a + 12;
    } else {
      // With the first 15 bytes zero, the last one tells the unspecified address (0) from loopback
      // (1).
      bool zero_head = std::all_of(a, a + 15, [](unsigned char b) { return b == 0; });
      if (zero_head && a[15] == 0) return "unspecified";
      if (zero_head && a[15] == 1) return loopback_allowed ? "" : "loopback";
      if (a[0] == 0xff) return "multicast";
      return {};
    }
  } else {
    return {};  // not an address literal: the agent resolves nothing, so it reaches nothing
  }
  // v4 is set from here on, as every path that left it null has returned.
  if (v4[0] == 0) return "unspecified";  // 0.0.0.0/8, "this network"
  if (v4[0] == 127) return loopback_allowed ? "" : "loopback";
  if (v4[0] >= 224 && v4[0] <= 239) return "multicast";
  if (v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255) return "broadcast";
  return {};
}

// Parses a description into the session its data channel needs. If steps is given, it receives a
// count of the lines, sections, group members and candidates looked at; it is reset first, so it
// is meaningful after a failure too.
SdpResult<DataChannelSession> ParseSdp(std::string_view sdp, size_t* steps) {
  size_t unused_steps = 0;
  size_t& work = steps ? *steps : unused_steps;
  work = 0;
  if (sdp.size() > kMaxSdpSize) {
    return Fail("description of " + std::to_string(sdp.size()) + " bytes, more than " +
                std::to_string(kMaxSdpSize));
  }
  CommonAttributes session_level;
  bool ice_lite = false;
  std::vector<std::vector<std::string_view>> bundles;
  std::vector<MediaSection> sections;
  bool first = true;

  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    // The last line may lack its newline; pos then becomes size() + 1 and the loop ends.
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    pos = end + 1;
    ++work;
    // Lines may end in CRLF or in a bare LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (first) {
      if (Trim(line) != "v=0") return Fail("description does not start with v=0");
      first = false;
      continue;
    }
    if (line.size() < 2 || line[1] != '=') continue;  // not a field; tolerated
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'm') {
      auto f = SplitSpaces(value);
      if (f.size() < 3) return Fail("malformed m-line");
      // Tested before the section is added, and foreign sections count as well, so no more than
      // kMaxMediaSections are ever stored.
      if (sections.size() == kMaxMediaSections) {
        return Fail("more than " + std::to_string(kMaxMediaSections) + " m-sections");
      }
      MediaSection m;
      m.media = std::string(f[0]);
      m.port = std::string(f[1]);
      m.proto = std::string(f[2]);
      m.formats.assign(f.begin() + 3, f.end());
      for (size_t i = 3; i < f.size(); ++i) {
        if (!m.formats_text.empty()) m.formats_text += ' ';
        m.formats_text += f[i];
      }
      sections.push_back(std::move(m));
      continue;
    }
    // Only m= and a= lines feed the session; connection, timing and bandwidth lines are passed
    // over.
    if (kind != 'a') continue;
    size_t colon = value.find(':');
    // substr up to npos takes the whole value, so a flag such as "bundle-only" gives a name and an
    // empty arg.
    std::string_view name = value.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? "" : value.substr(colon + 1);
    // Until the first m-line an attribute belongs to the session level; after it, to the latest
    // section.
    if (sections.empty()) {
      if (name == "ice-lite") ice_lite = true;
      if (name == "group") {
        auto f = SplitSpaces(arg);
        // A group may name no mids at all; the empty vector is stored and skipped when the tag is
        // looked up.
        if (!f.empty() && f[0] == "BUNDLE") bundles.emplace_back(f.begin() + 1, f.end());
      }
      TakeCommonAttribute(name, arg, session_level);
      continue;
    }
    MediaSection& m = sections.back();
    if (TakeCommonAttribute(name, arg, m.common)) continue;
    if (name == "mid") {
      m.mid = std::string(Trim(arg));
    } else if (name == "bundle-only") {
      m.bundle_only = true;
    } else if (name == "sctp-port") {
      m.sctp_port = std::string(Trim(arg));
    } else if (name == "max-message-size") {
      m.max_message_size = std::string(Trim(arg));
    } else if (name == "sctpmap") {
      auto f = SplitSpaces(arg);
      // The first field is the port, as in "5000 webrtc-datachannel 1024".
      if (f.size() >= 2 && f[1] == "webrtc-datachannel") m.sctpmap_port = std::string(f[0]);
    } else if (name == "candidate") {
      m.candidates.push_back(value);
    }
  }
  if (first) return Fail("empty description");

  // The first match wins; a second data-channel section is treated as foreign and refused in the
  // answer.
  auto ours = std::find_if(sections.begin(), sections.end(), IsOurSection);
  if (ours == sections.end()) return Fail("no data-channel m-section");

  DataChannelSession s;
  s.ice_lite = ice_lite;
  s.media_index = static_cast<size_t>(ours - sections.begin());
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i == s.media_index) continue;
    const MediaSection& m = sections[i];
    // Kept in offer order, which BuildDescription relies on when it puts them back around the data
    // section.
    s.foreign_media.push_back({i, m.media, m.proto, m.formats_text, m.mid});
  }

  // In a BUNDLE group the transport is the tagged (first) section's: a bundled section may carry
  // no candidates (Chromium's max-bundle) or no transport attributes at all (bundle-only).
  // Each group and each section is looked at once, so that a description full of groups costs
  // what its length does: the last live section of a mid stands for it, as a later one would
  // have replaced an earlier one.
  const MediaSection* tag = &*ours;
  // A section without a mid belongs to no group and remains its own tag.
  if (!ours->mid.empty()) {
    std::unordered_map<std::string_view, const MediaSection*> live_by_mid;
    for (const MediaSection& m : sections) {
      ++work;
      // Port 0 sections cannot be the tag, bundle-only ones included. Sections without a mid share
      // the empty key, which no group member matches because SplitSpaces yields no empty fields.
      // Keys and pointers refer into sections, which must not change while they are in use.
      if (!m.port.empty() && m.port[0] != '0') live_by_mid[m.mid] = &m;
    }
    for (const auto& group : bundles) {
      work += group.size() + 1;
      if (group.empty() || std::find(group.begin(), group.end(), ours->mid) == group.end()) {
        continue;
      }
      auto it = live_by_mid.find(group.front());
      // If the group's first member is not live, the tag stays as it was. When several groups list
      // our mid, the last one with a live first member decides.
      if (it != live_by_mid.end()) tag = it->second;
    }
  }
  // Looks up one attribute by member pointer, nearest level first: our section, then the tag, then
  // the session. If none has it the result is empty, and the caller decides whether that is an
  // error.
  auto pick = [&](auto member) {
    const auto& own = ours->common.*member;
    if (own) return own;
    return tag->common.*member ? tag->common.*member : session_level.*member;
  };
  auto ufrag = pick(&CommonAttributes::ice_ufrag);
  auto pwd = pick(&CommonAttributes::ice_pwd);
  if (!ufrag) return Fail("missing ice-ufrag");
  if (!pwd) return Fail("missing ice-pwd");
  if (ufrag->size() < 4 || ufrag->size() > 256 || !IsIceChars(*ufrag)) {
    return Fail("invalid ice-ufrag");
  }
  if (pwd->size() < 22 || pwd->size() > 256 || !IsIceChars(*pwd)) return Fail("invalid ice-pwd");
  s.ice_ufrag = *ufrag;
  s.ice_pwd = *pwd;

  const CommonAttributes& c = ours->common;
  // The list is taken whole from the nearest level that has a usable entry and is never merged
  // across levels. Since bad entries were dropped during the scan, a section with only bad ones
  // falls through to the next level.
  const std::vector<Fingerprint>& fps = !c.fingerprints.empty() ? c.fingerprints
                                        : !tag->common.fingerprints.empty()
                                            ? tag->common.fingerprints
                                            : session_level.fingerprints;
  auto fp = PickFingerprint(fps);
  if (!fp) return Fail("missing or invalid fingerprint");
  s.fingerprint = *fp;

  // RFC 4145: an offer without a=setup means active.
  s.setup = pick(&CommonAttributes::setup).value_or(DtlsSetup::kActive);
  s.mid = ours->mid;
  // Candidates and their end mark are read from the same section, so that the mark describes the
  // list actually used. A mark at session level counts for either.
  const MediaSection& ice_source = ours->candidates.empty() ? *tag : *ours;
  s.end_of_candidates = ice_source.common.end_of_candidates || session_level.end_of_candidates;

  s.sctp_port = kDefaultSctpPort;
  std::optional<std::string> port_text = ours->sctp_port;
  // For the old protocol the port is in the sctpmap attribute or, failing that, is the first
  // format: "DTLS/SCTP 5000" gives 5000. With neither, the default stays.
  if (!port_text && ours->proto == "DTLS/SCTP") {
    port_text =
        ours->sctpmap_port
            ? ours->sctpmap_port
            : (ours->formats.empty() ? std::nullopt
                                     : std::optional<std::string>(std::string(ours->formats[0])));
  }
  if (port_text) {
    auto port = ParseNumber<uint16_t>(*port_text);
    // A port that is present but unusable fails the parse instead of falling back to the default.
    if (!port || *port == 0) return Fail("invalid sctp-port");
    s.sctp_port = *port;
  }
  s.max_message_size = kDefaultMaxMessageSize;
  if (ours->max_message_size) {
    auto size = ParseNumber<uint64_t>(*ours->max_message_size);
    // Zero parses and is stored as it stands; in RFC 8841 it means that the peer sets no limit, so
    // users of the field must not take it for a size.
    if (!size) return Fail("invalid max-message-size");
    s.max_message_size = *size;
  }

  for (std::string_view text : ice_source.candidates) {
    ++work;
    auto cand = ParseCandidate(text);
    // Only what our ICE agent can use: UDP, component 1, an address it can reach without DNS.
    if (!cand.ok() || cand.value.transport != "udp" || cand.value.component != 1 ||
        !IsIpLiteral(cand.value.address)) {
      continue;
    }
    // Checked after the filter, so unusable candidates take no room. Past the limit the loop goes
    // on, in order to count every dropped candidate; the post-increment lets only the first one
    // fill first_dropped.
    if (s.candidates.size() == kMaxRemoteCandidates) {
      if (s.dropped_candidates++ == 0) {
        s.first_dropped = cand.value.address + " " + std::to_string(cand.value.port) + " (past " +
                          std::to_string(kMaxRemoteCandidates) + ")";
      }
      continue;
    }
    s.candidates.push_back(std::move(cand.value));
  }
  return s;
}

std::string_view SdpTypeName(SdpType type) {
  switch (type) {
    case SdpType::kOffer: return "offer";
    case SdpType::kPranswer: return "pranswer";
    case SdpType::kAnswer: return "answer";
    case SdpType::kRollback: return "rollback";
  }
  return "offer";
}

// Compares against SdpTypeName, so both directions share one set of names. The match is exact and
// case-sensitive.
SdpResult<SdpType> ParseSdpType(std::string_view name) {
  for (SdpType t : {SdpType::kOffer, SdpType::kPranswer, SdpType::kAnswer, SdpType::kRollback}) {
    if (name == SdpTypeName(t)) return t;
  }
  return SdpResult<SdpType>::Fail("unknown session description type \"" + std::string(name) + "\"");
}

nlohmann::ordered_json SessionDescriptionToJson(const SessionDescription& desc) {
  nlohmann::ordered_json j;
  j["type"] = std::string(SdpTypeName(desc.type));
  j["sdp"] = desc.sdp;
  return j;
}

SdpResult<SessionDescription> SessionDescriptionFromJson(const nlohmann::ordered_json& json) {
  using R = SdpResult<SessionDescription>;
  if (!json.is_object()) return R::Fail("session description is not a JSON object");
  auto type_it = json.find("type");
  if (type_it == json.end() || !type_it->is_string()) {
    return R::Fail("session description without a type");
  }
  auto type = ParseSdpType(type_it->get_ref<const std::string&>());
  if (!type.ok()) return R::Fail(type.error);
  SessionDescription desc;
  desc.type = type.value;
  auto sdp_it = json.find("sdp");
  if (sdp_it != json.end() && sdp_it->is_string()) {
    desc.sdp = sdp_it->get<std::string>();
  } else if (desc.type != SdpType::kRollback) {
    return R::Fail("session description without an sdp");
  }
  return desc;
}

std::string EncodeSessionDescription(const SessionDescription& desc) {
  // An SDP is text from outside: replace invalid UTF-8 rather than throw.
  return SessionDescriptionToJson(desc).dump(-1, ' ', false,
                                             nlohmann::ordered_json::error_handler_t::replace);
}

SdpResult<SessionDescription> DecodeSessionDescription(std::string_view text) {
  // The last argument turns exceptions off: malformed text yields a discarded value, which is
  // tested next.
  auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    return SdpResult<SessionDescription>::Fail("session description is not valid JSON");
  }
  return SessionDescriptionFromJson(json);
}

}  // namespace rtc

// What a hostile remote description can make the parser spend, and what it may name.
#include <gtest/gtest.h>

#include <string>

#include "platform/rtc_sdp/sdp.h"

namespace rtc {
namespace {

const std::string kFingerprint =
    "sha-256 03:0A:11:18:1F:26:2D:34:3B:42:49:50:57:5E:65:6C:73:7A:81:88:8F:96:9D:A4:AB:B2:B9:"
    "C0:C7:CE:D5:DC";

// A browser-like data-channel offer; `extra` goes at the end of the data section.
std::string Offer(const std::string& session_extra = "", const std::string& extra = "") {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session_extra +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Ab+/\r\na=ice-pwd:0123456789abcdefABCDEF\r\na=fingerprint:" +
         kFingerprint +
         "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n"
         "a=candidate:1 1 udp 2122260223 192.168.1.20 40000 typ host\r\n" +
         extra;
}

TEST(SdpBounds, DescriptionOverTheSizeLimitIsRefusedBeforeAnyParsing) {
  // 1 MB that is not even a description: the size alone refuses it, so nothing was read.
  std::string huge(1'000'000, 'x');
  size_t steps = 0;
  auto r = ParseSdp(huge, &steps);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.find("description of 1000000 bytes, more than 32768"), std::string::npos)
      << r.error;
  EXPECT_EQ(steps, 0u);

  // At the limit a well-formed description still parses (padding a browser would not send).
  std::string offer = Offer();
  std::string padding = "a=x-pad:" + std::string(kMaxSdpSize - offer.size() - 10, 'p') + "\r\n";
  std::string at_limit = Offer("", padding);
  ASSERT_EQ(at_limit.size(), kMaxSdpSize);
  EXPECT_TRUE(ParseSdp(at_limit).ok()) << ParseSdp(at_limit).error;
  EXPECT_FALSE(ParseSdp(at_limit + "\n").ok());
}

TEST(SdpBounds, ManyBundleGroupsCostWhatTheirLengthDoes) {
  // The largest allowed description of its kind: the most m-sections, each named by a group,
  // then as many groups that name the data section as the size leaves room for. Checking every
  // group against every section would take groups x sections steps, about 40 times its lines.
  std::string sections;
  for (size_t i = 1; i < kMaxMediaSections; ++i)
    sections += "m=audio 0 RTP/AVP 0\r\na=mid:m" + std::to_string(i) + "\r\n";
  std::string groups;
  std::string base = Offer() + sections;
  while (base.size() + groups.size() + 40 < kMaxSdpSize) groups += "a=group:BUNDLE 0 m1\r\n";
  std::string sdp = Offer(groups, sections);
  ASSERT_LE(sdp.size(), kMaxSdpSize);
  size_t group_count = groups.size() / std::string("a=group:BUNDLE 0 m1\r\n").size();
  ASSERT_GT(group_count, 1000u);

  size_t steps = 0;
  auto r = ParseSdp(sdp, &steps);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.foreign_media.size(), kMaxMediaSections - 1);
  EXPECT_LT(steps, 5 * group_count + 4 * kMaxMediaSections + 40);
  EXPECT_LT(steps, sdp.size() / 4);

  // One m-section more than the limit is refused.
  std::string one_more = Offer("", sections + "m=audio 0 RTP/AVP 0\r\n");
  auto over = ParseSdp(one_more);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error.find("more than 64 m-sections"), std::string::npos) << over.error;
}

TEST(SdpBounds, OnlySha256OrStrongerFingerprintsAreTaken) {
  struct Case {
    const char* algorithm;
    size_t bytes;
    bool taken;
  } cases[] = {
      {"sha-1", 20, false},  {"sha-224", 28, false}, {"md5", 16, false},
      {"sha-256", 32, true}, {"sha-384", 48, true},  {"sha-512", 64, true},
  };
  for (const auto& c : cases) {
    std::string digest;
    for (size_t i = 0; i < c.bytes; ++i) digest += (i ? ":" : "") + std::string("AB");
    std::string sdp = Offer();
    size_t at = sdp.find("a=fingerprint:");
    sdp.replace(at, sdp.find("\r\n", at) - at,
                std::string("a=fingerprint:") + c.algorithm + " " + digest);
    auto r = ParseSdp(sdp);
    EXPECT_EQ(r.ok(), c.taken) << c.algorithm << ": " << r.error;
    if (c.taken) {
      EXPECT_EQ(r.value.fingerprint.algorithm, c.algorithm);
    } else {
      EXPECT_NE(r.error.find("fingerprint"), std::string::npos) << r.error;
    }
  }
  // A weak one listed first does not hide the SHA-256 one behind it.
  std::string both = Offer();
  both.insert(
      both.find("a=fingerprint:"),
      "a=fingerprint:sha-1 AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB\r\n");
  auto r = ParseSdp(both);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.fingerprint.algorithm, "sha-256");
}

TEST(SdpBounds, RemoteCandidateAddressesThatReachNoPeer) {
  struct Case {
    const char* address;
    uint16_t port;
    const char* why;  // "" when usable
  } cases[] = {
      {"127.0.0.1", 9999, "loopback"},
      {"127.1.2.3", 9999, "loopback"},
      {"::1", 9999, "loopback"},
      {"::ffff:127.0.0.1", 9999, "loopback"},
      {"0.0.0.0", 9999, "unspecified"},
      {"0.1.2.3", 9999, "unspecified"},
      {"::", 9999, "unspecified"},
      {"224.0.0.251", 5353, "multicast"},
      {"239.255.255.250", 1900, "multicast"},
      {"ff02::fb", 5353, "multicast"},
      {"::ffff:224.0.0.1", 9999, "multicast"},
      {"255.255.255.255", 9999, "broadcast"},
      {"192.168.1.20", 0, "port 0"},
      // The household's own browsers, and addresses out on the Internet, stay.
      {"192.168.1.20", 50000, ""},
      {"10.0.0.7", 50000, ""},
      {"172.16.3.4", 50000, ""},
      {"100.64.0.9", 50000, ""},
      {"169.254.7.7", 50000, ""},
      {"fd00::7", 50000, ""},
      {"fe80::7", 50000, ""},
      {"2001:db8::7", 50000, ""},
      {"203.0.113.9", 50000, ""},
      {"223.255.255.255", 50000, ""},
      {"::ffff:192.168.1.20", 50000, ""},
  };
  for (const auto& c : cases) {
    IceCandidate cand;
    cand.address = c.address;
    cand.port = c.port;
    EXPECT_EQ(UnusableRemoteCandidate(cand, false), c.why) << c.address << " " << c.port;
    // A connection that gathers on loopback itself (tests) may reach loopback, nothing else.
    std::string_view with_loopback = std::string_view(c.why) == "loopback" ? "" : c.why;
    EXPECT_EQ(UnusableRemoteCandidate(cand, true), with_loopback) << c.address;
  }
}

TEST(SdpBounds, CandidatesPastTheLimitAreLeftOutAndCounted) {
  std::string extra;
  for (int i = 0; i < 40; ++i)
    extra += "a=candidate:" + std::to_string(i + 2) + " 1 udp 2122260223 10.0.0." +
             std::to_string(i + 1) + " 40000 typ host\r\n";
  auto r = ParseSdp(Offer("", extra));
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.value.candidates.size(), kMaxRemoteCandidates);
  EXPECT_EQ(r.value.candidates.front().address, "192.168.1.20");
  EXPECT_EQ(r.value.dropped_candidates, 41 - kMaxRemoteCandidates);
  EXPECT_EQ(r.value.first_dropped, "10.0.0.32 40000 (past 32)");
}

}  // namespace
}  // namespace rtc

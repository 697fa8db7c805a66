/*
 * Feeds SDP text, candidate lines, fingerprints and JSON session descriptions through the codec
 * and checks the fields, text or errors that come back. Browser offers come from data files, while
 * the remaining input is written inline or built from one fixed session. Many tests close a loop:
 * parsed or hand-filled sessions go to BuildOffer or BuildAnswer, and the text goes back through
 * ParseSdp, so builder and parser check each other. Parse results carry ok(), error and value, and
 * value is read only after ok() has held. The tests share helper functions but no mutable state,
 * so they can run in any order.
 */
#include "platform/rtc_sdp/sdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace rtc {
namespace {

// Binary mode keeps the line endings exactly as stored, which matters because the parser is tested
// with both CRLF and bare LF. A file that cannot be opened yields an empty string rather than a
// failure here, so it shows up later as a parse error or a failed emptiness check.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(RTC_SDP_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Fingerprint TestFingerprint() {
  unsigned char digest[32];
  // Every byte differs and the largest is 31 * 7 + 3 = 220, so nothing wraps. The text form starts
  // 03:0A:11, which includes hex letters and so gives the case test something to change.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 7 + 3);
  return Fingerprint::FromDigest("sha-256", digest, sizeof digest);
}

// The ufrag has 4 characters and the password 22, the shortest lengths ICE permits, so the
// malformed-input cases can make either too short by dropping a single character.
DataChannelSession TestSession() {
  DataChannelSession s;
  s.ice_ufrag = "Ab+/";
  s.ice_pwd = "0123456789abcdefABCDEF";
  s.fingerprint = TestFingerprint();
  // The top bit is set on purpose: the offer test expects it cleared in the o= line, since JSEP
  // wants a session id that fits a signed 64-bit number.
  s.session_id = 0xfedcba9876543210ULL;
  auto host = ParseCandidate("candidate:1 1 udp 2015363327 10.77.0.1 40000 typ host");
  auto srflx = ParseCandidate(
      "candidate:2 1 udp 1679819007 192.0.2.7 443 typ srflx raddr 10.77.0.1 rport 40000");
  // EXPECT rather than ASSERT because this helper returns a value, and the fatal gtest macros work
  // only in functions returning void.
  EXPECT_TRUE(host.ok() && srflx.ok());
  s.candidates = {host.value, srflx.value};
  return s;
}

// The expected values are copied from the stored offer, so this test and its data file must change
// together.
TEST(SdpParse, ChromiumOffer) {
  auto r = ParseSdp(ReadData("chromium156_offer.sdp"));
  ASSERT_TRUE(r.ok()) << r.error;
  const DataChannelSession& s = r.value;
  EXPECT_EQ(s.ice_ufrag, "/RQU");
  EXPECT_EQ(s.ice_pwd, "z6nchgIksqjxw1CBcLI2v5N6");
  EXPECT_EQ(s.fingerprint.algorithm, "sha-256");
  EXPECT_EQ(s.fingerprint.value,
            "5B:D9:C1:6A:36:87:EB:EC:E0:F7:DF:FD:68:5D:BA:D6:44:2B:C1:91:B8:7C:90:38:15:EA:39:7B:"
            "9F:74:6B:BF");
  EXPECT_EQ(s.fingerprint.Digest().size(), 32u);
  EXPECT_EQ(s.setup, DtlsSetup::kActpass);
  EXPECT_EQ(s.mid, "0");
  EXPECT_EQ(s.sctp_port, 5000);
  EXPECT_EQ(s.max_message_size, 262144u);
  EXPECT_FALSE(s.end_of_candidates);
  EXPECT_EQ(s.media_index, 0u);
  EXPECT_TRUE(s.foreign_media.empty());
  // The TCP candidate is dropped; the UDP host one keeps Chromium's extensions.
  ASSERT_EQ(s.candidates.size(), 1u);
  const IceCandidate& c = s.candidates[0];
  EXPECT_EQ(c.foundation, "227493134");
  EXPECT_EQ(c.priority, 2122260223u);
  EXPECT_EQ(c.address, "10.77.0.1");
  EXPECT_EQ(c.port, 57593);
  EXPECT_EQ(c.type, "host");
  // Formatting the parsed candidate must give back the whole attribute, with the extension pairs
  // in their original order after the type.
  EXPECT_EQ(c.ToAttribute(),
            "candidate:227493134 1 udp 2122260223 10.77.0.1 57593 typ host generation 0 "
            "network-id 1");
}

// Follows the full answering path: parse the offer, copy its layout into our own session, build
// the answer and parse that again. The audio section comes first in the offer, so the data section
// has index 1 and mid 1.
TEST(SdpParse, ChromiumOfferWithAudioAnswersWithTheAudioSectionRejected) {
  auto r = ParseSdp(ReadData("chromium156_offer_audio.sdp"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.media_index, 1u);
  EXPECT_EQ(r.value.mid, "1");
  ASSERT_EQ(r.value.foreign_media.size(), 1u);
  EXPECT_EQ(r.value.foreign_media[0].media, "audio");
  EXPECT_EQ(r.value.foreign_media[0].mid, "0");

  DataChannelSession answer = TestSession();
  // The mid, the section index and the foreign sections have to come from the offer, because an
  // answer must mirror the offer's m-lines one for one and in the same order. Credentials and
  // candidates stay our own.
  answer.mid = r.value.mid;
  answer.media_index = r.value.media_index;
  answer.foreign_media = r.value.foreign_media;
  answer.setup = AnswerSetupFor(r.value.setup);
  std::string sdp = BuildAnswer(answer);
  // Port 0 is how SDP rejects a section. The protocol and format list are still echoed, so the
  // line remains well formed and keeps its place.
  size_t audio = sdp.find("m=audio 0 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n");
  size_t app = sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
  ASSERT_NE(audio, std::string::npos) << sdp;
  ASSERT_NE(app, std::string::npos) << sdp;
  EXPECT_LT(audio, app);
  // The group names only mid 1, as a rejected section may not stay in the bundle. Searching with
  // the line ending included rules out a longer list such as "1 0".
  EXPECT_NE(sdp.find("a=group:BUNDLE 1\r\n"), std::string::npos) << sdp;

  auto back = ParseSdp(sdp);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.value.media_index, 1u);
  EXPECT_EQ(back.value.setup, DtlsSetup::kActive);
}

// In a bundle, the first mid in the group line is the tagged section, and its transport serves the
// others. Both halves check that the data section borrows from it, first with a browser offer and
// then with a minimal handwritten one.
TEST(SdpParse, BundledSectionTakesTheTaggedSectionsTransport) {
  // Chromium with max-bundle: the data section has no candidates of its own.
  auto r = ParseSdp(ReadData("chromium156_offer_audio_max_bundle.sdp"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.mid, "1");
  EXPECT_EQ(r.value.ice_ufrag, "/J2j");
  ASSERT_EQ(r.value.candidates.size(), 1u);
  EXPECT_EQ(r.value.candidates[0].port, 41653);

  // bundle-only (RFC 8843): port 0 and no transport attributes in the data section.
  const std::string fp = TestFingerprint().value;
  // The group is "v d", so video is tagged and owns the ufrag, password, fingerprint, role and
  // candidate. The data section has port 0, which would normally mean rejected, but a=bundle-only
  // changes that meaning and the section must still be chosen.
  auto b = ParseSdp(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE v d\r\n"
      "m=video 40000 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\na=ice-ufrag:vvvv\r\n"
      "a=ice-pwd:vvvvvvvvvvvvvvvvvvvvvv\r\na=fingerprint:sha-256 " +
      fp +
      "\r\n"
      "a=setup:actpass\r\n"
      "a=candidate:1 1 udp 2122260223 10.77.0.3 40000 typ host\r\na=end-of-candidates\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=bundle-only\r\na=mid:d\r\n"
      "a=sctp-port:5000\r\n");
  ASSERT_TRUE(b.ok()) << b.error;
  EXPECT_EQ(b.value.mid, "d");
  EXPECT_EQ(b.value.media_index, 1u);
  EXPECT_EQ(b.value.ice_ufrag, "vvvv");
  EXPECT_EQ(b.value.fingerprint.value, fp);
  EXPECT_EQ(b.value.setup, DtlsSetup::kActpass);
  // The end-of-candidates mark also belongs to the tagged section and has to travel with its
  // candidates.
  EXPECT_TRUE(b.value.end_of_candidates);
  ASSERT_EQ(b.value.candidates.size(), 1u);
  EXPECT_EQ(b.value.candidates[0].address, "10.77.0.3");
}

TEST(SdpParse, FirefoxStyleOffer) {
  auto r = ParseSdp(ReadData("firefox_offer.sdp"));
  ASSERT_TRUE(r.ok()) << r.error;
  const DataChannelSession& s = r.value;
  EXPECT_EQ(s.ice_ufrag, "a1b2c3d4");
  EXPECT_EQ(s.ice_pwd, "9e0c5a3d7f1b4e8a2c6d0f9b3a7e1c5d");
  // Session-level fingerprint applies to the section.
  EXPECT_EQ(s.fingerprint.value.substr(0, 8), "3E:61:4B");
  // This is 2^30 - 1, far above the 65536 default, so it shows that a large advertised limit is
  // kept as given and not clamped.
  EXPECT_EQ(s.max_message_size, 1073741823u);
  EXPECT_TRUE(s.end_of_candidates);
  // mDNS, TCP and component-2 candidates are dropped; IPv6 and srflx are kept.
  ASSERT_EQ(s.candidates.size(), 3u);
  EXPECT_EQ(s.candidates[0].address, "10.77.0.2");
  EXPECT_EQ(s.candidates[0].transport, "udp");
  EXPECT_EQ(s.candidates[1].address, "2001:db8::7");
  EXPECT_EQ(s.candidates[2].type, "srflx");
  EXPECT_EQ(s.candidates[2].related_address, "0.0.0.0");
  // The related port is a real 0 here, so the number alone cannot tell "rport 0" from no rport at
  // all. The flag carries that difference.
  EXPECT_TRUE(s.candidates[2].has_related_port);
  EXPECT_EQ(s.candidates[2].related_port, 0);
}

// Inheritance works per attribute, not per section: the data section sets its own ufrag, role and
// fingerprints but no password, so the password must still come from the session level.
TEST(SdpParse, MediaLevelOverridesSessionLevel) {
  const std::string aa(32, 'a');
  // Thirty-two bytes of 'a' give 61:61:61 and so on, clearly different from the other fingerprint,
  // so the result shows which level won.
  std::string fp_a =
      Fingerprint::FromDigest("sha-256", reinterpret_cast<const unsigned char*>(aa.data()), 32)
          .value;
  std::string fp_b = TestFingerprint().value;
  std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=ice-ufrag:sess\r\na=ice-pwd:sessionsessionsession1\r\na=setup:passive\r\n"
      "a=fingerprint:sha-256 " +
      fp_a +
      "\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=ice-ufrag:medi\r\na=setup:active\r\n"
      "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
      "a=fingerprint:sha-256 " +
      fp_b + "\r\n";
  auto r = ParseSdp(sdp);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.ice_ufrag, "medi");
  EXPECT_EQ(r.value.ice_pwd, "sessionsessionsession1");
  EXPECT_EQ(r.value.setup, DtlsSetup::kActive);
  EXPECT_EQ(r.value.fingerprint.value, fp_b);   // sha-256 preferred over sha-1
  EXPECT_EQ(r.value.sctp_port, 5000);           // absent: the default
  EXPECT_EQ(r.value.max_message_size, 65536u);  // absent: what RFC 8841 promises
  // A section without a=mid is accepted and reports an empty mid.
  EXPECT_EQ(r.value.mid, "");
}

TEST(SdpParse, PicksTheFirstUsableApplicationSection) {
  // These lines end in a bare LF, so the test also covers input without carriage returns.
  const std::string head =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n"
      "a=ice-ufrag:abcd\na=ice-pwd:abcdefghijklmnopqrstuv\n"
      "a=fingerprint:sha-256 " +
      TestFingerprint().value + "\n";
  // Rejected (port 0) data section first, then an old-style DTLS/SCTP one with sctpmap.
  auto r = ParseSdp(head +
                    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\na=mid:x\n"
                    "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:v\n"
                    "m=application 9 DTLS/SCTP 5001\na=sctpmap:5001 webrtc-datachannel 1024\n"
                    "a=mid:data\na=max-message-size:0\n");
  ASSERT_TRUE(r.ok()) << r.error;
  // The index counts all m-lines, including the rejected data section and the video one: 0 and 1
  // are passed over, which leaves 2. An answer needs this number to put its own section in the
  // right place.
  EXPECT_EQ(r.value.media_index, 2u);
  EXPECT_EQ(r.value.mid, "data");
  // The older syntax has no a=sctp-port, so the port comes from the section itself, 5001 in place
  // of the default 5000.
  EXPECT_EQ(r.value.sctp_port, 5001);
  EXPECT_EQ(r.value.max_message_size, 0u);  // 0 means no limit and is kept
  // The rejected data section is listed as foreign too, so an answer can still account for each
  // m-line of the offer.
  ASSERT_EQ(r.value.foreign_media.size(), 2u);
  EXPECT_EQ(r.value.foreign_media[0].mid, "x");
  EXPECT_EQ(r.value.foreign_media[1].media, "video");
  EXPECT_EQ(r.value.setup, DtlsSetup::kActive);  // no a=setup: RFC 4145's offer default
}

TEST(SdpBuild, OfferRoundTrip) {
  DataChannelSession s = TestSession();
  s.setup = DtlsSetup::kPassive;  // offers say actpass whatever the field holds
  std::string sdp = BuildOffer(s);
  // Needles after the first begin with a line break, so they match only at the start of a line.
  // The o= number is 0xfedcba9876543210 with its top bit cleared, that is 18364758544493064720 -
  // 2^63 = 9141386507638288912.
  for (const char* line :
       {"v=0\r\n", "\r\no=- 9141386507638288912 2 IN IP4 127.0.0.1\r\n", "\r\na=group:BUNDLE 0\r\n",
        "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n",
        "\r\na=setup:actpass\r\n", "\r\na=mid:0\r\n", "\r\na=sctp-port:5000\r\n",
        "\r\na=max-message-size:262144\r\n", "\r\na=end-of-candidates\r\n",
        "\r\na=candidate:2 1 udp 1679819007 192.0.2.7 443 typ srflx raddr 10.77.0.1 rport "
        "40000\r\n"}) {
    EXPECT_NE(sdp.find(line), std::string::npos) << line << "\nin\n" << sdp;
  }
  // The first LF must be the one in the first CRLF, which catches a builder that writes bare LF
  // endings.
  EXPECT_EQ(sdp.find('\n'), sdp.find("\r\n") + 1);

  auto r = ParseSdp(sdp);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.ice_ufrag, s.ice_ufrag);
  EXPECT_EQ(r.value.ice_pwd, s.ice_pwd);
  EXPECT_EQ(r.value.fingerprint, s.fingerprint);
  EXPECT_EQ(r.value.setup, DtlsSetup::kActpass);
  EXPECT_EQ(r.value.mid, "0");
  EXPECT_EQ(r.value.sctp_port, 5000);
  EXPECT_EQ(r.value.max_message_size, 262144u);
  EXPECT_TRUE(r.value.end_of_candidates);
  ASSERT_EQ(r.value.candidates.size(), 2u);
  // Candidates are compared in their text form, which covers address, port, type and related
  // address together and also checks that their order survives.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r.value.candidates[i].ToAttribute(), s.candidates[i].ToAttribute());
  }
}

TEST(SdpBuild, AnswerRoleFollowsTheOffer) {
  struct Case {
    DtlsSetup offered, answered;
    const char* line;
  } cases[] = {{DtlsSetup::kActpass, DtlsSetup::kActive, "a=setup:active\r\n"},
               {DtlsSetup::kPassive, DtlsSetup::kActive, "a=setup:active\r\n"},
               {DtlsSetup::kActive, DtlsSetup::kPassive, "a=setup:passive\r\n"}};
  // A session left at its default role still holds actpass, which is valid only in an offer.
  // BuildAnswer must settle on active by itself, and the assertion on the default keeps this check
  // meaningful should the default change.
  DataChannelSession unset = TestSession();
  ASSERT_EQ(unset.setup, DtlsSetup::kActpass);
  EXPECT_NE(BuildAnswer(unset).find("a=setup:active\r\n"), std::string::npos);
  for (const auto& c : cases) {
    EXPECT_EQ(AnswerSetupFor(c.offered), c.answered);
    DataChannelSession s = TestSession();
    s.setup = AnswerSetupFor(c.offered);
    std::string sdp = BuildAnswer(s);
    EXPECT_NE(sdp.find(c.line), std::string::npos) << sdp;
    auto r = ParseSdp(sdp);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value.setup, c.answered);
  }
}

TEST(SdpCandidate, ParsesAndFormats) {
  // Three spellings are accepted: with "candidate:", with "a=candidate:" and with no prefix.
  // Output is uniform, with the "candidate:" prefix and a lower-case transport.
  struct Case {
    const char* in;
    const char* out;  // nullptr: same as in without a "a=" prefix
  } cases[] = {
      {"candidate:1 1 udp 2122260223 10.77.0.1 5000 typ host", nullptr},
      {"a=candidate:1 1 UDP 2122260223 10.77.0.1 5000 typ host generation 0",
       "candidate:1 1 udp 2122260223 10.77.0.1 5000 typ host generation 0"},
      {"3 1 udp 16777215 203.0.113.5 3478 typ relay raddr 192.0.2.7 rport 60000 ufrag abcd",
       "candidate:3 1 udp 16777215 203.0.113.5 3478 typ relay raddr 192.0.2.7 rport 60000 ufrag "
       "abcd"},
      {"candidate:4 1 udp 1 fe80::1 443 typ host", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseCandidate(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error;
    std::string want = c.out ? c.out : c.in;
    EXPECT_EQ(r.value.ToAttribute(), want);
  }

  // Several entries sit just past a limit: priority 4294967296 is 2^32, one more than 32 bits
  // hold, port 65536 is one over the maximum, and the last foundation has 33 characters where 32
  // are allowed.
  const char* bad[] = {
      "",
      "candidate:",
      "candidate:1 1 udp 1 10.0.0.1 5000 host",      // no "typ"
      "candidate:1 1 udp 1 10.0.0.1 5000 typ",       // no type
      "candidate:1 0 udp 1 10.0.0.1 5000 typ host",  // component 0
      "candidate:1 1 udp x 10.0.0.1 5000 typ host",  // priority
      "candidate:1 1 udp 4294967296 10.0.0.1 5000 typ host",
      "candidate:1 1 udp 1 10.0.0.1 65536 typ host",  // port
      "candidate:1 1 udp 1 10.0.0.1 -1 typ host",
      "candidate:1 1 udp 1 10.0.0.1 5000 typ host raddr 1.2.3.4 rport x",
      "candidate:1 1 udp 1 10.0.0.1 5000 typ host generation",  // extension without value
      "candidate:f@o 1 udp 1 10.0.0.1 5000 typ host",           // foundation chars
      "candidate:123456789012345678901234567890123 1 udp 1 10.0.0.1 5000 typ host",
  };
  for (const char* b : bad) {
    auto r = ParseCandidate(b);
    EXPECT_FALSE(r.ok()) << b;
    EXPECT_FALSE(r.error.empty()) << b;
  }
}

TEST(SdpFingerprint, DigestRoundTripAndCaseNormalised) {
  Fingerprint fp = TestFingerprint();
  auto digest = fp.Digest();
  ASSERT_EQ(digest.size(), 32u);
  // The algorithm name is given in capitals, yet the result must equal the lower-case original, so
  // names are normalised before they are compared.
  EXPECT_EQ(Fingerprint::FromDigest("SHA-256", digest.data(), digest.size()), fp);
  EXPECT_EQ(fp.value.substr(0, 6), "03:0A:");

  std::string lower = fp.value;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  DataChannelSession s = TestSession();
  std::string sdp = BuildOffer(s);
  // Only the hex digits change case, while the rest of the offer stays valid. Parsing must return
  // the upper-case form, so that equal fingerprints compare equal as strings.
  sdp.replace(sdp.find(fp.value), fp.value.size(), lower);
  auto r = ParseSdp(sdp);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.fingerprint.value, fp.value);
  // An incomplete last byte or a wrong separator gives an empty digest, not a partial one, so
  // callers can test the size alone.
  EXPECT_TRUE((Fingerprint{"sha-256", "0A:0"}.Digest().empty()));
  EXPECT_TRUE((Fingerprint{"sha-256", "0A-0B"}.Digest().empty()));
}

TEST(SdpParse, MalformedInputIsAnErrorNeverACrash) {
  const std::string good = BuildOffer(TestSession());
  // Replaces the first match in a valid offer, so a case differs from good input in one place and
  // its rejection can be traced to that. If the text is not found the check fails at once, which
  // reveals cases gone stale after a change in the builder's output.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  const std::string fp = TestFingerprint().value;
  // The short fingerprint loses three characters, one colon and one byte, leaving 31 well-formed
  // bytes. The case with NUL bytes passes its length of 10 explicitly, because the string would
  // otherwise end at the first NUL.
  struct Case {
    std::string name, sdp;
  } cases[] = {
      {"empty", ""},
      {"blank lines", "\r\n\n\r\n"},
      {"json", R"({"type":"offer","sdp":"v=0"})"},
      {"wrong version", with("v=0", "v=1")},
      {"no m-line", "v=0\r\ns=-\r\na=ice-ufrag:abcd\r\n"},
      {"short m-line", with("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9")},
      {"rejected data section", with("m=application 9 ", "m=application 0 ")},
      {"audio only",
       with("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 UDP/TLS/RTP/SAVPF 111")},
      {"data section without the format", with(" webrtc-datachannel", " 5000")},
      {"no ufrag", with("a=ice-ufrag:Ab+/\r\n", "")},
      {"no pwd", with("a=ice-pwd:0123456789abcdefABCDEF\r\n", "")},
      {"short ufrag", with("a=ice-ufrag:Ab+/", "a=ice-ufrag:Ab+")},
      {"short pwd", with("a=ice-pwd:0123456789abcdefABCDEF", "a=ice-pwd:0123456789abcdefABCDE")},
      {"bad ufrag chars", with("a=ice-ufrag:Ab+/", "a=ice-ufrag:Ab +\"")},
      {"no fingerprint", with("a=fingerprint:sha-256 " + fp + "\r\n", "")},
      {"short fingerprint", with(fp, fp.substr(0, fp.size() - 3))},
      {"bad hex", with(fp, "ZZ" + fp.substr(2))},
      {"unknown hash", with("sha-256 ", "md5 ")},
      {"sctp-port too big", with("a=sctp-port:5000", "a=sctp-port:70000")},
      {"sctp-port zero", with("a=sctp-port:5000", "a=sctp-port:0")},
      {"sctp-port text", with("a=sctp-port:5000", "a=sctp-port:")},
      {"negative size", with("a=max-message-size:262144", "a=max-message-size:-1")},
      {"size overflow",
       with("a=max-message-size:262144", "a=max-message-size:99999999999999999999")},
      {"nul bytes", std::string("v=0\r\n\0\0m=\0", 10)},
      {"garbage", std::string(4096, '\xff')},
  };
  for (const auto& c : cases) {
    auto r = ParseSdp(c.sdp);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
    // rfind with position 0 matches only at the very start, so this is a prefix check: errors from
    // ParseSdp must name their source.
    EXPECT_EQ(r.error.rfind("sdp: ", 0), 0u) << c.name << ": " << r.error;
  }
  // A broken candidate line is skipped, not fatal.
  auto r = ParseSdp(with("a=candidate:1 1 udp 2015363327", "a=candidate:1 1 udp x"));
  ASSERT_TRUE(r.ok()) << r.error;
  // The session has two candidates and one was damaged, so the other must remain.
  EXPECT_EQ(r.value.candidates.size(), 1u);
}

TEST(SdpParse, EveryPrefixAndRandomDamageOfRealDescriptionsIsSurvived) {
  for (const char* file : {"chromium156_offer_audio.sdp", "chromium156_offer_audio_max_bundle.sdp",
                           "firefox_offer.sdp"}) {
    const std::string sdp = ReadData(file);
    // Also guards the loop below, where an empty text would make the position calculation divide
    // by zero.
    ASSERT_FALSE(sdp.empty()) << file;
    // Runs from the empty prefix to the complete text. A cut may still leave a usable description,
    // so the check accepts success or an explained error, and the view ends mid-buffer with no
    // terminator to lean on.
    for (size_t n = 0; n <= sdp.size(); ++n) {
      auto r = ParseSdp(std::string_view(sdp).substr(0, n));
      EXPECT_TRUE(r.ok() || !r.error.empty());
    }
    // The fixed seed and plain remainders give the same damage on every run, so a failing round
    // can be reproduced.
    std::mt19937 rng(12345);
    for (int i = 0; i < 2000; ++i) {
      std::string damaged = sdp;
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        size_t at = rng() % damaged.size();
        static const char kChars[] = " :\r\n=0a/\xff\0";
        // The set holds ten characters that matter to the parser, the last an explicit NUL.
        // Subtracting 1 leaves out the literal's own terminator, which would otherwise make NUL
        // twice as likely.
        damaged[at] = kChars[rng() % (sizeof kChars - 1)];
      }
      auto r = ParseSdp(damaged);
      if (r.ok()) {
        // Damage may land where it does no harm, so success is allowed, but then the result must
        // still have a ufrag and a full 32-byte digest.
        EXPECT_FALSE(r.value.ice_ufrag.empty());
        EXPECT_EQ(r.value.fingerprint.Digest().size(), 32u);
        ParseSdp(BuildAnswer(r.value));  // whatever was accepted can be built again
      } else {
        EXPECT_FALSE(r.error.empty());
      }
    }
  }
}

TEST(SessionDescriptionJson, EncodesInFieldOrder) {
  EXPECT_EQ(EncodeSessionDescription({SdpType::kOffer, "v=0\r\n"}),
            R"({"type":"offer","sdp":"v=0\r\n"})");
  EXPECT_EQ(EncodeSessionDescription({SdpType::kAnswer, "a"}), R"({"type":"answer","sdp":"a"})");
  // Invalid UTF-8 from outside must not throw.
  EXPECT_EQ(EncodeSessionDescription({SdpType::kPranswer, "\xff"}),
            "{\"type\":\"pranswer\",\"sdp\":\"\xEF\xBF\xBD\"}");
}

TEST(SessionDescriptionJson, DecodesEveryTypeAndRejectsTheRest) {
  // The line break in the text must be escaped in the JSON and restored on decoding, for each of
  // the four types.
  for (SdpType t : {SdpType::kOffer, SdpType::kPranswer, SdpType::kAnswer, SdpType::kRollback}) {
    SessionDescription d{t, "v=0\r\nx"};
    auto r = DecodeSessionDescription(EncodeSessionDescription(d));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value.type, t);
    EXPECT_EQ(r.value.sdp, d.sdp);
  }
  // A rollback carries no description, so a missing sdp is accepted here and reads as empty. The
  // same omission in an offer is among the rejected inputs below.
  auto rollback = DecodeSessionDescription(R"({"type":"rollback"})");
  ASSERT_TRUE(rollback.ok()) << rollback.error;
  EXPECT_EQ(rollback.value.sdp, "");

  // Covers broken JSON, valid JSON that is not an object, and objects whose fields are missing or
  // of the wrong kind. Type names are case-sensitive, so "Offer" is refused.
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"("offer")",
      R"({"sdp":"v=0"})",
      R"({"type":"Offer","sdp":"v=0"})",
      R"({"type":"","sdp":"v=0"})",
      R"({"type":1,"sdp":"v=0"})",
      R"({"type":"offer"})",
      R"({"type":"answer","sdp":null})",
      R"({"type":"offer","sdp":"v=0")",
  };
  // Deep nesting from a hostile peer must not exhaust the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(DecodeSessionDescription(deep).ok());
  // Here the nesting sits inside an otherwise plausible object, in the place of the sdp string, so
  // a check of the outermost value alone would not catch it.
  EXPECT_FALSE(DecodeSessionDescription(R"({"type":"offer","sdp":)" + deep + "}").ok());
  for (const char* b : bad) {
    auto r = DecodeSessionDescription(b);
    EXPECT_FALSE(r.ok()) << b;
    EXPECT_FALSE(r.error.empty()) << b;
  }
  // The message quotes the type as received, so whoever reads the error can see what the other
  // side sent.
  EXPECT_EQ(DecodeSessionDescription(R"({"type":"Offer","sdp":""})").error,
            "unknown session description type \"Offer\"");
}

}  // namespace
}  // namespace rtc

// Chromium as the judge of what the codec builds: its real offers are parsed, and the answers and
// offers built from them must be accepted as remote descriptions. ICE need not complete: nothing
// listens on our candidate.
#include <gtest/gtest.h>

#include "harness/browser/browser_test.h"
#include "platform/rtc_sdp/sdp.h"

namespace rtc {
namespace {

class ChromiumSdpTest : public harness::BrowserTest {
 protected:
  // Our side's part of a description: what the rtc stack fills in from its ICE agent and cert.
  static DataChannelSession OurSession() {
    DataChannelSession s;
    s.ice_ufrag = "q7Rz";
    s.ice_pwd = "f2k9Lm3Xp8Ws1Tv6Yb4Nc0";
    unsigned char digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(0xa0 + i);
    s.fingerprint = Fingerprint::FromDigest("sha-256", digest, sizeof digest);
    s.session_id = 4611686018427387905ULL;
    auto host = ParseCandidate("candidate:1 1 udp 2015363327 10.77.0.1 40000 typ host");
    EXPECT_TRUE(host.ok()) << host.error;
    s.candidates = {host.value};
    return s;
  }

  static std::string ChromiumOffer(const std::string& pc, bool audio,
                                   const char* bundle_policy = "balanced") {
    std::string err;
    auto offer = browser_->Must(
        "createOffer", {{"pc", pc}, {"audio", audio}, {"bundlePolicy", bundle_policy}}, &err);
    EXPECT_FALSE(offer.is_null()) << err;
    return offer.is_null() ? std::string() : offer["sdp"].get<std::string>();
  }
};

TEST_F(ChromiumSdpTest, ChromiumAcceptsOurAnswerToItsOffer) {
  struct Case {
    const char* pc;
    bool audio;
    const char* bundle_policy;
    DtlsSetup role;  // active is what AnswerSetupFor gives; passive is also a valid answer
  } cases[] = {{"plain", false, "balanced", DtlsSetup::kActive},
               {"passive", false, "balanced", DtlsSetup::kPassive},
               {"audio", true, "balanced", DtlsSetup::kActive},
               {"max-bundle", false, "max-bundle", DtlsSetup::kActive}};
  // Not here: audio plus data under max-bundle. Rejecting the BUNDLE-tagged audio section makes
  // Chromium fail the answer ("Failed to setup RTCP mux"); a data-only answerer cannot take it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pc);
    auto offer = ParseSdp(ChromiumOffer(c.pc, c.audio, c.bundle_policy));
    ASSERT_TRUE(offer.ok()) << offer.error;
    ASSERT_FALSE(offer.value.candidates.empty());
    EXPECT_EQ(offer.value.setup, DtlsSetup::kActpass);
    EXPECT_EQ(offer.value.foreign_media.size(), c.audio ? 1u : 0u);

    DataChannelSession answer = OurSession();
    answer.mid = offer.value.mid;
    answer.media_index = offer.value.media_index;
    answer.foreign_media = offer.value.foreign_media;
    answer.setup = c.role;
    EXPECT_EQ(AnswerSetupFor(offer.value.setup), DtlsSetup::kActive);

    std::string err;
    auto state = browser_->Must(
        "setRemote", {{"pc", c.pc}, {"type", "answer"}, {"sdp", BuildAnswer(answer)}}, &err);
    ASSERT_FALSE(state.is_null()) << err << "\n" << BuildAnswer(answer);
    EXPECT_EQ(state["signalingState"], "stable");
    browser_->Call("closePeer", {{"pc", c.pc}});
  }
}

TEST_F(ChromiumSdpTest, ChromiumAnswersOurOfferAndWeParseTheAnswer) {
  DataChannelSession ours = OurSession();
  std::string err;
  auto reply = browser_->Must("acceptOffer", {{"pc", "answerer"}, {"sdp", BuildOffer(ours)}}, &err);
  ASSERT_FALSE(reply.is_null()) << err << "\n" << BuildOffer(ours);
  EXPECT_EQ(reply["type"], "answer");

  auto answer = ParseSdp(reply["sdp"].get<std::string>());
  ASSERT_TRUE(answer.ok()) << answer.error << "\n" << reply["sdp"];
  EXPECT_EQ(answer.value.setup, DtlsSetup::kActive);  // Chromium takes the DTLS client role
  EXPECT_EQ(answer.value.mid, "0");
  EXPECT_EQ(answer.value.sctp_port, 5000);
  EXPECT_EQ(answer.value.fingerprint.algorithm, "sha-256");
  EXPECT_EQ(answer.value.fingerprint.Digest().size(), 32u);
  EXPECT_NE(answer.value.ice_ufrag, ours.ice_ufrag);
  ASSERT_FALSE(answer.value.candidates.empty());
  EXPECT_EQ(answer.value.candidates[0].address, "10.77.0.1");

  // And the JSEP pair carries it unchanged.
  auto decoded = DecodeSessionDescription(
      EncodeSessionDescription({SdpType::kAnswer, reply["sdp"].get<std::string>()}));
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  EXPECT_EQ(decoded.value.sdp, reply["sdp"].get<std::string>());
  browser_->Call("closePeer", {{"pc", "answerer"}});
}

TEST_F(ChromiumSdpTest, ChromiumRejectsADescriptionWithoutCredentials) {
  // Guards the test itself: setRemote must be able to fail, or the acceptance above proves nothing.
  auto offer = ParseSdp(ChromiumOffer("judge", false));
  ASSERT_TRUE(offer.ok()) << offer.error;
  DataChannelSession answer = OurSession();
  answer.setup = DtlsSetup::kActive;
  std::string sdp = BuildAnswer(answer);
  sdp.erase(sdp.find("a=ice-pwd:"),
            sdp.find("\r\n", sdp.find("a=ice-pwd:")) + 2 - sdp.find("a=ice-pwd:"));
  auto reply = browser_->Call("setRemote", {{"pc", "judge"}, {"type", "answer"}, {"sdp", sdp}});
  EXPECT_FALSE(reply["ok"].get<bool>()) << sdp;
  browser_->Call("closePeer", {{"pc", "judge"}});
}

}  // namespace
}  // namespace rtc

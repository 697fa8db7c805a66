// Our stack against headless Chromium, both directions, inside the harness's network namespace.
// Built a second time with RTC_TEST_FIREFOX, the same cases run against Firefox ESR.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "harness/browser/browser_test.h"
#include "once_event.h"
#include "platform/rtc/chromium_exchange.h"
#include "platform/rtc/rtc.h"
#include "platform/rtc/stun_server.h"

namespace {

using namespace std::chrono_literals;
using harness::BrowserDriver;
using nlohmann::json;

BrowserDriver* driver = nullptr;

#ifdef RTC_TEST_FIREFOX
// The harness starts <EDGESEED_SOURCE_DIR>/tests/harness/browser/driver.cjs: point it at a shim
// that runs the Firefox driver. Firefox gathers no candidate in a namespace without a default
// route, so this namespace (the test's own) gets one that leads nowhere.
const bool kFirefox = [] {
  char dir[] = "/tmp/edgeseed-firefox-XXXXXX";
  if (!mkdtemp(dir)) return false;
  std::string harnessDir = std::string(dir) + "/tests/harness/browser";
  for (std::string d :
       {std::string(dir) + "/tests", std::string(dir) + "/tests/harness", harnessDir})
    mkdir(d.c_str(), 0700);
  std::ofstream(harnessDir + "/driver.cjs") << "require(process.env.EDGESEED_FIREFOX_DRIVER);\n";
  setenv("EDGESEED_REAL_SOURCE_DIR", EDGESEED_SOURCE_ROOT, 1);
  setenv("EDGESEED_FIREFOX_DRIVER", EDGESEED_SOURCE_ROOT "/tests/platform/rtc/firefox_driver.cjs",
         1);
  setenv("EDGESEED_SOURCE_DIR", dir, 1);
  return system("ip route add default via 10.77.0.2 dev d0") == 0;
}();
#endif

class ChromiumTest : public harness::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    driver = browser_;
  }
};

std::string NextPeerName() {
  static int n = 0;
  return "c" + std::to_string(++n);
}

rtc::SessionDescription Gathered(rtc::PeerConnection& pc, const rtc::SessionDescription& desc) {
  auto done = pc.GatheringComplete();
  auto err = pc.SetLocalDescription(desc);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(done.WaitFor(20s));
  return *pc.LocalDescription();
}

std::shared_ptr<rtc::PeerConnection> NewPeer(std::vector<std::string> iceServers = {}) {
  rtc::Configuration c;
  c.iceServers = std::move(iceServers);
  auto r = rtc::PeerConnection::Create(c);
  EXPECT_TRUE(r.ok()) << r.err.text();
  return r.value;
}

struct Connected {
  std::string name;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannelStream> stream;
};

// Node offers, Chromium answers.
Connected NodeOffers(std::vector<std::string> iceServers = {}, std::string* offerSdp = nullptr) {
  Connected c{NextPeerName(), NewPeer(std::move(iceServers)), nullptr};
  auto ch = c.pc->CreateDataChannel("webrtc-datachannel").value;
  rtc_test::OnceEvent opened;  // shared with the handler, which may outlive this function
  ch->OnOpen([opened] { opened.Fire(); });
  auto offer = Gathered(*c.pc, c.pc->CreateOffer().value);
  if (offerSdp) *offerSdp = offer.sdp;
  std::string err;
  auto answer = driver->Must("acceptOffer", {{"pc", c.name}, {"sdp", offer.sdp}}, &err);
  EXPECT_FALSE(answer.is_null()) << err;
  if (answer.is_null()) return c;
  auto set = c.pc->SetRemoteDescription({rtc::SdpType::kAnswer, answer["sdp"].get<std::string>()});
  EXPECT_FALSE(set) << set.text();
  EXPECT_TRUE(opened.WaitFor(20s));
  EXPECT_FALSE(driver->Must("waitOpen", {{"pc", c.name}}, &err).is_null()) << err;
  auto s = rtc::Detach(ch);
  EXPECT_TRUE(s.ok()) << s.err.text();
  c.stream = s.value;
  return c;
}

// Chromium offers, node answers.
Connected ChromiumOffers(bool breakFingerprint = false, bool* failed = nullptr) {
  Connected c{NextPeerName(), NewPeer(), nullptr};
  // The handlers may run after this function returned (the connection lives on in `c`): they
  // share their state with it instead of writing to its stack frame.
  rtc_test::OnceEvent failedEvent;
  c.pc->OnConnectionStateChange([failedEvent](rtc::PeerConnectionState s) {
    if (s == rtc::PeerConnectionState::Failed) failedEvent.Fire();
  });
  auto opened = std::make_shared<std::promise<std::shared_ptr<rtc::DataChannel>>>();
  auto f = opened->get_future();
  c.pc->OnDataChannel([opened](std::shared_ptr<rtc::DataChannel> ch) {
    ch->OnOpen([opened, ch] {
      try {
        opened->set_value(ch);
      } catch (const std::future_error&) {  // a second channel: the first one counts
      }
    });
  });
  std::string err;
  auto offer = driver->Must("createOffer", {{"pc", c.name}}, &err);
  EXPECT_FALSE(offer.is_null()) << err;
  std::string sdp = offer["sdp"];
  if (breakFingerprint) {
    auto at = sdp.find("a=fingerprint:sha-256 ");
    EXPECT_NE(at, std::string::npos);
    sdp[at + 22] = sdp[at + 22] == 'A' ? 'B' : 'A';
  }
  auto set = c.pc->SetRemoteDescription({rtc::SdpType::kOffer, sdp});
  EXPECT_FALSE(set) << set.text();
  auto answer = Gathered(*c.pc, c.pc->CreateAnswer().value);
  EXPECT_FALSE(
      driver->Must("setRemote", {{"pc", c.name}, {"type", "answer"}, {"sdp", answer.sdp}}, &err)
          .is_null())
      << err;
  if (breakFingerprint) {
    *failed = failedEvent.WaitFor(20s);
    EXPECT_NE(f.wait_for(1s), std::future_status::ready);
    return c;
  }
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  if (f.wait_for(0s) != std::future_status::ready) return c;
  auto s = rtc::Detach(f.get());
  EXPECT_TRUE(s.ok()) << s.err.text();
  c.stream = s.value;
  return c;
}

void ExchangeMessages(const Connected& c) {
  ASSERT_TRUE(c.stream);
  rtctest::ExchangeWithChromium(
      *driver, c.name,
      [&](std::span<const uint8_t> data, bool isText) {
        auto w = c.stream->Write(data, isText);
        return w.ok() ? std::string() : w.err.text();
      },
      [&](std::span<uint8_t> buf) {
        auto r = c.stream->Read(buf);
        return rtctest::ReadOut{r.n, r.isText, r.err ? r.err.text() : ""};
      });
}

TEST_F(ChromiumTest, NodeOffersMessagesCrossAndNodeCloses) {
  auto c = NodeOffers();
  ExchangeMessages(c);
  auto pair = c.pc->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_NE(pair->local.port, 0);
  EXPECT_NE(pair->remote.port, 0);
  ASSERT_TRUE(c.stream);
  EXPECT_FALSE(c.stream->Close());
  std::string err;
  EXPECT_FALSE(
      driver->Must("waitState", {{"pc", c.name}, {"channelState", "closed"}}, &err).is_null())
      << err;
  c.pc->Close();
}

TEST_F(ChromiumTest, ChromiumOffersMessagesCrossAndChromiumCloses) {
  auto c = ChromiumOffers();
  ExchangeMessages(c);
  ASSERT_TRUE(c.stream);
  auto pending = std::async(std::launch::async, [s = c.stream] {
    std::vector<uint8_t> buf(16);
    return s->Read(buf);
  });
  std::string err;
  ASSERT_FALSE(driver->Must("closeChannel", {{"pc", c.name}}, &err).is_null()) << err;
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get().err);
  c.pc->Close();
}

TEST_F(ChromiumTest, ChromiumClosingThePeerConnectionDisconnects) {
  auto c = NodeOffers();
  rtc_test::OnceEvent disconnected;
  c.pc->OnConnectionStateChange([disconnected](rtc::PeerConnectionState s) {
    if (s == rtc::PeerConnectionState::Disconnected) disconnected.Fire();
  });
  std::string err;
  ASSERT_FALSE(driver->Must("closePeer", {{"pc", c.name}}, &err).is_null()) << err;
  EXPECT_TRUE(disconnected.WaitFor(20s));
  std::vector<uint8_t> buf(16);
  ASSERT_TRUE(c.stream);
  EXPECT_TRUE(c.stream->Read(buf).err);
  c.pc->Close();
}

TEST_F(ChromiumTest, WrongFingerprintFailsAndNoChannelOpens) {
  bool failed = false;
  auto c = ChromiumOffers(true, &failed);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(c.stream);
  c.pc->Close();
}

// coturn as the node's STUN server: its log (very verbose) shows the node's binding request, and
// the channel still opens.
TEST_F(ChromiumTest, StunServerSeesTheNodesBinding) {
  rtctest::StunServer stun("10.77.0.1");
  ASSERT_TRUE(stun.Ready());
  std::string offer;
  auto c = NodeOffers({"stun:10.77.0.1:3478"}, &offer);
  ASSERT_TRUE(c.stream);
  ExchangeMessages(c);
  c.pc->Close();
  EXPECT_TRUE(stun.Logged("handle_turn_binding", 5s));
  // Without a NAT the reflexive address equals the host one, so the offer lists no srflx line
  // (rtc_nat covers that).
}

}  // namespace

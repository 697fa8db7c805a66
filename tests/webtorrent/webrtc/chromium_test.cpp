// The connection set-up and adapter against headless Chromium, inside the harness's namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "blocking_channel.h"
#include "harness/browser/browser_test.h"
#include "logger/logger.h"
#include "platform/rtc/chromium_exchange.h"
#include "webtorrent/webrtc/answering.h"
#include "webtorrent/webrtc/webrtc.h"

namespace webtorrent {
namespace {

using namespace std::chrono_literals;
using harness::BrowserDriver;

// Set from the fixture's browser before each test body, so that free functions and Answered reach
// it without a parameter.
BrowserDriver* driver = nullptr;
std::mutex log_mu;
std::vector<std::string> log_lines;

// Searches the lines gathered since the suite was set up, under the same lock as the writer, which
// other threads may be running meanwhile.
bool Logged(std::string_view text) {
  std::lock_guard lock(log_mu);
  for (const auto& l : log_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class ChromiumSetupTest : public harness::BrowserTest {
 protected:
  static void SetUpTestSuite() {
    // The 30 s answer deadline becomes 3 s.
    setenv("EDGESEED_TEST_TIME_DIVISOR", "10", 1);
    logger::SetWriter([](std::string_view line) {
      std::lock_guard lock(log_mu);
      log_lines.emplace_back(line);
      return base::Error();
    });
    // Comes last, so that log lines written during the base set-up are captured too.
    BrowserTest::SetUpTestSuite();
  }
  void SetUp() override {
    BrowserTest::SetUp();
    driver = browser_;
  }
};

// The first call gives "w1", the next "w2". The browser's peer connections are addressed by this
// name, so a fresh one keeps a test off those of earlier tests.
std::string NextPeerName() {
  static int n = 0;
  return "w" + std::to_string(++n);
}

struct FakeTracker : AnsweringTrackerClient {
  std::mutex mu;
  int64_t ConvertedInboundConns = 0;
  // A promise can be fulfilled once, so this tracker suits tests where a single channel opens.
  std::promise<std::pair<std::shared_ptr<OpenedChannel>, DataChannelContext>> conn;
  std::vector<std::string> ICEServers() override { return {}; }
  void CountConvertedInboundConn() override {
    std::lock_guard lock(mu);
    ++ConvertedInboundConns;
  }
  void OnConn(std::shared_ptr<OpenedChannel> s, DataChannelContext ctx) override {
    conn.set_value({std::move(s), std::move(ctx)});
  }
};

const Infohash20 kInfoHash = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

// Bridges the blocking channel to the two callbacks the exchange takes. Both report errors as
// text, with an empty string meaning success.
void Exchange(const std::string& name, testing_peer::BlockingChannel& conn) {
  rtctest::ExchangeWithChromium(
      *driver, name,
      [&](std::span<const uint8_t> data, bool isText) {
        auto w = conn.Write(data, isText);
        return w.ok() ? std::string() : w.err.text();
      },
      [&](std::span<uint8_t> buf) {
        auto r = conn.Read(buf);
        return rtctest::ReadOut{r.n, r.isText, r.err ? r.err.text() : ""};
      });
}

// Chromium offers; the node answers. `deliverAnswer` false leaves Chromium without the answer.
struct Answered {
  std::string name = NextPeerName();
  std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
  std::shared_ptr<wrappedPeerConnection> pc;
  std::shared_ptr<webrtcNetConn> conn;
  std::shared_ptr<testing_peer::BlockingChannel> events;

  // ASSERT macros cannot be used in a constructor, so each failed step records an EXPECT and
  // returns early. The later members then stay null, which is why tests check `conn` or `pc`
  // before using them.
  explicit Answered(bool deliverAnswer = true) {
    std::string err;
    auto offer = driver->Must("createOffer", {{"pc", name}}, &err);
    EXPECT_FALSE(offer.is_null()) << err;
    if (offer.is_null()) return;
    auto r = newAnsweringPeerConnection(
        tracker,
        offerContext{
            {rtc::SdpType::kOffer, offer["sdp"].get<std::string>()}, "remote-offer", kInfoHash},
        "browser-peer");
    EXPECT_TRUE(r.ok()) << r.err.text();
    if (!r.ok()) return;
    // Stored before the early return, so a test that withholds the answer can still watch the
    // connection's state.
    pc = r.value.peerConnection;
    if (!deliverAnswer) return;
    EXPECT_FALSE(driver
                     ->Must("setRemote",
                            {{"pc", name}, {"type", "answer"}, {"sdp", r.value.answer.sdp}}, &err)
                     .is_null())
        << err;
    // The promise keeps its value, so a channel that opened before this line is not missed.
    auto f = tracker->conn.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    // Asks again without waiting: after a timeout, get() would block with no limit.
    if (f.wait_for(0s) != std::future_status::ready) return;
    auto [stream, ctx] = f.get();
    EXPECT_EQ(ctx.OfferId, "remote-offer");
    EXPECT_FALSE(ctx.LocalOffered);
    EXPECT_EQ(ctx.transInfo->ToPeerID(), "browser-peer");
    conn = std::make_shared<webrtcNetConn>(stream, ctx);
    events = std::make_shared<testing_peer::BlockingChannel>(conn);
  }
};

// Polls every 20 ms and gives false when the state was not seen as closed within the limit.
bool WaitClosed(wrappedPeerConnection& pc, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pc->State() == rtc::PeerConnectionState::Closed) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(ChromiumSetupTest, NodeOffersChromiumAnswers) {
  std::string name = NextPeerName();
  auto pc = newPeerConnection({}).value;
  // The channel must exist before CreateOffer, because the offer describes a data section only
  // when there is a channel to carry.
  auto dc = (*pc)->CreateDataChannel("webrtc-datachannel").value;
  std::promise<std::shared_ptr<OpenedChannel>> opened;
  // The callback refers to the local promise, which therefore has to outlive the opening of the
  // channel.
  initDataChannel(dc, pc,
                  [&](std::shared_ptr<OpenedChannel> s) { opened.set_value(std::move(s)); });
  auto offer = setAndGatherLocalDescription(*pc, (*pc)->CreateOffer().value);
  ASSERT_TRUE(offer.ok()) << offer.err.text();
  std::string err;
  auto answer = driver->Must("acceptOffer", {{"pc", name}, {"sdp", offer.value.sdp}}, &err);
  ASSERT_FALSE(answer.is_null()) << err;
  // SetRemoteDescription returns an error object that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(
      (*pc)->SetRemoteDescription({rtc::SdpType::kAnswer, answer["sdp"].get<std::string>()}));
  auto f = opened.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto info = std::make_shared<peerTransInfo>();
  auto shared = std::make_shared<webrtcNetConn>(
      f.get(), DataChannelContext{"own-offer", true, kInfoHash, pc, info});
  webrtcNetConn& conn = *shared;
  testing_peer::BlockingChannel events(shared);
  // `info` is shared with the context inside the adapter. An ID set after the adapter was built
  // must therefore show through conn.Context(), as an offerer learns late who answered.
  info->SetToPeerID("learned-later");
  EXPECT_EQ(conn.Context().transInfo->ToPeerID(), "learned-later");
  EXPECT_TRUE(conn.LocalAddr().starts_with("10.77.0.1:")) << conn.LocalAddr();
  EXPECT_NE(conn.RemoteAddr(), "0.0.0.0:0");
  // The node's end being open does not prove that the browser's is, so wait for it before
  // exchanging data.
  ASSERT_FALSE(driver->Must("waitOpen", {{"pc", name}}, &err).is_null()) << err;
  Exchange(name, events);
  // The node closes: Chromium's channel ends, and so does the whole connection.
  EXPECT_FALSE(conn.Close());
  EXPECT_FALSE(conn.Close());
  // Read once without polling: the connection must already be closed when Close returns.
  EXPECT_EQ((*pc)->State(), rtc::PeerConnectionState::Closed);
  EXPECT_FALSE(
      driver->Must("waitState", {{"pc", name}, {"channelState", "closed"}}, &err).is_null())
      << err;
}

TEST_F(ChromiumSetupTest, ChromiumOffersNodeAnswersAndChromiumCloses) {
  Answered a;
  ASSERT_TRUE(a.conn);
  EXPECT_EQ(a.tracker->ConvertedInboundConns, 1);
  EXPECT_TRUE(Logged("[Proxy] New DataChannel webrtc-datachannel "));
  Exchange(a.name, *a.events);
  std::string err;
  ASSERT_FALSE(driver->Must("closeChannel", {{"pc", a.name}}, &err).is_null()) << err;
  std::vector<uint8_t> buf(16);
  // Read blocks until the end event arrives. The exchange must have consumed its messages, or a
  // leftover one would come back here without an error.
  EXPECT_TRUE(a.events->Read(buf).err);
  a.conn->Close();
  EXPECT_EQ((*a.pc)->State(), rtc::PeerConnectionState::Closed);
}

TEST_F(ChromiumSetupTest, AnswerWithoutChannelIsClosedAtTheDeadline) {
  Answered a(false);
  ASSERT_TRUE(a.pc);
  // The deadline is 3 s, so at 2 s the connection must still be up. The wait below then allows
  // until about 5 s for it to close.
  std::this_thread::sleep_for(2s);
  EXPECT_NE((*a.pc)->State(), rtc::PeerConnectionState::Closed);
  EXPECT_TRUE(WaitClosed(*a.pc, 3s));
  EXPECT_EQ(a.tracker->ConvertedInboundConns, 0);
}

TEST_F(ChromiumSetupTest, ChromiumGoingAwayDisconnectsAndClosesAtOnce) {
  Answered a;
  ASSERT_TRUE(a.conn);
  std::string err;
  ASSERT_FALSE(driver->Must("closePeer", {{"pc", a.name}}, &err).is_null()) << err;
  EXPECT_TRUE(WaitClosed(*a.pc, 10s));
  EXPECT_TRUE(Logged("webrtc PeerConnection state changed to disconnected"));
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(a.events->Read(buf).err);
  // Write must fail whichever way it learns of the end: from Send directly, or from the end reason
  // while waiting for low water.
  EXPECT_FALSE(a.events->Write(std::vector<uint8_t>(4)).ok());
}

TEST_F(ChromiumSetupTest, WrongFingerprintNeverOpens) {
  std::string name = NextPeerName();
  std::string err;
  auto offer = driver->Must("createOffer", {{"pc", name}}, &err);
  ASSERT_FALSE(offer.is_null()) << err;
  std::string sdp = offer["sdp"];
  auto at = sdp.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos);
  // The searched prefix is 22 characters long, so this is the first hex digit of the fingerprint.
  // Turning 'A' into 'B' and anything else into 'A' changes it for certain yet leaves valid hex.
  // The offer still parses, and the mismatch shows only when the certificate is checked in the
  // DTLS handshake.
  sdp[at + 22] = sdp[at + 22] == 'A' ? 'B' : 'A';
  auto tracker = std::make_shared<FakeTracker>();
  auto r = newAnsweringPeerConnection(
      tracker, offerContext{{rtc::SdpType::kOffer, sdp}, "x", kInfoHash}, "p");
  ASSERT_TRUE(r.ok()) << r.err.text();
  ASSERT_FALSE(
      driver
          ->Must("setRemote", {{"pc", name}, {"type", "answer"}, {"sdp", r.value.answer.sdp}}, &err)
          .is_null());
  // These 5 s outlast the 3 s deadline, so a channel that opened late would be noticed as well.
  EXPECT_NE(tracker->conn.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(tracker->ConvertedInboundConns, 0);
  EXPECT_TRUE(WaitClosed(*r.value.peerConnection, 3s));  // the deadline still ends it
}

}  // namespace
}  // namespace webtorrent

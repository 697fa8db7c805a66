// The connection set-up and adapter over two loopback peer connections in one process.
#include "webtorrent/webrtc/webrtc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "blocking_channel.h"
#include "logger/logger.h"
#include "webtorrent/webrtc/answering.h"

namespace webtorrent {
namespace {

using namespace std::chrono_literals;

namespace {
// Emulated runs (qemu-arm) set up connections many times slower: the shortened deadline and the
// test's own waits stretch together, so the order of events each test relies on stays the same.
int Slowdown() {
  // An unset variable gives 1. Text that is not a number reads as 0 and is raised to 1, as are
  // negative values, so the result can be both multiplied and divided by.
  const char* v = std::getenv("EDGESEED_TEST_SLOWDOWN");
  const int n = v ? std::atoi(v) : 1;
  return n > 1 ? n : 1;
}
template <class D>
D Slow(D d) {
  return d * Slowdown();
}
}  // namespace

// Lines keep arriving from the stack's threads after a test ends, so the writer stays for the
// whole run and each test looks only at what came after it started.
struct LogCapture {
  static std::mutex mu;
  static std::vector<std::string> lines;
  size_t from;
  // Remembers where this test's lines begin: with 40 lines already stored, `from` is 40 and Has
  // starts looking at index 40.
  LogCapture() {
    std::lock_guard lock(mu);
    from = lines.size();
  }
  static void Install() {
    logger::SetWriter([](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return base::Error();
    });
  }
  bool Has(std::string_view text) {
    std::lock_guard lock(mu);
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return true;
    return false;
  }
};
std::mutex LogCapture::mu;
std::vector<std::string> LogCapture::lines;

// The answer deadline becomes 300 ms (longer when emulated).
struct Environment : ::testing::Environment {
  void SetUp() override {
    // Without slowdown the divisor is 100, and 30 s becomes 300 ms. With a slowdown of 4 it is 25,
    // giving 1.2 s, while Slow(500ms) grows to 2 s and so still falls after the deadline.
    setenv("EDGESEED_TEST_TIME_DIVISOR", std::to_string(100 / Slowdown()).c_str(), 1);
    // Set here, ahead of the first test, so that the peer connections the tests create use the
    // loopback address.
    InitWebRtcApi(ApiSettings{true, {"127.0.0.1"}});
    LogCapture::Install();
  }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment and deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

struct FakeTracker : AnsweringTrackerClient {
  std::mutex mu;
  int64_t ConvertedInboundConns = 0;
  // A list, not a single slot, because one connection can bring several channels.
  std::vector<std::pair<std::shared_ptr<OpenedChannel>, DataChannelContext>> conns;
  std::condition_variable cv;

  std::vector<std::string> ICEServers() override { return {}; }
  void CountConvertedInboundConn() override {
    std::lock_guard lock(mu);
    ++ConvertedInboundConns;
  }
  void OnConn(std::shared_ptr<OpenedChannel> s, DataChannelContext ctx) override {
    std::lock_guard lock(mu);
    conns.emplace_back(std::move(s), std::move(ctx));
    cv.notify_all();
  }
  // Returns at once when enough channels have already arrived, since the condition is checked
  // before sleeping; false means the time ran out.
  bool WaitConns(size_t n, std::chrono::milliseconds t = Slow(10s)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return conns.size() >= n; });
  }
};

const Infohash20 kInfoHash = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                              11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// An offering connection with its channel, as the tracker client makes it.
struct Offerer {
  std::shared_ptr<wrappedPeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> dc;
  std::promise<std::shared_ptr<OpenedChannel>> opened;
  SessionDescription offer;

  Offerer() {
    auto r = newPeerConnection({});
    EXPECT_TRUE(r.ok()) << r.err.text();
    pc = r.value;
    dc = (*pc)->CreateDataChannel("webrtc-datachannel").value;
    // The callback keeps `this`, so an Offerer must stay in place and alive until its channel has
    // opened. It is registered before the offer exists, and so before the channel can open.
    initDataChannel(dc, pc,
                    [this](std::shared_ptr<OpenedChannel> s) { opened.set_value(std::move(s)); });
    auto o = setAndGatherLocalDescription(*pc, (*pc)->CreateOffer().value);
    EXPECT_TRUE(o.ok()) << o.err.text();
    offer = o.value;
  }
};

TEST(WebrtcSetup, OfferAnsweredChannelOpensOnBothSidesWithContext) {
  auto tracker = std::make_shared<FakeTracker>();
  LogCapture log;
  Offerer a;
  // Candidates and their end marker must be in the offer itself: the tests pass nothing but one
  // offer and one answer, so there is no later chance to send candidates.
  EXPECT_NE(a.offer.sdp.find("a=candidate:"), std::string::npos);
  EXPECT_NE(a.offer.sdp.find("a=end-of-candidates"), std::string::npos);
  auto answered =
      newAnsweringPeerConnection(tracker, offerContext{a.offer, "offer-1", kInfoHash}, "peer-A");
  ASSERT_TRUE(answered.ok()) << answered.err.text();
  EXPECT_EQ(answered.value.answer.type, rtc::SdpType::kAnswer);
  ASSERT_FALSE((*a.pc)->SetRemoteDescription(answered.value.answer));
  auto f = a.opened.get_future();
  ASSERT_EQ(f.wait_for(Slow(10s)), std::future_status::ready);
  auto local = f.get();
  // Each side learns of the opening by itself, so the offerer's future being ready does not mean
  // the tracker has its channel yet.
  ASSERT_TRUE(tracker->WaitConns(1));
  // Past the (shortened) deadline: the opened channel keeps its connection.
  std::this_thread::sleep_for(Slow(500ms));
  // References into the tracker's list, valid only while no further channel is added. This test
  // opens just one.
  auto& [remote, ctx] = tracker->conns[0];
  EXPECT_EQ(ctx.OfferId, "offer-1");
  EXPECT_FALSE(ctx.LocalOffered);
  EXPECT_EQ(ctx.InfoHash, kInfoHash);
  EXPECT_EQ(ctx.peerConnection, answered.value.peerConnection);
  EXPECT_EQ(ctx.transInfo->ToPeerID(), "peer-A");
  EXPECT_EQ(tracker->ConvertedInboundConns, 1);
  // Both ends of a channel share its stream id, so the offerer's id can be looked for in the line
  // logged by the answering side.
  EXPECT_TRUE(
      log.Has(fmt::format("[Proxy] New DataChannel webrtc-datachannel {}", a.dc->StreamId())));

  auto shared = std::make_shared<webrtcNetConn>(remote, ctx);
  webrtcNetConn& conn = *shared;
  testing_peer::BlockingChannel events(shared);
  // The setters take a deadline of now without error, and the reads and writes below must still
  // succeed: a deadline set here must not cut transfers short.
  EXPECT_FALSE(conn.SetDeadline(std::chrono::system_clock::now()));
  EXPECT_FALSE(conn.SetReadDeadline(std::chrono::system_clock::now()));
  EXPECT_FALSE(conn.SetWriteDeadline(std::chrono::system_clock::now()));
  EXPECT_TRUE(conn.LocalAddr().starts_with("127.0.0.1:")) << conn.LocalAddr();
  EXPECT_TRUE(conn.RemoteAddr().starts_with("127.0.0.1:")) << conn.RemoteAddr();
  auto pair = conn.GetSelectedIceCandidatePair();
  // Two checks in one: the query succeeded, and a pair was really selected.
  ASSERT_TRUE(pair.ok() && pair.value);

  const std::string hello = "{\"hello\":1}";
  // Sent as text from the offering side; the flag has to survive the trip, as does the false one
  // of the binary block sent back.
  ASSERT_TRUE(
      local->WriteDataChannel({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, true)
          .ok());
  std::vector<uint8_t> buf(10240);
  auto r = events.Read(buf);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.isText);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), hello);
  // As large as `buf`, so the whole block has to arrive as one message in one Read.
  std::vector<uint8_t> block(10240, 0xab);
  ASSERT_TRUE(events.Write(block).ok());
  r = local->Read(buf);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_FALSE(r.isText);
  EXPECT_EQ(r.n, block.size());

  // Closing the adapter ends the whole connection; twice is harmless.
  auto pending = std::async(std::launch::async, [local] {
    std::vector<uint8_t> b(16);
    return local->Read(b);
  });
  EXPECT_FALSE(conn.Close());
  EXPECT_FALSE(conn.Close());
  EXPECT_EQ((*ctx.peerConnection)->State(), rtc::PeerConnectionState::Closed);
  ASSERT_EQ(pending.wait_for(Slow(10s)), std::future_status::ready);
  EXPECT_TRUE(pending.get().err);
  // With the connection gone there is no selected pair to take an address from, and the all-zero
  // form is given.
  EXPECT_EQ(conn.LocalAddr(), "0.0.0.0:0");
  a.pc->Close();
}

// The tracker client keeps only the answer it sends: the connection must live on by itself.
TEST(WebrtcSetup, AnsweredConnectionOpensAfterTheCallerLetsItGo) {
  auto tracker = std::make_shared<FakeTracker>();
  Offerer a;
  SessionDescription answer;
  {
    auto answered =
        newAnsweringPeerConnection(tracker, offerContext{a.offer, "offer-5", kInfoHash}, "peer-E");
    ASSERT_TRUE(answered.ok()) << answered.err.text();
    // Only the answer leaves this block. The caller's reference to the peer connection is dropped
    // here, before the offerer has even seen the answer.
    answer = answered.value.answer;
  }
  ASSERT_FALSE((*a.pc)->SetRemoteDescription(answer));
  auto f = a.opened.get_future();
  ASSERT_EQ(f.wait_for(Slow(10s)), std::future_status::ready);
  ASSERT_TRUE(tracker->WaitConns(1));
  auto& ctx = tracker->conns[0].second;
  // The context handed to the tracker carries the connection, which is how the test gets hold of
  // it again.
  ASSERT_TRUE(ctx.peerConnection);
  EXPECT_NE((*ctx.peerConnection)->State(), rtc::PeerConnectionState::Closed);
  ctx.peerConnection->Close();
  a.pc->Close();
}

TEST(WebrtcSetup, AnsweredConnectionWithoutChannelIsClosedAtTheDeadline) {
  auto tracker = std::make_shared<FakeTracker>();
  Offerer a;  // never takes the answer, so no channel opens
  auto answered =
      newAnsweringPeerConnection(tracker, offerContext{a.offer, "offer-2", kInfoHash}, "peer-B");
  ASSERT_TRUE(answered.ok()) << answered.err.text();
  auto& pc = *answered.value.peerConnection;
  EXPECT_NE(pc->State(), rtc::PeerConnectionState::Closed);
  // Up to 100 polls of 20 ms make 2 s, well past the 300 ms deadline. Both grow with the slowdown:
  // at 4 it is 8 s against 1.2 s.
  for (int i = 0; i < 100 * Slowdown() && pc->State() != rtc::PeerConnectionState::Closed; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pc->State(), rtc::PeerConnectionState::Closed);
  EXPECT_EQ(tracker->ConvertedInboundConns, 0);
  a.pc->Close();
}

TEST(WebrtcSetup, DisconnectedClosesAtOnce) {
  auto tracker = std::make_shared<FakeTracker>();
  LogCapture log;
  Offerer a;
  auto answered =
      newAnsweringPeerConnection(tracker, offerContext{a.offer, "offer-3", kInfoHash}, "peer-C");
  ASSERT_TRUE(answered.ok()) << answered.err.text();
  ASSERT_FALSE((*a.pc)->SetRemoteDescription(answered.value.answer));
  // Waiting for the channel takes the answer deadline out of play, as an opened channel keeps its
  // connection. The close seen below must then come from the disconnect.
  ASSERT_TRUE(tracker->WaitConns(1));
  (*a.pc)->Close();  // the far side goes away without closing the channel first
  auto& pc = *answered.value.peerConnection;
  // Allows 250 polls of 20 ms, or 5 s, since the loss of the far side has to be noticed first.
  for (int i = 0; i < 250 * Slowdown() && pc->State() != rtc::PeerConnectionState::Closed; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pc->State(), rtc::PeerConnectionState::Closed);
  EXPECT_TRUE(log.Has("webrtc PeerConnection state changed to disconnected"));
  EXPECT_TRUE(log.Has("webrtc PeerConnection state changed to closed"));
}

TEST(WebrtcSetup, TwoChannelsOnOneAnsweredConnection) {
  auto tracker = std::make_shared<FakeTracker>();
  Offerer a;
  auto answered =
      newAnsweringPeerConnection(tracker, offerContext{a.offer, "offer-4", kInfoHash}, "peer-D");
  ASSERT_TRUE(answered.ok()) << answered.err.text();
  ASSERT_FALSE((*a.pc)->SetRemoteDescription(answered.value.answer));
  ASSERT_TRUE(tracker->WaitConns(1));
  // Added to a connection that is already up. The data section was negotiated with the first
  // channel, so no second offer and answer are needed.
  auto second = (*a.pc)->CreateDataChannel("second").value;
  ASSERT_TRUE(tracker->WaitConns(2));
  // Each channel gets a context and a stream of its own, but both contexts name the same peer
  // connection.
  EXPECT_EQ(tracker->conns[0].second.peerConnection, tracker->conns[1].second.peerConnection);
  EXPECT_NE(tracker->conns[0].first, tracker->conns[1].first);
  // Read right after WaitConns, so this relies on a channel being counted before it is passed to
  // OnConn.
  EXPECT_EQ(tracker->ConvertedInboundConns, 2);
  a.pc->Close();
  answered.value.peerConnection->Close();
}

TEST(WebrtcSetup, SetUpErrors) {
  auto bad = newPeerConnection({"turn:example.invalid:3478"});
  EXPECT_FALSE(bad.ok());
  // Changes only the server list. The prefix checked below shows that creating the connection
  // failed, so the empty offer passed along plays no part.
  struct BadIce : FakeTracker {
    std::vector<std::string> ICEServers() override { return {"stun:"}; }
  };
  auto r = newAnsweringPeerConnection(std::make_shared<BadIce>(), offerContext{}, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err.text().starts_with("failed to create new connection: ")) << r.err.text();

  auto tracker = std::make_shared<FakeTracker>();
  // An empty text, a bare version line and plain words: each must come back as an error from the
  // call, not as a connection that never opens.
  for (const char* sdp : {"", "v=0\r\n", "not sdp at all"}) {
    auto a = newAnsweringPeerConnection(
        tracker, offerContext{{rtc::SdpType::kOffer, sdp}, "o", kInfoHash}, "p");
    EXPECT_FALSE(a.ok()) << sdp;
  }
  // An answer where an offer belongs.
  auto o = newAnsweringPeerConnection(
      tracker, offerContext{{rtc::SdpType::kAnswer, "v=0\r\n"}, "o", kInfoHash}, "p");
  EXPECT_FALSE(o.ok());

  auto pc = newPeerConnection({}).value;
  // A fresh connection has no remote offer to answer, so setting an answer as its local
  // description must fail. The prefix names the step that did.
  auto s = setAndGatherLocalDescription(*pc, {rtc::SdpType::kAnswer, "v=0\r\n"});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.err.text().starts_with("setting local description: ")) << s.err.text();
  pc->Close();
  // Closing again must report no error.
  EXPECT_FALSE(pc->Close());
}

TEST(WebrtcSetup, MalformedSessionDescriptionJsonIsAnError) {
  // In order: empty text, an unfinished object, an array, a missing sdp, an unknown type name, and
  // a type that is a number instead of a string.
  for (const char* text :
       {"", "{", "[]", "{\"type\":\"offer\"}", "{\"type\":\"bogus\",\"sdp\":\"v=0\"}",
        "{\"type\":1,\"sdp\":\"v=0\"}"}) {
    EXPECT_FALSE(rtc::DecodeSessionDescription(text).ok()) << text;
  }
}

TEST(WebrtcNetAddr, Strings) {
  struct Case {
    const char* address;
    uint16_t port;
    // The IPv6 address is put in brackets so that its own colons cannot be confused with the one
    // before the port. Port 0 is written out like any other.
    const char* want;
  } cases[] = {{"192.0.2.7", 443, "192.0.2.7:443"},
               {"fe80::1", 443, "[fe80::1]:443"},
               {"10.0.0.1", 0, "10.0.0.1:0"}};
  for (const auto& c : cases) {
    webrtcNetAddr a{rtc::Candidate{c.address, c.port, "udp", "host", 0, ""}};
    EXPECT_EQ(a.String(), c.want);
    EXPECT_EQ(a.Network(), "webrtc");
  }
}

}  // namespace
}  // namespace webtorrent

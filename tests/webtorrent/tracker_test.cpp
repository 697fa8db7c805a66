// The peer client and a second tracker client of ours meet through the npm bittorrent-tracker on
// loopback; the WebRTC layer is an in-memory stand-in, so this exercises the signalling alone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/bounded_queue.h"
#include "fake_rtc.h"
#include "log_capture.h"
#include "temp_store.h"
#include "tracker_process.h"
#include "webtorrent/client.h"
#include "webtorrent/tracker_client.h"

using namespace webtorrent;
using namespace testing_peer;

namespace {

// The product's 60 s pauses become one second.
const bool kShortWaits = [] { return setenv("EDGESEED_TEST_TIME_DIVISOR", "60", 1) == 0; }();

const std::string kUrl = "http://cdn.example/tracker/index.m3u8";
constexpr char kNodeId[] = "node-peer-id-0000001";
constexpr char kBrowserId[] = "browser-peer-id-0001";

Infohash_T Hash(const std::string& url) { return res::GetInfoHash(url).first; }

// A remote peer made of a bare tracker client that hands its opened channels to the test.
struct RemotePeer {
  std::shared_ptr<TrackerClient> tc = std::make_shared<TrackerClient>();
  base::BoundedQueue<std::pair<std::shared_ptr<NetConn>, ChannelContext>> channels{8};

  RemotePeer(const std::string& url, std::shared_ptr<RtcSignaling> rtc) {
    tc->Url = url;
    tc->PeerID = kBrowserId;
    tc->Rtc = std::move(rtc);
    tc->GetAnnounceRequest = [](AnnounceEvent e, const Infohash_T&) -> base::Result<AnnounceRequest> {
      AnnounceRequest r;
      r.Event = AnnounceEventString(e);
      return r;
    };
    tc->GetInfoHashes = [](const std::string&) { return std::vector<Infohash_T>{}; };
    tc->AllowNewPeerConn = [](const Infohash_T&, const std::string&) { return true; };
    tc->OnConn = [this](std::shared_ptr<NetConn> ch, ChannelContext ctx) { channels.Put({std::move(ch), ctx}); };
    tc->Start(nullptr);
  }
  ~RemotePeer() { (void)tc->Close(); }

  std::string Recv(NetConn& ch) {
    std::vector<uint8_t> buf(64 * 1024);
    auto r = ch.Read(buf);
    EXPECT_FALSE(r.err) << r.err.text();
    return std::string(buf.begin(), buf.begin() + static_cast<long>(r.n));
  }
  // Requests each segment and checks header and content.
  void FetchAll(NetConn& ch, const std::vector<std::pair<uint64_t, size_t>>& segs) {
    for (auto [id, size] : segs) {
      std::string req = R"({"c":3,"i":")" + kUrl + "+" + std::to_string(id) + R"("})";
      (void)ch.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
      auto header = nlohmann::json::parse(Recv(ch));
      EXPECT_EQ(header["s"], size);
      std::string content;
      while (content.size() < size) content += Recv(ch);
      EXPECT_EQ(Sha1Hex(content), Sha1Hex(SegmentBytes(id, size)));
    }
  }
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kShortWaits);
    ASSERT_GT(tracker.port(), 0) << "bittorrent-tracker did not start (npm packages installed?)";
    store.Add(kUrl, "video", {1, 2, 3}, {15, 10240, 25000});
    auto cfg = std::make_shared<ClientConfig>();
    cfg->PeerID = kNodeId;
    cfg->ICEServers = {"stun:127.0.0.1:3478"};
    cfg->Rtc = rtc;
    cl = Client::NewClient(cfg).value;
  }
  void TearDown() override { (void)cl->Close(); }

  void ExpectServed(RemotePeer& browser, bool nodeOffered) {
    auto opened = browser.channels.GetFor(std::chrono::seconds(20));
    ASSERT_TRUE(opened.has_value()) << "no data channel opened";
    auto& [ch, ctx] = *opened;
    EXPECT_EQ(ctx.LocalOffered, !nodeOffered);
    EXPECT_EQ(ctx.transInfo->ToPeerID(), kNodeId);
    auto map = nlohmann::json::parse(browser.Recv(*ch));
    EXPECT_EQ(map["m"][kUrl][0], "1|2|3");
    browser.FetchAll(*ch, {{1, 15}, {2, 10240}, {3, 25000}});
    for (uint64_t id : {1, 2, 3}) {
      auto ev = cl->GetUploadInfo();
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->SegmentID, id);
      EXPECT_EQ(ev->ToPeerId, kBrowserId);
    }
    // The statistics are updated just after the event goes into the queue.
    ASSERT_TRUE(WaitFor([&] { return cl->GetStat()["Ress"][0]["Peers"][0]["Events"].size() == 3; }));
    auto peers = cl->GetStat()["Ress"][0]["Peers"];
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["ToPeerId"], kBrowserId);
    EXPECT_EQ(peers[0]["TotalUploadBytes"], 15 + 10240 + 25000);
    (void)ch->Close();
  }

  LogCapture logs;
  TrackerProcess tracker;
  TempStore store;
  std::shared_ptr<FakeRtc> rtc = std::make_shared<FakeRtc>();
  std::shared_ptr<Client> cl;
};

}  // namespace

TEST_F(TrackerTest, NodeOffersAndRemotePeerAnswers) {
  RemotePeer browser(tracker.url(), rtc);
  ASSERT_FALSE(browser.tc->Announce(AnnounceEvent::Started, Hash(kUrl)));  // alone in the swarm yet
  cl->AddTorrent(Hash(kUrl), {tracker.url()});
  ExpectServed(browser, true);
  EXPECT_TRUE(logs.Contains("connected tracker " + tracker.url()));
  EXPECT_EQ(browser.tc->Stats().ConvertedInboundConns, 1);
}

TEST_F(TrackerTest, RemotePeerOffersAndNodeAnswers) {
  cl->AddTorrent(Hash(kUrl), {tracker.url()});
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("send message to tracker"); }));
  RemotePeer browser(tracker.url(), rtc);
  ASSERT_FALSE(browser.tc->Announce(AnnounceEvent::Started, Hash(kUrl)));
  ExpectServed(browser, false);
  EXPECT_EQ(browser.tc->Stats().ConvertedOutboundConns, 1);
}

TEST_F(TrackerTest, ReconnectsAfterTrackerRestartAndAnnouncesAgain) {
  int port = tracker.port();
  cl->AddTorrent(Hash(kUrl), {tracker.url()});
  ASSERT_TRUE(WaitFor([&] { return logs.Count("send message to tracker") == 1; }));
  int offersBefore = rtc->offers;
  tracker.Stop();
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("connection ended: read message error: "); }));
  TrackerProcess again(port);
  ASSERT_EQ(again.port(), port);
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("reannouncing 1 infohashes after restart"); }, 20));
  ASSERT_TRUE(WaitFor([&] { return logs.Count("send message to tracker") == 2; }));
  EXPECT_EQ(rtc->offers, offersBefore + 1);
  EXPECT_GE(rtc->closes, 1);  // the unanswered offer of the first connection
  // The re-announced offer is live: a peer that joins now is served.
  RemotePeer browser(again.url(), rtc);
  ASSERT_FALSE(browser.tc->Announce(AnnounceEvent::Started, Hash(kUrl)));
  ExpectServed(browser, false);
}

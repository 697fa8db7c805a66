// Bounds on what remote peers make the node hold: connection caps and idle connections.
#include <gtest/gtest.h>

#include "fake_rtc.h"
#include "log_capture.h"
#include "mem_netconn.h"
#include "temp_store.h"
#include "webtorrent/client.h"

using namespace webtorrent;
using namespace testing_peer;
using namespace std::chrono_literals;

namespace {

const std::string kUrlA = "http://cdn.example/a/index.m3u8";
const std::string kUrlB = "http://cdn.example/b/index.m3u8";

Infohash_T Hash(const std::string& url) {
  return res::GetInfoHash(url).first;
}

class ServingTest : public ::testing::Test {
 protected:
  void Make(ServingLimits limits) {
    store.Add(kUrlA, "a", {1}, {15});
    store.Add(kUrlB, "b", {1}, {15});
    auto cfg = std::make_shared<ClientConfig>();
    cfg->PeerID = "node-peer-id-0000001";
    cfg->Rtc = std::make_shared<FakeRtc>();
    cfg->Serving = limits;
    cl = Client::NewClient(cfg).value;
    cl->AddTorrentOpt(Hash(kUrlA));
    cl->AddTorrentOpt(Hash(kUrlB));
  }
  void TearDown() override {
    if (cl) (void)cl->Close();
    // Connections give their process-wide slots back as they end.
    EXPECT_TRUE(WaitFor([] { return OpenServingConns() == 0; }));
  }
  std::shared_ptr<MemNetConn> Connect(const std::string& url, const std::string& remotePeer) {
    auto [node, peer] = MakeMemPair();
    ChannelContext ctx;
    ctx.InfoHash = Hash(url);
    ctx.transInfo = std::make_shared<PeerTransInfo>(remotePeer);
    cl->trackers().OnConn(node, ctx);
    return peer;
  }
  size_t Peers(size_t torrent) {
    auto ress = cl->GetStat()["Ress"];
    for (auto& r : ress)
      if (r["Url"] == (torrent == 0 ? kUrlA : kUrlB)) return r["Peers"].size();
    return 0;
  }

  LogCapture logs;
  TempStore store;
  std::shared_ptr<Client> cl;
};

}  // namespace

// Over either cap the connection is refused whole: the peer gets no segments map and its
// channel (with the peer connection behind it) is closed at once.
TEST_F(ServingTest, CapsRefuseWholeConnectionsOverTheLimit) {
  ServingLimits limits;
  limits.MaxConnsPerTorrent = 2;
  limits.MaxConns = 3;
  Make(limits);

  struct Step {
    std::string url, peer;
    bool admitted;
    std::string refusal;
  } steps[] = {
      {kUrlA, "p1", true, ""},
      {kUrlA, "p2", true, ""},
      {kUrlA, "p3", false,
       "adding connection: too many connections for " + InfohashHex(Hash(kUrlA)) + " (at most 2)"},
      {kUrlB, "p4", true, ""},
      {kUrlB, "p5", false, "adding connection: too many connections (at most 3)"},
  };
  std::vector<std::shared_ptr<MemNetConn>> open;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.peer);
    auto peer = Connect(s.url, s.peer);
    if (s.admitted) {
      auto map = peer->Recv();
      ASSERT_TRUE(map.has_value());
      EXPECT_EQ(map->rfind(R"({"c":2,)", 0), 0u);
      open.push_back(peer);
    } else {
      EXPECT_FALSE(peer->Recv().has_value());  // nothing, and closed
      EXPECT_TRUE(peer->IsClosed());
      EXPECT_TRUE(WaitFor([&] { return logs.Contains(s.refusal); })) << s.refusal;
    }
  }
  EXPECT_EQ(OpenServingConns(), 3u);
  EXPECT_EQ(Peers(0), 2u);
  EXPECT_EQ(Peers(1), 1u);
  // Signalling is told before a peer connection is even made.
  EXPECT_FALSE(cl->trackers().AllowNewPeerConn(Hash(kUrlA), "p6"));
  EXPECT_FALSE(cl->trackers().AllowNewPeerConn(Hash(kUrlB), "p6"));

  // One leaves: its place is free again, and the others still serve.
  (void)open[0]->Close();
  ASSERT_TRUE(WaitFor([&] { return Peers(0) == 1u && OpenServingConns() == 2u; }));
  EXPECT_TRUE(cl->trackers().AllowNewPeerConn(Hash(kUrlA), "p6"));
  auto again = Connect(kUrlA, "p6");
  EXPECT_TRUE(again->Recv().has_value());
  open[1]->Send(R"({"c":3,"i":")" + kUrlA + R"(+1"})");
  EXPECT_EQ(nlohmann::json::parse(*open[1]->Recv())["s"], 15);
}

// A connection that receives no request within the limit is closed and leaves the registry;
// one that keeps asking stays.
TEST_F(ServingTest, IdleConnectionIsDroppedAfterTheLimit) {
  ServingLimits limits;
  limits.IdleTimeout = 500ms;
  Make(limits);
  auto quiet = Connect(kUrlA, "quiet");
  auto busy = Connect(kUrlA, "busy");
  ASSERT_TRUE(quiet->Recv().has_value());
  ASSERT_TRUE(busy->Recv().has_value());
  for (int i = 0; i < 10; ++i) {
    busy->Send(R"({"c":3,"i":")" + kUrlA + R"(+1"})");
    ASSERT_TRUE(busy->Recv().has_value());  // header
    ASSERT_TRUE(busy->Recv().has_value());  // content
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(quiet->Recv(1ms).has_value());
  EXPECT_TRUE(quiet->IsClosed());
  EXPECT_FALSE(busy->IsClosed());
  EXPECT_TRUE(logs.Contains(
      "[PeerConn(10.0.0.1:5000 - 10.0.0.2:6000, quiet)][MainReadLoop] no request for 500ms, "
      "closing the idle connection"));
  EXPECT_TRUE(WaitFor([&] { return Peers(0) == 1u; }));
}

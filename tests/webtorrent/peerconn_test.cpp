#include "webtorrent/peerconn.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/bounded_queue.h"
#include "log_capture.h"
#include "mem_netconn.h"
#include "temp_store.h"

using namespace webtorrent;
using testing_peer::MakeMemPair;
using testing_peer::MemNetConn;
using testing_peer::SegmentBytes;

namespace {

struct FakeOwner : PeerConnOwner {
  base::BoundedQueue<UploadInfoPtr> queue{1000};
  std::mutex mu;
  void uploadInfo(UploadInfoPtr info) override { queue.Put(std::move(info)); }
  void lock() override { mu.lock(); }
  void unlock() override { mu.unlock(); }
};

const std::string kUrl = "http://cdn.example/v+1/index.m3u8";

class PeerConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.Add(kUrl, "video", {0, 1, 2, 3, 12}, {0, 15, 10240, 25000, 7});
    auto [node, peer] = MakeMemPair();
    peerEnd = peer;
    pc.cl = &owner;
    pc.PeerID = "node-peer-id";
    pc.ToPeerId = "browser-peer";
    pc.Url = kUrl;
    pc.Name = "video";
    pc.Rid = res::GetInfoHash(kUrl).second;
    pc.conn = node;
    pc.LocalAddr = node->LocalAddr();
    pc.RemoteAddr = node->RemoteAddr();
  }
  void StartLoop() {
    loop = std::thread([this] { loopErr = pc.MainReadLoop(); });
  }
  void TearDown() override {
    (void)pc.Close();
    if (loop.joinable()) loop.join();
  }
  // Requests a segment and gathers header and content.
  std::pair<nlohmann::json, std::string> Fetch(const std::string& request) {
    peerEnd->Send(R"({"c":3,"i":")" + request + R"("})");
    auto header = nlohmann::json::parse(*peerEnd->Recv());
    std::string content;
    uint64_t want = header["s"].get<uint64_t>();
    while (content.size() < want) {
      auto m = peerEnd->Recv();
      EXPECT_TRUE(m.has_value());
      if (!m) break;
      EXPECT_GT(m->size(), 0u);
      EXPECT_LE(m->size(), kSegmentChunkMax);
      content += *m;
    }
    return {header, content};
  }
  // The read loop is still serving: a valid request gets its header.
  void ExpectStillServing() {
    auto [h, c] = Fetch(kUrl + "+1");
    EXPECT_EQ(h["s"], 15);
  }

  testing_peer::TempStore store;
  FakeOwner owner;
  PeerConn pc;
  std::shared_ptr<MemNetConn> peerEnd;
  std::thread loop;
  base::Error loopErr;
};

}  // namespace

TEST_F(PeerConnTest, SegmentsMapListsIdsInCatalogueOrder) {
  ASSERT_FALSE(pc.SendSegmentsMap());
  EXPECT_EQ(*peerEnd->Recv(), R"({"c":2,"m":{")" + kUrl + R"(":["0|1|2|3|12",[0,0,0,0,0]]}})");

  store.Add("http://x/empty", "e", {}, {});
  pc.Url = "http://x/empty";
  ASSERT_FALSE(pc.SendSegmentsMap());
  EXPECT_EQ(*peerEnd->Recv(), R"({"c":2,"m":{"http://x/empty":["",[]]}})");

  pc.Url = "http://x/missing";
  auto err = pc.SendSegmentsMap();
  EXPECT_EQ(err.text(),
            "[PeerConn(10.0.0.1:5000 - 10.0.0.2:6000, browser-peer)][SendSegmentsMap] [ResGetWithUrl] "
            "http://x/missing not found");
}

TEST_F(PeerConnTest, SegmentsArriveByteExactWithOneEventEach) {
  StartLoop();
  struct Case {
    uint64_t id;
    size_t size;
  } cases[] = {{0, 0}, {1, 15}, {2, 10240}, {3, 25000}};
  for (const auto& c : cases) {
    std::string req = kUrl + "+" + std::to_string(c.id);
    auto [header, content] = Fetch(req);
    EXPECT_EQ(header.dump(), nlohmann::json({{"c", 0}, {"i", req}, {"s", c.size}}).dump());
    EXPECT_EQ(content, SegmentBytes(c.id, c.size)) << "segment " << c.id;
    auto ev = owner.queue.GetFor(std::chrono::seconds(5));
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)->SegmentID, c.id);
    EXPECT_EQ((*ev)->UploadBytes, c.size);
    EXPECT_EQ((*ev)->ToPeerId, "browser-peer");
    EXPECT_EQ((*ev)->ResUrl, kUrl);
  }
  // "0012" names segment 12; "c" given as 3.0 is a request too.
  peerEnd->Send(R"({"c":3.0,"i":")" + kUrl + R"(+0012"})");
  auto h = nlohmann::json::parse(*peerEnd->Recv());
  EXPECT_EQ(h["s"], 7);
  EXPECT_EQ(*peerEnd->Recv(), SegmentBytes(12, 7));
  ASSERT_TRUE(owner.queue.GetFor(std::chrono::seconds(5)).has_value());

  // The statistics follow the event, which is queued first.
  EXPECT_TRUE(testing_peer::WaitFor([&] {
    std::lock_guard l(owner.mu);
    return pc.Events.size() == 5u;
  }));
  std::lock_guard l(owner.mu);
  EXPECT_EQ(pc.TotalUploadBytes, 0u + 15 + 10240 + 25000 + 7);
}

TEST_F(PeerConnTest, BadRequestsGetNoAnswerAndTheLoopGoesOn) {
  StartLoop();
  for (std::string req : std::vector<std::string>{"no-plus-here", "http://other/url+1", kUrl + "+abc", kUrl + "+-1",
                          kUrl + "+2147483648", kUrl + "+", kUrl + "+99"}) {
    peerEnd->Send(R"({"c":3,"i":")" + req + R"("})");
  }
  // Codes other than 3, "i" not a text, non-JSON, empty, "c" of another type: all ignored.
  for (std::string m : std::vector<std::string>{R"({"c":1,"i":"x"})", R"({"c":4})", R"({"c":3,"i":5})", "garbage", "", R"({"c":"3"})"})
    peerEnd->Send(m);
  ExpectStillServing();  // the first answer the peer sees is the one for this request
  // Its event is queued just after the content went out; none came before it.
  auto ev = owner.queue.GetFor(std::chrono::seconds(5));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->SegmentID, 1u);
}

TEST_F(PeerConnTest, MessageSizeLimit) {
  StartLoop();
  std::string pad = R"({"c":1,"x":")";
  std::string exact = pad + std::string(kPeerMessageMax - pad.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 2048u);
  peerEnd->Send(exact);
  ExpectStillServing();
  peerEnd->Send(exact + " ");
  loop.join();
  EXPECT_NE(loopErr.text().find("[MainReadLoop] Datachannel read failed, exit the readloop: io: short buffer"),
            std::string::npos)
      << loopErr.text();
}

TEST_F(PeerConnTest, ObjectWithoutCodeEndsTheLoop) {
  StartLoop();
  peerEnd->Send("null");
  loop.join();
  EXPECT_EQ(loopErr.text(), "[PeerConn(10.0.0.1:5000 - 10.0.0.2:6000, browser-peer)][MainReadLoop] invalid json: no c");
}

TEST_F(PeerConnTest, MissingFileSendsHeaderOnlyAndNoEvent) {
  std::filesystem::remove(store.root() + "/" + pc.Rid + "/3");
  auto err = pc.HandleSegmentRequest(kUrl + "+3");
  EXPECT_NE(err.text().find("[HandleSegmentRequest] send segment data failed: "), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(*peerEnd->Recv())["s"], 25000);
  EXPECT_EQ(owner.queue.size(), 0u);
  EXPECT_FALSE(pc.HandleSegmentRequest(kUrl + "+1"));
}

TEST_F(PeerConnTest, HistoryKeepsTheLast100) {
  for (int i = 0; i < 101; ++i) {
    ASSERT_FALSE(pc.HandleSegmentRequest(kUrl + (i == 0 ? "+12" : "+1")));
    (void)peerEnd->Recv();  // header
    (void)peerEnd->Recv();  // content
  }
  auto stat = pc.GetStat();
  EXPECT_EQ(stat["Events"].size(), 100u);
  EXPECT_EQ(stat["Events"][0]["SegmentID"], 1);  // segment 12, served first, is gone
  EXPECT_EQ(stat["TotalUploadBytes"], 7 + 100 * 15);
  std::string keys;
  for (auto& [k, v] : stat.items()) keys += k + ",";
  EXPECT_EQ(keys, "CreatedTime,Events,LocalAddr,RemoteAddr,ToPeerId,TotalUploadBytes,");
}

TEST_F(PeerConnTest, CloseOnceThenAlreadyClosed) {
  StartLoop();
  EXPECT_FALSE(pc.Close());
  loop.join();
  EXPECT_NE(loopErr.text().find("Datachannel read failed"), std::string::npos);
  EXPECT_EQ(pc.Close().text(), "[PeerConn(10.0.0.1:5000 - 10.0.0.2:6000, browser-peer)] already closed");
}

// Each refused request with the reason the node logs for it; nothing reaches the peer.
TEST_F(PeerConnTest, RefusedRequestsNameTheirReason) {
  const std::string who =
      "[PeerConn(10.0.0.1:5000 - 10.0.0.2:6000, browser-peer)][HandleSegmentRequest]";
  struct Case {
    std::string request;
    std::string error;  // the error's text begins with who + this
  } cases[] = {
      {"no-plus-here", " invalid no-plus-here without +"},
      {"http://other/url+1", " url(http://other/url) is not the same with " + kUrl},
      {kUrl + "+abc", " segmentId(abc) is not number"},
      {kUrl + "+", " segmentId() is not number"},
      {kUrl + "+2147483648", " segmentId(2147483648) is not number"},
      {kUrl + "+-2147483649", " segmentId(-2147483649) is not number"},
      {kUrl + "+ 1", " segmentId( 1) is not number"},
      // Numbers, looked up and not found; -1 is widened with its sign.
      {kUrl + "+-1", "[ResGetSeg] " + kUrl + " has no seg id 18446744073709551615"},
      {kUrl + "+2147483647", "[ResGetSeg] " + kUrl + " has no seg id 2147483647"},
      {kUrl + "+99", "[ResGetSeg] " + kUrl + " has no seg id 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto err = pc.HandleSegmentRequest(c.request);
    EXPECT_EQ(err.text().rfind(who + c.error, 0), 0u) << err.text();
  }
  EXPECT_EQ(owner.queue.size(), 0u);
  ASSERT_FALSE(pc.HandleSegmentRequest(kUrl + "+1"));
  EXPECT_EQ(nlohmann::json::parse(*peerEnd->Recv())["s"], 15);  // the first the peer gets
}

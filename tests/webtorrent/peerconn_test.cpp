#include "webtorrent/peerconn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "mem_netconn.h"
#include "temp_store.h"

using namespace webtorrent;
using testing_peer::LogCapture;
using testing_peer::MakeMemPair;
using testing_peer::MemNetConn;
using testing_peer::SegmentBytes;
using testing_peer::WaitFor;

namespace {

struct FakeOwner : PeerConnOwner {
  explicit FakeOwner(size_t capacity = 1000) : queue(capacity) {}
  UploadInfoQueue queue;
  std::mutex mu;
  bool uploadInfo(UploadInfoPtr info, std::function<void()> onRoom) override {
    return queue.TryPut(std::move(info), std::move(onRoom));
  }
  void lock() override { mu.lock(); }
  void unlock() override { mu.unlock(); }
};

const std::string kUrl = "http://cdn.example/v+1/index.m3u8";
const std::string kWho = "[PeerConn(10.0.0.1:5000 - 10.0.0.2:6000, browser-peer)]";

template <class F>
auto OnStrand(const Strand& strand, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  boost::asio::post(strand, [&task] { task(); });
  return result.get();
}

// One serving connection over an in-memory channel; the test plays the remote peer.
struct Served {
  Served(PeerConnOwner& owner, const std::string& url, size_t capacity = 4 * 1024 * 1024,
         std::chrono::milliseconds idle = std::chrono::seconds(120)) {
    auto [node, peer] = MakeMemPair(capacity);
    nodeEnd = node;
    peerEnd = peer;
    pc = std::make_shared<PeerConn>(node->executor(), idle);
    pc->cl = &owner;
    pc->PeerID = "node-peer-id";
    pc->ToPeerId = "browser-peer";
    pc->Url = url;
    pc->Name = "video";
    pc->Rid = res::GetInfoHash(url).second;
    pc->conn = node;
    pc->LocalAddr = node->LocalAddr();
    pc->RemoteAddr = node->RemoteAddr();
  }
  ~Served() {
    (void)pc->Close();
    if (started) (void)WaitEnd();
  }
  // Starts serving and takes the segments map off the channel.
  void Start() {
    started = true;
    pc->Serve([this](const base::Error& err) {
      std::lock_guard l(mu);
      endErr = err;
      ended = true;
      cv.notify_all();
    });
    auto map = peerEnd->Recv();
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->rfind(R"({"c":2,)", 0), 0u) << *map;
  }
  std::optional<std::string> WaitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, timeout, [&] { return ended; })) return std::nullopt;
    return endErr.text();
  }
  bool Ended() {
    std::lock_guard l(mu);
    return ended;
  }
  void Request(const std::string& request) { peerEnd->Send(R"({"c":3,"i":")" + request + R"("})"); }
  // Gathers a header and its content.
  std::pair<nlohmann::json, std::string> Receive() {
    auto h = peerEnd->Recv();
    if (!h) return {};
    auto header = nlohmann::json::parse(*h);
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
  std::pair<nlohmann::json, std::string> Fetch(const std::string& request) {
    Request(request);
    return Receive();
  }
  base::Error Handle(const std::string& request) {
    return OnStrand(pc->executor(), [&] { return pc->HandleSegmentRequest(request); });
  }

  std::shared_ptr<MemNetConn> nodeEnd, peerEnd;
  std::shared_ptr<PeerConn> pc;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool ended = false;
  base::Error endErr;
};

class PeerConnTest : public ::testing::Test {
 protected:
  void SetUp() override { store.Add(kUrl, "video", {0, 1, 2, 3, 12}, {0, 15, 10240, 25000, 7}); }
  // The connection is still serving: a valid request gets its whole answer.
  void ExpectStillServing(Served& s) {
    auto [h, c] = s.Fetch(kUrl + "+1");
    EXPECT_EQ(h["s"], 15);
    EXPECT_EQ(c, SegmentBytes(1, 15));
  }

  LogCapture logs;
  testing_peer::TempStore store;
  FakeOwner owner;
};

}  // namespace

TEST_F(PeerConnTest, SegmentsMapListsIdsInCatalogueOrder) {
  Served s(owner, kUrl);
  auto send = [&] { return OnStrand(s.pc->executor(), [&] { return s.pc->SendSegmentsMap(); }); };
  ASSERT_FALSE(send());
  EXPECT_EQ(*s.peerEnd->Recv(), R"({"c":2,"m":{")" + kUrl + R"(":["0|1|2|3|12",[0,0,0,0,0]]}})");

  store.Add("http://x/empty", "e", {}, {});
  s.pc->Url = "http://x/empty";
  ASSERT_FALSE(send());
  EXPECT_EQ(*s.peerEnd->Recv(), R"({"c":2,"m":{"http://x/empty":["",[]]}})");

  s.pc->Url = "http://x/missing";
  EXPECT_EQ(send().text(), kWho + "[SendSegmentsMap] [ResGetWithUrl] http://x/missing not found");
}

TEST_F(PeerConnTest, SegmentsArriveByteExactWithOneEventEach) {
  Served s(owner, kUrl);
  s.Start();
  struct Case {
    uint64_t id;
    size_t size;
  } cases[] = {{0, 0}, {1, 15}, {2, 10240}, {3, 25000}};
  for (const auto& c : cases) {
    std::string req = kUrl + "+" + std::to_string(c.id);
    auto [header, content] = s.Fetch(req);
    EXPECT_EQ(header.dump(), nlohmann::json({{"c", 0}, {"i", req}, {"s", c.size}}).dump());
    EXPECT_EQ(content, SegmentBytes(c.id, c.size)) << "segment " << c.id;
    auto ev = owner.queue.GetFor(std::chrono::seconds(5));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->SegmentID, c.id);
    EXPECT_EQ(ev->UploadBytes, c.size);
    EXPECT_EQ(ev->ToPeerId, "browser-peer");
    EXPECT_EQ(ev->ResUrl, kUrl);
  }
  // "0012" names segment 12; "c" given as 3.0 is a request too.
  s.peerEnd->Send(R"({"c":3.0,"i":")" + kUrl + R"(+0012"})");
  auto h = nlohmann::json::parse(*s.peerEnd->Recv());
  EXPECT_EQ(h["s"], 7);
  EXPECT_EQ(*s.peerEnd->Recv(), SegmentBytes(12, 7));
  ASSERT_TRUE(owner.queue.GetFor(std::chrono::seconds(5)));

  // The statistics follow the event, which is queued first.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard l(owner.mu);
    return s.pc->Events.size() == 5u;
  }));
  std::lock_guard l(owner.mu);
  EXPECT_EQ(s.pc->TotalUploadBytes, 0u + 15 + 10240 + 25000 + 7);
}

TEST_F(PeerConnTest, RequestsSentAheadAreServedInOrderAfterTheReplyUnderWay) {
  Served s(owner, kUrl);
  s.Start();
  for (auto id : {3, 1, 12, 2}) s.Request(kUrl + "+" + std::to_string(id));
  for (auto [id, size] :
       std::vector<std::pair<int, size_t>>{{3, 25000}, {1, 15}, {12, 7}, {2, 10240}}) {
    auto [h, c] = s.Receive();
    EXPECT_EQ(h["s"], size);
    EXPECT_EQ(c, SegmentBytes(id, size)) << id;
  }
}

TEST_F(PeerConnTest, BadRequestsGetNoAnswerAndTheLoopGoesOn) {
  Served s(owner, kUrl);
  s.Start();
  for (std::string req :
       std::vector<std::string>{"no-plus-here", "http://other/url+1", kUrl + "+abc", kUrl + "+-1",
                                kUrl + "+2147483648", kUrl + "+", kUrl + "+99"})
    s.Request(req);
  // Codes other than 3, "i" not a text, non-JSON, empty, "c" of another type: all ignored.
  for (std::string m : std::vector<std::string>{R"({"c":1,"i":"x"})", R"({"c":4})",
                                                R"({"c":3,"i":5})", "garbage", "", R"({"c":"3"})"})
    s.peerEnd->Send(m);
  ExpectStillServing(s);  // the first answer the peer sees is the one for this request
  auto ev = owner.queue.GetFor(std::chrono::seconds(5));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SegmentID, 1u);
  EXPECT_TRUE(logs.Contains(kWho + "[MainReadLoop] invalid json: "));
}

TEST_F(PeerConnTest, MessageSizeLimit) {
  Served s(owner, kUrl);
  s.Start();
  std::string pad = R"({"c":1,"x":")";
  std::string exact = pad + std::string(kPeerMessageMax - pad.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 2048u);
  s.peerEnd->Send(exact);
  ExpectStillServing(s);
  s.peerEnd->Send(exact + " ");
  EXPECT_EQ(s.WaitEnd(),
            kWho + "[MainReadLoop] Datachannel read failed, exit the readloop: io: short buffer");
}

TEST_F(PeerConnTest, ObjectWithoutCodeEndsTheLoop) {
  Served s(owner, kUrl);
  s.Start();
  s.peerEnd->Send("null");
  EXPECT_EQ(s.WaitEnd(), kWho + "[MainReadLoop] invalid json: no c");
}

TEST_F(PeerConnTest, PeerClosingEndsTheConnection) {
  Served s(owner, kUrl);
  s.Start();
  (void)s.peerEnd->Close();
  auto end = s.WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->rfind(kWho + "[MainReadLoop] Datachannel read failed, exit the readloop: ", 0), 0u)
      << *end;
}

TEST_F(PeerConnTest, MissingFileSendsHeaderOnlyAndNoEvent) {
  Served s(owner, kUrl);
  s.Start();
  std::filesystem::remove(store.root() + "/" + s.pc->Rid + "/3");
  s.Request(kUrl + "+3");
  EXPECT_EQ(nlohmann::json::parse(*s.peerEnd->Recv())["s"], 25000);
  ExpectStillServing(s);  // no content came between the header and this answer
  EXPECT_TRUE(logs.Contains(
      kWho + "[HandleSegmentRequest] send segment data failed: [ReadFromFile] stat "));
  auto ev = owner.queue.GetFor(std::chrono::seconds(5));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SegmentID, 1u);
}

TEST_F(PeerConnTest, HistoryKeepsTheLast100) {
  Served s(owner, kUrl);
  for (int i = 0; i < 101; ++i) {
    ASSERT_FALSE(s.Handle(kUrl + (i == 0 ? "+12" : "+1")));
    (void)s.peerEnd->Recv();  // header
    (void)s.peerEnd->Recv();  // content
  }
  ASSERT_TRUE(WaitFor([&] { return owner.queue.size() == 101u; }));
  std::lock_guard l(owner.mu);
  auto stat = s.pc->GetStat();
  EXPECT_EQ(stat["Events"].size(), 100u);
  EXPECT_EQ(stat["Events"][0]["SegmentID"], 1);  // segment 12, served first, is gone
  EXPECT_EQ(stat["TotalUploadBytes"], 7 + 100 * 15);
  std::string keys;
  for (auto& [k, v] : stat.items()) keys += k + ",";
  EXPECT_EQ(keys, "CreatedTime,Events,LocalAddr,RemoteAddr,ToPeerId,TotalUploadBytes,");
}

TEST_F(PeerConnTest, CloseOnceThenAlreadyClosed) {
  Served s(owner, kUrl);
  s.Start();
  EXPECT_FALSE(s.pc->Close());
  auto end = s.WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_NE(end->find("Datachannel read failed"), std::string::npos);
  EXPECT_TRUE(s.peerEnd->IsClosed());
  EXPECT_EQ(s.pc->Close().text(), kWho + " already closed");
}

// Each refused request with the reason the node logs for it; nothing reaches the peer.
TEST_F(PeerConnTest, RefusedRequestsNameTheirReason) {
  Served s(owner, kUrl);
  const std::string who = kWho + "[HandleSegmentRequest]";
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
    auto err = s.Handle(c.request);
    EXPECT_EQ(err.text().rfind(who + c.error, 0), 0u) << err.text();
  }
  EXPECT_EQ(owner.queue.size(), 0u);
  ASSERT_FALSE(s.Handle(kUrl + "+1"));
  EXPECT_EQ(nlohmann::json::parse(*s.peerEnd->Recv())["s"], 15);  // the first the peer gets
}

// A peer that stops reading fills the channel: the connection parks the step the channel
// refused, leaves the executor to others, and goes on from that step at low water.
TEST_F(PeerConnTest, StalledChannelResumesAtLowWater) {
  const std::string big = "http://cdn.example/big";
  store.Add(big, "big", {5}, {300000});
  constexpr size_t kCapacity = 64 * 1024;
  Served s(owner, big, kCapacity);
  s.nodeEnd->pathWindow = 1 << 20;  // a window the channel's buffer cannot hold
  s.Start();
  s.Request(big + "+5");
  ASSERT_TRUE(WaitFor([&] { return s.nodeEnd->FullCount() > 0; }));

  // Meanwhile another connection on the same executor is served whole.
  Served other(owner, kUrl);
  other.Start();
  auto [h, c] = other.Fetch(kUrl + "+3");
  EXPECT_EQ(c, SegmentBytes(3, 25000));
  ASSERT_TRUE(owner.queue.GetFor(std::chrono::seconds(5)));
  EXPECT_EQ(owner.queue.size(), 0u);  // the stalled reply made no event

  auto [header, content] = s.Receive();
  EXPECT_EQ(header["s"], 300000);
  EXPECT_EQ(content, SegmentBytes(5, 300000));
  EXPECT_LE(s.nodeEnd->MaxBuffered(), kCapacity);
  auto ev = owner.queue.GetFor(std::chrono::seconds(5));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SegmentID, 5u);
}

// A peer that stops reading leaves the node holding about one path window queued, never more
// than the per-connection bound, and the queue refills from half of it once the peer reads.
TEST_F(PeerConnTest, QueuedAmountFollowsThePathWindowWithinItsBound) {
  const std::string big = "http://cdn.example/big";
  store.Add(big, "big", {5}, {1000000});
  struct Case {
    size_t window;
    size_t target;
  };
  for (const Case& c : {Case{0, ServingQueue::kMinBytes}, Case{5000, ServingQueue::kMinBytes},
                        Case{150000, 150000}, Case{64 << 20, ServingQueue::kMaxBytes}}) {
    SCOPED_TRACE(c.window);
    Served s(owner, big);
    s.nodeEnd->pathWindow = c.window;
    s.Start();
    s.Request(big + "+5");
    // Stalled: nothing more is queued for a while.
    size_t held = 0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      size_t now = s.nodeEnd->BufferedAmount();
      if (now == held && now > 0 && i > 5) break;
      held = now;
    }
    EXPECT_LE(s.nodeEnd->MaxBuffered(), c.target);
    EXPECT_GT(held + kSegmentChunkMax + 64, c.target);  // filled up to the target
    EXPECT_EQ(s.nodeEnd->FullCount(), 0);               // the channel itself never refused
    auto [header, content] = s.Receive();
    EXPECT_EQ(content, SegmentBytes(5, 1000000));
    ASSERT_TRUE(owner.queue.GetFor(std::chrono::seconds(5)));
  }
  EXPECT_TRUE(WaitFor([] { return ServingQueuedTargets() == 0; }));
}

TEST(ServingQueue, TargetsShareTheProcessBudget) {
  using Q = ServingQueue;
  struct Case {
    size_t window, others, process, want;
  };
  for (const Case& c : {
           Case{0, 0, Q::kProcessBytes, Q::kMinBytes},
           Case{100000, 0, Q::kProcessBytes, 100000},
           Case{10 << 20, 0, Q::kProcessBytes, Q::kMaxBytes},
           // What the others leave, but never less than the minimum.
           Case{200000, Q::kProcessBytes - 50000, Q::kProcessBytes, 50000},
           Case{200000, Q::kProcessBytes, Q::kProcessBytes, Q::kMinBytes},
           Case{200000, 2 * Q::kProcessBytes, Q::kProcessBytes, Q::kMinBytes},
       })
    EXPECT_EQ(Q::Target(c.window, c.others, c.process), c.want)
        << c.window << " " << c.others << " " << c.process;
}

// A full upload queue pauses the connection (its next request waits) without holding the
// executor; the forwarder's next take lets it go on, and no event is lost.
TEST_F(PeerConnTest, FullUploadQueuePausesTheConnectionOnly) {
  FakeOwner small(1);
  Served s(small, kUrl);
  s.Start();
  s.Fetch(kUrl + "+1");   // its event fills the queue
  s.Fetch(kUrl + "+12");  // sent; its event waits
  s.Request(kUrl + "+2");
  EXPECT_FALSE(s.peerEnd->Recv(std::chrono::milliseconds(300)).has_value());

  Served other(owner, kUrl);  // another queue, the same executor
  other.Start();
  EXPECT_EQ(other.Fetch(kUrl + "+1").second, SegmentBytes(1, 15));

  std::vector<uint64_t> got;
  for (int i = 0; i < 3; ++i) {
    auto ev = small.queue.GetFor(std::chrono::seconds(5));
    ASSERT_TRUE(ev);
    got.push_back(ev->SegmentID);
    if (i == 0) {
      auto [h, c] = s.Receive();  // the waiting request is served once there is room
      EXPECT_EQ(c, SegmentBytes(2, 10240));
    }
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 12, 2}));
}

// An owner that a peer client's owner may drop at any time (a sleep, a settings change).
struct SharedOwner : FakeOwner, std::enable_shared_from_this<SharedOwner> {
  explicit SharedOwner(size_t capacity) : FakeOwner(capacity) {}
  std::weak_ptr<PeerConnOwner> ownerRef() override { return weak_from_this(); }
};

// The wake-up of an event waiting for room comes from the queue's closing, and the strand runs it
// only after the owner was dropped: it must still find the owner (under ASan, a freed one shows).
TEST_F(PeerConnTest, UploadWakeUpOutlivesItsOwner) {
  auto shared = std::make_shared<SharedOwner>(1);
  std::weak_ptr<SharedOwner> gone = shared;
  Served s(*shared, kUrl);
  s.Start();
  s.Fetch(kUrl + "+1");   // its event fills the queue
  s.Fetch(kUrl + "+12");  // sent; its event waits for room
  std::promise<void> release;
  std::promise<void> holding;
  boost::asio::post(s.pc->executor(), [&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  shared->queue.Close();  // wakes the waiting event: its put is queued behind the held strand
  shared.reset();
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return gone.expired(); }));
}

TEST_F(PeerConnTest, IdleConnectionIsClosedAfterTheLimit) {
  using namespace std::chrono_literals;
  Served busy(owner, kUrl, 4 * 1024 * 1024, 400ms);
  busy.Start();
  for (int i = 0; i < 8; ++i) {  // requests keep it open well past the limit
    ExpectStillServing(busy);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(busy.Ended());

  Served quiet(owner, kUrl, 4 * 1024 * 1024, 400ms);
  auto started = std::chrono::steady_clock::now();
  quiet.Start();
  auto end = quiet.WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(*end, kWho + "[MainReadLoop] no request for 400ms, closing the idle connection");
}

// A peer that asks for a segment, never reads it and sends a message now and then makes no
// progress on its reply: it is closed as idle, and what was queued for it is let go.
TEST_F(PeerConnTest, MessagesDoNotKeepAStalledReplyAlive) {
  using namespace std::chrono_literals;
  const std::string big = "http://cdn.example/big";
  store.Add(big, "big", {5}, {1000000});
  Served s(owner, big, 4 * 1024 * 1024, 400ms);
  s.Start();
  auto started = std::chrono::steady_clock::now();
  s.Request(big + "+5");
  std::optional<std::string> end;
  for (int i = 0; i < 30 && !end; ++i) {
    s.peerEnd->Send(R"({"c":99})");  // an unknown code: no reply, the loop goes on
    end = s.WaitEnd(100ms);
  }
  ASSERT_TRUE(end) << "still open after 3 s of messages without reading";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(*end, kWho + "[MainReadLoop] no request for 400ms, closing the idle connection");
  EXPECT_TRUE(WaitFor([] { return ServingQueuedTargets() == 0; }));
}

// The catalogue comes from .sindex files on disk; a planted one must not make the node read
// anything but its own segment files inside the resource's directory.
TEST_F(PeerConnTest, OnlyTheNodesOwnSegmentFilesAreServed) {
  auto [ih, rid] = res::GetInfoHash(kUrl);
  const std::string dir = store.root() + "/" + rid;
  // Files worth stealing, encrypted with the key the request would use, outside and inside.
  auto plant = [&](const std::string& path, const std::string& name) {
    std::string secret = "SECRET " + path;
    auto key = res::SegmentKey(kUrl, name);
    ASSERT_TRUE(rw::WriteToFile(rw::MemoryReader({reinterpret_cast<const uint8_t*>(secret.data()),
                                                  secret.size()}),
                                key, path)
                    .ok());
  };
  plant(store.root() + "/config.yml", "../config.yml");
  plant(store.root() + "/outside", "77");
  std::filesystem::create_symlink(store.root() + "/outside", dir + "/77");
  std::filesystem::create_directories(store.root() + "/elsewhere");
  plant(store.root() + "/elsewhere/78", "78");

  struct Case {
    std::string filename;
    bool header;        // refused only when the file is opened
    std::string error;  // the logged error contains this
  } cases[] = {
      // The log line escapes the quotes around the name.
      {"../config.yml", false, "segment 100 names file \\\"../config.yml\\\", not one of ours"},
      {"/etc/passwd", false, "segment 101 names file \\\"/etc/passwd\\\", not one of ours"},
      {"5/../../config.yml", false, "segment 102 names file"},
      {"", false, "segment 103 names file \\\"\\\", not one of ours"},
      {"12a", false, "segment 104 names file"},
      {"77", true,
       "send segment data failed: [ReadFromFile] open " + dir + "/77 failed: open " + dir +
           "/77: too many levels of symbolic links"},
  };
  auto record = res::ResGetWithUrl(kUrl).value;
  uint64_t id = 100;
  for (const auto& c : cases) {
    res::SegmentInfo seg;
    seg.ID = id++;
    seg.Size = 20;
    seg.Filename = c.filename;
    record.Segments.push_back(seg);
  }
  res::Catalogue().Set(rid, record);

  Served s(owner, kUrl);
  s.Start();
  id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    s.Request(kUrl + "+" + std::to_string(id++));
    if (c.header) {
      EXPECT_EQ(nlohmann::json::parse(*s.peerEnd->Recv())["s"], 20);
    }
    ExpectStillServing(s);  // nothing else came before this answer
    EXPECT_TRUE(logs.Contains(c.error)) << c.error;
    ASSERT_TRUE(owner.queue.GetFor(std::chrono::seconds(5)));
    EXPECT_EQ(owner.queue.size(), 0u);
  }

  // The resource's directory swapped for a link to a directory with a fitting file.
  std::filesystem::rename(dir, dir + ".moved");
  std::filesystem::create_symlink(store.root() + "/elsewhere", dir);
  record.Segments.push_back(res::SegmentInfo{});
  record.Segments.back().ID = 78;
  record.Segments.back().Size = 20;
  record.Segments.back().Filename = "78";
  res::Catalogue().Set(rid, record);
  s.Request(kUrl + "+78");
  EXPECT_EQ(nlohmann::json::parse(*s.peerEnd->Recv())["s"], 20);
  EXPECT_FALSE(s.peerEnd->Recv(std::chrono::milliseconds(300)).has_value());
  EXPECT_TRUE(logs.Contains("send segment data failed: [ReadFromFile] open " + dir +
                            "/78 failed: open " + dir + ": not a directory"));
  std::filesystem::remove(dir);
  std::filesystem::rename(dir + ".moved", dir);
}

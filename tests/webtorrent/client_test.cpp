/*
 * Exercises the client from torrent registration through serving segments to shutdown, with
 * in-memory channels and a fake RTC layer in place of real peers. A test registers a torrent,
 * passes one end of a channel pair to the tracker layer as if signalling had just opened it, and
 * speaks the JSON protocol on the other end. Effects that may arrive later, such as statistics and
 * log lines, are polled with WaitFor. The last tests turn to the upload queue and to tracker
 * connections that cannot be established.
 */
#include "webtorrent/client.h"

#include <gtest/gtest.h>

#include <future>

#include "fake_rtc.h"
#include "log_capture.h"
#include "mem_netconn.h"
#include "temp_store.h"
#include "webtorrent/tracker_client.h"

using namespace webtorrent;
using namespace testing_peer;

namespace {

const std::string kUrl = "http://cdn.example/a/index.m3u8";
constexpr char kPeer[] = "node-peer-id-0000001";  // trackers want 20 characters

Infohash_T Hash(const std::string& url) {
  return res::GetInfoHash(url).first;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ids have a gap and the sizes differ, so a mix-up between a segment's id and its position
    // shows up in the map and in the replies.
    store.Add(kUrl, "video-a", {7, 8, 12}, {15, 10240, 3});
    auto cfg = std::make_shared<ClientConfig>();
    cfg->PeerID = kPeer;
    cfg->ICEServers = {"stun:127.0.0.1:3478"};
    cfg->Rtc = rtc;
    cl = Client::NewClient(cfg).value;
  }
  void TearDown() override {
    // A test that closes the client itself sets the flag, so that the client is not closed a
    // second time here.
    if (!closedByTest) (void)cl->Close();
  }
  // Opens a channel for the info hash from the given remote peer; returns the peer's end.
  std::shared_ptr<MemNetConn> Connect(const Infohash_T& ih, const std::string& remotePeer) {
    auto [node, peer] = MakeMemPair();
    ChannelContext ctx;
    ctx.OfferId = "o";
    ctx.InfoHash = ih;
    // The remote peer id travels in the transport information; it is what duplicate connections
    // are recognised by.
    ctx.transInfo = std::make_shared<PeerTransInfo>(remotePeer);
    cl->trackers().OnConn(node, ctx);
    return peer;
  }
  size_t PeerCount() {
    auto s = cl->GetStat();
    // Looks at the first resource only, so it suits tests that have one torrent registered.
    return s["Ress"].empty() ? 0 : s["Ress"][0]["Peers"].size();
  }

  LogCapture logs;
  TempStore store;
  std::shared_ptr<FakeRtc> rtc = std::make_shared<FakeRtc>();
  std::shared_ptr<Client> cl;
  bool closedByTest = false;
};

}  // namespace

TEST_F(ClientTest, RegistryAndStatistics) {
  EXPECT_EQ(base::JsonEncode(cl->GetStat()),
            std::string(R"({"PeerID":")") + kPeer + R"(","Ress":[]})");

  // The second value tells whether the torrent is new: adding the same hash again returns false. A
  // hash without a stored resource is still registered, with an empty Url.
  auto [t, created] = cl->AddTorrentOpt(Hash(kUrl));
  EXPECT_TRUE(created);
  EXPECT_FALSE(cl->AddTorrentOpt(Hash(kUrl)).second);
  auto [unknown, c2] = cl->AddTorrentOpt(Hash("http://not/stored"));
  EXPECT_TRUE(c2);
  EXPECT_EQ(unknown->Url, "");

  auto req = cl->trackers().GetAnnounceRequest(AnnounceEvent::Started, Hash(kUrl));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req.value.Event, "started");
  EXPECT_EQ(req.value.InfoHash, InfohashBytes(Hash(kUrl)));
  EXPECT_EQ(req.value.PeerID, kPeer);
  EXPECT_EQ(req.value.Numwant + req.value.Uploaded + req.value.Downloaded + req.value.Role, 0);
  // A value outside the enumeration yields an empty event name, not an error.
  EXPECT_EQ(
      cl->trackers().GetAnnounceRequest(static_cast<AnnounceEvent>(9), Hash(kUrl)).value.Event, "");

  // Dropping a hash that was not added is an error, while dropping a registered one succeeds even
  // if nothing is stored for it. From then on announce requests and new peers for it are refused.
  EXPECT_EQ(cl->DropTorrent(Hash("http://never/added")).text(), "no such torrent");
  EXPECT_FALSE(cl->DropTorrent(Hash("http://not/stored")));
  EXPECT_EQ(cl->trackers()
                .GetAnnounceRequest(AnnounceEvent::Started, Hash("http://not/stored"))
                .err.text(),
            "torrent not tracked by client");
  EXPECT_FALSE(cl->trackers().AllowNewPeerConn(Hash("http://not/stored"), "x"));
  EXPECT_TRUE(cl->trackers().AllowNewPeerConn(Hash(kUrl), "x"));

  auto stat = base::JsonEncode(cl->GetStat());
  // The statistics are compared as text, so key order matters too. The dropped torrent must be
  // gone from the list.
  EXPECT_EQ(stat, std::string(R"({"PeerID":")") + kPeer +
                      R"(","Ress":[{"Name":"video-a","Peers":[],"Rid":")" +
                      InfohashHex(Hash(kUrl)) + R"(","Url":")" + kUrl + R"("}]})");
  // The torrent has no tracker with this URL, yet its hash is returned.
  EXPECT_EQ(cl->trackers().GetInfoHashes("ws://any").size(), 1u);
}

TEST_F(ClientTest, ConnectionServesAndDuplicatePeerIsRefused) {
  cl->AddTorrentOpt(Hash(kUrl));
  auto peer = Connect(Hash(kUrl), "browser-1");
  auto map = peer->Recv();
  ASSERT_TRUE(map.has_value());
  // The node speaks first. Its map joins the segment ids with bars and adds a list with one zero
  // per segment, so three ids give three zeros.
  EXPECT_EQ(*map, R"({"c":2,"m":{")" + kUrl + R"(":["7|8|12",[0,0,0]]}})");
  EXPECT_FALSE(cl->trackers().AllowNewPeerConn(Hash(kUrl), "browser-1"));

  // The newcomer is closed and the first connection is left alone; the segment request below still
  // goes through the first one.
  auto dup = Connect(Hash(kUrl), "browser-1");
  EXPECT_FALSE(dup->Recv().has_value());  // closed without a segments map
  EXPECT_TRUE(
      WaitFor([&] { return logs.Contains("adding connection: duplicate PeerId browser-1"); }));

  // A segment is requested as the resource URL, a plus sign and the id. The reply is a JSON
  // message announcing the size, followed by a message with the bytes.
  peer->Send(R"({"c":3,"i":")" + kUrl + R"(+8"})");
  EXPECT_EQ(nlohmann::json::parse(*peer->Recv())["s"], 10240);
  EXPECT_EQ(peer->Recv()->size(), 10240u);
  auto ev = cl->GetUploadInfo();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->PeerID, kPeer);
  EXPECT_EQ(ev->ToPeerId, "browser-1");
  EXPECT_EQ(ev->SegmentID, 8u);
  // The total may be updated after the peer already has the bytes, so it is polled rather than
  // read once.
  ASSERT_TRUE(
      WaitFor([&] { return cl->GetStat()["Ress"][0]["Peers"][0]["TotalUploadBytes"] == 10240; }));
  auto p = cl->GetStat()["Ress"][0]["Peers"][0];
  EXPECT_EQ(p["ToPeerId"], "browser-1");
  EXPECT_EQ(p["LocalAddr"], "10.0.0.1:5000");
  EXPECT_EQ(p["RemoteAddr"], "10.0.0.2:6000");

  // The peer goes away: the connection leaves the statistics and the read failure is logged.
  (void)peer->Close();
  EXPECT_TRUE(WaitFor([&] { return PeerCount() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return logs.Contains("Datachannel read failed, exit the readloop"); }));
  // Once the connection is gone its peer id is free again, so the same browser can reconnect.
  EXPECT_TRUE(cl->trackers().AllowNewPeerConn(Hash(kUrl), "browser-1"));
}

TEST_F(ClientTest, UnloadedTorrentAndMissingResourceCloseTheChannel) {
  // No torrent has been added, so the channel is closed without a map. The log is checked without
  // polling, so the line must be written by the time the peer sees the end.
  auto stray = Connect(Hash(kUrl), "browser-2");
  EXPECT_FALSE(stray->Recv().has_value());
  EXPECT_TRUE(logs.Contains("got webrtc conn for unloaded torrent with infohash " +
                            InfohashHex(Hash(kUrl))));

  // Here the torrent is registered but has no stored resource, so the connection gets past the
  // first check and fails when it is set up.
  cl->AddTorrentOpt(Hash("http://not/stored"));
  auto missing = Connect(Hash("http://not/stored"), "browser-3");
  EXPECT_FALSE(missing->Recv().has_value());
  EXPECT_TRUE(WaitFor([&] { return logs.Contains("[onWebRtcConn] "); }));
}

TEST_F(ClientTest, DropAndCloseEndLiveConnections) {
  cl->AddTorrentOpt(Hash(kUrl));
  auto a = Connect(Hash(kUrl), "browser-a");
  ASSERT_TRUE(a->Recv().has_value());
  ASSERT_TRUE(WaitFor([&] { return PeerCount() == 1; }));
  EXPECT_FALSE(cl->DropTorrent(Hash(kUrl)));
  EXPECT_FALSE(a->Recv().has_value());
  EXPECT_FALSE(cl->trackers().AllowNewPeerConn(Hash(kUrl), "browser-z"));

  // The pointer is kept so that the torrent's own state can still be examined after the client has
  // closed it.
  auto t = cl->AddTorrentOpt(Hash(kUrl)).first;  // a new torrent after the drop
  auto b = Connect(Hash(kUrl), "browser-b");
  ASSERT_TRUE(b->Recv().has_value());
  ASSERT_TRUE(WaitFor([&] { return PeerCount() == 1; }));
  EXPECT_TRUE(cl->Close().empty());
  closedByTest = true;
  EXPECT_FALSE(b->Recv().has_value());
  EXPECT_EQ(cl->GetUploadInfo(), nullptr);  // the end marker
  EXPECT_EQ(t->close().text(), "already closed");
  // Connections may remove themselves only after Close has returned, hence the polling. The list
  // is read under the client's lock because other threads can change it.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(*cl);
    return t->conns.empty();
  }));
}

// Nobody reads the upload queue any more (a stalled control connection) and it is full: Close
// still returns at once, the reader gets what was queued in order and then the end, and a late
// producer is not blocked either.
TEST_F(ClientTest, CloseWithAFullUploadQueueNobodyReads) {
  // Filling the queue exactly to its capacity leaves no free slot for Close or for a later
  // producer.
  for (uint64_t i = 0; i < webtorrent::kUploadInfoCapacity; ++i) {
    auto info = std::make_shared<webtorrent::EdgeUploadInfo>();
    info->SegmentID = i;
    ASSERT_TRUE(cl->uploadInfo(info, [] {}));
  }
  // Closing on another thread lets the test limit the wait to five seconds.
  auto closing = std::async(std::launch::async, [&] { return cl->Close(); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(closing.get().empty());
  closedByTest = true;
  auto late = std::async(std::launch::async, [&] {
    cl->uploadInfo(std::make_shared<webtorrent::EdgeUploadInfo>(), [] {});
  });
  EXPECT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Entries queued before Close remain readable in order. The null right after them also shows
  // that the late entry was discarded rather than appended.
  for (uint64_t i = 0; i < webtorrent::kUploadInfoCapacity; ++i) {
    auto ev = cl->GetUploadInfo();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->SegmentID, i);
  }
  EXPECT_EQ(cl->GetUploadInfo(), nullptr);
}

TEST_F(ClientTest, AnnouncersPerUrlAndSharedTrackerClients) {
  // Nothing listens on this port: announcers wait for a first connection that never comes.
  const std::string ws = "ws://127.0.0.1:9/announce";
  // Of the four entries one announcer remains: the repeated URL counts once, and the http and
  // empty ones are skipped.
  auto t = cl->AddTorrent(Hash(kUrl), {ws, ws, "http://127.0.0.1:9/announce", ""});
  EXPECT_EQ(t->trackerAnnouncers.size(), 1u);
  EXPECT_EQ(cl->trackers().ClientCount(), 1u);
  cl->AddTorrent(Hash(kUrl), {ws});
  // Adding the same URL again must not register a second close handler.
  EXPECT_EQ(t->onClose.size(), 1u);
  cl->AddTorrent(Hash(kUrl), {"ws://127.0.0.1:10/other"});
  EXPECT_EQ(t->trackerAnnouncers.size(), 2u);  // the old URL keeps announcing
  // The list holds just the URLs of the latest call, while the announcers accumulate.
  EXPECT_EQ(t->AnnounceList, std::vector<std::string>{"ws://127.0.0.1:10/other"});
  EXPECT_EQ(cl->trackers().ClientCount(), 2u);

  store.Add("http://cdn.example/b", "b", {1}, {1});
  cl->AddTorrent(Hash("http://cdn.example/b"), {ws});
  // Tracker clients are shared by URL across torrents, so this torrent joins an existing one.
  // Dropping the first torrent then removes only the client for port 10, and the count goes from 2
  // to 1.
  EXPECT_EQ(cl->trackers().ClientCount(), 2u);
  EXPECT_FALSE(cl->DropTorrent(Hash(kUrl)));
  EXPECT_EQ(cl->trackers().ClientCount(), 1u);  // the shared one lives on for the other torrent
  EXPECT_FALSE(cl->DropTorrent(Hash("http://cdn.example/b")));
  EXPECT_EQ(cl->trackers().ClientCount(), 0u);
  // The first announces never went out; each ends with a warning.
  EXPECT_TRUE(WaitFor([&] { return logs.Count("error in initial announce to") == 3; }));
}

TEST(TrackerClientAlone, AnnounceWaitsForTheFirstConnectionUntilClosed) {
  LogCapture logs;
  auto rtc = std::make_shared<FakeRtc>();
  auto tc = std::make_shared<TrackerClient>();
  tc->Url = "ws://127.0.0.1:9/announce";  // nothing listens there
  tc->PeerID = kPeer;
  tc->Rtc = rtc;
  // The callbacks and fields are filled in before Start, since the client has no owner here to
  // supply them.
  tc->GetAnnounceRequest = [](AnnounceEvent, const Infohash_T&) {
    return base::Result<AnnounceRequest>(AnnounceRequest{});
  };
  tc->Start(nullptr);
  base::Error err;
  // Announce blocks while there is no connection, so it runs on its own thread. err is read only
  // after the join, which makes the access free of a data race.
  std::thread announce([&] { err = tc->Announce(AnnounceEvent::Started, Infohash_T{}); });
  // Waiting for a dial attempt and for the offer, plus a short sleep, gives Announce time to reach
  // its wait, so that Close has a blocked caller to release.
  ASSERT_TRUE(WaitFor([&] { return tc->Stats().Dials >= 1 && rtc->offers == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(tc->Close());
  announce.join();
  EXPECT_EQ(err.text(), "write AnnounceRequest: webtorrent::TrackerClient closed");
  EXPECT_EQ(rtc->closes, 1);  // the offer made for it is closed
  EXPECT_TRUE(WaitFor(
      [&] { return logs.Contains("connection ended: dialing tracker: Connection refused"); }));
}

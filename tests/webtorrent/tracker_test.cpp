// The peer client and a second tracker client of ours meet through the npm bittorrent-tracker on
// loopback; the WebRTC layer is an in-memory stand-in, so this exercises the signalling alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/bounded_queue.h"
#include "fake_rtc.h"
#include "harness/content/content_server.h"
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
// An announce that carries an offer (the re-announces that keep the node known carry none).
const std::string kOfferAnnounce = R"(send message to tracker: {\"numwant\":1)";

const std::string kUrl = "http://cdn.example/tracker/index.m3u8";
constexpr char kNodeId[] = "node-peer-id-0000001";
constexpr char kBrowserId[] = "browser-peer-id-0001";

Infohash_T Hash(const std::string& url) {
  return res::GetInfoHash(url).first;
}

// `text` as it stands inside a log line's quoted msg value.
std::string InLog(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// A remote peer made of a bare tracker client that hands its opened channels to the test.
struct RemotePeer {
  std::shared_ptr<TrackerClient> tc = std::make_shared<TrackerClient>();
  base::BoundedQueue<std::pair<std::shared_ptr<NetConn>, ChannelContext>> channels{8};

  RemotePeer(const std::string& url, std::shared_ptr<RtcSignaling> rtc) {
    tc->Url = url;
    tc->PeerID = kBrowserId;
    tc->Rtc = std::move(rtc);
    tc->GetAnnounceRequest = [](AnnounceEvent e,
                                const Infohash_T&) -> base::Result<AnnounceRequest> {
      AnnounceRequest r;
      r.Event = AnnounceEventString(e);
      return r;
    };
    tc->GetInfoHashes = [](const std::string&) { return std::vector<Infohash_T>{}; };
    tc->AllowNewPeerConn = [](const Infohash_T&, const std::string&) { return true; };
    tc->OnConn = [this](std::shared_ptr<NetConn> ch, ChannelContext ctx) {
      channels.Put({std::move(ch), ctx});
    };
    tc->Start(nullptr);
  }
  ~RemotePeer() { (void)tc->Close(); }

  std::string Recv(NetConn& ch) {
    auto m = dynamic_cast<MemNetConn&>(ch).Recv();
    EXPECT_TRUE(m.has_value());
    return m.value_or("");
  }
  // Requests each segment and checks header and content.
  void FetchAll(NetConn& ch, const std::vector<std::pair<uint64_t, size_t>>& segs) {
    for (auto [id, size] : segs) {
      std::string req = R"({"c":3,"i":")" + kUrl + "+" + std::to_string(id) + R"("})";
      dynamic_cast<MemNetConn&>(ch).Send(req);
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
    ASSERT_TRUE(
        WaitFor([&] { return cl->GetStat()["Ress"][0]["Peers"][0]["Events"].size() == 3; }));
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

// The cases below start trackers while connections of the one before are still being closed.
// A tracker started then must not hold them open: the far end would go on counting the closed
// client as present, and a tracker keeps relaying to a peer id whose old socket it still has.
TEST(TrackerProcessTest, StartedTrackerHoldsNoSocketOfTheTest) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // inheritable, like asio's sockets
  TrackerProcess started;
  ASSERT_GT(started.port(), 0);
  ::close(pair[0]);
  pollfd p{pair[1], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the closed end lives on in the tracker";
  char byte;
  EXPECT_EQ(::read(pair[1], &byte, 1), 0);
  ::close(pair[1]);
}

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
  // The tracker has taken the node's own announce (its answer names the interval) before the
  // browser joins: the node's offer then went to no one, and only the browser's can meet.
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("interval"); }));
  RemotePeer browser(tracker.url(), rtc);
  ASSERT_FALSE(browser.tc->Announce(AnnounceEvent::Started, Hash(kUrl)));
  ExpectServed(browser, false);
  EXPECT_EQ(browser.tc->Stats().ConvertedOutboundConns, 1);
}

TEST_F(TrackerTest, ReconnectsAfterTrackerRestartAndAnnouncesAgain) {
  int port = tracker.port();
  cl->AddTorrent(Hash(kUrl), {tracker.url()});
  ASSERT_TRUE(WaitFor([&] { return logs.Count(kOfferAnnounce) == 1; }));
  int offersBefore = rtc->offers;
  tracker.Stop();
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("connection ended: read message error: "); }));
  TrackerProcess again(port);
  ASSERT_EQ(again.port(), port);
  ASSERT_TRUE(
      WaitFor([&] { return logs.Contains("reannouncing 1 infohashes after restart"); }, 20));
  ASSERT_TRUE(WaitFor([&] { return logs.Count(kOfferAnnounce) == 2; }));
  EXPECT_EQ(rtc->offers, offersBefore + 1);
  // The unanswered offer of the first connection, closed on a lane of its own.
  EXPECT_TRUE(WaitFor([&] { return rtc->closes >= 1; }));
  // The re-announced offer is live: a peer that joins now is served.
  RemotePeer browser(again.url(), rtc);
  ASSERT_FALSE(browser.tc->Announce(AnnounceEvent::Started, Hash(kUrl)));
  ExpectServed(browser, false);
}

// The tracker behind TLS: the node reaches it over wss only when it trusts the certificate's CA
// and the certificate names the host dialled.
TEST_F(TrackerTest, WssTrackerNeedsTrustedCaAndMatchingName) {
  char tmpl[] = "/tmp/peer-pki-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto pki = testharness::MakeTestPki(dir, "DNS:localhost");
  ASSERT_TRUE(pki.ok);
  TrackerProcess wss(0, pki.certFile, pki.keyFile);
  ASSERT_GT(wss.port(), 0);
  struct Case {
    const char* what;
    std::string caFile;  // empty: the system's roots
    std::string host;
    bool connects;
  } cases[] = {
      {"unknown CA", "", "localhost", false},
      {"trusted CA, other name", pki.caFile, "127.0.0.1", false},
      {"trusted CA, matching name", pki.caFile, "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = wss.url(c.host);
    const std::string connected = "connected tracker " + url;
    const std::string refused = "tracker " + url + " connection ended: dialing tracker: ";
    const int connectedBefore = logs.Count(connected), refusedBefore = logs.Count(refused);
    auto cfg = std::make_shared<ClientConfig>();
    cfg->PeerID = kNodeId;
    cfg->Rtc = rtc;
    cfg->CaFile = c.caFile;
    auto node = Client::NewClient(cfg).value;
    node->AddTorrent(Hash(kUrl), {url});
    if (c.connects) {
      EXPECT_TRUE(WaitFor([&] { return logs.Count(connected) > connectedBefore; }));
      // The tracker acknowledges the announce that went over the TLS connection.
      EXPECT_TRUE(WaitFor([&] {
        return logs.Contains("received message from tracker: ") && logs.Contains("interval");
      }));
    } else {
      EXPECT_TRUE(WaitFor([&] { return logs.Count(refused) > refusedBefore; }));
      EXPECT_TRUE(logs.Contains(refused + "certificate verify failed"));
      EXPECT_EQ(logs.Count(connected), connectedBefore);
    }
    (void)node->Close();
  }
  std::filesystem::remove_all(dir);
}

// What a tracker may send, each kind handled on its own path and reading going on after each.
TEST_F(TrackerTest, ReadLoopSortsTrackerMessagesByKind) {
  const std::string ih(20, 'a');
  const nlohmann::json texts = {
      // An offer and an answer at once: taken up as an offer only (answered, no answer lookup).
      R"({"info_hash":")" + ih +
          R"(","action":"announce","peer_id":"remote-peer-id-00001","offer_id":"remote-offer-1",)"
          R"("offer":{"type":"offer","sdp":"fake:77"},"answer":{"type":"answer","sdp":"fake:77"}})",
      // "Answer" capitalised is an answer.
      R"({"action":"announce","answer":{"type":"Answer","sdp":"x"},"offer_id":"unknown-offer","peer_id":"p"})",
      R"({"action":"announce","interval":120,"info_hash":")" + ih +
          R"("})",  // acknowledgement: quiet
      R"({"offer":{"type":"offer","sdp":"fake:1"},"info_hash":"short","offer_id":"o","peer_id":"p"})",
      "not json",
      R"({"action":"announce","complete":1})",
  };
  TrackerProcess scripted("scripted_tracker.mjs", texts.dump());
  ASSERT_GT(scripted.port(), 0);
  RemotePeer peer(scripted.url(), rtc);
  ASSERT_FALSE(peer.tc->Announce(AnnounceEvent::Started, Hash(kUrl)));
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("unhandled announce response"); }));
  EXPECT_TRUE(logs.Contains(
      InLog(R"(unhandled announce response "{\"action\":\"announce\",\"complete\":1}")")));
  EXPECT_EQ(logs.Count("unhandled announce response"), 1);  // none for the acknowledgement
  // The answer is gathered off the read path, so it may go out after the later messages.
  EXPECT_TRUE(WaitFor([&] {
    return logs.Contains(
        InLog(R"("to_peer_id":"remote-peer-id-00001","answer":{"type":"answer","sdp":"fake:77"},)"
              R"("offer_id":"remote-offer-1"})"));
  }));
  EXPECT_EQ(rtc->answers, 1);
  EXPECT_EQ(logs.Count("could not find offer for id"), 1);
  EXPECT_TRUE(logs.Contains(InLog(R"(could not find offer for id "unknown-offer")")));
  EXPECT_EQ(logs.Count("error decoding info_hash in offer: "), 1);
  EXPECT_EQ(logs.Count("error unmarshalling announce response: "), 1);
}

// An offer id is 20 bytes by the protocol; a tracker may relay one of any length. The lines that
// quote it quote 20 runes and say how much was left out.
TEST_F(TrackerTest, LongOfferIdsAreQuotedBounded) {
  std::string longId;
  for (int i = 0; i < 50000; i++) longId += "\u00e9";  // 100 KB as UTF-8
  const nlohmann::json texts = {
      nlohmann::json{{"action", "announce"},
                     {"answer", {{"type", "answer"}, {"sdp", "x"}}},
                     {"offer_id", longId},
                     {"peer_id", "p"}}
          .dump(),
      R"({"action":"announce","complete":1})",
  };
  TrackerProcess scripted("scripted_tracker.mjs", texts.dump());
  ASSERT_GT(scripted.port(), 0);
  RemotePeer peer(scripted.url(), rtc);
  ASSERT_FALSE(peer.tc->Announce(AnnounceEvent::Started, Hash(kUrl)));
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("unhandled announce response"); }));
  std::string twenty;
  for (int i = 0; i < 20; i++) twenty += "\\u00e9";
  int found = 0;
  for (const auto& e : logs.Entries()) {
    if (e.msg.rfind("could not find offer for id ", 0) != 0) continue;
    found++;
    EXPECT_EQ(e.msg, "could not find offer for id \"" + twenty + "\"\u2026 (99960 more bytes)");
  }
  EXPECT_EQ(found, 1);
}

// A relayed message may be up to a mebibyte; the line that logs each one quotes its first 16 KiB
// (cut between runes) and says how much was left out, while a short one is quoted whole.
TEST_F(TrackerTest, LongTrackerMessagesAreLoggedBounded) {
  std::string filler;
  for (int i = 0; i < 50000; i++) filler += "\u00e9";  // 100 KB as UTF-8, two bytes a rune
  const std::string big =
      nlohmann::json{{"action", "announce"}, {"complete", 1}, {"x", "a" + filler}}.dump();
  const std::string small = R"({"action":"announce","complete":2})";
  TrackerProcess scripted("scripted_tracker.mjs", nlohmann::json{big, small}.dump());
  ASSERT_GT(scripted.port(), 0);
  RemotePeer peer(scripted.url(), rtc);
  ASSERT_FALSE(peer.tc->Announce(AnnounceEvent::Started, Hash(kUrl)));
  ASSERT_TRUE(WaitFor([&] { return logs.Contains(InLog(R"(complete\":2)")); }));
  const std::string prefix = "received message from tracker: ";
  int longOnes = 0, shortOnes = 0;
  for (const auto& e : logs.Entries()) {
    if (e.msg.rfind(prefix, 0) != 0) continue;
    if (e.msg.find("complete\\\":2") != std::string::npos) {
      shortOnes++;
      EXPECT_EQ(e.msg.find("more bytes"), std::string::npos) << e.msg;
      continue;
    }
    longOnes++;
    size_t cut = 16384;  // moved back to the start of the rune it would split
    while ((static_cast<unsigned char>(big[cut]) & 0xC0) == 0x80) cut--;
    const std::string tail = "\u2026 (" + std::to_string(big.size() - cut) + " more bytes)";
    ASSERT_GE(e.msg.size(), tail.size());
    EXPECT_EQ(e.msg.substr(e.msg.size() - tail.size()), tail);
    EXPECT_LT(e.msg.size(), 16384u * 7);  // escapes at most multiply it, never the 100 KB
  }
  EXPECT_EQ(longOnes, 1);
  EXPECT_EQ(shortOnes, 1);
}

// A tracker forgets a peer that stayed silent for its peersCacheTtl. The node announces again at
// the tracker's interval (30 s, shortened like every wait here), so a peer that arrives long after
// the node's first announce is still put in touch with it.
TEST_F(TrackerTest, StaysInTheSwarmOfATrackerThatForgets) {
  setenv("TRACKER_PEERS_CACHE_TTL_MS", "2000", 1);
  setenv("TRACKER_INTERVAL_MS", "30000", 1);
  TrackerProcess forgetful;
  unsetenv("TRACKER_PEERS_CACHE_TTL_MS");
  unsetenv("TRACKER_INTERVAL_MS");
  ASSERT_GT(forgetful.port(), 0);
  cl->AddTorrent(Hash(kUrl), {forgetful.url()});
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("send message to tracker"); }));
  std::this_thread::sleep_for(std::chrono::seconds(6));  // three times the tracker's memory
  // Only plain announces went out meanwhile: no new offer, no event.
  EXPECT_EQ(rtc->offers, 1);
  EXPECT_GE(
      logs.Count(InLog(
          R"(send message to tracker: {"numwant":0,"uploaded":0,"downloaded":0,"action":"announce")")),
      4);
  RemotePeer browser(forgetful.url(), rtc);
  ASSERT_FALSE(browser.tc->Announce(AnnounceEvent::Started, Hash(kUrl)));
  ExpectServed(browser, false);
}

// Offers go out before the tracker's first answer names its interval, so their plain announces
// were planned on the default interval (120 s, here 2 s); once the tracker names a shorter one
// (30 s, here 0.5 s) they move inside it. Ten torrents, so that chance cannot pass the test.
TEST_F(TrackerTest, PlainAnnouncesFollowTheIntervalTheTrackerNames) {
  setenv("TRACKER_INTERVAL_MS", "30000", 1);
  TrackerProcess brisk;
  unsetenv("TRACKER_INTERVAL_MS");
  ASSERT_GT(brisk.port(), 0);
  constexpr int kTorrents = 10;
  for (int i = 0; i < kTorrents; ++i) cl->AddTorrent(Hash(kUrl + std::to_string(i)), {brisk.url()});
  ASSERT_TRUE(WaitFor([&] { return logs.Count(kOfferAnnounce) >= kTorrents; }));
  const std::string plain = InLog(
      R"(send message to tracker: {"numwant":0,"uploaded":0,"downloaded":0,"action":"announce")");
  const size_t before = logs.Count(plain);
  // Every torrent's first plain announce is due within 0.5 s of the tracker's answer; on the
  // default interval, most would fall later than this.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_GE(logs.Count(plain) - before, static_cast<size_t>(kTorrents));
}

// A tracker that turns hostile after the node's first announce, one way per case. The node drops
// and redials it where it must, keeps reading where it can, takes up only a bounded number of its
// offers, and meanwhile serves a peer on a healthy tracker; dropping the torrent never waits on
// the hostile one.
TEST_F(TrackerTest, HostileTrackerCannotWedgeTheNode) {
  const std::string endedBy = "connection ended: ";
  struct Case {
    const char* mode;
    std::string ends;  // how the node ends the hostile connection; empty: it stays up
    std::string warns = {};
  } cases[] = {
      {"stop", "no answer to 2 pings"},
      // One message over the limit (any browser can have an honest tracker relay one) is read
      // past; a tracker that keeps sending them is dropped.
      {"big", "", "sent a message of 16777216 bytes, more than 1048576: dropped"},
      {"bigs", "more than 3 messages over 1048576 bytes in a minute"},
      {"flood", ""},
      {"garbage", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TrackerProcess hostile("hostile_tracker.mjs", c.mode);
    ASSERT_GT(hostile.port(), 0);
    const std::string ended = "tracker " + hostile.url() + " " + endedBy;
    const int unhandled = logs.Count("unhandled announce response");
    const int answersBefore = rtc->answers;
    cl->AddTorrent(Hash(kUrl), {hostile.url(), tracker.url()});
    if (!c.ends.empty()) {
      ASSERT_TRUE(WaitFor([&] { return logs.Contains(ended + c.ends); }, 20));
      // Dropped like a tracker that closed: redialled after the pause.
      EXPECT_TRUE(
          WaitFor([&] { return logs.Count("connected tracker " + hostile.url()) >= 2; }, 20));
    } else {
      // Reading went on to the marker after the flood or the garbage, on the same connection.
      ASSERT_TRUE(
          WaitFor([&] { return logs.Count("unhandled announce response") > unhandled; }, 20));
      EXPECT_FALSE(logs.Contains(ended));
    }
    if (std::string(c.mode) == "flood") {
      const int taken = rtc->answers - answersBefore;
      EXPECT_GE(taken, 1);
      EXPECT_LE(taken, 2 * TrackerLimits{}.OffersPerSecond);
      EXPECT_TRUE(logs.Contains("sends offers faster than 10 per second"));
    }
    if (!c.warns.empty()) {
      EXPECT_EQ(logs.Count(c.warns), 1);
    }
    EXPECT_FALSE(logs.Contains(std::string(4096, 'x')));  // the 16 MiB frame was never logged
    RemotePeer browser(tracker.url(), rtc);
    ASSERT_FALSE(browser.tc->Announce(AnnounceEvent::Started, Hash(kUrl)));
    ExpectServed(browser, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cl->DropTorrent(Hash(kUrl)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(cl->Close().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// A tracker that names a short and a long interval by turns, a hundred times a second: each
// torrent keeps one planned re-announce, however often its plan moves.
TEST_F(TrackerTest, ReannounceQueueHoldsOneEntryPerTorrent) {
  TrackerProcess fickle("hostile_tracker.mjs", "interval");
  ASSERT_GT(fickle.port(), 0);
  RemotePeer node(fickle.url(), rtc);
  constexpr int kTorrents = 50;
  for (int i = 0; i < kTorrents; ++i)
    ASSERT_FALSE(node.tc->Announce(AnnounceEvent::Started, Hash(kUrl + std::to_string(i))));
  int64_t most = 0;
  // Twelve of the shortest intervals (30 s, here 0.5 s): every plan was moved and used often.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
       std::chrono::steady_clock::now() < end;) {
    most = std::max(most, node.tc->Stats().PlannedReannounces);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(most, 1);
  EXPECT_LE(most, kTorrents);
}

static int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// 1,000 resources announced to a tracker where nothing listens and to a live one: the tracker
// side runs on the executor's few threads, whatever the number of resources.
TEST_F(TrackerTest, ThousandResourcesAnnounceOnAFewThreads) {
  const std::string unreachable = "ws://127.0.0.1:9/announce";
  int peak = ThreadCount();
  for (uint32_t i = 0; i < 1000; ++i) {
    Infohash_T ih{};
    std::memcpy(ih.data(), &i, sizeof i);
    cl->AddTorrent(ih, {unreachable, tracker.url()});
    if (i % 50 == 0) peak = std::max(peak, ThreadCount());
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        peak = std::max(peak, ThreadCount());
        return logs.Count(kOfferAnnounce) >= 1000;
      },
      60));
  EXPECT_LT(peak, 32);
  std::printf("threads: peak %d with 1,000 resources on two trackers\n", peak);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(cl->Close().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

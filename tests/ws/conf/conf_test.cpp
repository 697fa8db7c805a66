#include "ws/conf/conf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "base/bounded_queue.h"
#include "fake_deps.h"
#include "logger/logger.h"

namespace {

using conftest::Fixture;

TEST(Lifecycle, StartsOnlyWhenEnabledWithBothAddressesInAnyOrder) {
  Fixture f;
  conf::Node node(f.Deps());
  node.SvrConfSet("", "ws://t");
  node.EnabledConfSet(true);
  EXPECT_FALSE(node.ClientRunning());
  EXPECT_TRUE(f.probes.empty());
  node.SvrConfSet("stun:s:3478", "");
  EXPECT_TRUE(node.ClientRunning());
  EXPECT_EQ(f.probes, std::vector<std::string>{"stun:s:3478"});
  EXPECT_EQ(node.TrackerAddr(), "ws://t");  // an empty text never clears an address

  // The same values again: no probe, no restart.
  node.SvrConfSet("stun:s:3478", "ws://t");
  EXPECT_EQ(f.ClientCount(), 1u);
  EXPECT_EQ(f.probes.size(), 1u);
  // Only a new tracker: a restart without a probe.
  node.SvrConfSet("", "ws://t2");
  EXPECT_EQ(f.ClientCount(), 2u);
  EXPECT_TRUE(f.clients[0]->closed);
  EXPECT_EQ(f.probes.size(), 1u);
  // Disabling stops the client; enabling twice restarts once.
  node.EnabledConfSet(false);
  EXPECT_FALSE(node.ClientRunning());
  EXPECT_EQ(node.GetStat(), std::nullopt);
  node.EnabledConfSet(true);
  node.EnabledConfSet(true);
  EXPECT_EQ(f.ClientCount(), 3u);
  EXPECT_EQ((*node.GetStat())["PeerID"], "me");
}

TEST(Lifecycle, RestartAnnouncesEveryStoredResourceAndForwardsUploads) {
  Fixture f;
  res::ResInfo a;
  a.Url = "http://c/a.m3u8";
  a.InfoHash = res::InfoHash{9};
  f.store.push_back(a);
  conf::Node node(f.Deps());
  node.SvrConfSet("stun:s:1", "ws://t");
  node.EnabledConfSet(true);
  ASSERT_EQ(f.ClientCount(), 1u);
  auto c = f.clients[0];
  EXPECT_EQ(c->announced, std::vector<res::InfoHash>{a.InfoHash});
  EXPECT_EQ(c->last_trackers, std::vector<std::string>{"ws://t"});

  auto up = std::make_shared<webtorrent::EdgeUploadInfo>();
  up->SegmentID = 7;
  c->uploads.Put(conf::UploadItem{conf::UploadItem::Kind::Record, up, ""});
  for (int i = 0; i < 200 && f.Reports().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.Reports(), std::vector<std::string>{"up:7"});

  // A drop for a resource that is stored (again) keeps its torrent; once a delete has taken it
  // out of the catalogue the drop reaches the client (its error is logged, nothing else).
  node.DropTorrent(a.InfoHash);
  EXPECT_TRUE(c->dropped.empty()) << "a stored resource lost its torrent";
  ASSERT_TRUE(f.Remove(a.Url));
  node.DropTorrent(a.InfoHash);
  EXPECT_EQ(c->dropped.size(), 1u);
}

TEST(AddQueue, FifthOrderRefusedAndWorkerReportsPerResourceThenPerOrder) {
  Fixture f;
  conf::Node node(f.Deps());
  node.SvrConfSet("stun:s:1", "ws://t");
  node.EnabledConfSet(true);
  auto order = [](const std::string& url) {
    res::ResInfo r;
    r.Url = url;
    r.Segments.push_back(res::SegmentInfo{});
    return r;
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(node.QueueAdd({order("http://c/" + std::to_string(i))}));
  EXPECT_FALSE(node.QueueAdd({order("http://c/x")}));
  EXPECT_TRUE(node.QueueAdd({}) == false);
  node.MsgInit();
  for (int i = 0; i < 400 && f.Reports().size() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.Reports(),
            (std::vector<std::string>{"dev", "res", "dev", "res", "dev", "res", "dev", "res"}));
  EXPECT_EQ(f.clients[0]->announced.size(), 4u);

  // Three resources in one order, one already stored: three device reports, one resource report,
  // and only the new ones are announced.
  f.reports.clear();
  ASSERT_TRUE(node.QueueAdd({order("http://c/0"), order("http://c/new"), res::ResInfo{}}));
  for (int i = 0; i < 400 && f.Reports().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.Reports(), (std::vector<std::string>{"dev", "dev", "dev", "res"}));
  EXPECT_EQ(f.clients[0]->announced.size(), 5u);
}

TEST(Watchdog, SleepsOnShortMemoryFirstThenStorageAndWakes) {
  Fixture f;
  std::string log;
  std::mutex log_mu;
  logger::SetWriter([&](std::string_view l) {
    std::lock_guard lock(log_mu);
    log += l;
    return base::Error();
  });
  conf::Node node(f.Deps());
  node.SvrConfSet("stun:s:1", "ws://t");
  node.EnabledConfSet(true);
  node.WatchdogCheck();  // thresholds 0: never sleeps
  EXPECT_FALSE(node.Sleeping());
  EXPECT_TRUE(f.Reports().empty());

  node.SchConfSet(2000, 5000);
  node.WatchdogCheck();
  EXPECT_TRUE(node.Sleeping());
  EXPECT_FALSE(node.ClientRunning());
  auto reports = f.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "dev");
  EXPECT_EQ(reports[1],
            "err:sys available memory 1000, sys available storage 1000, lower than safety "
            "threshold, the process will sleep");
  node.WatchdogCheck();  // still short: nothing new
  EXPECT_EQ(f.Reports().size(), 2u);

  node.SchConfSet(0, 0);
  node.WatchdogCheck();
  EXPECT_FALSE(node.Sleeping());
  EXPECT_TRUE(node.ClientRunning());
  EXPECT_EQ(f.Reports().size(), 3u);
  // The writer is replaced first: the logger calls it under its own lock, which must never be
  // taken while this test holds the text's lock.
  logger::SetWriter([](std::string_view) { return base::Error(); });
  std::lock_guard lock(log_mu);
  EXPECT_NE(log.find("msg=\"the process will become active\""), std::string::npos);
  EXPECT_NE(log.find("level=warning msg=\"sys available memory 1000, "), std::string::npos);
  EXPECT_NE(log.find("level=error msg=\"[StopClient] tracker close failed\""), std::string::npos);
}

}  // namespace

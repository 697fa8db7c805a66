// The lifecycle under concurrent callers: deletes racing an add of the same resource, settings
// flipping while uploads are forwarded, and a forwarder whose report sending stalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "fake_deps.h"
#include "logger/logger.h"

namespace {

using namespace std::chrono_literals;
using conftest::FakeClient;
using conftest::Fixture;

res::ResInfo Order(const std::string& url) {
  res::ResInfo r;
  r.Url = url;
  r.Segments.push_back(res::SegmentInfo{});
  return r;
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs `f` on its own thread; true when it returned within the limit. A call that hangs is left
// running (the test fails; its process ends anyway).
bool Finishes(std::function<void()> f, std::chrono::milliseconds limit = 5s) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return fut.wait_for(limit) == std::future_status::ready;
}

class Quiet : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetWriter([](std::string_view) { return base::Error(); });
  }
};

using Race = Quiet;

// A delete that lands between the worker's look-up of a freshly added resource and its announce
// must not leave the deleted resource announced.
TEST_F(Race, DeleteBetweenLookupAndAnnounceLeavesNothingAnnounced) {
  Fixture f;
  std::unique_ptr<conf::Node> node;
  std::thread deleter;
  std::atomic<bool> deleted{false};
  f.onLookup = [&](const std::string& url) {
    if (deleter.joinable()) return;
    deleter = std::thread([&, url] {
      res::InfoHash ih{};
      for (const auto& r : f.Store())
        if (r.Url == url) ih = r.InfoHash;
      f.Remove(url);
      node->DropTorrent(ih);
      deleted = true;
    });
    // Room for the whole delete to run before the worker goes on.
    WaitUntil([&] { return deleted.load(); }, 300ms);
  };
  node = std::make_unique<conf::Node>(f.Deps());
  node->SvrConfSet("stun:s:1", "ws://t");
  node->EnabledConfSet(true);
  node->MsgInit();
  ASSERT_TRUE(node->QueueAdd({Order("http://c/a")}));
  ASSERT_TRUE(WaitUntil([&] { return f.Reports().size() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return deleted.load(); }));
  deleter.join();
  EXPECT_TRUE(f.Store().empty());
  EXPECT_TRUE(f.Client(0)->Live().empty()) << "a deleted resource is still announced";
}

// Adds and deletes of the same few resources from two sides: in the end every stored resource
// is announced exactly once and nothing else is.
TEST_F(Race, AddsAndDeletesOfTheSameResourcesEndConsistent) {
  Fixture f;
  conf::Node node(f.Deps());
  node.SvrConfSet("stun:s:1", "ws://t");
  node.EnabledConfSet(true);
  node.MsgInit();
  std::atomic<bool> stop{false};
  std::thread deleter([&] {
    while (!stop) {
      for (const auto& r : f.Store()) {
        if (f.Remove(r.Url)) node.DropTorrent(r.InfoHash);
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::vector<res::ResInfo> order{Order("http://c/" + std::to_string(i % 3))};
    while (!node.QueueAdd(order)) std::this_thread::yield();
  }
  ASSERT_TRUE(WaitUntil([&] { return f.Reports().size() >= 400; }, 20s));
  stop = true;
  deleter.join();
  std::vector<res::InfoHash> stored;
  for (const auto& r : f.Store()) stored.push_back(r.InfoHash);
  auto live = f.Client(0)->Live();
  std::sort(stored.begin(), stored.end());
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, stored);
}

using Flips = Quiet;

// Settings flip on one side while uploads are forwarded, statistics read, torrents dropped and
// orders queued on others: no crash or hang, exactly the last client runs, every other is closed.
TEST_F(Flips, SettingsChangesWhilePeersAreServed) {
  Fixture f;
  std::atomic<int> forwarded{0};
  f.onUpload = [&] { ++forwarded; };
  auto node = std::make_unique<conf::Node>(f.Deps());
  node->MsgInit();
  node->SvrConfSet("stun:s:0", "ws://t0");
  node->EnabledConfSet(true);
  std::atomic<bool> stop{false};
  std::vector<std::thread> side;
  side.emplace_back([&] {  // a peer connection's upload events, always to the newest client
    auto up = std::make_shared<webtorrent::EdgeUploadInfo>();
    while (!stop) {
      size_t n = f.ClientCount();
      if (n > 0)
        (void)f.Client(n - 1)->uploads.TryPut(
            conf::UploadItem{conf::UploadItem::Kind::Record, up, ""});
      std::this_thread::yield();
    }
  });
  side.emplace_back([&] {  // the local command interface and deletes
    while (!stop) {
      (void)node->GetStat();
      (void)node->ClientRunning();
      node->DropTorrent(res::InfoHash{1});
      (void)node->QueueAdd({Order("http://c/x")});
    }
  });
  for (int i = 0; i < 300; ++i) {
    node->EnabledConfSet(i % 4 != 1);
    node->SvrConfSet("stun:s:" + std::to_string(i % 3), "ws://t" + std::to_string(i % 2));
    if (i % 50 == 0) node->WatchdogCheck();
  }
  node->EnabledConfSet(true);
  node->SvrConfSet("stun:s:final", "");
  stop = true;
  for (auto& t : side) t.join();

  ASSERT_TRUE(node->ClientRunning());
  size_t open = 0;
  for (size_t i = 0; i < f.ClientCount(); ++i) open += f.Client(i)->closed ? 0 : 1;
  EXPECT_EQ(open, 1u);
  EXPECT_FALSE(f.Client(f.ClientCount() - 1)->closed);
  EXPECT_GT(forwarded.load(), 0);
  // Every forwarder ends with its client: the node's end waits for them and must return.
  EXPECT_TRUE(Finishes([&] { node.reset(); }, 10s));
}

using Stall = Quiet;

// While the report of an upload cannot be handed on (the control connection does not drain),
// the forwarder waits alone: restarts, deletes, statistics, the worker and the watchdog go on.
TEST_F(Stall, StalledForwarderHoldsUpNothingElse) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> stalled{0};
  f.onUpload = [&] {
    ++stalled;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  auto node = std::make_unique<conf::Node>(f.Deps());
  node->MsgInit();
  node->SvrConfSet("stun:s:1", "ws://t");
  node->EnabledConfSet(true);
  auto up = std::make_shared<webtorrent::EdgeUploadInfo>();
  f.Client(0)->uploads.Put(conf::UploadItem{conf::UploadItem::Kind::Record, up, ""});
  f.Client(0)->uploads.Put(conf::UploadItem{conf::UploadItem::Kind::Record, up, ""});
  ASSERT_TRUE(WaitUntil([&] { return stalled.load() == 1; }));

  EXPECT_TRUE(Finishes([&] {
    node->SvrConfSet("", "ws://t2");  // restart: the stalled client is closed
    node->DropTorrent(res::InfoHash{3});
    EXPECT_TRUE(node->GetStat().has_value());
    node->EnabledConfSet(false);
    node->EnabledConfSet(true);
    node->SchConfSet(0, 5000);
    node->WatchdogCheck();  // asleep: stops the client
    EXPECT_FALSE(node->ClientRunning());
    node->SchConfSet(0, 0);
    node->WatchdogCheck();
    EXPECT_TRUE(node->ClientRunning());
  }));
  ASSERT_TRUE(node->QueueAdd({Order("http://c/a")}));
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& r : f.Reports())
      if (r == "res") return true;
    return false;
  })) << "the add worker waited for the stalled forwarder";
  EXPECT_TRUE(f.Client(0)->closed);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The old client's records still go out before its forwarder sees the end marker.
  EXPECT_TRUE(WaitUntil([&] { return stalled.load() == 2; }));
  EXPECT_TRUE(Finishes([&] { node.reset(); }, 10s));
}

}  // namespace

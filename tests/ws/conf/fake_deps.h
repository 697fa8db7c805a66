#pragma once
// A node whose outside world is in memory: peer clients that record what the lifecycle does to
// them, a store of records, and the reports sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/hex.h"
#include "ws/conf/conf.h"

namespace conftest {

// A peer client that records what the lifecycle does to it.
class FakeClient : public conf::PeerClient {
 public:
  void AddTorrent(const res::InfoHash& ih, const std::vector<std::string>& trackers) override {
    std::lock_guard lock(mu);
    announced.push_back(ih);
    last_trackers = trackers;
    if (std::find(live.begin(), live.end(), ih) == live.end()) live.push_back(ih);
  }
  base::Error DropTorrent(const res::InfoHash& ih) override {
    std::lock_guard lock(mu);
    dropped.push_back(ih);
    // Like the real client: dropping a torrent it does not hold changes nothing.
    if (auto it = std::find(live.begin(), live.end(), ih); it != live.end()) live.erase(it);
    return base::Error("not registered");
  }
  std::vector<base::Error> Close() override {
    closed = true;
    uploads.Close();
    return {base::Error("tracker close failed")};
  }
  conf::UploadItem GetUploadInfo() override {
    auto item = uploads.Get();
    if (!item) return conf::UploadItem{conf::UploadItem::Kind::End, nullptr, ""};
    return *item;
  }
  base::Json GetStat() override { return base::Json{{"PeerID", "me"}}; }

  // Torrents held: announced and not dropped since.
  std::vector<res::InfoHash> Live() {
    std::lock_guard lock(mu);
    return live;
  }

  std::mutex mu;
  std::vector<res::InfoHash> announced, dropped, live;
  std::vector<std::string> last_trackers;
  std::atomic<bool> closed{false};
  base::BoundedQueue<conf::UploadItem> uploads{100};
};

struct Fixture {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::vector<std::string> reports;  // "dev", "res", "err:<text>", "up:<segment>"
  std::vector<std::string> probes;
  std::atomic<uint64_t> mem{1000}, stor{1000};
  std::vector<res::ResInfo> store;

  conf::Deps Deps() {
    conf::Deps d;
    d.newClient =
        [this](const conf::ClientConfig& cfg) -> base::Result<std::shared_ptr<conf::PeerClient>> {
      EXPECT_EQ(cfg.ICEServers.size(), 1u);
      auto c = std::make_shared<FakeClient>();
      std::lock_guard lock(mu);
      clients.push_back(c);
      return std::shared_ptr<conf::PeerClient>(c);
    };
    d.startNatProbe = [this](const std::string& s) {
      std::lock_guard lock(mu);
      probes.push_back(s);
    };
    d.edgeDevInfoUpload = [this] { Report("dev"); };
    d.edgeResInfoUpload = [this] { Report("res"); };
    d.edgeErrInfoUpload = [this](const std::string& t) { Report("err:" + t); };
    d.edgeUploadInfoUpload = [this](const webtorrent::EdgeUploadInfo& u) {
      if (onUpload) onUpload();
      Report("up:" + std::to_string(u.SegmentID));
    };
    d.memAvailable = [this] { return base::Result<uint64_t>(mem.load()); };
    d.storAvailable = [this] { return base::Result<uint64_t>(stor.load()); };
    d.resAdd = [this](const res::ResInfo& r, res::Ticket) {
      std::lock_guard lock(mu);
      bool fresh = true;
      for (const auto& s : store) fresh = fresh && s.Url != r.Url;
      res::ResInfo copy = r;
      // Each URL its own infohash, as in the real catalogue.
      copy.InfoHash = res::InfoHash{};
      for (size_t i = 0; i < r.Url.size(); ++i)
        copy.InfoHash[i % 20] ^= static_cast<uint8_t>(r.Url[i] + i);
      if (fresh && !r.Segments.empty()) store.push_back(copy);
      return res::AddResult{fresh, !r.Segments.empty()};
    };
    d.resGetWithUrl = [this](const std::string& url) -> base::Result<res::ResInfo> {
      base::Result<res::ResInfo> found = base::Error("[ResGetWithUrl] " + url + " not found");
      {
        std::lock_guard lock(mu);
        for (const auto& s : store)
          if (s.Url == url) found = s;
      }
      if (onLookup) onLookup(url);
      return found;
    };
    d.resGetWithRid = [this](const std::string& rid) -> base::Result<res::ResInfo> {
      std::lock_guard lock(mu);
      for (const auto& s : store)
        if (base::HexEncode(s.InfoHash) == rid) return s;
      return base::Error("[ResGetWithRid] " + rid + " not found");
    };
    d.getRess = [this](bool) {
      std::lock_guard lock(mu);
      return store;
    };
    d.peerID = [] { return std::string("AABBCCDDEEFF00112233"); };
    return d;
  }
  // Removes a record the way a delete does; true when it was there.
  bool Remove(const std::string& url) {
    std::lock_guard lock(mu);
    for (auto it = store.begin(); it != store.end(); ++it) {
      if (it->Url == url) {
        store.erase(it);
        return true;
      }
    }
    return false;
  }
  std::vector<res::ResInfo> Store() {
    std::lock_guard lock(mu);
    return store;
  }
  std::shared_ptr<FakeClient> Client(size_t i) {
    std::lock_guard lock(mu);
    return clients.at(i);
  }

  // Test hooks, set before the node starts: called outside every lock of the fixture (the
  // look-up hook after the look-up, before its answer is returned).
  std::function<void(const std::string& url)> onLookup;
  std::function<void()> onUpload;

  void Report(const std::string& r) {
    std::lock_guard lock(mu);
    reports.push_back(r);
  }
  size_t ClientCount() {
    std::lock_guard lock(mu);
    return clients.size();
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu);
    return reports;
  }
};

}  // namespace conftest

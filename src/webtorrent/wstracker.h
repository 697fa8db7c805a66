#pragma once
// The registry of tracker clients_ inside a peer client: one shared, reference-counted tracker
// client per URL.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "webtorrent/tracker_client.h"

namespace webtorrent {

struct refCountedWebtorrentTrackerClient {
  std::shared_ptr<TrackerClient> client;
  int refCount = 0;
};

class websocketTrackers {
 public:
  std::string PeerID;
  GetAnnounceRequestFunc GetAnnounceRequest;
  GetInfoHashesFunc GetInfoHashes;
  OnConnFunc OnConn;
  AllowNewPeerConnFunc AllowNewPeerConn;
  std::vector<std::string> ICEServers;
  std::shared_ptr<RtcSignaling> Rtc;
  std::string CaFile;
  TrackerLimits Limits;

  // The URL's shared tracker client (made and started when absent) and the action that gives
  // it back for this info hash.
  std::pair<std::shared_ptr<TrackerClient>, std::function<void()>> Get(const std::string& url,
                                                                       const Infohash_T& infoHash);
  size_t ClientCount();

 private:
  std::mutex mu_;
  std::map<std::string, refCountedWebtorrentTrackerClient> clients_;
};

// A torrent's announcer on one tracker.
struct websocketTrackerStatus {
  std::string url;
  std::shared_ptr<TrackerClient> client;
  const std::string& URL() const { return url; }
};

}  // namespace webtorrent

#pragma once
// One announced resource: makes the node findable under the resource's info hash and serves its
// segments to the peers that connect for it. It never downloads from peers.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "chansync/set_once.h"
#include "webtorrent/infohash.h"
#include "webtorrent/peerconn.h"
#include "webtorrent/rtc_signaling.h"
#include "webtorrent/wstracker.h"

namespace webtorrent {

class Client;

class Torrent : public std::enable_shared_from_this<Torrent> {
 public:
  Client* cl = nullptr;
  chansync::SetOnce closed;
  std::vector<std::function<void()>> onClose;
  std::set<std::shared_ptr<PeerConn>> conns;
  std::string Url;
  std::string Name;
  std::string Rid;
  Infohash_T infoHash{};
  std::vector<std::string> AnnounceList;
  std::map<std::string, websocketTrackerStatus> trackerAnnouncers;

  // Admits an opened channel and starts serving it on the channel's strand.
  void onWebRtcConn(std::shared_ptr<NetConn> channel, const ChannelContext& ctx);
  // The methods below run with the client lock held, except dropConnection.
  base::Error addPeerConn(const std::shared_ptr<PeerConn>& c);
  bool allowNewPeerConn(const std::string& remotePeerId) const;
  base::Error close();
  base::Json GetStat() const;
  void startScrapingTracker(const std::string& url);
  websocketTrackerStatus startWebsocketAnnouncer(const std::string& url);
  // Takes the client lock itself.
  bool deletePeerConn(const std::shared_ptr<PeerConn>& c);
  void dropConnection(const std::shared_ptr<PeerConn>& c);
};

}  // namespace webtorrent

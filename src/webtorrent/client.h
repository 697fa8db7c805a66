#pragma once
// The peer client: the one object through which the node runs the peer service. It keeps the
// torrents, the tracker registry and the upload-info queue.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/json.h"
#include "chansync/set_once.h"
#include "webtorrent/peerconn.h"
#include "webtorrent/rtc_signaling.h"
#include "webtorrent/torrent.h"
#include "webtorrent/wstracker.h"

namespace webtorrent {

struct ClientConfig {
  std::string PeerID;
  std::vector<std::string> ICEServers;
  // The WebRTC layer that makes and answers offers.
  std::shared_ptr<RtcSignaling> Rtc;
  // Trusted roots (PEM bundle) for wss:// trackers in place of the system's; empty: the
  // environment variable EDGESEED_CA_FILE, else the system's. Verification always stays on.
  std::string CaFile;
  // What trackers may make the node hold or do.
  TrackerLimits Limits;
  // Bounds on serving connections.
  ServingLimits Serving;
};

inline constexpr size_t kUploadInfoCapacity = 100;

class Client : public PeerConnOwner, public std::enable_shared_from_this<Client> {
 public:
  static base::Result<std::shared_ptr<Client>> NewClient(
      std::shared_ptr<const ClientConfig> config);

  std::shared_ptr<Torrent> AddTorrent(const Infohash_T& infoHash,
                                      const std::vector<std::string>& trackers);
  std::pair<std::shared_ptr<Torrent>, bool> AddTorrentOpt(const Infohash_T& infoHash);
  base::Error DropTorrent(const Infohash_T& infoHash);
  base::Json GetStat();
  std::vector<base::Error> Close();
  // The next upload event; nullptr once Close was called and what was queued before is read.
  UploadInfoPtr GetUploadInfo();

  bool uploadInfo(UploadInfoPtr info, std::function<void()> onRoom) override;
  void lock() override { mu_.lock(); }
  void unlock() override { mu_.unlock(); }
  std::weak_ptr<PeerConnOwner> ownerRef() override { return weak_from_this(); }

  const std::string& PeerID() const { return peerID_; }
  const ServingLimits& servingLimits() const { return config_->Serving; }
  websocketTrackers& trackers() { return websocketTrackers_; }

  // The four callbacks handed to the tracker registry.
  base::Result<AnnounceRequest> getAnnounceRequest(AnnounceEvent event, const Infohash_T& infoHash);
  std::vector<Infohash_T> getInfoHashes(const std::string& url);
  bool allowNewPeerConn(const Infohash_T& infoHash, const std::string& remotePeerId);
  void onConn(std::shared_ptr<NetConn> channel, ChannelContext ctx);

 private:
  Client() = default;

  std::shared_mutex mu_;  // only ever taken exclusively
  chansync::SetOnce closed_;
  std::shared_ptr<const ClientConfig> config_;
  std::string peerID_;
  std::map<Infohash_T, std::shared_ptr<Torrent>> torrents_;
  websocketTrackers websocketTrackers_;
  UploadInfoQueue upinfo_{kUploadInfoCapacity};
};

}  // namespace webtorrent

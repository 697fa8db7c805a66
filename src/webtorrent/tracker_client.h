#pragma once
// The signalling side: one long-lived WebSocket per tracker URL, shared by every torrent on it.
// It announces torrents with an own offer, answers remote offers, applies answers to its offers
// and hands every data channel that opens to the peer client.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "webtorrent/infohash.h"
#include "webtorrent/rtc_signaling.h"
#include "webtorrent/tracker_protocol.h"
#include "webtorrent/ws_conn.h"

namespace webtorrent {

using GetAnnounceRequestFunc = std::function<base::Result<AnnounceRequest>(AnnounceEvent, const Infohash_T&)>;
using GetInfoHashesFunc = std::function<std::vector<Infohash_T>(const std::string& url)>;
using AllowNewPeerConnFunc = std::function<bool(const Infohash_T&, const std::string& peerId)>;

struct TrackerClientStats {
  int64_t Dials = 0;
  int64_t ConvertedInboundConns = 0;
  int64_t ConvertedOutboundConns = 0;
};

struct outboundOfferValue {
  TrackerSdp originalOffer;
  std::shared_ptr<SignalingPeerConnection> peerConnection;
  Infohash_T infoHash{};
  std::shared_ptr<PeerTransInfo> transInfo;
};

struct remoteOfferContext {
  TrackerSdp SessDesc;
  std::string Id;
  Infohash_T InfoHash{};
};

class TrackerClient : public std::enable_shared_from_this<TrackerClient> {
 public:
  std::string Url;
  GetAnnounceRequestFunc GetAnnounceRequest;
  GetInfoHashesFunc GetInfoHashes;
  std::string PeerID;
  OnConnFunc OnConn;
  AllowNewPeerConnFunc AllowNewPeerConn;
  std::vector<std::string> ICEServers;
  std::shared_ptr<RtcSignaling> Rtc;
  std::string CaFile;  // for wss; see DialWebSocket

  // Starts the connection task; `onStop` gets its result when it ends.
  void Start(std::function<void(base::Error)> onStop);
  base::Error Announce(AnnounceEvent event, const Infohash_T& infoHash);
  void CloseOffersForInfohash(const Infohash_T& infoHash);
  base::Error Close();
  TrackerClientStats Stats();

 private:
  base::Error connectionLoop();
  base::Error runOneConnection();
  base::Error writeMessage(std::unique_lock<std::mutex>& lock, const std::string& text);
  base::Error announceOffers(AnnounceEvent event, const Infohash_T& infoHash,
                             const std::vector<std::pair<std::string, outboundOfferValue>>& offers);
  base::Error readLoop(const std::shared_ptr<WsConn>& conn);
  base::Error handleOffer(const remoteOfferContext& offer, const std::string& offererId);
  void handleAnswer(const std::string& offerId, const TrackerSdp& answer, const std::string& answererId);
  ChannelOpened channelOpened(ChannelContext ctx, std::shared_ptr<std::weak_ptr<SignalingPeerConnection>> pcSlot);

  std::mutex mu;
  std::condition_variable cond;  // a connection was published, the client closed, a pause ends
  std::map<std::string, outboundOfferValue> outboundOffers;
  std::shared_ptr<WsConn> wsConn;
  bool isreconn = false;
  bool closed = false;
  TrackerClientStats stats;
};

}  // namespace webtorrent

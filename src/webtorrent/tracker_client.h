#pragma once
// The signalling side: one long-lived WebSocket per tracker URL, shared by every torrent on it.
// It announces torrents with an own offer, answers remote offers, applies answers to its offers,
// hands every data channel that opens to the peer client, and announces each torrent again at
// the tracker's interval so that the tracker keeps it in the swarm.
//
// A tracker client lives on a strand of the peer service's executor: its state is touched only
// there, so it holds no lock, and none of its public calls waits on the network.
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/wsclient/connection.h"
#include "webtorrent/executor.h"
#include "webtorrent/infohash.h"
#include "webtorrent/rtc_signaling.h"
#include "webtorrent/tracker_protocol.h"

namespace webtorrent {

using GetAnnounceRequestFunc =
    std::function<base::Result<AnnounceRequest>(AnnounceEvent, const Infohash_T&)>;
using GetInfoHashesFunc = std::function<std::vector<Infohash_T>(const std::string& url)>;
using AllowNewPeerConnFunc = std::function<bool(const Infohash_T&, const std::string& peerId)>;

struct TrackerClientStats {
  int64_t Dials = 0;
  int64_t ConvertedInboundConns = 0;
  int64_t ConvertedOutboundConns = 0;
  int64_t PlannedReannounces = 0;  // entries of the re-announce queue
};

// What a tracker may make the node hold or do; see docs/peer.md. The first four come from the
// configuration file's webtorrent section.
struct TrackerLimits {
  int OffersPerSecond = 10;                // remote offers taken up per tracker and second
  int AnswersInProgress = 8;               // remote offers being answered at once per tracker
  size_t MaxMessageBytes = 1024 * 1024;    // a larger message is read past and dropped
  int MaxOfferCandidates = 32;             // a remote offer or an answer with more is refused
  long long DefaultIntervalSeconds = 120;  // re-announce period until the tracker names one
  long long MinIntervalSeconds = 30;       // an interval below this is raised to it
  int OversizedPerMinute = 3;              // more messages over the size limit end the connection
  int HalfOpenConns = 32;                  // connections being set up per tracker
};

struct outboundOfferValue {
  TrackerSdp originalOffer;
  std::shared_ptr<SignalingPeerConnection> peerConnection;
  Infohash_T infoHash{};
  std::shared_ptr<PeerTransInfo> transInfo;
  // Set while the connection counts as being set up (from the answer on), for its open callback.
  std::shared_ptr<std::atomic<uint64_t>> halfOpenId;
};

struct remoteOfferContext {
  TrackerSdp SessDesc;
  std::string Id;
  Infohash_T InfoHash{};
};

// Tracker connections open now, over every tracker client of the process.
size_t ConnectedTrackers();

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
  std::string CaFile;  // for wss; see wsclient::Options
  TrackerLimits Limits;

  // Starts the connection task; `onStop` gets its result when it ends. Fails when the executor
  // cannot be started.
  base::Error Start(std::function<void(base::Error)> onStop);
  // Announces with one new own offer; `done` (optional) gets the result on the client's strand.
  void AnnounceAsync(AnnounceEvent event, const Infohash_T& infoHash,
                     std::function<void(base::Error)> done);
  // The same, waiting for the result; never call it from the executor.
  base::Error Announce(AnnounceEvent event, const Infohash_T& infoHash);
  // These return at once; the work runs on the client's strand.
  void CloseOffersForInfohash(const Infohash_T& infoHash);
  base::Error Close();
  TrackerClientStats Stats();

 private:
  struct Connection;
  struct PendingWrite {
    std::string text;
    std::function<void(base::Error)> done;
  };

  void dial();
  void onDialed(base::Result<std::shared_ptr<wsclient::Connection>> dialed);
  void readNext(const std::shared_ptr<Connection>& c);
  void onMessage(const std::shared_ptr<Connection>& c, const std::string& msg);
  void connectionEnded(const std::shared_ptr<Connection>& c, const base::Error& err);
  void endConnection(const std::shared_ptr<Connection>& c, base::Error why);
  void schedulePing(const std::shared_ptr<Connection>& c);
  void writeMessage(std::string text, std::function<void(base::Error)> done);
  void announceOffers(AnnounceEvent event, const Infohash_T& infoHash,
                      std::vector<std::pair<std::string, outboundOfferValue>> offers,
                      std::function<void(base::Error)> done);
  void handleOffer(const remoteOfferContext& offer, const std::string& offererId);
  void sendAnswer(const remoteOfferContext& offer, const std::string& offererId,
                  base::Result<LocalDescription> made);
  void handleAnswer(const std::string& offerId, const TrackerSdp& answer,
                    const std::string& answererId);
  struct RateWindow {
    std::chrono::steady_clock::time_point start{};
    int taken = 0;
    int dropped = 0;
  };
  bool takeOffer();
  bool takeAnswer();
  bool take(RateWindow& w);
  void oversized(const std::shared_ptr<Connection>& c, uint64_t bytes);
  uint64_t openHalf();
  void closeHalf(uint64_t id);
  int halfOpen();
  void unplan(const Infohash_T& infoHash);
  void reannounceAll();
  void keepKnown(const Infohash_T& infoHash);
  void followInterval();
  void armReannounce();
  void reannounceDue();
  void closePeerConnections(std::vector<outboundOfferValue> offers, bool dataChannelsToo);
  void finish();
  ChannelOpened channelOpened(ChannelContext ctx,
                              std::shared_ptr<std::weak_ptr<SignalingPeerConnection>> pcSlot,
                              std::shared_ptr<std::atomic<uint64_t>> halfOpenId);
  std::chrono::milliseconds interval() const;

  Executor* executor_ = nullptr;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::function<void(base::Error)> onStop_;

  // Touched on the strand only.
  std::map<std::string, outboundOfferValue> outboundOffers_;
  std::set<std::string> announcing_;    // offers in the table whose announce is being written
  std::shared_ptr<Connection> wsConn_;  // the latest connection, also after it ended
  bool everConnected_ = false;
  bool isReconn_ = false;
  bool closed_ = false;
  bool stopped_ = false;
  std::vector<PendingWrite> waitingForFirstConnection_;
  std::optional<boost::asio::steady_timer> pauseTimer_;
  // Re-announces: when each torrent is due, one timer for the earliest.
  std::multimap<std::chrono::steady_clock::time_point, Infohash_T> reannounceAt_;
  std::map<Infohash_T, std::chrono::steady_clock::time_point> known_;
  std::optional<boost::asio::steady_timer> reannounceTimer_;
  std::optional<long long> trackerIntervalSeconds_;
  // Remote offers and answers to own offers: a window of one second each and what it took.
  RateWindow offerWindow_;
  RateWindow answerWindow_;
  int answering_ = 0;
  // Peer connections set up from this tracker's offers and answers whose channel has not opened
  // yet, with when they stop counting.
  std::map<uint64_t, std::chrono::steady_clock::time_point> halfOpen_;
  uint64_t halfOpenSeq_ = 0;
  // Torrents announced again after a reconnection whose announce is still queued.
  std::set<Infohash_T> reannouncing_;
  // Read by the blocking lanes: work queued for a closed client is dropped there.
  std::atomic<bool> closing_{false};

  std::atomic<int64_t> dials_{0};
  std::atomic<int64_t> convertedInbound_{0};
  std::atomic<int64_t> convertedOutbound_{0};
  std::atomic<int64_t> planned_{0};
};

}  // namespace webtorrent

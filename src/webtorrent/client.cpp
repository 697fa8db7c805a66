/*
 * Connects the tracker registry to the torrents this node serves, and passes upload events from
 * the serving connections to a reader. NewClient wires the registry's callbacks to the client; a
 * tracker then asks for hashes and announce requests, and a new channel comes back through onConn
 * to the torrent it names. One mutex guards the torrent map, and connections borrow it through
 * lock() for their statistics. Upload events travel through a bounded queue instead, which Close()
 * shuts after closing the torrents.
 */
#include "webtorrent/client.h"

#include <boost/asio/post.hpp>

#include "logger/logger.h"
#include "res/res/res.h"
#include "webtorrent/executor.h"
#include "webtorrent/rtc_webrtc.h"

namespace webtorrent {

// `config` is read at once and kept for servingLimits(), so it must not be null.
base::Result<std::shared_ptr<Client>> Client::NewClient(
    std::shared_ptr<const ClientConfig> config) {
  // Trackers and serving connections share the one executor; start it before either exists.
  auto executor = PeerExecutor();
  if (!executor.ok()) return executor.err;
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Client> cl(new Client());
  cl->config_ = config;
  cl->peerID_ = config->PeerID;
  auto& wt = cl->websocketTrackers_;
  wt.PeerID = config->PeerID;
  wt.ICEServers = config->ICEServers;
  wt.CaFile = config->CaFile;
  wt.Limits = config->Limits;
  wt.Rtc = config->Rtc ? config->Rtc : NewWebRtcSignaling();
  // Tracker tasks may outlive the client; they then find nothing to call.
  std::weak_ptr<Client> weak = cl;
  wt.GetAnnounceRequest = [weak](AnnounceEvent e,
                                 const Infohash_T& ih) -> base::Result<AnnounceRequest> {
    auto c = weak.lock();
    if (!c) return base::Error("torrent not tracked by client");
    return c->getAnnounceRequest(e, ih);
  };
  wt.GetInfoHashes = [weak](const std::string& url) {
    auto c = weak.lock();
    return c ? c->getInfoHashes(url) : std::vector<Infohash_T>{};
  };
  wt.AllowNewPeerConn = [weak](const Infohash_T& ih, const std::string& peer) {
    auto c = weak.lock();
    return c && c->allowNewPeerConn(ih, peer);
  };
  wt.OnConn = [weak](std::shared_ptr<NetConn> ch, ChannelContext ctx) {
    auto c = weak.lock();
    if (!c) {
      (void)ch->Close();
      return;
    }
    c->onConn(std::move(ch), std::move(ctx));
  };
  return cl;
}

// The flag is true when this call created the torrent. A known infohash returns the existing one
// untouched, so connections and statistics survive a repeated add.
std::pair<std::shared_ptr<Torrent>, bool> Client::AddTorrentOpt(const Infohash_T& infoHash) {
  std::lock_guard l(mu_);
  if (auto it = torrents_.find(infoHash); it != torrents_.end()) return {it->second, false};
  auto t = std::make_shared<Torrent>();
  // A plain pointer, so a torrent does not keep its client alive; whoever uses it later must make
  // sure the client still exists.
  t->cl = this;
  t->infoHash = infoHash;
  t->Rid = InfohashHex(infoHash);
  // A resource missing from the catalogue is still added, with Url and Name left as they were
  // constructed.
  if (auto r = res::ResGetWithRid(t->Rid); r.ok()) {
    t->Url = r.value.Url;
    t->Name = r.value.Name;
  }
  torrents_[infoHash] = t;
  return {t, true};
}

std::shared_ptr<Torrent> Client::AddTorrent(const Infohash_T& infoHash,
                                            const std::vector<std::string>& trackers) {
  // AddTorrentOpt takes mu_ itself and the mutex is not recursive, so it has to return before the
  // lock below. For a torrent already present, the new tracker list replaces the old one.
  auto t = AddTorrentOpt(infoHash).first;
  std::lock_guard l(mu_);
  t->AnnounceList = trackers;
  for (const auto& url : trackers) t->startScrapingTracker(url);
  return t;
}

base::Error Client::DropTorrent(const Infohash_T& infoHash) {
  std::lock_guard l(mu_);
  auto it = torrents_.find(infoHash);
  if (it == torrents_.end()) return base::Error("no such torrent");
  // close() runs with mu_ held and must not call the client's lock(). The torrent leaves the map
  // even when closing reports an error.
  auto err = it->second->close();
  torrents_.erase(it);
  return err;
}

base::Json Client::GetStat() {
  std::lock_guard l(mu_);
  base::Json ress = base::JsonArray();
  for (const auto& [ih, t] : torrents_) ress.push_back(t->GetStat());
  base::Json j = base::JsonObject();
  j["PeerID"] = peerID_;
  j["Ress"] = std::move(ress);
  return j;
}

// Errors are collected so that one torrent failing to close does not keep the others open. The
// torrents stay in the map, so GetStat still lists them afterwards.
std::vector<base::Error> Client::Close() {
  std::vector<base::Error> errs;
  {
    std::lock_guard l(mu_);
    for (const auto& [ih, t] : torrents_)
      if (auto err = t->close()) errs.push_back(err);
    closed_.Set();
  }
  // Closing the queue, not putting an end marker: the reader still drains what is queued, and
  // neither this call nor a late producer can wait on a queue nobody reads any more.
  upinfo_.Close();
  return errs;
}

UploadInfoPtr Client::GetUploadInfo() {
  return upinfo_.Get();
}

// Leaves mu_ alone, so a caller can queue an event first and take lock() afterwards for its own
// counters.
bool Client::uploadInfo(UploadInfoPtr info, std::function<void()> onRoom) {
  return upinfo_.TryPut(std::move(info), std::move(onRoom));
}

base::Result<AnnounceRequest> Client::getAnnounceRequest(AnnounceEvent event,
                                                         const Infohash_T& infoHash) {
  std::lock_guard l(mu_);
  if (!torrents_.count(infoHash)) return base::Error("torrent not tracked by client");
  AnnounceRequest r;
  r.Event = AnnounceEventString(event);
  r.InfoHash = InfohashBytes(infoHash);
  r.PeerID = peerID_;
  return r;
}

// The URL is ignored: every tracker gets the whole catalogue, not the keys of torrents_. A hash
// listed here but never added as a torrent is turned down by getAnnounceRequest.
std::vector<Infohash_T> Client::getInfoHashes(const std::string&) {
  auto hashes = res::GetInfoHashes();
  return {hashes.begin(), hashes.end()};
}

bool Client::allowNewPeerConn(const Infohash_T& infoHash, const std::string& remotePeerId) {
  std::lock_guard l(mu_);
  auto it = torrents_.find(infoHash);
  return it != torrents_.end() && it->second->allowNewPeerConn(remotePeerId);
}

// The torrent may have been dropped while the offer was being negotiated, so it is looked up again
// here. Setup is posted so that it runs without this lock, and the captured `self` keeps the
// torrent's plain client pointer valid until then.
void Client::onConn(std::shared_ptr<NetConn> channel, ChannelContext ctx) {
  std::lock_guard l(mu_);
  auto it = torrents_.find(ctx.InfoHash);
  if (it == torrents_.end()) {
    logger::Error("got webrtc conn for unloaded torrent with infohash {}",
                  InfohashHex(ctx.InfoHash));
    (void)channel->Close();
    return;
  }
  // The connection is set up on the strand its channel's events run on.
  boost::asio::post(channel->executor(), [t = it->second, self = shared_from_this(), channel,
                                          ctx = std::move(ctx)] { t->onWebRtcConn(channel, ctx); });
}

}  // namespace webtorrent

/*
 * Admits opened data channels for one resource, has them served and removes them at their end, and
 * starts the tracker announces for it. A channel becomes a PeerConn, is checked and added under
 * the client lock, and serves until its end callback drops it from the set. Each tracker URL is
 * taken up once, and its release call is kept as a hook that closing the torrent runs before it
 * closes the connections.
 */
#include "webtorrent/torrent.h"

#include <fmt/format.h>

#include <mutex>

#include "base/quote.h"
#include "logger/logger.h"
#include "res/res/res.h"
#include "webtorrent/client.h"

namespace webtorrent {

void Torrent::onWebRtcConn(std::shared_ptr<NetConn> channel, const ChannelContext& ctx) {
  std::string local = channel->LocalAddr();
  std::string remote = channel->RemoteAddr();
  logger::Info("[onWebRtcConn] local addr: {}, remote addr: {}", local, remote);
  std::string rid = InfohashHex(ctx.InfoHash);
  auto r = res::ResGetWithRid(rid);
  if (!r.ok()) {
    logger::Error("[onWebRtcConn] {}", r.err.text());
    (void)channel->Close();
    return;
  }
  auto pc = std::make_shared<PeerConn>(channel->executor(), cl->servingLimits().IdleTimeout);
  // The fields are filled before addPeerConn puts the object into the set, where GetStat and the
  // duplicate check read it from other threads.
  pc->cl = cl;
  pc->PeerID = cl->PeerID();
  pc->ToPeerId = ctx.transInfo ? ctx.transInfo->ToPeerID() : std::string();
  pc->Url = r.value.Url;
  pc->Name = r.value.Name;
  pc->Rid = rid;
  pc->conn = channel;
  pc->LocalAddr = local;
  pc->RemoteAddr = remote;
  pc->CreatedTime = NowSeconds();
  pc->MaxEventCnt = 100;
  base::Error added;
  {
    // The lock covers admission alone. Serving starts after its release, and the end callback
    // takes the same lock again to remove the connection.
    std::lock_guard l(*cl);
    added = addPeerConn(pc);
  }
  if (added) {
    logger::Error("adding connection: {}", added.text());
    (void)channel->Close();
    return;
  }
  // The client and the torrent stay alive until the connection has ended.
  pc->Serve([self = shared_from_this(), client = cl->shared_from_this(), pc,
             channel](const base::Error& end) {
    (void)client;
    logger::Error("{}", end.text());
    self->dropConnection(pc);
    (void)channel->Close();
  });
}

base::Error Torrent::addPeerConn(const std::shared_ptr<PeerConn>& c) {
  if (closed.IsSet()) return base::Error("torrent closed");
  // Empty ids compare equal too, so a second connection without a known peer id is refused while
  // the first is still in the set.
  for (const auto& other : conns)
    if (other->ToPeerId == c->ToPeerId)
      return base::Error(fmt::format("duplicate PeerId {}", c->ToPeerId));
  const ServingLimits& limits = cl->servingLimits();
  if (conns.size() >= limits.MaxConnsPerTorrent)
    return base::Error(
        fmt::format("too many connections for {} (at most {})", Rid, limits.MaxConnsPerTorrent));
  // Taken last, so that a refusal by the checks above has no slot to give back.
  if (!c->TakeServingSlot(limits.MaxConns))
    return base::Error(fmt::format("too many connections (at most {})", limits.MaxConns));
  conns.insert(c);
  return {};
}

// An early test of the same limits that reserves nothing. The last place may be gone by the time
// the channel opens, so addPeerConn checks again.
bool Torrent::allowNewPeerConn(const std::string& remotePeerId) const {
  if (closed.IsSet()) return false;
  const ServingLimits& limits = cl->servingLimits();
  if (conns.size() >= limits.MaxConnsPerTorrent || OpenServingConns() >= limits.MaxConns)
    return false;
  for (const auto& c : conns)
    if (c->ToPeerId == remotePeerId) return false;
  return true;
}

bool Torrent::deletePeerConn(const std::shared_ptr<PeerConn>& c) {
  std::lock_guard l(*cl);
  return conns.erase(c) > 0;
}

void Torrent::dropConnection(const std::shared_ptr<PeerConn>& c) {
  (void)c->Close();  // "already closed" when the torrent's close came first
  deletePeerConn(c);
}

base::Error Torrent::close() {
  if (!closed.Set()) return base::Error("already closed");
  for (auto& hook : onClose) hook();
  // The set is left as it is while the loop walks it; an entry goes when its end callback runs
  // dropConnection.
  for (const auto& c : conns) (void)c->Close();
  return {};
}

base::Json Torrent::GetStat() const {
  base::Json peers = base::JsonArray();
  for (const auto& c : conns) peers.push_back(c->GetStat());
  base::Json j = base::JsonObject();
  j["Name"] = Name;
  j["Peers"] = std::move(peers);
  j["Rid"] = Rid;
  j["Url"] = Url;
  return j;
}

void Torrent::startScrapingTracker(const std::string& url) {
  if (url.empty() || trackerAnnouncers.count(url)) return;
  if (url.rfind("ws://", 0) != 0 && url.rfind("wss://", 0) != 0) return;
  trackerAnnouncers[url] = startWebsocketAnnouncer(url);
}

websocketTrackerStatus Torrent::startWebsocketAnnouncer(const std::string& url) {
  auto [tc, release] = cl->trackers().Get(url, infoHash);
  onClose.push_back(release);
  tc->AnnounceAsync(AnnounceEvent::Started, infoHash, [url](base::Error err) {
    if (err) logger::Warn("error in initial announce to {}: {}", base::Quote(url), err.text());
  });
  return {url, tc};
}

}  // namespace webtorrent

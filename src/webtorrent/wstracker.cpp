/*
 * Keeps one running tracker client per URL and shares it among its users by counting them. Get
 * makes and starts the client when the URL has no entry, and the function it returns gives that
 * use back, closing and removing the client with the last one. One mutex covers the map and the
 * counts.
 */
#include "webtorrent/wstracker.h"

#include "base/quote.h"
#include "logger/logger.h"

namespace webtorrent {

std::pair<std::shared_ptr<TrackerClient>, std::function<void()>> websocketTrackers::Get(
    const std::string& url, const Infohash_T& infoHash) {
  std::lock_guard l(mu_);
  auto it = clients_.find(url);
  if (it == clients_.end()) {
    auto tc = std::make_shared<TrackerClient>();
    tc->Url = url;
    tc->GetAnnounceRequest = GetAnnounceRequest;
    tc->GetInfoHashes = GetInfoHashes;
    tc->PeerID = PeerID;
    tc->OnConn = OnConn;
    tc->AllowNewPeerConn = AllowNewPeerConn;
    tc->ICEServers = ICEServers;
    tc->Rtc = Rtc;
    tc->CaFile = CaFile;
    tc->Limits = Limits;
    auto onStop = [url](base::Error err) {
      if (err)
        logger::Error("[websocketTrackers.Get] error running tracker client for {}: {}",
                      base::Quote(url), err.text());
    };
    if (auto err = tc->Start(onStop)) onStop(err);
    it = clients_.emplace(url, refCountedWebtorrentTrackerClient{tc, 0}).first;
  }
  it->second.refCount++;
  auto tc = it->second.client;
  return {tc, [this, url, infoHash, tc] {
            std::lock_guard l(mu_);
            tc->CloseOffersForInfohash(infoHash);
            auto entry = clients_.find(url);
            // A release that comes after its entry was erased may find a newer client under the
            // same URL; comparing the pointers keeps it from lowering that one's count. Run each
            // release once, as each run takes one off.
            if (entry == clients_.end() || entry->second.client != tc) return;
            if (--entry->second.refCount == 0) {
              (void)tc->Close();
              clients_.erase(entry);
            }
          }};
}

size_t websocketTrackers::ClientCount() {
  std::lock_guard l(mu_);
  return clients_.size();
}

}  // namespace webtorrent

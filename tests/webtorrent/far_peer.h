#pragma once
// What the hostile browser programs share: a bare tracker client that plays a browser on our own
// stack (announces with offers, takes every peer, keeps no torrents of its own) and the info hash
// they are told on the command line.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "webtorrent/rtc_webrtc.h"
#include "webtorrent/tracker_client.h"

namespace webtorrent {

inline bool ParseInfoHash(const char* hex, Infohash_T* out) {
  auto bytes = base::HexDecode(hex);
  if (!bytes || bytes->size() != out->size()) return false;
  std::copy(bytes->begin(), bytes->end(), out->begin());
  return true;
}

// Every channel that opens goes to `onChannel`; Start() is left to the caller.
inline std::shared_ptr<TrackerClient> NewFarPeerClient(
    const std::string& trackerUrl, const std::string& peerId,
    std::function<void(std::shared_ptr<NetConn>)> onChannel) {
  auto tc = std::make_shared<TrackerClient>();
  tc->Url = trackerUrl;
  tc->PeerID = peerId;
  tc->Rtc = NewWebRtcSignaling();
  tc->GetAnnounceRequest = [](AnnounceEvent e, const Infohash_T&) -> base::Result<AnnounceRequest> {
    AnnounceRequest r;
    r.Event = AnnounceEventString(e);
    return r;
  };
  tc->GetInfoHashes = [](const std::string&) { return std::vector<Infohash_T>{}; };
  tc->AllowNewPeerConn = [](const Infohash_T&, const std::string&) { return true; };
  tc->OnConn = [onChannel = std::move(onChannel)](std::shared_ptr<NetConn> ch, ChannelContext) {
    onChannel(std::move(ch));
  };
  return tc;
}

}  // namespace webtorrent

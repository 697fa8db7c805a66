#pragma once
// What the tracker client needs of the WebRTC layer: make an offer, answer an offer, apply an
// answer. The adapter over our WebRTC stack implements it; tests put in-memory fakes in its place.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "webtorrent/infohash.h"
#include "webtorrent/tracker_protocol.h"
#include "webtorrent/webrtc/netconn.h"

namespace webtorrent {

// One peer connection as signalling sees it. Close is idempotent.
class SignalingPeerConnection {
 public:
  virtual ~SignalingPeerConnection() = default;
  virtual base::Error SetRemoteDescription(const TrackerSdp& answer) = 0;
  // Closes the connection's own data channel (offering side); the connection stays.
  virtual void CloseDataChannel() = 0;
  virtual base::Error Close() = 0;
};

// The remote peer id, learnt from signalling; the answer to an own offer fills it in later, and
// the open callback of that offer reads it, so both share one record.
class PeerTransInfo {
 public:
  explicit PeerTransInfo(std::string id = {}) : toPeerID_(std::move(id)) {}
  std::string ToPeerID() const {
    std::lock_guard l(mu_);
    return toPeerID_;
  }
  void SetToPeerID(std::string id) {
    std::lock_guard l(mu_);
    toPeerID_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  std::string toPeerID_;
};

// Handed over with every opened data channel.
struct ChannelContext {
  std::string OfferId;
  bool LocalOffered = false;
  Infohash_T InfoHash{};
  std::shared_ptr<SignalingPeerConnection> peerConnection;
  std::shared_ptr<PeerTransInfo> transInfo;
};

// Called on a task of the WebRTC stack when a data channel has opened.
using ChannelOpened = std::function<void(std::shared_ptr<NetConn>)>;
using OnConnFunc = std::function<void(std::shared_ptr<NetConn>, ChannelContext)>;

struct LocalDescription {
  std::shared_ptr<SignalingPeerConnection> peerConnection;
  TrackerSdp description;  // with every gathered candidate
};

class RtcSignaling {
 public:
  virtual ~RtcSignaling() = default;
  // A new peer connection with one data channel "webrtc-datachannel" and its gathered offer.
  virtual base::Result<LocalDescription> NewOffer(const std::vector<std::string>& iceServers,
                                                  ChannelOpened onOpen) = 0;
  // Takes up a remote offer: the gathered answer; each channel the remote peer opens is handed
  // to `onOpen`; the connection closes itself when none opens in time.
  virtual base::Result<LocalDescription> NewAnswer(const std::vector<std::string>& iceServers,
                                                   const TrackerSdp& remoteOffer,
                                                   ChannelOpened onOpen) = 0;
};

}  // namespace webtorrent

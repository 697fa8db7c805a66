#pragma once
// The answering side: accept a remote offer, answer it, and give the remote peer 30 seconds to
// open a data channel.
#include <memory>
#include <string>
#include <vector>

#include "webtorrent/webrtc/webrtc.h"

namespace webtorrent {

// A remote offer as received through the tracker.
struct offerContext {
  SessionDescription SessDesc;
  std::string Id;  // the remote offer id as received
  Infohash20 InfoHash{};
};

// What answering needs of the tracker client, which implements this. Calls arrive on the
// stack's tasks.
class AnsweringTrackerClient {
 public:
  virtual ~AnsweringTrackerClient() = default;
  // A copy of the client's ICE server list.
  virtual std::vector<std::string> ICEServers() = 0;
  // Adds 1 to ConvertedInboundConns under the client's lock (released before OnConn is called).
  virtual void CountConvertedInboundConn() = 0;
  // The peer client's OnConn; called while the client holds none of its locks.
  virtual void OnConn(std::shared_ptr<OpenedChannel> stream, DataChannelContext context) = 0;
};

struct AnsweredPeerConnection {
  std::shared_ptr<wrappedPeerConnection> peerConnection;
  SessionDescription answer;
};

base::Result<AnsweredPeerConnection> newAnsweringPeerConnection(std::shared_ptr<AnsweringTrackerClient> tc,
                                                                const offerContext& offer,
                                                                const std::string& offeringPeerId);

// The set-up proper; on error the caller closes `pc`.
base::Result<SessionDescription> initAnsweringPeerConnection(const std::shared_ptr<AnsweringTrackerClient>& tc,
                                                             const std::shared_ptr<wrappedPeerConnection>& pc,
                                                             const offerContext& offer,
                                                             const std::string& offeringPeerId);

}  // namespace webtorrent

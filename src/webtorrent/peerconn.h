#pragma once
// The node's side of one data channel that a remote peer opened for one resource: it sends the
// segments map, then serves segment requests one by one.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "chansync/set_once.h"
#include "webtorrent/upload_info.h"
#include "webtorrent/webrtc/netconn.h"

namespace webtorrent {

using UploadInfoPtr = std::shared_ptr<const EdgeUploadInfo>;

// All a connection needs of the peer client that owns it.
class PeerConnOwner {
 public:
  virtual ~PeerConnOwner() = default;
  // Puts an upload event into the upload-info queue, waiting while it is full.
  virtual void uploadInfo(UploadInfoPtr info) = 0;
  // The client lock.
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

inline constexpr size_t kPeerMessageMax = 2048;
inline constexpr size_t kSegmentChunkMax = 10240;

class PeerConn {
 public:
  PeerConnOwner* cl = nullptr;
  std::string PeerID;
  std::string ToPeerId;
  std::string Url;
  std::string Name;
  std::string Rid;
  std::shared_ptr<NetConn> conn;
  chansync::SetOnce closed;
  std::string LocalAddr;
  std::string RemoteAddr;
  uint64_t CreatedTime = 0;
  uint64_t TotalUploadBytes = 0;  // under the client lock
  uint64_t MaxEventCnt = 100;
  std::deque<UploadInfoPtr> Events;  // under the client lock

  base::Error SendSegmentsMap();
  base::Error MainReadLoop();
  base::Error HandleSegmentRequest(const std::string& request);
  base::Error Close();
  // Call with the client lock held.
  base::Json GetStat() const;
  std::string getDebugIdentity() const;
};

uint64_t NowSeconds();

}  // namespace webtorrent

#pragma once
// One upload event: made by a peer connection for every segment it has sent completely, read by
// the control channel's forwarder. Shared read-only once it has been made.
#include <cstdint>
#include <string>

namespace webtorrent {

struct EdgeUploadInfo {
  std::string PeerID;      // "peer_id"
  std::string ResName;     // "res_name"
  std::string ResUrl;      // "res_url"
  uint64_t SegmentID = 0;  // "segment_id"
  uint64_t UploadBytes = 0;  // "upload_bytes"
  uint64_t Ts = 0;         // "ts"
  std::string ToPeerId;    // "to_peer_id"
};

}  // namespace webtorrent

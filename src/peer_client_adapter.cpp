#include "peer_client_adapter.h"

namespace wiring {

base::Result<std::shared_ptr<conf::PeerClient>> NewPeerClient(const conf::ClientConfig&) {
  return base::Error("peer service not available in this build");
}

}  // namespace wiring

#pragma once
// The peer client as the peer-service lifecycle sees it.
#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "ws/conf/conf.h"

namespace wiring {

// The configured bounds every later client gets; taken once at start-up, before any client.
void SetPeerBounds(const config::WebtorrentConfig& bounds);

base::Result<std::shared_ptr<conf::PeerClient>> NewPeerClient(const conf::ClientConfig& cfg);

}  // namespace wiring

#pragma once
// The peer client as the peer-service lifecycle sees it.
#include <memory>

#include "base/error.h"
#include "ws/conf/conf.h"

namespace wiring {

base::Result<std::shared_ptr<conf::PeerClient>> NewPeerClient(const conf::ClientConfig& cfg);

}  // namespace wiring

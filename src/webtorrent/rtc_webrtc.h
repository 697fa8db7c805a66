#pragma once
// The signalling operations over our WebRTC stack.
#include <memory>

#include "webtorrent/rtc_signaling.h"

namespace webtorrent {

std::shared_ptr<RtcSignaling> NewWebRtcSignaling();

}  // namespace webtorrent

#pragma once
// One WebSocket client connection to a tracker ("ws://" or "wss://"). Every call may come from
// any task; the stream itself is only touched by the connection's own I/O thread.
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace webtorrent {

class WsConn {
 public:
  virtual ~WsConn() = default;
  // One whole message, text or binary.
  virtual base::Result<std::string> ReadMessage() = 0;
  virtual base::Error WriteText(const std::string& text) = 0;
  virtual base::Error Ping() = 0;
  // Closes the network connection underneath, without a close frame; a pending read fails.
  virtual void CloseNetConn() = 0;
};

// Resolves, connects, runs TLS for "wss" and the WebSocket handshake, all within
// `handshakeTimeout`. TLS verifies the certificate and the host name against the roots of
// `caFile` (a PEM bundle), or when empty of the environment variable EDGESEED_CA_FILE, or when
// that is unset the system's.
base::Result<std::unique_ptr<WsConn>> DialWebSocket(const std::string& url, std::chrono::milliseconds handshakeTimeout,
                                                    const std::string& caFile = {});

}  // namespace webtorrent

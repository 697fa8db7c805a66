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

// Resolves, connects, runs TLS (certificate and host name verified) for "wss" and the
// WebSocket handshake, all within `handshakeTimeout`.
base::Result<std::unique_ptr<WsConn>> DialWebSocket(const std::string& url,
                                                    std::chrono::milliseconds handshakeTimeout);

}  // namespace webtorrent

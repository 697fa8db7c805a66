#pragma once
// One WebSocket client connection (ws:// or wss://) with blocking calls for the reader and the
// writer task. Both may call at the same time: every operation runs on the connection's own I/O
// thread, which also answers the server's pings and serialises those answers with our frames.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace ws {

struct DialOptions {
  std::chrono::milliseconds handshake_limit{10000};  // TCP connect, TLS and WebSocket handshake
  std::chrono::milliseconds write_limit{10000};      // one frame (text or ping)
  // Extra trusted roots in PEM form for wss://, in place of the system's store (tests).
  // Certificate and host name are always verified.
  std::string ca_file;
};

struct WsMessage {
  int type = 0;  // 1 text, 2 binary
  std::string data;
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // Called on the I/O thread for every pong frame received while a read is pending.
  virtual void SetPongHandler(std::function<void()> on_pong) = 0;
  virtual base::Result<WsMessage> ReadMessage() = 0;
  virtual base::Error WriteText(const std::string& text) = 0;
  virtual base::Error Ping() = 0;
  // Closes the network connection without a close frame; pending and later calls fail.
  virtual void Close() = 0;
};

// Opens a connection to a ws:// or wss:// URL (plain handshake, no extra headers).
base::Result<std::unique_ptr<WsConn>> Dial(const std::string& url, const DialOptions& opts);

}  // namespace ws

#pragma once
// Blocking calls over one WebSocket client connection, for callers that run a reader and a
// writer thread of their own (the control channel). The connection runs on an I/O thread of its
// own, which also answers the server's pings and serialises those answers with our frames.
#include <memory>
#include <string>

#include "platform/wsclient/connection.h"

namespace wsclient {

class BlockingConn {
 public:
  static base::Result<std::unique_ptr<BlockingConn>> Dial(const std::string& url,
                                                          const Options& opts);
  ~BlockingConn();

  void SetPongHandler(std::function<void()> on_pong);
  base::Result<Message> ReadMessage();
  base::Error WriteText(const std::string& text);
  base::Error Ping();
  // Closes the network connection without a close frame; pending and later calls fail.
  void Close();

  struct Io;

 private:
  explicit BlockingConn(std::unique_ptr<Io> io);
  std::unique_ptr<Io> io_;
};

}  // namespace wsclient

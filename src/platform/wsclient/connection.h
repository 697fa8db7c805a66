#pragma once
// The one WebSocket client (ws:// and wss://) of the node, for the control channel and the
// trackers alike. One URL parser, one TLS policy, one set of limits:
// - the handshake (TCP connect, TLS, WebSocket upgrade) must finish within `handshake_limit`;
// - a write fails, and closes the connection, only when no byte of it moved for `write_limit`,
//   so a large message on a slow but live link goes through;
// - a message over `read_limit` ends the connection without being buffered whole, or, with
//   `skip_oversized`, is read past in pieces, never holding more than the limit, and reported
//   as a message with no data and its size in `dropped`: the connection goes on;
// - TLS verifies the chain against `ca_file` (PEM), else the file named by EDGESEED_CA_FILE, else
//   the system's roots, and always checks the host name (or IP address) dialled.
// Every call may come from any thread. Completions run on the executor given to Dial, which must
// run them one at a time (a strand, or an io_context with one thread).
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace wsclient {

struct Options {
  std::chrono::milliseconds handshake_limit{10000};
  std::chrono::milliseconds write_limit{10000};  // longest a write may go without progress
  size_t read_limit = 16 * 1024 * 1024;
  bool skip_oversized = false;
  std::string ca_file;
};

struct Message {
  int type = 0;  // 1 text, 2 binary
  std::string data;
  uint64_t dropped = 0;  // the size of a message read past for being over the limit
};

class Connection {
 public:
  using Executor = boost::asio::any_io_executor;
  using Dialed = std::function<void(base::Result<std::shared_ptr<Connection>>)>;

  virtual ~Connection() = default;

  // Plain handshake: no extra headers, no subprotocol, no compression, no proxy.
  static void Dial(Executor ex, const std::string& url, const Options& opts, Dialed done);

  // One read at a time; a ping from the server is answered while a read is pending.
  virtual void Read(std::function<void(base::Result<Message>)> done) = 0;
  // Writes are queued and go out one after another, pings included.
  virtual void WriteText(std::string text, std::function<void(base::Error)> done) = 0;
  virtual void Ping(std::function<void(base::Error)> done) = 0;
  // Called for every pong frame seen while a read is pending.
  virtual void SetPongHandler(std::function<void()> on_pong) = 0;
  // Closes the network connection without a close frame; pending and later calls fail.
  virtual void Close() = 0;
};

}  // namespace wsclient

#pragma once
// What the segment exchange sees of an opened data channel: a message channel driven by events,
// with addresses. Every handler runs on the channel's strand, one at a time, in order; sends
// never wait. The data-channel adapter implements it over the WebRTC stack; tests use in-memory
// fakes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace webtorrent {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The outcome of one send.
struct SendResult {
  enum Kind { Sent, Full, Failed };
  Kind kind = Sent;
  base::Error err;  // set for Failed
  static SendResult Ok() { return {}; }
};

class NetConn {
 public:
  virtual ~NetConn() = default;

  // The strand every handler of this channel runs on.
  virtual Strand executor() const = 0;

  // Each received message, text or binary, in order. Messages that arrived before a handler was
  // set are delivered to it once it is set.
  virtual void OnMessage(std::function<void(std::span<const uint8_t> data, bool isText)> h) = 0;
  // Runs once when the channel has ended (the peer closed it, the connection failed, or Close),
  // with the reason.
  virtual void OnEnded(std::function<void(const base::Error& why)> h) = 0;

  // One message: text when `isText`, binary otherwise. Full when it would pass the channel's
  // send buffer: nothing was queued, and OnBufferedAmountLow runs once the buffer has drained.
  virtual SendResult Send(std::span<const uint8_t> data, bool isText) = 0;
  virtual size_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(size_t bytes) = 0;
  // Runs each time the buffered amount falls to or below the threshold after having been above.
  virtual void OnBufferedAmountLow(std::function<void()> h) = 0;
  // The path's congestion window in bytes as the transport last saw it (about its
  // bandwidth-delay product); 0 when not known.
  virtual size_t PathWindow() const { return 0; }

  // Runs the close hook: ends the channel and its whole peer connection. Idempotent; callable
  // from any thread.
  virtual base::Error Close() = 0;

  // "192.0.2.7:443" / "[fe80::1]:443" of the selected candidate pair.
  virtual std::string LocalAddr() = 0;
  virtual std::string RemoteAddr() = 0;
};

}  // namespace webtorrent

#pragma once
// What the segment exchange sees of an opened data channel: a message stream with addresses.
// The data-channel adapter implements it over the WebRTC stack; tests use in-memory fakes.
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace webtorrent {

struct ChannelRead {
  size_t n = 0;         // bytes of the one whole message now at the front of the buffer
  bool isText = false;  // the message was a text message
  base::Error err;      // a message longer than the buffer, or the channel's end
};

class NetConn {
 public:
  virtual ~NetConn() = default;

  // One whole received message per call.
  virtual ChannelRead ReadDataChannel(std::span<uint8_t> buf) = 0;
  // One message: text when `isText`, binary otherwise.
  virtual base::Result<size_t> WriteDataChannel(std::span<const uint8_t> data, bool isText) = 0;
  // Runs the close hook: ends the channel and its whole peer connection. Idempotent.
  virtual base::Error Close() = 0;

  // "192.0.2.7:443" / "[fe80::1]:443" of the selected candidate pair.
  virtual std::string LocalAddr() = 0;
  virtual std::string RemoteAddr() = 0;

  ChannelRead Read(std::span<uint8_t> buf) { return ReadDataChannel(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> data) { return WriteDataChannel(data, false); }
};

}  // namespace webtorrent

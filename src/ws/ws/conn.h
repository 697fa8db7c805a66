#pragma once
// The control connection's view of the node's one WebSocket client: blocking calls for its reader
// and writer tasks.
#include <memory>
#include <string>

#include "platform/wsclient/blocking_conn.h"

namespace ws {

using DialOptions = wsclient::Options;
using WsMessage = wsclient::Message;
using WsConn = wsclient::BlockingConn;

inline base::Result<std::unique_ptr<WsConn>> Dial(const std::string& url, const DialOptions& opts) {
  return wsclient::BlockingConn::Dial(url, opts);
}

}  // namespace ws

#pragma once
// The control connection: one WebSocket to the control server for the life of the process,
// logged in with a signed query, kept alive with pings, redialled after every failure, and the
// five report operations the rest of the node uses to send a report.
#include <functional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "webtorrent/upload_info.h"
#include "ws/ws/conn.h"

namespace ws {

// What the connection hands the server's texts to.
struct Deps {
  // Receives every text message of the server; returns the reply text (empty: none) or an
  // error, which is logged. Without one, texts are only checked to be control messages.
  std::function<base::Result<std::string>(const std::string& text)> msgHandle;
};

// Starts the connection task with its collaborators; returns at once.
void Init(const config::WssConnConfig& cfg, Deps deps);
// The same with other dial settings (tests: a CA file).
void InitWithOptions(const config::WssConnConfig& cfg, const DialOptions& opts, Deps deps);

// Each builds its report and queues it while connected; a report made while not connected is
// dropped, a report that cannot be built is logged.
void EdgeInitInfoUpload();
void EdgeDevInfoUpload();
void EdgeResInfoUpload();
void EdgeUploadInfoUpload(const webtorrent::EdgeUploadInfo& record);
void EdgeErrInfoUpload(const std::string& text);

// Whether a connection is up now.
bool Connected();
// Connections made since the process started (logins that got through).
uint64_t Connections();

}  // namespace ws

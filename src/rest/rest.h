#pragma once
// The loopback command interface: an HTTP server on 127.0.0.1 for local tools and operators,
// and the command-line client (`cliclient`) that talks to it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "config/config.h"

namespace rest {

// The node's figures for the metrics page, read from the rooms that own them each time the page
// is fetched; a figure left empty is not written.
struct Figures {
  std::optional<uint64_t> servedBytes;          // segment bytes sent to peers since start
  std::optional<uint64_t> servedSegments;       // segments sent whole since start
  std::optional<uint64_t> openConnections;      // peer connections serving now
  std::optional<uint64_t> halfOpenConnections;  // peer connections being set up now
  std::optional<uint64_t> announcedResources;   // resources the peer service announces
  std::optional<uint64_t> trackersConnected;
  std::optional<bool> controlConnected;       // the control link is logged in
  std::optional<uint64_t> controlReconnects;  // connections made after the first
  std::optional<uint64_t> downloads;          // resources being fetched now
  std::optional<uint64_t> storeBytes;         // bytes of the segments in the store
  std::optional<bool> sleeping;               // the node stopped serving for want of room
};

// What the command handlers reach in the rest of the node, given once by start-up before the
// server or the client runs; unset entries make their command answer with an error.
struct Deps {
  std::function<void()> edgeInitInfoUpload;
  std::function<void()> edgeDevInfoUpload;
  std::function<void()> edgeResInfoUpload;
  // Decodes the JSON object into an upload record and sends it; the decoder's error otherwise.
  std::function<base::Error(const std::string& object_json)> edgeUploadInfoUpload;
  std::function<void(const std::string& errmsg)> edgeErrInfoUpload;
  // The control dispatcher: reply text or error.
  std::function<base::Result<std::string>(const std::string& text)> msgHandle;
  // Runs the collections; returns how many ran (a count is capped).
  std::function<int(int times)> runGC;
  // A fresh request id for the client's shortcuts.
  std::function<std::string()> msgGenID;
  std::function<Figures()> figures;
};

void Init(Deps deps);

// The ports the interface may use; daemon and client refuse any other at start.
inline constexpr int kMinPort = 1;
inline constexpr int kMaxPort = 65535;
base::Error CheckPort(int port);

// Serves until the process ends; returns at once when the interface is disabled. A failure to
// serve is fatal ("ListenAndServe: %v").
void restApi(const config::restApiConfig& settings);

// Runs one command handler, as the server does for "/api/v1/cmd/<command>".
// Returns the response body.
std::string cmdHandle(const std::string& command, const std::string& body);

// Whether the command answers at once from memory (an unknown command, a "commReq" for a
// setting or the statistics), so that it need not wait behind slow ones.
bool IsQuickCommand(const std::string& command, const std::string& body);

// The metrics page ("/metrics"): the node's figures and the process's own, in the Prometheus
// text exposition format 0.0.4.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
std::string MetricsText();

// Client mode: one request, the answer printed on standard output. Returns the exit status,
// one of kExit* below.
int cliclient(const config::restApiConfig& settings, const std::string& command,
              const std::string& data);

// (local command, body) for the shortcut commands.
std::pair<std::string, std::string> cliCommReqGen(const std::string& command);
bool IsShortcut(const std::string& command);

// The JSON text re-indented with two spaces per level; nothing when `text` is not valid JSON.
base::Result<std::string> IndentJson(const std::string& text);

}  // namespace rest

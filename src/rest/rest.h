#pragma once
// The loopback command interface: an HTTP server on 127.0.0.1 for local tools and operators,
// and the command-line client (`cliclient`) that talks to it.
#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "config/config.h"

namespace rest {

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

// Client mode: one request, the answer printed on standard output. Returns the exit status:
// 1 for a port out of range, else 0.
int cliclient(const config::restApiConfig& settings, const std::string& command,
              const std::string& data);

// (local command, body) for the shortcut commands.
std::pair<std::string, std::string> cliCommReqGen(const std::string& command);
bool IsShortcut(const std::string& command);

// The JSON text re-indented with two spaces per level; nothing when `text` is not valid JSON.
base::Result<std::string> IndentJson(const std::string& text);

}  // namespace rest

#pragma once
// The configuration record: filled once from the YAML file at start-up, read-only afterwards.
// No load-time defaults: each package applies its own defaults when it starts.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace config {

struct WssConnConfig {
  std::string Addr;      // wssconn.addr: ws:// or wss:// base address of the control server
  std::string ClientId;  // wssconn.client_id: the control server's client identifier
  std::string SignKey;   // wssconn.sign_key: login signing key; never logged or reported
  // wssconn.max_message_size, bytes: the largest message taken from the control server; 0 (or
  // absent) takes kDefaultMaxMessageSize, anything else must lie in the range checkWssConn allows.
  int MaxMessageSize = 0;

  static constexpr int kDefaultMaxMessageSize = 4 * 1024 * 1024;
};

struct StorConfig {
  std::string Partition;             // stor.partition
  std::vector<std::string> Fstypes;  // stor.fstypes
  int64_t CheckInterval = 0;         // stor.check_interval, seconds
  std::string Dirname;               // stor.dirname
};

struct GcConfig {
  int Interval = 0;  // gc.interval, seconds
  int RunCnt = 0;    // gc.runcnt
};

struct restApiConfig {
  bool Enabled = false;  // restapi.enabled
  int Port = 0;          // restapi.port
};

struct LoggerConfig {
  std::string Dir;             // logger.dir
  std::string Name;            // logger.name
  std::string Level;           // logger.level
  int MaxSize = 0;             // logger.max_size, megabytes
  int MaxBackups = 0;          // logger.max_backups
  int MaxAge = 0;              // logger.max_age, days
  bool StdoutEnabled = false;  // logger.stdout_enabled
};

// Bounds on what trackers and remote peers can make the peer service hold. 0 (or absent) takes
// the default named in each comment; anything else must lie in the range checkWebtorrent allows.
struct WebtorrentConfig {
  int ConnsPerTorrent = 0;    // webtorrent.conns_per_torrent: serving connections per torrent (32)
  int MaxConns = 0;           // webtorrent.max_conns: serving connections in the process (128)
  int IdleTimeout = 0;        // webtorrent.idle_timeout, seconds without a request (120)
  int OffersPerSecond = 0;    // webtorrent.offers_per_second: remote offers per tracker (10)
  int AnswersInProgress = 0;  // webtorrent.answers_in_progress: per tracker at once (8)
  int MaxMessageSize = 0;     // webtorrent.max_message_size, bytes from a tracker (1048576)
  int MaxCandidates = 0;      // webtorrent.max_candidates in a remote offer (32)
};

struct configStruct {
  WssConnConfig WssConn;
  StorConfig Stor;
  GcConfig GC;
  restApiConfig RestApi;
  LoggerConfig Logger;
  WebtorrentConfig Webtorrent;
};

// Reads the whole file and decodes it as YAML into `record`; the read error or the YAML
// decoder's error comes back unchanged.
base::Error loadConfig(const std::string& path, configStruct& record);

// Refuses a `webtorrent` value out of its range, naming the key, the range and the default.
base::Error checkWebtorrent(const WebtorrentConfig& c);

// Each bound with its default applied where the value is 0.
WebtorrentConfig withDefaults(WebtorrentConfig c);

// Refuses a `wssconn.max_message_size` out of its range, naming the key, the range and the
// default.
base::Error checkWssConn(const WssConnConfig& c);

// The message size limit with its default applied where it is 0.
int maxMessageSize(const WssConnConfig& c);

}  // namespace config

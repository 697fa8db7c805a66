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

struct configStruct {
  WssConnConfig WssConn;
  StorConfig Stor;
  GcConfig GC;
  restApiConfig RestApi;
  LoggerConfig Logger;
};

// Reads the whole file and decodes it as YAML into `record`; the read error or the YAML
// decoder's error comes back unchanged.
base::Error loadConfig(const std::string& path, configStruct& record);

}  // namespace config

// Runs the control connection alone, the way the daemon starts it, for the end-to-end tests:
//   ws_driver --confile <config.yml>
// The file's `wssconn` section configures the connection and `stor.dirname` becomes the store
// root, whose catalogue is loaded as the daemon does. The device identity comes from
// EDGESEED_DRIVER_PEER_ID (default "aa:bb:cc:dd:ee:ff"), trusted roots from OpenSSL's usual
// SSL_CERT_FILE. Log lines go to standard error.
#include <sys/prctl.h>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "config/config.h"
#include "devinfo/devinfo.h"
#include "logger/logger.h"
#include "res/res/res.h"
#include "ws/ws/ws.h"

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string confile = "config.yml";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--confile") confile = argv[i + 1];
  config::WssConnConfig cfg;
  std::string store;
  try {
    YAML::Node root = YAML::LoadFile(confile);
    cfg.Addr = root["wssconn"]["addr"].as<std::string>("");
    cfg.ClientId = root["wssconn"]["client_id"].as<std::string>("");
    cfg.SignKey = root["wssconn"]["sign_key"].as<std::string>("");
    store = root["stor"]["dirname"].as<std::string>("");
  } catch (const std::exception& e) {
    std::cout << "config: " << e.what() << std::endl;
    return 1;
  }
  const char* peer = std::getenv("EDGESEED_DRIVER_PEER_ID");
  devinfo::Set({.MAC = peer ? peer : "aa:bb:cc:dd:ee:ff",
                .Vendor = "Acme<&>",
                .Model = "GW-1",
                .DevType = "gateway",
                .RamSize = 512ull << 20});
  res::SetStoreRoot(store);
  res::Load();
  logger::SetLevel(logger::Level::Info);
  ws::Init(cfg, {});
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

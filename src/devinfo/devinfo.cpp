/*
 * Keeps one process-wide identity record and fills it from a device profile. InitWith calls its
 * source until it succeeds, then passes the result to Set; the accessors read the same record
 * without a lock, so Set has to finish before other threads read.
 */
#include "devinfo/devinfo.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/timescale.h"

namespace devinfo {
namespace {

constexpr int kRetrySeconds = 10;

struct Identity {
  std::string peer_id;
  std::string dev_type;
  std::string vendor;
  std::string model;
  uint64_t ram_size = 0;
};

// Built on first use; until Set runs, the strings are empty and the RAM size is 0.
Identity& identity() {
  static Identity id;
  return id;
}

}  // namespace

void InitWith(const std::function<base::Result<osys::DeviceInfo>()>& get_device_info) {
  for (;;) {
    base::Result<osys::DeviceInfo> got = get_device_info();
    if (got.ok()) {
      Set(got.value);
      return;
    }
    // Logging does not exist yet at this point of start-up; the operator watches stdout.
    std::string line = fmt::format("[{:%Y-%m-%d %H:%M:%S}] Get Device Info failed, and wait {}s\n",
                                   fmt::localtime(std::time(nullptr)), kRetrySeconds);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed before the pause, or a redirected stdout could hold the line back in its buffer.
    std::fflush(stdout);
    std::this_thread::sleep_for(base::ScaledSeconds(kRetrySeconds));
  }
}

void Init() {
  InitWith(osys::GetDeviceInfo);
}

const std::string& PeerID() {
  return identity().peer_id;
}
const std::string& DevType() {
  return identity().dev_type;
}
const std::string& Vendor() {
  return identity().vendor;
}
const std::string& Model() {
  return identity().model;
}
uint64_t RamSize() {
  return identity().ram_size;
}

void Set(const osys::DeviceInfo& profile) {
  Identity& id = identity();
  id.peer_id = profile.MAC;
  id.dev_type = profile.DevType;
  id.vendor = profile.Vendor;
  id.model = profile.Model;
  id.ram_size = profile.RamSize;
}

}  // namespace devinfo

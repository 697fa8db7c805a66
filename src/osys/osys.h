#pragma once
// Readings of the running system: the device profile over D-Bus, mounted partitions and their
// usage, memory figures.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace osys {

struct DeviceInfo {
  std::string MAC;
  std::string Vendor;
  std::string Model;
  std::string DevType;
  uint64_t RamSize = 0;
  uint64_t FlashSize = 0;
  uint8_t FlashUsage = 0;
};

struct PartitionUsageInfo {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
};

struct PartitionInfo {
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
  std::vector<std::string> Opts;
  PartitionUsageInfo Usage;
};

struct MemInfo {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
};

// One call to the gateway's device-information service on the system bus (the address in
// DBUS_SYSTEM_BUS_ADDRESS when set); the connection is closed before returning.
base::Result<DeviceInfo> GetDeviceInfo();

// Every mounted file system whose usage can be read, in mount-table order.
base::Result<std::vector<PartitionInfo>> GetPartitions();
// The same, read from the given mount table (fstab(5) layout, as /proc/self/mounts).
base::Result<std::vector<PartitionInfo>> GetPartitionsFrom(const std::string& mount_table);

base::Result<PartitionUsageInfo> GetPartitionUsage(const std::string& path);

base::Result<MemInfo> GetMemInfo();
// The same, read from the given file in the layout of /proc/meminfo.
base::Result<MemInfo> GetMemInfoFrom(const std::string& meminfo_path);

}  // namespace osys

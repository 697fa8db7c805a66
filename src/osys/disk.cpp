/*
 * Lists mounted file systems with their space figures. GetPartitions tries the process's own mount
 * table and falls back to /proc/mounts; both go through GetPartitionsFrom, which splits each line
 * into fields, unescapes them and asks GetPartitionUsage about the mount point. A mount whose
 * usage can't be read is left out, while a table that can't be opened or read fails the call.
 */
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "osys/osys.h"

namespace osys {
namespace {

// The kernel writes blanks, tabs, newlines and backslashes in mount-table fields as \ooo.
std::string unescapeField(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Three octal digits are required and the first stops at 3, so the value fits one byte: \040
    // gives 0 * 64 + 4 * 8 + 0 = 32, a blank. Any other backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> splitOpts(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

}  // namespace

base::Result<PartitionUsageInfo> GetPartitionUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return base::Error("statvfs " + path + ": " + std::strerror(errno));
  }
  const uint64_t bsize = st.f_bsize;
  PartitionUsageInfo u;
  u.Total = static_cast<uint64_t>(st.f_blocks) * bsize;
  u.Available = static_cast<uint64_t>(st.f_bavail) * bsize;
  u.Used = (static_cast<uint64_t>(st.f_blocks) - st.f_bfree) * bsize;
  // Blocks reserved for root are neither used nor available, so they stay out of the base: 100
  // blocks with 10 free and 5 available give 90 / 95, or 94.7 percent.
  const double denom = static_cast<double>(u.Used) + static_cast<double>(u.Available);
  u.UsedPercent = denom == 0 ? 0 : static_cast<double>(u.Used) / denom * 100;
  return u;
}

base::Result<std::vector<PartitionInfo>> GetPartitionsFrom(const std::string& mount_table) {
  std::ifstream in(mount_table);
  if (!in) return base::Error("open " + mount_table + ": " + std::strerror(errno));
  std::vector<PartitionInfo> parts;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mountpoint, fstype, opts;
    // Fields are split before they are unescaped, since an unescaped mount point may contain
    // blanks.
    if (!(fields >> device >> mountpoint >> fstype)) continue;
    fields >> opts;
    PartitionInfo p;
    p.Device = unescapeField(device);
    p.Mountpoint = unescapeField(mountpoint);
    p.Fstype = unescapeField(fstype);
    p.Opts = splitOpts(unescapeField(opts));
    auto usage = GetPartitionUsage(p.Mountpoint);
    if (!usage.ok()) continue;
    p.Usage = usage.value;
    parts.push_back(std::move(p));
  }
  if (in.bad()) return base::Error("read " + mount_table + ": " + std::strerror(errno));
  return parts;
}

base::Result<std::vector<PartitionInfo>> GetPartitions() {
  auto parts = GetPartitionsFrom("/proc/self/mounts");
  if (!parts.ok()) return GetPartitionsFrom("/proc/mounts");
  return parts;
}

}  // namespace osys

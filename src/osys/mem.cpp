/*
 * Turns the "name: number" lines of /proc/meminfo into byte counts. GetMemInfoFrom collects the
 * lines in a map before it computes anything, so their order doesn't matter. A file without
 * MemTotal or MemFree is refused, while an absent cache figure counts as zero.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/quote.h"
#include "osys/osys.h"

namespace osys {

base::Result<MemInfo> GetMemInfoFrom(const std::string& meminfo_path) {
  std::ifstream in(meminfo_path);
  if (!in) return base::Error("open " + meminfo_path + ": " + std::strerror(errno));
  std::map<std::string, uint64_t> kb;
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    uint64_t n = 0;
    if (!(value >> n)) {
      return base::Error("parse " + meminfo_path + ": bad value in line " + base::Quote(line));
    }
    kb[line.substr(0, colon)] = n;
  }
  if (in.bad()) return base::Error("read " + meminfo_path + ": " + std::strerror(errno));
  if (!kb.count("MemTotal") || !kb.count("MemFree")) {
    return base::Error("parse " + meminfo_path + ": MemTotal or MemFree missing");
  }
  auto bytes = [&](const char* key) { return kb.count(key) ? kb[key] * 1024 : 0; };

  MemInfo m;
  m.Total = bytes("MemTotal");
  m.Free = bytes("MemFree");
  const uint64_t buffers = bytes("Buffers");
  const uint64_t cached = bytes("Cached") + bytes("SReclaimable");
  // Old kernels lack MemAvailable; free plus reclaimable caches is the usual estimate.
  m.Available = kb.count("MemAvailable") ? bytes("MemAvailable") : m.Free + buffers + cached;
  // Used leaves the caches out whatever MemAvailable says: 1000 kB in total with 200 free, 50 in
  // buffers and 150 cached give 600 kB, 60 percent. The comparison below keeps the unsigned
  // subtraction from wrapping.
  const uint64_t unused = m.Free + buffers + cached;
  m.Used = m.Total > unused ? m.Total - unused : 0;
  m.UsedPercent =
      m.Total == 0 ? 0 : static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100;
  return m;
}

base::Result<MemInfo> GetMemInfo() {
  return GetMemInfoFrom("/proc/meminfo");
}

}  // namespace osys

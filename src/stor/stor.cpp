/*
 * Picks the partition that will hold the node's data, creates a directory on it, and later answers
 * where that is and how full it is. InitWith takes a configured partition as it stands; otherwise
 * it lists the mounted file systems again and again, pausing between tries, until ChoosePartition
 * finds a match. The outcome lands in two plain globals with no lock, so initialisation has to
 * finish before other threads use the getters or GetStorUsage.
 */
#include "stor/stor.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/timescale.h"

namespace stor {
namespace {

std::string g_partition;
std::string g_dir;

void announceWait(int64_t interval) {
  // Runs before logging is set up: plain lines on standard output, flushed for pipes.
  std::string line = fmt::format("[{:%Y-%m-%d %H:%M:%S}] Not find partition, and wait {}s\n",
                                 fmt::localtime(std::time(nullptr)), interval);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int64_t EffectiveCheckInterval(int64_t configured) {
  // Without a pause the search pegs a core and floods standard output while nothing is mounted.
  if (configured < kMinCheckInterval) return kMinCheckInterval;
  // So 0 and -5 both give 1, while anything above base::kMaxWaitSeconds is cut to that.
  return std::min<int64_t>(configured, base::kMaxWaitSeconds);
}

std::optional<std::string> ChoosePartition(const std::vector<osys::PartitionInfo>& parts,
                                           const std::vector<std::string>& fstypes) {
  const osys::PartitionInfo* best = nullptr;
  for (const auto& p : parts) {
    for (const auto& type : fstypes) {
      if (p.Fstype != type) continue;
      // The strict comparison keeps the first of equals: with totals 50, 80 and 80, the second
      // entry stays chosen.
      if (best == nullptr || p.Usage.Total > best->Usage.Total) best = &p;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->Mountpoint;
}

base::Error InitWith(const config::StorConfig& cfg,
                     const std::function<base::Result<std::vector<osys::PartitionInfo>>()>& list) {
  if (cfg.Partition.empty() && cfg.Fstypes.empty()) return base::Error("Not set stor config");
  const std::string dirname = cfg.Dirname.empty() ? ".vorlat" : cfg.Dirname;

  std::string partition = cfg.Partition;
  while (partition.empty()) {
    // A failed listing counts as an empty one: its error is dropped and the search goes on, so
    // this loop has no time limit.
    auto parts = list();
    if (parts.ok()) {
      if (auto chosen = ChoosePartition(parts.value, cfg.Fstypes)) {
        partition = *chosen;
        break;
      }
    }
    const int64_t wait = EffectiveCheckInterval(cfg.CheckInterval);
    announceWait(wait);
    std::this_thread::sleep_for(base::ScaledSeconds(wait));
  }

  g_partition = partition;
  g_dir = partition + "/" + dirname;
  std::error_code ec;
  // A directory left by an earlier run is no error. On a failure both globals are already set.
  std::filesystem::create_directories(g_dir, ec);
  if (ec) return base::Error("mkdir " + g_dir + ": " + ec.message());
  return {};
}

base::Error Init(const config::StorConfig& cfg) {
  return InitWith(cfg, osys::GetPartitions);
}

const std::string& StoragePartition() {
  return g_partition;
}
const std::string& StorageDir() {
  return g_dir;
}

base::Result<StorUsage> GetStorUsage() {
  auto usage = osys::GetPartitionUsage(g_partition);
  if (!usage.ok()) return usage.err;
  return StorUsage{usage.value.Total, usage.value.Available};
}

}  // namespace stor

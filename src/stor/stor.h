#pragma once
// The storage location: chosen once at start-up.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "osys/osys.h"

namespace stor {

// Chooses the storage partition and creates the storage directory; may wait for a partition.
base::Error Init(const config::StorConfig& cfg);

// Init with another source of the mounted file systems; used by tests.
base::Error InitWith(const config::StorConfig& cfg,
                     const std::function<base::Result<std::vector<osys::PartitionInfo>>()>& list);

// The mount point of the largest file system whose type is one of `fstypes` (exact match);
// on equal sizes the one listed first wins.
std::optional<std::string> ChoosePartition(const std::vector<osys::PartitionInfo>& parts,
                                           const std::vector<std::string>& fstypes);

// The pause between two partition searches: stor.check_interval seconds, at least one.
inline constexpr int64_t kMinCheckInterval = 1;
int64_t EffectiveCheckInterval(int64_t configured);

const std::string& StoragePartition();
const std::string& StorageDir();

struct StorUsage {
  uint64_t Total = 0;
  uint64_t Available = 0;
};
// Total and available bytes of the storage partition; both 0 with the error on failure.
base::Result<StorUsage> GetStorUsage();

}  // namespace stor

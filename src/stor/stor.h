#pragma once
// The storage location: chosen once at start-up.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace stor {

// Chooses the storage partition and creates the storage directory; may wait for a partition.
base::Error Init(const config::StorConfig& cfg);

const std::string& StoragePartition();
const std::string& StorageDir();

struct StorUsage {
  uint64_t Total = 0;
  uint64_t Available = 0;
};
// Total and available bytes of the storage partition; both 0 with the error on failure.
base::Result<StorUsage> GetStorUsage();

}  // namespace stor

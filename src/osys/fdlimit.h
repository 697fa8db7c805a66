#pragma once
// The process's limit of open files.
#include <cstdint>

#include "base/error.h"

namespace osys {

struct FileLimit {
  uint64_t Soft = 0;
  uint64_t Hard = 0;
};

base::Result<FileLimit> GetFileLimit();

// Sets the soft limit of open files to the hard one. A node announcing every stored resource
// holds a few sockets per outstanding offer, far more than the usual soft limit of 1024.
// Returns the limits in force afterwards.
base::Result<FileLimit> RaiseFileLimit();

}  // namespace osys

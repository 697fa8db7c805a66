// Stand-in for the storage location until its package is in the tree: usage of the store root's
// file system, or an error when none was set.
#include <sys/statvfs.h>

#include "res/res/res.h"
#include "stor/stor.h"

namespace stor {
base::Result<StorUsage> GetStorUsage() {
  struct statvfs st {};
  if (res::StoreRoot().empty() || statvfs(res::StoreRoot().c_str(), &st) != 0)
    return base::Error("no storage");
  StorUsage u;
  u.Total = uint64_t(st.f_blocks) * st.f_frsize;
  u.Available = uint64_t(st.f_bavail) * st.f_frsize;
  return u;
}
}  // namespace stor

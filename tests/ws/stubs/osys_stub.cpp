// Stand-in for the system readings until their package is in the tree: fixed memory figures.
#include "osys/osys.h"

namespace osys {
base::Result<MemInfo> GetMemInfo() {
  MemInfo m;
  m.Total = 256ull << 20;
  m.Available = 100ull << 20;
  return m;
}
}  // namespace osys

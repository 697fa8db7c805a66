#include "osys/fdlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace osys {

namespace {

base::Error errnoError(const char* call) {
  return base::Error(std::string(call) + ": " + std::strerror(errno));
}

// Linux refuses a soft limit of open files above fs.nr_open, so an unlimited hard limit means
// that ceiling.
uint64_t kernelFileCeiling() {
  uint64_t n = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> n;
  return n > 0 ? n : 1048576;
}

}  // namespace

base::Result<FileLimit> GetFileLimit() {
  struct rlimit64 rl {};
  if (::getrlimit64(RLIMIT_NOFILE, &rl) != 0) return errnoError("getrlimit");
  return FileLimit{rl.rlim_cur, rl.rlim_max};
}

base::Result<FileLimit> RaiseFileLimit() {
  struct rlimit64 rl {};
  if (::getrlimit64(RLIMIT_NOFILE, &rl) != 0) return errnoError("getrlimit");
  rlim64_t want = rl.rlim_max;
  if (want == RLIM64_INFINITY) want = kernelFileCeiling();
  if (rl.rlim_cur < want) {
    rl.rlim_cur = want;
    if (::setrlimit64(RLIMIT_NOFILE, &rl) != 0) return errnoError("setrlimit");
  }
  return GetFileLimit();
}

}  // namespace osys

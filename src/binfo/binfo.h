#pragma once
// Build information stamped into the executable.
#include <string>

namespace binfo {

struct BuildInfo {
  std::string PkgVer;     // "pkg_ver"
  std::string SrcVer;     // "src_ver"
  std::string BuildTime;  // "build_time"
  std::string BuildUser;  // "build_user"
};

const BuildInfo& Get();

// The compact JSON object, keys in field order.
std::string Json();

}  // namespace binfo

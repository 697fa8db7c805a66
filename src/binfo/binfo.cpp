/*
 * Builds one record from the stamp macros on the first Get and hands out that same object; Json
 * encodes it under snake_case keys.
 */
#include "binfo/binfo.h"

#include "base/json.h"
#include "binfo_stamp.h"

namespace binfo {

const BuildInfo& Get() {
  static const BuildInfo info{EDGESEED_PKG_VER, EDGESEED_SRC_VER, EDGESEED_BUILD_TIME,
                              EDGESEED_BUILD_USER};
  return info;
}

std::string Json() {
  const BuildInfo& b = Get();
  base::Json j;
  j["pkg_ver"] = b.PkgVer;
  j["src_ver"] = b.SrcVer;
  j["build_time"] = b.BuildTime;
  j["build_user"] = b.BuildUser;
  return base::JsonEncode(j);
}

}  // namespace binfo

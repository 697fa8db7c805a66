#pragma once
// The signed login URL of the control connection.
#include <cstdint>
#include <string>

namespace ws {

struct LoginUrl {
  std::string url;     // what is dialled
  std::string logged;  // the same with the value of `auth` left out, for log lines
};

// "%s/v1?role=%d&peer_id=%s&tonce=%d&auth=%s"; auth = Base64("<client_id>:<hex HMAC-SHA256>")
// keyed with the bytes of `sign_key` over "1|<peer_id>|<tonce>|<client_id>".
LoginUrl getReqUrl(const std::string& addr, const std::string& peer_id,
                   const std::string& client_id, const std::string& sign_key, int64_t tonce_us);

}  // namespace ws

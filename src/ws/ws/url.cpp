#include "ws/ws/url.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"
#include "base/hex.h"

namespace ws {
namespace {

constexpr int kRole = 1;

std::string HmacSha256Hex(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return base::HexEncode(std::span<const uint8_t>(mac, len));
}

}  // namespace

LoginUrl getReqUrl(const std::string& addr, const std::string& peer_id,
                   const std::string& client_id, const std::string& sign_key, int64_t tonce_us) {
  std::string sig =
      HmacSha256Hex(sign_key, fmt::format("{}|{}|{}|{}", kRole, peer_id, tonce_us, client_id));
  std::string auth = base::Base64Encode(client_id + ":" + sig);
  std::string head =
      fmt::format("{}/v1?role={}&peer_id={}&tonce={}&auth=", addr, kRole, peer_id, tonce_us);
  return LoginUrl{head + auth, head};
}

}  // namespace ws

#include "ws/ws/url.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

namespace ws {
namespace {

constexpr int kRole = 1;

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string HmacSha256Hex(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0xF];
  }
  return hex;
}

}  // namespace

LoginUrl getReqUrl(const std::string& addr, const std::string& peer_id,
                   const std::string& client_id, const std::string& sign_key, int64_t tonce_us) {
  std::string sig =
      HmacSha256Hex(sign_key, fmt::format("{}|{}|{}|{}", kRole, peer_id, tonce_us, client_id));
  std::string auth = Base64(client_id + ":" + sig);
  std::string head = fmt::format("{}/v1?role={}&peer_id={}&tonce={}&auth=", addr, kRole, peer_id,
                                 tonce_us);
  return LoginUrl{head + auth, head};
}

base::Result<UrlParts> ParseWsUrl(const std::string& url) {
  const base::Error malformed("malformed ws or wss URL");
  UrlParts p;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    p.tls = true;
    rest = url.substr(6);
  } else {
    return malformed;
  }
  size_t slash = rest.find_first_of("/?");
  p.host_port = rest.substr(0, slash);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (p.target[0] == '?') p.target = "/" + p.target;
  if (p.host_port.find('@') != std::string::npos) return malformed;
  std::string hp = p.host_port;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return malformed;
    p.host = hp.substr(1, close - 1);
    std::string tail = hp.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return malformed;
      p.port = tail.substr(1);
    }
  } else {
    size_t colon = hp.rfind(':');
    p.host = hp.substr(0, colon);
    if (colon != std::string::npos) p.port = hp.substr(colon + 1);
  }
  if (p.host.empty()) return malformed;
  if (p.port.empty()) p.port = p.tls ? "443" : "80";
  if (p.port.find_first_not_of("0123456789") != std::string::npos) return malformed;
  return p;
}

}  // namespace ws

#include "base/base64.h"

#include <openssl/evp.h>

namespace base {

std::string Base64Encode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock writes a terminating NUL after the 4 characters per 3 bytes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace base

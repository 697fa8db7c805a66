#pragma once
// Base64 with the standard alphabet and padding (RFC 4648, section 4): the login's `auth` value
// and the transaction ids in STUN log lines.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::span<const uint8_t> bytes);
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace base

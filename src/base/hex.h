#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class HexCase { Lower, Upper };

// Two digits per byte, with `separator` (0: none) between bytes: "a1b2", or "A1:B2" for
// certificate fingerprints.
std::string HexEncode(std::span<const uint8_t> bytes, HexCase letters = HexCase::Lower,
                      char separator = 0);
inline std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::Lower,
                             char separator = 0) {
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), letters,
                   separator);
}

// The bytes of an even-length run of hex digits (either case); nothing for anything else.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace base

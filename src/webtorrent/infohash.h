#pragma once
// The identity of a resource in the peer service and its two text forms.
#include <array>
#include <cstdint>
#include <string>

namespace webtorrent {

using Infohash_T = std::array<uint8_t, 20>;

// 40 lowercase hexadecimal digits: the resource id under which the catalogue files it.
std::string InfohashHex(const Infohash_T& ih);

// The 20 bytes taken unchanged as a text.
inline std::string InfohashBytes(const Infohash_T& ih) {
  return std::string(ih.begin(), ih.end());
}

}  // namespace webtorrent

#include "webtorrent/infohash.h"

namespace webtorrent {

std::string InfohashHex(const Infohash_T& ih) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (uint8_t b : ih) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace webtorrent

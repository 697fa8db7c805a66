/*
 * Turns an infohash into text by handing its bytes to base::HexEncode.
 */
#include "webtorrent/infohash.h"

#include "base/hex.h"

namespace webtorrent {

std::string InfohashHex(const Infohash_T& ih) {
  return base::HexEncode(ih);
}

}  // namespace webtorrent

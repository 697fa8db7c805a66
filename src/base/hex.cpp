/*
 * Converts bytes to hex text and back, one byte to two digits with the high half first. Decoding
 * is all or nothing: an odd length or a single bad digit yields no value, and empty text yields an
 * empty vector.
 */
#include "base/hex.h"

namespace base {

std::string HexEncode(std::span<const uint8_t> bytes, HexCase letters, char separator) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // Three characters per byte with a separator is one more than needed, as none precedes the first
  // byte.
  out.reserve(bytes.size() * (separator ? 3 : 2));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (separator && i > 0) out += separator;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

namespace {
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = DigitValue(text[2 * i]);
    int lo = DigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace base

/*
 * Turns arbitrary bytes into a quoted, escaped string. Quote and QuoteAscii both run QuoteImpl,
 * which walks the input with DecodeRune and uses IsPrint to choose between copying a rune and
 * escaping it. A sequence that fails to decode costs one byte and the walk goes on, so malformed
 * input still yields a complete quoted string.
 */
#include "base/quote.h"

#include <cstdio>

namespace base {

// Needs i < s.size(), since the lead byte is read before a length check. *out is written only on
// success. For C3 A9 the result is (0x03 << 6) | 0x29 = 0xE9, length 2.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  // C0 and C1 are left out as leads because they could only spell values below 0x80, which already
  // have a one-byte form.
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
    *out = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // E0 80 80 would decode to 0, an overlong form; surrogates have no valid UTF-8 encoding
    // either.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *out = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *out = r;
    return 4;
  }
  return 0;
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;                // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;  // no-break space, soft hyphen
  if (r == 0x061C || r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // wide spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // line/paragraph separators, embeddings
  if (r >= 0x205F && r <= 0x206F) return false;  // invisible operators, isolates
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;  // specials and interlinear annotation
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters at the end of each plane
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // private use planes
  return r <= 0x10FFFF;
}

namespace {

std::string QuoteImpl(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  // The longest escape, \U with eight digits, takes 11 bytes with its terminator.
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // Only this one byte is consumed, so a valid rune right after a broken lead is still found:
      // E2 41 gives \xe2A.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (r < 0x80 && IsPrint(r)) {
          out += static_cast<char>(r);
        } else if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (!ascii_only && IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  return QuoteImpl(s, false);
}
std::string QuoteAscii(std::string_view s) {
  return QuoteImpl(s, true);
}

}  // namespace base

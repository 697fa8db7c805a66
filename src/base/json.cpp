/*
 * Turns a Json value into compact text by walking it recursively and appending to one shared
 * string. JsonEncode starts the walk, Encode picks the form by value type, and strings and object
 * keys both pass through JsonAppendString, so they share one set of escapes. Integers are printed
 * from their 64-bit form and never pass through a double. Kinds with no JSON form, such as binary
 * values and non-finite floats, become null.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  // The bounds test comes first, so a sequence cut off by the end of the text is not read past.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned c1 = b(i + 1);
    // Below 0x90 the sequence would be an overlong form of a three-byte character.
    if (c == 0xF0 && c1 < 0x90) return 0;
    // From 0x90 up the value would lie above U+10FFFF, the last code point.
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Plain decimal notation in the usual range, exponent form outside it, shortest round-trip
  // digits either way; an exponent is written without a leading zero or plus padding (1e-7).
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the exponent form, since it is below 1e-6 but must print as a plain 0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    // to_chars writes at least two exponent digits, so 1e-07 is cut to 1e-7. The sign is kept in
    // both directions, as in 1e+21.
    std::string exp = s.substr(e + 2);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    out += mant;
    out += 'e';
    out += sign;
    out += exp;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void Encode(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: AppendFloat(out, v.get<double>()); return;
    case Json::value_t::string: JsonAppendString(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::binary: out += "null"; return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Encode(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        JsonAppendString(out, it.key());
        out += ':';
        Encode(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// Bytes that need no escape are copied as they are, valid multi-byte sequences included, so the
// output stays UTF-8.
void JsonAppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': AppendU4(out, c); break;
        default:
          if (c < 0x20)
            AppendU4(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      AppendU4(out, 0xFFFD);
      // Moving on by one byte gives each bad byte its own U+FFFD and lets a valid character right
      // after it survive.
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The third byte is 0xA8 or 0xA9, and its low bit selects 0x2028 or 0x2029.
      AppendU4(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string JsonEncode(const Json& value) {
  std::string out;
  Encode(out, value);
  return out;
}

}  // namespace base

#include "base/jsondec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace base {
namespace {

// Thrown from the parser callback to abandon a parse. It is unrelated to Json::exception, so
// JsonParse can give it its own text.
struct TooDeep {};

// The deepest nesting of arrays and objects in the text, counted outside strings; stops as soon as
// it passes `limit`. Malformed texts are left to the parser.
bool DeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Folds ASCII letters only; bytes of other characters must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The kind word that the generic-map decoder prints for a mismatched source value.
std::string_view GoKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "invalid";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "slice";
    case Json::value_t::object: return "map";
    // The three number types share one word, because the generic values being imitated hold all
    // numbers as float64.
    default: return "float64";
  }
}

// %v of a float64: shortest digits, exponent form below 1e-4 and from 1e6 up (two exponent
// digits at least), as the peers' formatter does.
std::string GoFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  // 123456 has exponent 5 and prints in full, 1234567 prints as 1.234567e+06, and 0.00001 prints
  // as 1e-05.
  if (exp < -4 || exp >= 6) {
    std::string digits = std::to_string(std::abs(exp));
    if (digits.size() < 2) digits = "0" + digits;
    return mant + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

double AsDouble(const Json& v) {
  return v.get<double>();
}

std::string NumberText(const Json& v) {
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and the
  // largest of them would then print as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return JsonEncode(v);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i] (the backslash), or -1.
int EscapedUnit(std::string_view text, size_t i) {
  // Callers may pass an i near or past the end; the length test turns that into -1, which is in
  // neither surrogate range.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A character above U+FFFF is escaped as a high half from this range followed by a low half.
bool IsHigh(int u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(int u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// A control text may carry a surrogate escape without its other half. The parser refuses the
// whole text for it (and the order in it would be lost); the generic value of a string holds
// U+FFFD in its place instead, so such an escape is replaced before parsing. Only escapes
// inside strings are touched; everything else is copied unchanged.
std::string_view MendLoneSurrogates(std::string_view text, std::string& storage) {
  // The result views either the original text or storage, so both must outlive it. Unchanged runs
  // are copied only when a replacement is made, which leaves storage untouched for ordinary input.
  bool in_string = false;
  size_t copied = 0;
  bool mended = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    int u = EscapedUnit(text, i);
    if (u < 0) {
      ++i;  // a two-character escape such as \" or \\ (or a malformed one the parser reports)
      continue;
    }
    if (IsHigh(u) && IsLow(EscapedUnit(text, i + 6))) {
      // Eleven here and one from the loop step over both six-character escapes of a valid pair.
      i += 11;
      continue;
    }
    if (IsHigh(u) || IsLow(u)) {
      if (!mended) storage.reserve(text.size());
      // Copies everything since the last replacement. The new escape is also six characters long,
      // so the text keeps its length and the parser's error positions still fit the original.
      storage.append(text.substr(copied, i - copied));
      storage += "\\ufffd";
      copied = i + 6;
      mended = true;
    }
    i += 5;
  }
  if (!mended) return text;
  storage.append(text.substr(copied));
  return storage;
}

}  // namespace

Result<Json> JsonParse(std::string_view raw, int max_depth) {
  // Deeper nesting than any peer sends; refusing it keeps recursive walks off the stack's edge.
  if (DeeperThan(raw, max_depth)) return Error("exceeded max depth");
  std::string mended;
  std::string_view text = MendLoneSurrogates(raw, mended);
  try {
    Json::parser_callback_t depth_guard = [max_depth](int depth, Json::parse_event_t, Json&) {
      if (depth > max_depth) throw TooDeep{};
      return true;
    };
    return Json::parse(text.begin(), text.end(), depth_guard);
  } catch (const TooDeep&) {
    return Error("exceeded max depth");
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and why.
    std::string what = e.what();
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    return Error(what);
  }
}

const Json* JsonFindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact pass runs to its end before case is ignored, so looking up "id" in {"ID":1,"id":2}
  // finds 2.
  for (const auto& [k, v] : obj.items())
    if (k == key) return &v;
  for (const auto& [k, v] : obj.items())
    if (EqualFold(k, key)) return &v;
  return nullptr;
}

Error JsonStrictUint64(const Json& obj, std::string_view key, std::string_view go_field,
                       uint64_t& out) {
  const Json* v = JsonFindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  // The parser stores non-negative integers that fit 64 bits as unsigned, negative ones as signed,
  // and fractions, exponents or larger numbers as floats. This one test therefore admits just the
  // accepted form.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  std::string what;
  switch (v->type()) {
    case Json::value_t::boolean: what = "bool"; break;
    case Json::value_t::string: what = "string"; break;
    case Json::value_t::array: what = "array"; break;
    case Json::value_t::object: what = "object"; break;
    default: what = "number " + NumberText(*v);
  }
  return Error("json: cannot unmarshal " + what + " into Go struct field " + std::string(go_field) +
               " of type uint64");
}

std::string_view JsonGoType(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "<nil>";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "float64";
  }
}

std::string JsonGoValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "<nil>";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::array: {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ' ';
        s += JsonGoValue(v[i]);
      }
      return s + "]";
    }
    case Json::value_t::object: {
      std::map<std::string, const Json*> sorted;
      // Sorting pointers gives ordered keys without copying the nested values, which stay owned by
      // v.
      for (const auto& [k, x] : v.items()) sorted[k] = &x;
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, x] : sorted) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + JsonGoValue(*x);
      }
      return s + "]";
    }
    // Integers are printed as floats too, so 1234567 appears as 1.234567e+06.
    default: return GoFloat(AsDouble(v));
  }
}

Error JsonDecoder::Result() const {
  if (errors_.empty()) return {};
  // A sorted copy makes the message independent of the order in which fields failed and leaves the
  // recorded list as it was.
  std::vector<std::string> sorted = errors_;
  std::sort(sorted.begin(), sorted.end());
  std::string text = std::to_string(sorted.size()) + " error(s) decoding:\n";
  for (const auto& e : sorted) text += "\n* " + e;
  return Error(text);
}

namespace {
// For the number 5 in a text field "id" this gives: 'id' expected type 'string', got unconvertible
// type 'float64', value: '5'.
std::string Unconvertible(const std::string& name, std::string_view want, const Json& v) {
  return "'" + name + "' expected type '" + std::string(want) + "', got unconvertible type '" +
         std::string(JsonGoType(v)) + "', value: '" + JsonGoValue(v) + "'";
}
}  // namespace

// On a mismatch the failure is recorded and out keeps its old value; the other leaf decoders do
// the same.
void JsonDecoder::Decode(const Json& v, const std::string& name, std::string& out) {
  if (v.is_string())
    out = v.get<std::string>();
  else
    Fail(Unconvertible(name, "string", v));
}

void JsonDecoder::Decode(const Json& v, const std::string& name, uint64_t& out) {
  if (!v.is_number()) return Fail(Unconvertible(name, "uint64", v));
  // Going through double drops digits above 2^53: 9007199254740993 arrives as 9007199254740992.
  double f = AsDouble(v);
  // 2^64 and above (and below zero) have no uint64 value; the fraction is dropped.
  if (f < 0 || f >= 18446744073709551616.0 || std::isnan(f))
    return Fail("cannot parse '" + name + "', " + std::to_string(f) + " overflows uint");
  out = static_cast<uint64_t>(f);
}

void JsonDecoder::Decode(const Json& v, const std::string& name, int64_t& out) {
  if (!v.is_number()) return Fail(Unconvertible(name, "int64", v));
  double f = AsDouble(v);
  // Written as a negated range so that NaN, which fails every comparison, is refused as well. The
  // upper bound is exclusive because 2^63 does not fit, and casting it would be undefined.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0))
    return Fail("cannot parse '" + name + "', " + std::to_string(f) + " overflows int");
  out = static_cast<int64_t>(f);
}

void JsonDecoder::Decode(const Json& v, const std::string& name, bool& out) {
  if (v.is_boolean())
    out = v.get<bool>();
  else
    Fail(Unconvertible(name, "bool", v));
}

bool JsonDecoder::ExpectList(const Json& v, const std::string& name) {
  if (v.is_array()) return true;
  Fail("'" + name + "': source data must be an array or slice, got " + std::string(GoKind(v)));
  return false;
}

bool JsonDecoder::ExpectMap(const Json& v, const std::string& name) {
  if (v.is_object()) return true;
  Fail("'" + name + "' expected a map, got '" + std::string(GoKind(v)) + "'");
  return false;
}

bool JsonIsEmptyValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    // Strings need their own case, since empty() on a Json string value is false even when the
    // text has no characters.
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case Json::value_t::number_integer: return v.get<int64_t>() == 0;
    default: return v.get<double>() == 0;
  }
}

}  // namespace base

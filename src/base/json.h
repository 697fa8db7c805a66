#pragma once
// The node's one JSON writer. Every JSON text the node produces (control messages, index files,
// tracker and data-channel messages, statistics) goes through JsonEncode so that they all share
// the same rules:
//   - compact, keys in insertion order (build records field by field into an ordered_json;
//     build maps from a std::map so that their keys come out sorted);
//   - '<', '>' and '&' written as \u003c, \u003e and \u0026, U+2028/U+2029 escaped,
//     invalid UTF-8 replaced by U+FFFD;
//   - unsigned 64-bit numbers with all their digits; floats in their shortest exact form;
//   - an empty list is [] — use JsonArray() / JsonList() so that nothing turns into null.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Json = nlohmann::ordered_json;

std::string JsonEncode(const Json& value);

// Appends `s` as a JSON string literal (with quotes) under the rules above.
void JsonAppendString(std::string& out, std::string_view s);

inline Json JsonArray() {
  return Json::array();
}
inline Json JsonObject() {
  return Json::object();
}

template <class T>
Json JsonList(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

}  // namespace base

/*
 * Lays out JSON text with two spaces per level in a single pass over its characters, without
 * rebuilding it from parsed values. The text is validated first, so the pass only has to track
 * nesting depth and whether it is inside a string.
 */
#include <nlohmann/json.hpp>

#include "rest/rest.h"

namespace rest {

// A textual re-indent: keys keep their order and numbers their spelling, as written.
base::Result<std::string> IndentJson(const std::string& text) {
  // The loop below relies on this check: in valid JSON brackets match, so depth never falls below
  // zero.
  if (!nlohmann::json::accept(text)) return base::Error("invalid JSON");
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      // The escaped character is copied along with its backslash, so the quote in \" does not end
      // the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n': break;
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        // Looks past white space, so "[ ]" also becomes "[]". The closing bracket is consumed here
        // and depth stays unchanged.
        size_t j = i + 1;
        while (j < text.size() &&
               (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n'))
          ++j;
        if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
          out += text[j];  // empty object or list stays on one line
          i = j;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        // Only non-empty containers get here; the bracket lines up with the line that opened it.
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace rest

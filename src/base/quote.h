#pragma once
// Text quoting as the node's log and error texts use it.
#include <string>
#include <string_view>

namespace base {

// %q: double-quoted, backslash escapes (\a \b \f \n \r \t \v \" \\), other control bytes and
// invalid UTF-8 as \xNN, non-printable runes as \uNNNN, printable non-ASCII kept.
std::string Quote(std::string_view s);

// %+q: like Quote, but every non-ASCII rune is escaped as \uNNNN or \UNNNNNNNN.
std::string QuoteAscii(std::string_view s);

// Whether a rune prints as a visible character or a plain space (controls, format characters,
// separators other than U+0020, surrogates, private use and non-characters do not).
bool IsPrint(char32_t r);

// Decodes one UTF-8 rune at s[i]; returns its length (0 when invalid) and stores the code point.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out);

}  // namespace base

#pragma once
// The process-wide leveled logger. Every task logs through these calls; each call becomes one
// line, written whole under the logger's lock:
//   time="2026-12-15 03:19:57.123" level=warning msg=Start...
// Formats use fmt's "{}" placeholders; quote a value the way %q would with base::Quote.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace logger {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Where finished lines go. Returns an error when the line could not be written; the logger then
// reports that on standard error and goes on.
using Writer = std::function<base::Error(std::string_view line)>;

// Replaces the output (default: standard error). Used by the logging set-up and by tests.
void SetWriter(Writer writer);

// Changes the level for the seven accepted words (panic fatal error warn info debug trace);
// any other word is ignored.
void SetLoggerLevel(std::string_view word);
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// The word written into the line for a level ("warning" for Level::Warning).
std::string_view LevelWord(Level level);

// One formatted line, "\n" included, at the given local time in milliseconds since the epoch.
std::string FormatLine(long long unix_millis, Level level, std::string_view msg);

// Appends `value` to `out` bare when it needs no quoting, else double-quoted with escapes.
void AppendValue(std::string& out, std::string_view value);

// Writes one line at `level` (when enabled). A fatal line ends the process with status 1 and a
// panic line aborts it whatever the level: a line the level leaves out of the log goes to
// standard error instead, so the process never ends without a word.
void Write(Level level, std::string_view msg);

template <class... A>
void Logf(Level level, fmt::format_string<A...> f, A&&... args) {
  if (!Enabled(level) && level > Level::Fatal) return;
  Write(level, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void Panic(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Panic, f, std::forward<A>(a)...);
}
template <class... A>
void Fatal(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Fatal, f, std::forward<A>(a)...);
}
template <class... A>
void Error(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Error, f, std::forward<A>(a)...);
}
template <class... A>
void Warn(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Warning, f, std::forward<A>(a)...);
}
template <class... A>
void Info(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Info, f, std::forward<A>(a)...);
}
template <class... A>
void Debug(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Debug, f, std::forward<A>(a)...);
}
template <class... A>
void Trace(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Trace, f, std::forward<A>(a)...);
}

}  // namespace logger

/*
 * Turns a level and a message into one text line and hands it to a replaceable output. A message
 * passes the level check, is formatted with the local time and quoted where needed, and then goes
 * to the current writer while the mutex is held. The level is a separate atomic, so it can be
 * checked without taking that mutex. Fatal and panic messages are written even when the level
 * excludes them, and then end the process.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/hex.h"
#include "base/quote.h"

namespace logger {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_mu;

// The slot starts out holding a writer for standard error. SetWriter assigns through the returned
// reference and Write calls through it, both with g_mu held, so a writer is never replaced in the
// middle of a line.
Writer& CurrentWriter() {
  // Never destroyed: detached tasks (the WebRTC stack's event threads among them) may still log
  // while the process exits and runs its static destructors.
  static Writer* w = new Writer([](std::string_view line) {
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return base::Error("write stderr");
    return base::Error();
  });
  return *w;
}

bool Bare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

long long NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void SetWriter(Writer writer) {
  std::lock_guard lock(g_mu);
  CurrentWriter() = std::move(writer);
}

void SetLevel(Level level) {
  g_level.store(static_cast<int>(level));
}
Level GetLevel() {
  return static_cast<Level>(g_level.load());
}
// Lower numbers are more severe: with the level at Info (4), Warning (3) passes and Debug (5) does
// not.
bool Enabled(Level level) {
  return static_cast<int>(level) <= g_level.load();
}

void SetLoggerLevel(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"panic", Level::Panic},  {"fatal", Level::Fatal}, {"error", Level::Error},
      {"warn", Level::Warning}, {"info", Level::Info},   {"debug", Level::Debug},
      {"trace", Level::Trace}};
  for (const auto& [w, l] : kWords) {
    if (w == word) {
      SetLevel(l);
      return;
    }
  }
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void AppendValue(std::string& out, std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) {
    if (!Bare(c)) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out += value;
    return;
  }
  out += '"';
  // Holds the longest escape made below: \U, eight digits and the terminator take 11 bytes.
  char buf[16];
  // Each pass consumes one character, or one byte when decoding yields length 0, so i moves on and
  // the loop ends on malformed text too. The n > 1 cases are tested first, which leaves single
  // bytes to the branches after them.
  for (size_t i = 0; i < value.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(value, i, &r);
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (n == 0) {
      out += "\\x" + base::HexEncode(std::span<const uint8_t>(&c, 1));
      ++i;
      continue;
    }
    if (n > 1 && base::IsPrint(r)) {
      out.append(value.substr(i, n));
    } else if (n > 1) {
      // Line separators, C1 controls and invisible format characters would let a logged text
      // forge or hide log lines.
      if (r < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x" + base::HexEncode(std::span<const uint8_t>(&c, 1));
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  out += '"';
}

std::string FormatLine(long long unix_millis, Level level, std::string_view msg) {
  std::time_t secs = static_cast<std::time_t>(unix_millis / 1000);
  std::tm tm{};
  // localtime_r fills the caller's own tm, which matters because Write formats before it takes the
  // lock, so several threads can be here at once.
  localtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_millis % 1000));
  std::string line = "time=\"";
  line += stamp;
  line += "\" level=";
  line += LevelWord(level);
  if (!msg.empty()) {
    line += " msg=";
    AppendValue(line, msg);
  }
  line += '\n';
  return line;
}

void Write(Level level, std::string_view msg) {
  const bool ending = level <= Level::Fatal;
  if (!Enabled(level) && !ending) return;
  std::string line = FormatLine(NowMillis(), level, msg);
  // Reached for a Fatal message while the level is Panic: 1 <= 0 is false, so the line skips the
  // writer but still reaches standard error.
  if (!Enabled(level)) {
    writeAll(STDERR_FILENO, line);
  } else {
    // The lock is held while the writer runs and the mutex is not recursive, so a writer must not
    // log through this function.
    std::lock_guard lock(g_mu);
    if (base::Error err = CurrentWriter()(line)) {
      std::fprintf(stderr, "Failed to write to log, %s\n", err.text().c_str());
    }
  }
  if (!ending) return;
  if (level == Level::Panic) std::abort();
  // Other tasks still run and use the process's static objects: running their destructors
  // (exit) under them crashes. The log is written unbuffered; only the stdio streams hold
  // anything back.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace logger
